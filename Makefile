# Short commands; CMake (with Ninja) does the work in build/.
#   make        install what is missing, then build everything
#   make test   build, then run every test (unit, fuzz smoke runs, image checks, boots)
#   make demo   build, then boot the image with the demo kernel under QEMU and show its report
#   make bench  build and run the benchmarks
#   make image KERNEL=path/to/kernel.elf [OUT=file]
#               build, then build an image around that kernel (OUT defaults to build/<name>.img)
#   make fuzz   build, then run every fuzz target for FUZZ_SECONDS (default 60) each, in parallel
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure test demo bench image fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_ASM_COMPILER=clang; \
	fi

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: all
	BUILD=$(BUILD) bash scripts/demo.sh

image: all
	@bash tools/image/make_image.sh $(BUILD) "$(KERNEL)" "$(OUT)"

bench: all
	cmake --build $(BUILD) --target bench_run

FUZZ_SECONDS ?= 60
fuzz: all
	BUILD=$(BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD)/CMakeFiles $(BUILD)/build.ninja $(BUILD)/CMakeCache.txt

// Throughput of the image's unpacker on a kernel-like payload, in one run, against hosted zstd
// 1.5.7 (the same release, built hosted with SSE), Debian's hosted libzstd (loaded from its
// shared library) and memcpy of the output size. The image's code is the freestanding objects
// of the image build, linked here with every symbol renamed image_* so that nothing of it
// replaces or clashes with the hosted libraries (or libc's memcpy).
//
//   unpack_bench <payload> [rounds]          wall-time comparison, MB/s of decompressed bytes
//   unpack_bench --one <which> <payload>     one run of image|unpack|reference|debian inside
//                                            bench_measured_region (for callgrind)
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boot/core/unpack.h"
#include "tests/fakes/image_unpacker.h"
#include "zstd.h"

// One translation unit: plain static functions, no anonymous namespace, so that the callgrind
// region below can name the setup type.
using clock_type = std::chrono::steady_clock;

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "unpack_bench: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "unpack_bench: %s\n", what);
    std::exit(1);
}

void report_failure(const char* message) {
    std::fprintf(stderr, "unpack_bench: unpack reported \"%s\"\n", message);
    std::exit(1);
}

struct debian_zstd {
    ZSTD_DCtx* (*create)();
    size_t (*decompress)(ZSTD_DCtx*, void*, size_t, const void*, size_t);
    unsigned (*is_error)(size_t);
    const char* (*version)();
    ZSTD_DCtx* context;
};

debian_zstd load_debian_zstd() {
    void* lib = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib) fail("cannot load Debian's libzstd.so.1");
    debian_zstd d = {};
    d.create = reinterpret_cast<decltype(d.create)>(dlsym(lib, "ZSTD_createDCtx"));
    d.decompress = reinterpret_cast<decltype(d.decompress)>(dlsym(lib, "ZSTD_decompressDCtx"));
    d.is_error = reinterpret_cast<decltype(d.is_error)>(dlsym(lib, "ZSTD_isError"));
    d.version = reinterpret_cast<decltype(d.version)>(dlsym(lib, "ZSTD_versionString"));
    if (!d.create || !d.decompress || !d.is_error || !d.version) fail("libzstd.so.1 lacks a needed function");
    d.context = d.create();
    return d;
}

struct setup {
    std::vector<u8> payload;  // frame + trailer
    u32 unpacked_size = 0;
    size_t frame_size = 0;
    u8* output = nullptr;  // 2 MiB aligned, big enough for the unpack (relocation window too)
    u64 output_size = 0;
    std::vector<u8> source;  // the decompressed content, for memcpy
    void* image_workspace = nullptr;
    ZSTD_DCtx* image_context = nullptr;
    ZSTD_DCtx* reference_context = nullptr;
    debian_zstd debian = {};
    u64 entry_offset = 0;
};

setup prepare(const std::string& path) {
    setup s;
    s.payload = read_file(path);
    if (s.payload.size() < 10) fail("payload too short");
    std::memcpy(&s.unpacked_size, s.payload.data() + s.payload.size() - PAYLOAD_TRAILER_BYTES, PAYLOAD_TRAILER_BYTES);
    s.frame_size = ZSTD_findFrameCompressedSize(s.payload.data(), s.payload.size());
    if (ZSTD_isError(s.frame_size)) fail("payload is not a zstd frame");
    s.output_size = align_up(std::max<u64>(s.unpacked_size, KERNEL_MIN_BUFFER_SIZE), SZ_2M);
    s.output = static_cast<u8*>(std::aligned_alloc(SZ_2M, s.output_size));
    std::memset(s.output, 0, s.output_size);
    s.source.assign(s.unpacked_size, 0);

    size_t workspace_size = image_ZSTD_estimateDCtxSize();
    s.image_workspace = std::aligned_alloc(64, align_up(workspace_size, 64));
    s.image_context = image_ZSTD_initStaticDCtx(s.image_workspace, workspace_size);
    s.reference_context = ZSTD_createDCtx();
    s.debian = load_debian_zstd();
    if (!s.image_context || !s.reference_context) fail("no decompression context");

    // Every contender must produce the same bytes.
    size_t n = ZSTD_decompressDCtx(s.reference_context, s.source.data(), s.source.size(), s.payload.data(), s.frame_size);
    if (ZSTD_isError(n) || n != s.unpacked_size) fail("reference decompression failed");
    n = image_ZSTD_decompressDCtx(s.image_context, s.output, s.output_size, s.payload.data(), s.frame_size);
    if (image_ZSTD_isError(n) || n != s.unpacked_size || std::memcmp(s.output, s.source.data(), n) != 0)
        fail("the image's decompression differs from the reference");
    n = s.debian.decompress(s.debian.context, s.output, s.output_size, s.payload.data(), s.frame_size);
    if (s.debian.is_error(n) || std::memcmp(s.output, s.source.data(), n) != 0) fail("Debian's decompression differs");
    u64 entry;
    std::memcpy(&entry, s.source.data() + 0x18, 8);
    s.entry_offset = entry - KERNEL_LOAD_ADDRESS;
    return s;
}

constexpr u64 BENCH_VIRTUAL_BASE = KERNEL_LOAD_ADDRESS + 0x2e00000;

void run_image(setup& s) {
    size_t n = image_ZSTD_decompressDCtx(s.image_context, s.output, s.output_size, s.payload.data(), s.frame_size);
    if (image_ZSTD_isError(n)) fail("image decompression failed");
}
void run_unpack(setup& s) {
    payload_view view = {.data = s.payload.data(), .packed_size = u32(s.payload.size()), .unpacked_size = s.unpacked_size};
    if (image_unpack_payload_from(view, reinterpret_cast<uptr>(s.output), BENCH_VIRTUAL_BASE, report_failure) !=
        s.entry_offset)
        fail("unpack returned a wrong entry offset");
}
void run_reference(setup& s) {
    size_t n = ZSTD_decompressDCtx(s.reference_context, s.output, s.output_size, s.payload.data(), s.frame_size);
    if (ZSTD_isError(n)) fail("reference decompression failed");
}
void run_debian(setup& s) {
    size_t n = s.debian.decompress(s.debian.context, s.output, s.output_size, s.payload.data(), s.frame_size);
    if (s.debian.is_error(n)) fail("Debian decompression failed");
}
void run_memcpy(setup& s) {
    std::memcpy(s.output, s.source.data(), s.source.size());
    asm volatile("" ::"r"(s.output) : "memory");
}

struct contender {
    const char* name;
    void (*run)(setup&);
    std::vector<double> seconds;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> v = seconds;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

int compare(const std::string& path, int rounds) {
    setup s = prepare(path);
    std::vector<contender> all = {
        {.name = "image zstd 1.5.7 (freestanding), decompression", .run = run_image},
        {.name = "image unpack_payload (whole unpack)", .run = run_unpack},
        {.name = "hosted zstd 1.5.7", .run = run_reference},
        {.name = "Debian hosted libzstd", .run = run_debian},
        {.name = "memcpy of the output size", .run = run_memcpy},
    };
    for (auto& c : all) c.run(s);  // warm up: pages faulted in, caches and predictors primed
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < all.size(); ++i) {
            contender& c = all[(i + size_t(r)) % all.size()];  // rotate the order between rounds
            auto t0 = clock_type::now();
            c.run(s);
            auto t1 = clock_type::now();
            c.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        }

    double mb = double(s.unpacked_size) / 1e6;
    std::printf("payload %s: %zu bytes packed, %u bytes unpacked; Debian libzstd %s; %d rounds\n", path.c_str(),
                s.payload.size(), s.unpacked_size, s.debian.version(), rounds);
    std::printf("%-50s %12s %12s %10s\n", "", "best MB/s", "median MB/s", "best ms");
    for (const auto& c : all)
        std::printf("%-50s %12.1f %12.1f %10.2f\n", c.name, mb / c.best(), mb / c.median(), c.best() * 1e3);
    const contender &image = all[0], &unpack = all[1], &reference = all[2], &debian = all[3], &copy = all[4];
    auto ratio_line = [](const char* what, double a, double b, double target) {
        std::printf("%-58s %6.3fx", what, a / b);
        if (target > 0) std::printf("  (target %.2fx: %s)", target, a / b <= target ? "met" : "MISSED");
        std::printf("\n");
    };
    std::printf("time ratios (best of %d):\n", rounds);
    ratio_line("  image decompression / hosted zstd 1.5.7", image.best(), reference.best(), 1.05);
    ratio_line("  whole unpack / hosted zstd 1.5.7", unpack.best(), reference.best(), 1.10);
    ratio_line("  image decompression / Debian libzstd", image.best(), debian.best(), 0);
    ratio_line("  hosted zstd 1.5.7 / Debian libzstd", reference.best(), debian.best(), 0);
    ratio_line("  image decompression / memcpy", image.best(), copy.best(), 0);
    std::printf("time ratios (median):\n");
    ratio_line("  image decompression / hosted zstd 1.5.7", image.median(), reference.median(), 0);
    ratio_line("  whole unpack / hosted zstd 1.5.7", unpack.median(), reference.median(), 0);
    return 0;
}

// The one region callgrind counts (--toggle-collect).
extern "C" __attribute__((noinline)) void bench_measured_region(void (*run)(setup&), setup& s) { run(s); }

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--one") == 0) {
        setup s = prepare(argv[3]);
        std::string which = argv[2];
        void (*run)(setup&) = which == "image"       ? run_image
                              : which == "unpack"    ? run_unpack
                              : which == "reference" ? run_reference
                              : which == "debian"    ? run_debian
                                                     : nullptr;
        if (!run) fail("--one takes image, unpack, reference or debian");
        bench_measured_region(run, s);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: unpack_bench <payload> [rounds] | --one <which> <payload>\n");
        return 2;
    }
    // best() and median() need at least one timed round.
    int rounds = argc == 3 ? std::atoi(argv[2]) : 7;
    if (rounds < 1) fail("rounds must be at least 1");
    return compare(argv[1], rounds);
}

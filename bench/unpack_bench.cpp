// Throughput of the image's unpacker on a kernel-like payload, in one run, against hosted zstd
// 1.5.7 (the same release, built hosted with SSE), Debian's hosted libzstd (loaded from its
// shared library) and memcpy of the output size. The image's code is the freestanding objects
// of the image build, linked here with every symbol renamed image_* so that nothing of it
// replaces or clashes with the hosted libraries (or libc's memcpy).
//
// Every run's output is checked byte for byte: the decompressions against hosted zstd's, the
// whole unpack against a plain hosted model of the unpacker (segments moved, relocations
// applied). Ratios are taken within each round, where the contenders ran back to back under
// the same machine load, and their median is what the targets are judged by.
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
#include "include/elf64.h"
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
    std::vector<u8> unpacked_kernel;  // what the whole unpack must leave in the buffer
};

constexpr u64 BENCH_VIRTUAL_BASE = KERNEL_LOAD_ADDRESS + 0x2e00000;

template <class T>
T load(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The unpacker's result written plainly from the payload format, apart from the image's code:
// each PT_LOAD segment's file part moved to p_paddr - KERNEL_LOAD_ADDRESS in header order,
// then the three relocation lists (read from the end) applied for BENCH_VIRTUAL_BASE.
std::vector<u8> model_unpack(const std::vector<u8>& content) {
    std::vector<u8> out = content;
    const auto header = load<elf64_header>(out.data());
    std::vector<elf64_program_header> segments(header.e_phnum);
    std::memcpy(segments.data(), out.data() + header.e_phoff, segments.size() * sizeof(elf64_program_header));
    for (const auto& ph : segments)
        if (ph.p_type == ELF_PT_LOAD)
            std::memmove(out.data() + (ph.p_paddr - KERNEL_LOAD_ADDRESS), out.data() + ph.p_offset, ph.p_filesz);
    const u64 delta = BENCH_VIRTUAL_BASE - KERNEL_LOAD_ADDRESS;
    size_t at = out.size() - 4;
    for (int list = 0; list < 3; ++list, at -= 4) {
        for (u32 entry; (entry = load<u32>(out.data() + at)) != 0; at -= 4) {
            u8* field = out.data() + (u64(i64(i32(entry))) - KERNEL_LINK_VIRTUAL_BASE);
            if (list == 0) {
                u32 v = load<u32>(field) + u32(delta);
                std::memcpy(field, &v, 4);
            } else if (list == 1) {
                u32 v = load<u32>(field) - u32(delta);
                std::memcpy(field, &v, 4);
            } else {
                u64 v = load<u64>(field) + delta;
                std::memcpy(field, &v, 8);
            }
        }
    }
    return out;
}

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
    s.unpacked_kernel = model_unpack(s.source);
    return s;
}

// Each contender's output, byte for byte, after every run (outside the timed part).
void check_decompressed(const setup& s, const char* who) {
    if (std::memcmp(s.output, s.source.data(), s.unpacked_size) != 0) {
        std::fprintf(stderr, "unpack_bench: %s produced other bytes than hosted zstd\n", who);
        std::exit(1);
    }
}
void check_unpacked(const setup& s) {
    if (std::memcmp(s.output, s.unpacked_kernel.data(), s.unpacked_size) != 0)
        fail("the whole unpack left other bytes than the unpacker's model");
}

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
void check_image(const setup& s) { check_decompressed(s, "the image's decompression"); }
void check_reference(const setup& s) { check_decompressed(s, "hosted zstd 1.5.7"); }
void check_debian(const setup& s) { check_decompressed(s, "Debian's libzstd"); }
void check_copy(const setup& s) { check_decompressed(s, "memcpy"); }

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct contender {
    const char* name;
    void (*run)(setup&);
    void (*check)(const setup&);
    std::vector<double> seconds;  // one per round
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
        {.name = "image zstd 1.5.7 (freestanding), decompression", .run = run_image, .check = check_image},
        {.name = "image unpack_payload (whole unpack)", .run = run_unpack, .check = check_unpacked},
        {.name = "hosted zstd 1.5.7", .run = run_reference, .check = check_reference},
        {.name = "Debian hosted libzstd", .run = run_debian, .check = check_debian},
        {.name = "memcpy of the output size", .run = run_memcpy, .check = check_copy},
    };
    for (auto& c : all) {  // warm up: pages faulted in, caches and predictors primed
        c.run(s);
        c.check(s);
    }
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < all.size(); ++i) {
            contender& c = all[(i + size_t(r)) % all.size()];  // rotate the order between rounds
            auto t0 = clock_type::now();
            c.run(s);
            auto t1 = clock_type::now();
            c.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
            c.check(s);
        }

    double mb = double(s.unpacked_size) / 1e6;
    std::printf("payload %s: %zu bytes packed, %u bytes unpacked; Debian libzstd %s; %d rounds, every output checked\n",
                path.c_str(), s.payload.size(), s.unpacked_size, s.debian.version(), rounds);
    std::printf("%-50s %12s %12s %10s\n", "", "best MB/s", "median MB/s", "best ms");
    for (const auto& c : all)
        std::printf("%-50s %12.1f %12.1f %10.2f\n", c.name, mb / c.best(), mb / c.median(), c.best() * 1e3);
    const contender &image = all[0], &unpack = all[1], &reference = all[2], &debian = all[3], &copy = all[4];
    // The median over the rounds of a / b within each round.
    auto paired = [](const contender& a, const contender& b) {
        std::vector<double> ratios;
        for (size_t r = 0; r < a.seconds.size(); ++r) ratios.push_back(a.seconds[r] / b.seconds[r]);
        return median_of(ratios);
    };
    auto ratio_line = [](const char* what, double ratio, double target) {
        std::printf("%-58s %6.3fx", what, ratio);
        if (target > 0) std::printf("  (target %.2fx: %s)", target, ratio <= target ? "met" : "MISSED");
        std::printf("\n");
    };
    std::printf("time ratios (median of the %d per-round ratios):\n", rounds);
    ratio_line("  image decompression / hosted zstd 1.5.7", paired(image, reference), 1.05);
    ratio_line("  whole unpack / hosted zstd 1.5.7", paired(unpack, reference), 1.10);
    ratio_line("  whole unpack / image decompression", paired(unpack, image), 0);
    ratio_line("  image decompression / Debian libzstd", paired(image, debian), 0);
    ratio_line("  hosted zstd 1.5.7 / Debian libzstd", paired(reference, debian), 0);
    ratio_line("  image decompression / memcpy", paired(image, copy), 0);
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
        void (*check)(const setup&) = which == "image"       ? check_image
                                      : which == "unpack"    ? check_unpacked
                                      : which == "reference" ? check_reference
                                                             : check_debian;
        if (!run) fail("--one takes image, unpack, reference or debian");
        bench_measured_region(run, s);
        check(s);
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

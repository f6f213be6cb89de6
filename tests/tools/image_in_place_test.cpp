// In-place unpacking at the margin the image builder computed: the legacy path copies the image
// so that its memory ends at output + unpack_area_size and unpacks the copy's payload to
// output, over the copy itself. Every run below is the image's own unpack_payload_from (the
// freestanding objects of the image build, tests/fakes/image_unpacker.h), compared with the
// same unpack into a separate buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fakes/image_unpacker.h"
#include "tools/image/image_rules.h"

namespace {

using namespace image_tools;

// A virtual base away from the link base, so that the relocation lists are applied too.
constexpr u64 TEST_VIRTUAL_BASE = KERNEL_LOAD_ADDRESS + 0x2e00000;

std::vector<uint8_t> read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void unpack_failed(const char* message) {
    std::fprintf(stderr, "unpack reported \"%s\"\n", message);
    std::abort();
}

// A 2 MiB aligned, zero-filled buffer of at least size bytes, as the image's callers give.
struct buffer {
    explicit buffer(uint64_t size)
        : size(size), bytes(static_cast<uint8_t*>(std::aligned_alloc(SZ_2M, align_up(size, SZ_2M)))) {
        std::memset(bytes, 0, align_up(size, SZ_2M));
    }
    ~buffer() { std::free(bytes); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    u64 address() const { return reinterpret_cast<uptr>(bytes); }
    uint64_t size;
    uint8_t* bytes;
};

// A stored payload (frame + length trailer) and what the image unpacks it to, out of place.
struct stored_payload {
    std::vector<uint8_t> bytes;
    uint32_t unpacked = 0;
    uint64_t entry_offset = 0;
    std::vector<uint8_t> expected;  // the first `unpacked` bytes of the kernel buffer

    size_t frame_bytes() const { return bytes.size() - PAYLOAD_TRAILER_BYTES; }
    uint64_t margin() const { return in_place_margin(bytes.data(), frame_bytes()); }
    payload_view view_at(const uint8_t* at) const {
        return {.data = at, .packed_size = uint32_t(bytes.size()), .unpacked_size = unpacked};
    }

    static stored_payload from(const uint8_t* data, size_t size) {
        stored_payload p;
        p.bytes.assign(data, data + size);
        std::memcpy(&p.unpacked, data + size - PAYLOAD_TRAILER_BYTES, 4);
        buffer out(kernel_buffer_size(p.unpacked));
        p.entry_offset = image_unpack_payload_from(p.view_at(p.bytes.data()), out.address(), TEST_VIRTUAL_BASE,
                                                   unpack_failed);
        p.expected.assign(out.bytes, out.bytes + p.unpacked);
        return p;
    }
};

// Places the stored payload at offset `at` in the area and unpacks it there, over itself.
void expect_unpacks_in_place(const stored_payload& p, buffer& area, uint64_t at, const std::string& what) {
    ASSERT_LE(at + p.bytes.size(), area.size) << what;
    std::memcpy(area.bytes + at, p.bytes.data(), p.bytes.size());
    u64 entry = image_unpack_payload_from(p.view_at(area.bytes + at), area.address(), TEST_VIRTUAL_BASE,
                                          unpack_failed);
    EXPECT_EQ(entry, p.entry_offset) << what;
    EXPECT_EQ(0, std::memcmp(area.bytes, p.expected.data(), p.unpacked)) << what << ": in-place result differs";
}

struct built_image {
    std::vector<uint8_t> file = read_whole(BOOT_IMAGE_PATH);
    loader_header hdr = {};
    uint64_t run_size = 0;  // image memory from the code start

    built_image() {
        EXPECT_GT(file.size(), CODE_START_OFFSET) << BOOT_IMAGE_PATH;
        std::memcpy(&hdr, file.data() + LOADER_HEADER_OFFSET, sizeof hdr);
        uint32_t size_of_image;
        std::memcpy(&size_of_image, file.data() + 0x40 + 4 + 20 + 56, 4);  // PE32+ SizeOfImage
        run_size = size_of_image - CODE_START_OFFSET;
    }
    const uint8_t* payload() const { return file.data() + CODE_START_OFFSET + hdr.payload_start; }
};

// The whole relocated copy laid out as the entry code lays it out: the copy's memory ends at
// output + unpack_area_size and its payload sits payload_start after the copy base. The
// unpack leaves the copy's code after the payload untouched.
TEST(InPlaceUnpack, BuiltImageUnpacksInPlaceAtItsUnpackAreaSize) {
    built_image im;
    ASSERT_EQ(u32(im.hdr.header_magic), LOADER_HEADER_MAGIC);
    stored_payload p = stored_payload::from(im.payload(), im.hdr.payload_bytes);
    const uint64_t area_size = im.hdr.unpack_area_size;
    ASSERT_GE(area_size, im.run_size);
    const uint64_t copy_base = area_size - im.run_size;
    const uint64_t frame_end = copy_base + im.hdr.payload_start + p.frame_bytes();
    EXPECT_GE(frame_end, p.unpacked + p.margin());

    buffer area(area_size);
    const size_t code_bytes = im.file.size() - CODE_START_OFFSET;
    std::memcpy(area.bytes + copy_base, im.file.data() + CODE_START_OFFSET, code_bytes);
    expect_unpacks_in_place(p, area, copy_base + im.hdr.payload_start, "built image");
    const uint64_t code = im.hdr.payload_start + im.hdr.payload_bytes;
    EXPECT_EQ(0, std::memcmp(area.bytes + copy_base + code, im.file.data() + CODE_START_OFFSET + code,
                             code_bytes - code));
}

// The margin at its bound: the frame ends exactly in_place_margin bytes above the end of the
// unpacked payload, on the demo kernel's payload (from the built image) and on a 60 MB
// kernel-like one, whose frame is nearly as long as a real kernel's.
TEST(InPlaceUnpack, FrameEndingExactlyAtTheMarginUnpacks) {
    built_image im;
    std::vector<uint8_t> kernel_like = read_whole(KERNEL_LIKE_PAYLOAD_PATH);
    ASSERT_GT(kernel_like.size(), 1u << 20) << KERNEL_LIKE_PAYLOAD_PATH;
    struct {
        const char* name;
        const uint8_t* data;
        size_t size;
    } cases[] = {
        {.name = "demo payload", .data = im.payload(), .size = im.hdr.payload_bytes},
        {.name = "60 MB kernel-like payload", .data = kernel_like.data(), .size = kernel_like.size()},
    };
    for (const auto& c : cases) {
        stored_payload p = stored_payload::from(c.data, c.size);
        const uint64_t margin = p.margin();
        ASSERT_GT(margin, 0u) << c.name;
        buffer area(p.unpacked + margin + PAYLOAD_TRAILER_BYTES);
        expect_unpacks_in_place(p, area, p.unpacked + margin - p.frame_bytes(), c.name);
    }
}

// The demo payload compresses very well; the margin matters most where the frame is nearly as
// long as its content. Frames made like the payload's (checksum, 2^27 window, no content size)
// of incompressible bytes (raw blocks), of half-compressible bytes and of zeros (run-length
// blocks), decompressed in place by the image's zstd with the frame ending exactly at its
// margin.
TEST(InPlaceMargin, HoldsForFramesOfEveryCompressibility) {
    struct content_case {
        const char* name;
        size_t size;
        int random_percent;  // share of bytes from the generator, the rest repeats a pattern
    } cases[] = {
        {.name = "incompressible", .size = 3u << 20, .random_percent = 100},
        {.name = "half", .size = (5u << 20) + 12345, .random_percent = 50},
        {.name = "zeros", .size = 4u << 20, .random_percent = 0},
    };
    size_t workspace_size = image_ZSTD_estimateDCtxSize();
    std::vector<uint64_t> workspace(workspace_size / 8 + 1);
    ZSTD_DCtx_s* dctx = image_ZSTD_initStaticDCtx(workspace.data(), workspace_size);
    ASSERT_NE(dctx, nullptr);
    for (const content_case& c : cases) {
        std::vector<uint8_t> content(c.size);
        uint64_t state = 0x9e3779b97f4a7c15;
        for (size_t i = 0; i < c.size; i++) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            bool random = (state >> 33) % 100 < uint64_t(c.random_percent);
            content[i] = random ? uint8_t(state >> 56) : (c.random_percent ? uint8_t(i % 251) : 0);
        }
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
        std::vector<uint8_t> frame(ZSTD_compressBound(c.size));
        size_t frame_size = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), c.size);
        ZSTD_freeCCtx(cctx);
        ASSERT_FALSE(ZSTD_isError(frame_size)) << c.name;

        const uint64_t margin = in_place_margin(frame.data(), frame_size);
        ASSERT_GT(margin, 0u) << c.name;
        std::vector<uint8_t> area(c.size + margin, 0xa5);
        ASSERT_GE(area.size(), frame_size) << c.name;
        uint8_t* src = area.data() + area.size() - frame_size;
        std::memcpy(src, frame.data(), frame_size);
        size_t produced = image_ZSTD_decompressDCtx(dctx, area.data(), c.size, src, frame_size);
        ASSERT_EQ(c.size, produced) << c.name << (image_ZSTD_isError(produced) ? ": zstd error" : "");
        EXPECT_EQ(0, std::memcmp(area.data(), content.data(), c.size)) << c.name;
    }
}

// unpack_area_size takes the largest of its three bounds and keeps the copy base page-aligned.
TEST(UnpackAreaSize, LargestBoundWins) {
    struct rule_case {
        const char* name;
        unpack_area_inputs in;
        uint64_t expected;
    } cases[] = {
        // A kernel-sized payload: the margin decides (frame end = decompressed end + margin).
        {.name = "margin",
         .in = {.image_run_size = 0x106a000, .payload_start = 0x2cc, .payload_packed_size = 0xfccf7d,
                .payload_unpacked_size = 0x4388904, .in_place_margin = 134286},
         .expected = 0x4447000},
        // A small payload: the kernel buffer (KERNEL_MIN_BUFFER_SIZE rounded to 2 MiB) decides.
        {.name = "kernel buffer",
         .in = {.image_run_size = 0x28000, .payload_start = 0x2cc, .payload_packed_size = 0x1beb,
                .payload_unpacked_size = 0x205960, .in_place_margin = 131375},
         .expected = 0x3a00000},
        // An image larger than anything it unpacks: its own memory decides.
        {.name = "image memory",
         .in = {.image_run_size = 0x4000000, .payload_start = 0x2cc, .payload_packed_size = 0x3000000,
                .payload_unpacked_size = 0x100000, .in_place_margin = 131104},
         .expected = 0x4000000},
    };
    for (const rule_case& c : cases) {
        uint64_t area = unpack_area_size(c.in);
        EXPECT_EQ(c.expected, area) << c.name;
        EXPECT_EQ(0u, area % SZ_4K) << c.name;
        uint64_t frame_end = area - c.in.image_run_size + c.in.payload_start + c.in.payload_packed_size - 4;
        EXPECT_GE(frame_end, c.in.payload_unpacked_size + c.in.in_place_margin) << c.name;
    }
}

}  // namespace

// In-place unpacking at the unpack_area_size that the image builder wrote: the legacy path
// copies the image so that its memory ends at output + unpack_area_size and decompresses the
// copy's payload to output. Both runs below decompress the built image's real payload with the
// unpacker's own call (ZSTD_decompressDCtx, single pass) and compare the result with a
// decompression into a separate buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/image/image_rules.h"

namespace {

using namespace image_tools;

struct built_image {
    std::vector<uint8_t> file;
    loader_header hdr;
    uint64_t run_size;  // image memory from the code start
    uint32_t unpacked;

    const uint8_t* payload() const { return file.data() + CODE_START_OFFSET + hdr.payload_start; }
    size_t frame_bytes() const { return hdr.payload_bytes - PAYLOAD_TRAILER_BYTES; }
};

built_image load_image() {
    built_image im;
    std::ifstream in(BOOT_IMAGE_PATH, std::ios::binary);
    im.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    EXPECT_GT(im.file.size(), CODE_START_OFFSET) << BOOT_IMAGE_PATH;
    std::memcpy(&im.hdr, im.file.data() + LOADER_HEADER_OFFSET, sizeof im.hdr);
    uint32_t size_of_image;
    std::memcpy(&size_of_image, im.file.data() + 0x40 + 4 + 20 + 56, 4);  // PE32+ SizeOfImage
    im.run_size = size_of_image - CODE_START_OFFSET;
    std::memcpy(&im.unpacked, im.payload() + im.frame_bytes(), 4);  // the length trailer
    return im;
}

// Decompresses the frame at src into dst as the unpacker does; returns the zstd result.
size_t decompress(uint8_t* dst, size_t capacity, const uint8_t* src, size_t src_size) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    size_t result = ZSTD_decompressDCtx(context, dst, capacity, src, src_size);
    ZSTD_freeDCtx(context);
    return result;
}

class InPlaceUnpack : public ::testing::Test {
protected:
    built_image im = load_image();
    std::vector<uint8_t> reference;

    void SetUp() override {
        ASSERT_EQ(u32(im.hdr.header_magic), LOADER_HEADER_MAGIC);
        reference.resize(im.unpacked);
        std::vector<uint8_t> frame(im.payload(), im.payload() + im.frame_bytes());
        ASSERT_EQ(im.unpacked, decompress(reference.data(), reference.size(), frame.data(), frame.size()));
    }

    // Decompresses the frame placed at area + frame_offset into area's start, in place.
    void expect_in_place(std::vector<uint8_t>& area, uint64_t frame_offset) {
        ASSERT_LE(frame_offset + im.frame_bytes(), area.size());
        std::memcpy(area.data() + frame_offset, im.payload(), im.frame_bytes());
        size_t produced = decompress(area.data(), im.unpacked, area.data() + frame_offset, im.frame_bytes());
        ASSERT_FALSE(ZSTD_isError(produced)) << ZSTD_getErrorName(produced);
        ASSERT_EQ(im.unpacked, produced);
        EXPECT_EQ(0, std::memcmp(area.data(), reference.data(), im.unpacked)) << "in-place output differs";
    }
};

// The whole relocated copy laid out as the entry code lays it out: the copy's memory ends at
// output + unpack_area_size, and its payload sits payload_start after the copy base.
TEST_F(InPlaceUnpack, BuiltImageUnpacksInPlaceAtItsUnpackAreaSize) {
    const uint64_t area_size = im.hdr.unpack_area_size;
    ASSERT_GE(area_size, im.run_size);
    const uint64_t copy_base = area_size - im.run_size;
    std::vector<uint8_t> area(area_size, 0);
    std::memcpy(area.data() + copy_base, im.file.data() + CODE_START_OFFSET, im.file.size() - CODE_START_OFFSET);
    const uint64_t frame_offset = copy_base + im.hdr.payload_start;
    EXPECT_GE(frame_offset + im.frame_bytes(), uint64_t(im.unpacked) + in_place_margin(im.unpacked));
    expect_in_place(area, frame_offset);
    // The copy's code after the payload is untouched by the decompression.
    const uint64_t code = copy_base + im.hdr.payload_start + im.hdr.payload_bytes;
    EXPECT_EQ(0, std::memcmp(area.data() + code, im.file.data() + CODE_START_OFFSET + (code - copy_base),
                             im.file.size() - CODE_START_OFFSET - (code - copy_base)));
}

// The margin rule at its bound: the frame ends exactly in_place_margin bytes above the end of
// the decompressed payload, the least gap the rule ever leaves.
TEST_F(InPlaceUnpack, FrameEndingExactlyAtTheMarginUnpacks) {
    const uint64_t margin = in_place_margin(im.unpacked);
    std::vector<uint8_t> area(im.unpacked + margin, 0xa5);
    expect_in_place(area, area.size() - im.frame_bytes());
}

// The demo payload compresses very well; the margin matters most where the frame is nearly as
// long as its content. Frames made like the payload's (checksum, 2^27 window) of incompressible
// bytes (raw blocks), of half-compressible bytes and of zeros, decompressed in place with the
// frame ending exactly at the margin.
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

        std::vector<uint8_t> area(c.size + in_place_margin(c.size), 0xa5);
        ASSERT_GE(area.size(), frame_size) << c.name;
        uint8_t* src = area.data() + area.size() - frame_size;
        std::memcpy(src, frame.data(), frame_size);
        size_t produced = decompress(area.data(), c.size, src, frame_size);
        ASSERT_EQ(c.size, produced) << c.name << ": " << (ZSTD_isError(produced) ? ZSTD_getErrorName(produced) : "");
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
                .payload_unpacked_size = 0x4388904},
         .expected = 0x4446000},
        // A small payload: the kernel buffer (KERNEL_MIN_BUFFER_SIZE rounded to 2 MiB) decides.
        {.name = "kernel buffer",
         .in = {.image_run_size = 0x28000, .payload_start = 0x2cc, .payload_packed_size = 0x1beb,
                .payload_unpacked_size = 0x205960},
         .expected = 0x3a00000},
        // An image larger than anything it unpacks: its own memory decides.
        {.name = "image memory",
         .in = {.image_run_size = 0x4000000, .payload_start = 0x2cc, .payload_packed_size = 0x3000000,
                .payload_unpacked_size = 0x100000},
         .expected = 0x4000000},
    };
    for (const rule_case& c : cases) {
        uint64_t area = unpack_area_size(c.in);
        EXPECT_EQ(c.expected, area) << c.name;
        EXPECT_EQ(0u, area % SZ_4K) << c.name;
        uint64_t frame_end = area - c.in.image_run_size + c.in.payload_start + c.in.payload_packed_size - 4;
        EXPECT_GE(frame_end, c.in.payload_unpacked_size + in_place_margin(c.in.payload_unpacked_size)) << c.name;
    }
}

}  // namespace

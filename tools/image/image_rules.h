// Layout facts of the image file and the rule for unpack_area_size, shared by the image
// builder, the image check and their tests. Host tools only.
#pragma once

#include <algorithm>
#include <cstdint>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "include/loader_header.h"
#include "include/payload_format.h"

namespace image_tools {

constexpr uint32_t MZ_IMAGE_SIGNATURE = 0x818223cd;
constexpr uint32_t PE_HEADER_OFFSET = 0x40;
constexpr uint32_t HEADER_FILL_START = 0x198;  // end of the section table
constexpr uint8_t HEADER_FILL_BYTE = 0xff;     // up to the loader header; 0x1ef is the sentinel
constexpr uint32_t SETUP_SECTION_RVA = 0x1000;
constexpr uint32_t COMPAT_SECTION_RVA = 0x4000;
constexpr uint32_t VERSION_TEXT_FILE_OFFSET = 0x4500;
constexpr uint32_t PE_SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t PE_FILE_ALIGNMENT = 0x200;
static_assert(SETUP_SECTION_RVA + 0x3000 == COMPAT_SECTION_RVA);
static_assert(COMPAT_SECTION_RVA + 0x1000 == CODE_START_OFFSET);

// The text that version_text_offset names (NUL-terminated inside the setup sectors).
constexpr char VERSION_TEXT[] = "x86-64 self-unpacking boot image, loader protocol 2.15";

// Gap that in-place decompression of this frame needs between the end of the decompressed
// payload and the end of the compressed frame: zstd's own bound for single-pass in-place
// decompression, from the frame itself (its header, its checksum, three bytes for each of its
// blocks and its largest block). 0 when the bytes are not one valid frame.
inline uint64_t in_place_margin(const uint8_t* frame, size_t frame_size) {
    size_t margin = ZSTD_decompressionMargin(frame, frame_size);
    return ZSTD_isError(margin) ? 0 : margin;
}

struct unpack_area_inputs {
    uint64_t image_run_size;         // IMAGE_RUN_SIZE: image memory from the code start
    uint32_t payload_start;          // payload offset from the code start
    uint32_t payload_packed_size;    // zstd frame + 4-byte trailer
    uint32_t payload_unpacked_size;  // decompressed bytes
    uint64_t in_place_margin;        // of the payload's frame, in_place_margin() above
};

// unpack_area_size: the legacy path copies the image so that its memory ends at output + this
// value and decompresses to output. The value is the least 4 KiB multiple (the copy base stays
// page-aligned, as its page tables need) that
//  - places the end of the copy's zstd frame at least in_place_margin bytes above the end of
//    the decompressed payload, so the decompressor never overwrites bytes it has not read yet
//    (which also keeps the decompressed payload below the copy's code, which follows the
//    frame);
//  - is at least the kernel buffer, so a loader that reserves unpack_area_size bytes from the
//    output address reserves everything the kernel occupies as well;
//  - is at least the image's own memory.
constexpr uint64_t unpack_area_size(const unpack_area_inputs& in) {
    uint64_t frame_end_in_image = uint64_t(in.payload_start) + in.payload_packed_size - PAYLOAD_TRAILER_BYTES;
    uint64_t needed_end = uint64_t(in.payload_unpacked_size) + in.in_place_margin;
    // The copy base sits at output + area - image_run_size; its frame ends at that plus
    // frame_end_in_image and must reach needed_end.
    uint64_t for_margin = needed_end + in.image_run_size > frame_end_in_image
                              ? needed_end + in.image_run_size - frame_end_in_image
                              : 0;
    uint64_t area = std::max({for_margin, kernel_buffer_size(in.payload_unpacked_size), in.image_run_size});
    return align_up(area, SZ_4K);
}

}  // namespace image_tools

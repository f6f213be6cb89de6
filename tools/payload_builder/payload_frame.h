// The stored payload: one zstd frame of the decompressed payload (the kernel's ELF image and
// its relocation table) followed by a u32 little-endian trailer holding the decompressed length.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "include/payload_format.h"
#include "include/types.h"

// The frame header that the image's decoder is built for: magic 28 b5 2f fd, frame header
// descriptor 0x04 (content checksum; no content size, not single-segment, no dictionary) and
// window descriptor 0x88 (window 2^27 bytes).
constexpr u8 PAYLOAD_FRAME_HEADER[6] = {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88};
static_assert(PAYLOAD_FRAME_HEADER[0] == u8(ZSTD_FRAME_MAGIC) && PAYLOAD_FRAME_HEADER[3] == u8(ZSTD_FRAME_MAGIC >> 24));
constexpr int PAYLOAD_WINDOW_LOG = 27;
constexpr int PAYLOAD_DEFAULT_LEVEL = 22;

// Checks the first six bytes of a frame against PAYLOAD_FRAME_HEADER; empty when they match.
[[nodiscard]] std::string check_frame_header(std::span<const u8> frame);

// Compresses content into one frame with that header at the given level, checks the header and
// that the frame decompresses to exactly content, and appends the trailer. Empty on success.
[[nodiscard]] std::string build_payload(std::span<const u8> content, int level, std::vector<u8>& payload);

// The kernel payload as the image carries it and the unpacker places it: the addresses the
// kernel is linked for, the window its relocation targets lie in, and the buffer it occupies.
// Shared by the image, the payload and image builders, their checks and the benchmarks.
#pragma once

#include "include/types.h"

// Physical address the kernel proper is linked for (its first loadable segment has this
// p_paddr); also the virtual base used when nothing is randomised.
constexpr u64 KERNEL_LOAD_ADDRESS = 0x1000000;
// Virtual address the kernel's first byte is linked for (-0x7f000000 as a signed number).
constexpr u64 KERNEL_LINK_VIRTUAL_BASE = 0xffffffff81000000;
// Every relocation target lies in [output, output + RELOCATION_WINDOW], both ends included.
constexpr u64 RELOCATION_WINDOW = 0x3400000;
// The kernel's loadable segments are aligned to 2 MiB: the low 21 bits of p_align are clear.
constexpr u64 SEGMENT_ALIGN_MASK = SZ_2M - 1;
// Lower bound of the kernel buffer: round_up(max(payload_unpacked_size, this), 2 MiB) bytes.
constexpr u64 KERNEL_MIN_BUFFER_SIZE = 0x3830000;

// The stored payload: one zstd frame, then a u32 little-endian trailer holding the length of
// the frame's content (the kernel's ELF image followed by its relocation table).
constexpr u32 ZSTD_FRAME_MAGIC = 0xfd2fb528;
constexpr u32 PAYLOAD_TRAILER_BYTES = 4;

// The relocation table ends the frame's content and is read from its last byte downwards:
// the 32-bit list, a zero, the inverse 32-bit list, a zero, the 64-bit list, and the zero that
// starts the table. Each entry is a little-endian u32: the low 32 bits of the link-time
// virtual address of one field to adjust.
constexpr u32 RELOCATION_ENTRY_BYTES = 4;
constexpr u32 RELOCATION_LIST_END = 0;

// Bytes the kernel occupies from its output address: round_up(max(unpacked size,
// KERNEL_MIN_BUFFER_SIZE), 2 MiB). Both roads size the kernel's memory by it, and the image
// builder sizes unpack_area_size by it.
constexpr u64 kernel_buffer_size(u64 unpacked_size) {
    return align_up(unpacked_size > KERNEL_MIN_BUFFER_SIZE ? unpacked_size : KERNEL_MIN_BUFFER_SIZE, SZ_2M);
}

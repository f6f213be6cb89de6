// What a loader placed in memory (the initrd, the command line, the boot information page, the
// node chain and the areas its nodes name), checked against the areas the legacy roads write
// before and while they unpack the kernel. Header-only and without library calls, so that the
// 16-bit setup, the 64-bit entry code and the host tests share one rule.
#pragma once

#include "include/types.h"

// [start, start + size): a size of 0 holds nothing; a range may run up to 2^64 without its end
// being representable, so no end is ever computed.
struct loader_range {
    const char* what;  // what the loader placed there, as the message names it
    u64 start;
    u64 size;
};

// True when both ranges hold bytes and share at least one. Touching ends do not overlap. The
// 16-bit setup, whose ranges are the header's 32-bit fields, works in u32.
template <typename U = u64>
constexpr bool loader_ranges_overlap(U a_start, U a_size, U b_start, U b_size) {
    if (a_size == 0 || b_size == 0) return false;
    return a_start >= b_start ? a_start - b_start < b_size : b_start - a_start < a_size;
}

// The first of count ranges that overlaps [area_start, area_start + area_size), or nullptr.
constexpr const loader_range* loader_range_in_area(u64 area_start, u64 area_size, const loader_range* ranges,
                                                   u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (loader_ranges_overlap(area_start, area_size, ranges[i].start, ranges[i].size)) return &ranges[i];
    return nullptr;
}

// The output address both legacy entries compute from their run address: rounded up to the
// header's alignment (a power of two; 0 counts as 1), and at least 16 MiB. The setup uses it,
// in u32, to know the unpack area before it leaves real mode.
constexpr u32 LEGACY_MIN_OUTPUT_ADDRESS = 0x1000000;
template <typename U = u64>
constexpr U legacy_output_address(U run_address, u32 alignment) {
    U a = alignment ? alignment : 1;
    U out = (run_address + a - 1) & ~(a - 1);
    return out < LEGACY_MIN_OUTPUT_ADDRESS ? U(LEGACY_MIN_OUTPUT_ADDRESS) : out;
}

// The advice every refusal of an overlap ends with.
#define LOADER_RANGE_ADVICE                                                                    \
    "Give the machine more memory, use a smaller initrd, or use a loader that keeps the unpack " \
    "area (init_size) free.\n"

// The BIOS data area at physical 0x400, as far as the placement code reads it (the ACPI root
// pointer scan and the paging switch's low-memory bound), through the physical-memory seam.
#pragma once

#include "boot/hw/hw.h"
#include "include/types.h"

// Segment of the extended BIOS data area (EBDA).
constexpr u64 BDA_EBDA_SEGMENT = 0x40e;
// Base-memory size in KiB.
constexpr u64 BDA_BASE_MEMORY_KIB = 0x413;

// The word at pa; BDA words are not all 2-byte aligned (0x413).
inline u16 bda_word(u64 pa) {
    struct __attribute__((packed)) unaligned_u16 {
        u16 value;
    };
    return phys_as<const unaligned_u16>(pa)->value;
}

// Physical address of the EBDA: its segment times 16.
inline u64 bda_ebda_address() { return u64(bda_word(BDA_EBDA_SEGMENT)) << 4; }

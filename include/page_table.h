// The x86-64 page-table format as the image's table code uses it: entry bits, the geometry of
// 4-level and 5-level paging, and the control-register bits that select the depth.
#pragma once

#include "include/types.h"
#include "include/x86.h"

// Paging-structure entry bits (Intel SDM vol. 3, section 4.5, tables 4-15 to 4-20).
constexpr u64 PTE_PRESENT = u64(1) << 0;
constexpr u64 PTE_WRITABLE = u64(1) << 1;
constexpr u64 PTE_USER = u64(1) << 2;
constexpr u64 PTE_ACCESSED = u64(1) << 5;
constexpr u64 PTE_DIRTY = u64(1) << 6;
constexpr u64 PTE_PAGE_SIZE = u64(1) << 7;  // 2 MiB leaf in a page directory, 1 GiB in a 3rd-level table
constexpr u64 PTE_GLOBAL = u64(1) << 8;
constexpr u64 PTE_NO_EXECUTE = u64(1) << 63;
// Bit 58 is ignored by the processor; the image sets it in the 5th- and 4th-level entries it
// creates, so that its own upper-level entries can be told from a loader's.
constexpr u64 PTE_IDENT_MAP_MADE = u64(1) << 58;

// Bits 0-11 of an entry that names a table are flags, never part of the table's address.
constexpr u64 PAGE_OFFSET_MASK = SZ_4K - 1;
// Physical-address bits of an entry (52-bit physical addresses): bits 0-51, and of a table
// address bits 12-51 (Intel SDM vol. 3, section 4.5).
constexpr u64 PTE_PHYS_ADDR_BITS = 0x000fffffffffffff;
constexpr u64 PTE_TABLE_ADDRESS_MASK = PTE_PHYS_ADDR_BITS & ~PAGE_OFFSET_MASK;

constexpr u32 PAGE_TABLE_ENTRIES = 512;
constexpr u64 PAGE_TABLE_BYTES = SZ_4K;

// Level n (1 = page table, 2 = page directory, 3, 4, 5) translates address bits
// [level_shift(n), level_shift(n) + 9); one entry of it spans level_span(n) bytes.
constexpr u32 level_shift(int level) { return 12 + 9 * u32(level - 1); }
constexpr u64 level_span(int level) { return u64(1) << level_shift(level); }
constexpr u32 level_index(u64 address, int level) { return u32(address >> level_shift(level)) & (PAGE_TABLE_ENTRIES - 1); }
static_assert(level_span(2) == SZ_2M && level_span(3) == SZ_1G);
static_assert(level_span(4) == u64(512) << 30 && level_span(5) == u64(256) << 40);

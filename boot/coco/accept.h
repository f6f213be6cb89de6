// Memory acceptance and the unaccepted-memory bitmap. In TDX and SEV-SNP guests memory the host
// provides is unusable until the guest accepts it; the firmware may hand some over unaccepted.
// The bitmap, installed as a firmware configuration table, records what is still unaccepted
// for the kernel; the unpacker accepts the kernel's destination from it before unpacking.
#pragma once

#include "include/boot_info.h"
#include "include/efi/base.h"
#include "include/types.h"

constexpr EFI_GUID UNACCEPTED_MEMORY_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};
constexpr u32 UNACCEPTED_MEMORY_TABLE_VERSION = 1;
// The unit of the tables this system creates: one bit for 2 MiB.
constexpr u32 UNACCEPTED_UNIT_BYTES = 0x200000;

// Shared with the firmware and the kernel. Bit i of bitmap (least significant first) set: the
// unit [base_address + i * unit_bytes, + unit_bytes) is not yet accepted.
struct unaccepted_memory_table {
    u32 version;
    u32 unit_bytes;
    u64 base_address;
    u64 bitmap_bytes;
    u8 bitmap[];
} __attribute__((packed));
static_assert(sizeof(unaccepted_memory_table) == 24);
static_assert(__builtin_offsetof(unaccepted_memory_table, bitmap_bytes) == 16);

// The table in use; null until found (unpacker) or created (EFI stub).
extern unaccepted_memory_table* active_unaccepted_table;

// Bit operations on a bitmap of little-endian u64 words (bit i = bit i % 64 of word i / 64, that
// is bit i % 8 of byte i / 8). The bitmap is passed by its bytes: it may have any length and
// alignment, and no byte outside the bits named is read or written.
void bits_set_range(u8* bitmap, u32 first, u32 count);
void bits_clear_range(u8* bitmap, u32 first, u32 count);
// First set (clear) bit at or after from, below size (in bits); size when there is none.
u64 bits_find_set(const u8* bitmap, u64 size, u64 from);
u64 bits_find_clear(const u8* bitmap, u64 size, u64 from);

// Detection cache of accept_physical_range: CPUID leaf 0x21 runs once, on the first acceptance.
extern bool tdx_checked;
extern bool tdx_detected;

// Accepts [start, end) on the running platform (TDX or SEV-SNP) or halts.
void accept_physical_range(u64 start, u64 end);

// Unpacker side: true when the table of the firmware that the page names was found and is now
// in use.
bool unaccepted_table_locate(const boot_info_page* page);
// Accepts every still-unaccepted unit that [start, start + size) touches and clears its bits.
void accept_pending_range(u64 start, u64 size);

// Stub side, after the boot services are left: accepts the parts of an unaccepted range that
// the bitmap cannot record and marks the rest as unaccepted. Needs active_unaccepted_table.
void efi_defer_range_acceptance(u64 start, u64 end);

// Random bytes from the firmware: the placement seed (efi_get_random_bytes) and the seed table
// handed to the kernel, which combines the firmware's RNG protocol, the "RandomSeed" variable
// (deleted once read) and a seed table a boot loader installed before the stub ran.
#pragma once

#include "include/efi/tables.h"
#include "include/types.h"

// The kernel's seed table: a configuration table in pool memory of type EfiACPIReclaimMemory.
constexpr EFI_GUID SEED_TABLE_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

struct seed_table {
    u32 seed_size;    // bytes of seed_bytes
    u8 seed_bytes[];  // RNG bytes, then the variable's bytes, then the previous table's bytes
};
static_assert(sizeof(seed_table) == 4);
static_assert(offsetof(seed_table, seed_bytes) == 4);

constexpr u64 SEED_RNG_BYTES = 32;     // asked from the RNG protocol for the seed table
constexpr u64 SEED_MERGE_LIMIT = 512;  // largest previous seed carried over

// The firmware variable read into the seed table, under the vendor SEED_TABLE_GUID.
extern const CHAR16 SEED_VARIABLE_NAME[];

// Fills buffer with size bytes from the firmware's RNG protocol (its default algorithm). The
// LocateProtocol failure or the GetRNG status.
EFI_STATUS efi_get_random_bytes(u64 size, void* buffer);

// Builds and installs the seed table. Reports its own failures; no failure stops the boot.
EFI_STATUS efi_install_seed_table();

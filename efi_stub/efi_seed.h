// Random bytes from the firmware: the placement seed (efi_get_random_bytes) and the seed table
// handed to the kernel, which combines the firmware's RNG protocol, the "RandomSeed" variable
// (deleted once read) and a seed table a boot loader installed before the stub ran.
#pragma once

#include "include/efi/kernel_tables.h"
#include "include/efi/tables.h"
#include "include/types.h"

constexpr u64 SEED_RNG_BYTES = 32;     // asked from the RNG protocol for the seed table
constexpr u64 SEED_MERGE_LIMIT = 512;  // largest previous seed carried over

// The firmware variable read into the seed table, under the vendor SEED_TABLE_GUID.
extern const CHAR16 SEED_VARIABLE_NAME[];

// Fills buffer with size bytes from the firmware's RNG protocol (its default algorithm). The
// LocateProtocol failure or the GetRNG status.
EFI_STATUS efi_get_random_bytes(u64 size, void* buffer);

// Builds and installs the seed table. Reports its own failures; no failure stops the boot.
EFI_STATUS efi_install_seed_table();

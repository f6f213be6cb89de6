// The random-number protocol.
#pragma once

#include "include/efi/base.h"

// EFI_RNG_PROTOCOL (section 37.5). An algorithm is named by a GUID; null asks for the
// firmware's default.
using EFI_RNG_ALGORITHM = EFI_GUID;
struct EFI_RNG_PROTOCOL {
    EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* self, UINTN* rng_algorithm_list_size,
                                EFI_RNG_ALGORITHM* rng_algorithm_list);
    EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* rng_algorithm, UINTN rng_value_length,
                               u8* rng_value);
};

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

// Protocols about memory: page attributes, and a virtual-machine firmware's acceptance of
// memory.
#pragma once

#include "include/efi/base.h"

// EFI_MEMORY_ATTRIBUTE_PROTOCOL (section 37.7).
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                            u64 length, u64* attributes);
    EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                            u64 length, u64 attributes);
    EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                              u64 length, u64 attributes);
};

constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

// A virtual-machine firmware's memory-acceptance protocol: one function, called with the
// protocol itself, that tells the firmware to leave memory unaccepted for the kernel.
struct memory_acceptance_protocol {
    EFI_STATUS(EFIAPI* allow_unaccepted_memory)(memory_acceptance_protocol* self);
};
constexpr EFI_GUID MEMORY_ACCEPTANCE_PROTOCOL_GUID = {0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

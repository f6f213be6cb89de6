// The SMBIOS protocol.
#pragma once

#include "include/efi/base.h"

// EFI_SMBIOS_PROTOCOL (UEFI PI 1.8 vol. 5, section 6.2).
using EFI_SMBIOS_HANDLE = u16;
using EFI_SMBIOS_TYPE = u8;
// Starts an enumeration: GetNext reads the handle as the previous record and writes back the one
// it found, so the same variable is passed again to continue.
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;
struct EFI_SMBIOS_TABLE_HEADER {
    u8 Type;
    // Covers the formatted part including this 4-byte header, but not the strings that follow it.
    u8 Length;
    u16 Handle;
} __attribute__((packed));

struct EFI_SMBIOS_PROTOCOL {
    void* Add;
    void* UpdateString;
    void* Remove;
    // A null type matches records of any type.
    EFI_STATUS(EFIAPI* GetNext)(const EFI_SMBIOS_PROTOCOL* self, EFI_SMBIOS_HANDLE* smbios_handle,
                                EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer_handle);
    u8 MajorVersion;
    u8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);

constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

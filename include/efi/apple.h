// Apple firmware protocols.
#pragma once

#include "include/efi/base.h"

// Apple firmware protocols (vendor interfaces, not part of UEFI). The device-properties
// protocol starts with a version word of the firmware's native width; of its four functions
// only the fourth (get-all) is used. The OS-announcement protocol takes 8-bit texts.
struct apple_properties_protocol {
    u64 version;
    void* get;
    void* set;
    void* del;
    EFI_STATUS(EFIAPI* get_all)(apple_properties_protocol* self, void* buffer, u32* size);
};
static_assert(offsetof(apple_properties_protocol, get_all) == 0x20);

struct apple_set_os_protocol {
    u64 version;
    EFI_STATUS(EFIAPI* set_os_version)(const char* version);
    EFI_STATUS(EFIAPI* set_os_vendor)(const char* vendor);
};
static_assert(offsetof(apple_set_os_protocol, set_os_vendor) == 0x10);

constexpr EFI_GUID APPLE_DEVICE_PROPERTIES_GUID = {0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
constexpr EFI_GUID APPLE_SET_OS_GUID = {0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};

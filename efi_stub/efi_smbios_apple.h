// SMBIOS lookups through the firmware's SMBIOS protocol, and the two extra steps on Apple
// firmware: handing the firmware's device properties to the kernel, and announcing macOS to
// the firmware on the models whose graphics setup depends on it.
#pragma once

#include "include/boot_info.h"
#include "include/efi/smbios.h"
#include "include/types.h"

// The device-properties protocol's version word (of the firmware's native width).
constexpr u64 APPLE_PROPERTIES_VERSION = 0x10000;

// The SMBIOS System Information record (type 1) and its Product Name string number.
constexpr u8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr u32 SMBIOS_SYSTEM_PRODUCT_NAME_OFFSET = 5;

// The models that get the macOS announcement, by SMBIOS product name, NUL-padded.
constexpr u32 APPLE_SET_OS_MODEL_COUNT = 8;
extern const char apple_set_os_models[APPLE_SET_OS_MODEL_COUNT][15];

// The first SMBIOS record of the given type, or null.
const EFI_SMBIOS_TABLE_HEADER* efi_smbios_find_record(u8 type);
// The string that *number (a string-number byte of record) names, or null for number 0, no
// record, or a number past the record's last string.
const char* efi_smbios_string(const EFI_SMBIOS_TABLE_HEADER* record, const u8* number);

// Appends a NODE_APPLE_PROPERTIES node with the firmware's device properties, when the
// protocol yields any.
void efi_retrieve_apple_properties(boot_info_page* page);
// Announces OS vendor "Apple Inc." and version "Mac OS X 10.9" on the listed models (64-bit
// firmware only: the caller runs it only there).
void efi_apple_set_os_quirk();

// The loaded image and its device paths.
#pragma once

#include "include/efi/base.h"
#include "include/efi/tables.h"

// EFI_DEVICE_PATH_PROTOCOL node header (section 10.2): Length counts the 4-byte header.
struct EFI_DEVICE_PATH_PROTOCOL {
    u8 Type;
    u8 SubType;
    // Two bytes, low byte first, rather than a u16, so a node can start at any address. {0x14,
    // 0x00} means 20 bytes, and the next node starts 20 bytes on; a length below 4 cannot be
    // valid, and zero would keep a walk in place.
    u8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
constexpr u8 MEDIA_DEVICE_PATH = 0x04;
constexpr u8 MEDIA_VENDOR_DP = 0x03;
// Subtypes have meaning only within their type: this value equals MEDIA_DEVICE_PATH, but the two
// belong in different fields.
constexpr u8 MEDIA_FILEPATH_DP = 0x04;
constexpr u8 END_DEVICE_PATH_TYPE = 0x7f;
// With END_DEVICE_PATH_TYPE this ends the whole path, so a walk has to test both bytes.
constexpr u8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL (section 10.6.3).
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDeviceNode)(const CHAR16* text_device_node);
    // The returned path is allocated by the firmware and is the caller's to free; null reports
    // failure.
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16* text_device_path);
};

// EFI_LOADED_IMAGE_PROTOCOL (section 9.1).
struct EFI_LOADED_IMAGE_PROTOCOL {
    u32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    void* Reserved;
    // A count of bytes, not of CHAR16 units, and the options need not end in a NUL. Four bytes of
    // padding follow, which puts LoadOptions at 0x38.
    u32 LoadOptionsSize;
    void* LoadOptions;
    void* ImageBase;
    u64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE image_handle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);

constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

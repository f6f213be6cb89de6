// Loading the initial RAM disk: from a boot loader's LoadFile2 protocol on the vendor media
// device path (preferred, measured into PCR 9), or from the files that "initrd=" parameters of
// the image's load options name. The bytes land in EfiLoaderData pages and are published to
// the kernel as the configuration table initrd_table.
#pragma once

#include "include/efi/file.h"
#include "include/efi/image.h"
#include "include/types.h"

// Names the initrd both as the vendor media device path and as the configuration table.
constexpr EFI_GUID NORVA_EFI_INITRD_MEDIA_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The device path a boot loader installs its initrd LoadFile2 protocol on: one vendor-defined
// media node, then the end of the path.
struct initrd_device_path {
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_GUID vendor_guid;
    EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(initrd_device_path) == 24);
static_assert(offsetof(initrd_device_path, end) == 20);

extern const initrd_device_path initrd_media_device_path;

// Published to the kernel (pool memory, EfiLoaderData); it stays allocated for the kernel.
struct initrd_table {
    u64 base;  // first initrd byte: the start of a page allocation
    u64 size;  // initrd bytes
};
static_assert(sizeof(initrd_table) == 16);

constexpr u64 FILE_NAME_MAX_UNITS = 255;
constexpr u64 INITRD_READ_CHUNK = 0x100000;
constexpr u64 FILE_PATH_TEXT_MAX_BYTES = 512;

// Working record of efi_load_option_files: the fixed part of EFI_FILE_INFO, then the name of
// the file to open (GetInfo overwrites the whole record, the name included).
struct file_info_buffer {
    u8 info[sizeof(EFI_FILE_INFO)];
    CHAR16 filename[FILE_NAME_MAX_UNITS + 1];
};
static_assert(sizeof(file_info_buffer) == 592);

// Loads the initrd and installs initrd_table; *table_out (when given) receives the table.
// EFI_SUCCESS also when there is no initrd (the table pointer is then not written).
// `loaded_image` is null on the handover paths: "initrd=" files are then not looked for.
[[nodiscard]] EFI_STATUS efi_load_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, u64 soft_limit, u64 hard_limit,
                                         initrd_table** table_out);

// Reads every file named by the option `name` (UTF-16, `name_bytes` long, no terminator) in
// the image's load options into one page allocation, in order. EFI_NOT_READY when the files
// hold no byte at all; the outputs are written only on success (and on EFI_NOT_READY).
[[nodiscard]] EFI_STATUS efi_load_option_files(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* name,
                                               u64 name_bytes, u64 soft_limit, u64 hard_limit, u64* address_out,
                                               u64* size_out);

// The device-path-from-text protocol, looked up once by efi_load_option_files (null before).
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* efi_device_path_from_text_protocol;

// Files: the simple file system, the file protocol and its information record, and the
// load-file protocol through which a loader hands over an initrd.
#pragma once

#include "include/efi/base.h"
#include "include/efi/tables.h"

// Simple file system and file protocols (sections 13.4, 13.5).
struct EFI_FILE_PROTOCOL;
// OpenVolume yields the root directory as an EFI_FILE_PROTOCOL; files are then opened relative to
// it, and each handle obtained, the root included, needs its own Close.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    u64 Revision;
    EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};

constexpr u64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr u64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Create is the top bit of the word and is valid only together with read and write.
constexpr u64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

struct EFI_FILE_PROTOCOL {
    u64 Revision;
    EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* file_name,
                             u64 open_mode, u64 attributes);
    EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
    // Delete also closes the handle, even when it returns EFI_WARN_DELETE_FAILURE, so the handle
    // must not be used or closed afterwards.
    EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* self);
    // buffer_size goes in as the capacity and comes back as the bytes read; success with zero
    // bytes means end of file.
    EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
    EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, const void* buffer);
    EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* self, u64* position);
    EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* self, u64 position);
    // With too small a buffer this returns EFI_BUFFER_TOO_SMALL and stores the needed size, so
    // callers can ask twice.
    EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN* buffer_size,
                                void* buffer);
    EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN buffer_size,
                                void* buffer);
    EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* self);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x40);

// EFI_FILE_INFO (section 13.5.16): the fixed part, then the NUL-terminated FileName.
struct EFI_FILE_INFO {
    // Size counts this record with its name, while FileSize counts the file's contents.
    u64 Size;
    u64 FileSize;
    u64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    u64 Attribute;
    CHAR16 FileName[];
};
// Three u64, three 16-byte times and one u64 make 24 + 48 + 8 = 80; the name's bytes come on top
// of that.
static_assert(sizeof(EFI_FILE_INFO) == 80);

// EFI_LOAD_FILE2_PROTOCOL (section 13.2).
struct EFI_LOAD_FILE2_PROTOCOL {
    // A first call with a null buffer reports the size in buffer_size, and a second one fills the
    // buffer. boot_policy has to be false for this protocol.
    EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                 BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
};

constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

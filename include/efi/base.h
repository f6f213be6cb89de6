// UEFI base types for the EFI stub and its host tests: data types, GUIDs, status codes and
// table headers. Written from UEFI 2.10 and, where noted, UEFI PI 1.8 and the TCG EFI protocol
// documents, like every header of include/efi/. Names are the ones those documents give
// (EFI_SYSTEM_TABLE, AllocatePages, LoadOptions), so the stub reads like the interface it
// talks to. Every layout here is the 64-bit (X64) one:
// pointers and UINTN are 8 bytes. On 32-bit firmware (mixed mode) the same tables exist in
// their IA32 layout; the stub reads those through the firmware-call layer
// (efi_stub/efi_services.h), never through these structures.
//
// Every firmware function takes the UEFI calling convention (EFIAPI: the Microsoft x64 ABI),
// whatever the compiler's default.
#pragma once

#include "include/types.h"

#define EFIAPI __attribute__((ms_abi))

// Common data types (UEFI 2.10, section 2.3.1).
using UINTN = u64;
using INTN = i64;
using BOOLEAN = u8;
using CHAR16 = char16_t;
using EFI_STATUS = u64;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = u64;
using EFI_VIRTUAL_ADDRESS = u64;

// EFI_GUID (section 2.3.1, appendix A): three little-endian words, then eight bytes as written.
// Kept at byte alignment so that it can be read inside any packed firmware record; compared
// with memcmp over its 16 bytes.
struct EFI_GUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
} __attribute__((packed));
static_assert(sizeof(EFI_GUID) == 16);

// Two GUIDs are the same when their 16 bytes are.
inline bool efi_guid_equal(const EFI_GUID& a, const EFI_GUID& b) { return __builtin_memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Status codes (appendix D): errors have the top bit set.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFI_ERROR_BIT | 25;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// EFI_TABLE_HEADER (section 4.2).
struct EFI_TABLE_HEADER {
    u64 Signature;
    u32 Revision;
    u32 HeaderSize;
    u32 CRC32;
    u32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Table signatures (sections 4.3-4.5; PI DXE services table): the 8 ASCII bytes as a
// little-endian u64.
constexpr u64 efi_signature(const char (&text)[9]) {
    u64 value = 0;
    for (int i = 7; i >= 0; i--) value = value << 8 | u8(text[i]);
    return value;
}
constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = efi_signature("IBI SYST");
constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = efi_signature("BOOTSERV");
constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = efi_signature("RUNTSERV");
constexpr u64 DXE_SERVICES_SIGNATURE = efi_signature("DXE_SERV");
static_assert(EFI_SYSTEM_TABLE_SIGNATURE == 0x5453595320494249ull);

// UEFI types for the EFI stub and its host tests, written from UEFI 2.10 and, where noted,
// UEFI PI 1.8 and the TCG EFI protocol documents. Names are the ones those documents give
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

// Memory (section 7.2).
enum EFI_ALLOCATE_TYPE : u32 { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 };

enum EFI_MEMORY_TYPE : u32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};

// Memory attribute bits of EFI_MEMORY_DESCRIPTOR.Attribute (section 7.2, GetMemoryMap).
constexpr u64 EFI_MEMORY_UC = 0x1;
constexpr u64 EFI_MEMORY_WC = 0x2;
constexpr u64 EFI_MEMORY_WT = 0x4;
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_UCE = 0x10;
constexpr u64 EFI_MEMORY_WP = 0x1000;
constexpr u64 EFI_MEMORY_RP = 0x2000;
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_NV = 0x8000;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_RO = 0x20000;
constexpr u64 EFI_MEMORY_SP = 0x40000;
constexpr u64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr u64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr u64 EFI_PAGE_SIZE = 4096;

// The firmware's descriptor stride is the DescriptorSize that GetMemoryMap reports, which may
// exceed sizeof(EFI_MEMORY_DESCRIPTOR).
struct EFI_MEMORY_DESCRIPTOR {
    u32 Type;
    u32 Pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    u64 NumberOfPages;
    u64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// Events and timers (section 7.1).
constexpr u32 EVT_TIMER = 0x80000000;
constexpr u32 EVT_RUNTIME = 0x40000000;
constexpr u32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr u32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
enum EFI_TIMER_DELAY : u32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT event, void* context);

// Protocol handler services (section 7.3).
enum EFI_LOCATE_SEARCH_TYPE : u32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
constexpr u32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x1;
constexpr u32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x2;

// Variables (section 8.2).
constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// EFI_TIME (section 8.3).
struct EFI_TIME {
    u16 Year;
    u8 Month, Day, Hour, Minute, Second, Pad1;
    u32 Nanosecond;
    i16 TimeZone;
    u8 Daylight, Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_RUNTIME_SERVICES;
struct EFI_BOOT_SERVICES;
struct EFI_CONFIGURATION_TABLE;

// EFI_BOOT_SERVICES (section 4.4), every slot in its place.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL new_tpl);
    void(EFIAPI* RestoreTPL)(EFI_TPL old_tpl);
    EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map, UINTN* map_key,
                                     UINTN* descriptor_size, u32* descriptor_version);
    EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
    EFI_STATUS(EFIAPI* FreePool)(void* buffer);
    EFI_STATUS(EFIAPI* CreateEvent)(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                    void* notify_context, EFI_EVENT* event);
    EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time);
    EFI_STATUS(EFIAPI* WaitForEvent)(UINTN number_of_events, EFI_EVENT* event, UINTN* index);
    EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT event);
    EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
    EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT event);
    EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol, u32 interface_type,
                                                 void* interface);
    EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol, void* old_interface,
                                                   void* new_interface);
    EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
    EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
    void* Reserved;
    EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
    EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void* search_key,
                                     UINTN* buffer_size, EFI_HANDLE* buffer);
    EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                         EFI_HANDLE* device);
    EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, void* table);
    EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                  EFI_DEVICE_PATH_PROTOCOL* device_path, void* source_buffer, UINTN source_size,
                                  EFI_HANDLE* image_handle);
    EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data);
    EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                             CHAR16* exit_data);
    EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE image_handle);
    EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
    EFI_STATUS(EFIAPI* GetNextMonotonicCount)(u64* count);
    EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
    EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN timeout, u64 watchdog_code, UINTN data_size, CHAR16* watchdog_data);
    EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE controller_handle, EFI_HANDLE* driver_image_handle,
                                          EFI_DEVICE_PATH_PROTOCOL* remaining_device_path, BOOLEAN recursive);
    EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                             EFI_HANDLE child_handle);
    EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                                     EFI_HANDLE agent_handle, EFI_HANDLE controller_handle, u32 attributes);
    EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent_handle,
                                      EFI_HANDLE controller_handle);
    void* OpenProtocolInformation;
    EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocol_buffer, UINTN* protocol_buffer_count);
    EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                           void* search_key, UINTN* no_handles, EFI_HANDLE** buffer);
    EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
    void* InstallMultipleProtocolInterfaces;    // variadic
    void* UninstallMultipleProtocolInterfaces;  // variadic
    EFI_STATUS(EFIAPI* CalculateCrc32)(void* data, UINTN data_size, u32* crc32);
    void(EFIAPI* CopyMem)(void* destination, const void* source, UINTN length);
    void(EFIAPI* SetMem)(void* buffer, UINTN size, u8 value);
    EFI_STATUS(EFIAPI* CreateEventEx)(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                      const void* notify_context, const EFI_GUID* event_group, EFI_EVENT* event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xb0);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xc0);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 0xd8);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xe8);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xf8);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x110);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

// EFI_RUNTIME_SERVICES (section 4.5).
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* time, void* capabilities);
    EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* time);
    EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
    EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);
    EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size, u32 descriptor_version,
                                             EFI_MEMORY_DESCRIPTOR* virtual_map);
    EFI_STATUS(EFIAPI* ConvertPointer)(UINTN debug_disposition, void** address);
    EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid, u32* attributes,
                                    UINTN* data_size, void* data);
    EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* variable_name_size, CHAR16* variable_name, EFI_GUID* vendor_guid);
    EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid, u32 attributes,
                                    UINTN data_size, const void* data);
    EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(u32* high_count);
    void(EFIAPI* ResetSystem)(u32 reset_type, EFI_STATUS reset_status, UINTN data_size, void* reset_data);
    void* UpdateCapsule;
    void* QueryCapsuleCapabilities;
    EFI_STATUS(EFIAPI* QueryVariableInfo)(u32 attributes, u64* maximum_variable_storage_size,
                                          u64* remaining_variable_storage_size, u64* maximum_variable_size);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

// EFI_CONFIGURATION_TABLE (section 4.6).
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// EFI_SYSTEM_TABLE (section 4.3).
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    u32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x30);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);

// The same two tables in the IA32 layout of 32-bit firmware (pointers and UINTN 4 bytes), for
// the mixed-mode route of the firmware-call layer: only the offsets matter.
struct EFI_SYSTEM_TABLE_32 {
    EFI_TABLE_HEADER Hdr;
    u32 FirmwareVendor;
    u32 FirmwareRevision;
    u32 ConsoleInHandle;
    u32 ConIn;
    u32 ConsoleOutHandle;
    u32 ConOut;
    u32 StandardErrorHandle;
    u32 StdErr;
    u32 RuntimeServices;
    u32 BootServices;
    u32 NumberOfTableEntries;
    u32 ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConOut) == 0x2c);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, BootServices) == 0x3c);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConfigurationTable) == 0x44);

struct EFI_CONFIGURATION_TABLE_32 {
    EFI_GUID VendorGuid;
    u32 VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE_32) == 20);

// EFI_DEVICE_PATH_PROTOCOL node header (section 10.2): Length counts the 4-byte header.
struct EFI_DEVICE_PATH_PROTOCOL {
    u8 Type;
    u8 SubType;
    u8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
constexpr u8 MEDIA_DEVICE_PATH = 0x04;
constexpr u8 MEDIA_VENDOR_DP = 0x03;
constexpr u8 MEDIA_FILEPATH_DP = 0x04;
constexpr u8 END_DEVICE_PATH_TYPE = 0x7f;
constexpr u8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL (section 10.6.3).
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDeviceNode)(const CHAR16* text_device_node);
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

// Simple text input and output (sections 12.3, 12.4).
struct EFI_INPUT_KEY {
    u16 ScanCode;
    CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
    EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 0x10);

struct SIMPLE_TEXT_OUTPUT_MODE {
    i32 MaxMode;
    i32 Mode;
    i32 Attribute;
    i32 CursorColumn;
    i32 CursorRow;
    BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
    EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
    EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
    EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number, UINTN* columns,
                                  UINTN* rows);
    EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number);
    EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
    EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
    EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column, UINTN row);
    EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x50);

// Simple file system and file protocols (sections 13.4, 13.5).
struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    u64 Revision;
    EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};

constexpr u64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr u64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
constexpr u64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

struct EFI_FILE_PROTOCOL {
    u64 Revision;
    EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* file_name,
                             u64 open_mode, u64 attributes);
    EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
    EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* self);
    EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
    EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, const void* buffer);
    EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* self, u64* position);
    EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* self, u64 position);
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
    u64 Size;
    u64 FileSize;
    u64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    u64 Attribute;
    CHAR16 FileName[];
};
static_assert(sizeof(EFI_FILE_INFO) == 80);

// EFI_LOAD_FILE2_PROTOCOL (section 13.2).
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                 BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
};

// Graphics output (section 12.9).
enum EFI_GRAPHICS_PIXEL_FORMAT : u32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
    u32 RedMask;
    u32 GreenMask;
    u32 BlueMask;
    u32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    u32 Version;
    u32 HorizontalResolution;
    u32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    u32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    u32 MaxMode;
    u32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 0x18);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 0x28);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number, UINTN* size_of_info,
                                  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
    EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number);
    void* Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 0x18);

// EFI_UGA_DRAW_PROTOCOL (EFI 1.1 graphics, still offered by some firmware).
struct EFI_UGA_DRAW_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMode)(EFI_UGA_DRAW_PROTOCOL* self, u32* horizontal_resolution, u32* vertical_resolution,
                                u32* color_depth, u32* refresh_rate);
    EFI_STATUS(EFIAPI* SetMode)(EFI_UGA_DRAW_PROTOCOL* self, u32 horizontal_resolution, u32 vertical_resolution,
                                u32 color_depth, u32 refresh_rate);
    void* Blt;
};

// EFI_PCI_IO_PROTOCOL (section 14.4).
enum EFI_PCI_IO_PROTOCOL_WIDTH : u32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_STATUS(EFIAPI* Read)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, UINTN count,
                             void* buffer);
    EFI_STATUS(EFIAPI* Write)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, UINTN count,
                              void* buffer);
};

struct EFI_PCI_IO_PROTOCOL_ACCESS {
    void* Read;
    void* Write;
};

struct EFI_PCI_IO_PROTOCOL {
    void* PollMem;
    void* PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    void* CopyMem;
    void* Map;
    void* Unmap;
    void* AllocateBuffer;
    void* FreeBuffer;
    void* Flush;
    EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment_number, UINTN* bus_number,
                                    UINTN* device_number, UINTN* function_number);
    void* Attributes;
    void* GetBarAttributes;
    void* SetBarAttributes;
    u64 RomSize;
    void* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x98);

// EFI_RNG_PROTOCOL (section 37.5). An algorithm is named by a GUID; null asks for the
// firmware's default.
using EFI_RNG_ALGORITHM = EFI_GUID;
struct EFI_RNG_PROTOCOL {
    EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* self, UINTN* rng_algorithm_list_size,
                                EFI_RNG_ALGORITHM* rng_algorithm_list);
    EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* rng_algorithm, UINTN rng_value_length,
                               u8* rng_value);
};

// EFI_MEMORY_ATTRIBUTE_PROTOCOL (section 37.7).
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                            u64 length, u64* attributes);
    EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                            u64 length, u64 attributes);
    EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                              u64 length, u64 attributes);
};

// EFI_TCG2_PROTOCOL (TCG EFI Protocol, section 6) and the confidential-computing
// measurement protocol (UEFI 2.10, section 38.4), which shares its first three slots' shapes.
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// EFI_TCG2_EVENT / EFI_CC_EVENT: Size, then the header, then the event data.
struct EFI_TCG2_EVENT_HEADER {
    u32 HeaderSize;
    u16 HeaderVersion;
    u32 PCRIndex;
    u32 EventType;
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct EFI_TCG2_EVENT {
    u32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    u8 Event[];
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT) == 18);

struct EFI_TCG2_PROTOCOL {
    void* GetCapability;
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* self, u32 event_log_format,
                                    EFI_PHYSICAL_ADDRESS* event_log_location, EFI_PHYSICAL_ADDRESS* event_log_last_entry,
                                    BOOLEAN* event_log_truncated);
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, u64 flags, EFI_PHYSICAL_ADDRESS data_to_hash,
                                           u64 data_to_hash_len, EFI_TCG2_EVENT* efi_tcg_event);
    void* SubmitCommand;
    void* GetActivePcrBanks;
    void* SetActivePcrBanks;
    void* GetResultOfSetActivePcrBanks;
};

struct EFI_CC_MEASUREMENT_PROTOCOL {
    void* GetCapability;
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* self, u32 event_log_format,
                                    EFI_PHYSICAL_ADDRESS* event_log_location, EFI_PHYSICAL_ADDRESS* event_log_last_entry,
                                    BOOLEAN* event_log_truncated);
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* self, u64 flags,
                                           EFI_PHYSICAL_ADDRESS data_to_hash, u64 data_to_hash_len,
                                           EFI_TCG2_EVENT* efi_cc_event);
    EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* self, u32 pcr_index, u32* mr_index);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 0x18);

// EFI_SMBIOS_PROTOCOL (UEFI PI 1.8 vol. 5, section 6.2).
using EFI_SMBIOS_HANDLE = u16;
using EFI_SMBIOS_TYPE = u8;
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;
struct EFI_SMBIOS_TABLE_HEADER {
    u8 Type;
    u8 Length;
    u16 Handle;
} __attribute__((packed));

struct EFI_SMBIOS_PROTOCOL {
    void* Add;
    void* UpdateString;
    void* Remove;
    EFI_STATUS(EFIAPI* GetNext)(const EFI_SMBIOS_PROTOCOL* self, EFI_SMBIOS_HANDLE* smbios_handle,
                                EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer_handle);
    u8 MajorVersion;
    u8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);

// The DXE services table (UEFI PI 1.8 vol. 2, section 9.1): global coherency domain
// services; the stub uses only the memory-space descriptor calls.
enum EFI_GCD_MEMORY_TYPE : u32 {
    EfiGcdMemoryTypeNonExistent = 0,
    EfiGcdMemoryTypeReserved = 1,
    EfiGcdMemoryTypeSystemMemory = 2,
    EfiGcdMemoryTypeMemoryMappedIo = 3,
    EfiGcdMemoryTypePersistent = 4,
    EfiGcdMemoryTypeMoreReliable = 5,
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    u64 Length;
    u64 Capabilities;
    u64 Attributes;
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 0x20);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 0x38);

struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void* AddMemorySpace;
    void* AllocateMemorySpace;
    void* FreeMemorySpace;
    void* RemoveMemorySpace;
    EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS base_address,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
    EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS base_address, u64 length, u64 attributes);
    void* GetMemorySpaceMap;
    void* AddIoSpace;
    void* AllocateIoSpace;
    void* FreeIoSpace;
    void* RemoveIoSpace;
    void* GetIoSpaceDescriptor;
    void* GetIoSpaceMap;
    void* Dispatch;
    void* Schedule;
    void* Trust;
    void* ProcessFirmwareVolume;
    void* SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);

// GUIDs of the firmware's protocols, tables and variable vendors (UEFI 2.10, PI 1.8, TCG).
// The stub's own table GUIDs live with the Parts that install them, the ACPI ones in
// boot/placement/acpi.h.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID EFI_UGA_DRAW_PROTOCOL_GUID = {0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// Variable vendors outside UEFI itself: the shim first-stage loader's, and the TCG Platform
// TCG platform reset attack mitigation: the memory-overwrite request.
constexpr EFI_GUID SHIM_LOCK_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = {0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};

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

// A virtual-machine firmware's memory-acceptance protocol: one function, called with the
// protocol itself, that tells the firmware to leave memory unaccepted for the kernel.
struct memory_acceptance_protocol {
    EFI_STATUS(EFIAPI* allow_unaccepted_memory)(memory_acceptance_protocol* self);
};

// The system table and the services it leads to (boot, runtime, DXE), the memory map and
// the configuration-table array, in the X64 layout and, for mixed mode, the IA32 one.
#pragma once

#include "include/efi/base.h"

// Memory (section 7.2).
enum EFI_ALLOCATE_TYPE : u32 { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 };

// Firmware may report values beyond this list, since UEFI sets aside the range from 0x70000000 up
// for OEMs and OS loaders. Code that indexes an array by type needs a bounds check first.
enum EFI_MEMORY_TYPE : u32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    // Free memory. Once boot services have ended, the loader and boot-services types above can be
    // reused as well, but the runtime-services types can't.
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    // Reusable once the ACPI tables in it have been consumed, unlike EfiACPIMemoryNVS, which has
    // to stay reserved.
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    // Must be accepted by the guest before it is touched, so it can't be treated as free memory
    // straight away.
    EfiUnacceptedMemoryType = 15,
    // An exclusive upper bound for the types above, not a type of memory.
    EfiMaxMemoryType = 16,
};

// Memory attribute bits of EFI_MEMORY_DESCRIPTOR.Attribute (section 7.2, GetMemoryMap).
constexpr u64 EFI_MEMORY_UC = 0x1;
constexpr u64 EFI_MEMORY_WC = 0x2;
constexpr u64 EFI_MEMORY_WT = 0x4;
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_UCE = 0x10;
// Despite its name this is a cacheability attribute in UEFI; write protection of pages is
// expressed with EFI_MEMORY_RO.
constexpr u64 EFI_MEMORY_WP = 0x1000;
constexpr u64 EFI_MEMORY_RP = 0x2000;
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_NV = 0x8000;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_RO = 0x20000;
constexpr u64 EFI_MEMORY_SP = 0x40000;
constexpr u64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
// Marks a region that runtime services still use after boot services end, so it needs a virtual
// mapping when SetVirtualAddressMap is called.
constexpr u64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// The unit of AllocatePages, FreePages and NumberOfPages.
constexpr u64 EFI_PAGE_SIZE = 4096;

// The firmware's descriptor stride is the DescriptorSize that GetMemoryMap reports, which may
// exceed sizeof(EFI_MEMORY_DESCRIPTOR).
struct EFI_MEMORY_DESCRIPTOR {
    u32 Type;
    // Spells out the 4 bytes that put PhysicalStart at offset 8, so the layout doesn't depend on
    // how a compiler aligns u64.
    u32 Pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // In pages, not bytes: a region at 0x100000 with 16 pages ends, exclusively, at 0x100000 + 16
    // * 4096 = 0x110000.
    u64 NumberOfPages;
    u64 Attribute;
};
// This is the size of the known fields, not the step between entries. With a reported stride of 48
// the second entry is at byte 48, and plain array indexing would read it from byte 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// Events and timers (section 7.1).
constexpr u32 EVT_TIMER = 0x80000000;
constexpr u32 EVT_RUNTIME = 0x40000000;
// A notification of this kind runs when the event is waited on or checked, one of the next kind
// when it is signalled; an event can't have both.
constexpr u32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr u32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Higher levels interrupt lower ones. WaitForEvent has to be called at this level.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
enum EFI_TIMER_DELAY : u32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT event, void* context);

// Protocol handler services (section 7.3).
enum EFI_LOCATE_SEARCH_TYPE : u32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
constexpr u32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x1;
// An interface opened this way needs no CloseProtocol, but the caller isn't told if it is later
// uninstalled.
constexpr u32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x2;

// Variables (section 8.2).
constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS. A persistent variable visible to the
// running system therefore has 0x1 | 0x2 | 0x4 = 0x7.
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// EFI_TIME (section 8.3).
struct EFI_TIME {
    u16 Year;
    // Six bytes after the 2-byte year, so Nanosecond falls on offset 8 without hidden padding.
    u8 Month, Day, Hour, Minute, Second, Pad1;
    u32 Nanosecond;
    // Signed minutes from UTC, or 2047 when the time is local with no zone given.
    i16 TimeZone;
    u8 Daylight, Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// The tables refer to these types by pointer, so incomplete declarations are enough here.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_RUNTIME_SERVICES;
struct EFI_BOOT_SERVICES;
struct EFI_CONFIGURATION_TABLE;

// EFI_BOOT_SERVICES (section 4.4), every slot in its place.
struct EFI_BOOT_SERVICES {
    // Takes 24 bytes, after which slot n (from 0) is at 0x18 + 8 * n. The order is the firmware's
    // binary interface: adding, dropping or moving a member makes later calls jump to the wrong
    // service.
    EFI_TABLE_HEADER Hdr;
    EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL new_tpl);
    void(EFIAPI* RestoreTPL)(EFI_TPL old_tpl);
    // The address is input as well as output: AllocateMaxAddress reads it as the highest
    // acceptable address and AllocateAddress as the exact one, while AllocateAnyPages ignores it.
    EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    // A buffer that is too small fails and reports the size needed. Allocating that buffer can
    // itself add descriptors, so callers leave some room. The returned key identifies this state
    // of the map for ExitBootServices.
    EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map, UINTN* map_key,
                                     UINTN* descriptor_size, u32* descriptor_version);
    EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
    EFI_STATUS(EFIAPI* FreePool)(void* buffer);
    EFI_STATUS(EFIAPI* CreateEvent)(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                    void* notify_context, EFI_EVENT* event);
    // The time is in units of 100 ns, so one second is 10,000,000.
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
    // Holds offset 0xa0. Without it LocateHandle would land at 0xa8 instead of the 0xb0 asserted
    // below.
    void* Reserved;
    EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
    // The buffer size is in bytes, so 24 means three handles on X64. LocateHandleBuffer instead
    // returns a count and a pool buffer that the caller releases with FreePool.
    EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void* search_key,
                                     UINTN* buffer_size, EFI_HANDLE* buffer);
    // Moves the caller's device path pointer on to the part that the match left over, so a caller
    // that still needs the start keeps its own copy of the pointer.
    EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                         EFI_HANDLE* device);
    // Registers the pointer, not a copy, so the table's memory has to outlive its readers. A null
    // table removes the entry for that GUID.
    EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, void* table);
    // With a source buffer the image comes from memory, otherwise from the device path. Loading
    // doesn't run it; StartImage does.
    EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                  EFI_DEVICE_PATH_PROTOCOL* device_path, void* source_buffer, UINTN source_size,
                                  EFI_HANDLE* image_handle);
    EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data);
    EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                             CHAR16* exit_data);
    EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE image_handle);
    // Fails when the map has changed since the key was obtained, and the caller must then fetch a
    // new map and retry. Firmware may already be partly shut down after the first attempt, so
    // between attempts only the memory allocation services may be called. After success no boot
    // service can be used.
    EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
    EFI_STATUS(EFIAPI* GetNextMonotonicCount)(u64* count);
    EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
    // The timeout is in seconds, unlike the microseconds of Stall, and 0 turns the watchdog off.
    EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN timeout, u64 watchdog_code, UINTN data_size, CHAR16* watchdog_data);
    // The driver argument is a pointer to a null-terminated list of handles, whereas
    // DisconnectController takes a single handle.
    EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE controller_handle, EFI_HANDLE* driver_image_handle,
                                          EFI_DEVICE_PATH_PROTOCOL* remaining_device_path, BOOLEAN recursive);
    EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                             EFI_HANDLE child_handle);
    EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                                     EFI_HANDLE agent_handle, EFI_HANDLE controller_handle, u32 attributes);
    EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent_handle,
                                      EFI_HANDLE controller_handle);
    void* OpenProtocolInformation;
    // The caller frees the returned array with FreePool, but the GUIDs its entries point to stay
    // the firmware's.
    EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocol_buffer, UINTN* protocol_buffer_count);
    EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                           void* search_key, UINTN* no_handles, EFI_HANDLE** buffer);
    EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
    void* InstallMultipleProtocolInterfaces;    // variadic
    void* UninstallMultipleProtocolInterfaces;  // variadic
    EFI_STATUS(EFIAPI* CalculateCrc32)(void* data, UINTN data_size, u32* crc32);
    void(EFIAPI* CopyMem)(void* destination, const void* source, UINTN length);
    // The size comes before the value, the reverse of memset.
    void(EFIAPI* SetMem)(void* buffer, UINTN size, u8 value);
    // The last slot, at 0x170. The event group lets one signal reach the events of that group; a
    // null group behaves like CreateEvent.
    EFI_STATUS(EFIAPI* CreateEventEx)(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                      const void* notify_context, const EFI_GUID* event_group, EFI_EVENT* event);
};
// These checks pin the table at intervals, so a missing or extra slot fails the build instead of
// calling a neighbouring service.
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
// The 0x18 header plus 44 slots of 8 bytes: 24 + 352 = 376 = 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

// EFI_RUNTIME_SERVICES (section 4.5).
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* time, void* capabilities);
    EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* time);
    EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
    EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);
    // Called once, after ExitBootServices, with the new addresses filled into VirtualStart. The
    // descriptor size is passed because the entries keep the firmware's stride.
    EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size, u32 descriptor_version,
                                             EFI_MEMORY_DESCRIPTOR* virtual_map);
    // Meant for runtime drivers while the switch to virtual addresses is in progress, not for
    // general address translation.
    EFI_STATUS(EFIAPI* ConvertPointer)(UINTN debug_disposition, void** address);
    // The size is the buffer's capacity in bytes on entry and the data's length on return; a
    // buffer that is too small fails with the length needed.
    EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid, u32* attributes,
                                    UINTN* data_size, void* data);
    // An enumeration starts with an empty name, and then the previous name and GUID go back in
    // unchanged. The size is in bytes, so each CHAR16 counts as two.
    EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* variable_name_size, CHAR16* variable_name, EFI_GUID* vendor_guid);
    // A data size of 0 deletes the variable when it isn't an append.
    EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid, u32 attributes,
                                    UINTN data_size, const void* data);
    EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(u32* high_count);
    // Has no status to return because control doesn't come back.
    void(EFIAPI* ResetSystem)(u32 reset_type, EFI_STATUS reset_status, UINTN data_size, void* reset_data);
    void* UpdateCapsule;
    void* QueryCapsuleCapabilities;
    EFI_STATUS(EFIAPI* QueryVariableInfo)(u32 attributes, u64* maximum_variable_storage_size,
                                          u64* remaining_variable_storage_size, u64* maximum_variable_size);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
// The header plus 14 slots: 0x18 + 14 * 8 = 0x88.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

// EFI_CONFIGURATION_TABLE (section 4.6).
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    // The GUID decides what this points to. Entries come in no fixed order, so a reader compares
    // GUIDs over NumberOfTableEntries entries.
    void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// EFI_SYSTEM_TABLE (section 4.3).
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    // Four bytes of padding follow on X64, which puts ConsoleInHandle at 0x28 and ConIn at 0x30.
    u32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    // Usable until ExitBootServices succeeds, while RuntimeServices stays valid beyond it.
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
    // The header has the same 24 bytes in both layouts, so the two structures first differ in the
    // width of the vendor pointer at 0x18.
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
    // Kept as a u32 because a pointer member would take 8 bytes in 64-bit code. The table it leads
    // to has 4-byte slots, so EFI_BOOT_SERVICES can't be laid over it.
    u32 BootServices;
    u32 NumberOfTableEntries;
    u32 ConfigurationTable;
};
// There is no gap after the revision here: five 4-byte fields follow the header, 0x18 + 5 * 4 =
// 0x2c, against 0x40 on X64.
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConOut) == 0x2c);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, BootServices) == 0x3c);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConfigurationTable) == 0x44);

struct EFI_CONFIGURATION_TABLE_32 {
    EFI_GUID VendorGuid;
    u32 VendorTable;
};
// The array steps by 16 + 4 = 20 bytes, not 24, so the second entry starts at byte 20. Using the
// X64 structure would misread it.
static_assert(sizeof(EFI_CONFIGURATION_TABLE_32) == 20);

// The DXE services table (UEFI PI 1.8 vol. 2, section 9.1): global coherency domain
// services; the stub uses only the memory-space descriptor calls.
enum EFI_GCD_MEMORY_TYPE : u32 {
    // A separate numbering from EFI_MEMORY_TYPE: 2 means system memory here but loader data there,
    // so the values can't be mixed.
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
    // The attributes the region can take, as opposed to those in force in Attributes.
    // SetMemorySpaceAttributes fails for a bit that isn't supported here.
    u64 Capabilities;
    u64 Attributes;
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
// The 4-byte type at 0x20 is followed by 4 bytes of padding, then two handles at 0x28 and 0x30,
// which gives the total of 0x38.
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 0x20);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 0x38);

struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void* AddMemorySpace;
    void* AllocateMemorySpace;
    void* FreeMemorySpace;
    void* RemoveMemorySpace;
    // Describes the whole region that contains the address, which may begin before it. A walk over
    // a range continues at BaseAddress + Length.
    EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS base_address,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
    // The length is in bytes, not pages.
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
// Four untyped slots follow the header: 0x18 + 4 * 8 = 0x38. They are declared to hold this
// distance.
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);

// The DXE services table and the variable vendors the stub reads.
constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
// A variable is identified by its name and vendor GUID together, so the same name under another
// vendor is a different variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// Variable vendors outside UEFI itself: the shim first-stage loader's, and the TCG platform
// reset attack mitigation's memory-overwrite request.
constexpr EFI_GUID SHIM_LOCK_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = {0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};

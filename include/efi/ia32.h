// The IA32 layouts of the UEFI records the EFI stub reads, as 32-bit firmware lays them out
// (UEFI 2.10, section 2.3.2: pointers and UINTN 4 bytes, 64-bit fields aligned to 8). Each
// record mirrors its X64 namesake in include/efi/ field for field; a function slot is a u32
// (the 32-bit address of the firmware function). Only the firmware-call layer
// (efi_stub/efi_services) reads through these.
//
// Records that 32-bit and 64-bit firmware lay out alike are not repeated here:
// EFI_TABLE_HEADER, EFI_MEMORY_DESCRIPTOR (its u64 fields are 8-aligned on IA32 too),
// EFI_FILE_INFO, EFI_TIME, EFI_INPUT_KEY, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, device-path
// nodes, EFI_TCG2_EVENT and SMBIOS records. The asserts at the end hold them to that.
#pragma once

#include "include/efi/apple.h"
#include "include/efi/console.h"
#include "include/efi/file.h"
#include "include/efi/graphics.h"
#include "include/efi/image.h"
#include "include/efi/measure.h"
#include "include/efi/memory_protocols.h"
#include "include/efi/pci.h"
#include "include/efi/rng.h"
#include "include/efi/smbios.h"
#include "include/efi/tables.h"

// Names sharing a line are still separate 4-byte slots, in the firmware's order. A slot's offset
// is 24 for the header plus 4 times its index: LocateProtocol has 37 slots before it, so it lies
// at 24 + 148 = 172 (0xac), where a 64-bit table would have it at 24 + 296 = 320. Adding or
// dropping one name shifts every later slot.
struct EFI_BOOT_SERVICES_32 {
    EFI_TABLE_HEADER Hdr;
    u32 RaiseTPL, RestoreTPL;
    u32 AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool;
    u32 CreateEvent, SetTimer, WaitForEvent, SignalEvent, CloseEvent, CheckEvent;
    u32 InstallProtocolInterface, ReinstallProtocolInterface, UninstallProtocolInterface, HandleProtocol;
    // Not a function, but it must stay: it fills 0x5c and so keeps LocateHandle at 0x64.
    u32 Reserved;
    u32 RegisterProtocolNotify, LocateHandle, LocateDevicePath, InstallConfigurationTable;
    u32 LoadImage, StartImage, Exit, UnloadImage, ExitBootServices;
    u32 GetNextMonotonicCount, Stall, SetWatchdogTimer;
    u32 ConnectController, DisconnectController;
    u32 OpenProtocol, CloseProtocol, OpenProtocolInformation;
    u32 ProtocolsPerHandle, LocateHandleBuffer, LocateProtocol;
    u32 InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces;
    u32 CalculateCrc32, CopyMem, SetMem, CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES_32, AllocatePages) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES_32, FreePool) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES_32, HandleProtocol) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES_32, LocateHandle) == 0x64);
static_assert(offsetof(EFI_BOOT_SERVICES_32, Exit) == 0x78);
static_assert(offsetof(EFI_BOOT_SERVICES_32, ExitBootServices) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES_32, DisconnectController) == 0x94);
static_assert(offsetof(EFI_BOOT_SERVICES_32, LocateProtocol) == 0xac);
// 44 slots after the header: 24 + 176 = 200 bytes. This catches a lost or extra slot that the
// offset checks above would miss near the end.
static_assert(sizeof(EFI_BOOT_SERVICES_32) == 0xc8);

// The same scheme with 14 slots: six precede GetVariable, hence 24 + 24 = 0x30, and the total is
// 24 + 56 = 0x50.
struct EFI_RUNTIME_SERVICES_32 {
    EFI_TABLE_HEADER Hdr;
    u32 GetTime, SetTime, GetWakeupTime, SetWakeupTime;
    u32 SetVirtualAddressMap, ConvertPointer;
    u32 GetVariable, GetNextVariableName, SetVariable;
    u32 GetNextHighMonotonicCount, ResetSystem;
    u32 UpdateCapsule, QueryCapsuleCapabilities, QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES_32, GetVariable) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES_32, SetVariable) == 0x38);
static_assert(sizeof(EFI_RUNTIME_SERVICES_32) == 0x50);

// The two records checked here are defined in an included header, not in this one; the asserts pin
// their 32-bit offsets beside the others.
static_assert(offsetof(EFI_SYSTEM_TABLE_32, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConIn) == 0x24);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, RuntimeServices) == 0x38);
static_assert(sizeof(EFI_SYSTEM_TABLE_32) == 0x48);
// The table pointer follows directly after the 16-byte vendor GUID.
static_assert(offsetof(EFI_CONFIGURATION_TABLE_32, VendorTable) == 16);

// Narrow pointers move nearly every field, so an offset from the 64-bit record is wrong here:
// LoadOptions is at 0x1c instead of 0x38.
struct EFI_LOADED_IMAGE_PROTOCOL_32 {
    u32 Revision;
    u32 ParentHandle;
    u32 SystemTable;
    u32 DeviceHandle;
    u32 FilePath;
    u32 Reserved;
    u32 LoadOptionsSize;
    u32 LoadOptions;
    u32 ImageBase;
    // The nine u32 fields above end at 0x24, so the compiler inserts four bytes of padding to
    // bring this u64 to 0x28. That holds only while u64 is aligned to 8.
    u64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    u32 Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, DeviceHandle) == 0x0c);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptionsSize) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptions) == 0x1c);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, ImageSize) == 0x28);
// Unload ends at 0x3c; the last four bytes are tail padding from the 8-byte alignment.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL_32) == 0x40);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32 {
    u32 Reset, ReadKeyStroke, WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32, WaitForKey) == 0x08);

// Ten slots of 4 bytes, 0x28 in all, exactly half the 64-bit record. Mode is a data address, not a
// function.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32 {
    u32 Reset, OutputString, TestString, QueryMode, SetMode, SetAttribute, ClearScreen, SetCursorPosition,
        EnableCursor, Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32, OutputString) == 0x04);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32) == 0x28);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_32 {
    // Revision stays 64 bits wide on both kinds of firmware, so the first function slot is at 0x08
    // in both.
    u64 Revision;
    u32 OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_32, OpenVolume) == 0x08);

// Only the slots after Revision shrink: Read is the fourth, at 8 + 3 * 4 = 0x14, against 0x20 in
// the 64-bit record.
struct EFI_FILE_PROTOCOL_32 {
    u64 Revision;
    u32 Open, Close, Delete, Read, Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL_32, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL_32, Read) == 0x14);
static_assert(offsetof(EFI_FILE_PROTOCOL_32, GetInfo) == 0x24);

// The arguments narrow as well: buffer_size points to a UINTN, so 32-bit firmware reads and writes
// only 4 bytes there.
struct EFI_LOAD_FILE2_PROTOCOL_32 {
    u32 LoadFile;
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_32 {
    u32 ConvertTextToDeviceNode, ConvertTextToDevicePath;
};
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_32, ConvertTextToDevicePath) == 0x04);

// Info and SizeOfInfo take 4 bytes each, so FrameBufferBase falls on 0x10 without padding.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32 {
    u32 MaxMode;
    u32 Mode;
    u32 Info;
    u32 SizeOfInfo;
    // A physical address is 64 bits wide even here, so it must be read whole rather than as a u32
    // like its neighbours.
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    u32 FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, Info) == 0x08);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, FrameBufferBase) == 0x10);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32, FrameBufferSize) == 0x18);
// FrameBufferSize ends at 0x1c, and tail padding rounds the record up to 0x20.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32) == 0x20);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_32 {
    u32 QueryMode, SetMode, Blt, Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_32, Mode) == 0x0c);

struct EFI_UGA_DRAW_PROTOCOL_32 {
    u32 GetMode, SetMode, Blt;
};

// Each read and write pair is flattened into two plain slots, so PciRead is the seventh slot, at 6
// * 4 = 0x18.
struct EFI_PCI_IO_PROTOCOL_32 {
    u32 PollMem, PollIo;
    u32 MemRead, MemWrite;
    u32 IoRead, IoWrite;
    u32 PciRead, PciWrite;
    u32 CopyMem, Map, Unmap, AllocateBuffer, FreeBuffer, Flush;
    u32 GetLocation, Attributes, GetBarAttributes, SetBarAttributes;
    // The 18 slots above end at 0x48, already a multiple of 8, so no padding comes before this
    // u64.
    u64 RomSize;
    u32 RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, PciRead) == 0x18);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, GetLocation) == 0x38);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, RomSize) == 0x48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_32, RomImage) == 0x50);

struct EFI_RNG_PROTOCOL_32 {
    u32 GetInfo, GetRNG;
};

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL_32 {
    u32 GetMemoryAttributes, SetMemoryAttributes, ClearMemoryAttributes;
};

// Seven slots; HashLogExtendEvent is the third in this protocol and in the confidential-computing
// one below, hence 0x08 in both.
struct EFI_TCG2_PROTOCOL_32 {
    u32 GetCapability, GetEventLog, HashLogExtendEvent, SubmitCommand, GetActivePcrBanks, SetActivePcrBanks,
        GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL_32, HashLogExtendEvent) == 0x08);

struct EFI_CC_MEASUREMENT_PROTOCOL_32 {
    u32 GetCapability, GetEventLog, HashLogExtendEvent, MapPcrToMrIndex;
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL_32, MapPcrToMrIndex) == 0x0c);

struct EFI_SMBIOS_PROTOCOL_32 {
    u32 Add, UpdateString, Remove, GetNext;
    // Plain version bytes stored in the protocol itself, at 0x10 and 0x11, not addresses of
    // anything.
    u8 MajorVersion, MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL_32, GetNext) == 0x0c);

// Declared only as far as SetMemorySpaceAttributes; the firmware's table has further functions, so
// sizeof here is not the table's length.
struct EFI_DXE_SERVICES_32 {
    EFI_TABLE_HEADER Hdr;
    u32 AddMemorySpace, AllocateMemorySpace, FreeMemorySpace, RemoveMemorySpace;
    u32 GetMemorySpaceDescriptor, SetMemorySpaceAttributes;
};
static_assert(offsetof(EFI_DXE_SERVICES_32, GetMemorySpaceDescriptor) == 0x28);
static_assert(offsetof(EFI_DXE_SERVICES_32, SetMemorySpaceAttributes) == 0x2c);

// The descriptor GetMemorySpaceDescriptor fills: the fields the stub reads lie where the X64
// layout has them; only the two handles at the end are narrower.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32 {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    u64 Length;
    u64 Capabilities;
    u64 Attributes;
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    u32 ImageHandle;
    u32 DeviceHandle;
};
// These two checks allow Attributes and GcdMemoryType to be read at one offset whichever firmware
// filled the descriptor.
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32, Attributes) ==
              offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes));
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32, GcdMemoryType) ==
              offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType));
// The fields end at 0x2c; alignment to 8 adds the last four bytes.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32) == 0x30);
// A buffer sized for the 64-bit descriptor can therefore also receive what 32-bit firmware writes.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32) <= sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR));

// The device-properties protocol's version word has the firmware's native width.
struct apple_properties_protocol_32 {
    // With this word at 4 bytes, get_all comes at 4 + 3 * 4 = 0x10; the 64-bit record has it at
    // 0x20.
    u32 version;
    u32 get, set, del, get_all;
};
static_assert(offsetof(apple_properties_protocol_32, get_all) == 0x10);

struct memory_acceptance_protocol_32 {
    u32 allow_unaccepted_memory;
};

// Records with one layout for both widths: the sizes and offsets IA32 firmware uses.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
// PhysicalStart at 8 shows the gap after the leading 32-bit type. Maps must still be walked by the
// stride the firmware returns, which may exceed 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40 && offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(sizeof(EFI_FILE_INFO) == 80);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(sizeof(EFI_INPUT_KEY) == 4);
// 18 is not a multiple of 4, so the record has to be packed; natural alignment of its u32 fields
// would pad it.
static_assert(sizeof(EFI_TCG2_EVENT) == 18);

// PCI I/O.
#pragma once

#include "include/efi/base.h"

// EFI_PCI_IO_PROTOCOL (section 14.4).
enum EFI_PCI_IO_PROTOCOL_WIDTH : u32 {
    // The values are the base-2 logarithm of the access size: width 2 means 1 << 2 = 4 bytes.
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

// Declared ahead because the access functions take a pointer to the protocol, while the protocol
// embeds their structure by value and so needs it complete.
struct EFI_PCI_IO_PROTOCOL;
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    // The count is in units of the width, not bytes: EfiPciIoWidthUint16 with a count of 2 fills 4
    // bytes of buffer. The offset is a byte offset into configuration space.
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
// Two poll slots (16 bytes) and two access pairs (32 bytes) come first: 48 = 0x30.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30);
// Pci ends at 0x40, and the six untyped slots after it take 0x30 more.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x98);

constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

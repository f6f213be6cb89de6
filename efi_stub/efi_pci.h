// The stub's two uses of the firmware's PCI I/O protocol: copying the option ROMs the firmware
// holds in memory into boot_data_node records for the kernel, and, before the boot services
// are left, stopping PCI DMA by disconnecting drivers and clearing bridge bus mastering.
#pragma once

#include "include/boot_info.h"
#include "include/types.h"

// The data of a NODE_PCI_ROM node (after the 16-byte node header).
struct pci_rom_record {
    u16 vendor;
    u16 devid;
    u32 reserved;  // always 0
    u64 rom_length;
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
    u8 rom_image[];
} __attribute__((packed));
static_assert(sizeof(pci_rom_record) == 48);
static_assert(offsetof(pci_rom_record, rom_length) == 0x08);
static_assert(offsetof(pci_rom_record, segment) == 0x10);
static_assert(offsetof(pci_rom_record, function) == 0x28);

// A ROM image is captured only when it has 1 to PCI_ROM_MAX_SIZE bytes.
constexpr u64 PCI_ROM_MAX_SIZE = 16 * 1024 * 1024;

// PCI configuration registers, read and written 16 bits at a time (PCI Local Bus 3.0,
// section 6.2: the configuration space header).
constexpr u32 PCI_VENDOR_ID = 0x00;
constexpr u32 PCI_DEVICE_ID = 0x02;
constexpr u32 PCI_COMMAND = 0x04;
constexpr u32 PCI_CLASS_WORD = 0x0a;  // base class (high byte), sub-class (low byte)
constexpr u16 PCI_COMMAND_BUS_MASTER = 0x4;
constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

// Appends one NODE_PCI_ROM node per captured ROM to the page's boot_data_node chain, in handle
// order. Failures are reported and survived.
void efi_collect_pci_roms(boot_info_page* page);

// Disconnects the drivers of PCI functions off bus 0 (display controllers excepted), then
// clears Bus Master Enable on every PCI-to-PCI bridge. Failures are reported and survived.
void efi_disable_pci_bus_mastering();

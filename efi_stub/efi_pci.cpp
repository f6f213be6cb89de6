// Option-ROM capture and bus-master disabling through the firmware's PCI I/O protocol.
#include "efi_stub/efi_pci.h"

#include "boot/core/string.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_services.h"
#include "include/efi/pci.h"
#include "include/efi/tables.h"

namespace {

// The PCI I/O handles in a pool buffer the caller frees, or null. Only the bus-master pass
// reports a failed lookup; a size probe that finds no handle is silent for both.
EFI_HANDLE* locate_pci_handles(u64* count, bool report_lookup_failure) {
    // Size 0 with no buffer makes this first call a pure size query: firmware with matching
    // handles answers EFI_BUFFER_TOO_SMALL and stores the needed bytes in size. EFI_NOT_FOUND, a
    // machine without PCI I/O handles, stays unreported even when reporting is on.
    u64 size = 0;
    EFI_STATUS status = efi_bs_locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
        if (report_lookup_failure && status != EFI_SUCCESS && status != EFI_NOT_FOUND)
            efi_log(EFI_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return nullptr;
    }
    void* buffer = nullptr;
    if (efi_bs_allocate_pool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return nullptr;
    }
    auto* handles = static_cast<EFI_HANDLE*>(buffer);
    // This call writes size again, and the count is taken from that value. With 3 handles the stub
    // sees 24 bytes on either firmware width, because efi_bs_locate_handle converts the 32-bit
    // sizes, so 24 / 8 gives 3.
    if (efi_bs_locate_handle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles) != EFI_SUCCESS) {
        if (report_lookup_failure) efi_log(EFI_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        (void)efi_bs_free_pool(buffer);
        return nullptr;
    }
    *count = size / sizeof(EFI_HANDLE);
    return handles;
}

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
    void* interface = nullptr;
    if (efi_bs_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

bool read_config16(EFI_PCI_IO_PROTOCOL* pci, u32 offset, u16* value) {
    return efi_pci_io_read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

boot_data_node* last_node(const boot_info_page& page) { return boot_data_node_at(boot_data_last(page)); }

// A node holding a copy of the ROM of pci, or null (reported where the failure needs it).
boot_data_node* capture_rom(EFI_PCI_IO_PROTOCOL* pci) {
    efi_pci_rom rom_source = efi_pci_io_rom(pci);
    u64 rom_size = rom_source.size;
    // The upper bound also keeps the later narrowing to u32 exact: at most 16 MiB plus the 48-byte
    // record goes into node->length.
    if (rom_size < 1 || rom_size > PCI_ROM_MAX_SIZE || !rom_source.image) return nullptr;
    void* memory = nullptr;
    // One block holds node header, record and image: a 65536-byte ROM needs 65536 + 16 + 48 =
    // 65600 bytes, and node->length, which leaves the node header out, becomes 65584.
    if (efi_bs_allocate_pool(EfiLoaderData, rom_size + sizeof(boot_data_node) + sizeof(pci_rom_record), &memory) !=
        EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    auto* node = static_cast<boot_data_node*>(memory);
    auto* rom = reinterpret_cast<pci_rom_record*>(node->data);
    // Clears just the two headers, since the image area is filled by the copy at the end. The
    // zeroed next field makes the node a valid chain end, and the reserved field gets its 0 here.
    memset(node, 0, sizeof(boot_data_node) + sizeof(pci_rom_record));
    node->type = NODE_PCI_ROM;
    node->length = u32(rom_size + sizeof(pci_rom_record));
    rom->rom_length = rom_size;
    u16 vendor = 0, devid = 0;
    // Until it is returned, the node belongs to this function, so each failed read from here on
    // frees it before giving up.
    if (!read_config16(pci, PCI_VENDOR_ID, &vendor)) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to read rom->vendor\n");
        (void)efi_bs_free_pool(node);
        return nullptr;
    }
    rom->vendor = vendor;
    if (!read_config16(pci, PCI_DEVICE_ID, &devid)) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to read rom->devid\n");
        (void)efi_bs_free_pool(node);
        return nullptr;
    }
    rom->devid = devid;
    // Zeroed first, so that a 32-bit firmware's UINTN writes leave the high halves 0.
    u64 segment = 0, bus = 0, device = 0, function = 0;
    if (efi_pci_io_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        (void)efi_bs_free_pool(node);
        return nullptr;
    }
    rom->segment = segment;
    rom->bus = bus;
    rom->device = device;
    rom->function = function;
    memcpy(rom->rom_image, rom_source.image, rom_size);
    return node;
}

}  // namespace

void efi_collect_pci_roms(boot_info_page* page) {
    u64 count = 0;
    EFI_HANDLE* handles = locate_pci_handles(&count, false);
    if (!handles) return;
    // The chain may already hold nodes, so appending starts at its current end. A null last means
    // an empty chain, and the first captured node then becomes the head.
    boot_data_node* last = last_node(*page);
    for (u64 i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
        if (!pci) continue;
        boot_data_node* node = capture_rom(pci);
        if (!node) continue;
        // Boot services run identity-mapped: the node's address is its physical address.
        u64 node_pa = u64(reinterpret_cast<uptr>(node));
        if (last)
            last->next = node_pa;
        else
            page->hdr.boot_data_head = node_pa;
        last = node;
    }
    (void)efi_bs_free_pool(handles);
}

namespace {

// Functions off bus 0 lose their drivers, display controllers excepted (the console stays).
void disconnect_off_root_bus(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (!pci) return;
    u64 segment = 0, bus = 0, device = 0, function = 0;
    if (efi_pci_io_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) return;
    if (bus == 0) return;
    u16 class_word;
    if (!read_config16(pci, PCI_CLASS_WORD, &class_word)) return;
    if (class_word == PCI_CLASS_DISPLAY_VGA) return;
    (void)efi_bs_disconnect_controller(handle, nullptr, nullptr);
}

void clear_bridge_bus_master(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (!pci) return;
    u16 class_word;
    if (!read_config16(pci, PCI_CLASS_WORD, &class_word) || class_word != PCI_CLASS_BRIDGE_PCI) return;
    u16 command;
    if (!read_config16(pci, PCI_COMMAND, &command)) return;
    if (!(command & PCI_COMMAND_BUS_MASTER)) return;
    // Drops just bit 2: a command of 0x0007 is written back as 0x0003, so I/O and memory decoding
    // stay on.
    command &= u16(~PCI_COMMAND_BUS_MASTER);
    if (efi_pci_io_write(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command) != EFI_SUCCESS)
        efi_log(EFI_LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void efi_disable_pci_bus_mastering() {
    u64 count = 0;
    EFI_HANDLE* handles = locate_pci_handles(&count, true);
    if (!handles) return;
    // Two full passes over one handle list: drivers are detached first and bridges lose bus
    // mastering afterwards, so a device can still reach memory through its bridge while its driver
    // shuts it down. A handle that no longer offers the protocol in the second pass is skipped,
    // because pci_io_of returns null.
    for (u64 i = 0; i < count; i++) disconnect_off_root_bus(handles[i]);
    for (u64 i = 0; i < count; i++) clear_bridge_bus_master(handles[i]);
    (void)efi_bs_free_pool(handles);
}

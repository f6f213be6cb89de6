// Configuration-table lookups without boot services, read in place through the physical-memory
// seam. Every record is a packed view of the firmware's own layout, so unaligned firmware data
// is read safely.
#include "boot/core/firmware_tables.h"

#include "boot/core/string.h"
#include "boot/hw/hw.h"

namespace {

// EFI_SYSTEM_TABLE (UEFI 2.10, section 4.3): only the configuration-table fields
// are read. NumberOfTableEntries is a UINTN; its low 32 bits are the count.
struct efi_system_table_64_view {
    u8 before_count[0x68];
    u32 number_of_table_entries;
    u32 number_of_table_entries_high;
    u64 configuration_table;
} __attribute__((packed));
static_assert(offsetof(efi_system_table_64_view, number_of_table_entries) == 0x68);
static_assert(offsetof(efi_system_table_64_view, configuration_table) == 0x70);

struct efi_system_table_32_view {
    u8 before_count[0x40];
    u32 number_of_table_entries;
    u32 configuration_table;
} __attribute__((packed));
static_assert(offsetof(efi_system_table_32_view, number_of_table_entries) == 0x40);
static_assert(offsetof(efi_system_table_32_view, configuration_table) == 0x44);

// EFI_CONFIGURATION_TABLE (section 4.6): VendorGuid, then the VendorTable pointer.
struct efi_configuration_table_64 {
    EFI_GUID vendor_guid;
    u64 vendor_table;
} __attribute__((packed));
static_assert(sizeof(efi_configuration_table_64) == 24);

struct efi_configuration_table_32 {
    EFI_GUID vendor_guid;
    u32 vendor_table;
} __attribute__((packed));
static_assert(sizeof(efi_configuration_table_32) == 20);

// The first NODE_FIRMWARE_TABLES node's replacement array, or 0 (no such node, or it holds 0).
u64 replacement_config_table(const boot_info_page* page) {
    const boot_data_node* node = boot_data_find(*page, NODE_FIRMWARE_TABLES);
    if (node == nullptr) return 0;
    return load_unaligned<u64>(node->data + NODE_FIRMWARE_TABLES_ADDRESS_OFFSET);
}

}  // namespace

int boot_firmware_kind(const boot_info_page* page) {
    // The whole 4-byte signature is compared, so a near miss such as "EL6x" names no firmware.
    if (page->firmware.firmware_signature == FIRMWARE_SIGNATURE_64) return FIRMWARE_64BIT;
    if (page->firmware.firmware_signature == FIRMWARE_SIGNATURE_32) return FIRMWARE_32BIT;
    return FIRMWARE_ABSENT;
}

u64 firmware_system_table(const boot_info_page* page) {
    return u64(page->firmware.system_table_low) | u64(page->firmware.system_table_high) << 32;
}

int firmware_config_table(const boot_info_page* page, u64* table, u32* count) {
    if (table == nullptr || count == nullptr) return -ERR_INVAL;
    u64 system_table = firmware_system_table(page);
    if (system_table == 0) return -ERR_INVAL;

    u64 found_table;
    u32 found_count;
    switch (boot_firmware_kind(page)) {
        case FIRMWARE_64BIT: {
            auto* st = phys_as<const efi_system_table_64_view>(system_table);
            found_table = replacement_config_table(page);
            if (found_table == 0) found_table = st->configuration_table;
            found_count = st->number_of_table_entries;
            break;
        }
        case FIRMWARE_32BIT: {
            auto* st = phys_as<const efi_system_table_32_view>(system_table);
            found_table = st->configuration_table;
            found_count = st->number_of_table_entries;
            break;
        }
        default:
            return -ERR_INVAL;
    }
    *table = found_table;
    *count = found_count;
    return 0;
}

u64 firmware_table_by_guid(const boot_info_page* page, u64 table, u32 count, const EFI_GUID& guid) {
    int kind = boot_firmware_kind(page);
    if (kind == FIRMWARE_ABSENT) return 0;
    u64 entry_size = kind == FIRMWARE_64BIT ? sizeof(efi_configuration_table_64) : sizeof(efi_configuration_table_32);

    for (u32 i = 0; i < count; i++) {
        u64 entry = table + u64(i) * entry_size;
        if (kind == FIRMWARE_64BIT) {
            auto* e = phys_as<const efi_configuration_table_64>(entry);
            if (memcmp(&e->vendor_guid, &guid, sizeof guid) == 0) return e->vendor_table;
        } else {
            auto* e = phys_as<const efi_configuration_table_32>(entry);
            if (memcmp(&e->vendor_guid, &guid, sizeof guid) == 0) return e->vendor_table;
        }
    }
    return 0;
}

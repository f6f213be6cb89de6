// Configuration-table lookups without boot services, read in place through the physical-memory
// seam. Every field is loaded unaligned, since firmware data need not be aligned.
#include "boot/core/firmware_tables.h"

#include "boot/hw/hw.h"

namespace {

// The system table and the configuration-table array in either firmware width, read through
// the records of include/efi/tables.h. NumberOfTableEntries is a UINTN; its low 32 bits are the
// count.
template <class T>
T read_at(u64 address) {
    return load_unaligned<T>(hw_phys_ptr(address));
}

constexpr u64 CONFIG_TABLE_GUID_AT = offsetof(EFI_CONFIGURATION_TABLE, VendorGuid);
static_assert(offsetof(EFI_CONFIGURATION_TABLE_32, VendorGuid) == CONFIG_TABLE_GUID_AT);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == offsetof(EFI_CONFIGURATION_TABLE_32, VendorTable));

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
        case FIRMWARE_64BIT:
            found_table = replacement_config_table(page);
            if (found_table == 0) found_table = read_at<u64>(system_table + offsetof(EFI_SYSTEM_TABLE, ConfigurationTable));
            found_count = read_at<u32>(system_table + offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries));
            break;
        case FIRMWARE_32BIT:
            found_table = read_at<u32>(system_table + offsetof(EFI_SYSTEM_TABLE_32, ConfigurationTable));
            found_count = read_at<u32>(system_table + offsetof(EFI_SYSTEM_TABLE_32, NumberOfTableEntries));
            break;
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
    bool wide = kind == FIRMWARE_64BIT;
    u64 entry_size = wide ? sizeof(EFI_CONFIGURATION_TABLE) : sizeof(EFI_CONFIGURATION_TABLE_32);
    return config_table_lookup(count, guid, [&](u32 i, EFI_GUID* entry_guid) -> u64 {
        u64 entry = table + u64(i) * entry_size;
        *entry_guid = read_at<EFI_GUID>(entry + CONFIG_TABLE_GUID_AT);
        u64 vendor_table = entry + offsetof(EFI_CONFIGURATION_TABLE, VendorTable);
        return wide ? read_at<u64>(vendor_table) : read_at<u32>(vendor_table);
    });
}

// Firmware configuration tables for the unpacker. Long after the boot services are gone, the
// unpacker still looks up a few tables that a UEFI firmware published (the ACPI root pointer,
// the confidential-computing blob, the unaccepted-memory bitmap). The firmware_handoff block of
// the boot information page names the firmware's word size and its system table; these
// operations read the system table and its configuration-table array in place, for 64-bit and
// 32-bit firmware alike, and honour a loader's replacement array (NODE_FIRMWARE_TABLES).
#pragma once

#include "include/boot_info.h"
#include "include/efi/tables.h"
#include "include/types.h"

// What firmware_signature names: "EL64", "EL32", or no firmware.
constexpr int FIRMWARE_64BIT = 0;
constexpr int FIRMWARE_32BIT = 1;
constexpr int FIRMWARE_ABSENT = 2;

// The firmware kind named by the page's firmware_signature (exactly 4 bytes compared).
int boot_firmware_kind(const boot_info_page* page);

// system_table_low | system_table_high << 32; 0 = none. The signature is not tested.
u64 firmware_system_table(const boot_info_page* page);

// Address and entry count of the configuration-table array: 0, or -ERR_INVAL when either
// output is missing, there is no system table or no firmware. Outputs written only on success.
[[nodiscard]] int firmware_config_table(const boot_info_page* page, u64* table, u32* count);

// VendorTable of the first of count entries at table whose VendorGuid is guid (even when that
// VendorTable is 0), widened for 32-bit firmware; 0 when no entry matches or no firmware.
u64 firmware_table_by_guid(const boot_info_page* page, u64 table, u32 count, const EFI_GUID& guid);

// The one lookup of a configuration table by GUID, for every reader of the array: entry(i,
// &guid) gives entry i's VendorTable (widened) and its VendorGuid. The VendorTable of the first
// of count entries whose VendorGuid is guid (even when that VendorTable is 0), else 0.
template <class EntryReader>
u64 config_table_lookup(u32 count, const EFI_GUID& guid, EntryReader entry) {
    for (u32 i = 0; i < count; i++) {
        EFI_GUID entry_guid;
        u64 table = entry(i, &entry_guid);
        if (efi_guid_equal(entry_guid, guid)) return table;
    }
    return 0;
}

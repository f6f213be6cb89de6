// Leaving the firmware's boot services: the final memory map is installed for the kernel,
// recorded in the boot information page's firmware hand-off block, and after ExitBootServices
// converted into the page's memory table (spilling into a NODE_MEMORY_TABLE_EXTENSION node).
#pragma once

#include "efi_stub/efi_memory.h"
#include "include/boot_info.h"
#include "include/efi/base.h"
#include "include/types.h"

// What efi_leave_boot_services hands to its callback. efi_record_memory_map uses only handoff;
// exit_boot's callback also checks the final map against the page's table and the extension
// (null and 0 when none was made).
struct exit_boot_context {
    boot_info_page* boot_info;
    firmware_handoff* handoff;
    boot_data_node* extension = nullptr;
    u64 extension_bytes = 0;
};

// Called after every map read that precedes an ExitBootServices call.
using efi_exit_boot_callback = EFI_STATUS (*)(efi_memory_map_snapshot* map, exit_boot_context* context);

// The memory table extension sized before the boot services are left: a boot_data_node
// header and room for the records beyond the page's table. Up to
// MEMORY_TABLE_CAPACITY - EFI_MEMORY_MAP_SPARE_DESCRIPTORS descriptors need none.
constexpr u64 MEMORY_TABLE_EXTENSION_THRESHOLD = MEMORY_TABLE_CAPACITY - EFI_MEMORY_MAP_SPARE_DESCRIPTORS;

// extended_memory_kib of every firmware boot: the 16-bit field's historic 32 MiB.
constexpr u32 EFI_EXTENDED_MEMORY_KIB = 0x8000;

// The closing step of the stub: sizes the memory table extension, makes sure the
// unaccepted-memory table exists when the map holds unaccepted memory, leaves the boot services
// and converts the final map into boot_info's memory table. Returns EFI_SUCCESS once the boot
// services are gone; any other status only while they still exist (the failing call's status,
// or EFI_BUFFER_TOO_SMALL when the final map would not fit the page and the extension: that is
// checked before ExitBootServices is called), with the extension given back. A failure after
// the first ExitBootServices call halts.
[[nodiscard]] EFI_STATUS exit_boot(EFI_HANDLE image_handle, boot_info_page* boot_info);

// Reads and installs the final memory map, runs callback on it and calls ExitBootServices,
// once more (with the map read again into the same snapshot, nothing allocated) when the map
// changed in between (EFI_INVALID_PARAMETER). Runs the PCI bus-master disabling first when
// the option asks for it. A failure before the first ExitBootServices call is returned (the
// table withdrawn, the snapshot freed); once that call was made the boot services may be gone,
// so any failure after it halts without a firmware call (efi_halt_after_exit_boot_services).
[[nodiscard]] EFI_STATUS efi_leave_boot_services(EFI_HANDLE image_handle, exit_boot_context* context,
                                                 efi_exit_boot_callback callback);

// The end of a start that failed after ExitBootServices was called: no firmware service can
// report it or take control back, so the processor halts.
[[noreturn]] void efi_halt_after_exit_boot_services();

// Fills context->handoff from the snapshot and efi_system_table. Always EFI_SUCCESS.
EFI_STATUS efi_record_memory_map(efi_memory_map_snapshot* map, exit_boot_context* context);

// Converts the map named by boot_info->firmware into e820_records (merging contiguous ranges
// of one type), the first MEMORY_TABLE_CAPACITY in the page, the rest in extension (pool
// memory of extension_bytes, null when none was made), which is then appended to the
// boot_data_node chain. Calls no firmware service. EFI_BUFFER_TOO_SMALL when the records do
// not fit. Unaccepted memory becomes RAM records after efi_defer_range_acceptance.
[[nodiscard]] EFI_STATUS efi_build_memory_table(boot_info_page* boot_info, boot_data_node* extension,
                                                u64 extension_bytes);

// The stub's side of the unaccepted-memory bitmap: before the boot services are left, makes sure
// a table exists when the memory map holds unaccepted memory (the marking itself happens while
// the final map is converted: efi_defer_range_acceptance, boot/coco/accept.h).
#pragma once

#include "efi_stub/efi_memory.h"
#include "include/efi/base.h"
#include "include/types.h"

// Takes up the firmware's table (version 1 only: EFI_UNSUPPORTED otherwise) or, when the map's
// first count descriptors hold unaccepted memory, creates and installs one whose window spans
// it with one bit per 2 MiB, all clear. EFI_SUCCESS with no table when there is none to record.
[[nodiscard]] EFI_STATUS efi_unaccepted_table_create(u32 count, efi_memory_map_snapshot* map);

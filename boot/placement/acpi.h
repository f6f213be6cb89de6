// The two lookups the unpacker makes in the ACPI tables the firmware left in memory: the root
// pointer (RSDP), recorded in the boot information page for the kernel, and the memory ranges
// that the System Resource Affinity Table (SRAT) says cannot be hot-removed, to which the
// placement code then restricts the kernel. Tables are read in place; only the ranges are
// copied.
#pragma once

#include "boot/core/firmware_tables.h"
#include "boot/placement/mem_range.h"
#include "include/types.h"

// Configuration-table GUIDs of the ACPI 2.0+ and ACPI 1.0 root pointers.
constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr EFI_GUID ACPI_TABLE_GUID = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Capacity of immovable_ranges; an SRAT with more usable ranges than capacity - 1 is ignored.
constexpr i32 IMMOVABLE_RANGE_CAPACITY = 2048;

// Filled from index 0 by collect_immovable_ranges; its result is the number of valid entries.
extern mem_range immovable_ranges[IMMOVABLE_RANGE_CAPACITY];

// Physical address of the RSDP of the machine the page describes: the loader's
// preset, else the firmware's configuration tables, else the BIOS areas; 0 when none was
// found. Halts when the page names a firmware but not its system or configuration table.
u64 acpi_locate_rsdp(const boot_info_page* page);

// Fills immovable_ranges with the SRAT's memory ranges that are not hot-pluggable and returns
// their number; 0 means no restriction (no SRAT, "acpi=off", or a table that was rejected).
i32 collect_immovable_ranges();

// Constants shared by the entry assembly and the C++ code. Included from both: only macros.
// entry_layout_check.cpp checks the boot information page offsets against the C++ records, so
// the assembly and the records cannot disagree.
#pragma once

// Selectors, control registers and the page offsets both ways into long mode use.
#include "include/long_mode_abi.h"
#include "include/x86.h"

// Offsets inside the boot information page.
#define BOOT_INFO_ENTRY_SCRATCH_END 0x1e8  // end of entry_scratch: the 32-bit entry's first stack
#define BOOT_INFO_MEMORY_TABLE_COUNT 0x1e8 // memory_table_count
#define BOOT_INFO_MEMORY_TABLE 0x2d0       // memory_table

// The memory table: at most 128 records of 20 bytes (u64 start, u64 size, u32 type); type 1 is
// usable memory.
#define MEMORY_TABLE_RECORDS_MAX 128
#define E820_RECORD_BYTES 20
#define E820_RECORD_START 0
#define E820_RECORD_SIZE 8
#define E820_RECORD_TYPE 16
#define E820_TYPE_MEMORY 1

// The last eight bytes of the image file: a loader that loaded less of the file than there is
// leaves something else in their place, and the entries stop.
#include "include/image_end_marker.h"

// The output address is at least 16 MiB.
#define MIN_OUTPUT_ADDRESS 0x1000000

// IA32_MISC_ENABLE's XD-disable bit as a bit of the MSR's high half (EDX of RDMSR).
#define MISC_ENABLE_XD_DISABLE_HIGH (1 << (MISC_ENABLE_XD_DISABLE_BIT - 32))

// The 32-bit path's identity map: six pages, top-level and PDPT entries present, writable and
// user (0x7); 2 MiB directory entries present, writable, large and global (0x183).
#define ENTRY_PAGE_TABLES_BYTES 0x6000
#define PTE_ENTRY32_TABLE 0x7
#define PTE_ENTRY32_LARGE 0x183

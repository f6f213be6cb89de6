// Constants shared by the entry assembly and the C++ code. Included from both: only macros.
// entry_layout_check.cpp checks the boot information page offsets against the C++ records, so
// the assembly and the records cannot disagree.
#pragma once

// Selectors, control registers and the page offsets both ways into long mode use.
#include "include/long_mode_abi.h"
#include "include/x86.h"

// Offsets inside the boot information page.
#define BOOT_INFO_ENTRY_SCRATCH_END 0x1e8  // end of entry_scratch: the 32-bit entry's first stack

// The last eight bytes of the image file: a loader that loaded less of the file than there is
// leaves something else in their place, and the entries stop.
#include "include/image_end_marker.h"

// The file offset of the code start ((setup_sector_count + 1) * 512): sizes the short-load
// message gives are file sizes.
#define IMAGE_CODE_FILE_OFFSET 0x5000

// The text screen as the page describes it (screen_description at page offset 0): no columns
// or no lines means no screen. Monochrome mode 7 has its own screen memory; the short-load
// message is written in light grey on black.
#define BOOT_INFO_SCREEN_CURSOR_ROW 0x01
#define BOOT_INFO_SCREEN_VIDEO_MODE 0x06
#define BOOT_INFO_SCREEN_TEXT_COLUMNS 0x07
#define BOOT_INFO_SCREEN_TEXT_LINES 0x0e
#define SCREEN_VIDEO_MODE_MONOCHROME 7
#define SCREEN_TEXT_ATTRIBUTE 0x07

// The output address is at least 16 MiB.
#define MIN_OUTPUT_ADDRESS 0x1000000

// IA32_MISC_ENABLE's XD-disable bit as a bit of the MSR's high half (EDX of RDMSR).
#define MISC_ENABLE_XD_DISABLE_HIGH (1 << (MISC_ENABLE_XD_DISABLE_BIT - 32))

// The 32-bit path's identity map: six pages, top-level and PDPT entries present, writable and
// user (0x7); 2 MiB directory entries present, writable, large and global (0x183).
#define ENTRY_PAGE_TABLES_BYTES 0x6000
#define PTE_ENTRY32_TABLE 0x7
#define PTE_ENTRY32_LARGE 0x183

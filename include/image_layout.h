// The image's memory layout as the link (boot/image.ld) fixes it, for C++ code that needs the
// image's own run-time addresses. The symbols are addresses reached PC-relatively, so they give
// run-time addresses wherever the image runs; the offsets from the code start that the entry
// assembly uses (IMAGE_RUN_SIZE, IMAGE_COPY_SIZE, IMAGE_ZERO_SIZE, BOOT_STACK_TOP_OFFSET,
// PAGE_TABLE_AREA_OFFSET, SPARE_TABLE_PAGE_OFFSET, ...) are absolute linker symbols.
#pragma once

#include "include/types.h"

// Puts a global into the copied initialised data even when its initial value is zero. The
// relocated tail clears the zero-initialised data of the copy, so state that code running
// before the self-copy writes (the 32-bit entry, boot_entry_64 and what it calls) and that the
// copy reads must carry this; compilers put zero-valued globals into .bss otherwise.
#define BOOT_SURVIVES_COPY __attribute__((section(".data.survives_copy")))

extern "C" {
extern u8 _head[];              // code start: boot_entry_32 (file offset 0x5000)
extern u8 image_copy_end[];     // end of what the entry code copies
extern u8 image_zero_start[];   // zero-initialised data, cleared in the copy
extern u8 image_zero_end[];
extern u8 boot_stack[];         // first 16 KiB of the zero-initialised data
extern u8 boot_stack_top[];
extern u8 page_table_area[];    // 128 KiB identity-map pool; first six pages: entry tables
extern u8 spare_table_page[];   // last page of the image memory
extern u8 image_end[];          // _head + IMAGE_RUN_SIZE
}

constexpr u64 PAGE_TABLE_AREA_BYTES = 0x20000;
constexpr u64 ENTRY_PAGE_TABLE_PAGES = 6;
constexpr u64 BOOT_STACK_BYTES = 0x4000;

// The legacy entries' check that the machine has memory where the image is about to copy
// itself and unpack the kernel, made before anything is written above the loaded image.
#pragma once

#include "include/boot_info.h"
#include "include/types.h"

// True when [start, end) lies inside the ranges the page's memory table calls usable memory
// (usable records that touch or overlap join into one range), or when the table is empty and
// so says nothing. An empty range is always covered.
bool memory_table_covers(const boot_info_page& page, u64 start, u64 end);

// boot_entry_64, on the loaded image's own stack: returns when the memory table covers the
// unpack area [output, end); otherwise brings up the console and halts with a message.
extern "C" void entry_check_unpack_area(boot_info_page* page, u64 output, u64 end);

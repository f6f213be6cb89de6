// The legacy entries' checks before anything is written above the loaded image: the machine has
// memory where the image is about to copy itself and unpack the kernel, and nothing the loader
// placed lies there.
#pragma once

#include "include/boot_info.h"
#include "include/loader_ranges.h"
#include "include/types.h"

// True when [start, end) lies inside the ranges the page's memory table calls usable memory
// (usable records that touch or overlap join into one range), or when the table is empty and
// so says nothing. An empty range is always covered.
bool memory_table_covers(const boot_info_page& page, u64 start, u64 end);

// The first thing the loader placed that overlaps [start, start + size), into *found: the
// initrd, the command line (with its NUL), the page itself (at page_address), every node of the
// chain and every area a reference node names. False when nothing overlaps. Reads the page as
// given and the chain through the physical-memory seam; writes nothing.
[[nodiscard]] bool loader_data_in_area(const boot_info_page& page, u64 page_address, u64 start, u64 size,
                                       loader_range* found);

// boot_entry_64, on the loaded image's own stack: returns when the memory table covers the
// unpack area [output, end) and nothing the loader placed lies in it or in the loaded image's
// zero-initialised memory [zero_start, zero_end) (the entries' stack and the 32-bit entry's
// page tables); otherwise brings up the console and halts with a message.
extern "C" void entry_check_unpack_area(boot_info_page* page, u64 output, u64 end, u64 zero_start, u64 zero_end);

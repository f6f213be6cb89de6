// Randomised placement of the kernel proper (KASLR): a random 2 MiB-aligned physical address in
// usable RAM for the kernel's whole buffer, clear of everything that must survive until the
// kernel runs, and a random virtual base inside the kernel's 1 GiB window. Used by the unpack
// entry on the legacy and handover paths; the EFI stub allocates on its own.
#pragma once

#include "boot/placement/mem_range.h"
#include "include/boot_info.h"
#include "include/types.h"

// Chooses where the kernel described by boot_page goes (the page's memory description, command
// line and ranges to avoid; its loader flags record the randomisation). input is the run-time address of the payload; *output holds
// the entry code's output address on entry and is replaced by the chosen physical address
// (written only when it differs); output_size is the kernel buffer's size (a multiple of 2 MiB,
// at most KERNEL_WINDOW_SPAN); *virtual_base receives the random virtual base unless "nokaslr"
// (or a missing command line) turns the placement off. Halts only when the heap cannot hold the
// copy of the command line.
void kaslr_place_kernel(boot_info_page* boot_page, u64 input, u64* output, u64 output_size, u64* virtual_base);

// ---- Placement geometry -------------------------------------------------------------------

constexpr u64 KASLR_PLACEMENT_UNIT = SZ_2M;
// The search starts at the output address, but never above this.
constexpr u64 KASLR_SEARCH_FLOOR_MAX = 0x20000000;
// Virtual window: bases from KERNEL_WINDOW_START in 2 MiB steps, the buffer ending at or below
// 1 GiB.
constexpr u64 KERNEL_WINDOW_START = 0x1000000;
constexpr u64 KERNEL_WINDOW_SPAN = SZ_1G - KERNEL_WINDOW_START;
static_assert(KERNEL_WINDOW_SPAN == 0x3f000000);
// Highest buffer end with 4-level and with 5-level paging.
constexpr u64 MEMORY_LIMIT_4_LEVEL = u64(1) << 46;
constexpr u64 MEMORY_LIMIT_5_LEVEL = u64(1) << 52;
// Longest command line the placement reads (without its NUL).
constexpr u64 KASLR_CMDLINE_SCAN_MAX = 2047;

// ---- Ranges kept out of the kernel's way --------------------------------------------------

constexpr int AVOID_UNPACKER = 0;      // the image's unpack area, from the payload on
constexpr int AVOID_INITRD = 1;
constexpr int AVOID_CMDLINE = 2;
constexpr int AVOID_BOOT_INFO = 3;
constexpr int AVOID_MEMMAP_FIRST = 4;  // slots 4-7: regions reserved by "memmap"
constexpr int MEMMAP_REGION_CAPACITY = 4;
constexpr int AVOID_SLOT_COUNT = AVOID_MEMMAP_FIRST + MEMMAP_REGION_CAPACITY;

// A slot never filled stays {0, 0} and so never overlaps anything.
extern mem_range avoid_list[AVOID_SLOT_COUNT];

// ---- Option state -------------------------------------------------------------------------

extern u64 memory_limit;            // the kernel's buffer must end at or below this
extern i32 memmap_region_count;     // avoid slots AVOID_MEMMAP_FIRST.. in use
extern bool memmap_overflow;        // more "memmap" regions than slots: no physical placement
extern bool huge_1g_size_set;       // the last "hugepagesz" was 1 GiB
extern u64 huge_1g_pages_to_keep;   // whole 1 GiB pages the search still has to set aside

// ---- Slot areas ---------------------------------------------------------------------------

// start + i * 2 MiB for i < slot_count are the addresses at which the whole buffer fits.
struct slot_area {
    u64 start;
    u64 slot_count;
};

constexpr u32 SLOT_AREA_CAPACITY = 100;
extern slot_area slot_area_table[SLOT_AREA_CAPACITY];
extern u32 slot_area_count;
extern u64 total_slots;

// Entries of immovable_ranges (boot/placement/acpi.h) in force for this search; 0 = memory is
// not restricted to the ranges that cannot be hot-removed.
extern i32 immovable_range_count;

// ---- Option parsing (also driven directly by the fuzz target) -----------------------------

// Handles the placement's options in a writable, NUL-terminated copy of the command line whose
// leading blanks are already skipped ("nokaslr" is tested separately). split_next_param writes
// NULs into text.
void kaslr_scan_options(char* text);
// Processes one "memmap" value: comma-separated items of the forms "exactmap", size@start
// (usable memory), size#start, size$start, size!start (regions to keep free) and a bare size
// (a limit).
void kaslr_parse_memmap(const char* value);

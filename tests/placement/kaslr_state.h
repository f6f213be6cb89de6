// Returns the placement's globals to their load-time state (all zero), as a fresh boot sees
// them; the placement runs once per boot, the tests and the fuzz target many times.
#pragma once

#include "boot/placement/kaslr.h"

inline void reset_kaslr_state() {
    for (mem_range& slot : avoid_list) slot = {};
    memory_limit = 0;
    memmap_region_count = 0;
    memmap_overflow = false;
    huge_1g_size_set = false;
    huge_1g_pages_to_keep = 0;
    for (slot_area& area : slot_area_table) area = {};
    slot_area_count = 0;
    total_slots = 0;
    immovable_range_count = 0;
}

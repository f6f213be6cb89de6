// One range of physical memory: the unit in which the placement code describes usable memory,
// regions to avoid and the memory that cannot be hot-removed.
#pragma once

#include "include/types.h"

struct mem_range {
    u64 start;  // physical address
    u64 size;   // bytes
};

// The placement's option grammar on arbitrary text: the first byte chooses a "memmap" value on
// its own or a whole command line through the option scan, in a heap copy exactly as long as
// the text and its NUL. Whatever the text, at most four regions are recorded, the unused
// region slots stay empty, an overflow is only ever noted with all four taken, and the limit
// only ever goes down.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "boot/placement/kaslr.h"
#include "tests/placement/kaslr_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    reset_kaslr_state();
    memory_limit = MEMORY_LIMIT_4_LEVEL;
    bool whole_line = data[0] & 1;
    // Optionally start with all four regions taken, to reach the full-table path directly.
    if (data[0] & 2) {
        for (int i = 0; i < MEMMAP_REGION_CAPACITY; ++i) avoid_list[AVOID_MEMMAP_FIRST + i] = {u64(i + 1) << 30, 1};
        memmap_region_count = MEMMAP_REGION_CAPACITY;
    }
    mem_range before[MEMMAP_REGION_CAPACITY];
    std::memcpy(before, avoid_list + AVOID_MEMMAP_FIRST, sizeof before);
    int count_before = memmap_region_count;

    char* text = static_cast<char*>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;
    if (whole_line) {
        kaslr_scan_options(text);
    } else {
        kaslr_parse_memmap(text);
    }
    std::free(text);

    if (memmap_region_count < count_before || memmap_region_count > MEMMAP_REGION_CAPACITY) std::abort();
    if (std::memcmp(before, avoid_list + AVOID_MEMMAP_FIRST, sizeof(mem_range) * count_before) != 0) std::abort();
    for (int i = memmap_region_count; i < MEMMAP_REGION_CAPACITY; ++i) {
        const mem_range& slot = avoid_list[AVOID_MEMMAP_FIRST + i];
        if (slot.start != 0 || slot.size != 0) std::abort();
    }
    for (int i = 0; i < memmap_region_count; ++i) {
        if (avoid_list[AVOID_MEMMAP_FIRST + i].start == 0) std::abort();
    }
    if (memmap_overflow && memmap_region_count != MEMMAP_REGION_CAPACITY) std::abort();
    if (memory_limit == 0 || memory_limit > MEMORY_LIMIT_4_LEVEL) std::abort();
    for (int i = 0; i < AVOID_MEMMAP_FIRST; ++i) {
        if (avoid_list[i].start != 0 || avoid_list[i].size != 0) std::abort();
    }
    return 0;
}

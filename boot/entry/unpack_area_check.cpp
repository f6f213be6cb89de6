// The unpack area against the loader's memory table. A machine with too little memory would
// otherwise have the entry code write its copy and page tables above the end of memory, and
// the boot would end in a triple fault with nothing printed.
#include "boot/entry/unpack_area_check.h"

#include "boot/core/console.h"
#include "boot/entry/unpack_entry.h"

namespace {

// The end of the usable record that holds address, or 0 when none does.
u64 usable_end_at(const boot_info_page& page, u64 address) {
    u64 best = 0;
    u32 count = boot_memory_table_count(page);
    for (u32 i = 0; i < count; ++i) {
        const e820_record& r = page.memory_table[i];
        if (r.type != AddressRangeMemory || r.size == 0) continue;
        u64 end = r.start + r.size < r.start ? ~u64(0) : r.start + r.size;
        if (r.start <= address && address < end && end > best) best = end;
    }
    return best;
}

}  // namespace

bool memory_table_covers(const boot_info_page& page, u64 start, u64 end) {
    if (boot_memory_table_count(page) == 0) return true;
    // Each step moves past one usable record, so the walk ends within the table's length.
    for (u64 at = start; at < end;) {
        u64 next = usable_end_at(page, at);
        if (next == 0) return false;
        at = next;
    }
    return true;
}

void entry_check_unpack_area(boot_info_page* page, u64 output, u64 end) {
    if (memory_table_covers(*page, output, end)) return;
    // The loaded image's zero-initialised data has not been cleared: the console starts afresh.
    console = {};
    port_io = {};
    unpack_console_setup(page);
    boot_print("\n\nThe unpack area 0x");
    boot_print_hex(output);
    boot_print(" - 0x");
    boot_print_hex(end);
    boot_print(" is not all usable memory in the loader's memory table.");
    boot_fatal("Not enough memory to unpack the kernel");
}

// The unpack area against the loader's memory table and against what the loader placed. A
// machine with too little memory would otherwise have the entry code write its copy and page
// tables above the end of memory, and the boot would end in a triple fault with nothing printed;
// a loader that put its initrd (or anything else it hands over) where the image copies itself
// and unpacks would have the kernel started on damaged data.
#include "boot/entry/unpack_area_check.h"

#include "boot/core/console.h"
#include "boot/core/string.h"
#include "boot/entry/unpack_entry.h"
#include "include/loader_header.h"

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

// The page as the unpacker will read it: sanitised, so that the high address halves a loader
// left uncleared do not count. The loader's own page stays as it was handed over.
boot_info_page check_view;
boot_info_page check_scratch;

void print_range(const loader_range& r) {
    boot_print(r.what);
    boot_print(" 0x");
    boot_print_hex(r.start);
    boot_print(" - 0x");
    boot_print_hex(r.start + r.size);
}

// The loaded image's zero-initialised data has not been cleared: the console starts afresh.
void start_console(boot_info_page* page) {
    console = {};
    port_io = {};
    unpack_console_setup(page);
    boot_print("\n\n");
}

bool first_in_area(const loader_range* ranges, u32 count, u64 start, u64 size, loader_range* found) {
    const loader_range* r = loader_range_in_area(start, size, ranges, count);
    if (r) *found = *r;
    return r != nullptr;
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

bool loader_data_in_area(const boot_info_page& page, u64 page_address, u64 start, u64 size, loader_range* found) {
    u64 cmdline = boot_cmdline_physical(page);
    u64 cmdline_bytes = cmdline ? strnlen(phys_as<const char>(cmdline), CMDLINE_MAX_LENGTH + 1) + 1 : 0;
    const loader_range placed[] = {
        {"The initrd", boot_initrd_address(page), boot_initrd_size(page)},
        {"The command line", cmdline, cmdline_bytes},
        {"The boot information page", page_address, sizeof(boot_info_page)},
    };
    if (first_in_area(placed, 3, start, size, found)) return true;
    for (boot_data_walk walk = boot_data_walk_start(page); walk.node != 0; boot_data_walk_advance(&walk)) {
        const boot_data_node* node = boot_data_node_at(walk.node);
        loader_range node_ranges[2] = {{"A boot data node", walk.node, sizeof(boot_data_node) + u64(node->length)},
                                       {"A referenced area", 0, 0}};
        if (node->type == NODE_REFERENCE && node->length >= sizeof(node_reference)) {
            const auto* ref = reinterpret_cast<const node_reference*>(node->data);
            node_ranges[1].start = ref->target_address;
            node_ranges[1].size = ref->target_length;
        }
        if (first_in_area(node_ranges, 2, start, size, found)) return true;
    }
    return false;
}

void entry_check_unpack_area(boot_info_page* page, u64 output, u64 end, u64 zero_start, u64 zero_end) {
    memcpy(&check_view, page, sizeof check_view);
    sanitise_boot_info(&check_view, &check_scratch);
    const loader_range written[] = {{"the unpack area", output, end - output},
                                    {"the image's own memory", zero_start, zero_end - zero_start}};
    loader_range found{};
    for (const loader_range& area : written) {
        if (!loader_data_in_area(check_view, reinterpret_cast<uptr>(page), area.start, area.size, &found)) continue;
        start_console(page);
        print_range(found);
        boot_print(" overlaps ");
        print_range(area);
        boot_print(".\n" LOADER_RANGE_ADVICE);
        boot_fatal("Loader data lies where the kernel is unpacked");
    }
    if (memory_table_covers(*page, output, end)) return;
    start_console(page);
    boot_print("The unpack area 0x");
    boot_print_hex(output);
    boot_print(" - 0x");
    boot_print_hex(end);
    boot_print(" is not all usable memory in the loader's memory table.");
    boot_fatal("Not enough memory to unpack the kernel");
}

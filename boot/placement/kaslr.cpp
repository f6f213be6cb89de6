// Randomised placement of the kernel proper. All memory descriptions (the memory table, the
// firmware memory map, the boot_data_node chain) are read in place through hw_phys_ptr; the
// only allocation is the heap copy of the command line that the option scan cuts up.
#include "boot/placement/kaslr.h"

#include "boot/core/cmdline.h"
#include "boot/core/console.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/string.h"
#include "boot/core/unpack.h"
#include "boot/hw/hw.h"
#include "boot/placement/acpi.h"
#include "boot/placement/paging_mode.h"
#include "boot/placement/random.h"
#include "include/boot_info.h"

mem_range avoid_list[AVOID_SLOT_COUNT];
u64 memory_limit;
i32 memmap_region_count;
bool memmap_overflow;
bool huge_1g_size_set;
u64 huge_1g_pages_to_keep;
slot_area slot_area_table[SLOT_AREA_CAPACITY];
u32 slot_area_count;
u64 total_slots;
i32 immovable_range_count;

// Whether memory that the firmware marks soft-reserved (EFI_MEMORY_SP) stays out of the
// kernel's reach. The EFI stub's option code answers it from its "efi=nosoftreserve" flag; on
// the legacy path that flag is never set, which this default stands for until the stub's
// definition is linked in.
bool efi_keep_soft_reserved();
__attribute__((weak)) bool efi_keep_soft_reserved() { return true; }

namespace {

// UEFI 2.10, section 7.2 (EFI_BOOT_SERVICES.GetMemoryMap): the descriptor fields the
// placement reads. The firmware's stride (map_descriptor_size) may be larger than this.
struct firmware_memory_descriptor {
    u32 type;
    u32 reserved_04;
    u64 physical_start;
    u64 virtual_start;
    u64 number_of_pages;
    u64 attribute;
} __attribute__((packed));
static_assert(sizeof(firmware_memory_descriptor) == 40);
static_assert(offsetof(firmware_memory_descriptor, physical_start) == 8);
static_assert(offsetof(firmware_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(firmware_memory_descriptor, attribute) == 32);

constexpr u32 EfiConventionalMemory = 7;
constexpr u32 EfiUnacceptedMemoryType = 15;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = u64(1) << 16;
constexpr u64 EFI_MEMORY_SP = u64(1) << 18;
constexpr u64 EFI_PAGE_SIZE = 0x1000;

constexpr u64 ADDRESS_MAX = ~u64(0);

// End of a range given by a loader or firmware, saturated so that a size running past the top
// of the address space cannot wrap round to low memory.
u64 range_end(u64 start, u64 size) {
    u64 end;
    return __builtin_add_overflow(start, size, &end) ? ADDRESS_MAX : end;
}

u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }

// ---- Avoid list ---------------------------------------------------------------------------

void fill_fixed_avoid_slots(const boot_info_page& page, u64 input, u64 output) {
    avoid_list[AVOID_UNPACKER] = {input, output + page.hdr.unpack_area_size - input};
    avoid_list[AVOID_INITRD] = {boot_initrd_address(page), boot_initrd_size(page)};
    if (u64 cmdline = boot_cmdline_address()) {
        avoid_list[AVOID_CMDLINE] = {cmdline,
                                     strnlen(phys_as<const char>(cmdline), KASLR_CMDLINE_SCAN_MAX) + 1};
    }
    avoid_list[AVOID_BOOT_INFO] = {reinterpret_cast<uptr>(&page), sizeof(boot_info_page)};
}

// ---- Options ------------------------------------------------------------------------------

void lower_memory_limit(u64 size) {
    if (size != 0 && size < memory_limit) memory_limit = size;
}

bool is_region_mark(char c) { return c == '#' || c == '$' || c == '!'; }

void handle_hugepages_option(const char* param, const char* value) {
    if (strcmp(param, "hugepagesz") == 0) {
        if (parse_size_suffix(value, nullptr) == SZ_1G) {
            if (huge_1g_size_set) boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
            huge_1g_size_set = true;
        } else {
            huge_1g_size_set = false;
        }
    } else if (strcmp(param, "hugepages") == 0) {
        if (huge_1g_size_set) huge_1g_pages_to_keep = parse_unsigned(value, nullptr, 0);
    }
}

// Returns false when the option ends the whole scan ("mem" with a value of 0).
bool handle_mem_option(const char* value) {
    if (strcmp(value, "nopentium") == 0) return true;
    u64 limit = parse_size_suffix(value, nullptr);
    if (limit == 0) return false;
    lower_memory_limit(limit);
    return true;
}

// ---- Physical search ----------------------------------------------------------------------

void append_slot_area(u64 start, u64 slot_count) {
    if (slot_area_count >= SLOT_AREA_CAPACITY) return;
    slot_area_table[slot_area_count++] = {start, slot_count};
    total_slots += slot_count;
}

void record_slot_area(mem_range region, u64 image_size) {
    if (huge_1g_pages_to_keep == 0) {
        append_slot_area(region.start, 1 + (region.size - image_size) / KASLR_PLACEMENT_UNIT);
        return;
    }
    u64 region_end = region.start + region.size;
    u64 g_start = align_up(region.start, SZ_1G);
    u64 g_end = align_down(region_end, SZ_1G);
    if (g_start >= g_end) {
        append_slot_area(region.start, 1 + (region.size - image_size) / KASLR_PLACEMENT_UNIT);
        return;
    }
    if (g_start >= region.start + image_size) {
        append_slot_area(region.start, 1 + (g_start - region.start - image_size) / KASLR_PLACEMENT_UNIT);
    }
    u64 pages = (g_end - g_start) / SZ_1G;
    if (pages > huge_1g_pages_to_keep) {
        g_end = g_start + huge_1g_pages_to_keep * SZ_1G;
        huge_1g_pages_to_keep = 0;
    } else {
        huge_1g_pages_to_keep -= pages;
    }
    if (region_end >= g_end + image_size) {
        append_slot_area(g_end, 1 + (region_end - g_end - image_size) / KASLR_PLACEMENT_UNIT);
    }
}

// The lowest-starting range among the avoid list and the boot_data_node chain that overlaps
// [start, end); the first found wins on equal starts. False when none does.
struct overlap_search {
    u64 start, end;
    bool found = false;
    mem_range lowest = {};

    void consider(mem_range range) {
        if (range.start < end && start < range_end(range.start, range.size) &&
            (!found || range.start < lowest.start)) {
            lowest = range;
            found = true;
        }
    }
};

bool find_lowest_overlap(u64 start, u64 end, mem_range* overlap) {
    overlap_search search{start, end};
    for (const mem_range& slot : avoid_list) search.consider(slot);
    for (boot_data_walk walk = boot_data_walk_start(*active_boot_info); walk.node != 0;
         boot_data_walk_advance(&walk)) {
        u64 pa = walk.node;
        const boot_data_node* node = phys_as<const boot_data_node>(pa);
        search.consider({pa, sizeof(boot_data_node) + node->length});
        if (node->type == NODE_REFERENCE) {
            const node_reference* ref = reinterpret_cast<const node_reference*>(node->data);
            if (ref->target_type != NODE_REFERENCE) search.consider({ref->target_address, ref->target_length});
        }
    }
    *overlap = search.lowest;
    return search.found;
}

void scan_region_for_slots(mem_range region, u64 minimum, u64 image_size) {
    u64 start = max_u64(region.start, minimum);
    u64 end = min_u64(range_end(region.start, region.size), memory_limit);
    while (slot_area_count < SLOT_AREA_CAPACITY) {
        // end never exceeds memory_limit (at most 2^52), so once start is known to lie at or
        // below it the alignment cannot wrap.
        if (start > end) return;
        start = align_up(start, KASLR_PLACEMENT_UNIT);
        if (start > end) return;
        u64 size = end - start;
        if (size < image_size) return;

        mem_range overlap;
        if (!find_lowest_overlap(start, end, &overlap)) {
            record_slot_area({start, size}, image_size);
            return;
        }
        if (overlap.start >= start + image_size) record_slot_area({start, overlap.start - start}, image_size);
        start = range_end(overlap.start, overlap.size);
    }
}

// True when the slot table is full and the walk over memory must stop.
bool process_memory_region(mem_range region, u64 minimum, u64 image_size) {
    if (immovable_range_count == 0) {
        scan_region_for_slots(region, minimum, image_size);
        return slot_area_count == SLOT_AREA_CAPACITY;
    }
    u64 region_end = range_end(region.start, region.size);
    for (i32 i = 0; i < immovable_range_count; ++i) {
        const mem_range& keep = immovable_ranges[i];
        u64 keep_end = range_end(keep.start, keep.size);
        if (!(keep.start < region_end && region.start < keep_end)) continue;
        u64 start = max_u64(keep.start, region.start);
        scan_region_for_slots({start, min_u64(keep_end, region_end) - start}, minimum, image_size);
        if (slot_area_count == SLOT_AREA_CAPACITY) return true;
    }
    return false;
}

u64 pages_to_bytes(u64 pages) {
    u64 bytes;
    return __builtin_mul_overflow(pages, EFI_PAGE_SIZE, &bytes) ? ADDRESS_MAX : bytes;
}

// The firmware memory map. A stride below the descriptor's own size (0 included) cannot
// describe a map: such a hand-off offers no memory rather than a division by zero or reads
// past the map.
void walk_firmware_map(const firmware_handoff& firmware, u64 minimum, u64 image_size) {
    u64 map = u64(firmware.memory_map_low) | u64(firmware.memory_map_high) << 32;
    u32 stride = firmware.map_descriptor_size;
    if (stride < sizeof(firmware_memory_descriptor)) return;
    u32 count = firmware.memory_map_bytes / stride;
    auto descriptor = [&](u32 i) { return phys_as<const firmware_memory_descriptor>(map + u64(i) * stride); };

    bool reliable_only = false;
    for (u32 i = 0; i < count && !reliable_only; ++i) {
        reliable_only = (descriptor(i)->attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
    }
    bool keep_soft_reserved = efi_keep_soft_reserved();
    for (u32 i = 0; i < count; ++i) {
        const firmware_memory_descriptor* d = descriptor(i);
        if (d->type != EfiConventionalMemory && d->type != EfiUnacceptedMemoryType) continue;
        if (keep_soft_reserved && (d->attribute & EFI_MEMORY_SP)) continue;
        if (reliable_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        if (process_memory_region({d->physical_start, pages_to_bytes(d->number_of_pages)}, minimum, image_size)) return;
    }
}

// The memory table; a count above its capacity is read as the capacity.
void walk_memory_table(const boot_info_page& page, u64 minimum, u64 image_size) {
    u32 count = boot_memory_table_count(page);
    for (u32 i = 0; i < count; ++i) {
        const e820_record& record = page.memory_table[i];
        if (record.type != AddressRangeMemory) continue;
        if (process_memory_region({record.start, record.size}, minimum, image_size)) return;
    }
}

u64 pick_random_slot() {
    if (total_slots == 0) return 0;
    u64 r = boot_random_u64("Physical") % total_slots;
    for (u32 i = 0; i < slot_area_count; ++i) {
        if (r < slot_area_table[i].slot_count) return slot_area_table[i].start + r * KASLR_PLACEMENT_UNIT;
        r -= slot_area_table[i].slot_count;
    }
    return 0;
}

// A random physical address for the buffer, or false when none may be used.
bool find_random_physical_address(const boot_info_page& page, u64 output, u64 output_size, u64* chosen) {
    u64 minimum = align_up(min_u64(output, KASLR_SEARCH_FLOOR_MAX), KASLR_PLACEMENT_UNIT);
    if (minimum + output_size > memory_limit || memmap_overflow) return false;

    if (boot_firmware_kind(&page) != FIRMWARE_ABSENT) {
        walk_firmware_map(page.firmware, minimum, output_size);
    } else {
        walk_memory_table(page, minimum, output_size);
    }

    u64 candidate = pick_random_slot();
    if (candidate < minimum || candidate + output_size > memory_limit) {
        boot_warn("Invalid physical address chosen!\n");
        return false;
    }
    if (candidate == 0) return false;
    *chosen = candidate;
    return true;
}

u64 random_virtual_base(u64 output_size) {
    u64 slots = (KERNEL_WINDOW_SPAN - output_size) / KASLR_PLACEMENT_UNIT + 1;
    return KERNEL_WINDOW_START + (boot_random_u64("Virtual") % slots) * KASLR_PLACEMENT_UNIT;
}

void scan_command_line(u64 cmdline) {
    const char* text = phys_as<const char>(cmdline);
    u64 len = strnlen(text, KASLR_CMDLINE_SCAN_MAX);
    char* tmp_cmdline = static_cast<char*>(unpack_heap_alloc(i32(len + 1)));
    if (!tmp_cmdline) boot_fatal("Failed to allocate space for tmp_cmdline");
    memcpy(tmp_cmdline, text, len);
    tmp_cmdline[len] = '\0';

    kaslr_scan_options(skip_whitespace(tmp_cmdline));
    unpack_heap_release(tmp_cmdline);
}

}  // namespace

void kaslr_parse_memmap(const char* value) {
    // A value met when all four region slots are taken is not applied. A region it would reserve
    // cannot be kept free, though, so physical placement is refused just as for a fifth region
    // inside one value (otherwise the kernel could land on memory the user reserved).
    const bool slots_full = memmap_region_count >= MEMMAP_REGION_CAPACITY;
    const char* item = value;
    for (;;) {
        if (strncmp(item, "exactmap", 8) == 0) return;
        const char* after;
        u64 size = parse_size_suffix(item, &after);
        if (after == item) return;

        // "@" names usable memory: nothing to keep free. A region mark with start 0 is a limit.
        u64 start = is_region_mark(*after) ? parse_size_suffix(after + 1, nullptr) : 0;
        if (start != 0 && slots_full) {
            memmap_overflow = true;
            return;
        }
        if (start != 0) {
            avoid_list[AVOID_MEMMAP_FIRST + memmap_region_count] = {start, size};
            ++memmap_region_count;
        } else if (*after != '@' && !slots_full) {
            lower_memory_limit(size);
        }

        const char* comma = strchr(item, ',');
        if (!comma) return;
        if (!slots_full && memmap_region_count >= MEMMAP_REGION_CAPACITY) {
            memmap_overflow = true;
            return;
        }
        item = comma + 1;
    }
}

void kaslr_scan_options(char* text) {
    char* args = text;
    while (*args) {
        char* param;
        char* value;
        args = split_next_param(args, &param, &value);
        if (!value) {
            if (strcmp(param, "--") == 0) return;
            continue;
        }
        if (strcmp(param, "memmap") == 0) {
            kaslr_parse_memmap(value);
        } else if (strstr(param, "hugepages")) {
            handle_hugepages_option(param, value);
        } else if (strcmp(param, "mem") == 0) {
            if (!handle_mem_option(value)) return;
        }
    }
}

void kaslr_place_kernel(boot_info_page* boot_page, u64 input, u64* output, u64 output_size, u64* virtual_base) {
    if (cmdline_has_option("nokaslr")) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_info_page& page = *boot_page;
    page.hdr.loader_flags |= LOADER_FLAG_RANDOMISED;
    memory_limit = five_level_paging ? MEMORY_LIMIT_5_LEVEL : MEMORY_LIMIT_4_LEVEL;

    fill_fixed_avoid_slots(page, input, *output);
    if (u64 cmdline = boot_cmdline_address()) scan_command_line(cmdline);
    immovable_range_count = collect_immovable_ranges();

    u64 chosen;
    if (find_random_physical_address(page, *output, output_size, &chosen)) {
        if (chosen != *output) *output = chosen;
    } else {
        boot_warn("Physical KASLR disabled: no suitable memory region!");
    }
    *virtual_base = random_virtual_base(output_size);
}

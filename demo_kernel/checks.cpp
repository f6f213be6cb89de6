// The demo kernel's checks of what it received (see checks.h).
#include "demo_kernel/checks.h"

#include "include/efi/kernel_tables.h"

namespace {

// Compares the raw bytes, so two GUIDs match only when all sizeof(EFI_GUID) bytes agree.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b) {
    const u8* x = reinterpret_cast<const u8*>(&a);
    const u8* y = reinterpret_cast<const u8*>(&b);
    for (u64 i = 0; i < sizeof(EFI_GUID); ++i)
        if (x[i] != y[i]) return false;
    return true;
}

bool is_usable(const e820_record& r) { return r.type == AddressRangeMemory && r.size != 0; }

// A range whose last byte would lie beyond 2^64 - 1 is as wrong as an overlap.
bool wraps(const e820_record& r) { return r.size != 0 && r.size - 1 > ~r.start; }

// Compares inclusive last bytes, so touching ranges do not overlap: 0x1000 + 0x1000 ends at
// 0x1fff, below a neighbour at 0x2000. The sums are only meaningful for ranges that pass wraps,
// which the caller must test first. An empty range overlaps nothing, and its size - 1 would
// underflow.
bool overlap(const e820_record& a, const e820_record& b) {
    if (a.size == 0 || b.size == 0) return false;
    return a.start <= b.start + (b.size - 1) && b.start <= a.start + (a.size - 1);
}

// RAM as the kernel counts it in a firmware memory map: every type that is free once the boot
// services are gone, unless it is set aside for a specific purpose.
bool is_ram_descriptor(const EFI_MEMORY_DESCRIPTOR& d) {
    bool ram_type = d.Type == EfiLoaderCode || d.Type == EfiLoaderData || d.Type == EfiBootServicesCode ||
                    d.Type == EfiBootServicesData || d.Type == EfiConventionalMemory ||
                    d.Type == EfiUnacceptedMemoryType;
    // Memory with the specific-purpose attribute is left out even when its type is one of those
    // above.
    return ram_type && !(d.Attribute & EFI_MEMORY_SP);
}

// The records of the page's table and of the extension node, and the bytes of usable memory
// they describe.
void count_memory_records(const boot_info_page& info, u64* records, u64* usable) {
    *records = info.memory_table_count;
    *usable = 0;
    // The stored count may exceed the array, so reading stops at the capacity while *records keeps
    // the count as stored.
    for (u32 i = 0; i < info.memory_table_count && i < MEMORY_TABLE_CAPACITY; ++i)
        if (info.memory_table[i].type == AddressRangeMemory) *usable += info.memory_table[i].size;
    // The extension nodes hang in a list linked by address, where 0 marks the end; nodes of other
    // types are passed over.
    for (u64 at = info.hdr.boot_data_head; at != 0;) {
        const auto* node = reinterpret_cast<const boot_data_node*>(at);
        if (node->type == NODE_MEMORY_TABLE_EXTENSION) {
            const auto* extra = reinterpret_cast<const e820_record*>(node->data);
            // The division rounds down, so a partial record at the end of the node is ignored.
            for (u32 i = 0; i < node->length / sizeof(e820_record); ++i) {
                ++*records;
                if (extra[i].type == AddressRangeMemory) *usable += extra[i].size;
            }
        }
        at = node->next;
    }
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 0x1 and low 0x80000000 give 0x180000000.
u64 handoff_memory_map(const firmware_handoff& h) { return u64(h.memory_map_high) << 32 | h.memory_map_low; }

// The stub's own promise: the map it installed is the one the block names, stride and size alike.
bool check_installed_map(const boot_info_page& info, const witness_reporter& r) {
    const firmware_handoff& h = info.firmware;
    const auto* map = static_cast<const efi_memory_map_snapshot*>(witness_firmware_table(info, MEMORY_MAP_TABLE_GUID));
    // The null test comes first because the other comparisons read through map; a table that was
    // not found thus fails the check.
    return r.check(map && reinterpret_cast<u64>(map->descriptors) == handoff_memory_map(h) &&
                       map->memory_map_size == h.memory_map_bytes && map->descriptor_size == h.map_descriptor_size,
                   "final memory map installed as the hand-off block names it");
}

// Whoever left the firmware: the memory table it built holds the map's RAM, in no more ranges
// than the map has descriptors (merging may only shrink their number).
bool check_table_against_map(const boot_info_page& info, const witness_reporter& r) {
    const firmware_handoff& h = info.firmware;
    u64 descriptors = handoff_memory_map(h);
    // The order matters: the stride is known to be at least one descriptor, hence not zero, before
    // it divides the map's size.
    if (!r.check(descriptors != 0 && h.map_descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) &&
                     h.memory_map_bytes % h.map_descriptor_size == 0 && h.memory_map_bytes != 0,
                 "hand-off block names a final memory map"))
        return false;
    // Exact after the check above: 4800 bytes with a stride of 48 are 100 descriptors.
    u64 count = h.memory_map_bytes / h.map_descriptor_size;
    u64 ram_bytes = 0;
    for (u64 i = 0; i < count; ++i) {
        // Steps by the stride the block names, not by sizeof: firmware may use larger descriptors
        // than this structure, and plain array indexing would then land inside the wrong entry.
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(descriptors + i * h.map_descriptor_size);
        if (is_ram_descriptor(*d)) ram_bytes += d->NumberOfPages * EFI_PAGE_SIZE;
    }
    u64 records = 0, usable = 0;
    count_memory_records(info, &records, &usable);
    // The range count covers records of every type, extension nodes included, while the byte total
    // covers usable ones only. The totals are compared only once the count has passed.
    return r.check(records >= 1 && records <= count, "memory table has no more ranges than the final map") &&
           r.check(usable == ram_bytes, "memory table holds exactly the final map's RAM");
}

}  // namespace

firmware_road witness_firmware_road(const boot_info_page& info) {
    u32 signature = info.firmware.firmware_signature;
    if (signature == FIRMWARE_SIGNATURE_32) return firmware_road::firmware_32bit;
    if (signature != FIRMWARE_SIGNATURE_64) return firmware_road::none;
    // The loader kind alone decides for the stub, even when its table is absent. Such a page then
    // fails in check_installed_map instead of being taken for a loader's.
    if (info.hdr.loader_kind == LOADER_KIND_EFI_STUB || witness_firmware_table(info, MEMORY_MAP_TABLE_GUID))
        return firmware_road::stub;
    return firmware_road::loader;
}

const void* witness_firmware_table(const boot_info_page& info, EFI_GUID guid) {
    const firmware_handoff& h = info.firmware;
    if (h.firmware_signature != FIRMWARE_SIGNATURE_64) return nullptr;
    auto* system_table = reinterpret_cast<const EFI_SYSTEM_TABLE*>(u64(h.system_table_high) << 32 | h.system_table_low);
    // A null system table makes the loop run zero times, which gives the same null result as a
    // GUID that is not found.
    for (u64 i = 0; system_table && i < system_table->NumberOfTableEntries; ++i) {
        const EFI_CONFIGURATION_TABLE& entry = system_table->ConfigurationTable[i];
        if (same_guid(entry.VendorGuid, guid)) return entry.VendorTable;
    }
    return nullptr;
}

bool witness_loader_header(const boot_info_page& info, const witness_reporter& r) {
    if (info.hdr.loader_kind == LOADER_KIND_EFI_STUB) {
        r.skipped("loader header signature", "the EFI stub's own page copies no loader header field");
        return true;
    }
    return r.check(info.hdr.header_magic == LOADER_HEADER_MAGIC, "loader header signature");
}

bool witness_command_line(const boot_info_page& info, char text[WITNESS_CMDLINE_BYTES], const witness_reporter& r) {
    // Set before the first check, so that text is a valid empty string even when the command line
    // is missing.
    text[0] = 0;
    const char* given = reinterpret_cast<const char*>(boot_cmdline_physical(info));
    if (!r.check(given != nullptr, "command line present")) return false;
    u32 length = 0;
    // Stops at 2047 characters at most, which leaves the last of the 2048 bytes of text for the
    // NUL.
    while (length < CMDLINE_MAX_LENGTH && given[length] != 0) {
        text[length] = given[length];
        ++length;
    }
    text[length] = 0;
    // A line of exactly 2047 characters passes here, with its NUL found at index 2047.
    if (given[length] == 0) return r.check(true, "command line NUL-terminated within the bytes the kernel reads");
    // A loader may pass more than the header's limit (QEMU's own loader does): the kernel reads
    // its first CMDLINE_MAX_LENGTH bytes, as the image's own scans do, and nothing beyond.
    static_assert(CMDLINE_MAX_LENGTH == 2047, "the message names the limit");
    r.skipped("command line NUL-terminated within the bytes the kernel reads",
              "the loader passed a longer line; its first 2047 bytes are taken");
    return true;
}

bool witness_memory_table(const boot_info_page& info, const witness_reporter& r) {
    u32 count = info.memory_table_count;
    // Must precede the loops below, which index the table by this count without a further bound.
    if (!r.check(count >= 1 && count <= MEMORY_TABLE_CAPACITY, "memory table holds 1 to 128 ranges")) return false;
    const e820_record* table = info.memory_table;
    bool usable = false, sound = true;
    for (u32 i = 0; i < count; ++i) {
        usable |= is_usable(table[i]);
        // All ranges are tested for wrapping before any pair is compared, because overlap relies
        // on it. Start 0xfffffffffffff000 with size 0x1000 still fits; size 0x1001 wraps, and is
        // reported under the overlap check's name.
        sound &= !wraps(table[i]);
    }
    if (!r.check(usable, "memory table has a usable range")) return false;
    // Compares each pair once, whatever the types, and both loops stop at the first overlap.
    for (u32 i = 0; i < count && sound; ++i)
        for (u32 j = i + 1; j < count && sound; ++j) sound = !overlap(table[i], table[j]);
    return r.check(sound, "memory table ranges do not overlap");
}

// Moves at to the end of whichever usable range contains it, and repeats the pass because the
// table need not be sorted. With 0x2000-0x3000 listed before 0x1000-0x2000, a query for [0x1000,
// 0x3000) reaches 0x2000 in the first pass and 0x3000 in the second. A pass without progress means
// a gap and ends the search. An empty query succeeds without a look at the table.
bool witness_in_usable_memory(const boot_info_page& info, u64 start, u64 end) {
    u64 at = start;
    u32 count = boot_memory_table_count(info);
    for (bool advanced = true; at < end && advanced;) {
        advanced = false;
        for (u32 i = 0; i < count; ++i) {
            const e820_record& r = info.memory_table[i];
            // Testing r.start <= at first keeps the subtraction from underflowing, and comparing
            // the distance with the size avoids computing the range's end.
            if (is_usable(r) && r.start <= at && at - r.start < r.size) {
                at = r.start + r.size;
                advanced = true;
            }
        }
    }
    return at >= end;
}

// Sums the page's own table only; unlike count_memory_records, it does not follow the extension
// nodes.
u64 witness_usable_bytes(const boot_info_page& info) {
    u64 total = 0;
    u32 count = boot_memory_table_count(info);
    for (u32 i = 0; i < count; ++i)
        if (is_usable(info.memory_table[i])) total += info.memory_table[i].size;
    return total;
}

bool witness_initrd_size(const boot_info_page& info, u64 expected_size, const witness_reporter& r) {
    u64 size = boot_initrd_size(info);
    // With no initrd expected only the size counts; the address may be anything.
    if (expected_size == 0) return r.check(size == 0, "no initrd as demo.initrd_size=0 expects");
    return r.check(size == expected_size && boot_initrd_address(info) != 0, "initrd as demo.initrd_size expects");
}

bool witness_firmware_handover(const boot_info_page& info, const witness_reporter& r) {
    switch (witness_firmware_road(info)) {
    case firmware_road::none:
        r.skipped("firmware hand-off", "no firmware hand-off block: the firmware was a BIOS");
        return true;
    case firmware_road::firmware_32bit:
        r.skipped("firmware hand-off", "a 32-bit firmware's tables are not read by this kernel");
        return true;
    case firmware_road::stub:
        r.note("firmware left by", "the EFI stub");
        // The table is compared with the map only after the installed map has proved to be the one
        // the block names.
        return check_installed_map(info, r) && check_table_against_map(info, r);
    case firmware_road::loader:
        r.note("firmware left by", "a loader (no final memory map table of the stub)");
        r.skipped("final memory map installed as the hand-off block names it",
                  "the loader left the firmware itself and names its own map");
        return check_table_against_map(info, r);
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return r.check(false, "firmware road known");
}

bool witness_colour_layout(const screen_description& s, const witness_reporter& r) {
    constexpr u8 DAC_NARROW_BITS = 6;
    constexpr u8 DAC_WIDE_BITS = 8;
    if (witness_is_palette_mode(s)) {
        // Red serves as the reference: it must be 6 or 8, and the other three widths must equal
        // it.
        u8 dac = s.red_mask_size;
        return r.check((dac == DAC_NARROW_BITS || dac == DAC_WIDE_BITS) && s.green_mask_size == dac &&
                           s.blue_mask_size == dac && s.reserved_mask_size == dac && s.red_field_position == 0 &&
                           s.green_field_position == 0 && s.blue_field_position == 0 &&
                           s.reserved_field_position == 0,
                       "palette colour layout gives the DAC width");
    }
    const u8 fields[4][2] = {{s.red_mask_size, s.red_field_position}, {s.green_mask_size, s.green_field_position},
                             {s.blue_mask_size, s.blue_field_position},
                             {s.reserved_mask_size, s.reserved_field_position}};
    u64 used = 0;
    // Red, green and blue must each have a width, but the reserved field may have none and is then
    // skipped below.
    bool fits = s.red_mask_size && s.green_mask_size && s.blue_mask_size;
    for (const auto& f : fields) {
        if (f[0] == 0) continue;
        // Bounds the width before it is used as a shift count. The sum is computed as int, so two
        // byte values cannot wrap: 8 bits at position 24 fit a 32-bit pixel but not a 24-bit one.
        if (f[0] > 32 || f[0] + f[1] > s.frame_depth) {
            fits = false;
            break;
        }
        u64 mask = ((u64(1) << f[0]) - 1) << f[1];
        // used gathers the bits taken so far. In a 5:6:5 pixel red is 0xf800, green 0x7e0 and blue
        // 0x1f, which share nothing; green at position 6 would be 0xfc0 and collide with red at
        // bit 11.
        fits &= (used & mask) == 0;
        used |= mask;
    }
    return r.check(fits, "colour layout fits the pixel");
}

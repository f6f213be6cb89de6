// Memory acceptance: the platform dispatch, the bitmap operations, the unpacker's lookup of the
// firmware's table and the acceptance of marked units, and the stub's marking of the final map.
#include "boot/coco/accept.h"

#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/coco/tdx.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/string.h"

unaccepted_memory_table* active_unaccepted_table;
bool tdx_checked;
bool tdx_detected;

namespace {

constexpr u64 word_mask_from(u64 bit) { return ~u64(0) << (bit % 64); }

u8* table_bitmap(unaccepted_memory_table* table) { return table->bitmap; }

// The bitmap is handled as little-endian u64 words, but every access goes through its bytes:
// a table has any length in bytes (one byte is common) and any alignment, so a word is read
// only as far as the bitmap reaches and written only in the bytes its mask touches.
u64 load_word(const u8* bitmap, u64 word, u64 bytes) {
    u64 value = 0;
    for (u64 i = 0; i < 8 && word * 8 + i < bytes; ++i) value |= u64(bitmap[word * 8 + i]) << (8 * i);
    return value;
}

template <bool set>
void bits_write_range(u8* bitmap, u32 first, u32 count) {
    if (count == 0) return;
    u64 last = u64(first) + count - 1;
    u64 first_word = first / 64, last_word = last / 64;
    u64 tail = ~u64(0) >> (63 - last % 64);
    for (u64 w = first_word; w <= last_word; ++w) {
        u64 mask = ~u64(0);
        if (w == first_word) mask &= word_mask_from(first);
        if (w == last_word) mask &= tail;
        for (u64 i = 0; i < 8; ++i) {
            u8 byte_mask = u8(mask >> (8 * i));
            if (byte_mask == 0) continue;
            if (set)
                bitmap[w * 8 + i] |= byte_mask;
            else
                bitmap[w * 8 + i] &= u8(~byte_mask);
        }
    }
}

// invert: the search for clear bits runs on the complement.
template <bool invert>
u64 bits_find(const u8* bitmap, u64 size, u64 from) {
    if (from >= size) return size;
    u64 bytes = (size + 7) / 8, words = (size + 63) / 64;
    u64 w = from / 64;
    u64 value = (invert ? ~load_word(bitmap, w, bytes) : load_word(bitmap, w, bytes)) & word_mask_from(from);
    while (value == 0) {
        if (++w >= words) return size;
        value = invert ? ~load_word(bitmap, w, bytes) : load_word(bitmap, w, bytes);
    }
    u64 found = w * 64 + u64(__builtin_ctzll(value));
    return found < size ? found : size;
}

bool running_in_trust_domain() {
    if (!tdx_checked) {
        u32 eax, ebx, ecx, edx;
        cpuid_subleaf(CPUID_LEAF_TDX, 0, &eax, &ebx, &ecx, &edx);
        u32 words[3] = {ebx, edx, ecx};
        tdx_detected = memcmp(words, TDX_IDENTIFICATION, 12) == 0;
        tdx_checked = true;
    }
    return tdx_detected;
}

}  // namespace

void bits_set_range(u8* bitmap, u32 first, u32 count) { bits_write_range<true>(bitmap, first, count); }
void bits_clear_range(u8* bitmap, u32 first, u32 count) { bits_write_range<false>(bitmap, first, count); }
u64 bits_find_set(const u8* bitmap, u64 size, u64 from) { return bits_find<false>(bitmap, size, from); }
u64 bits_find_clear(const u8* bitmap, u64 size, u64 from) { return bits_find<true>(bitmap, size, from); }

void accept_physical_range(u64 start, u64 end) {
    if (running_in_trust_domain()) {
        if (!tdx_accept_range(start, end)) boot_fatal_format("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_guest_present()) {
        snp_accept_range(start, end);
        return;
    }
    boot_fatal("Cannot accept memory: unknown platform\n");
}

bool unaccepted_table_locate(const boot_info_page* page) {
    if (boot_firmware_kind(page) == FIRMWARE_ABSENT) return false;
    u64 config_table;
    u32 count;
    if (firmware_config_table(page, &config_table, &count) != 0) {
        boot_warn("EFI config table not found.");
        return false;
    }
    u64 address = firmware_table_by_guid(page, config_table, count, UNACCEPTED_MEMORY_TABLE_GUID);
    if (address == 0) return false;
    auto* table = phys_as<unaccepted_memory_table>(address);
    if (table->version != UNACCEPTED_MEMORY_TABLE_VERSION) boot_fatal("Unknown version of unaccepted memory table\n");
    active_unaccepted_table = table;
    return true;
}

void accept_pending_range(u64 start, u64 size) {
    unaccepted_memory_table* table = active_unaccepted_table;
    u64 end = start + size;
    if (!table || end < table->base_address || table->unit_bytes == 0) return;
    u64 base = table->base_address, unit = table->unit_bytes;
    u64 first = ((start > base ? start : base) - base) / unit;
    u64 covered = table->bitmap_bytes * 8 * unit;
    u64 limit = end - base < covered ? end - base : covered;
    u64 units = (limit + unit - 1) / unit;
    u8* bitmap = table_bitmap(table);
    for (;;) {
        u64 run = bits_find_set(bitmap, units, first);
        if (run >= units) return;
        u64 run_end = bits_find_clear(bitmap, units, run + 1);
        accept_physical_range(base + run * unit, base + run_end * unit);
        bits_clear_range(bitmap, u32(run), u32(run_end - run));
        first = run_end + 1;
    }
}

void efi_defer_range_acceptance(u64 start, u64 end) {
    unaccepted_memory_table* table = active_unaccepted_table;
    // Without a table (a final map that gained unaccepted memory the first map did not show)
    // nothing can be recorded: the range is accepted whole.
    u64 unit = table ? table->unit_bytes : 0;
    if (!table || unit == 0 || end - start < 2 * unit) {
        accept_physical_range(start, end);
        return;
    }
    if (start & (unit - 1)) {
        u64 boundary = (start + unit - 1) & ~(unit - 1);
        accept_physical_range(start, boundary);
        start = boundary;
    }
    if (end & (unit - 1)) {
        u64 boundary = end & ~(unit - 1);
        accept_physical_range(boundary, end);
        end = boundary;
    }
    u64 base = table->base_address;
    if (start < base) {
        accept_physical_range(start, base < end ? base : end);
        start = base;
        if (end < base) return;
    }
    u64 covered_end = base + table->bitmap_bytes * 8 * unit;
    if (end > covered_end) {
        u64 from = start > covered_end ? start : covered_end;
        accept_physical_range(from, end);
        end = from;
    }
    bits_set_range(table_bitmap(table), u32((start - base) / unit), u32((end - start) / unit));
}

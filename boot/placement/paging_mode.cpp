// The switch between 4-level and 5-level paging on the legacy and handover paths.
#include "boot/placement/paging_mode.h"

#include "boot/core/cmdline.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/sev_status.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "boot/placement/bios_data_area.h"
#include "include/image_layout.h"
#include "include/page_table.h"
#include "include/x86.h"

// Written before the image copies itself, read by the copy.
BOOT_SURVIVES_COPY u32 five_level_paging = 0;

namespace {

// The area lies between 128 KiB and the top of conventional memory (0x9f000, below the EBDA
// that a firmware usually keeps in the last KiB of 640 KiB).
constexpr u64 LOW_MEMORY_FLOOR = 0x20000;
constexpr u64 LOW_MEMORY_TOP = 0x9f000;

// Entry 0 of a temporary 5th-level table: the current 4-level table, as the new 4th level.
constexpr u64 TEMPORARY_TOP_ENTRY_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_USER | PTE_ACCESSED | PTE_DIRTY;
static_assert(TEMPORARY_TOP_ENTRY_FLAGS == 0x67);

// The area's contents while it holds the trampoline; restored after the switch.
u8 trampoline_save_buffer[TRAMPOLINE_AREA_SIZE];
// sanitise_boot_info's work page.
boot_info_page sanitise_scratch;

u64 table_address_of(u64 value) { return value & phys_addr_mask & ~cbit_mask & ~PAGE_OFFSET_MASK; }

u64 ebda_or_base_bound() {
    u64 base = u64(bda_word(BDA_BASE_MEMORY_KIB)) * 1024;
    u64 ebda = bda_ebda_address();
    if (base < LOW_MEMORY_FLOOR || base > LOW_MEMORY_TOP) base = LOW_MEMORY_TOP;
    return ebda > LOW_MEMORY_FLOOR && ebda < base ? ebda : base;
}

}  // namespace

bool five_level_paging_wanted() {
    if (cmdline_has_option("no5lvl") != 0) return false;
    if (hw_cpuid(0, 0).eax <= 6) return false;
    return (hw_cpuid(CPUID_LEAF_EXTENDED_FEATURES, 0).ecx & CPUID_7_ECX_LA57) != 0;
}

u64 trampoline_area_bound(const boot_info_page& page) {
    bool firmware = boot_firmware_kind(&page) != FIRMWARE_ABSENT;
    return align_down(firmware ? LOW_MEMORY_TOP : ebda_or_base_bound(), SZ_4K);
}

u64 trampoline_area_choose(const boot_info_page& page) {
    u64 bound = trampoline_area_bound(page);
    u32 count = boot_memory_table_count(page);
    for (u32 i = count; i-- > 0;) {
        const e820_record& record = page.memory_table[i];
        if (record.start >= bound || record.type != AddressRangeMemory) continue;
        u64 end = record.start + record.size;
        u64 top = align_down(end < bound ? end : bound, SZ_4K);
        if (top - TRAMPOLINE_AREA_SIZE < record.start) continue;
        return top < TRAMPOLINE_AREA_SIZE ? bound - TRAMPOLINE_AREA_SIZE : top - TRAMPOLINE_AREA_SIZE;
    }
    return bound - TRAMPOLINE_AREA_SIZE;
}

void trampoline_install(u64 area) {
    u64 code = area + TRAMPOLINE_CODE_OFFSET;
    memcpy(phys_as<u8>(code), paging_mode_trampoline, PAGING_TRAMPOLINE_COPY_SIZE);
    u8* target = phys_as<u8>(code + paging_mode_trampoline_jump_field);
    u32 value;
    memcpy(&value, target, sizeof value);
    value += u32(code);
    memcpy(target, &value, sizeof value);
}

void trampoline_fill_top_table(u64 area, bool five_level) {
    u64 current_top = table_address_of(hw_read_cr3());
    u64* table = phys_as<u64>(area);
    if (five_level)
        table[0] = current_top | TEMPORARY_TOP_ENTRY_FLAGS;
    else
        memcpy(table, phys_as<const u8>(table_address_of(phys_as<const u64>(current_top)[0])), PAGE_TABLE_BYTES);
}

void select_paging_mode(boot_info_page* page, u64 spare_table) {
    if (page->sanitise_sentinel != 0) sanitise_boot_info(page, &sanitise_scratch);
    active_boot_info = page;

    bool wanted = five_level_paging_wanted();
    if (wanted) five_level_paging = 1;
    if (((hw_read_cr4() & CR4_LA57) != 0) == wanted) return;

    u64 area = trampoline_area_choose(*page);
    u8* low = phys_as<u8>(area);
    memcpy(trampoline_save_buffer, low, TRAMPOLINE_AREA_SIZE);
    memset(low, 0, TRAMPOLINE_AREA_SIZE);
    trampoline_install(area);
    trampoline_fill_top_table(area, wanted);

    hw_run_paging_trampoline(area + TRAMPOLINE_CODE_OFFSET, area);

    memcpy(phys_as<u8>(spare_table), low, PAGE_TABLE_BYTES);
    hw_write_cr3(spare_table);
    memcpy(low, trampoline_save_buffer, TRAMPOLINE_AREA_SIZE);
}

// The paging-depth switch from the stub (see efi_paging.h).
#include "efi_stub/efi_paging.h"

#include "boot/coco/sev.h"
#include "include/boot_gdt_layout.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/paging_mode.h"
#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_protect.h"
#include "efi_stub/efi_services.h"
#include "include/page_table.h"
#include "include/x86.h"

u64 efi_trampoline;

// The code segments of boot_gdt, marked accessed, in its slots.
alignas(8) const u64 efi_switch_gdt[3] = {
    0, BOOT_GDT_CS32_DESCRIPTOR | u64(SEG_ACCESS_ACCESSED) << 40, BOOT_GDT_CS64_DESCRIPTOR | u64(SEG_ACCESS_ACCESSED) << 40};
static_assert(TRAMPOLINE_CS32 / 8 == 1 && TRAMPOLINE_CS64 / 8 == 2);

namespace {

// The entry of the temporary top-level table.
constexpr u64 TOP_TABLE_ENTRY_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_USER | PTE_ACCESSED | PTE_DIRTY;
static_assert(TOP_TABLE_ENTRY_FLAGS == 0x67);
constexpr u64 TRAMPOLINE_ALLOCATION = 0x2000;
constexpr u64 TRAMPOLINE_TABLE_OFFSET = 0x1000;
constexpr u8 NOP_FILL = 0x90;
constexpr u64 BELOW_4G = 0xffffffff;

bool processor_has_la57() {
    if (hw_cpuid(0, 0).eax < CPUID_LEAF_EXTENDED_FEATURES) return false;
    return (hw_cpuid(CPUID_LEAF_EXTENDED_FEATURES, 0).ecx & CPUID_7_ECX_LA57) != 0;
}

// The trampoline code without the jump field that follows it, NOP fill to the end of the
// page, and the far jump made absolute for this copy.
void install_trampoline(u64 page) {
    u8* code = phys_as<u8>(page);
    memcpy(code, paging_mode_trampoline, PAGING_TRAMPOLINE_CODE_SIZE);
    memset(code + PAGING_TRAMPOLINE_CODE_SIZE, NOP_FILL, SZ_4K - PAGING_TRAMPOLINE_CODE_SIZE);
    u32 target;
    memcpy(&target, code + paging_mode_trampoline_jump_field, sizeof target);
    target += u32(page);
    memcpy(code + paging_mode_trampoline_jump_field, &target, sizeof target);
}

u64 table_address(u64 value) { return value & phys_addr_mask & ~cbit_mask & ~PAGE_OFFSET_MASK; }

// Filled where it is used: a pointer built as one constant would hold the link-time address.
descriptor_pointer switch_gdt_pointer;

void load_switch_gdt() {
    switch_gdt_pointer.limit = u16(sizeof efi_switch_gdt - 1);
    switch_gdt_pointer.base = reinterpret_cast<uptr>(efi_switch_gdt);
    hw_lgdt(&switch_gdt_pointer);
}

}  // namespace

EFI_STATUS efi_setup_5level_paging() {
    if (!efi_firmware_is_64bit()) return EFI_SUCCESS;
    if (!processor_has_la57()) return EFI_SUCCESS;
    u64 page = 0;
    EFI_STATUS status = efi_allocate_pages_below(TRAMPOLINE_ALLOCATION, &page, BELOW_4G);
    if (status != EFI_SUCCESS) return status;
    install_trampoline(page);
    efi_trampoline = page;
    (void)efi_protect_code_range(page, SZ_4K);
    return EFI_SUCCESS;
}

void efi_switch_paging_mode() {
    bool la57 = (hw_read_cr4() & CR4_LA57) != 0;
    // Switched only when 5-level paging is off and allowed, or on and forbidden.
    if (bool(efi_no5lvl) != la57) return;
    if (efi_trampoline == 0) return;

    u64 table = efi_trampoline + TRAMPOLINE_TABLE_OFFSET;
    u64 top = table_address(hw_read_cr3());
    u64 next_top;
    if (!la57) {
        u64* entries = phys_as<u64>(table);
        memset(entries, 0, SZ_4K);
        entries[0] = top | TOP_TABLE_ENTRY_FLAGS;
        next_top = table;
    } else {
        // The trampoline loads CR3 in 32-bit mode: the 4th-level table must lie below 4 GiB.
        next_top = table_address(phys_as<u64>(top)[0]);
        if (next_top > BELOW_4G) {
            memcpy(phys_as<u8>(table), phys_as<u8>(next_top), SZ_4K);
            next_top = table;
        }
    }
    // Nothing may interrupt the trampoline: its 32-bit part runs with paging off, where the
    // firmware's interrupt table means nothing. The kernel is entered with interrupts off too.
    hw_write_flags(hw_read_flags() & ~RFLAGS_IF);
    load_switch_gdt();
    hw_run_paging_trampoline(efi_trampoline, next_top);
}

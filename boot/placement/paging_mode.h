// The paging depth the kernel is entered with: 5-level paging when the processor has it and
// the command line does not say "no5lvl", 4-level paging otherwise, whatever the loader left.
#pragma once

#include "boot/placement/paging_trampoline_layout.h"
#include "include/boot_info.h"
#include "include/types.h"

// Physical-address bits of a page-table entry (52 bits, without the encryption bit once the
// identity maps are built): the identity maps narrow it, the switch reads it.
extern u64 phys_addr_mask;

// 1 when 5-level paging is (or is about to be) in force. Set before the image copies itself,
// so it lives in copied data.
extern u32 five_level_paging;

// The block that switches the depth, and the u16 that gives the offset of its far-jump target
// (copiers read it instead of hard-wiring the offset).
extern "C" const u8 paging_mode_trampoline[PAGING_TRAMPOLINE_COPY_SIZE];
extern "C" const u16 paging_mode_trampoline_jump_field;

// The trampoline area: temporary top-level table, then the copied trampoline.
constexpr u64 TRAMPOLINE_AREA_SIZE = 0x2000;
constexpr u64 TRAMPOLINE_CODE_OFFSET = 0x1000;

// Decides the depth, records it in five_level_paging and, when it differs from the one in
// force, switches through a copy of the trampoline below 1 MiB. On a switch CR3 ends up naming
// spare_table (a page of the image). Sanitises the page first when its sentinel asks for it.
extern "C" void select_paging_mode(boot_info_page* page, u64 spare_table);

// True when "no5lvl" is absent, a command line exists and the processor reports LA57.
bool five_level_paging_wanted();
// The 8 KiB below 640 KiB that the switch borrows: the highest usable piece of the memory
// table under the bound that the firmware signature or the BIOS data area gives.
u64 trampoline_area_bound(const boot_info_page& page);
u64 trampoline_area_choose(const boot_info_page& page);
// Copies the trampoline to area + 4 KiB and makes its far jump absolute.
void trampoline_install(u64 area);
// Fills the temporary top-level table at area for the switch to five_level (or to 4 levels).
void trampoline_fill_top_table(u64 area, bool five_level);

// The paging-depth switch of the EFI path: the kernel is entered straight from the stub, so the
// stub brings the processor into the depth the kernel gets (5-level paging when the processor
// has it and "no5lvl" is absent, 4-level paging otherwise) with paging_mode_trampoline.
#pragma once

#include "include/efi/base.h"
#include "include/types.h"

// Physical address of the 8 KiB trampoline allocation below 4 GiB (page 0: the trampoline
// code, page 1: the temporary top-level table); 0 when none was made.
extern u64 efi_trampoline;

// The GDT loaded for the switch: null, 32-bit code (TRAMPOLINE_CS32), 64-bit code
// (TRAMPOLINE_CS64). It stays loaded when the kernel is entered.
extern const u64 efi_switch_gdt[3];

// While the boot services run: on 64-bit firmware with an LA57-capable processor, obtains the
// two pages and installs the trampoline (allocation is impossible later). Runs before the
// options are parsed, so it does not look at "no5lvl".
[[nodiscard]] EFI_STATUS efi_setup_5level_paging();

// After the boot services are gone, just before the jump into the kernel: switches the depth
// when the one in force is not the one wanted and a trampoline exists.
void efi_switch_paging_mode();

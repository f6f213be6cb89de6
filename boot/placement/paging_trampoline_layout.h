/* Layout of paging_mode_trampoline, shared by its assembly (paging_trampoline.S, which checks
   every offset at assembly time) and the C++ code that copies and patches it. Preprocessor
   constants only, so that the assembler can include this file. */
#pragma once

#include "include/boot_gdt_layout.h"

/* Selectors the trampoline switches through: a 32-bit and a 64-bit code segment of the GDT in
   force (boot_gdt on the legacy paths, the stub's own GDT under UEFI). */
#define TRAMPOLINE_CS32 BOOT_CS32
#define TRAMPOLINE_CS64 BOOT_CS64

/* 64-bit entry, called with RDI = the new top-level table (below 4 GiB). */
#define PAGING_TRAMPOLINE_ENTRY 0x00
/* 64-bit return point, reached by the far jump at the end of the 32-bit part. */
#define PAGING_TRAMPOLINE_RETURN 0x1d
/* 32-bit part: paging off, new CR3, LME, CR4.LA57 toggled, paging on. */
#define PAGING_TRAMPOLINE_COMPAT 0x2f
/* The far jump's u32 target (blob-relative until the copier adds the copy's address) and
   its u16 selector. */
#define PAGING_TRAMPOLINE_JUMP_TARGET 0x60
#define PAGING_TRAMPOLINE_JUMP_SELECTOR 0x64
/* End of the code; the u16 paging_mode_trampoline_jump_field follows. */
#define PAGING_TRAMPOLINE_CODE_SIZE 0x66
/* The bytes the legacy path copies: code, jump field and zero fill. */
#define PAGING_TRAMPOLINE_COPY_SIZE 0xa0

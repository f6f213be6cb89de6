// Constants both ways into long mode share: the legacy entry (boot/entry) and the EFI stub's
// mixed mode (efi_stub/efi_mixed.S), which leaves and re-enters long mode around every 32-bit
// firmware call. Only macros, so that assembly can include it; boot/entry/entry_layout_check.cpp
// holds the page offsets to the C++ records.
#pragma once

// Selectors of boot_gdt.
#define BOOT_CS32 0x08
#define BOOT_CS64 0x10
#define BOOT_DS 0x18
#define BOOT_TSS 0x20
#define BOOT_GDT_LIMIT 0x2f

// Offsets inside the boot information page.
#define BOOT_INFO_OUTPUT_ALIGNMENT 0x230   // hdr.output_alignment
#define BOOT_INFO_UNPACK_AREA_SIZE 0x260   // hdr.unpack_area_size

// Control registers and model-specific registers (Intel SDM vol. 3, 2.5 and 2.2.1; AMD APM
// vol. 2, 3.1.7).
#define CR4_PAE 0x20
#define CR4_KEEP_MASK 0x1060               // PAE, MCE and LA57 survive the 64-bit entry
#define CR0_LONG_MODE_VALUE 0x80050033     // PG, AM, WP, NE, ET, MP, PE
#define MSR_EFER 0xc0000080
#define EFER_LME 0x100

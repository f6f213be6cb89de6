// Constants both ways into long mode share: the legacy entry (boot/entry) and the EFI stub's
// mixed mode (efi_stub/efi_mixed.S), which leaves and re-enters long mode around every 32-bit
// firmware call. Only macros, so that assembly can include it; boot/entry/entry_layout_check.cpp
// holds the page offsets to the C++ records.
#pragma once

// Selectors of boot_gdt, and the registers (control registers, EFER).
#include "include/boot_gdt_layout.h"
#include "include/x86.h"

// Offsets inside the boot information page.
#define BOOT_INFO_OUTPUT_ALIGNMENT 0x230   // hdr.output_alignment
#define BOOT_INFO_UNPACK_AREA_SIZE 0x260   // hdr.unpack_area_size

// The CR4 bits that survive the 64-bit entry: PAE, MCE and LA57.
#define CR4_KEEP_MASK (CR4_PAE | CR4_MCE | CR4_LA57)

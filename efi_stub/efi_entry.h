// The stub's 64-bit starts: the PE entry point and the 64-bit handover entry, up to the main
// routine.
#pragma once

#include "include/boot_info.h"
#include "include/efi/tables.h"
#include "include/types.h"

extern "C" {

// The image's AddressOfEntryPoint, called by 64-bit firmware (image handle in RCX, system table
// in RDX). Allocates and fills a boot information page, converts the load options into the
// command line and continues in efi_stub_entry; ends through efi_exit when that cannot be done.
[[noreturn]] void EFIAPI efi_application_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

// Reached from efi_handover_gate64 (efi_gates.S) with the loader's registers unchanged: clears
// the image's zero-initialised data, then efi_stub_entry with the three values as given.
[[noreturn]] void efi_handover_start(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, boot_info_page* page);

// The handover gates themselves (efi_gates.S); 64-bit loaders jump to the second one.
void efi_handover_gate32();
void efi_handover_gate64();

}  // extern "C"

// Layouts the mixed-mode assembly (efi_mixed.S) shares with C++: the 32-bit firmware's saved
// context and the argument frame of efi_call_firmware32. Only macros, so that assembly can
// include it; efi_mixed_layout_check.cpp holds them to the C++ records.
#pragma once

// efi_firmware32_context: what the 32-bit entry keeps of the firmware's environment.
#define FW32_GDT_DESCRIPTOR 0      // 10-byte slot: u16 limit, u32 base, 4 zero bytes
#define FW32_IDT_DESCRIPTOR 10     // the same for the IDTR
#define FW32_CODE_SELECTOR 20      // u16
#define FW32_DATA_SELECTOR 22      // u16: DS, ES, FS, GS and SS during a call
#define FW32_STACK_POINTER 24      // u32: ESP at the 32-bit entry
#define FW32_IMAGE_HANDLE 28       // u32
#define FW32_SYSTEM_TABLE 32       // u32
#define FW32_BOOT_INFO_ADDRESS 36  // u32: the handover caller's page, 0 on the .compat path
#define FW32_CONTEXT_BYTES 40

// efi_call_firmware32's frame on the stub's stack (below 4 GiB): the eight argument slots at
// the top, then the stub's own GDTR and IDTR as SGDT and SIDT store them in 64-bit mode.
#define CALL32_ARGUMENT_BYTES 32
#define CALL32_STUB_GDTR 32
#define CALL32_STUB_IDTR 48
#define CALL32_FRAME_BYTES 64

// The temporary boot information page the 32-bit entry lays on the firmware's stack for
// boot_entry_32 and its two values.
#define FW32_TEMPORARY_PAGE_BYTES 4096
#define FW32_TEMPORARY_OUTPUT_ALIGNMENT 0x1000

// EFI_UNSUPPORTED as 32-bit firmware sees it.
#define EFI_UNSUPPORTED_32 0x80000003

// CR0.PG and the other registers: include/x86.h.
#include "include/x86.h"

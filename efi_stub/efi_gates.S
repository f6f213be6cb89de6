// The handover gates: fixed places that boot loaders running on the firmware jump to with a
// boot information page of their own. A loader finds efi_handover_gate32 at the code start
// plus handover32_entry_offset and efi_handover_gate64 0x200 bytes after it (the image builder
// writes the offset, the link script checks the distance).

#include "efi_stub/efi_mixed_layout.h"

    .section .text.efi_handover_gates, "ax", @progbits
    .balign 16
    .code32
    // Entered by a 32-bit loader on 32-bit firmware, in 32-bit protected mode, with [esp] a
    // return address (never used), then the image handle, the system table and the loader's
    // boot information page. Clears the image's zero-initialised data, keeps the page's
    // address and continues in efi_entry32_common (efi_mixed.S). Never returns.
    .globl efi_handover_gate32
    .type efi_handover_gate32, @function
efi_handover_gate32:
    cld
    call 1f
1:  popl %ebp
    leal (image_zero_start - 1b)(%ebp), %edi
    movl $IMAGE_ZERO_SIZE, %ecx
    xorl %eax, %eax
    rep stosb
    addl $4, %esp
    popl %ecx
    popl %edx
    popl %eax
    movl %eax, (efi_firmware32_context + FW32_BOOT_INFO_ADDRESS - 1b)(%ebp)
    jmp efi_entry32_common
    .size efi_handover_gate32, . - efi_handover_gate32

    .org efi_handover_gate32 + 0x200, 0xcc
    .code64
    // Entered in 64-bit mode with RDI = image handle, RSI = system table, RDX = boot
    // information page: the argument registers of efi_handover_start, which is therefore
    // reached with nothing touched.
    .globl efi_handover_gate64
    .type efi_handover_gate64, @function
efi_handover_gate64:
    jmp     efi_handover_start
    .size efi_handover_gate64, . - efi_handover_gate64

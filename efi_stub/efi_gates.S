// The handover gates: fixed places that boot loaders running on the firmware jump to with a
// boot information page of their own. A loader finds efi_handover_gate32 at the code start
// plus handover32_entry_offset and efi_handover_gate64 0x200 bytes after it (the image builder
// writes the offset, the link script checks the distance).
//
// The 32-bit gate belongs to mixed mode, which this build does not contain: until it is built
// the gate only holds the place and stops the processor, so that the 64-bit gate keeps the
// distance loaders rely on.

    .section .text.efi_handover_gates, "ax", @progbits
    .balign 16
    .code32
    .globl efi_handover_gate32
    .type efi_handover_gate32, @function
efi_handover_gate32:
    cli
1:  hlt
    jmp     1b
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

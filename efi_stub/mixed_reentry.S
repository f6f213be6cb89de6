// Where boot_entry_32 continues on 32-bit UEFI firmware (firmware_is_64bit = 0). The mixed-mode
// stub is not part of this build: nothing clears firmware_is_64bit, so this is never reached;
// should it be, the processor stops here.
    .text
    .code64
    .globl efi_mixed_reentry64
efi_mixed_reentry64:
1:  hlt
    jmp 1b

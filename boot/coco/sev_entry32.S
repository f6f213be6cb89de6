// The 32-bit entry's confidential-guest steps. This build carries no SEV support for the
// 32-bit path yet: no #VC handler is installed, no encryption bit is reported, and there is
// nothing to verify, which is what a machine without memory encryption needs.
    .section .text.boot_entry32_coco, "ax"
    .code32
    .globl vc32_install_idt, cbit_position_query, cbit32_verify
vc32_install_idt:
    ret
// Returns the encryption bit's position in %eax, 0 when memory is not encrypted.
cbit_position_query:
    xorl %eax, %eax
    ret
cbit32_verify:
    ret

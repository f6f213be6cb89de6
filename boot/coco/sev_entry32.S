// The 32-bit entry's confidential-guest steps, in 32-bit protected mode without paging: the
// encryption bit's position, a #VC handler that serves CPUID by the GHCB MSR protocol (so that
// the entry's CPUID instructions work in SEV-ES guests) with the table it lives in, and the
// check that the entry's page tables really encrypt.
//
// The image runs wherever it was loaded: every routine that reaches the image's data takes the
// run-time code start B in %ebp, as boot_entry_32 holds it, and adds a link-time offset.
// All preserve every register but %eax, %ecx and %edx.

#include "boot/coco/sev_entry32_layout.h"

    .section .text.boot_entry32_coco, "ax"
    .code32
    .globl vc32_install_idt, vc32_cpuid_handler, cbit_position_query, cbit32_verify
    .globl cpuid32_msr_request, idt32_set_gate

// cbit_position_query: %eax = the encryption bit's position when SEV is active, else 0. The
// same bytes mean the same in 64-bit mode (no INC/DEC, pushes and pops pair up).
    .type cbit_position_query, @function
cbit_position_query:
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $CPUID_SEV_LEAF, %eax
    jb 1f
    movl $CPUID_SEV_LEAF, %eax
    cpuid
    testl $CPUID_SEV_EAX_SEV, %eax
    jz 1f
    // A processor may offer SEV without running an SEV guest: SEV_STATUS bit 0 decides.
    movl $SEV_STATUS_MSR_NUMBER, %ecx
    rdmsr
    testl $1, %eax
    jz 1f
    movl %ebx, %eax
    andl $CPUID_SEV_EBX_CBIT_MASK, %eax
    popl %ebx
    ret
1:  xorl %eax, %eax
    popl %ebx
    ret

// cpuid32_msr_request: asks the hypervisor for one CPUID register by the GHCB MSR protocol.
// In: %ecx = register index (0 EAX, 1 EBX, 2 ECX, 3 EDX), %ebx = leaf. Out: %eax = the value
// and the carry flag clear, or the carry flag set when the reply is not a CPUID reply (its
// bits 12-29 must be 0 as well).
    .type cpuid32_msr_request, @function
cpuid32_msr_request:
    movl %ecx, %eax
    shll $30, %eax
    orl $GHCB_MSR_CPUID_REQUEST, %eax
    movl %ebx, %edx
    movl $GHCB_MSR_NUMBER, %ecx
    wrmsr
    rep; vmmcall                        // VMGEXIT
    rdmsr
    andl $0x3fffffff, %eax
    cmpl $GHCB_MSR_CPUID_RESPONSE, %eax
    jne 1f
    movl %edx, %eax
    clc
    ret
1:  stc
    ret

// vc32_cpuid_handler: the #VC handler (the processor pushed EFLAGS, CS, EIP and the exit
// code). Emulates CPUID register by register; anything else, or a hypervisor answer that
// denies SEV, ends the guest.
    .type vc32_cpuid_handler, @function
vc32_cpuid_handler:
    pushl %eax                          // frame: 0 edx, 4 ecx, 8 ebx, 12 eax, 16 exit code
    pushl %ebx
    pushl %ecx
    pushl %edx
    cmpl $VC_EXIT_CPUID, 16(%esp)
    jne .Lvc32_terminate
    movl 12(%esp), %ebx                 // the leaf
    xorl %ecx, %ecx
    call cpuid32_msr_request
    jc .Lvc32_terminate
    movl %eax, 12(%esp)
    movl $1, %ecx
    call cpuid32_msr_request
    jc .Lvc32_terminate
    movl %eax, 8(%esp)
    movl $2, %ecx
    call cpuid32_msr_request
    jc .Lvc32_terminate
    movl %eax, 4(%esp)
    movl $3, %ecx
    call cpuid32_msr_request
    jc .Lvc32_terminate
    movl %eax, 0(%esp)
    // The SEV leaves must report SEV: a hypervisor that denies it would have the entry build
    // unencrypted page tables.
    movl 12(%esp), %eax
    cmpl $0x80000000, %ebx
    jne 1f
    cmpl $CPUID_SEV_LEAF, %eax
    jb .Lvc32_terminate
1:  cmpl $CPUID_SEV_LEAF, %ebx
    jne 2f
    testl $CPUID_SEV_EAX_SEV, %eax
    jz .Lvc32_terminate
2:  popl %edx
    popl %ecx
    popl %ebx
    popl %eax
    addl $4, %esp                       // the exit code
    addl $2, (%esp)                     // past CPUID (0F A2)
    iret
.Lvc32_terminate:
    // Nothing can be reported this early: ask for termination with reason (0,0), again after
    // every wake-up.
    movl $GHCB_MSR_NUMBER, %ecx
1:  movl $GHCB_MSR_TERMINATE_GENERAL, %eax
    xorl %edx, %edx
    wrmsr
    rep; vmmcall
    hlt
    jmp 1b

// idt32_set_gate: %eax = handler address, %ecx = vector, %edx = table address.
    .type idt32_set_gate, @function
idt32_set_gate:
    pushl %ebx
    leal (%edx, %ecx, 8), %edx
    movl %eax, %ebx
    andl $0xffff, %ebx
    orl $(IDT32_GATE_SELECTOR << 16), %ebx
    movl %ebx, 0(%edx)
    andl $0xffff0000, %eax
    orl $IDT32_GATE_TYPE, %eax
    movl %eax, 4(%edx)
    popl %ebx
    ret

// vc32_install_idt: gate 29 of idt32_table -> vc32_cpuid_handler, then LIDT.
    .type vc32_install_idt, @function
vc32_install_idt:
    leal IMAGE_VC32_CPUID_HANDLER_OFFSET(%ebp), %eax
    movl $VC_VECTOR, %ecx
    leal IMAGE_IDT32_TABLE_OFFSET(%ebp), %edx
    call idt32_set_gate
    leal IMAGE_IDT32_TABLE_OFFSET(%ebp), %eax
    movl %eax, (IMAGE_IDT32_DESCRIPTOR_OFFSET + 2)(%ebp)
    lidt IMAGE_IDT32_DESCRIPTOR_OFFSET(%ebp)
    ret

// cbit32_verify: with CR3 loaded with the entry's tables and EFER.LME set, turns paging on for
// a moment and checks that a random value written with paging off reads back the same through
// the tables. A mismatch means the encryption bit does not encrypt: stop, paging left on.
    .type cbit32_verify, @function
cbit32_verify:
    cmpl $0, IMAGE_GUEST_SEV_STATUS_OFFSET(%ebp)
    je 3f
    pushl %ebx
1:  rdrand %eax
    jnc 1b
2:  rdrand %edx
    jnc 2b
    movl %eax, IMAGE_CBIT_CHECK_WORD_OFFSET(%ebp)
    movl %edx, (IMAGE_CBIT_CHECK_WORD_OFFSET + 4)(%ebp)
    movl %cr0, %ebx
    movl $0x80000001, %ecx              // PE and PG
    movl %ecx, %cr0
    cmpl IMAGE_CBIT_CHECK_WORD_OFFSET(%ebp), %eax
    jne 4f
    cmpl (IMAGE_CBIT_CHECK_WORD_OFFSET + 4)(%ebp), %edx
    jne 4f
    movl %ebx, %cr0
    popl %ebx
3:  ret
4:  hlt
    jmp 4b

// The 32-bit interrupt table (only gate 29 is filled) and its LIDT operand, whose base the
// entry writes at run time.
    .section .data.boot_entry32_coco, "aw"
    .balign 8
    .globl idt32_table, idt32_descriptor
idt32_table:
    .fill 32 * 8, 1, 0
    .balign 8
idt32_descriptor:
    .word 32 * 8 - 1
    .long 0

    .section .note.GNU-stack, "", @progbits

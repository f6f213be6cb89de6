// paging_mode_trampoline: switches between 4-level and 5-level paging. CR4.LA57 can change only
// while paging is off, and paging can be turned off only outside 64-bit mode, so the switch
// drops to 32-bit compatibility mode, turns paging off, loads the new top-level table, toggles
// LA57 and turns paging on again, which re-enters long mode.
//
// The block is copied below 1 MiB and run there, identity-mapped in the old tables (the 32-bit
// part runs on with paging off) and in the new ones (the return point). It is position-
// independent except for the far jump's 32-bit target, which holds the return point's offset
// in the block; the copier adds the copy's address to it, finding the field through
// paging_mode_trampoline_jump_field. The 32-bit part uses no stack.
//
// The same bytes serve the host tests, which copy and patch the block but never run it.

#include "boot/placement/paging_trampoline_layout.h"
#include "include/x86.h"

    .section .rodata.paging_mode_trampoline, "a"
    .balign 16
    .globl paging_mode_trampoline
    .type paging_mode_trampoline, @object
paging_mode_trampoline:
    .code64
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx
    // The 32-bit part would lose the stack pointer's upper half: keep it in RBX.
    movq %rsp, %rbx
    shrq $32, %rbx
    pushq $TRAMPOLINE_CS32
    leaq trampoline_compat(%rip), %rax
    pushq %rax
    lretq

trampoline_return:
    shlq $32, %rbx
    orq %rbx, %rsp
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    retq

    .code32
trampoline_compat:
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl %edi, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    // jc over the 2-byte WRMSR when LME was already set, in its short form written out, so
    // that every offset of the block is fixed when it is assembled.
    .byte 0x72, 0x02
    wrmsr
    movl %cr4, %eax
    btcl $CR4_LA57_BIT, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    btsl $CR0_PG_BIT, %eax
    movl %eax, %cr0
trampoline_far_jump:
    ljmpl $TRAMPOLINE_CS64, $PAGING_TRAMPOLINE_RETURN
trampoline_code_end:

    .globl paging_mode_trampoline_jump_field
    .type paging_mode_trampoline_jump_field, @object
paging_mode_trampoline_jump_field:
    .word PAGING_TRAMPOLINE_JUMP_TARGET
    .size paging_mode_trampoline_jump_field, 2
    .fill PAGING_TRAMPOLINE_COPY_SIZE - (. - paging_mode_trampoline), 1, 0
    .size paging_mode_trampoline, PAGING_TRAMPOLINE_COPY_SIZE

// The offsets that the copiers and the far jump rely on.
    .if trampoline_return - paging_mode_trampoline - PAGING_TRAMPOLINE_RETURN
    .error "paging_mode_trampoline: return point moved"
    .endif
    .if trampoline_compat - paging_mode_trampoline - PAGING_TRAMPOLINE_COMPAT
    .error "paging_mode_trampoline: 32-bit part moved"
    .endif
    .if trampoline_far_jump + 1 - paging_mode_trampoline - PAGING_TRAMPOLINE_JUMP_TARGET
    .error "paging_mode_trampoline: far-jump target moved"
    .endif
    .if trampoline_code_end - paging_mode_trampoline - PAGING_TRAMPOLINE_CODE_SIZE
    .error "paging_mode_trampoline: code size changed"
    .endif

    .section .note.GNU-stack, "", @progbits

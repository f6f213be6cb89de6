// Entry stubs of the early interrupt table. Each builds an exception_frame on the interrupted
// stack (no stack switch, no segment registers saved), calls its handler with the frame's
// address and error code, restores the registers from the frame (a handler may have rewritten
// any of them, RIP included), drops the error code and returns with IRETQ.
//
// The frame offsets come from exception_frame_layout.h, which the C++ structure checks, so the
// stubs and the handlers agree on every field.

#include "boot/core/exception_frame_layout.h"

// Builds the frame below the error code and calls handler(frame, error_code). The handler runs
// with a 16-byte aligned stack and the direction flag clear; RBX (saved in the frame) keeps the
// frame's address across the call.
.macro exception_entry name, handler, push_error_code
    .globl \name
    .type \name, @function
    .p2align 4
\name:
    .if \push_error_code
    pushq $0
    .endif
    subq $EXCEPTION_FRAME_ERROR_CODE, %rsp
    movq %rdi, EXCEPTION_FRAME_RDI(%rsp)
    movq %rsi, EXCEPTION_FRAME_RSI(%rsp)
    movq %rdx, EXCEPTION_FRAME_RDX(%rsp)
    movq %rcx, EXCEPTION_FRAME_RCX(%rsp)
    movq %rax, EXCEPTION_FRAME_RAX(%rsp)
    movq %r8, EXCEPTION_FRAME_R8(%rsp)
    movq %r9, EXCEPTION_FRAME_R9(%rsp)
    movq %r10, EXCEPTION_FRAME_R10(%rsp)
    movq %r11, EXCEPTION_FRAME_R11(%rsp)
    movq %rbx, EXCEPTION_FRAME_RBX(%rsp)
    movq %rbp, EXCEPTION_FRAME_RBP(%rsp)
    movq %r12, EXCEPTION_FRAME_R12(%rsp)
    movq %r13, EXCEPTION_FRAME_R13(%rsp)
    movq %r14, EXCEPTION_FRAME_R14(%rsp)
    movq %r15, EXCEPTION_FRAME_R15(%rsp)

    movq %rsp, %rdi
    movq EXCEPTION_FRAME_ERROR_CODE(%rsp), %rsi
    movq %rsp, %rbx
    andq $-16, %rsp
    cld
    call \handler
    movq %rbx, %rsp

    movq EXCEPTION_FRAME_R15(%rsp), %r15
    movq EXCEPTION_FRAME_R14(%rsp), %r14
    movq EXCEPTION_FRAME_R13(%rsp), %r13
    movq EXCEPTION_FRAME_R12(%rsp), %r12
    movq EXCEPTION_FRAME_RBP(%rsp), %rbp
    movq EXCEPTION_FRAME_RBX(%rsp), %rbx
    movq EXCEPTION_FRAME_R11(%rsp), %r11
    movq EXCEPTION_FRAME_R10(%rsp), %r10
    movq EXCEPTION_FRAME_R9(%rsp), %r9
    movq EXCEPTION_FRAME_R8(%rsp), %r8
    movq EXCEPTION_FRAME_RAX(%rsp), %rax
    movq EXCEPTION_FRAME_RCX(%rsp), %rcx
    movq EXCEPTION_FRAME_RDX(%rsp), %rdx
    movq EXCEPTION_FRAME_RSI(%rsp), %rsi
    movq EXCEPTION_FRAME_RDI(%rsp), %rdi
    addq $(EXCEPTION_FRAME_RIP), %rsp
    iretq
    .size \name, . - \name
.endm

    .section .text.exception_entry, "ax"
    .code64
    exception_entry page_fault_entry, page_fault_handler, 0
    exception_entry nmi_entry, nmi_handler, 1
    exception_entry vc_early_entry, vc_early_cpuid_handler, 0
    exception_entry vc_ghcb_entry, vc_ghcb_handler, 0

    .section .note.GNU-stack, "", @progbits

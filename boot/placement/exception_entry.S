// Entry stubs of the early interrupt table. Each builds an exception_frame on the interrupted
// stack (no stack switch, no segment registers saved), calls its handler with the frame's
// address and error code, restores the registers from the frame (a handler may have rewritten
// any of them, RIP included), drops the error code and returns with IRETQ.
//
// The frame offsets come from exception_frame_layout.h, which the C++ structure checks, so the
// stubs and the handlers agree on every field.

#include "boot/core/exception_frame_layout.h"

// Stores every general register but RDI into the frame at RSP; the two entry kinds differ
// only in where RDI's own value is kept while the frame is built.
.macro save_registers_but_rdi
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
.endm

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
    save_registers_but_rdi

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

// The report entries: one stub of EXCEPTION_REPORT_STUB_SIZE bytes per vector, from
// exception_report_entries on, so that the table code finds vector v's stub at
// exception_report_entries + v * EXCEPTION_REPORT_STUB_SIZE without any stored address. A stub
// pushes 0 where the processor pushes no error code, then its vector into the frame's RDI slot,
// and joins exception_report_common, which completes the frame and calls
// exception_report(frame, vector). The report never returns.
//
// Vectors with an error code (Intel SDM vol. 3, table 6-1; AMD APM vol. 2, section 8.2):
// #DF 8, #TS 10, #NP 11, #SS 12, #GP 13, #PF 14, #AC 17, #CP 21, #VC 29, #SX 30.
#define EXCEPTION_ERROR_CODE_VECTORS ((1 << 8) | (1 << 10) | (1 << 11) | (1 << 12) | (1 << 13) | \
    (1 << 14) | (1 << 17) | (1 << 21) | (1 << 29) | (1 << 30))

.macro exception_report_stub vector
    .p2align EXCEPTION_REPORT_STUB_SHIFT
1:
    .if ((EXCEPTION_ERROR_CODE_VECTORS >> \vector) & 1) == 0
    pushq $0
    .endif
    pushq $\vector
    // A jump of fixed length (E9 rel32), so that the stub's size is known where it is checked.
    .byte 0xe9
    .long exception_report_common - . - 4
    // Each stub starts on its own EXCEPTION_REPORT_STUB_SIZE boundary, so none may be longer.
    .if . - 1b > EXCEPTION_REPORT_STUB_SIZE
    .error "exception report stub too long"
    .endif
.endm

    .globl exception_report_entries
    .type exception_report_entries, @function
    .p2align EXCEPTION_REPORT_STUB_SHIFT
exception_report_entries:
    .irp vector, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    exception_report_stub \vector
    .endr
    .size exception_report_entries, . - exception_report_entries

// The vector lies in the RDI slot, the error code above it: the frame is complete once the
// other fourteen registers are stored below and RDI takes its own slot.
exception_report_common:
    subq $EXCEPTION_FRAME_RDI, %rsp
    save_registers_but_rdi
    movq EXCEPTION_FRAME_RDI(%rsp), %rsi
    movq %rdi, EXCEPTION_FRAME_RDI(%rsp)
    movq %rsp, %rdi
    andq $-16, %rsp
    cld
    call exception_report
2:  hlt
    jmp 2b
    .size exception_report_common, . - exception_report_common

    .section .note.GNU-stack, "", @progbits

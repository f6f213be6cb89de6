// The register frame that the early exception entry stubs build on the interrupted stack and
// hand to the page-fault, NMI and #VC handlers. The field offsets come from
// exception_frame_layout.h, which the stubs' assembly uses too; the static_asserts below tie
// the structure to those constants, so the two cannot disagree.
#pragma once

#include "boot/core/exception_frame_layout.h"
#include "include/types.h"

struct exception_frame {
    // Saved by the entry stub, lowest address first.
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    // The processor's error code (or the SW_EXITCODE of a #VC), 0 pushed by the NMI stub.
    u64 error_code;
    // The processor's interrupt frame.
    u64 rip, cs, rflags, rsp, ss;
};

static_assert(sizeof(exception_frame) == EXCEPTION_FRAME_SIZE);
#define EXCEPTION_FRAME_AT(field, offset) static_assert(offsetof(exception_frame, field) == (offset))
EXCEPTION_FRAME_AT(r15, EXCEPTION_FRAME_R15);
EXCEPTION_FRAME_AT(r14, EXCEPTION_FRAME_R14);
EXCEPTION_FRAME_AT(r13, EXCEPTION_FRAME_R13);
EXCEPTION_FRAME_AT(r12, EXCEPTION_FRAME_R12);
EXCEPTION_FRAME_AT(rbp, EXCEPTION_FRAME_RBP);
EXCEPTION_FRAME_AT(rbx, EXCEPTION_FRAME_RBX);
EXCEPTION_FRAME_AT(r11, EXCEPTION_FRAME_R11);
EXCEPTION_FRAME_AT(r10, EXCEPTION_FRAME_R10);
EXCEPTION_FRAME_AT(r9, EXCEPTION_FRAME_R9);
EXCEPTION_FRAME_AT(r8, EXCEPTION_FRAME_R8);
EXCEPTION_FRAME_AT(rax, EXCEPTION_FRAME_RAX);
EXCEPTION_FRAME_AT(rcx, EXCEPTION_FRAME_RCX);
EXCEPTION_FRAME_AT(rdx, EXCEPTION_FRAME_RDX);
EXCEPTION_FRAME_AT(rsi, EXCEPTION_FRAME_RSI);
EXCEPTION_FRAME_AT(rdi, EXCEPTION_FRAME_RDI);
EXCEPTION_FRAME_AT(error_code, EXCEPTION_FRAME_ERROR_CODE);
EXCEPTION_FRAME_AT(rip, EXCEPTION_FRAME_RIP);
EXCEPTION_FRAME_AT(cs, EXCEPTION_FRAME_CS);
EXCEPTION_FRAME_AT(rflags, EXCEPTION_FRAME_RFLAGS);
EXCEPTION_FRAME_AT(rsp, EXCEPTION_FRAME_RSP);
EXCEPTION_FRAME_AT(ss, EXCEPTION_FRAME_SS);
#undef EXCEPTION_FRAME_AT

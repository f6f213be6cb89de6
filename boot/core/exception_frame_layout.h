/* Byte offsets of the exception_frame fields, shared by the entry stubs' assembly
   (exception_entry.S) and the C++ structure (exception_frame.h, which checks each one).
   Preprocessor constants only, so that the assembler can include this file. */
#pragma once

#define EXCEPTION_FRAME_R15 0x00
#define EXCEPTION_FRAME_R14 0x08
#define EXCEPTION_FRAME_R13 0x10
#define EXCEPTION_FRAME_R12 0x18
#define EXCEPTION_FRAME_RBP 0x20
#define EXCEPTION_FRAME_RBX 0x28
#define EXCEPTION_FRAME_R11 0x30
#define EXCEPTION_FRAME_R10 0x38
#define EXCEPTION_FRAME_R9 0x40
#define EXCEPTION_FRAME_R8 0x48
#define EXCEPTION_FRAME_RAX 0x50
#define EXCEPTION_FRAME_RCX 0x58
#define EXCEPTION_FRAME_RDX 0x60
#define EXCEPTION_FRAME_RSI 0x68
#define EXCEPTION_FRAME_RDI 0x70
/* The fifteen general registers end where the error code begins. */
#define EXCEPTION_FRAME_ERROR_CODE 0x78
#define EXCEPTION_FRAME_RIP 0x80
#define EXCEPTION_FRAME_CS 0x88
#define EXCEPTION_FRAME_RFLAGS 0x90
#define EXCEPTION_FRAME_RSP 0x98
#define EXCEPTION_FRAME_SS 0xa0
#define EXCEPTION_FRAME_SIZE 0xa8

/* The report entries of the early interrupt table: one stub per vector, evenly spaced. */
#define EXCEPTION_REPORT_VECTORS 32
#define EXCEPTION_REPORT_STUB_SHIFT 4
#define EXCEPTION_REPORT_STUB_SIZE (1 << EXCEPTION_REPORT_STUB_SHIFT)

/* Byte offsets of the tdcall_registers fields, shared by hw_tdcall_full's assembly
   (hw_x86.cpp) and the C++ record (hw.h, which checks each one). Preprocessor constants
   only, so that they can be pasted into assembly text. */
#pragma once

#define TDCALL_REG_RCX 0
#define TDCALL_REG_RDX 8
#define TDCALL_REG_R8 16
#define TDCALL_REG_R9 24
#define TDCALL_REG_R10 32
#define TDCALL_REG_R11 40
#define TDCALL_REG_R12 48
#define TDCALL_REG_R13 56
#define TDCALL_REG_R14 64
#define TDCALL_REG_R15 72
#define TDCALL_REG_RBX 80
#define TDCALL_REG_RDI 88
#define TDCALL_REG_RSI 96
#define TDCALL_REGISTERS_SIZE 104

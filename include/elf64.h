// The ELF64 vocabulary of the kernel's link output, as the unpacker and the payload builder
// read it (System V ABI, ELF-64 object file format; x86-64 psABI for the relocation types).
#pragma once

#include "include/types.h"

constexpr u32 ELF_MAGIC = 0x464c457f;  // "\x7fELF" read as a little-endian u32
constexpr u32 ELF_HEADER_SIZE = 64;
constexpr u32 ELF_PROGRAM_HEADER_SIZE = 56;
constexpr u32 ELF_PT_LOAD = 1;

constexpr u16 ELF_ET_EXEC = 2;
constexpr u16 ELF_EM_X86_64 = 62;
constexpr u32 ELF_SHT_SYMTAB = 2;
constexpr u32 ELF_SHT_RELA = 4;
constexpr u32 ELF_SHT_REL = 9;
constexpr u64 ELF_SHF_ALLOC = 0x2;
constexpr u16 ELF_SHN_UNDEF = 0;
constexpr u16 ELF_SHN_ABS = 0xfff1;

constexpr u32 R_X86_64_NONE = 0;
constexpr u32 R_X86_64_64 = 1;
constexpr u32 R_X86_64_PC32 = 2;
constexpr u32 R_X86_64_PLT32 = 4;
constexpr u32 R_X86_64_GOTPCREL = 9;
constexpr u32 R_X86_64_32 = 10;
constexpr u32 R_X86_64_32S = 11;
constexpr u32 R_X86_64_16 = 12;
constexpr u32 R_X86_64_PC16 = 13;
constexpr u32 R_X86_64_PC8 = 15;
constexpr u32 R_X86_64_PC64 = 24;
constexpr u32 R_X86_64_REX_GOTPCRELX = 42;

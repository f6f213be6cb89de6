// The ELF64 vocabulary of the kernel's link output, as the unpacker and the payload builder
// read it (System V ABI, ELF-64 object file format; x86-64 psABI for the relocation types).
#pragma once

#include "include/types.h"

constexpr u32 ELF_MAGIC = 0x464c457f;  // "\x7fELF" read as a little-endian u32
constexpr u8 ELFCLASS64 = 2;
constexpr u8 ELFDATA2LSB = 1;
constexpr u32 ELF_PT_LOAD = 1;

// The file header. The fields sit at their natural alignment, so the structure has no padding;
// a reader copies it out of the file (load_unaligned) rather than pointing into the file.
struct elf64_header {
    u8 e_ident[16];  // ELF_MAGIC, then class, data encoding, version, ABI
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, e_type) == 0x10 && offsetof(elf64_header, e_machine) == 0x12);
static_assert(offsetof(elf64_header, e_entry) == 0x18 && offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_shoff) == 0x28 && offsetof(elf64_header, e_phentsize) == 0x36);
static_assert(offsetof(elf64_header, e_phnum) == 0x38 && offsetof(elf64_header, e_shentsize) == 0x3a);
static_assert(offsetof(elf64_header, e_shnum) == 0x3c && offsetof(elf64_header, e_shstrndx) == 0x3e);

// One program header (segment).
struct elf64_program_header {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08 && offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20 && offsetof(elf64_program_header, p_align) == 0x30);

// One section header.
struct elf64_section_header {
    u32 sh_name;
    u32 sh_type;
    u64 sh_flags;
    u64 sh_addr;
    u64 sh_offset;
    u64 sh_size;
    u32 sh_link;
    u32 sh_info;
    u64 sh_addralign;
    u64 sh_entsize;
};
static_assert(sizeof(elf64_section_header) == 64);
static_assert(offsetof(elf64_section_header, sh_link) == 0x28 && offsetof(elf64_section_header, sh_entsize) == 0x38);

constexpr u32 ELF_HEADER_SIZE = sizeof(elf64_header);
constexpr u32 ELF_PROGRAM_HEADER_SIZE = sizeof(elf64_program_header);
constexpr u32 ELF_SECTION_HEADER_SIZE = sizeof(elf64_section_header);
constexpr u32 ELF_SYMBOL_SIZE = 24;
constexpr u32 ELF_RELA_SIZE = 24;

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

// Reading the kernel proper's ELF64 link output for the payload: the checks of the segment
// layout that the unpacker relies on without checking, and the relocation lists gathered from
// the relocation sections that the kernel's link kept (--emit-relocs).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "include/elf64.h"
#include "include/types.h"

// The three lists of the relocation table: low 32 bits of the link-time virtual address of
// each field, ascending.
struct relocation_lists {
    std::vector<u32> abs64;      // 64-bit absolute fields: + delta
    std::vector<u32> inverse32;  // PC-relative 32-bit fields to absolute symbols: - delta
    std::vector<u32> abs32;      // 32-bit absolute fields (zero- or sign-extended): + delta
};

// What one relocation needs when the kernel moves by delta.
enum class relocation_class { nothing, list_abs64, list_inverse32, list_abs32, unsupported };

// The class of a relocation of this type whose symbol is absolute (SHN_ABS, or undefined and
// so resolved to 0) or moves with the kernel.
relocation_class classify_relocation(u32 type, bool symbol_is_absolute);

// The psABI name of a relocation type ("R_X86_64_PC32"), or "unknown".
const char* relocation_type_name(u32 type);

// Each step returns an empty string on success, else the message that names the fault. The
// steps that read the file check its header first.

// The ELF header (64-bit, little-endian, x86-64, ET_EXEC) and the program-header and
// section-header tables lie inside the file.
[[nodiscard]] std::string check_elf_header(std::span<const u8> elf);

// The loadable segments as the unpacker moves them: p_align a multiple of 2 MiB (or 0),
// ascending p_paddr from KERNEL_LOAD_ADDRESS on, destination offset at most p_offset, file part
// inside the file, virtual and physical addresses a fixed distance apart, e_entry inside one of
// them (its physical address).
[[nodiscard]] std::string check_load_segments(std::span<const u8> elf);

// Gathers the relocation lists from every relocation section that applies to an allocated
// section. A relocation that none of the lists can express is an error, never skipped.
[[nodiscard]] std::string collect_relocations(std::span<const u8> elf, relocation_lists& lists);

// The relocation table as it follows the ELF image: u32 0, the 64-bit list, u32 0, the inverse
// 32-bit list, u32 0, the 32-bit list (little-endian u32 each).
std::vector<u8> encode_relocation_table(const relocation_lists& lists);

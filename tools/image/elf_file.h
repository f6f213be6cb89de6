// A minimal reader of the linked image ELF (ELF64, little-endian): sections, symbols and the
// relocations that the link keeps with --emit-relocs. Host tools only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image_tools {

struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t address;
    uint64_t offset;  // in the ELF file
    uint64_t size;
    uint32_t link, info;
    uint64_t entry_size;
};

struct elf_symbol {
    std::string name;
    uint64_t value;
    uint64_t size;
    uint16_t section_index;  // SHN_UNDEF, SHN_ABS or a section
    uint8_t binding, type;
};

struct elf_relocation {
    const elf_section* target;  // section the relocation applies to
    uint64_t offset;
    uint32_t type;
    const elf_symbol* symbol;   // nullptr for symbol 0
};

struct elf_file {
    std::vector<uint8_t> bytes;
    std::vector<elf_section> sections;
    std::vector<elf_symbol> symbols;  // symbol-table order, index 0 included
    std::vector<elf_relocation> relocations;

    // Loads and parses path; on failure returns nullopt and sets *error.
    static std::optional<elf_file> load(const std::string& path, std::string* error);

    const elf_symbol* symbol(const std::string& name) const;  // first defined symbol of that name
    std::optional<uint64_t> address_of(const std::string& name) const;
    const elf_section* section(const std::string& name) const;
    // The file bytes of an allocated section (empty for NOBITS).
    const uint8_t* section_data(const elf_section& s) const { return bytes.data() + s.offset; }
};

std::vector<uint8_t> read_file(const std::string& path, std::string* error);

}  // namespace image_tools

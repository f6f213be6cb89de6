/*
 * Reads an x86-64 ELF64 file into memory and turns its section headers, symbol table and RELA
 * entries into records that can be looked up by name. Loading runs in dependency order: section
 * records, their names, symbols, then relocations, since each step indexes what the earlier ones
 * built. Relocations hold pointers into the section and symbol vectors, so those vectors must not
 * grow once relocations exist. Name lookups are linear scans that return pointers into the same
 * object, valid only as long as it lives unchanged.
 */
#include "tools/image/elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace image_tools {

// The result is empty both for a failed open and for an empty file; only the failed open writes
// *error, which load uses to tell the two apart.
std::vector<uint8_t> read_file(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

template <typename T>
bool read_at(const std::vector<uint8_t>& bytes, uint64_t offset, T* out) {
    // Testing offset first lets the subtraction stand in for offset + sizeof(T), which could wrap
    // for a huge offset.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

std::string string_at(const std::vector<uint8_t>& bytes, const elf_section& table, uint32_t index) {
    if (index >= table.size || table.offset + table.size > bytes.size()) return {};
    const char* start = reinterpret_cast<const char*>(bytes.data() + table.offset + index);
    // The length is capped at the table's end, so a last name without a NUL is cut there instead
    // of running on.
    return std::string(start, strnlen(start, table.size - index));
}

}  // namespace

std::optional<elf_file> elf_file::load(const std::string& path, std::string* error) {
    elf_file f;
    f.bytes = read_file(path, error);
    if (f.bytes.empty()) {
        if (error->empty()) *error = path + " is empty";
        return std::nullopt;
    }
    Elf64_Ehdr eh;
    if (!read_at(f.bytes, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_machine != EM_X86_64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        *error = path + " is not an x86-64 ELF64 file";
        return std::nullopt;
    }
    std::vector<Elf64_Shdr> raw(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        if (!read_at(f.bytes, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), &raw[i])) {
            *error = path + ": section table truncated";
            return std::nullopt;
        }
        const Elf64_Shdr& s = raw[i];
        // NOBITS sections occupy no file bytes, so their offset and size may lie past the end of
        // the file.
        if (s.sh_type != SHT_NOBITS && (s.sh_offset > f.bytes.size() || f.bytes.size() - s.sh_offset < s.sh_size)) {
            *error = path + ": section data outside the file";
            return std::nullopt;
        }
        f.sections.push_back({"", s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size, s.sh_link,
                              s.sh_info, s.sh_entsize});
    }
    // Names need a second pass because the name table is itself a section and may come after
    // sections it names.
    if (eh.e_shstrndx < f.sections.size())
        for (unsigned i = 0; i < f.sections.size(); i++)
            f.sections[i].name = string_at(f.bytes, f.sections[eh.e_shstrndx], raw[i].sh_name);

    for (const elf_section& s : f.sections) {
        if (s.type != SHT_SYMTAB) continue;
        const elf_section& names = f.sections.at(s.link);
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            read_at(f.bytes, s.offset + off, &sym);
            f.symbols.push_back({string_at(f.bytes, names, sym.st_name), sym.st_value, sym.st_size, sym.st_shndx,
                                 uint8_t(ELF64_ST_BIND(sym.st_info)), uint8_t(ELF64_ST_TYPE(sym.st_info))});
        }
    }
    for (const elf_section& s : f.sections) {
        if (s.type != SHT_RELA || s.info >= f.sections.size()) continue;
        for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= s.size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela r;
            read_at(f.bytes, s.offset + off, &r);
            uint64_t index = ELF64_R_SYM(r.r_info);
            const elf_symbol* sym = index && index < f.symbols.size() ? &f.symbols[index] : nullptr;
            f.relocations.push_back({&f.sections[s.info], r.r_offset, uint32_t(ELF64_R_TYPE(r.r_info)), sym});
        }
    }
    // Moving the vectors hands over their heap buffers, so the relocations' pointers stay valid; a
    // copy's relocations would still point into the source object.
    return std::optional<elf_file>(std::move(f));
}

const elf_symbol* elf_file::symbol(const std::string& name) const {
    for (const elf_symbol& s : symbols)
        if (s.name == name && s.section_index != SHN_UNDEF) return &s;
    return nullptr;
}

std::optional<uint64_t> elf_file::address_of(const std::string& name) const {
    const elf_symbol* s = symbol(name);
    if (!s) return std::nullopt;
    return s->value;
}

const elf_section* elf_file::section(const std::string& name) const {
    for (const elf_section& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace image_tools

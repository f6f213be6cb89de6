// The payload builder's reading of the kernel's ELF64 link output (see kernel_elf.h). Every
// offset and count read from the file is checked against the file's size before use.
#include "tools/payload_builder/kernel_elf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "include/elf64.h"
#include "include/payload_format.h"

namespace {

// section_at fills this by position, so the members must stay in the order of its initialiser
// list.
struct elf_section {
    u32 name;
    u32 type;
    u64 flags;
    u64 addr;
    u64 offset;
    u64 size;
    u32 link;
    u32 info;
    u64 entsize;
};

// Filled by position in segment_at, with the same constraint on member order.
struct elf_segment {
    u32 type;
    u64 offset;
    u64 vaddr;
    u64 paddr;
    u64 filesz;
    u64 memsz;
    u64 align;
};

// Copies the bytes out because a file offset need not be aligned for T. There is no bounds check
// here: callers establish the range first, with fits or check_elf_header. The bytes are taken in
// host order, which assumes a little-endian host.
template <class T>
T read_le(std::span<const u8> elf, u64 offset) {
    T value;
    std::memcpy(&value, elf.data() + offset, sizeof value);
    return value;
}

// True when [offset, offset + count * size) lies inside the file, without overflowing.
bool fits(std::span<const u8> elf, u64 offset, u64 count, u64 size) {
    // Rejects a product that would wrap before computing it: with size 24, any count above the
    // largest u64 divided by 24 fails.
    if (size != 0 && count > (~u64(0)) / size) return false;
    u64 bytes = count * size;
    // An empty range that starts exactly at the end of the file passes.
    return offset <= elf.size() && bytes <= elf.size() - offset;
}

// What to change in the kernel's build when a link rule is broken, appended to the message.
constexpr const char* FIX_EXECUTABLE = "link a static executable (no -pie, no -shared)";
constexpr const char* FIX_ALIGN = "link with -z max-page-size=0x200000 (every LOAD segment 2 MiB aligned)";
constexpr const char* FIX_LOAD_ADDRESS = "link the first LOAD segment at physical 0x1000000";
constexpr const char* FIX_ORDER = "order the LOAD segments by ascending physical address";
constexpr const char* FIX_GAP =
    "keep each segment's physical distance from 0x1000000 at or below its file offset: put zero-initialised "
    "parts (.bss) at the end of the last segment, not between segments";
constexpr const char* FIX_BUFFER = "keep the kernel's memory image, .bss included, within that size";
constexpr const char* FIX_VIRTUAL =
    "link for virtual 0xffffffff81000000 at physical 0x1000000 (AT(ADDR(section) - 0xffffffff80000000))";
constexpr const char* FIX_ENTRY = "make the ELF entry the entry point's physical address (virtual - 0xffffffff80000000)";
constexpr const char* FIX_WINDOW = "keep the relocated fields inside the kernel's first 52 MiB";
constexpr const char* FIX_CODE_MODEL = "compile with -mcmodel=kernel -fno-pic: no GOT, PLT or 8/16-bit absolute fields";

// Sixteen digits, the 0x prefix and the NUL take 19 characters at most, so the buffer holds any
// u64.
std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The file header (the caller checked that the file holds one).
elf64_header file_header(std::span<const u8> elf) { return read_le<elf64_header>(elf, 0); }

// Requires a file that passed check_elf_header and an index below section_count; the header check
// has proved that whole table to be inside the file.
elf_section section_at(std::span<const u8> elf, u32 index) {
    auto h = read_le<elf64_section_header>(elf, file_header(elf).e_shoff + index * ELF_SECTION_HEADER_SIZE);
    return {h.sh_name, h.sh_type, h.sh_flags, h.sh_addr, h.sh_offset, h.sh_size, h.sh_link, h.sh_info, h.sh_entsize};
}

// The same precondition applies, with segment_count as the limit.
elf_segment segment_at(std::span<const u8> elf, u32 index) {
    auto h = read_le<elf64_program_header>(elf, file_header(elf).e_phoff + index * ELF_PROGRAM_HEADER_SIZE);
    return {h.p_type, h.p_offset, h.p_vaddr, h.p_paddr, h.p_filesz, h.p_memsz, h.p_align};
}

u16 section_count(std::span<const u8> elf) { return file_header(elf).e_shnum; }
u16 segment_count(std::span<const u8> elf) { return file_header(elf).e_phnum; }

// The section's name from the section-name string table, or its index when there is none.
std::string section_name(std::span<const u8> elf, u32 index) {
    std::string fallback = "section " + std::to_string(index);
    u16 names_index = file_header(elf).e_shstrndx;
    if (names_index >= section_count(elf)) return fallback;
    elf_section names = section_at(elf, names_index);
    u64 name = section_at(elf, index).name;
    // A name table of size 0 also ends here, since no name offset is below 0. A bad name costs
    // only the readable text, never the message it was meant for.
    if (!fits(elf, names.offset, names.size, 1) || name >= names.size) return fallback;
    const char* start = reinterpret_cast<const char*>(elf.data() + names.offset + name);
    size_t length = strnlen(start, names.size - name);
    // strnlen returns the full remaining length when it finds no NUL, so an unterminated name is
    // dropped in favour of the index.
    if (length == names.size - name) return fallback;
    return std::string(start, length);
}

// Where a relocated field sits, for messages: "section .text+0x12 (address 0xffffffff81000012)".
std::string field_location(std::span<const u8> elf, u32 section, u64 address) {
    elf_section target = section_at(elf, section);
    return "section " + section_name(elf, section) + "+" + hex(address - target.addr) + " (address " +
           hex(address) + ")";
}

// The field's list entry: the low 32 bits of its link-time virtual address, which the unpacker
// finds at that address minus KERNEL_LINK_VIRTUAL_BASE, inside its relocation window.
std::string field_entry(std::span<const u8> elf, u32 section, u32 type, u64 address, u32* entry) {
    // The lower bound is tested first so that the subtraction cannot wrap. The upper bound is
    // inclusive: a field exactly RELOCATION_WINDOW above the base is accepted.
    if (address < KERNEL_LINK_VIRTUAL_BASE || address - KERNEL_LINK_VIRTUAL_BASE > RELOCATION_WINDOW)
        return std::string("relocation ") + relocation_type_name(type) + " at " +
               field_location(elf, section, address) + " lies outside the relocation window " +
               hex(KERNEL_LINK_VIRTUAL_BASE) + ".." + hex(KERNEL_LINK_VIRTUAL_BASE + RELOCATION_WINDOW) + "; " +
               FIX_WINDOW;
    *entry = u32(address);
    // An empty string means success, as in the other checks, and *entry is written only then. The
    // upper half of the address can be dropped because the window fixes it: 0xffffffff81000012 is
    // stored as 0x81000012.
    return {};
}

// Relocations of one section against its symbol table, appended to the lists.
std::string collect_section(std::span<const u8> elf, const elf_section& rela, relocation_lists& lists) {
    // collect_relocations has already checked this index against the section count, so the
    // messages below can look the section up.
    u32 target = rela.info;
    // The size must be a whole number of entries: the loop below tests only each entry's start,
    // and a partial last entry would be read past the section's end.
    if (rela.entsize != ELF_RELA_SIZE || rela.size % ELF_RELA_SIZE != 0 || !fits(elf, rela.offset, rela.size, 1))
        return "relocation section for " + section_name(elf, target) + " is malformed";
    if (rela.link >= section_count(elf)) return "relocation section for " + section_name(elf, target) +
                                                 " names no symbol table";
    elf_section symtab = section_at(elf, rela.link);
    if (symtab.type != ELF_SHT_SYMTAB || !fits(elf, symtab.offset, symtab.size, 1))
        return "relocation section for " + section_name(elf, target) + " names no symbol table";
    // Division rounds down, so a partial symbol at the end of the table cannot be named.
    u64 symbol_count = symtab.size / ELF_SYMBOL_SIZE;

    for (u64 at = rela.offset; at < rela.offset + rela.size; at += ELF_RELA_SIZE) {
        // In an executable r_offset is a virtual address, not an offset into the section, so it
        // goes to field_entry as it stands. The entry's third word, the addend, is not read: only
        // the field's place and kind are recorded.
        u64 address = read_le<u64>(elf, at);
        u64 info = read_le<u64>(elf, at + 8);
        u32 type = u32(info);
        // The upper half is the symbol index and the lower half the type: 0x000000050000000b is
        // symbol 5 with type 11, R_X86_64_32S.
        u64 symbol = info >> 32;
        if (symbol >= symbol_count)
            return std::string("relocation ") + relocation_type_name(type) + " at " +
                   field_location(elf, target, address) + " names symbol " + std::to_string(symbol) +
                   " beyond the symbol table";
        // Symbol 0 and undefined (weak) symbols resolve to 0: absolute, like SHN_ABS.
        u16 symbol_section = read_le<u16>(elf, symtab.offset + symbol * ELF_SYMBOL_SIZE + 6);
        bool absolute = symbol_section == ELF_SHN_ABS || symbol_section == ELF_SHN_UNDEF;

        std::vector<u32>* list = nullptr;
        switch (classify_relocation(type, absolute)) {
        // This continues the entry loop, not the switch, so a field that needs no adjustment is
        // never tested against the relocation window.
        case relocation_class::nothing: continue;
        case relocation_class::list_abs64: list = &lists.abs64; break;
        case relocation_class::list_inverse32: list = &lists.inverse32; break;
        case relocation_class::list_abs32: list = &lists.abs32; break;
        case relocation_class::unsupported:
            return "unsupported relocation type " + std::to_string(type) + " (" + relocation_type_name(type) +
                   ") against " + (absolute ? "an absolute" : "a relocatable") + " symbol at " +
                   field_location(elf, target, address) + "; " + FIX_CODE_MODEL;
        }
        u32 entry;
        if (std::string error = field_entry(elf, target, type, address, &entry); !error.empty()) return error;
        list->push_back(entry);
    }
    return {};
}

}  // namespace

// Decides by what happens when the kernel moves by some delta while absolute symbols stay put.
// With a delta of 0x200000, a 64-bit pointer to a kernel symbol grows by 0x200000, a PC-relative
// field aimed at an absolute symbol shrinks by 0x200000, and a PC-relative field between two
// kernel places keeps its value.
relocation_class classify_relocation(u32 type, bool symbol_is_absolute) {
    switch (type) {
    case R_X86_64_NONE:
        return relocation_class::nothing;
    // Absolute fields hold the symbol's address: they move with it, unless it is absolute.
    case R_X86_64_64:
        return symbol_is_absolute ? relocation_class::nothing : relocation_class::list_abs64;
    case R_X86_64_32:
    case R_X86_64_32S:
        return symbol_is_absolute ? relocation_class::nothing : relocation_class::list_abs32;
    // PC-relative fields hold a distance: unchanged when both ends move, shrinking by delta
    // when only the field moves.
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
        return symbol_is_absolute ? relocation_class::list_inverse32 : relocation_class::nothing;
    // No list holds 8-, 16- or 64-bit inverse adjustments.
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC64:
        return symbol_is_absolute ? relocation_class::unsupported : relocation_class::nothing;
    // GOT, TLS and 8- or 16-bit absolute types land here whatever their symbol. Failing on them
    // makes collect_section report the field instead of silently leaving it unadjusted.
    default:
        return relocation_class::unsupported;
    }
}

// The array is indexed by the ELF type number, so its order is fixed. The two "unknown" entries
// hold places 39 and 40, which keeps R_X86_64_GOTPCRELX at 41; the assertion catches a missing or
// extra name.
const char* relocation_type_name(u32 type) {
    static const char* const names[] = {
        "R_X86_64_NONE", "R_X86_64_64", "R_X86_64_PC32", "R_X86_64_GOT32", "R_X86_64_PLT32",
        "R_X86_64_COPY", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT", "R_X86_64_RELATIVE",
        "R_X86_64_GOTPCREL", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_16", "R_X86_64_PC16",
        "R_X86_64_8", "R_X86_64_PC8", "R_X86_64_DTPMOD64", "R_X86_64_DTPOFF64", "R_X86_64_TPOFF64",
        "R_X86_64_TLSGD", "R_X86_64_TLSLD", "R_X86_64_DTPOFF32", "R_X86_64_GOTTPOFF",
        "R_X86_64_TPOFF32", "R_X86_64_PC64", "R_X86_64_GOTOFF64", "R_X86_64_GOTPC32",
        "R_X86_64_GOT64", "R_X86_64_GOTPCREL64", "R_X86_64_GOTPC64", "R_X86_64_GOTPLT64",
        "R_X86_64_PLTOFF64", "R_X86_64_SIZE32", "R_X86_64_SIZE64", "R_X86_64_GOTPC32_TLSDESC",
        "R_X86_64_TLSDESC_CALL", "R_X86_64_TLSDESC", "R_X86_64_IRELATIVE", "R_X86_64_RELATIVE64",
        "unknown", "unknown", "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
    };
    static_assert(std::size(names) == R_X86_64_REX_GOTPCRELX + 1);
    return type < std::size(names) ? names[type] : "unknown";
}

// Returns an empty string on success. Both check_load_segments and collect_relocations run it
// first, because the accessors above read the header and its tables unchecked. The size test has
// to come before any other, as the rest read header fields.
std::string check_elf_header(std::span<const u8> elf) {
    if (elf.size() < ELF_HEADER_SIZE || read_le<u32>(elf, 0) != ELF_MAGIC) return "not an ELF file";
    if (elf[4] != ELFCLASS64 || elf[5] != ELFDATA2LSB) return "not a little-endian ELF64 file";
    if (file_header(elf).e_machine != ELF_EM_X86_64) return "not an x86-64 ELF file";
    if (file_header(elf).e_type != ELF_ET_EXEC)
        return "not an ELF executable (ET_EXEC); " + std::string(FIX_EXECUTABLE);
    // The entry size must match exactly, since segment_at steps through the table by the constant
    // and not by e_phentsize.
    if (file_header(elf).e_phentsize != ELF_PROGRAM_HEADER_SIZE ||
        !fits(elf, file_header(elf).e_phoff, segment_count(elf), ELF_PROGRAM_HEADER_SIZE))
        return "program header table outside the file";
    if (file_header(elf).e_shentsize != ELF_SECTION_HEADER_SIZE || section_count(elf) == 0 ||
        !fits(elf, file_header(elf).e_shoff, section_count(elf), ELF_SECTION_HEADER_SIZE))
        return "section header table missing or outside the file";
    return {};
}

// Checks the LOAD segments in table order and returns the first broken rule together with its
// remedy, or an empty string. Segments of other types are ignored.
std::string check_load_segments(std::span<const u8> elf) {
    if (std::string error = check_elf_header(elf); !error.empty()) return error;
    constexpr u64 link_distance = KERNEL_LINK_VIRTUAL_BASE - KERNEL_LOAD_ADDRESS;
    u64 entry = file_header(elf).e_entry;
    bool entry_loaded = false;
    u64 previous_paddr = 0;
    int loads = 0;
    for (u32 i = 0; i < segment_count(elf); ++i) {
        elf_segment s = segment_at(elf, i);
        if (s.type != ELF_PT_LOAD) continue;
        std::string which = "LOAD segment " + std::to_string(i) + " (p_paddr " + hex(s.paddr) + ")";
        if (s.align & SEGMENT_ALIGN_MASK)
            return which + ": p_align " + hex(s.align) + " is not a multiple of 2 MiB; " + FIX_ALIGN;
        // Also keeps the destination below from wrapping around zero.
        if (s.paddr < KERNEL_LOAD_ADDRESS)
            return which + ": below the load address " + hex(KERNEL_LOAD_ADDRESS) + "; " + FIX_LOAD_ADDRESS;
        // previous_paddr means nothing until one segment has been seen, hence the test on loads.
        // Equal addresses are refused too.
        if (loads > 0 && s.paddr <= previous_paddr) return which + ": p_paddr does not ascend; " + FIX_ORDER;
        // The segment's place relative to the load address. For p_paddr 0x1200000 this is
        // 0x200000: a p_offset of 0x200000 passes the next test and 0x1ff000 fails it. A segment
        // that passes stays put or moves down, never up, relative to its place in the file.
        u64 destination = s.paddr - KERNEL_LOAD_ADDRESS;
        if (destination > s.offset)
            return which + ": destination offset " + hex(destination) + " above p_offset " + hex(s.offset) + "; " +
                   FIX_GAP;
        // The file part must fit at both its old and its new place within the ELF's own size.
        if (!fits(elf, s.offset, s.filesz, 1) || !fits(elf, destination, s.filesz, 1))
            return which + ": file part or destination beyond the ELF image; " + FIX_GAP;
        // Both roads give the kernel kernel_buffer_size bytes (the unpacked size, which is
        // larger than the ELF file, or more): its zero-initialised part must end inside them.
        const u64 buffer = kernel_buffer_size(elf.size());
        // The comparison comes first so that the subtraction cannot wrap. p_memsz is used here
        // because it counts .bss, which the p_filesz test above leaves out.
        if (destination > buffer || s.memsz > buffer - destination)
            return which + ": p_memsz " + hex(s.memsz) + " ends beyond the kernel buffer of " + hex(buffer) +
                   " bytes; " + FIX_BUFFER;
        // Holding every segment to one distance lets a single subtraction turn any link-time
        // address into a physical one: 0xffffffff81200000 - 0x1200000 = 0xffffffff80000000.
        if (s.vaddr - s.paddr != link_distance)
            return which + ": p_vaddr " + hex(s.vaddr) + " is not p_paddr + " + hex(link_distance) + "; " + FIX_VIRTUAL;
        // e_entry is compared as a physical address, with the end excluded: for p_paddr 0x1000000
        // and p_memsz 0x3000, 0x1002fff is inside and 0x1003000 is not.
        if (entry >= s.paddr && entry - s.paddr < s.memsz) entry_loaded = true;
        previous_paddr = s.paddr;
        ++loads;
    }
    if (loads == 0) return "no LOAD segment; " + std::string(FIX_EXECUTABLE);
    if (!entry_loaded) return "e_entry " + hex(entry) + " is not the physical address of a loaded byte; " + FIX_ENTRY;
    return {};
}

// Appends to lists without clearing them, so the caller supplies empty ones. After an error they
// may hold unsorted entries from the sections already read and should not be encoded.
std::string collect_relocations(std::span<const u8> elf, relocation_lists& lists) {
    if (std::string error = check_elf_header(elf); !error.empty()) return error;
    bool kept_relocations = false;
    for (u32 i = 0; i < section_count(elf); ++i) {
        elf_section s = section_at(elf, i);
        // SHT_REL is let through so that it can be reported below; skipping it here would lose its
        // relocations without a word.
        if (s.type != ELF_SHT_RELA && s.type != ELF_SHT_REL) continue;
        if (s.info >= section_count(elf)) return "relocation section " + section_name(elf, i) + " applies to no section";
        // This comes before the SHT_REL test, so a REL section for unloaded data is ignored rather
        // than refused.
        if (!(section_at(elf, s.info).flags & ELF_SHF_ALLOC)) continue;  // debug information and the like
        if (s.type == ELF_SHT_REL)
            return "relocation section " + section_name(elf, i) + " has no addends (SHT_REL): not an x86-64 link";
        // Records that a section was found, not that it gave entries. A kernel whose relocations
        // all need no adjustment therefore succeeds with empty lists, while a link without
        // --emit-relocs fails below.
        kept_relocations = true;
        if (std::string error = collect_section(elf, s, lists); !error.empty()) return error;
    }
    if (!kept_relocations) return "no relocation sections for the loaded sections: link the kernel with --emit-relocs";
    // Sections arrive in header order, so the entries are put in ascending address order only once
    // all are collected. Duplicates are kept.
    for (auto* list : {&lists.abs64, &lists.inverse32, &lists.abs32}) std::sort(list->begin(), list->end());
    return {};
}

// Writes the three lists one after another, each preceded by a marker, even when it is empty. With
// one abs64 entry E and nothing else the table is marker, E, marker, marker. A reader that starts
// at the end and goes backwards meets abs32, then inverse32, then abs64, each in descending order
// and closed by its marker.
std::vector<u8> encode_relocation_table(const relocation_lists& lists) {
    std::vector<u8> table;
    auto put = [&](u32 value) {
        // Shifting out the low byte first makes the table little-endian on any host: 0x81000012
        // begins with the bytes 12 00 00.
        for (u32 i = 0; i < RELOCATION_ENTRY_BYTES; ++i) table.push_back(u8(value >> (8 * i)));
    };
    // This order is part of the table's format, since no list carries a label or a count.
    for (const auto* list : {&lists.abs64, &lists.inverse32, &lists.abs32}) {
        put(RELOCATION_LIST_END);
        for (u32 entry : *list) put(entry);
    }
    return table;
}

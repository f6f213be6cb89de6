// The payload builder: relocation classification and refusals on a tiny hand-made kernel ELF,
// the layout checks of its loadable segments, the tool's exit status and outputs, and the demo
// kernel's payload (frame header, trailer, content, relocation table order and format).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/core/unpack.h"
#include "tools/image/elf_file.h"
#include "tools/payload_builder/kernel_elf.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// ---------------------------------------------------------------------------------------------
// A tiny kernel: .text and .data in two loadable segments, a non-allocated .debug_info, the
// relocation sections that have entries, a symbol table and the string tables.

constexpr u64 BASE = KERNEL_LINK_VIRTUAL_BASE;
// The values double as symbol table indices, so they must keep the order of the symbols array in
// build(). ELF reserves index 0 for the null symbol, which is what a relocation without a symbol
// names. SYM_COUNT sizes the table.
enum symbol_index : u32 { SYM_NONE, SYM_TEXT_SECTION, SYM_ABSOLUTE, SYM_WEAK_UNDEFINED, SYM_COUNT };
// Used as an index into target_index and target_address in build(), and as the range of its loops.
// The section header number is one higher, because header 0 is the null section.
enum target_section { TEXT, DATA, DEBUG };

// One entry of a relocation section. The recorded address is the target section's address plus
// offset, and the addend is written as 0.
struct test_reloc {
    target_section section;
    u64 offset;  // inside the section
    u32 type;
    // A plain number and not a symbol_index, so that a case can name an entry past the end of the
    // table, such as 9 where only 0 to 3 exist.
    u32 symbol;
};

// The program header fields that the tests vary. They are independent of the section headers:
// moving a section's address leaves its segment where it was.
struct test_segment {
    u64 offset, vaddr, paddr, filesz, memsz, align;
};

// Writes value at byte offset at, growing the buffer with zeros when the write ends past it.
// Writing at out.size() therefore appends. Callers name T explicitly because it fixes the width of
// the file field. Bytes go out in host order, which matches the ELF only on a little-endian host.
template <class T>
void put(std::vector<u8>& out, u64 at, T value) {
    if (out.size() < at + sizeof value) out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// Describes the kernel; nothing is laid out until build() runs, so a test changes members first.
// The defaults form an accepted layout: file offset 0x1000 goes to physical 0x1000000 and 0x1100
// to 0x1000100, with virtual addresses 0xffffffff80000000 higher.
struct tiny_kernel {
    std::vector<test_reloc> relocs;
    u64 text_address = BASE;
    // Only the .data section header and the addresses of its relocations follow this value. A test
    // can thus push a relocated field out of the window without touching the segments.
    u64 data_address = BASE + 0x100;
    u64 entry = KERNEL_LOAD_ADDRESS;
    // The second segment has memsz 0x200 over filesz 0x100, so 0x100 zero-initialised bytes follow
    // its file part, at physical 0x1000200 to 0x1000300.
    std::vector<test_segment> segments = {
        {.offset = 0x1000, .vaddr = BASE, .paddr = 0x1000000, .filesz = 0x100, .memsz = 0x100, .align = SZ_2M},
        {.offset = 0x1100, .vaddr = BASE + 0x100, .paddr = 0x1000100, .filesz = 0x100, .memsz = 0x200,
         .align = SZ_2M},
    };

    std::vector<u8> build() const;
};

// A section header with its name still as text. build() turns the name into an offset once all
// names are known, and writes an alignment of 1 for every section.
struct section_header {
    std::string name;
    u32 type = 0;
    u64 flags = 0, addr = 0, offset = 0, size = 0;
    u32 link = 0, info = 0;
    u64 entsize = 0;
};

// Builds the file back to front: section contents are appended first, then the section header
// table, and last the ELF and program headers are written into the space kept at the start. That
// order lets each header hold final offsets, sizes and counts. Section numbers run null, .text,
// .data, .debug_info, relocation sections, .symtab, .strtab, .shstrtab.
std::vector<u8> tiny_kernel::build() const {
    // 0x1240 is the end of .debug_info (0x1200 + 0x40). The area below 0x1000 is for the headers,
    // and the three sections' contents stay zero.
    std::vector<u8> out(0x1240, 0);
    // Starts with one default entry, the null section that ELF requires at index 0.
    std::vector<section_header> sections(1);
    // The flags separate loaded from unloaded sections: 0x6 is allocated and executable, 0x3 is
    // writable and allocated. .debug_info below has no flags, so it is not allocated.
    sections.push_back({.name = ".text", .type = 1, .flags = 0x6, .addr = text_address, .offset = 0x1000, .size = 0x100});
    sections.push_back({.name = ".data", .type = 1, .flags = 0x3, .addr = data_address, .offset = 0x1100, .size = 0x100});
    sections.push_back({.name = ".debug_info", .type = 1, .offset = 0x1200, .size = 0x40});
    const u32 target_index[] = {1, 2, 3};
    // .debug_info has no load address, so its relocations are recorded as bare offsets from 0.
    const u64 target_address[] = {text_address, data_address, 0};

    // Relocation sections (only those with entries, as a linker writes them), then the tables.
    u32 rela_count = 0;
    // Counting comes before writing because each relocation section must link to .symtab, whose
    // index depends on how many of them precede it. With entries for .text and .data the count is
    // 2, so .symtab is section 6 and .strtab 7.
    for (int t = TEXT; t <= DEBUG; ++t)
        for (const auto& r : relocs)
            if (r.section == t) {
                // A target section counts once however many relocations it has, hence the break.
                ++rela_count;
                break;
            }
    const u32 symtab_index = 4 + rela_count, strtab_index = symtab_index + 1;
    for (int t = TEXT; t <= DEBUG; ++t) {
        // The offset is taken before any entry is appended, so it marks where this section's
        // 24-byte entries begin. info names the section being relocated, and link the symbol
        // table.
        section_header rela{.name = std::string(".rela") + sections[target_index[t]].name, .type = ELF_SHT_RELA,
                            .offset = out.size(), .link = symtab_index, .info = target_index[t], .entsize = 24};
        for (const auto& r : relocs) {
            if (r.section != t) continue;
            u64 at = out.size();
            // r_offset holds the virtual address of the field, as in a linked executable that
            // keeps its relocations, not an offset inside the section.
            put<u64>(out, at, target_address[t] + r.offset);
            // r_info packs the symbol index into the upper 32 bits and the type into the lower 32.
            put<u64>(out, at + 8, u64(r.symbol) << 32 | r.type);
            put<u64>(out, at + 16, 0);
        }
        // The size is whatever the loop appended. A section left at 0 is dropped, which must agree
        // with the count above or the links to .symtab would point at the wrong header.
        rela.size = out.size() - rela.offset;
        if (rela.size) sections.push_back(rela);
    }

    // The explicit length keeps the embedded zero bytes; without it the string would end at the
    // first one and be empty. The names start at offsets 1 and 9, which the symbols below use.
    const std::string strtab("\0abs_sym\0weak_sym\0", 18);
    u64 symtab_at = out.size();
    struct { u32 name; u8 info; u16 shndx; u64 value; } symbols[SYM_COUNT] = {
        {0, 0, 0, 0},
        {0, 0x03, 1, text_address},        // STT_SECTION, local: .text
        {1, 0x10, ELF_SHN_ABS, 0x2a000},   // global, absolute
        {9, 0x20, ELF_SHN_UNDEF, 0},       // weak, undefined
    };
    // Fields are written one by one at their ELF positions, because the struct above leaves out
    // the visibility byte and the symbol size. Each entry takes 24 bytes.
    for (u32 i = 0; i < SYM_COUNT; ++i) {
        put<u32>(out, symtab_at + i * 24, symbols[i].name);
        put<u8>(out, symtab_at + i * 24 + 4, symbols[i].info);
        put<u8>(out, symtab_at + i * 24 + 5, 0);
        put<u16>(out, symtab_at + i * 24 + 6, symbols[i].shndx);
        put<u64>(out, symtab_at + i * 24 + 8, symbols[i].value);
        put<u64>(out, symtab_at + i * 24 + 16, 0);
    }
    // For a symbol table, info is the index of the first non-local symbol: 2, since the null and
    // section symbols are local. link points to the string table that holds the names.
    sections.push_back({.name = ".symtab", .type = ELF_SHT_SYMTAB, .offset = symtab_at, .size = SYM_COUNT * 24,
                        .link = strtab_index, .info = 2, .entsize = 24});
    sections.push_back({.name = ".strtab", .type = 3, .offset = out.size(), .size = strtab.size()});
    out.insert(out.end(), strtab.begin(), strtab.end());

    // Begins with a zero byte so that name offset 0 reads as the empty name, used by the null
    // section.
    std::string shstrtab(1, '\0');
    std::map<size_t, u32> name_offset;
    // Added before the names are gathered so that its own name is included. Its offset and size
    // can only be filled in after the loop.
    sections.push_back({.name = ".shstrtab", .type = 3});
    for (size_t i = 1; i < sections.size(); ++i) {
        name_offset[i] = u32(shstrtab.size());
        // Each name gets its terminating zero here. The offset noted just before is the length of
        // the table so far, so the first name, .text, sits at 1.
        shstrtab += sections[i].name + '\0';
    }
    sections.back().offset = out.size();
    sections.back().size = shstrtab.size();
    out.insert(out.end(), shstrtab.begin(), shstrtab.end());

    // Rounds up to a multiple of 8, the alignment of the 64-bit header fields: an end at 0x1301
    // gives 0x1308. put() fills the gap with zeros.
    u64 shoff = (out.size() + 7) & ~u64(7);
    for (size_t i = 0; i < sections.size(); ++i) {
        const section_header& s = sections[i];
        u64 at = shoff + i * 64;
        put<u32>(out, at, i ? name_offset[i] : 0);
        put<u32>(out, at + 4, s.type);
        put<u64>(out, at + 8, s.flags);
        put<u64>(out, at + 0x10, s.addr);
        put<u64>(out, at + 0x18, s.offset);
        put<u64>(out, at + 0x20, s.size);
        put<u32>(out, at + 0x28, s.link);
        put<u32>(out, at + 0x2c, s.info);
        put<u64>(out, at + 0x30, 1);
        put<u64>(out, at + 0x38, s.entsize);
    }

    // After the magic come the class (2, 64-bit), the byte order (1, little-endian) and the
    // version. The rest of the 16 bytes are zero.
    const u8 ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(out.data(), ident, sizeof ident);
    put<u16>(out, 0x10, ELF_ET_EXEC);
    put<u16>(out, 0x12, ELF_EM_X86_64);
    put<u32>(out, 0x14, 1);
    put<u64>(out, 0x18, entry);
    // The program headers directly follow the 64-byte ELF header. Two of them end at 0x40 + 2 * 56
    // = 0xb0, well before .text at 0x1000.
    put<u64>(out, 0x20, 0x40);
    put<u64>(out, 0x28, shoff);
    // Entry sizes and counts: a 64-byte ELF header, 56-byte program headers and 64-byte section
    // headers. The counts come from the vectors, so changing either one needs no edit here.
    put<u16>(out, 0x34, 64);
    put<u16>(out, 0x36, 56);
    put<u16>(out, 0x38, u16(segments.size()));
    put<u16>(out, 0x3a, 64);
    put<u16>(out, 0x3c, u16(sections.size()));
    // The section name table was added last, so its index is the section count minus one.
    put<u16>(out, 0x3e, u16(sections.size() - 1));
    for (size_t i = 0; i < segments.size(); ++i) {
        const test_segment& s = segments[i];
        u64 at = 0x40 + i * 56;
        put<u32>(out, at, ELF_PT_LOAD);
        // Every segment is marked readable and executable, the data segment too; the cases here
        // vary addresses, sizes and alignment, not permissions.
        put<u32>(out, at + 4, 5);
        put<u64>(out, at + 8, s.offset);
        put<u64>(out, at + 0x10, s.vaddr);
        put<u64>(out, at + 0x18, s.paddr);
        put<u64>(out, at + 0x20, s.filesz);
        put<u64>(out, at + 0x28, s.memsz);
        put<u64>(out, at + 0x30, s.align);
    }
    return out;
}

// Builds the kernel and collects its relocations into lists. An empty string means success;
// otherwise the result is the message that stops the build.
std::string collect(const tiny_kernel& kernel, relocation_lists& lists) {
    std::vector<u8> elf = kernel.build();
    return collect_relocations(elf, lists);
}

// ---------------------------------------------------------------------------------------------
// Classification: one relocation of each kind in .data, where it lands in exactly one list.

enum class expected_list { none, abs64, inverse32, abs32 };

// One relocation kind and the list that must receive it. With none the relocation must be accepted
// but recorded nowhere.
struct classification_case {
    const char* name;
    u32 type;
    u32 symbol;
    expected_list list;
};

// What matters is whether the field's value changes when the kernel moves. An absolute field
// follows a moving symbol. A PC-relative field to a moving symbol keeps its value, since both ends
// move together, but to a fixed target it changes by the opposite distance, hence the inverse
// list. Absolute and undefined weak symbols do not move, so absolute fields naming them need
// nothing.
TEST(PayloadBuilderClassification, EachRelocationKindLandsInItsList) {
    const classification_case cases[] = {
        {.name = "64 to a moving symbol", .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION, .list = expected_list::abs64},
        {.name = "64 to an absolute symbol", .type = R_X86_64_64, .symbol = SYM_ABSOLUTE, .list = expected_list::none},
        {.name = "32S to a moving symbol", .type = R_X86_64_32S, .symbol = SYM_TEXT_SECTION, .list = expected_list::abs32},
        {.name = "32 to a moving symbol", .type = R_X86_64_32, .symbol = SYM_TEXT_SECTION, .list = expected_list::abs32},
        {.name = "32S to an absolute symbol", .type = R_X86_64_32S, .symbol = SYM_ABSOLUTE, .list = expected_list::none},
        {.name = "32S to an undefined weak symbol", .type = R_X86_64_32S, .symbol = SYM_WEAK_UNDEFINED,
         .list = expected_list::none},
        {.name = "PC32 to an absolute symbol", .type = R_X86_64_PC32, .symbol = SYM_ABSOLUTE,
         .list = expected_list::inverse32},
        {.name = "PLT32 to an absolute symbol", .type = R_X86_64_PLT32, .symbol = SYM_ABSOLUTE,
         .list = expected_list::inverse32},
        {.name = "PC32 without a symbol", .type = R_X86_64_PC32, .symbol = SYM_NONE, .list = expected_list::inverse32},
        {.name = "PC32 to a moving symbol", .type = R_X86_64_PC32, .symbol = SYM_TEXT_SECTION, .list = expected_list::none},
        {.name = "PLT32 to a moving symbol", .type = R_X86_64_PLT32, .symbol = SYM_TEXT_SECTION,
         .list = expected_list::none},
        {.name = "PC64 to a moving symbol", .type = R_X86_64_PC64, .symbol = SYM_TEXT_SECTION, .list = expected_list::none},
        {.name = "NONE", .type = R_X86_64_NONE, .symbol = SYM_NONE, .list = expected_list::none},
    };
    // Lists hold the low 32 bits of the field's address: 0xffffffff81000110 becomes 0x81000110.
    const u32 field = u32(BASE + 0x100 + 0x10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tiny_kernel kernel;
        kernel.relocs = {{.section = DATA, .offset = 0x10, .type = c.type, .symbol = c.symbol}};
        relocation_lists lists;
        // Must succeed for the none cases as well, so that an ignored relocation is told apart
        // from a refused one.
        ASSERT_EQ(collect(kernel, lists), "");
        // Applied to all three lists, so a relocation that also landed in a second list fails the
        // case.
        auto expect_list = [&](const std::vector<u32>& list, expected_list which) {
            if (c.list == which) {
                EXPECT_THAT(list, ElementsAre(field));
            } else {
                EXPECT_THAT(list, IsEmpty());
            }
        };
        expect_list(lists.abs64, expected_list::abs64);
        expect_list(lists.inverse32, expected_list::inverse32);
        expect_list(lists.abs32, expected_list::abs32);
    }
}

// The entries are deliberately out of address order within each section, so file order alone
// cannot give the expected lists. The .data entries at 0x18 and 0x08 must come out as 0x81000108,
// then 0x81000118.
TEST(PayloadBuilderClassification, ListsAreSortedAndSkipNonAllocatedSections) {
    tiny_kernel kernel;
    kernel.relocs = {
        {.section = DATA, .offset = 0x18, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION},
        {.section = TEXT, .offset = 0x20, .type = R_X86_64_32S, .symbol = SYM_TEXT_SECTION},
        {.section = DATA, .offset = 0x08, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION},
        {.section = TEXT, .offset = 0x04, .type = R_X86_64_PC32, .symbol = SYM_ABSOLUTE},
        {.section = TEXT, .offset = 0x02, .type = R_X86_64_32, .symbol = SYM_TEXT_SECTION},
        // Debug information is never loaded: its relocations, even unsupported ones, do not count.
        {.section = DEBUG, .offset = 0x00, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION},
        {.section = DEBUG, .offset = 0x08, .type = R_X86_64_GOTPCREL, .symbol = SYM_TEXT_SECTION},
    };
    relocation_lists lists;
    ASSERT_EQ(collect(kernel, lists), "");
    EXPECT_THAT(lists.abs64, ElementsAre(0x81000108u, 0x81000118u));
    EXPECT_THAT(lists.inverse32, ElementsAre(0x81000004u));
    EXPECT_THAT(lists.abs32, ElementsAre(0x81000002u, 0x81000020u));

    // u32 0, 64-bit list, u32 0, inverse 32-bit list, u32 0, 32-bit list; little-endian.
    EXPECT_THAT(encode_relocation_table(lists),
                ElementsAre(0, 0, 0, 0, 0x08, 0x01, 0x00, 0x81, 0x18, 0x01, 0x00, 0x81,  //
                            0, 0, 0, 0, 0x04, 0x00, 0x00, 0x81,                          //
                            0, 0, 0, 0, 0x02, 0x00, 0x00, 0x81, 0x20, 0x00, 0x00, 0x81));
    // Empty lists still have their opening zeros, leaving a table of three zero words, 12 bytes.
    EXPECT_THAT(encode_relocation_table({}), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// Refusals: a relocation that no list can express stops the build with a message naming it.

struct refusal_case {
    const char* name;
    test_reloc reloc;
    // Moves .data so that an offset within it falls outside the relocation window; other cases
    // keep the default.
    u64 data_address = BASE + 0x100;
    const char* message;
};

// Compares the whole message, so the type number, the section offset, the address and the advice
// are all fixed by these cases. A change of wording in the builder has to be repeated here.
TEST(PayloadBuilderClassification, UnrepresentableRelocationsAreRefusedByName) {
    const refusal_case cases[] = {
        {.name = "GOT-relative",
         .reloc = {.section = TEXT, .offset = 0x10, .type = R_X86_64_GOTPCREL, .symbol = SYM_TEXT_SECTION},
         .message = "unsupported relocation type 9 (R_X86_64_GOTPCREL) against a relocatable symbol at section "
                    ".text+0x10 (address 0xffffffff81000010); compile with -mcmodel=kernel -fno-pic: no GOT, PLT or 8/16-bit absolute fields"},
        {.name = "unknown type number",
         .reloc = {.section = DATA, .offset = 0x10, .type = 200, .symbol = SYM_TEXT_SECTION},
         .message = "unsupported relocation type 200 (unknown) against a relocatable symbol at section .data+0x10 "
                    "(address 0xffffffff81000110); compile with -mcmodel=kernel -fno-pic: no GOT, PLT or 8/16-bit absolute fields"},
        {.name = "16-bit absolute",
         .reloc = {.section = DATA, .offset = 0x4, .type = R_X86_64_16, .symbol = SYM_TEXT_SECTION},
         .message = "unsupported relocation type 12 (R_X86_64_16) against a relocatable symbol at section .data+0x4 "
                    "(address 0xffffffff81000104); compile with -mcmodel=kernel -fno-pic: no GOT, PLT or 8/16-bit absolute fields"},
        {.name = "PC64 to an absolute symbol",
         .reloc = {.section = TEXT, .offset = 0x10, .type = R_X86_64_PC64, .symbol = SYM_ABSOLUTE},
         .message = "unsupported relocation type 24 (R_X86_64_PC64) against an absolute symbol at section "
                    ".text+0x10 (address 0xffffffff81000010); compile with -mcmodel=kernel -fno-pic: no GOT, PLT or 8/16-bit absolute fields"},
        {.name = "symbol beyond the table",
         .reloc = {.section = DATA, .offset = 0x10, .type = R_X86_64_64, .symbol = 9},
         .message = "relocation R_X86_64_64 at section .data+0x10 (address 0xffffffff81000110) names symbol 9 "
                    "beyond the symbol table"},
        {.name = "one byte past the relocation window",
         .reloc = {.section = DATA, .offset = 0x11, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION},
         .data_address = BASE + RELOCATION_WINDOW - 0x10,
         .message = "relocation R_X86_64_64 at section .data+0x11 (address 0xffffffff84400001) lies outside the "
                    "relocation window 0xffffffff81000000..0xffffffff84400000; keep the relocated fields inside the kernel's first 52 MiB"},
        {.name = "below the link base",
         .reloc = {.section = DATA, .offset = 0x10, .type = R_X86_64_32S, .symbol = SYM_TEXT_SECTION},
         .data_address = BASE - 0x1000,
         .message = "relocation R_X86_64_32S at section .data+0x10 (address 0xffffffff80fff010) lies outside the "
                    "relocation window 0xffffffff81000000..0xffffffff84400000; keep the relocated fields inside the kernel's first 52 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tiny_kernel kernel;
        // The segments keep their default addresses even when .data moves, since only relocation
        // collection runs here and not the segment check.
        kernel.data_address = c.data_address;
        kernel.relocs = {c.reloc};
        relocation_lists lists;
        EXPECT_EQ(collect(kernel, lists), c.message);
    }
}

// The window's upper bound is inclusive. Here .data starts 0x10 below it and the relocation sits
// at offset 0x10, exactly on 0xffffffff84400000; the refusal case one byte further gives the other
// side.
TEST(PayloadBuilderClassification, WindowEndIsAcceptedAndMissingRecordsAreRefused) {
    tiny_kernel at_end;
    at_end.data_address = BASE + RELOCATION_WINDOW - 0x10;
    at_end.relocs = {{.section = DATA, .offset = 0x10, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION}};
    relocation_lists lists;
    ASSERT_EQ(collect(at_end, lists), "");
    EXPECT_THAT(lists.abs64, ElementsAre(u32(BASE + RELOCATION_WINDOW)));

    // A kernel linked without --emit-relocs would boot with none of its fields adjusted.
    tiny_kernel unrecorded;
    // Has a relocation section, but only for unallocated debug information. Those entries do not
    // count, so the kernel is treated as having no records at all.
    unrecorded.relocs = {{.section = DEBUG, .offset = 0, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION}};
    EXPECT_THAT(collect(unrecorded, lists), HasSubstr("link the kernel with --emit-relocs"));
}

// ---------------------------------------------------------------------------------------------
// The segment layout that the unpacker relies on without checking.

struct segment_case {
    const char* name;
    // An index into tiny_kernel::segments, where 0 is the text segment and 1 the data segment.
    int segment;               // which segment to change (-1: none)
    test_segment change;       // fields replacing that segment's
    u64 entry = KERNEL_LOAD_ADDRESS;
    const char* message;       // "" when the layout is accepted
};

// Each case breaks one property, and pairs of cases pin the limits. A destination offset of 0x1100
// equals p_offset and passes, while 0x1108 fails. A data segment at offset 0x100 may have memsz
// 0x39fff00, ending exactly at 0x3a00000, but not one byte more.
TEST(PayloadBuilderSegments, LayoutPropertiesAreChecked) {
    // Repeats the default segments of tiny_kernel. The two must stay equal, or a case would change
    // more than the property it names.
    const test_segment text = {.offset = 0x1000, .vaddr = BASE, .paddr = 0x1000000, .filesz = 0x100, .memsz = 0x100,
                               .align = SZ_2M};
    const test_segment data = {.offset = 0x1100, .vaddr = BASE + 0x100, .paddr = 0x1000100, .filesz = 0x100,
                               .memsz = 0x200, .align = SZ_2M};
    // Takes the segment by value, so the edit applies to a copy and text and data stay as they are
    // for later cases.
    auto with = [](test_segment s, auto change) {
        change(s);
        return s;
    };
    // Cases that move a segment change paddr and vaddr by the same amount; otherwise the check on
    // their distance could be what fails. The descending case uses an address equal to the first
    // segment's, so equality counts as not ascending.
    const segment_case cases[] = {
        {.name = "the tiny kernel", .segment = -1, .change = {}, .message = ""},
        {.name = "p_align 0", .segment = 0, .change = with(text, [](auto& s) { s.align = 0; }), .message = ""},
        {.name = "entry in the data segment's bss", .segment = -1, .change = {}, .entry = 0x10001f0, .message = ""},
        {.name = "p_align 4 KiB", .segment = 0, .change = with(text, [](auto& s) { s.align = 0x1000; }),
         .message = "LOAD segment 0 (p_paddr 0x1000000): p_align 0x1000 is not a multiple of 2 MiB; "
                    "link with -z max-page-size=0x200000 (every LOAD segment 2 MiB aligned)"},
        {.name = "below the load address", .segment = 0,
         .change = with(text, [](auto& s) { s.paddr -= SZ_2M, s.vaddr -= SZ_2M; }),
         .message = "LOAD segment 0 (p_paddr 0xe00000): below the load address 0x1000000; "
                    "link the first LOAD segment at physical 0x1000000"},
        {.name = "descending p_paddr", .segment = 1,
         .change = with(data, [](auto& s) { s.paddr = 0x1000000, s.vaddr = BASE; }),
         .message = "LOAD segment 1 (p_paddr 0x1000000): p_paddr does not ascend; "
                    "order the LOAD segments by ascending physical address"},
        {.name = "destination at the file offset", .segment = 1,
         .change = with(data, [](auto& s) { s.paddr += 0x1000, s.vaddr += 0x1000; }), .message = ""},
        {.name = "destination above the file offset", .segment = 1,
         .change = with(data, [](auto& s) { s.paddr += 0x1008, s.vaddr += 0x1008; }),
         .message = "LOAD segment 1 (p_paddr 0x1001108): destination offset 0x1108 above p_offset 0x1100; "
                    "keep each segment's physical distance from 0x1000000 at or below its file offset: put zero-initialised parts (.bss) at the end of the last segment, not between segments"},
        {.name = "file part beyond the file", .segment = 1, .change = with(data, [](auto& s) { s.filesz = 0x100000; }),
         .message = "LOAD segment 1 (p_paddr 0x1000100): file part or destination beyond the ELF image; "
                    "keep each segment's physical distance from 0x1000000 at or below its file offset: put zero-initialised parts (.bss) at the end of the last segment, not between segments"},
        {.name = "zero-initialised part up to the kernel buffer's end", .segment = 1,
         .change = with(data, [](auto& s) { s.memsz = 0x3a00000 - 0x100; }), .message = ""},
        {.name = "zero-initialised part beyond the kernel buffer", .segment = 1,
         .change = with(data, [](auto& s) { s.memsz = 0x3a00000 - 0xff; }),
         .message = "LOAD segment 1 (p_paddr 0x1000100): p_memsz 0x39fff01 ends beyond the kernel buffer of "
                    "0x3a00000 bytes; keep the kernel's memory image, .bss included, within that size"},
        {.name = "virtual and physical apart by another distance", .segment = 1,
         .change = with(data, [](auto& s) { s.vaddr += SZ_2M; }),
         .message = "LOAD segment 1 (p_paddr 0x1000100): p_vaddr 0xffffffff81200100 is not p_paddr + "
                    "0xffffffff80000000; link for virtual 0xffffffff81000000 at physical 0x1000000 (AT(ADDR(section) - 0xffffffff80000000))"},
        {.name = "virtual entry point", .segment = -1, .change = {}, .entry = BASE,
         .message = "e_entry 0xffffffff81000000 is not the physical address of a loaded byte; "
                    "make the ELF entry the entry point's physical address (virtual - 0xffffffff80000000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tiny_kernel kernel;
        kernel.relocs = {{.section = DATA, .offset = 0, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION}};
        // The change replaces the whole segment, so it must be a complete one. With -1 both
        // segments keep their defaults.
        if (c.segment >= 0) kernel.segments[c.segment] = c.change;
        kernel.entry = c.entry;
        std::vector<u8> elf = kernel.build();
        EXPECT_EQ(check_load_segments(elf), c.message);
    }
}

// Each header check is reached by changing one byte of an otherwise valid file, while the
// five-byte input is shorter than an ELF header.
TEST(PayloadBuilderSegments, FilesThatAreNoKernelExecutableAreRefused) {
    std::vector<u8> elf = tiny_kernel{}.build();
    // Works on a copy, so patches do not add up. Offset 4 is the ELF class, 0x12 the low byte of
    // the machine and 0x10 that of the file type. 0x2f and 0x27 are the top bytes of the section
    // and program header offsets, so 0x10 there moves the table about 2^60 bytes away.
    auto patched = [&](u64 at, u8 value) {
        std::vector<u8> copy = elf;
        copy[at] = value;
        return copy;
    };
    relocation_lists lists;
    EXPECT_EQ(check_load_segments(std::vector<u8>{'h', 'e', 'l', 'l', 'o'}), "not an ELF file");
    EXPECT_EQ(check_load_segments(patched(4, 1)), "not a little-endian ELF64 file");
    EXPECT_EQ(check_load_segments(patched(0x12, 3)), "not an x86-64 ELF file");
    EXPECT_EQ(check_load_segments(patched(0x10, 3)), "not an ELF executable (ET_EXEC); link a static executable (no -pie, no -shared)");
    EXPECT_EQ(collect_relocations(patched(0x2f, 0x10), lists), "section header table missing or outside the file");
    EXPECT_EQ(check_load_segments(patched(0x27, 0x10)), "program header table outside the file");
}

// ---------------------------------------------------------------------------------------------
// The tool itself: exit status, outputs and its printed sizes.

std::vector<u8> read_bytes(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector and no error, so callers check the size
    // or contents before relying on them.
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::filesystem::path& path) {
    std::vector<u8> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_bytes(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads four bytes at any alignment, in host order. There is no bounds check: callers first make
// sure that at + 4 is within the vector.
u32 read_u32(const std::vector<u8>& bytes, size_t at) {
    u32 value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// status is the raw result of std::system, so the tests only tell zero from non-zero.
struct tool_run {
    int status;
    std::string out, err;
};

// Runs the tool through the shell with both output streams sent to files in dir, which must
// already exist. std::system waits for the command to end, so the files are complete when read
// back. A second run in the same directory overwrites them.
tool_run run_builder(const std::filesystem::path& dir, const std::string& arguments) {
    std::string command = std::string(PAYLOAD_BUILDER) + " " + arguments + " >" + (dir / "stdout").string() +
                          " 2>" + (dir / "stderr").string();
    int status = std::system(command.c_str());
    return {status, read_text(dir / "stdout"), read_text(dir / "stderr")};
}

// Gives each test a directory of its own for the kernel, the tool's outputs and the captured
// streams.
class PayloadBuilderTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture that run at the same time
        // in separate processes do not share files.
        dir = std::filesystem::temp_directory_path() /
              ("payload_builder_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left. Otherwise an old payload.bin could make
        // the test that expects no outputs fail.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    // Runs after a failed ASSERT too, since that only returns from the test body.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(PayloadBuilderTool, UnsupportedRelocationFailsTheBuildAndWritesNothing) {
    tiny_kernel kernel;
    kernel.relocs = {{.section = TEXT, .offset = 0x10, .type = R_X86_64_GOTPCREL, .symbol = SYM_TEXT_SECTION}};
    write_bytes(dir / "kernel.elf", kernel.build());
    std::string args = "--level 1 --header " + (dir / "sizes.h").string() + " -o " + (dir / "payload.bin").string() +
                       " " + (dir / "kernel.elf").string();
    tool_run run = run_builder(dir, args);
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("unsupported relocation type 9 (R_X86_64_GOTPCREL) against a relocatable "
                                   "symbol at section .text+0x10"));
    // The directory started empty, so these two checks show that the refused build created neither
    // output.
    EXPECT_FALSE(std::filesystem::exists(dir / "payload.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "sizes.h"));
}

TEST_F(PayloadBuilderTool, PayloadHoldsTheElfAndItsTableAndTheSizesAreReported) {
    tiny_kernel kernel;
    // Listed with .data first, though the table puts the 64-bit list before the inverse one
    // whatever the input order.
    kernel.relocs = {{.section = DATA, .offset = 0x8, .type = R_X86_64_64, .symbol = SYM_TEXT_SECTION},
                     {.section = TEXT, .offset = 0x4, .type = R_X86_64_PC32, .symbol = SYM_ABSOLUTE}};
    std::vector<u8> elf = kernel.build();
    write_bytes(dir / "kernel.elf", elf);
    tool_run run = run_builder(dir, "--level 3 --header " + (dir / "sizes.h").string() + " -o " +
                                        (dir / "payload.bin").string() + " " + (dir / "kernel.elf").string());
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<u8> payload = read_bytes(dir / "payload.bin");
    // The content must be the unchanged ELF and then five table words. The 32-bit list is empty,
    // so the table ends with its bare opening zero.
    std::vector<u8> expected = elf;
    for (u32 word : {0u, 0x81000108u, 0u, 0x81000004u, 0u})
        for (int i = 0; i < 4; ++i) expected.push_back(u8(word >> (8 * i)));
    ASSERT_GT(payload.size(), 10u);
    // The zstd magic number, then a descriptor of 0x04 (checksum present, no content size) and a
    // window byte of 0x88, which is 2^27 bytes.
    EXPECT_THAT(std::vector<u8>(payload.begin(), payload.begin() + 6), ElementsAre(0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88));
    // The last four bytes give the unpacked size. The frame itself carries none, so this is the
    // only place in the payload that states it.
    EXPECT_EQ(read_u32(payload, payload.size() - 4), expected.size());
    std::vector<u8> content(expected.size());
    // The trailer is left out, because zstd would take the extra bytes for the start of another
    // frame and fail. The output buffer has exactly the expected size, so longer content also
    // gives an error instead of a match.
    EXPECT_EQ(ZSTD_decompress(content.data(), content.size(), payload.data(), payload.size() - 4), expected.size());
    EXPECT_EQ(content, expected);

    char sizes[160];
    // The packed size counts the trailer as well as the frame, here and in the header's define.
    std::snprintf(sizes, sizeof sizes, "payload_packed_size 0x%zx (%zu bytes)\npayload_unpacked_size 0x%zx (%zu bytes)\n",
                  payload.size(), payload.size(), expected.size(), expected.size());
    EXPECT_THAT(run.out, HasSubstr(sizes));
    std::snprintf(sizes, sizeof sizes, "#define PAYLOAD_PACKED_SIZE 0x%zx\n#define PAYLOAD_UNPACKED_SIZE 0x%zx\n",
                  payload.size(), expected.size());
    EXPECT_THAT(read_text(dir / "sizes.h"), HasSubstr(sizes));
}

// ---------------------------------------------------------------------------------------------
// The demo kernel's payload, as the build made it.

struct demo_payload {
    // Both files are read when the struct is created. content stays empty until a test unpacks it.
    std::vector<u8> stored = read_bytes(DEMO_PAYLOAD);
    std::vector<u8> elf = read_bytes(DEMO_KERNEL_ELF);
    std::vector<u8> content;
};

TEST(PayloadBuilderDemo, FrameHeaderTrailerAndSizes) {
    demo_payload demo;
    // Comes first because a missing file reads as empty, and size() - 4 would then wrap around to
    // a huge offset.
    ASSERT_GT(demo.stored.size(), 10u);
    ASSERT_FALSE(demo.elf.empty());
    EXPECT_THAT(std::vector<u8>(demo.stored.begin(), demo.stored.begin() + 6),
                ElementsAre(0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88));
    // Exactly one frame, then the trailer.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(demo.stored.data(), demo.stored.size()), demo.stored.size() - 4);
    u32 unpacked = read_u32(demo.stored, demo.stored.size() - 4);

    std::string sizes = read_text(DEMO_PAYLOAD_SIZES);
    unsigned long long packed_define = 0, unpacked_define = 0;
    const char* packed_at = std::strstr(sizes.c_str(), "#define PAYLOAD_PACKED_SIZE ");
    const char* unpacked_at = std::strstr(sizes.c_str(), "#define PAYLOAD_UNPACKED_SIZE ");
    // Both defines must be found before sscanf reads from the pointers. The header's text is
    // printed on failure.
    ASSERT_TRUE(packed_at && unpacked_at) << sizes;
    // %llx accepts the 0x prefix. If nothing could be parsed the value stays 0, which cannot equal
    // the stored size.
    std::sscanf(packed_at, "#define PAYLOAD_PACKED_SIZE %llx", &packed_define);
    std::sscanf(unpacked_at, "#define PAYLOAD_UNPACKED_SIZE %llx", &unpacked_define);
    EXPECT_EQ(packed_define, demo.stored.size());
    EXPECT_EQ(unpacked_define, unpacked);
}

TEST(PayloadBuilderDemo, ContentIsTheElfFollowedByTheTableInOrder) {
    demo_payload demo;
    ASSERT_GT(demo.stored.size(), 10u);
    u32 unpacked = read_u32(demo.stored, demo.stored.size() - 4);
    demo.content.resize(unpacked);
    ASSERT_EQ(ZSTD_decompress(demo.content.data(), unpacked, demo.stored.data(), demo.stored.size() - 4), unpacked);
    // Also a precondition of the next comparison, which reads as many bytes from content as the
    // ELF has.
    ASSERT_GT(demo.content.size(), demo.elf.size());
    EXPECT_TRUE(std::equal(demo.elf.begin(), demo.elf.end(), demo.content.begin())) << "ELF image changed";

    // Walk the table forwards: three lists, each opened by a u32 0, the last one ending the payload.
    std::vector<u32> lists[3];
    size_t at = demo.elf.size();
    // Whole words only, so that the last read in the loop cannot run past the end of content.
    ASSERT_EQ((demo.content.size() - at) % 4, 0u);
    // No list is open yet; the first zero word moves this to 0.
    int list = -1;
    for (; at < demo.content.size(); at += 4) {
        u32 word = read_u32(demo.content, at);
        // Zero can serve as the separator because the entries are low halves of addresses in the
        // relocation window, 0x81000000 to 0x84400000, and so are never 0.
        if (word == 0) {
            // The increment happens inside the assertion, which stops the test before a fourth
            // zero could index past lists.
            ASSERT_LT(++list, 3) << "more than three lists";
            continue;
        }
        ASSERT_GE(list, 0) << "table does not start with a zero";
        lists[list].push_back(word);
    }
    // Exactly three zeros were seen, even if some lists are empty: a table of 0, A, 0, B, 0 also
    // ends at index 2.
    ASSERT_EQ(list, 2);

    std::string error;
    std::optional<image_tools::elf_file> elf = image_tools::elf_file::load(DEMO_KERNEL_ELF, &error);
    ASSERT_TRUE(elf) << error;
    // Uses EXPECT because an ASSERT cannot return from a function that yields a value. A missing
    // symbol is reported by name and then counts as address 0.
    auto symbol = [&](const char* name) {
        std::optional<u64> value = elf->address_of(name);
        EXPECT_TRUE(value) << name;
        return value.value_or(0);
    };
    // Cut to 32 bits like the entries they are compared with.
    u32 start = u32(symbol("kernel_start")), end = u32(symbol("kernel_end"));
    for (const auto& l : lists) {
        EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
        for (u32 entry : l) {
            EXPECT_GE(entry, start);
            EXPECT_LT(entry, end);
        }
    }
    // Takes a full address and compares its low 32 bits, the form in which the lists store it.
    auto contains = [](const std::vector<u32>& l, u64 address) {
        return std::find(l.begin(), l.end(), u32(address)) != l.end();
    };
    // The order in the table is fixed: 64-bit, inverse 32-bit, then 32-bit.
    const std::vector<u32>& abs64 = lists[0];
    const std::vector<u32>& inverse32 = lists[1];
    const std::vector<u32>& abs32 = lists[2];
    EXPECT_TRUE(contains(abs64, symbol("kernel_self_pointer")));
    // Four consecutive fields of each kind: pointers 8 bytes apart in the 64-bit list and words 4
    // bytes apart in the 32-bit list.
    for (u64 i = 0; i < 4; ++i) {
        EXPECT_TRUE(contains(abs64, symbol("probe_pointers") + 8 * i)) << i;
        EXPECT_TRUE(contains(abs32, symbol("probe_words32") + 4 * i)) << i;
    }
    // lea probe_absolute(%rip), %rax: the field follows the two opcode bytes and the ModRM byte.
    EXPECT_TRUE(contains(inverse32, symbol("probe_inverse_code") + 3));
    // This symbol marks the field itself, so no instruction bytes have to be skipped.
    EXPECT_TRUE(contains(inverse32, symbol("probe_inverse_field")));
    // The code's mov $symbol immediates: at least one per probe target, plus the string literals.
    EXPECT_GE(abs32.size(), 4u + 4u);
}

}  // namespace

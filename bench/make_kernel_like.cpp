// Builds the benchmark's kernel-like payload content: an ELF64 executable in the kernel's
// layout (two PT_LOAD segments from physical 0x1000000, 2 MiB aligned, linked for the top
// 2 GiB) whose segments carry real x86-64 machine code and data taken from large binaries on
// this machine, followed by a relocation table of about 100k entries inside the relocation
// window. Deterministic for the same inputs. The relocation table and the stored payload are
// made by the payload builder's own code, so the bench unpacks what the image would carry.
//
//   make_kernel_like content <out> <megabytes> <binary>...   writes ELF + relocation table
//   make_kernel_like stored <content> <out>                  writes frame + length trailer
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "include/elf64.h"
#include "include/payload_format.h"
#include "tools/payload_builder/kernel_elf.h"
#include "tools/payload_builder/payload_frame.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "make_kernel_like: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), long(b.size()));
    if (!out) {
        std::fprintf(stderr, "make_kernel_like: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

template <typename T>
T get(const bytes& b, uint64_t at) {
    T v{};
    if (at + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
template <typename T>
void put(bytes& b, uint64_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

constexpr uint32_t SHT_STRTAB = 3, SHT_NOBITS = 8;

// The contents of the named section of an ELF file (empty when absent).
bytes section_bytes(const bytes& elf, const char* name) {
    auto header = get<elf64_header>(elf, 0);
    auto section = [&](uint64_t index) {
        return get<elf64_section_header>(elf, header.e_shoff + index * header.e_shentsize);
    };
    uint64_t strtab = section(header.e_shstrndx).sh_offset;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        elf64_section_header s = section(i);
        const char* n = reinterpret_cast<const char*>(elf.data() + strtab + s.sh_name);
        if (std::strcmp(n, name) != 0 || s.sh_type == SHT_NOBITS) continue;
        uint64_t off = s.sh_offset, size = s.sh_size;
        if (off + size > elf.size()) break;
        return bytes(elf.begin() + long(off), elf.begin() + long(off + size));
    }
    return {};
}

// A small deterministic generator (xorshift64*).
struct rng {
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ULL;
    }
};

int make_content(const std::string& out, uint64_t megabytes, const std::vector<std::string>& inputs) {
    uint64_t total = megabytes << 20;
    uint64_t text_target = total * 7 / 10;
    bytes text, data;
    for (const std::string& path : inputs) {
        bytes elf = read_file(path);
        if (get<uint32_t>(elf, 0) != ELF_MAGIC) continue;
        auto take = [&](bytes& into, uint64_t target, const char* name) {
            bytes s = section_bytes(elf, name);
            uint64_t n = std::min<uint64_t>(s.size(), target > into.size() ? target - into.size() : 0);
            into.insert(into.end(), s.begin(), s.begin() + long(n));
        };
        take(text, text_target, ".text");
        take(data, total - text_target, ".data.rel.ro");
        take(data, total - text_target, ".data");
        take(data, total - text_target, ".rodata");
    }
    if (text.empty() || data.empty()) {
        std::fprintf(stderr, "make_kernel_like: no code or data found in the inputs\n");
        return 1;
    }

    // Layout: ELF header and program headers, segment 1 (code) at file offset 2 MiB, segment 2
    // (data) at the next 2 MiB boundary both in the file and in memory, section headers last.
    constexpr uint64_t TEXT_OFFSET = SZ_2M;
    uint64_t data_offset = (TEXT_OFFSET + text.size() + SZ_2M - 1) & ~(SZ_2M - 1);
    uint64_t shoff = (data_offset + data.size() + 7) & ~uint64_t(7);
    const char shstrtab[] = "\0.shstrtab";
    uint64_t strtab_offset = shoff + 2 * ELF_SECTION_HEADER_SIZE;
    bytes elf(strtab_offset + sizeof shstrtab, 0);

    elf64_header header{};
    std::memcpy(header.e_ident, "\x7f" "ELF", 4);
    header.e_ident[4] = ELFCLASS64;
    header.e_ident[5] = ELFDATA2LSB;
    header.e_ident[6] = 1;  // EV_CURRENT
    header.e_type = ELF_ET_EXEC;
    header.e_machine = ELF_EM_X86_64;
    header.e_version = 1;
    header.e_entry = KERNEL_LOAD_ADDRESS + 0x40;  // entry: physical address inside the code
    header.e_phoff = ELF_HEADER_SIZE;
    header.e_shoff = shoff;
    header.e_ehsize = ELF_HEADER_SIZE;
    header.e_phentsize = ELF_PROGRAM_HEADER_SIZE;
    header.e_phnum = 2;
    header.e_shentsize = ELF_SECTION_HEADER_SIZE;
    header.e_shnum = 2;
    header.e_shstrndx = 1;
    put(elf, 0, header);
    struct {
        uint64_t offset, size;
        uint32_t flags;
    } segments[] = {{TEXT_OFFSET, text.size(), 5}, {data_offset, data.size(), 6}};
    for (int i = 0; i < 2; ++i) {
        uint64_t dest = segments[i].offset - TEXT_OFFSET;
        elf64_program_header ph = {.p_type = ELF_PT_LOAD,
                                   .p_flags = segments[i].flags,
                                   .p_offset = segments[i].offset,
                                   .p_vaddr = KERNEL_LINK_VIRTUAL_BASE + dest,
                                   .p_paddr = KERNEL_LOAD_ADDRESS + dest,
                                   .p_filesz = segments[i].size,
                                   .p_memsz = segments[i].size,
                                   .p_align = SZ_2M};
        put(elf, ELF_HEADER_SIZE + uint64_t(i) * ELF_PROGRAM_HEADER_SIZE, ph);
    }
    std::memcpy(elf.data() + TEXT_OFFSET, text.data(), text.size());
    std::memcpy(elf.data() + data_offset, data.data(), data.size());
    elf64_section_header names{};  // section 1: .shstrtab
    names.sh_name = 1;
    names.sh_type = SHT_STRTAB;
    names.sh_offset = strtab_offset;
    names.sh_size = sizeof shstrtab;
    put(elf, shoff + ELF_SECTION_HEADER_SIZE, names);
    std::memcpy(elf.data() + strtab_offset, shstrtab, sizeof shstrtab);

    // Relocation targets: 64-bit fields in the data segment, 32-bit fields in the code, a few
    // inverse ones; distinct, non-overlapping, inside the relocation window.
    uint64_t text_dest_end = text.size(), data_dest = data_offset - TEXT_OFFSET;
    uint64_t data_dest_end = std::min(data_dest + data.size(), RELOCATION_WINDOW) - 8;
    rng r;
    std::set<uint64_t> used;
    auto pick = [&](uint64_t lo, uint64_t hi, uint64_t align) {
        for (;;) {
            uint64_t at = (lo + r.next() % (hi - lo)) & ~(align - 1);
            if (at < lo || used.count(at >> 3) || used.count((at + 7) >> 3)) continue;
            used.insert(at >> 3);
            used.insert((at + 7) >> 3);
            return uint32_t(KERNEL_LINK_VIRTUAL_BASE + at);
        }
    };
    relocation_lists lists;
    for (int i = 0; i < 40000; ++i) lists.abs64.push_back(pick(data_dest, data_dest_end, 8));
    for (int i = 0; i < 60000; ++i) lists.abs32.push_back(pick(0x40, text_dest_end - 8, 1));
    for (int i = 0; i < 500; ++i) lists.inverse32.push_back(pick(0x40, text_dest_end - 8, 1));
    for (auto* list : {&lists.abs64, &lists.inverse32, &lists.abs32}) std::sort(list->begin(), list->end());
    bytes table = encode_relocation_table(lists);
    elf.insert(elf.end(), table.begin(), table.end());
    write_file(out, elf);
    std::printf("make_kernel_like: %s: %zu bytes (code %zu, data %zu, %zu relocations)\n", out.c_str(), elf.size(),
                text.size(), data.size(), lists.abs64.size() + lists.inverse32.size() + lists.abs32.size());
    return 0;
}

// The stored payload exactly as payload_builder makes the image's: one frame at the default
// level with the payload's header, then the length trailer.
int make_stored(const std::string& content_path, const std::string& out) {
    bytes payload;
    if (std::string error = build_payload(read_file(content_path), PAYLOAD_DEFAULT_LEVEL, payload); !error.empty()) {
        std::fprintf(stderr, "make_kernel_like: %s: %s\n", content_path.c_str(), error.c_str());
        return 1;
    }
    write_file(out, payload);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "content")
        return make_content(args[1], std::stoull(args[2]), std::vector<std::string>(args.begin() + 3, args.end()));
    if (args.size() == 3 && args[0] == "stored") return make_stored(args[1], args[2]);
    std::fprintf(stderr, "usage: make_kernel_like content <out> <megabytes> <binary>... | stored <content> <out>\n");
    return 2;
}

/*
 * Builds the expected results and the inputs that unpacker tests work with. On the prediction
 * side, read_elf turns file bytes into segments plus the list of fields that change when the
 * kernel moves, and predict lays those segments out in a buffer and patches the fields. On the
 * input side, relocation_table and raw_frame_payload produce byte strings through put_le, the
 * latter closing its frame with xxh64. Nothing is shared between calls: state travels in the
 * returned values, and malformed ELF input is reported by std::runtime_error.
 */
#include "tests/core/payload_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace payload_fixture {

namespace {

template <typename T>
T get(const bytes& b, uint64_t at) {
    // The memcpy below has no check of its own, so truncated files are caught here. Copying also
    // permits unaligned offsets; the value comes out in host byte order, which suits ELF fields on
    // a little-endian host.
    if (at + sizeof(T) > b.size()) throw std::runtime_error("ELF read beyond the file");
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Appends the n low bytes of v, lowest first: put_le(out, 0x1234, 4) adds 34 12 00 00.
void put_le(bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// ELF-64 constants (System V ABI; x86-64 psABI for the relocation types).
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_RELA = 4;
constexpr uint64_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0, SHN_ABS = 0xfff1;
constexpr uint32_t R_X86_64_64 = 1, R_X86_64_PC32 = 2, R_X86_64_PLT32 = 4, R_X86_64_32 = 10,
                   R_X86_64_32S = 11;

// For a SHT_RELA section, link is the index of its symbol table and info the index of the section
// its entries patch.
struct section {
    uint32_t type;
    uint64_t flags, offset, size, entsize;
    uint32_t link, info;
};

}  // namespace

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // The streambuf iterators deliver raw bytes; formatted extraction would drop those that look
    // like whitespace.
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

elf_image read_elf(const bytes& file) {
    elf_image elf;
    // Segments hold only offsets, so the image keeps the bytes that predict later copies from.
    elf.file = file;
    if (get<uint32_t>(file, 0) != 0x464c457f) throw std::runtime_error("not an ELF file");
    elf.entry = get<uint64_t>(file, 0x18);
    elf.phoff = get<uint64_t>(file, 0x20);
    uint64_t shoff = get<uint64_t>(file, 0x28);
    uint16_t phentsize = get<uint16_t>(file, 0x36);
    elf.phnum = get<uint16_t>(file, 0x38);
    uint16_t shentsize = get<uint16_t>(file, 0x3a), shnum = get<uint16_t>(file, 0x3c);

    for (uint16_t i = 0; i < elf.phnum; ++i) {
        uint64_t p = elf.phoff + uint64_t(i) * phentsize;
        if (get<uint32_t>(file, p) != PT_LOAD) continue;
        elf.loads.push_back({.offset = get<uint64_t>(file, p + 8), .vaddr = get<uint64_t>(file, p + 0x10),
                             .paddr = get<uint64_t>(file, p + 0x18), .filesz = get<uint64_t>(file, p + 0x20),
                             .memsz = get<uint64_t>(file, p + 0x28),
                             .align = get<uint64_t>(file, p + 0x30)});
    }

    // All headers are collected first, because a relocation section refers to others by index and
    // they may come later in the table.
    std::vector<section> sections;
    for (uint16_t i = 0; i < shnum; ++i) {
        uint64_t s = shoff + uint64_t(i) * shentsize;
        sections.push_back({.type = get<uint32_t>(file, s + 4), .flags = get<uint64_t>(file, s + 8),
                            .offset = get<uint64_t>(file, s + 0x18), .size = get<uint64_t>(file, s + 0x20),
                            .entsize = get<uint64_t>(file, s + 0x38), .link = get<uint32_t>(file, s + 0x28),
                            .info = get<uint32_t>(file, s + 0x2c)});
    }
    for (const section& rela : sections) {
        if (rela.type != SHT_RELA || rela.info >= sections.size()) continue;
        // Sections without SHF_ALLOC, such as debug information, are not loaded, so their fields
        // have no place in the image.
        if (!(sections[rela.info].flags & SHF_ALLOC)) continue;
        const section& symtab = sections.at(rela.link);
        // An entry is 24 bytes: address, info, addend. The addend is not read, since the linker
        // has already worked it into the field and only the shift remains.
        for (uint64_t at = rela.offset; at < rela.offset + rela.size; at += 24) {
            uint64_t where = get<uint64_t>(file, at), info = get<uint64_t>(file, at + 8);
            uint32_t type = uint32_t(info), symbol = uint32_t(info >> 32);
            // Symbol entries are also 24 bytes, with the section index at byte 6.
            uint16_t shndx = get<uint16_t>(file, symtab.offset + uint64_t(symbol) * 24 + 6);
            // An undefined symbol resolves to 0: as fixed as an absolute one.
            bool fixed_target = shndx == SHN_ABS || shndx == SHN_UNDEF;
            switch (type) {
                case R_X86_64_64:
                    if (!fixed_target) elf.relocations.push_back({where, fixup::add_u64});
                    break;
                case R_X86_64_32:
                case R_X86_64_32S:
                    if (!fixed_target) elf.relocations.push_back({where, fixup::add_u32});
                    break;
                case R_X86_64_PC32:
                case R_X86_64_PLT32:
                    // The field holds target minus place. If only the place moves up by delta, the
                    // difference shrinks by delta; if both move, it stays.
                    if (fixed_target) elf.relocations.push_back({where, fixup::subtract_u32});
                    break;
                default:
                    break;  // other PC-relative forms do not change when the whole kernel moves
            }
        }
    }
    return elf;
}

predicted_kernel predict(const elf_image& elf, uint64_t load_address, uint64_t link_virtual_base, uint64_t delta) {
    predicted_kernel k;
    for (const segment& s : elf.loads) {
        uint64_t begin = s.paddr - load_address, end = begin + s.filesz;
        // Grows only, so segments may come in any order; gaps between them are zero-filled. Sizes
        // follow filesz, so a zero-initialised tail counted only in memsz adds nothing.
        if (k.image.size() < end) k.image.resize(end);
        std::memcpy(k.image.data() + begin, elf.file.data() + s.offset, s.filesz);
        k.ranges.emplace_back(begin, end);
    }
    for (const relocation& r : elf.relocations) {
        // Segments are placed by physical address but fields are found by virtual address. The two
        // offsets agree only if link_virtual_base is the virtual address that corresponds to
        // load_address.
        uint64_t at = r.vaddr - link_virtual_base;
        int width = r.kind == fixup::add_u64 ? 8 : 4;
        if (at + width > k.image.size()) throw std::runtime_error("relocation outside every segment");
        uint8_t* field = k.image.data() + at;
        if (width == 8) {
            uint64_t v;
            std::memcpy(&v, field, 8);
            v += delta;
            std::memcpy(field, &v, 8);
        } else {
            uint32_t v;
            std::memcpy(&v, field, 4);
            // Arithmetic wraps modulo 2^32. With delta 0x200000, add_u32 turns 0x81000000 into
            // 0x81200000, and subtract_u32 turns 0x100 into 0xffe00100.
            v = r.kind == fixup::add_u32 ? v + uint32_t(delta) : v - uint32_t(delta);
            std::memcpy(field, &v, 4);
        }
    }
    return k;
}

bytes relocation_table(const relocation_lists& lists) {
    bytes out;
    // Each zero precedes its list, so a walk backward from the end meets a zero after the last
    // entry of each list. Empty lists still leave their zeros, making 12 bytes the minimum.
    put_le(out, 0, 4);
    for (uint32_t e : lists.list64) put_le(out, e, 4);
    put_le(out, 0, 4);
    for (uint32_t e : lists.inverse32) put_le(out, e, 4);
    put_le(out, 0, 4);
    for (uint32_t e : lists.list32) put_le(out, e, 4);
    return out;
}

bytes raw_frame_payload(const bytes& content) {
    constexpr size_t MAX_BLOCK = 128 * 1024;
    // Frame magic, then a descriptor with just the checksum flag set, then the window byte: 0x88
    // >> 3 is 17, and 10 + 17 gives the exponent 27.
    bytes out = {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88};
    size_t at = 0;
    // The body runs at least once, so empty content still yields the final block a frame needs.
    do {
        size_t n = std::min(MAX_BLOCK, content.size() - at);
        bool last = at + n == content.size();
        // The size sits above the three flag and type bits. A full last block of 131072 bytes
        // gives 0x100001, stored as 01 00 10.
        put_le(out, (n << 3) | (last ? 1 : 0), 3);  // block type 0: raw
        out.insert(out.end(), content.begin() + long(at), content.begin() + long(at + n));
        at += n;
    } while (at < content.size());
    // The frame checksum is the low 32 bits of XXH64 with seed 0, taken over the content, not the
    // block headers.
    put_le(out, uint32_t(xxh64(content.data(), content.size(), 0)), 4);
    put_le(out, content.size(), 4);
    return out;
}

// XXH64, as published with the xxHash algorithm description.
uint64_t xxh64(const uint8_t* p, size_t len, uint64_t seed) {
    constexpr uint64_t P1 = 11400714785074694791ULL, P2 = 14029467366897019727ULL,
                       P3 = 1609587929392839161ULL, P4 = 9650029242287828579ULL, P5 = 2870177450012600261ULL;
    auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    auto read64 = [](const uint8_t* q) { uint64_t v; std::memcpy(&v, q, 8); return v; };
    auto read32 = [](const uint8_t* q) { uint32_t v; std::memcpy(&v, q, 4); return v; };
    auto round = [&](uint64_t acc, uint64_t input) { return rotl(acc + input * P2, 31) * P1; };
    auto merge = [&](uint64_t acc, uint64_t v) { return (acc ^ round(0, v)) * P1 + P4; };
    const uint8_t* end = p + len;
    uint64_t h;
    // Four lanes take 8 bytes each per 32-byte stripe, leaving at most 31 bytes for the tail
    // steps. Unsigned wraparound is part of the algorithm.
    if (len >= 32) {
        uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
        for (; end - p >= 32; p += 32) {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge(merge(merge(merge(h, v1), v2), v3), v4);
    } else {
        h = seed + P5;
    }
    // Adds the full length, not what is left after the stripes.
    h += len;
    // The tail goes in steps of 8, then 4, then 1: of 45 bytes, 32 go to the lanes, then 8, 4 and
    // 1 follow here.
    for (; end - p >= 8; p += 8) h = rotl(h ^ round(0, read64(p)), 27) * P1 + P4;
    if (end - p >= 4) {
        h = rotl(h ^ (uint64_t(read32(p)) * P1), 23) * P2 + P3;
        p += 4;
    }
    for (; p < end; ++p) h = rotl(h ^ (*p * P5), 11) * P1;
    // The final shifts fold high bits into low ones, which matters to a caller that keeps only the
    // low half.
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace payload_fixture

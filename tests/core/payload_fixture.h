// Test-side tools for the unpacker: an ELF reader written apart from the unpacker (it predicts
// what the unpacked kernel must look like from the ELF file and its .rela sections), a writer
// of zstd frames made of raw blocks (for payloads whose content a test changes), and the
// relocation-table layout of the payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace payload_fixture {

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string& path);

struct segment {
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

// What a relocation does to its field when the kernel moves by delta.
enum class fixup { add_u64, add_u32, subtract_u32 };

struct relocation {
    uint64_t vaddr;  // link-time virtual address of the field
    fixup kind;
};

struct elf_image {
    bytes file;
    uint64_t entry = 0;
    uint64_t phoff = 0;
    uint16_t phnum = 0;
    std::vector<segment> loads;
    std::vector<relocation> relocations;  // from the .rela sections of allocated sections
};

// Reads an ELF64 executable linked with --emit-relocs. Absolute and undefined (0) symbols do
// not move with the kernel: absolute fields referring to them stay, PC-relative ones change by
// -delta; PC-relative fields between parts of the kernel stay.
elf_image read_elf(const bytes& file);

// The kernel as the unpacker must leave it at the start of the output buffer: every PT_LOAD
// segment at p_paddr - load_address, then every relocation applied for delta.
struct predicted_kernel {
    bytes image;                          // covers [0, end of the highest segment)
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [begin, end) offsets of the segments
};
predicted_kernel predict(const elf_image& elf, uint64_t load_address, uint64_t link_virtual_base, uint64_t delta);

// The payload's relocation table: 0, 64-bit list, 0, inverse 32-bit list, 0, 32-bit list.
struct relocation_lists {
    std::vector<uint32_t> list64, inverse32, list32;
};
bytes relocation_table(const relocation_lists& lists);

// A zstd frame (no content size, window 2^27, content checksum) of raw blocks holding
// content, followed by the 4-byte length trailer of the stored payload.
bytes raw_frame_payload(const bytes& content);

uint64_t xxh64(const uint8_t* data, size_t size, uint64_t seed);

}  // namespace payload_fixture

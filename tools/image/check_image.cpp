// Reads the built image, the linked ELF it came from and the payload, and verifies every
// relation of the file layout that loaders and firmware rely on, the memory layout of the
// entry code, and that the linked code is position-independent (no absolute relocation, no GOT,
// no dynamic relocation, no base-relocation directory).
//   check_image BOOT.IMG IMAGE.ELF PAYLOAD
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/boot_info.h"
#include "tools/image/elf_file.h"
#include "tools/image/image_rules.h"
#include "tools/image/pe_format.h"

using namespace image_tools;

namespace {

// Compares three views of one build, the raw image bytes, the symbols and sections of the linked
// ELF, and the payload file, by treating a link address as an offset into the image. main loads
// them into one image object, copies the three headers out of the bytes and passes it read-only to
// the check functions. A failed check is printed and counted in these two counters, and the run
// goes on, so one run reports as many broken relations as it can. The counters alone decide the
// exit status once the checks have run.
int failures = 0;
int checks = 0;

// Does not stop or throw on failure, so code after a call can't assume that the condition held.
// Callers that go on to use a value need their own fallback, such as the zero that image::at and
// image::sym return.
void expect(bool ok, const std::string& what) {
    checks++;
    if (!ok) {
        failures++;
        std::printf("check_image: FAILED: %s\n", what.c_str());
    }
}

// The longest result is "0x" with 16 digits and the terminator, 19 bytes, so the 32-byte buffer
// never truncates a 64-bit value.
std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

// Both sides widen to 64 bits, so header fields of different widths compare without truncation.
// The message is built even when the check passes.
void expect_eq(uint64_t actual, uint64_t expected, const std::string& what) {
    expect(actual == expected, what + ": " + hex(actual) + ", expected " + hex(expected));
}

// The three headers are copies taken from file in main, not views into it. The checks use the
// copies for named fields and read file directly for everything found by offset.
struct image {
    std::vector<uint8_t> file;
    elf_file elf;
    std::vector<uint8_t> payload;
    mz_header mz;
    pe_headers pe;
    loader_header hdr;

    // Copies through memcpy because an offset in the file need not be aligned for T. A read that
    // would run past the end gives a zero-filled T, so the comparison made with the result reports
    // the problem.
    template <typename T>
    T at(uint64_t offset) const {
        T v{};
        if (offset + sizeof(T) <= file.size()) std::memcpy(&v, file.data() + offset, sizeof(T));
        return v;
    }
    // For symbols the image can't do without. Each call counts as a check, so looking up the same
    // name twice adds two to the total. A missing symbol yields 0, and checks computed from that 0
    // are then likely to fail as well; the first message names the cause.
    uint64_t sym(const char* name) const {
        auto v = elf.address_of(name);
        expect(bool(v), std::string("symbol ") + name + " present in the link");
        return v.value_or(0);
    }
    // For symbols that may not be linked yet: absence is not a failure here, and the caller
    // chooses what it means.
    std::optional<uint64_t> maybe(const char* name) const { return elf.address_of(name); }
};

// The range is half-open, so to itself is not tested. A position past the end of the file counts
// as a mismatch, and an empty range is true.
bool all_bytes(const image& im, uint64_t from, uint64_t to, uint8_t value) {
    for (uint64_t i = from; i < to; i++)
        if (i >= im.file.size() || im.file[i] != value) return false;
    return true;
}

void check_mz(const image& im) {
    expect(im.mz.magic[0] == 'M' && im.mz.magic[1] == 'Z', "MZ magic");
    // Tests raw bytes rather than named fields, so padding or a field added to the struct is
    // covered too. The two magic bytes before offset 2 and the signature at 0x38 are left out.
    expect(all_bytes(im, 2, 0x38, 0), "MZ header fields other than the signatures are 0");
    expect_eq(im.mz.image_signature, MZ_IMAGE_SIGNATURE, "image signature at 0x38");
    expect_eq(im.mz.pe_header_offset, PE_HEADER_OFFSET, "e_lfanew");
    expect(all_bytes(im, HEADER_FILL_START, LOADER_HEADER_OFFSET, HEADER_FILL_BYTE),
           "bytes 0x198-0x1f0 are 0xff (0x1ef included)");
    expect_eq(im.file.at(0x1ef), 0xff, "byte 0x1ef (the page's sanitise_sentinel)");
    // Read from its fixed file offset, independent of loader_header. check_loader_header tests the
    // same signature through the struct, so a shifted struct layout shows up as a disagreement
    // between the two.
    expect_eq(im.at<uint16_t>(0x1fe), BOOT_SIGNATURE, "boot-sector signature at 0x1fe");
}

void check_pe(const image& im) {
    const pe_headers& pe = im.pe;
    const pe32plus_optional_header& o = pe.optional;
    expect(std::memcmp(pe.signature, "PE\0\0", 4) == 0, "PE signature");
    expect_eq(pe.file.machine, PE_MACHINE_X86_64, "Machine");
    expect_eq(pe.file.number_of_sections, 4, "NumberOfSections");
    // OR-ing fields that must all be 0 gives one check for the group: the result is nonzero if any
    // of them is, and the printed value is the mix of their bits.
    expect_eq(pe.file.time_date_stamp | pe.file.pointer_to_symbol_table, 0, "TimeDateStamp, PointerToSymbolTable");
    expect_eq(pe.file.number_of_symbols, 1, "NumberOfSymbols");
    // A PE32+ optional header has 112 fixed bytes and 8 for each data directory, so 0xa0 = 160 =
    // 112 + 6 * 8 means six directories. Changing the directory count has to change this size as
    // well, because the section table starts right after it.
    expect_eq(pe.file.size_of_optional_header, 0xa0, "SizeOfOptionalHeader");
    expect_eq(pe.file.characteristics, 0x0206, "Characteristics");
    expect_eq(o.magic, PE_MAGIC_PE32PLUS, "optional header magic");
    expect(o.major_linker_version == 2 && o.minor_linker_version == 20, "linker version 2.20");
    expect_eq(o.size_of_uninitialized_data, 0, "SizeOfUninitializedData");
    expect_eq(o.base_of_code, CODE_START_OFFSET, "BaseOfCode");
    expect_eq(o.image_base, 0, "ImageBase");
    expect_eq(o.section_alignment, PE_SECTION_ALIGNMENT, "SectionAlignment");
    expect_eq(o.file_alignment, PE_FILE_ALIGNMENT, "FileAlignment");
    expect(o.major_os_version == 0 && o.minor_os_version == 0 && o.major_subsystem_version == 0 &&
               o.minor_subsystem_version == 0 && o.win32_version_value == 0,
           "operating-system and subsystem versions 0.0");
    expect(o.major_image_version == 3 && o.minor_image_version == 0, "image version 3.0");
    expect_eq(o.size_of_headers, SETUP_SECTION_RVA, "SizeOfHeaders");
    expect_eq(o.checksum, 0, "CheckSum");
    expect_eq(o.subsystem, PE_SUBSYSTEM_EFI_APPLICATION, "Subsystem");
    expect_eq(o.dll_characteristics, PE_DLL_NX_COMPAT, "DllCharacteristics");
    expect_eq(o.size_of_stack_reserve | o.size_of_stack_commit | o.size_of_heap_reserve | o.size_of_heap_commit |
                  o.loader_flags,
              0, "stack and heap sizes, LoaderFlags");
    expect_eq(o.number_of_rva_and_sizes, PE_DIRECTORY_COUNT, "NumberOfRvaAndSizes");
    // With no base-relocation directory, a PE loader has no list of addresses to fix up after
    // moving the image. That is acceptable only while the code holds no absolute addresses, which
    // check_relocations tests.
    for (unsigned i = 0; i < PE_DIRECTORY_COUNT; i++)
        expect(o.directories[i].rva == 0 && o.directories[i].size == 0,
               i == PE_DIRECTORY_BASE_RELOCATION ? "no base-relocation directory"
                                                 : "data directory " + std::to_string(i) + " empty");
    expect(o.size_of_image % PE_SECTION_ALIGNMENT == 0, "SizeOfImage is a multiple of SectionAlignment");

    // The order is part of the rule: entry i describes section i, and later checks use index 2 for
    // .text and 3 for .data.
    struct expected_section {
        const char* name;
        uint32_t characteristics;
    } names[] = {{".setup", 0x42000040}, {".compat", 0x42000040}, {".text", 0x60000020}, {".data", 0xc0000040}};
    // Carries the end of one section to the next, so gaps and overlaps both fail. With .setup at
    // 0x3000 bytes and .compat at 0x1000, .text has to start 0x4000 above SETUP_SECTION_RVA.
    uint32_t next_rva = SETUP_SECTION_RVA;
    for (int i = 0; i < 4; i++) {
        const pe_section_header& s = pe.sections[i];
        std::string n = names[i].name;
        // A PE section name fills 8 bytes and has no terminator when it uses them all, hence the
        // bounded compare. For these shorter names the terminator is compared too, so a longer
        // name with the same beginning fails.
        expect(std::strncmp(s.name, names[i].name, 8) == 0, "section " + std::to_string(i) + " is " + n);
        expect_eq(s.characteristics, names[i].characteristics, n + " characteristics");
        expect_eq(s.virtual_address, next_rva, n + " starts where the previous section ends");
        // This identity, together with ImageBase 0, is what lets the other functions index the
        // file with linked symbol addresses.
        expect_eq(s.pointer_to_raw_data, s.virtual_address, n + " file offset = RVA");
        expect(s.size_of_raw_data % PE_FILE_ALIGNMENT == 0, n + " raw size is a multiple of FileAlignment");
        // Virtual size beyond the raw size is memory the loader fills with zeros; the .data
        // section uses this for its zero-initialised tail.
        expect(s.size_of_raw_data <= s.virtual_size, n + " raw size within its virtual size");
        // The sum is made in 64 bits, since two large 32-bit fields could wrap and appear to fit.
        expect(uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data <= im.file.size(), n + " raw data inside the file");
        expect(s.pointer_to_relocations == 0 && s.number_of_relocations == 0 && s.pointer_to_linenumbers == 0 &&
                   s.number_of_linenumbers == 0,
               n + " has no COFF relocations or line numbers");
        // Continues from the address the section really has, not the expected one, so one
        // misplaced section doesn't make every later one fail.
        next_rva = s.virtual_address + s.virtual_size;
    }
    expect_eq(pe.sections[0].virtual_size, 0x3000, ".setup size");
    expect_eq(pe.sections[1].virtual_size, 0x1000, ".compat size");
    // .text may have no zero-filled tail: everything in it has to come from the file.
    expect_eq(pe.sections[2].virtual_size, pe.sections[2].size_of_raw_data, ".text raw size = virtual size");
    expect_eq(next_rva, o.size_of_image, "the sections end at SizeOfImage");
    // Nothing may follow .data in the file, so data appended after the link makes this fail.
    expect_eq(uint64_t(pe.sections[3].pointer_to_raw_data) + pe.sections[3].size_of_raw_data, im.file.size(),
              ".data raw data ends the file");
    expect_eq(o.size_of_code, pe.sections[2].virtual_size, "SizeOfCode = .text size");
    expect_eq(o.size_of_initialized_data, pe.sections[3].virtual_size, "SizeOfInitializedData = .data size");
    expect_eq(o.address_of_entry_point, im.maybe("efi_application_entry").value_or(0),
              "AddressOfEntryPoint = efi_application_entry (0 until it is linked)");
}

void check_loader_header(const image& im) {
    const loader_header& h = im.hdr;
    // Each row pairs a header field with its required value, and the name goes into the failure
    // message. Fields whose value depends on the build, such as the payload offsets and
    // unpack_area_size, are checked against the ELF and payload in the functions below.
    struct field {
        const char* name;
        uint64_t actual, expected;
    } fixed[] = {
        {"setup_sector_count", h.setup_sector_count, SETUP_SECTOR_COUNT},
        {"passthrough_1f2", h.passthrough_1f2, 1},
        {"unused_1f8", h.unused_1f8, 0},
        {"video_mode_request", h.video_mode_request, VIDEO_REQUEST_STANDARD},
        {"unused_1fc", h.unused_1fc, 0},
        {"boot_signature", h.boot_signature, BOOT_SIGNATURE},
        {"setup_jump", uint64_t(h.setup_jump[0]) | uint64_t(h.setup_jump[1]) << 8, 0x6aeb},
        {"header_magic", h.header_magic, four_bytes("HdrS")},
        {"protocol_version", h.protocol_version, 0x020f},
        {"mode_switch_hook", h.mode_switch_hook, 0},
        {"unused_20c", h.unused_20c, 0x1000},
        {"version_text_offset", h.version_text_offset, 0x4300},
        {"loader_kind", h.loader_kind, 0},
        {"loader_flags", h.loader_flags, 0x01},
        {"setup_area_size", h.setup_area_size, 0x8000},
        {"protected_entry_address", h.protected_entry_address, 0x100000},
        {"initrd_address", h.initrd_address, 0},
        {"initrd_size", h.initrd_size, 0},
        {"unused_220", h.unused_220, 0},
        {"setup_heap_end", h.setup_heap_end, 0x5c00},
        {"unused_226/227", uint64_t(h.unused_226) | h.unused_227, 0},
        {"cmdline_address", h.cmdline_address, 0},
        {"initrd_address_limit", h.initrd_address_limit, 0x7fffffff},
        {"output_alignment", h.output_alignment, 0x200000},
        {"is_relocatable", h.is_relocatable, 1},
        {"minimum_alignment_shift", h.minimum_alignment_shift, 21},
        {"extended_loader_flags", h.extended_loader_flags, 0x007f},
        {"cmdline_max_length", h.cmdline_max_length, 2047},
        {"unused_23c", h.unused_23c, 0},
        {"unused_240", h.unused_240, 0},
        {"boot_data_head", h.boot_data_head, 0},
        {"preferred_load_address", h.preferred_load_address, 0x1000000},
    };
    for (const field& f : fixed) expect_eq(f.actual, f.expected, std::string("loader_header.") + f.name);
    // A short jump counts from the end of its own two bytes, which is 0x11 past the start of the
    // header. The bytes 0xeb 0x6a therefore skip 106 bytes, and a header that grows or shrinks
    // needs a new displacement.
    expect_eq(LOADER_HEADER_OFFSET + 0x11 + h.setup_jump[1], SETUP_CODE_OFFSET,
              "setup_jump lands right after the header");
    // The table above holds the literal and this line holds the shared constant, so changing
    // KERNEL_LOAD_ADDRESS alone is caught.
    expect_eq(h.preferred_load_address, KERNEL_LOAD_ADDRESS, "preferred_load_address = KERNEL_LOAD_ADDRESS");

    const char* text = reinterpret_cast<const char*>(im.file.data()) + h.version_text_offset + 0x200;
    // The header stores this offset relative to file offset 0x200: 0x4300 + 0x200 = 0x4500.
    expect_eq(h.version_text_offset + 0x200u, VERSION_TEXT_FILE_OFFSET, "version text at 0x4500");
    // strnlen returns its limit when it finds no terminator, so a result below the limit proves
    // that the string ends before the code starts. From 0x4500 to 0x5000 that limit is 0xb00
    // bytes. An empty string fails through the second condition.
    expect(strnlen(text, CODE_START_OFFSET - VERSION_TEXT_FILE_OFFSET) < CODE_START_OFFSET - VERSION_TEXT_FILE_OFFSET &&
               text[0] != 0,
           "version text is a NUL-terminated string inside the setup sectors");
}

// Ties the offsets in the loader header to linked symbols. Header offsets count from _head, while
// symbols are file offsets, so head is added before each comparison.
void check_code_and_payload(const image& im) {
    const loader_header& h = im.hdr;
    const uint64_t head = im.sym("_head");
    // The one extra sector is the boot sector, which the count leaves out. With code at 0x5000,
    // 20480 / 512 = 40 sectors, so the field has to be 39.
    expect_eq((h.setup_sector_count + 1u) * SECTOR_SIZE, head, "(setup_sector_count + 1) * 512 = code start");
    if (auto entry32 = im.maybe("boot_entry_32")) {
        expect_eq(*entry32, head, "boot_entry_32 at the code start");
        expect_eq(im.maybe("boot_entry_64").value_or(0), head + BOOT_ENTRY_64_OFFSET, "boot_entry_64 = boot_entry_32 + 0x200");
    }
    // Size after the setup sectors, in units of 16 bytes. The file therefore has to be padded to a
    // multiple of 16: one extra byte can't be expressed and fails here.
    expect_eq(uint64_t(h.image_paragraphs) * 16 + CODE_START_OFFSET, im.file.size(), "image_paragraphs * 16 + 0x5000 = file size");

    const uint64_t payload = im.sym("payload_data");
    expect_eq(h.payload_start + head, payload, "payload_start + 0x5000 = payload_data");
    expect_eq(h.payload_bytes, im.payload.size(), "payload_bytes = payload file size");
    // The symbol's address is used as a file offset, so this reads the constant as it is stored in
    // the image, not as the ELF has it.
    expect_eq(im.at<uint32_t>(im.sym("payload_packed_size")), h.payload_bytes, "payload_packed_size = payload_bytes");
    const uint64_t payload_end = head + h.payload_start + h.payload_bytes;
    expect(payload_end <= im.file.size() &&
               std::memcmp(im.file.data() + payload, im.payload.data(), im.payload.size()) == 0,
           "the payload bytes in the file equal the payload");
    expect_eq(payload_end, payload + im.payload.size(), "payload_start + 0x5000 + payload_bytes ends at the trailer end");
    const uint32_t unpacked = im.at<uint32_t>(im.sym("payload_unpacked_size"));
    // The unpacked size is stored twice, once as a linked constant and once at the end of the
    // payload; both copies have to agree.
    expect_eq(im.at<uint32_t>(payload_end - PAYLOAD_TRAILER_BYTES), unpacked, "trailer = payload_unpacked_size");
    // Measures the first frame only. Requiring that frame plus the trailer to equal the whole
    // payload rules out a second frame, padding or a truncated file. Errors come back as special
    // size_t values, so ZSTD_isError has to be asked before the size is used.
    size_t frame = ZSTD_findFrameCompressedSize(im.payload.data(), im.payload.size());
    expect(!ZSTD_isError(frame) && frame + PAYLOAD_TRAILER_BYTES == im.payload.size(),
           "the payload is one zstd frame and the trailer");
    if (auto text_end = im.maybe("text_end"))
        expect(*text_end > payload_end || *text_end == payload_end, "the code follows the payload");

    // The 32-bit gate decides for both: once it is linked, the 64-bit one has to sit at its fixed
    // distance, and a missing one compares as 0 and fails. Without it, offset 0 tells the reader
    // of the header that there is no gate.
    if (auto gate32 = im.maybe("efi_handover_gate32")) {
        expect_eq(h.handover32_entry_offset + head, *gate32, "handover32_entry_offset + 0x5000 = efi_handover_gate32");
        expect_eq(im.maybe("efi_handover_gate64").value_or(0), *gate32 + HANDOVER64_FROM_HANDOVER32,
                  "efi_handover_gate64 = efi_handover_gate32 + 0x200");
    } else {
        expect_eq(h.handover32_entry_offset, 0, "handover32_entry_offset is 0 while no gate is linked");
    }
    const uint64_t info = im.sym("boot_image_info");
    expect_eq(h.image_info_offset + head, info, "image_info_offset + 0x5000 = image_info");
    image_info block = im.at<image_info>(info);
    // Equal header and total sizes mean that no variable data follows the fixed block; adding some
    // requires a new total_size here.
    expect(block.magic == IMAGE_INFO_MAGIC && block.header_size == 16 && block.total_size == 16 &&
               block.max_node_type == 0x80000009,
           "image_info block values");

    uint8_t compat[COMPAT_TABLE_BYTES];
    std::memcpy(compat, im.file.data() + COMPAT_SECTION_RVA, sizeof compat);
    // Marks how much of the table is in use. It stays 0 when the 32-bit entry isn't linked, and
    // then the whole table has to be zero; otherwise the zero test begins right after the one
    // record.
    uint32_t table_end = 0;
    if (auto entry = im.maybe("efi_compat_entry32")) {
        compat_entry_record r = im.at<compat_entry_record>(COMPAT_SECTION_RVA);
        expect(r.entry_type == COMPAT_ENTRY_ALT_MACHINE && r.record_size == 8 && r.machine == IMAGE_FILE_MACHINE_I386,
               ".compat record type, size and machine");
        expect_eq(r.entry_rva, *entry, ".compat entry RVA = efi_compat_entry32");
        table_end = sizeof(compat_entry_record);
    }
    expect(all_bytes(im, COMPAT_SECTION_RVA + table_end, COMPAT_SECTION_RVA + COMPAT_TABLE_BYTES, 0),
           ".compat table ends with a 0 type and the rest of its 32 bytes is 0");
}

// Checks the part of the image that exists only in memory, in address order: copied contents,
// zero-initialised data beginning with the stack, page tables, spare page. It then checks that the
// kernel can be unpacked over the area holding the image's own copy.
void check_memory_layout(const image& im) {
    const uint64_t head = im.sym("_head");
    const uint64_t run_size = im.sym("image_end") - head;
    const uint64_t copy_end = im.sym("image_copy_end"), zero_start = im.sym("image_zero_start");
    const uint64_t zero_end = im.sym("image_zero_end"), pool = im.sym("page_table_area");
    // ImageBase is 0 and run_size counts from _head, so this says that SizeOfImage equals the
    // address of image_end.
    expect_eq(im.pe.optional.size_of_image, head + run_size, "SizeOfImage = 0x5000 + IMAGE_RUN_SIZE");
    expect_eq(zero_start, copy_end, "the zero-initialised data starts where the copied part ends");
    // This data has no bytes in the file. If it began below the file size, file contents would be
    // loaded where zeros are expected.
    expect(zero_start % PE_SECTION_ALIGNMENT == 0 && zero_start >= im.file.size(),
           "the zero-initialised data is page-aligned and lies beyond the file");
    expect_eq(im.sym("boot_stack"), zero_start, "boot_stack starts the zero-initialised data");
    expect_eq(im.sym("boot_stack_top"), zero_start + 0x4000, "boot_stack is 16 KiB");
    // Padding between the cleared data and the page tables is allowed, overlap is not.
    expect(pool % PE_SECTION_ALIGNMENT == 0 && pool >= zero_end, "page_table_area is page-aligned after the cleared data");
    expect_eq(im.sym("spare_table_page"), pool + 0x20000, "spare_table_page follows the 128 KiB page_table_area");
    // 0x20000 bytes of tables plus one 0x1000 page give 0x21000. Anything placed after the spare
    // page has to change this sum and the sizes derived from image_end.
    expect_eq(im.sym("image_end"), pool + 0x21000, "spare_table_page is the last page of the image memory");

    // In-place unpacking with the output address kept: the copy's memory ends at output +
    // unpack_area_size; the frame's end must stay a margin above the decompressed end.
    const loader_header& h = im.hdr;
    const uint32_t unpacked = im.at<uint32_t>(im.sym("payload_unpacked_size"));
    // The trailer is cut off because the margin belongs to the zstd frame alone. A result of 0 is
    // treated as failure, not as a frame that needs no margin.
    const uint64_t margin = in_place_margin(im.payload.data(), im.payload.size() - PAYLOAD_TRAILER_BYTES);
    expect(margin != 0, "the payload's frame gives an in-place margin");
    expect_eq(h.unpack_area_size, unpack_area_size({run_size, h.payload_start, h.payload_bytes, unpacked, margin}),
              "unpack_area_size follows the in-place margin rule");
    // Positions from here on count from the start of the output, with the copy placed at the top
    // of the area. For example, an area of 0x2000000 and a run size of 0x900000 put the copy at
    // 0x1700000; if the frame ends 0x800000 into it, frame_end is 0x1f00000, and unpacked + margin
    // may not exceed that.
    const uint64_t copy_base = uint64_t(h.unpack_area_size) - run_size;
    const uint64_t frame_end = copy_base + h.payload_start + h.payload_bytes - PAYLOAD_TRAILER_BYTES;
    // Output grows upward towards input that is still being read. With a smaller distance, the
    // decompressor could overwrite compressed bytes before using them. This tests the result
    // directly, whereas the comparison above only repeats the sizing rule.
    expect(frame_end >= unpacked + margin,
           "the copied frame ends at least the in-place margin above the decompressed payload");
    expect(h.unpack_area_size >= kernel_buffer_size(unpacked), "unpack_area_size covers the kernel buffer");
    // The run size is itself a whole number of pages, since _head and image_end are both
    // page-aligned, so an aligned area size gives an aligned copy base.
    expect(h.unpack_area_size % SZ_4K == 0, "unpack_area_size keeps the copy base page-aligned");
}

// Walks the ELF sections to show that the image file holds what the linker produced, at the same
// addresses, and that nothing was linked outside the PE sections.
void check_linked_sections(const image& im) {
    const uint64_t file_size = im.file.size();
    const uint64_t image_end = im.pe.optional.size_of_image;
    for (const elf_section& s : im.elf.sections) {
        // Tested before the skip below, so it applies whatever the section's flags are. An empty
        // section of one of these names is accepted.
        if (s.name == ".got" || s.name == ".got.plt" || s.name == ".plt" || s.name == ".dynamic" ||
            s.name == ".rela.dyn" || s.name == ".init_array" || s.name == ".ctors")
            expect(s.size == 0, s.name + " is absent (position-independent code, no constructors)");
        if (!(s.flags & SHF_ALLOC) || s.size == 0) continue;
        expect(s.address >= CODE_START_OFFSET && s.address + s.size <= image_end,
               s.name + " lies inside the PE sections after the setup sectors");
        // A NOBITS section takes memory but has no contents in the ELF, so there is nothing to
        // compare; it only has to stay clear of the file's bytes.
        if (s.type == SHT_NOBITS) {
            expect(s.address >= file_size, s.name + " (zero-initialised) lies beyond the file contents");
        } else {
            // The bounds test comes first so that memcmp runs only when the whole section lies
            // within the file.
            expect(s.address + s.size <= file_size &&
                       std::memcmp(im.file.data() + s.address, im.elf.section_data(s), s.size) == 0,
                   s.name + " appears in the file at its RVA");
        }
    }
}

// True for types whose result depends on the address the image was linked at, or that go through
// the GOT. A PC-relative distance such as R_X86_64_PC32 stays right when code and target move
// together by, say, 0x200000, while a stored 64-bit address would still name the old place. Types
// not listed pass without a message, so a newly used absolute type has to be added here.
bool absolute_type(uint32_t type) {
    switch (type) {
        case R_X86_64_64: case R_X86_64_32: case R_X86_64_32S: case R_X86_64_16: case R_X86_64_8:
        case R_X86_64_GOT32: case R_X86_64_GOT64: case R_X86_64_RELATIVE: case R_X86_64_GLOB_DAT:
        case R_X86_64_JUMP_SLOT: case R_X86_64_COPY: case R_X86_64_IRELATIVE:
        // A GOT reference: in a link without a loader the entry holds a link-time address, or
        // the linker folded it into an immediate (for example cmp $symbol).
        case R_X86_64_GOTPCREL: case R_X86_64_GOTPCRELX: case R_X86_64_REX_GOTPCRELX:
        case R_X86_64_GOTPCREL64: case R_X86_64_GOTPC32: case R_X86_64_GOTPC64:
        case R_X86_64_GOTOFF64: case R_X86_64_GOTPLT64:
            return true;
        default:
            return false;
    }
}

void check_relocations(const image& im) {
    bool any = false;
    for (const elf_relocation& r : im.elf.relocations) {
        if (!(r.target->flags & SHF_ALLOC)) continue;  // debug information
        // Set before the type is judged, because it records only that the link kept relocations
        // for loaded sections, not that they are acceptable.
        any = true;
        // A link-time constant (an absolute symbol such as IMAGE_RUN_SIZE) is not an address.
        bool constant = r.symbol && r.symbol->section_index == SHN_ABS;
        // Calls expect only for a bad relocation, so the total number of checks doesn't grow with
        // the number of relocations.
        if (absolute_type(r.type) && !constant)
            expect(false, "absolute relocation (type " + std::to_string(r.type) + ") in " + r.target->name + " at " +
                              hex(r.offset) + " against " + (r.symbol ? r.symbol->name : std::string("?")) +
                              ": the value is only right when the image runs at its link address");
    }
    // Code beyond the payload always has relocations; none means the link dropped them.
    const uint64_t code_start = align_up(im.sym("payload_data") + im.payload.size(), 64);
    // Without this, a link that dropped its relocations would pass the loop above with nothing
    // examined. An image with no code after the payload is excused: a payload ending at 0x9001
    // gives a code start of 0x9040, and text_end at or below that means there is none.
    expect(any || im.sym("text_end") <= code_start, "the link kept its relocations (--emit-relocs) for this check");
    // The unnamed entry is skipped because every ELF symbol table begins with an undefined null
    // symbol. Weak undefined symbols are allowed, as the linker may leave those unresolved.
    for (const elf_symbol& s : im.elf.symbols)
        if (!s.name.empty() && s.section_index == SHN_UNDEF && s.binding != STB_WEAK)
            expect(false, "symbol " + s.name + " is referenced but not linked in");
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage, 1 means unreadable input or a failed check, and 0 means
    // that every check passed.
    if (argc != 4) {
        std::fprintf(stderr, "usage: check_image BOOT.IMG IMAGE.ELF PAYLOAD\n");
        return 2;
    }
    std::string error;
    auto elf = elf_file::load(argv[2], &error);
    if (!elf) {
        std::fprintf(stderr, "check_image: %s\n", error.c_str());
        return 1;
    }
    // Braced initialisers run left to right in member order, so a reordered struct needs a
    // reordered list. The headers start zeroed and are filled below, once the size is known.
    image im{read_file(argv[1], &error), std::move(*elf), read_file(argv[3], &error), {}, {}, {}};
    // These minimum sizes have to be tested before the header copies, which don't check bounds
    // themselves. They also cover reads at fixed offsets in the setup area. An empty error string
    // means that the files were read but are too short.
    if (im.file.size() < CODE_START_OFFSET || im.payload.size() < 8) {
        std::fprintf(stderr, "check_image: %s\n", error.empty() ? "image or payload too short" : error.c_str());
        return 1;
    }
    // The copies rely on the structs matching the file layout byte for byte, and avoid casting a
    // byte pointer to a type with stricter alignment.
    std::memcpy(&im.mz, im.file.data(), sizeof im.mz);
    std::memcpy(&im.pe, im.file.data() + PE_HEADER_OFFSET, sizeof im.pe);
    std::memcpy(&im.hdr, im.file.data() + LOADER_HEADER_OFFSET, sizeof im.hdr);

    check_mz(im);
    check_pe(im);
    check_loader_header(im);
    check_code_and_payload(im);
    check_memory_layout(im);
    check_linked_sections(im);
    check_relocations(im);

    if (failures) {
        std::printf("check_image: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    std::printf("check_image: all %d checks passed\n", checks);
    return 0;
}

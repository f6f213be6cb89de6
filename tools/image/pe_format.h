// The PE32+ records that the image builder writes and the image check reads, from the public
// PE/COFF format description: the MZ stub header, the COFF file header, the PE32+ optional
// header and section headers. Host tools only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace image_tools {

struct mz_header {
    uint8_t magic[2];           // "MZ"
    uint8_t unused_02[0x36];
    uint32_t image_signature;   // 0x38: for outside tools, not read by the image
    uint32_t pe_header_offset;  // 0x3c: e_lfanew
} __attribute__((packed));
static_assert(sizeof(mz_header) == 0x40);
static_assert(offsetof(mz_header, image_signature) == 0x38);

struct coff_file_header {
    uint16_t machine;
    uint16_t number_of_sections;
    uint32_t time_date_stamp;
    uint32_t pointer_to_symbol_table;
    uint32_t number_of_symbols;
    uint16_t size_of_optional_header;
    uint16_t characteristics;
} __attribute__((packed));
static_assert(sizeof(coff_file_header) == 20);

struct data_directory {
    uint32_t rva;
    uint32_t size;
} __attribute__((packed));

constexpr unsigned PE_DIRECTORY_COUNT = 6;
constexpr unsigned PE_DIRECTORY_BASE_RELOCATION = 5;

struct pe32plus_optional_header {
    uint16_t magic;
    uint8_t major_linker_version;
    uint8_t minor_linker_version;
    uint32_t size_of_code;
    uint32_t size_of_initialized_data;
    uint32_t size_of_uninitialized_data;
    uint32_t address_of_entry_point;
    uint32_t base_of_code;
    uint64_t image_base;
    uint32_t section_alignment;
    uint32_t file_alignment;
    uint16_t major_os_version, minor_os_version;
    uint16_t major_image_version, minor_image_version;
    uint16_t major_subsystem_version, minor_subsystem_version;
    uint32_t win32_version_value;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint32_t checksum;
    uint16_t subsystem;
    uint16_t dll_characteristics;
    uint64_t size_of_stack_reserve, size_of_stack_commit;
    uint64_t size_of_heap_reserve, size_of_heap_commit;
    uint32_t loader_flags;
    uint32_t number_of_rva_and_sizes;
    data_directory directories[PE_DIRECTORY_COUNT];
} __attribute__((packed));
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 56);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 108);

struct pe_section_header {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t size_of_raw_data;
    uint32_t pointer_to_raw_data;
    uint32_t pointer_to_relocations;
    uint32_t pointer_to_linenumbers;
    uint16_t number_of_relocations;
    uint16_t number_of_linenumbers;
    uint32_t characteristics;
} __attribute__((packed));
static_assert(sizeof(pe_section_header) == 40);

// The whole header block from the PE signature to the end of the section table.
struct pe_headers {
    uint8_t signature[4];  // "PE\0\0"
    coff_file_header file;
    pe32plus_optional_header optional;
    pe_section_header sections[4];
} __attribute__((packed));
static_assert(sizeof(pe_headers) == 0x198 - 0x40);

constexpr uint16_t PE_MACHINE_X86_64 = 0x8664;
constexpr uint16_t PE_MAGIC_PE32PLUS = 0x020b;
constexpr uint16_t PE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr uint16_t PE_FILE_LINE_NUMS_STRIPPED = 0x0004;
constexpr uint16_t PE_FILE_DEBUG_STRIPPED = 0x0200;
constexpr uint16_t PE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t PE_DLL_NX_COMPAT = 0x0100;
constexpr uint32_t PE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t PE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t PE_SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t PE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t PE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t PE_SCN_MEM_WRITE = 0x80000000;

}  // namespace image_tools

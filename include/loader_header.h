// The image's own header for loaders (`loader_header`, 123 bytes at file offset 0x1f1), the
// `.compat` entry record that 32-bit UEFI firmware reads, and the `image_info` block that the
// header points to. Loaders copy the header into their boot_info_page at the same offset, so
// every offset below is both a file offset and a page offset. All values are little-endian.
#pragma once

#include "include/types.h"

// Four ASCII bytes stored in file order, read as one little-endian u32.
constexpr u32 four_bytes(const char (&text)[5]) {
    return u32(u8(text[0])) | u32(u8(text[1])) << 8 | u32(u8(text[2])) << 16 | u32(u8(text[3])) << 24;
}

constexpr u32 LOADER_HEADER_OFFSET = 0x1f1;
constexpr u32 LOADER_HEADER_SIZE = 123;
constexpr u32 SECTOR_SIZE = 512;

struct loader_header {
    u8 setup_sector_count;        // 0x1f1: setup sectors after the boot sector
    u16 passthrough_1f2;          // 0x1f2: handed on to the kernel
    u32 image_paragraphs;         // 0x1f4: (file size - code start) / 16
    u16 unused_1f8;
    u16 video_mode_request;       // 0x1fa: VIDEO_REQUEST_* or a mode number
    u16 unused_1fc;
    u16 boot_signature;           // 0x1fe: BOOT_SIGNATURE
    u8 setup_jump[2];             // 0x200: short jump over the header to 0x26c
    u32 header_magic;             // 0x202: LOADER_HEADER_MAGIC ("HdrS")
    u16 protocol_version;         // 0x206
    u32 mode_switch_hook;         // 0x208: real-mode far pointer (offset, segment), 0 = none
    u16 unused_20c;
    u16 version_text_offset;      // 0x20e: version text file offset - 0x200
    u8 loader_kind;               // 0x210
    u8 loader_flags;              // 0x211: LOADER_FLAG_*
    u16 setup_area_size;          // 0x212
    u32 protected_entry_address;  // 0x214
    u32 initrd_address;           // 0x218: low half (high half in the page)
    u32 initrd_size;              // 0x21c: low half (high half in the page)
    u32 unused_220;
    u16 setup_heap_end;           // 0x224: valid with LOADER_FLAG_HEAP_VALID
    u8 unused_226;
    u8 unused_227;
    u32 cmdline_address;          // 0x228: low half, 0 = none (high half in the page)
    u32 initrd_address_limit;     // 0x22c
    u32 output_alignment;         // 0x230
    u8 is_relocatable;            // 0x234
    u8 minimum_alignment_shift;   // 0x235
    u16 extended_loader_flags;    // 0x236: EXT_FLAG_*
    u32 cmdline_max_length;       // 0x238: without the NUL
    u32 unused_23c;
    u64 unused_240;
    u32 payload_start;            // 0x248: payload offset from the code start
    u32 payload_bytes;            // 0x24c: payload length including its trailer
    u64 boot_data_head;           // 0x250: physical address of the first boot_data_node
    u64 preferred_load_address;   // 0x258
    u32 unpack_area_size;         // 0x260
    u32 handover32_entry_offset;  // 0x264: efi_handover_gate32 from the code start
    u32 image_info_offset;        // 0x268: image_info from the code start
} __attribute__((packed));

static_assert(sizeof(loader_header) == LOADER_HEADER_SIZE);
#define LOADER_HEADER_AT(field, file_offset) \
    static_assert(offsetof(loader_header, field) + LOADER_HEADER_OFFSET == (file_offset))
LOADER_HEADER_AT(setup_sector_count, 0x1f1);
LOADER_HEADER_AT(passthrough_1f2, 0x1f2);
LOADER_HEADER_AT(image_paragraphs, 0x1f4);
LOADER_HEADER_AT(unused_1f8, 0x1f8);
LOADER_HEADER_AT(video_mode_request, 0x1fa);
LOADER_HEADER_AT(unused_1fc, 0x1fc);
LOADER_HEADER_AT(boot_signature, 0x1fe);
LOADER_HEADER_AT(setup_jump, 0x200);
LOADER_HEADER_AT(header_magic, 0x202);
LOADER_HEADER_AT(protocol_version, 0x206);
LOADER_HEADER_AT(mode_switch_hook, 0x208);
LOADER_HEADER_AT(unused_20c, 0x20c);
LOADER_HEADER_AT(version_text_offset, 0x20e);
LOADER_HEADER_AT(loader_kind, 0x210);
LOADER_HEADER_AT(loader_flags, 0x211);
LOADER_HEADER_AT(setup_area_size, 0x212);
LOADER_HEADER_AT(protected_entry_address, 0x214);
LOADER_HEADER_AT(initrd_address, 0x218);
LOADER_HEADER_AT(initrd_size, 0x21c);
LOADER_HEADER_AT(unused_220, 0x220);
LOADER_HEADER_AT(setup_heap_end, 0x224);
LOADER_HEADER_AT(unused_226, 0x226);
LOADER_HEADER_AT(unused_227, 0x227);
LOADER_HEADER_AT(cmdline_address, 0x228);
LOADER_HEADER_AT(initrd_address_limit, 0x22c);
LOADER_HEADER_AT(output_alignment, 0x230);
LOADER_HEADER_AT(is_relocatable, 0x234);
LOADER_HEADER_AT(minimum_alignment_shift, 0x235);
LOADER_HEADER_AT(extended_loader_flags, 0x236);
LOADER_HEADER_AT(cmdline_max_length, 0x238);
LOADER_HEADER_AT(unused_23c, 0x23c);
LOADER_HEADER_AT(unused_240, 0x240);
LOADER_HEADER_AT(payload_start, 0x248);
LOADER_HEADER_AT(payload_bytes, 0x24c);
LOADER_HEADER_AT(boot_data_head, 0x250);
LOADER_HEADER_AT(preferred_load_address, 0x258);
LOADER_HEADER_AT(unpack_area_size, 0x260);
LOADER_HEADER_AT(handover32_entry_offset, 0x264);
LOADER_HEADER_AT(image_info_offset, 0x268);
#undef LOADER_HEADER_AT

// Values the image carries in its header.
constexpr u16 BOOT_SIGNATURE = 0xaa55;
constexpr u8 SETUP_JUMP_OPCODE = 0xeb;  // short jump from 0x200 ...
constexpr u8 SETUP_JUMP_DISPLACEMENT = 0x6a;  // ... to 0x26c, the setup code after the header
constexpr u32 LOADER_HEADER_MAGIC = four_bytes("HdrS");
constexpr u16 LOADER_PROTOCOL_VERSION = 0x020f;
constexpr u8 SETUP_SECTOR_COUNT = 39;
constexpr u32 SETUP_CODE_OFFSET = 0x26c;  // first byte after the header
// The last four bytes of the setup's initialised data (bytes 55 aa 5a 5a): the setup finds
// them only when the loader loaded it whole. boot/setup/setup.ld writes them and
// boot/setup/setup_entry.S checks them; build_image refuses a setup that does not end so.
constexpr u32 SETUP_SIGNATURE = 0x5a5aaa55;
constexpr u32 CMDLINE_MAX_LENGTH = 2047;
constexpr u32 PROTECTED_ENTRY_ADDRESS = 0x100000;
constexpr u32 INITRD_ADDRESS_LIMIT = 0x7fffffff;
constexpr u32 OUTPUT_ALIGNMENT = 0x200000;
constexpr u8 MINIMUM_ALIGNMENT_SHIFT = 21;
constexpr u16 SETUP_AREA_SIZE = 0x8000;
constexpr u16 SETUP_HEAP_END = 0x5c00;
constexpr u64 PREFERRED_LOAD_ADDRESS = 0x1000000;

// The 32/64-bit code starts right after the setup sectors; loaders rely on these distances.
constexpr u32 CODE_START_OFFSET = (SETUP_SECTOR_COUNT + 1) * SECTOR_SIZE;
constexpr u32 BOOT_ENTRY_64_OFFSET = 0x200;          // from boot_entry_32
constexpr u32 HANDOVER64_FROM_HANDOVER32 = 0x200;    // efi_handover_gate64 - efi_handover_gate32
static_assert(CODE_START_OFFSET == 0x5000);

// `video_mode_request` values.
constexpr u16 VIDEO_REQUEST_STANDARD = 0xffff;
constexpr u16 VIDEO_REQUEST_EXTENDED = 0xfffe;
constexpr u16 VIDEO_REQUEST_ASK = 0xfffd;
constexpr u16 VIDEO_REQUEST_CURRENT = 0x0f04;

// `loader_kind` of the EFI stub.
constexpr u8 LOADER_KIND_EFI_STUB = 0x21;

// `loader_flags` bits. LOADER_FLAG_CODE_ABOVE_1M (the 32/64-bit code runs at
// protected_entry_address) is set in the image for loaders; no code of the image tests it.
constexpr u8 LOADER_FLAG_CODE_ABOVE_1M = 0x01;
constexpr u8 LOADER_FLAG_RANDOMISED = 0x02;
constexpr u8 LOADER_FLAG_HEAP_VALID = 0x80;

// `extended_loader_flags`: bits 0-6 advertise capabilities to loaders; bit 7 is set at run time.
constexpr u16 EXT_FLAG_CAPABILITIES = 0x007f;
constexpr u16 EXT_FLAG_MEM_ENCRYPT = 0x0080;

// One record of the table at the start of the `.compat` section: an entry point for firmware
// of another machine type.
struct compat_entry_record {
    u8 entry_type;   // COMPAT_ENTRY_ALT_MACHINE; 0 ends the table
    u8 record_size;  // sizeof(compat_entry_record)
    u16 machine;     // IMAGE_FILE_MACHINE_I386
    u32 entry_rva;   // efi_compat_entry32
} __attribute__((packed));
static_assert(sizeof(compat_entry_record) == 8);
static_assert(offsetof(compat_entry_record, record_size) == 1);
static_assert(offsetof(compat_entry_record, machine) == 2);
static_assert(offsetof(compat_entry_record, entry_rva) == 4);

constexpr u8 COMPAT_ENTRY_END = 0;
constexpr u8 COMPAT_ENTRY_ALT_MACHINE = 1;
constexpr u32 COMPAT_TABLE_BYTES = 32;  // the table area at the start of `.compat`
constexpr u16 IMAGE_FILE_MACHINE_I386 = 0x014c;

// The small versioned block for outside loaders, in read-only data.
struct image_info {
    u32 magic;          // IMAGE_INFO_MAGIC ("VuXe")
    u32 header_size;    // sizeof(image_info)
    u32 total_size;     // sizeof(image_info): no variable part follows
    u32 max_node_type;  // IMAGE_INFO_MAX_NODE_TYPE
} __attribute__((packed));
static_assert(sizeof(image_info) == 16);
static_assert(offsetof(image_info, header_size) == 4);
static_assert(offsetof(image_info, total_size) == 8);
static_assert(offsetof(image_info, max_node_type) == 12);

constexpr u32 IMAGE_INFO_MAGIC = four_bytes("VuXe");
// NODE_REFERENCE (bit 31) plus the highest plain boot_data_node type the kernel accepts.
constexpr u32 IMAGE_INFO_MAX_NODE_TYPE = 0x80000000u | 9;

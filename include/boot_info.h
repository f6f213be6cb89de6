// The boot information page and the records that hang from it.
#pragma once

#include "include/loader_header.h"
#include "include/types.h"

// Text screen or frame buffer, 64 bytes at page offset 0.
struct screen_description {
    u8 cursor_column;
    u8 cursor_row;
    u16 extended_memory_kib_short;
    u16 video_page;
    u8 video_mode;
    u8 text_columns;
    u8 screen_flags;
    u8 reserved_09;
    u16 ega_info;
    u8 reserved_0c[2];
    u8 text_lines;
    u8 video_kind;
    u16 font_height;
    u16 frame_width;
    u16 frame_height;
    u16 frame_depth;
    u32 frame_base_low;
    u32 frame_size;
    u8 reserved_20[4];
    u16 line_length;
    u8 red_mask_size;
    u8 red_field_position;
    u8 green_mask_size;
    u8 green_field_position;
    u8 blue_mask_size;
    u8 blue_field_position;
    u8 reserved_mask_size;
    u8 reserved_field_position;
    u16 vbe_pm_segment;
    u16 vbe_pm_offset;
    u16 image_pages;
    u16 mode_attributes;
    u32 capability_flags;
    u32 frame_base_high;
    u8 reserved_3e[2];
} __attribute__((packed));
static_assert(sizeof(screen_description) == 64);
static_assert(offsetof(screen_description, video_mode) == 0x06);
static_assert(offsetof(screen_description, text_columns) == 0x07);
static_assert(offsetof(screen_description, text_lines) == 0x0e);
static_assert(offsetof(screen_description, line_length) == 0x24);
static_assert(offsetof(screen_description, capability_flags) == 0x36);
static_assert(offsetof(screen_description, frame_base_high) == 0x3a);

constexpr u8 VIDEO_MODE_MONOCHROME = 7;

// `screen_flags` bits.
constexpr u8 SCREEN_CURSOR_HIDDEN = 0x01;
// `video_kind` values.
constexpr u8 VIDEO_KIND_NONE = 0;
constexpr u8 VIDEO_KIND_VGA = 0x01;
constexpr u8 VIDEO_KIND_VESA_LFB = 0x23;
constexpr u8 VIDEO_KIND_FIRMWARE_FB = 0x70;
// `capability_flags` bits (written by the EFI stub only).
constexpr u32 SCREEN_CAP_FROM_GOP = 0x1;
constexpr u32 SCREEN_CAP_BASE_ABOVE_4G = 0x2;

// What a UEFI firmware left for the kernel: its signature, system table and memory map. 32 bytes
// at page offset 0x1c0.
struct firmware_handoff {
    u32 firmware_signature;  // FIRMWARE_SIGNATURE_64 / _32; anything else = no firmware
    u32 system_table_low;
    u32 map_descriptor_size;
    u32 map_descriptor_version;
    u32 memory_map_low;
    u32 memory_map_bytes;
    u32 system_table_high;
    u32 memory_map_high;
} __attribute__((packed));
static_assert(sizeof(firmware_handoff) == 32);
static_assert(offsetof(firmware_handoff, system_table_low) == 0x04);
static_assert(offsetof(firmware_handoff, map_descriptor_size) == 0x08);
static_assert(offsetof(firmware_handoff, map_descriptor_version) == 0x0c);
static_assert(offsetof(firmware_handoff, memory_map_low) == 0x10);
static_assert(offsetof(firmware_handoff, memory_map_bytes) == 0x14);
static_assert(offsetof(firmware_handoff, system_table_high) == 0x18);
static_assert(offsetof(firmware_handoff, memory_map_high) == 0x1c);

// The signature is compared as exactly four bytes ("EL64", "EL32").
constexpr u32 FIRMWARE_SIGNATURE_64 = four_bytes("EL64");
constexpr u32 FIRMWARE_SIGNATURE_32 = four_bytes("EL32");

// One memory range of the memory table (and of NODE_MEMORY_TABLE_EXTENSION nodes).
struct e820_record {
    u64 start;
    u64 size;
    u32 type;
} __attribute__((packed));
static_assert(sizeof(e820_record) == 20);
static_assert(offsetof(e820_record, size) == 0x08);
static_assert(offsetof(e820_record, type) == 0x10);

// `e820_record` types, named as ACPI 6.5's address range types.
constexpr u32 AddressRangeMemory = 1;
constexpr u32 AddressRangeReserved = 2;
constexpr u32 AddressRangeACPI = 3;
constexpr u32 AddressRangeNVS = 4;
constexpr u32 AddressRangeUnusable = 5;
constexpr u32 AddressRangePersistentMemory = 7;
constexpr u32 RANGE_SPECIFIC_PURPOSE = 0xefffffff;

constexpr u32 MEMORY_TABLE_CAPACITY = 128;

// One BIOS disk's parameters (written by the 16-bit setup).
struct disk_info_record {
    u8 drive_number;           // 0x80..0x8f
    u8 extensions_version;     // AH of int 0x13 AH=0x41
    u16 extensions_bitmap;     // CX of the same call
    u16 bios_max_cylinder;     // int 0x13 AH=0x08
    u8 bios_max_head;
    u8 bios_sectors_per_track;
    u8 drive_parameters[74];   // int 0x13 AH=0x48, size word preset to 0x4a
} __attribute__((packed));
static_assert(sizeof(disk_info_record) == 82);
static_assert(offsetof(disk_info_record, extensions_bitmap) == 2);
static_assert(offsetof(disk_info_record, bios_max_cylinder) == 4);
static_assert(offsetof(disk_info_record, bios_max_head) == 6);
static_assert(offsetof(disk_info_record, bios_sectors_per_track) == 7);
static_assert(offsetof(disk_info_record, drive_parameters) == 8);

constexpr u32 DISK_INFO_CAPACITY = 6;
constexpr u32 DISK_SIGNATURE_CAPACITY = 16;

// `secure_boot_state` values.
constexpr u8 SECURE_BOOT_UNSET = 0;
constexpr u8 SECURE_BOOT_UNKNOWN = 1;
constexpr u8 SECURE_BOOT_DISABLED = 2;
constexpr u8 SECURE_BOOT_ENABLED = 3;

// The 4096-byte page of boot parameters: built by the 16-bit setup, a loader or the EFI stub,
// corrected by sanitise_boot_info and handed to the kernel. The opaque ranges are neither read
// nor written by the image; they pass through to the kernel as the loader left them.
struct boot_info_page {
    screen_description screen;       // 0x000
    u8 opaque_040[20];
    u8 reserved_054[4];
    u8 opaque_058[8];
    u32 gsic_query_result[4];        // 0x060: EAX, EBX, ECX, EDX of int 0x15 AX=0xe980
    u64 rsdp_physical_address;       // 0x070
    u8 reserved_078[8];
    u8 opaque_080[16];
    u8 opaque_090[16];
    u8 opaque_0a0[16];
    u8 opaque_0b0[16];
    u32 initrd_address_high;         // 0x0c0
    u32 initrd_size_high;            // 0x0c4
    u32 cmdline_address_high;        // 0x0c8
    u8 reserved_0cc[0x70];
    u32 cc_blob_location;            // 0x13c
    u8 display_edid[128];            // 0x140
    firmware_handoff firmware;       // 0x1c0
    u32 extended_memory_kib;         // 0x1e0
    u32 entry_scratch;               // 0x1e4: boot_entry_32's one-slot stack
    u8 memory_table_count;           // 0x1e8
    u8 disk_info_count;              // 0x1e9
    u8 disk_signature_count;         // 0x1ea
    u8 keyboard_shift_state;         // 0x1eb
    u8 secure_boot_state;            // 0x1ec
    u8 reserved_1ed[2];
    u8 sanitise_sentinel;            // 0x1ef: non-zero = the loader copied too much
    u8 reserved_1f0;
    loader_header hdr;               // 0x1f1
    u8 reserved_26c[0x24];
    u32 disk_signatures[DISK_SIGNATURE_CAPACITY];      // 0x290
    e820_record memory_table[MEMORY_TABLE_CAPACITY];   // 0x2d0
    u8 reserved_cd0[0x30];
    disk_info_record disk_info[DISK_INFO_CAPACITY];    // 0xd00
    u8 reserved_eec[0x114];
} __attribute__((packed));

static_assert(sizeof(boot_info_page) == 4096);
#define BOOT_INFO_AT(field, offset) static_assert(offsetof(boot_info_page, field) == (offset))
BOOT_INFO_AT(screen, 0x000);
BOOT_INFO_AT(opaque_040, 0x040);
BOOT_INFO_AT(reserved_054, 0x054);
BOOT_INFO_AT(opaque_058, 0x058);
BOOT_INFO_AT(gsic_query_result, 0x060);
BOOT_INFO_AT(rsdp_physical_address, 0x070);
BOOT_INFO_AT(reserved_078, 0x078);
BOOT_INFO_AT(opaque_080, 0x080);
BOOT_INFO_AT(opaque_090, 0x090);
BOOT_INFO_AT(opaque_0a0, 0x0a0);
BOOT_INFO_AT(opaque_0b0, 0x0b0);
BOOT_INFO_AT(initrd_address_high, 0x0c0);
BOOT_INFO_AT(initrd_size_high, 0x0c4);
BOOT_INFO_AT(cmdline_address_high, 0x0c8);
BOOT_INFO_AT(reserved_0cc, 0x0cc);
BOOT_INFO_AT(cc_blob_location, 0x13c);
BOOT_INFO_AT(display_edid, 0x140);
BOOT_INFO_AT(firmware, 0x1c0);
BOOT_INFO_AT(extended_memory_kib, 0x1e0);
BOOT_INFO_AT(entry_scratch, 0x1e4);
BOOT_INFO_AT(memory_table_count, 0x1e8);
BOOT_INFO_AT(disk_info_count, 0x1e9);
BOOT_INFO_AT(disk_signature_count, 0x1ea);
BOOT_INFO_AT(keyboard_shift_state, 0x1eb);
BOOT_INFO_AT(secure_boot_state, 0x1ec);
BOOT_INFO_AT(reserved_1ed, 0x1ed);
BOOT_INFO_AT(sanitise_sentinel, 0x1ef);
BOOT_INFO_AT(reserved_1f0, 0x1f0);
BOOT_INFO_AT(hdr, LOADER_HEADER_OFFSET);
BOOT_INFO_AT(reserved_26c, 0x26c);
BOOT_INFO_AT(disk_signatures, 0x290);
BOOT_INFO_AT(memory_table, 0x2d0);
BOOT_INFO_AT(reserved_cd0, 0xcd0);
BOOT_INFO_AT(disk_info, 0xd00);
BOOT_INFO_AT(reserved_eec, 0xeec);
#undef BOOT_INFO_AT

// The one pointer to the page in use while the image runs (defined in boot/core/console.cpp).
extern boot_info_page* active_boot_info;

// 64-bit values whose low half lies in the loader header: low | high << 32.
inline u64 boot_initrd_address(const boot_info_page& page) {
    return u64(page.hdr.initrd_address) | u64(page.initrd_address_high) << 32;
}
inline u64 boot_initrd_size(const boot_info_page& page) {
    return u64(page.hdr.initrd_size) | u64(page.initrd_size_high) << 32;
}
// Records of the memory table to read: a loader's count beyond the table's capacity must not
// read past the table, so it is taken as the capacity.
inline u32 boot_memory_table_count(const boot_info_page& page) {
    return page.memory_table_count < MEMORY_TABLE_CAPACITY ? page.memory_table_count : MEMORY_TABLE_CAPACITY;
}
inline u64 boot_cmdline_physical(const boot_info_page& page) {
    return u64(page.hdr.cmdline_address) | u64(page.cmdline_address_high) << 32;
}

// ---- Sanitising -------------------------------------------------------------------------

// A range of the page that sanitise_boot_info keeps.
struct keep_range {
    u32 offset;
    u32 length;
};

#define BOOT_KEEP(field) keep_range{offsetof(boot_info_page, field), sizeof(boot_info_page::field)}
// The ranges kept when the sentinel shows that a loader copied more than the header into the
// page, in the order in which they are copied. Everything else, the sentinel included, is
// cleared: reserved bytes, the high address halves, rsdp_physical_address, display_edid and
// keyboard_shift_state.
inline constexpr keep_range boot_page_keep_list[] = {
    BOOT_KEEP(screen),
    BOOT_KEEP(opaque_040),
    BOOT_KEEP(opaque_058),
    BOOT_KEEP(gsic_query_result),
    BOOT_KEEP(opaque_080),
    BOOT_KEEP(opaque_090),
    BOOT_KEEP(opaque_0a0),
    BOOT_KEEP(opaque_0b0),
    BOOT_KEEP(firmware),
    BOOT_KEEP(extended_memory_kib),
    BOOT_KEEP(entry_scratch),
    BOOT_KEEP(memory_table_count),
    BOOT_KEEP(disk_info_count),
    BOOT_KEEP(disk_signature_count),
    BOOT_KEEP(disk_signatures),
    BOOT_KEEP(secure_boot_state),
    BOOT_KEEP(hdr),
    BOOT_KEEP(memory_table),
    BOOT_KEEP(disk_info),
    BOOT_KEEP(cc_blob_location),
};
#undef BOOT_KEEP
static_assert(sizeof(boot_page_keep_list) / sizeof(keep_range) == 20);
static_assert(boot_page_keep_list[14].offset == 0x290 && boot_page_keep_list[14].length == 64);
static_assert(boot_page_keep_list[17].offset == 0x2d0 && boot_page_keep_list[17].length == 2560);
static_assert(boot_page_keep_list[18].offset == 0xd00 && boot_page_keep_list[18].length == 492);

// Cleans the page in place when its sanitise_sentinel is non-zero: every byte outside
// boot_page_keep_list becomes 0. A page whose sentinel is 0 is left untouched. scratch is the
// caller's own 4 KiB work page (each caller keeps one in its zero-initialised data); its
// contents on entry do not matter.
void sanitise_boot_info(boot_info_page* page, boot_info_page* scratch);

// ---- The boot_data_node chain -------------------------------------------------------------

// One record of the chain of typed data that hangs from loader_header.boot_data_head. Nodes sit
// at physical addresses; a node occupies sizeof(boot_data_node) + length bytes.
struct boot_data_node {
    u64 next;    // physical address of the next node, 0 = end of chain
    u32 type;    // NODE_*
    u32 length;  // bytes of data
    u8 data[];
} __attribute__((packed));
static_assert(sizeof(boot_data_node) == 16);
static_assert(offsetof(boot_data_node, type) == 0x08);
static_assert(offsetof(boot_data_node, length) == 0x0c);
static_assert(offsetof(boot_data_node, data) == 0x10);

constexpr u32 NODE_MEMORY_TABLE_EXTENSION = 1;  // e820_records beyond the memory table
constexpr u32 NODE_PCI_ROM = 3;                 // one pci_rom_record
constexpr u32 NODE_FIRMWARE_TABLES = 4;         // u64 at data offset 0x10: configuration tables
constexpr u32 NODE_APPLE_PROPERTIES = 5;        // Apple firmware device properties
constexpr u32 NODE_CC_BLOB = 7;                 // u32 at data offset 0: cc_blob address
constexpr u32 NODE_REFERENCE = 0x80000000;      // a node_reference
constexpr u32 NODE_FIRMWARE_TABLES_ADDRESS_OFFSET = 0x10;
static_assert(IMAGE_INFO_MAX_NODE_TYPE == (NODE_REFERENCE | 9));

// The data of a NODE_REFERENCE node: an area elsewhere in memory that the placement keeps free.
struct node_reference {
    u32 target_type;
    u32 reserved_04;
    u64 target_length;
    u64 target_address;
} __attribute__((packed));
static_assert(sizeof(node_reference) == 24);
static_assert(offsetof(node_reference, target_length) == 8);
static_assert(offsetof(node_reference, target_address) == 16);

// The node at physical address pa (through hw_phys_ptr), or nullptr for 0.
boot_data_node* boot_data_node_at(u64 pa);
// The first node of the page's chain, or nullptr when the chain is empty.
boot_data_node* boot_data_first(const boot_info_page& page);
// The node after node, or nullptr at the end of the chain.
boot_data_node* boot_data_next(const boot_data_node& node);
// The first node of the given type, or nullptr (also on a chain linked into a loop).
boot_data_node* boot_data_find(const boot_info_page& page, u32 type);

// A walk along the chain that also ends when a loader linked it into a loop. A chain without a
// loop is visited node by node, once each; in a loop every node is visited at least once and
// the walk ends after a few rounds: a mark moves to the current node after 1, 2, 4, ... steps,
// and coming back to it ends the walk.
struct boot_data_walk {
    u64 node;  // the current node's address; 0 once the walk has ended
    u64 mark;
    u64 steps, period;
};
boot_data_walk boot_data_walk_start(const boot_info_page& page);
void boot_data_walk_advance(boot_data_walk* walk);
// The address of the chain's last node (0 for no chain). In a chain that loops, the last node
// is the one whose next leads back to the first node of the loop: every node lies before it.
u64 boot_data_last(const boot_info_page& page);
// Links the node at physical address node_pa at the end of the chain (or as its head when the
// chain is empty); the new node's own next becomes 0.
void boot_data_append(boot_info_page* page, u64 node_pa);

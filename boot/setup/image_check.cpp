// The setup's checks of what the loader did with the image, made before it leaves real mode so
// that a refusal reaches the serial console and the screen: the header's setup-sector count is
// the setup's own (else the 32-bit code is not where the setup would jump), the image's end
// marker lies where the header says the file ends (else the loader loaded it short), and the
// initrd the loader placed lies outside the area the image unpacks into.
#include "boot/setup/setup_steps.h"
#include "include/image_end_marker.h"
#include "include/loader_ranges.h"

namespace {

// int 0x15 AH=0x87: the BIOS copies CX words between two linear addresses named by the
// source and destination descriptors (slots 2 and 3) of a six-slot table at ES:SI; it opens
// the A20 gate for the copy itself. A slot is a data segment descriptor (Intel SDM vol. 3,
// 3.4.5) with a 64 KiB limit.
constexpr u8 BIOS_SYSTEM = 0x15;
constexpr u8 SYSTEM_MOVE_EXTENDED = 0x87;
struct move_slot {
    u16 limit;
    u16 base_low;
    u8 base_middle;
    u8 access;
    u8 flags;
    u8 base_high;
} __attribute__((packed));
static_assert(sizeof(move_slot) == 8);
struct move_table {
    move_slot unused[2];  // the BIOS's own use
    move_slot source, destination;
    move_slot bios[2];
};
constexpr u16 MOVE_SEGMENT_LIMIT = 0xffff;
constexpr u8 MOVE_DATA_ACCESS = 0x93;  // present, data, read/write, accessed

void set_move_slot(move_slot* slot, u32 base) {
    slot->limit = MOVE_SEGMENT_LIMIT;
    slot->base_low = u16(base);
    slot->base_middle = u8(base >> 16);
    slot->access = MOVE_DATA_ACCESS;
    slot->base_high = u8(base >> 24);
}

// What is read of the 32-bit part at a time; the loaded size is found this many bytes at once,
// from the end down.
constexpr u32 HIGH_CHUNK_BYTES = 512;
u8 high_chunk[HIGH_CHUNK_BYTES];

// Copies bytes (even, at most HIGH_CHUNK_BYTES) from linear address source into high_chunk.
[[nodiscard]] bool read_high(u32 source, u32 bytes) {
    move_table table = {};
    set_move_slot(&table.source, source);
    set_move_slot(&table.destination, u32(setup_hw_segment()) * 16 + setup_offset(high_chunk));
    bios_registers regs;
    bios_registers_init(&regs);
    set_high8(regs.eax, SYSTEM_MOVE_EXTENDED);
    regs.ecx = bytes / 2;
    regs.esi = setup_offset(&table);
    bios_call(BIOS_SYSTEM, &regs, &regs);
    return !bios_carry(regs) && high8(regs.eax) == 0;
}

// Bytes of the 32-bit part that seem loaded: up to the last non-zero byte below the header's
// end (memory past what a loader loaded reads as zero on a fresh machine).
u32 loaded_bytes(u32 start, u32 expected) {
    u32 found = expected;
    while (found > 0) {
        u32 n = found < HIGH_CHUNK_BYTES ? found : HIGH_CHUNK_BYTES;
        if (!read_high(start + found - n, n)) break;
        u32 i = n;
        while (i > 0 && high_chunk[i - 1] == 0) --i;
        found -= n - i;
        if (i > 0) break;
    }
    return found;
}

}  // namespace

void setup_check_sector_count() {
    u32 count = setup_boot_info.hdr.setup_sector_count;
    if (count == SETUP_SECTOR_COUNT) return;
    setup_printf("The header names %u setup sectors, the setup has %u: the image file was changed.\n", count,
                 u32(SETUP_SECTOR_COUNT));
    setup_die();
}

void setup_check_loaded_whole() {
    const loader_header& h = setup_boot_info.hdr;
    u32 code_bytes = h.image_paragraphs * 16;
    u32 marker = h.protected_entry_address + code_bytes - sizeof(image_end_marker);
    if (!read_high(marker, sizeof(image_end_marker))) return;  // a BIOS without the copy: no way to tell
    if (load_unaligned<u32>(high_chunk) == IMAGE_END_MARKER_LOW &&
        load_unaligned<u32>(high_chunk + 4) == IMAGE_END_MARKER_HIGH)
        return;
    setup_printf("loaded short: expected 0x%08x bytes, found 0x%08x\n", CODE_START_OFFSET + code_bytes,
                 CODE_START_OFFSET + loaded_bytes(h.protected_entry_address, code_bytes));
    setup_die();
}

void setup_check_unpack_area() {
    const loader_header& h = setup_boot_info.hdr;
    u32 output = legacy_output_address<u32>(h.protected_entry_address, h.output_alignment);
    if (!loader_ranges_overlap<u32>(output, h.unpack_area_size, h.initrd_address, h.initrd_size)) return;
    setup_printf("The initrd 0x%08x - 0x%08x overlaps the unpack area 0x%08x - 0x%08x.\n" LOADER_RANGE_ADVICE,
                 h.initrd_address, h.initrd_address + h.initrd_size, output, output + h.unpack_area_size);
    setup_die();
}

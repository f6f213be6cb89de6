// The BIOS card: plain BIOS mode numbers 0x14 to 0x7f (ids 0x100 + the mode), listed only after
// the user asks for a scan, and only those that turn out to be text modes.
#include "boot/setup/video.h"
#include "boot/setup/video_calls.h"

namespace {

constexpr u16 BIOS_ID_BASE = 0x100;
constexpr u16 BIOS_SCAN_FIRST = 0x14;
constexpr u16 BIOS_SCAN_LAST = 0x7f;

// BIOS data area: text columns and rows minus one of the mode in use.
constexpr u16 BDA_TEXT_COLUMNS = 0x44a;
constexpr u16 BDA_TEXT_ROWS_MINUS_1 = 0x484;

// VGA registers that tell a graphics mode (IBM VGA technical reference): the attribute
// controller's mode control (index 0x10, bit 0 graphics), the graphics controller's
// miscellaneous register (index 0x06, bit 0 graphics), and the CRT's cursor location low.
constexpr u16 VGA_ATTRIBUTE_INDEX = 0x3c0;
constexpr u16 VGA_ATTRIBUTE_DATA_READ = 0x3c1;
constexpr u8 ATTRIBUTE_MODE_CONTROL = 0x10;
constexpr u16 VGA_GRAPHICS_INDEX = 0x3ce;
constexpr u16 VGA_GRAPHICS_DATA = 0x3cf;
constexpr u8 GRAPHICS_MISCELLANEOUS = 0x06;
constexpr u8 GRAPHICS_MODE_BIT = 0x01;
constexpr u8 CRT_CURSOR_LOCATION_LOW = 0x0f;

u8 vga_indexed_read(u16 index_port, u8 index, u16 data_port) {
    setup_port_io_table.out_byte(index, index_port);
    return setup_port_io_table.in_byte(data_port);
}

bool video_id_listed(u16 id, const video_mode_entry* own, int own_count) {
    for (const video_card& card : video_cards)
        for (i32 i = 0; i < card.mode_count; ++i)
            if (card.modes[i].id == id) return true;
    for (int i = 0; i < own_count; ++i)
        if (own[i].id == id) return true;
    return false;
}

}  // namespace

int bios_set_mode_number(u8 mode) {
    video_int10(mode);
    u8 got = low8(video_int10(0x0f00)) & 0x7f;
    screen_restore_wanted = 1;
    if (got == mode) return 0;
    // The mode did not take: leave the screen in the mode found before the selection.
    u8 before = video_screen().video_mode;
    if (got != before) video_int10(before);
    return -1;
}

int bios_card_set_mode(const video_mode_entry* entry) { return bios_set_mode_number(u8(entry->id)); }

int bios_card_probe() {
    if (setup_adapter != ADAPTER_EGA && setup_adapter != ADAPTER_VGA) return 0;
    u8 saved = video_screen().video_mode;
    u16 crt = vga_crt_index_port();
    video_heap_align();
    auto* modes = static_cast<video_mode_entry*>(setup_pointer(u16(setup_heap_next)));
    video_cards[VIDEO_CARD_BIOS].modes = modes;
    int count = 0;
    for (u16 id = BIOS_ID_BASE + BIOS_SCAN_FIRST; id <= BIOS_ID_BASE + BIOS_SCAN_LAST; ++id) {
        if (video_heap_free() < i32(sizeof(video_mode_entry))) break;
        if (video_id_listed(id, modes, count)) continue;
        if (bios_set_mode_number(u8(id - BIOS_ID_BASE)) != 0) continue;
        if (vga_indexed_read(VGA_ATTRIBUTE_INDEX, ATTRIBUTE_MODE_CONTROL, VGA_ATTRIBUTE_DATA_READ) & GRAPHICS_MODE_BIT)
            continue;
        if (vga_indexed_read(VGA_GRAPHICS_INDEX, GRAPHICS_MISCELLANEOUS, VGA_GRAPHICS_DATA) & GRAPHICS_MODE_BIT)
            continue;
        if (vga_crt_read(crt, CRT_CURSOR_LOCATION_LOW) != 0) continue;
        modes[count++] = {id, video_far_read16(0, BDA_TEXT_COLUMNS),
                          u16(video_far_read8(0, BDA_TEXT_ROWS_MINUS_1) + 1), 0};
        setup_heap_next += sizeof(video_mode_entry);
    }
    (void)bios_set_mode_number(saved);
    return count;
}

// The setup's video mode selection: records the text screen, probes the cards, sets the mode the
// loader asked for (or the one picked in the menu), carries the screen text across the change
// and describes the final text screen in the setup's page. The VGA card lives here too: the
// built-in text modes of the adapter found.
#include "boot/setup/video.h"

#include "boot/setup/video_calls.h"

// The adapter's built-in text modes (IBM VGA/EGA BIOS text mode 3 or 7 with the ROM fonts and
// the 350- or 480-line timings).
namespace {

constexpr video_mode_entry cga_modes[] = {
    {VIDEO_MODE_STANDARD_TEXT, 80, 25, 0},
};
constexpr video_mode_entry ega_modes[] = {
    {VIDEO_MODE_STANDARD_TEXT, 80, 25, 0},
    {VIDEO_MODE_EXTENDED_TEXT, 80, 43, 0},
};
constexpr video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

// BIOS data area (segment 0): text columns, rows minus one, character height.
constexpr u16 BDA_TEXT_COLUMNS = 0x44a;
constexpr u16 BDA_TEXT_ROWS_MINUS_1 = 0x484;
constexpr u16 BDA_CHARACTER_HEIGHT = 0x485;

// Cursor shape (int 0x10 AH=0x03, CX): start line in CH bits 0-4 with bit 5 "cursor off", end
// line in CL bits 0-4. A start below the end's line... the cursor is drawn only when start <= end.
constexpr u8 CURSOR_OFF_BIT = 0x20;
constexpr u8 CURSOR_LINE_MASK = 0x1f;

constexpr u16 BLANK_CELL = 0x0720;  // a space, light grey on black

// VGA registers (IBM VGA technical reference): miscellaneous output (read 0x3cc, write 0x3c2),
// the CRT controller behind its index port.
constexpr u16 VGA_MISC_OUTPUT_READ = 0x3cc;
constexpr u16 VGA_MISC_OUTPUT_WRITE = 0x3c2;
constexpr u8 VGA_MISC_COLOUR_IO = 0x01;  // CRT at 0x3d4 rather than 0x3b4
constexpr u16 VGA_CRT_COLOUR_INDEX = 0x3d4;
constexpr u16 VGA_CRT_MONO_INDEX = 0x3b4;
constexpr u8 CRT_OVERFLOW = 0x07;
constexpr u8 CRT_VERTICAL_TOTAL = 0x06;
constexpr u8 CRT_VERTICAL_RETRACE_START = 0x10;
constexpr u8 CRT_VERTICAL_RETRACE_END = 0x11;
constexpr u8 CRT_VERTICAL_DISPLAY_END = 0x12;
constexpr u8 CRT_VERTICAL_BLANK_START = 0x15;
constexpr u8 CRT_VERTICAL_BLANK_END = 0x16;
constexpr u8 CRT_PROTECT_BIT = 0x80;  // in the vertical retrace end register


}  // namespace

video_card video_cards[VIDEO_CARD_COUNT] = {
    {nullptr, vga_card_set_mode, vga_card_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_card_set_mode, vesa_card_probe, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", bios_card_set_mode, bios_card_probe, nullptr, 0, 1, 0x100, 0x80},
};

bios_registers video_answer;

u16 video_int10(u16 ax, u16 bx, u16 cx, u16 dx, u16 di) {
    bios_registers in;
    bios_registers_init(&in);
    in.eax = ax;
    in.ebx = bx;
    in.ecx = cx;
    in.edx = dx;
    in.edi = di;
    bios_call(0x10, &in, &video_answer);
    return u16(video_answer.eax);
}

i32 setup_adapter;
u16 text_segment;
i32 graphics_mode_set;
i32 screen_restore_wanted;
i32 forced_columns, forced_rows;
u8 cards_probed[2];
saved_text_screen saved_screen;

void video_heap_align() { setup_heap_next = (setup_heap_next + 1) & ~u32(1); }

i32 video_heap_free() { return i32(setup_heap_limit - setup_heap_next); }

// ---- Screen description ----------------------------------------------------------------------

void video_store_cursor() {
    video_int10(0x0300);
    screen_description& s = video_screen();
    s.cursor_column = low8(video_answer.edx);
    s.cursor_row = high8(video_answer.edx);
    u8 start = high8(video_answer.ecx), end = low8(video_answer.ecx);
    if ((start & CURSOR_OFF_BIT) || (end & CURSOR_LINE_MASK) < (start & CURSOR_LINE_MASK))
        s.screen_flags |= SCREEN_CURSOR_HIDDEN;
}

void video_store_text_params() {
    video_store_cursor();
    u16 ax = video_int10(0x0f00);
    screen_description& s = video_screen();
    s.video_mode = low8(ax) & 0x7f;
    s.video_page = high8(video_answer.ebx);
    text_segment = s.video_mode == VIDEO_MODE_MONOCHROME ? 0xb000 : 0xb800;
    s.font_height = video_far_read16(0, BDA_CHARACTER_HEIGHT);
    s.text_columns = u8(forced_columns ? forced_columns : video_far_read16(0, BDA_TEXT_COLUMNS));
    if (forced_rows)
        s.text_lines = u8(forced_rows);
    else if (setup_adapter == ADAPTER_CGA)
        s.text_lines = 25;
    else
        s.text_lines = u8(video_far_read8(0, BDA_TEXT_ROWS_MINUS_1) + 1);
}

// ---- Saving and restoring the screen text ----------------------------------------------------

void video_save_screen() {
    const screen_description& s = video_screen();
    saved_screen.columns = s.text_columns;
    saved_screen.rows = s.text_lines;
    saved_screen.cursor_column = s.cursor_column;
    saved_screen.cursor_row = s.cursor_row;
    i32 cells = saved_screen.columns * saved_screen.rows;
    video_heap_align();
    // Room for the copy and for 256 cells more, which stay free for the mode lists.
    if (video_heap_free() < (cells + 256) * 2) return;
    saved_screen.data = setup_heap_next;
    setup_heap_next += u32(cells) * 2;
    video_far_copy_from(setup_pointer(u16(saved_screen.data)), text_segment, 0, u16(cells * 2));
}

void video_restore_screen() {
    const screen_description& s = video_screen();
    i32 xs = s.text_columns, ys = s.text_lines;
    i32 sx = saved_screen.columns, sy = saved_screen.rows;
    const u8* saved = static_cast<const u8*>(setup_pointer(u16(saved_screen.data)));
    u16 at = 0;
    for (i32 y = 0; y < ys; ++y) {
        i32 kept = 0;
        if (y < sy) {
            kept = sx < xs ? sx : xs;
            video_far_copy_to(text_segment, at, saved + y * sx * 2, u16(kept * 2));
            at = u16(at + kept * 2);
        }
        for (i32 x = kept; x < xs; ++x) {
            u16 blank = BLANK_CELL;
            video_far_copy_to(text_segment, at, &blank, 2);
            at = u16(at + 2);
        }
    }
    i32 column = saved_screen.cursor_column, row = saved_screen.cursor_row;
    if (column >= xs) column = xs - 1;
    if (row >= ys) row = ys - 1;
    video_int10(0x0200, 0, 0, u16(u8(row) << 8 | u8(column)));
    video_store_cursor();
}

// ---- The VGA card ----------------------------------------------------------------------------

int vga_card_probe() {
    screen_description& s = video_screen();
    video_int10(0x1200, 0x10);
    s.ega_info = u16(video_answer.ebx);
    video_card& card = video_cards[VIDEO_CARD_VGA];
    if (low8(video_answer.ebx) == 0x10) {
        setup_adapter = ADAPTER_CGA;
    } else {
        if (low8(video_int10(0x1a00)) == 0x1a) {
            setup_adapter = ADAPTER_VGA;
            s.video_kind = VIDEO_KIND_VGA;
        } else {
            setup_adapter = ADAPTER_EGA;
        }
    }
    switch (setup_adapter) {
    case ADAPTER_CGA:
        card.name = "CGA/MDA/HGC";
        card.modes = cga_modes;
        return int(sizeof cga_modes / sizeof cga_modes[0]);
    case ADAPTER_EGA:
        card.name = "EGA";
        card.modes = ega_modes;
        return int(sizeof ega_modes / sizeof ega_modes[0]);
    default:
        card.name = "VGA";
        card.modes = vga_modes;
        return int(sizeof vga_modes / sizeof vga_modes[0]);
    }
}

u16 vga_crt_index_port() {
    return (setup_port_io_table.in_byte(VGA_MISC_OUTPUT_READ) & VGA_MISC_COLOUR_IO) ? VGA_CRT_COLOUR_INDEX
                                                                                   : VGA_CRT_MONO_INDEX;
}

u8 vga_crt_read(u16 index_port, u8 index) {
    setup_port_io_table.out_byte(index, index_port);
    return setup_port_io_table.in_byte(u16(index_port + 1));
}

void vga_crt_write(u16 index_port, u8 index, u8 value) {
    setup_port_io_table.out_word(u16(value << 8 | index), index_port);
}

namespace {

// The ROM's 8x8 font: 50 rows on a 400-line screen, 43 on a 350-line one. The print-screen
// service must follow the new row count and the cursor emulation must not rescale the shape.
void vga_font_8_point() {
    video_int10(0x1112, 0);
    video_int10(0x1200, 0x20);
    video_int10(0x1201, 0x34);
    video_int10(0x0100, 0, 0x0607);
}

void vga_font_14_point() {
    video_int10(0x1111, 0);
    video_int10(0x1201, 0x34);
    video_int10(0x0100, 0, 0x0b0c);
}

// 480 visible lines at 60 Hz instead of the text mode's 400 at 70 Hz.
void vga_480_scan_lines() {
    static constexpr u8 timing[][2] = {
        {CRT_VERTICAL_RETRACE_END, 0x0c}, {CRT_VERTICAL_TOTAL, 0x0b}, {CRT_OVERFLOW, 0x3e},
        {CRT_VERTICAL_RETRACE_START, 0xea}, {CRT_VERTICAL_DISPLAY_END, 0xdf},
        {CRT_VERTICAL_BLANK_START, 0xe7}, {CRT_VERTICAL_BLANK_END, 0x04},
    };
    u16 port = vga_crt_index_port();
    for (const auto& pair : timing) vga_crt_write(port, pair[0], pair[1]);
    // Negative vertical sync for 480 lines, clock and I/O selection kept.
    u8 misc = setup_port_io_table.in_byte(VGA_MISC_OUTPUT_READ);
    setup_port_io_table.out_byte(u8((misc & 0x0d) | 0xe2), VGA_MISC_OUTPUT_WRITE);
}

void vga_vertical_end(u16 lines) {
    u16 port = vga_crt_index_port();
    vga_crt_write(port, CRT_OVERFLOW, 0x3e);
    vga_crt_write(port, CRT_VERTICAL_DISPLAY_END, u8(lines - 1));
}

}  // namespace

int vga_card_set_mode(const video_mode_entry* entry) {
    video_int10(low8(video_int10(0x0f00)) == VIDEO_MODE_MONOCHROME ? 0x0007 : 0x0003);
    screen_restore_wanted = 1;
    forced_columns = entry->columns;
    forced_rows = entry->rows;
    switch (entry->id) {
    case 0x0f01:
        vga_font_8_point();
        break;
    case 0x0f02:
        video_int10(0x1201, 0x30);  // 350 scan lines from the next mode set on
        video_int10(0x0003);
        vga_font_8_point();
        break;
    case 0x0f03:
        vga_font_14_point();
        break;
    case 0x0f05:
        vga_480_scan_lines();
        vga_vertical_end(480);
        break;
    case 0x0f06:
        vga_480_scan_lines();
        vga_font_14_point();
        vga_vertical_end(476);
        break;
    case 0x0f07:
        vga_480_scan_lines();
        vga_font_8_point();
        vga_vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}

void vga_recalc_vertical() {
    u8 font = video_far_read8(0, BDA_CHARACTER_HEIGHT);
    i32 rows = forced_rows ? forced_rows : video_far_read8(0, BDA_TEXT_ROWS_MINUS_1) + 1;
    u16 end = u16(rows * font - 1);
    u16 port = vga_crt_index_port();
    vga_crt_write(port, CRT_VERTICAL_RETRACE_END, vga_crt_read(port, CRT_VERTICAL_RETRACE_END) & ~CRT_PROTECT_BIT);
    vga_crt_write(port, CRT_VERTICAL_DISPLAY_END, u8(end));
    // Bits 8 and 9 of the display end live in overflow bits 1 and 6.
    u8 overflow = vga_crt_read(port, CRT_OVERFLOW);
    vga_crt_write(port, CRT_OVERFLOW, u8((overflow & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
}

// ---- Probing and setting ---------------------------------------------------------------------

void video_probe_cards(int scan_only) {
    if (cards_probed[scan_only]) return;
    cards_probed[scan_only] = 1;
    for (video_card& card : video_cards)
        if (card.scan_only == scan_only) card.mode_count = card.probe ? card.probe() : 0;
}

// An entry is listed in the menu, and so counts for the menu's key positions, only with both a
// width and a height: the position a key stands for and the position set must be the same.
bool video_entry_listed(const video_mode_entry& e) { return e.columns != 0 && e.rows != 0; }

// The size alias is rows * 256 + columns, taken whole: only a text mode's alias fits in a 16-bit
// request (80x25 is 0x1950), while a graphics mode's (1024x768 gives 0x30400) must never match
// the number of another mode.
u32 video_entry_alias(const video_mode_entry& e) { return (u32(e.rows) << 8) + e.columns; }

static int video_set_known_mode(u16 m) {
    u16 position = 0;
    for (video_card& card : video_cards) {
        for (i32 i = 0; i < card.mode_count; ++i) {
            const video_mode_entry& e = card.modes[i];
            bool listed = video_entry_listed(e);
            if ((listed && m == position) || m == e.id || m == video_entry_alias(e))
                return card.set_mode(&e);
            if (listed) ++position;
        }
    }
    for (video_card& card : video_cards) {
        if (m >= card.extra_first && m - card.extra_first < card.extra_count) {
            video_mode_entry bare = {m, 0, 0, 0};
            return card.set_mode(&bare);
        }
    }
    return -1;
}

int video_set_mode(u16 mode) {
    if (mode == VIDEO_REQUEST_CURRENT) return 0;
    if (mode == VIDEO_REQUEST_STANDARD) mode = VIDEO_MODE_STANDARD_TEXT;
    else if (mode == VIDEO_REQUEST_EXTENDED) mode = VIDEO_MODE_EXTENDED_TEXT;
    int result = video_set_known_mode(mode & ~VIDEO_MODE_RECALC);
    if (result != 0) return result;
    if (mode & VIDEO_MODE_RECALC) vga_recalc_vertical();
    return 0;
}

// ---- The selection ---------------------------------------------------------------------------

void setup_video() {
    loader_header& hdr = setup_boot_info.hdr;
    u16 mode = hdr.video_mode_request;
    setup_heap_next = setup_data_end_offset();
    if (!graphics_mode_set) video_store_text_params();
    video_save_screen();
    video_probe_cards(0);
    for (;;) {
        if (mode == VIDEO_REQUEST_ASK) mode = video_mode_menu();
        if (video_set_mode(mode) == 0) break;
        setup_printf("Undefined video mode number: %x\n", mode);
        mode = VIDEO_REQUEST_ASK;
    }
    hdr.video_mode_request = mode;
    video_read_edid();
    if (!graphics_mode_set) video_store_text_params();
    if (screen_restore_wanted && saved_screen.data && !graphics_mode_set) video_restore_screen();
}

screen_description& video_screen() { return setup_boot_info.screen; }

// The setup's video mode selection: the text screen as the BIOS left it, the three mode sources
// (the adapter's built-in text modes, the VESA BIOS Extension, plain BIOS mode numbers), the mode
// the loader asked for or the user picks in the menu, and the screen description handed on.
#pragma once

#include "include/boot_info.h"
#include "include/types.h"

// One mode a card offers. For a text mode `columns` x `rows` are characters and `depth` is 0;
// for a graphics mode they are pixels and bits per pixel.
struct video_mode_entry {
    u16 id;       // the number a loader puts in video_mode_request
    u16 columns;
    u16 rows;
    u16 depth;
};
static_assert(sizeof(video_mode_entry) == 8);

// A mode source. The table of cards is fixed: VGA, VESA, BIOS, in menu order.
struct video_card {
    const char* name;  // the menu's type column
    int (*set_mode)(const video_mode_entry* entry);  // 0 or -1
    int (*probe)();                                  // fills `modes`, returns the count
    const video_mode_entry* modes;
    i32 mode_count;
    i32 scan_only;     // 1: probed only after "scan" in the menu
    u16 extra_first;   // ids in [extra_first, extra_first + extra_count) are accepted
    u16 extra_count;   // without an entry of their own
};

constexpr int VIDEO_CARD_COUNT = 3;
constexpr int VIDEO_CARD_VGA = 0;
constexpr int VIDEO_CARD_VESA = 1;
constexpr int VIDEO_CARD_BIOS = 2;
extern video_card video_cards[VIDEO_CARD_COUNT];

// Mode numbers with a meaning of their own (VIDEO_REQUEST_STANDARD, _EXTENDED, _ASK and
// _CURRENT are the loader's, include/loader_header.h).
constexpr u16 VIDEO_MODE_STANDARD_TEXT = 0x0f00;  // 80x25
constexpr u16 VIDEO_MODE_EXTENDED_TEXT = 0x0f01;  // 80x50 on a VGA, 80x43 on an EGA
constexpr u16 VIDEO_MODE_RECALC = 0x8000;        // reprogram the vertical end after the set
constexpr u32 VIDEO_MENU_SCAN = 0x1ccb7;         // "scan" read as hexadecimal digits

// Adapter classes the VGA card tells apart.
constexpr i32 ADAPTER_CGA = 0;  // CGA, MDA or Hercules
constexpr i32 ADAPTER_EGA = 1;
constexpr i32 ADAPTER_VGA = 2;

// The text saved before the mode change (data 0: nothing saved).
struct saved_text_screen {
    i32 columns, rows, cursor_column, cursor_row;
    u32 data;  // heap offset in the setup segment
};

// The selection's state (zero at start).
extern i32 setup_adapter;
extern u16 text_segment;
extern i32 graphics_mode_set;
extern i32 screen_restore_wanted;
extern i32 forced_columns, forced_rows;
extern u8 cards_probed[2];
extern saved_text_screen saved_screen;

// The whole selection: step of the main sequence between the disk probe and the switch to
// protected mode.
void setup_video();
void video_probe_cards(int scan_only);
[[nodiscard]] int video_set_mode(u16 mode);
u16 video_mode_menu();
void video_store_text_params();
void video_store_cursor();
void video_save_screen();
void video_restore_screen();
bool video_entry_listed(const video_mode_entry& entry);
[[nodiscard]] u32 video_entry_alias(const video_mode_entry& entry);
int vga_card_probe();
int vga_card_set_mode(const video_mode_entry* entry);
void vga_recalc_vertical();

// The VESA and BIOS cards and the display's EDID (video_vesa.cpp, video_bios.cpp).
int vesa_card_probe();
int vesa_card_set_mode(const video_mode_entry* entry);
void video_read_edid();
int bios_card_probe();
int bios_card_set_mode(const video_mode_entry* entry);
[[nodiscard]] int bios_set_mode_number(u8 mode);

// Shared by the cards.
// The setup's page, whose screen description and EDID the selection fills.
screen_description& video_screen();
// Heap: raise the next free offset to an even one; the free bytes (negative when overrun).
void video_heap_align();
i32 video_heap_free();
// The CRT controller's index port: 0x3d4 on a colour adapter, 0x3b4 on a monochrome one.
u16 vga_crt_index_port();
u8 vga_crt_read(u16 index_port, u8 index);
void vga_crt_write(u16 index_port, u8 index, u8 value);


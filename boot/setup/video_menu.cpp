// The video mode menu: the prompt with its 30-second wait, the listing of every card's modes
// with the key that picks each, and the input of a key, a mode number or "scan".
#include "boot/setup/video.h"
#include "boot/setup/video_calls.h"

namespace {

// Key codes of the menu.
constexpr char KEY_BACKSPACE = 8;
constexpr char KEY_ENTER = 13;
constexpr char KEY_BLANK = ' ';
constexpr int MENU_INPUT_LIMIT = 4;
constexpr i32 MENU_WIDE_ABOVE = 19;  // more entries than this: three columns

// Enter lists the modes; a blank or the time-out keeps the current one.
bool video_menu_prompt() {
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    bios_flush_keys();
    for (;;) {
        char key = char(bios_read_key_timeout());
        if (key == 0 || key == KEY_BLANK) return false;
        if (key == KEY_ENTER) return true;
        setup_putchar('\a');
    }
}

void video_menu_list() {
    i32 total = 0;
    for (const video_card& card : video_cards) total += card.mode_count;
    int per_line = total > MENU_WIDE_ABOVE ? 3 : 1;
    for (int i = 0; i < per_line; ++i) setup_puts("Mode: Resolution:  Type: ");
    setup_puts("\n");
    int shown = 0;
    char key = '0';
    for (const video_card& card : video_cards) {
        for (i32 i = 0; i < card.mode_count; ++i) {
            const video_mode_entry& e = card.modes[i];
            if (!video_entry_listed(e)) continue;
            u32 id = e.id ? e.id : video_entry_alias(e);
            char resolution[16];
            if (e.depth)
                setup_sprintf(resolution, "%dx%d", e.rows, e.depth);
            else
                setup_sprintf(resolution, "%d", e.rows);
            setup_printf("%c %03X %4dx%-7s %-6s", key, id, e.columns, resolution, card.name);
            if (++shown % per_line == 0) setup_puts("\n");
            if (key == '9')
                key = 'a';
            else if (key == 'z' || key == ' ')
                key = ' ';
            else
                ++key;
        }
    }
    if (shown % per_line) setup_puts("\n");
    setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
}

bool is_menu_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Up to four digits or letters, read as a hexadecimal number (letters beyond f included, so
// that "scan" has a value); 0xffffffff when nothing was typed.
u32 video_menu_input() {
    char typed[MENU_INPUT_LIMIT];
    int count = 0;
    for (;;) {
        char key = char(bios_read_key());
        if (key == KEY_ENTER) {
            setup_puts("\n");
            break;
        }
        if (key == KEY_BACKSPACE) {
            if (count) {
                --count;
                setup_puts("\b \b");
            }
        } else if (is_menu_character(key) && count < MENU_INPUT_LIMIT) {
            typed[count++] = key;
            setup_putchar(key);
        }
    }
    if (count == 0) return ~u32(0);
    u32 value = 0;
    for (int i = 0; i < count; ++i) {
        char c = char(typed[i] | 0x20);
        u32 digit = c <= '9' ? u32(c - '0') : u32(c - 'a' + 10);
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

u16 video_mode_menu() {
    if (!video_menu_prompt()) return VIDEO_REQUEST_CURRENT;
    for (;;) {
        video_menu_list();
        u32 value = video_menu_input();
        if (value == ~u32(0)) return VIDEO_REQUEST_CURRENT;
        if (value != VIDEO_MENU_SCAN) return u16(value);
        video_probe_cards(1);
    }
}


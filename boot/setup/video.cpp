// The video step. For now it records the text screen as the BIOS left it and sets no mode:
// the cursor, the page, the mode and its columns from the BIOS, the rows and the font height
// from the BIOS data area.
#include "boot/setup/setup.h"

namespace {

constexpr u8 BIOS_VIDEO = 0x10;
constexpr u8 VIDEO_GET_CURSOR = 0x03;
constexpr u8 VIDEO_GET_MODE = 0x0f;
// BIOS data area (segment 0x40): rows on the screen minus one, character height.
constexpr u16 BIOS_DATA_SEGMENT = 0x40;
constexpr u16 BDA_ROWS_MINUS_ONE = 0x84;
constexpr u16 BDA_FONT_HEIGHT = 0x85;

}  // namespace

void setup_video() {
    screen_description& screen = setup_boot_info.screen;
    bios_registers in, out;

    bios_registers_init(&in);
    set_high8(in.eax, VIDEO_GET_MODE);
    bios_call(BIOS_VIDEO, &in, &out);
    screen.video_mode = u8(low8(out.eax) & 0x7f);
    screen.text_columns = high8(out.eax);
    screen.video_page = high8(out.ebx);

    bios_registers_init(&in);
    set_high8(in.eax, VIDEO_GET_CURSOR);
    set_high8(in.ebx, u8(screen.video_page));
    bios_call(BIOS_VIDEO, &in, &out);
    screen.cursor_column = low8(out.edx);
    screen.cursor_row = high8(out.edx);

    u8 rows = setup_hw_far_read8(BIOS_DATA_SEGMENT, BDA_ROWS_MINUS_ONE);
    screen.text_lines = u8(rows ? rows + 1 : 25);
    screen.font_height = setup_hw_far_read8(BIOS_DATA_SEGMENT, BDA_FONT_HEIGHT);
}

// The unpacker's early console: an 8250-compatible serial port and the VGA/MDA text screen,
// both reached only through port_io (the port_io_table) and hw_phys_ptr, plus the warning and
// fatal-halt paths every subsystem ends in.
#include "boot/core/console.h"

#include "boot/core/cmdline.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "include/boot_info.h"
#include "include/image_layout.h"

// The console's globals live in copied initialised data, not .bss: code that runs before the
// image copies itself (and so before anything clears .bss) may print, and a loader need not
// clear the memory beyond the file.

// Null slots at load: the accessors in console.h then use the processor's own instructions.
BOOT_SURVIVES_COPY constinit port_io_table port_io = {};

// All zero at load: no serial port, no screen, so output is silent until the unpack entry sets
// the console up.
BOOT_SURVIVES_COPY constinit console_state console = {};

BOOT_SURVIVES_COPY boot_info_page* active_boot_info = nullptr;

void port_io_install_defaults() { port_io = {hw_in8, hw_out8, hw_out16}; }

namespace {

// CRT controller cursor location registers (IBM VGA technical reference, CRTC index 0x0e/0x0f).
constexpr u8 CRTC_CURSOR_LOCATION_HIGH = 14;
constexpr u8 CRTC_CURSOR_LOCATION_LOW = 15;

constexpr int NUMBER_BUFFER_SIZE = 80;

bool screen_enabled() { return console.screen_lines != 0 && console.screen_columns != 0; }

u8* screen_cells() { return static_cast<u8*>(hw_phys_ptr(console.screen_memory)); }

void serial_write_text(const char* text) {
    for (; *text; ++text) {
        if (*text == '\n') serial_put_char('\r');
        serial_put_char(u8(*text));
    }
}

// A cursor from the loader outside the screen would address cells beyond the text buffer:
// bring it onto the last column or row.
void clamp_cursor(int* x, int* y) {
    if (*x >= console.screen_columns) *x = console.screen_columns - 1;
    if (*y >= console.screen_lines) *y = console.screen_lines - 1;
}

void screen_new_line(int* x, int* y) {
    *x = 0;
    if (*y + 1 < console.screen_lines)
        ++*y;
    else
        screen_scroll_up();
}

void screen_move_hardware_cursor(int x, int y) {
    u16 index = console.crt_index_port;
    u32 position = u32(y * console.screen_columns + x);
    port_out_byte(CRTC_CURSOR_LOCATION_HIGH, index);
    port_out_byte(u8(position >> 8), u16(index + 1));
    port_out_byte(CRTC_CURSOR_LOCATION_LOW, index);
    port_out_byte(u8(position), u16(index + 1));
}

void screen_write_text(const char* text) {
    screen_description& screen = active_boot_info->screen;
    int x = screen.cursor_column, y = screen.cursor_row;
    clamp_cursor(&x, &y);
    u8* cells = screen_cells();
    for (; *text; ++text) {
        if (*text == '\n') {
            screen_new_line(&x, &y);
            continue;
        }
        cells[2 * (u64(y) * u64(console.screen_columns) + u64(x))] = u8(*text);
        if (++x == console.screen_columns) screen_new_line(&x, &y);
    }
    screen.cursor_column = u8(x);
    screen.cursor_row = u8(y);
    screen_move_hardware_cursor(x, y);
}

}  // namespace

void serial_put_char(u8 c) {
    u16 base = u16(console.serial_base);
    for (u32 polls = 0; polls < SERIAL_TX_WAIT_POLLS; ++polls) {
        if (port_in_byte(u16(base + UART_LSR)) & UART_LSR_THRE) break;
        hw_pause();
    }
    // Sent also when the wait ran out: a missing UART slows the boot but never stops it.
    port_out_byte(c, u16(base + UART_TX));
}

void screen_scroll_up() {
    u8* cells = screen_cells();
    u64 row_bytes = u64(console.screen_columns) * 2;
    u64 last_row = u64(console.screen_lines - 1) * row_bytes;
    memmove(cells, cells + row_bytes, last_row);
    for (u64 i = 0; i < row_bytes; i += 2) cells[last_row + i] = ' ';
}

void boot_print(const char* text) {
    if (console.serial_base != 0) serial_write_text(text);
    // The screen is only ever switched on by the unpack entry, which also sets active_boot_info.
    if (screen_enabled() && active_boot_info != nullptr) screen_write_text(text);
}

void boot_print_number(u64 value, u32 base, int min_digits) {
    char buffer[NUMBER_BUFFER_SIZE];
    if (min_digits > NUMBER_BUFFER_SIZE - 1) min_digits = NUMBER_BUFFER_SIZE - 1;
    int i = NUMBER_BUFFER_SIZE - 1;
    buffer[i] = 0;
    int digits = 0;
    do {
        u32 digit = u32(value % base);
        buffer[--i] = char(digit < 10 ? '0' + digit : 'a' + (digit - 10));
        value /= base;
        ++digits;
    } while (value != 0 || digits < min_digits);
    boot_print(buffer + i);
}

void boot_print_hex(u64 value) { boot_print_number(value, 16, 16); }

void boot_warn(const char* message) {
    boot_print("\n\n");
    boot_print(message);
    boot_print("\n\n");
}

void boot_fatal(const char* message) {
    boot_warn(message);
    boot_print(" -- System halted");
    hw_halt_forever();
}

void serial_port_init(int port, int baud) {
    // A rate of 0 would divide by zero; it means "no rate given", as everywhere else.
    serial_uart_program<port_in_byte, port_out_byte>(u16(port), baud != 0 ? u32(baud) : SERIAL_DEFAULT_BAUD);
    console.serial_base = port;
}

void serial_console_setup() {
    serial_setup_from_earlyprintk<cmdline_option_value, serial_port_init>();
    if (console.serial_base != 0) return;
    serial_setup_from_console_option<cmdline_option_value, port_in_byte, port_out_byte, serial_port_init>();
}

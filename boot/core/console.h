// The unpacker's early console: 8250 serial port and VGA/MDA text screen, both driven through
// the replaceable port_io_table, and the warning and fatal-halt paths.
#pragma once

#include "boot/hw/hw.h"
#include "include/serial_options.h"
#include "include/types.h"

struct port_io_table {
    u8 (*in_byte)(u16 port);
    void (*out_byte)(u8 value, u16 port);
    void (*out_word)(u16 value, u16 port);
};

// The table every console and serial access goes through, by way of port_in_byte,
// port_out_byte and port_out_word. The image runs wherever it is loaded and applies no
// relocations, so a function address stored in data at build time would be wrong at run time:
// the slots start out null and are filled at run time (port_io_install_defaults, the
// trust-domain probe). A null slot stands for the processor's own port instruction, so a
// caller that runs before the unpack entry (the EFI path) gets working port I/O.
extern port_io_table port_io;
void port_io_install_defaults();

inline u8 port_in_byte(u16 port) { return port_io.in_byte ? port_io.in_byte(port) : hw_in8(port); }
inline void port_out_byte(u8 value, u16 port) {
    if (port_io.out_byte)
        port_io.out_byte(value, port);
    else
        hw_out8(value, port);
}
inline void port_out_word(u16 value, u16 port) {
    if (port_io.out_word)
        port_io.out_word(value, port);
    else
        hw_out16(value, port);
}

// Console state: all zero when the image is loaded, so output stays silent until set up.
struct console_state {
    int serial_base;
    int screen_columns;
    int screen_lines;
    u64 screen_memory;
    u16 crt_index_port;
};
extern console_state console;


void boot_print(const char* text);
void boot_print_number(u64 value, u32 base, int min_digits);
void boot_print_hex(u64 value);
void boot_warn(const char* message);
[[noreturn]] void boot_fatal(const char* message);

void serial_put_char(u8 c);
void screen_scroll_up();
void serial_port_init(int port, int baud);
void serial_console_setup();

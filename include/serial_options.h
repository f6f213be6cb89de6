// The serial console that the setup's console (boot/setup/runtime.cpp) and the image's console
// (boot/core/console.cpp) share: the 8250 UART facts, the parsing of its command-line options,
// and the set-up that follows them. No library calls and no port access of its own, so that
// it builds as real-mode code, in the 64-bit image and on the host alike: each console hands
// in its own option lookup, port routines and serial_port_init.
#pragma once

#include "include/text_number.h"
#include "include/types.h"
#include "include/x86.h"

// 8250 UART registers as offsets from the port base (National Semiconductor PC16550D data
// sheet, register summary).
constexpr u16 UART_TX = 0;            // transmit holding register; divisor low while DLAB is set
constexpr u16 UART_IER = 1;           // interrupt enable; divisor high while DLAB is set
constexpr u16 UART_FCR = 2;           // FIFO control
constexpr u16 UART_LCR = 3;           // line control
constexpr u16 UART_MCR = 4;           // modem control
constexpr u16 UART_LSR = 5;           // line status
constexpr u16 UART_DLL = 0;
constexpr u16 UART_DLM = 1;
constexpr u8 UART_LCR_8N1 = 0x03;     // 8 data bits, no parity, 1 stop bit
constexpr u8 UART_LCR_DLAB = 0x80;    // divisor latch access
constexpr u8 UART_MCR_DTR_RTS = 0x03;
constexpr u8 UART_LSR_THRE = 0x20;    // transmit holding register empty
constexpr u32 UART_BASE_RATE = 115200;  // the rate of divisor 1

constexpr u16 SERIAL_PORT_FIRST = COM1_PORT;  // "ttyS0"
constexpr u16 SERIAL_PORT_SECOND = 0x2f8;     // "ttyS1"
constexpr u32 SERIAL_DEFAULT_BAUD = 9600;
// Polls of the line status before a byte is sent anyway (a missing UART must not stop output).
constexpr u32 SERIAL_TX_WAIT_POLLS = 0xffff;

// Room for the option values, terminator included; a longer value is cut to fit.
constexpr int SERIAL_EARLYPRINTK_VALUE_SIZE = 32;
constexpr int SERIAL_CONSOLE_VALUE_SIZE = 64;

// The baud of a serial_option that names no rate: keep the one the UART is programmed for.
constexpr u32 SERIAL_BAUD_FROM_UART = 0;

// Both consoles are built for size and the setup's code space is tight: the option parsers and
// the serial set-up below, each called once by each console, are inlined there (the parsers'
// results then never go through memory).

// What an option value asks of the serial console.
struct serial_option {
    u64 port;  // I/O port base as given; 0: no serial console
    u32 baud;  // a rate, or SERIAL_BAUD_FROM_UART
};

// The text after prefix when text starts with it, else nullptr.
inline const char* serial_option_after(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (*text != *prefix) return nullptr;
    return text;
}

// A given rate; none, or a rate of 0, means the default.
inline u32 serial_option_baud(const char* text) {
    u32 baud = u32(text_number(text, nullptr, 0));
    return baud != 0 ? baud : SERIAL_DEFAULT_BAUD;
}

// "earlyprintk=[serial[,0xPORT|,ttySn]][,BAUD]" or "earlyprintk=ttySn[,BAUD]". Any "ttyS" unit
// other than 1 is the first port; the rate is never taken from the UART.
[[gnu::always_inline]] inline serial_option serial_option_from_earlyprintk(const char* value) {
    serial_option option = {};
    const char* rest = value;
    bool port_from_number = false;
    if (const char* after_serial = serial_option_after(value, "serial")) {
        option.port = SERIAL_PORT_FIRST;
        rest = after_serial;
        if (*rest == ',') {
            ++rest;
            // "0x0" names no port: "serial" keeps the first one and the parse stays put.
            if (rest[0] == '0' && rest[1] == 'x') {
                const char* after = nullptr;
                u64 number = text_number(rest, &after, 16);
                if (number != 0) {
                    // The consoles keep the port as an int: a number whose low 32 bits are 0
                    // gives no port.
                    option.port = u32(number);
                    rest = after;
                    port_from_number = true;
                }
            }
        }
    } else if (*rest == ',') {
        ++rest;
    }

    if (!port_from_number) {
        if (const char* unit = serial_option_after(rest, "ttyS")) {
            option.port = *unit == '1' ? SERIAL_PORT_SECOND : SERIAL_PORT_FIRST;
            // The unit byte is skipped only when there is one: "ttyS" at the end of the value
            // must not move the parse past the terminator into the rest of the buffer.
            rest = *unit != 0 ? unit + 1 : unit;
        }
    }

    if (*rest == ',') ++rest;
    option.baud = serial_option_baud(rest);
    return option;
}

// "console=uart8250,io,PORT[,BAUD]" or "console=uart,io,PORT[,BAUD]": without a rate the UART
// keeps the one it is programmed for (SERIAL_BAUD_FROM_UART).
[[gnu::always_inline]] inline serial_option serial_option_from_console(const char* value) {
    serial_option option = {};
    const char* rest = serial_option_after(value, "uart8250,io,");
    if (rest == nullptr) rest = serial_option_after(value, "uart,io,");
    if (rest == nullptr) return option;

    const char* after = nullptr;
    option.port = text_number(rest, &after, 0);
    if (option.port != 0) option.baud = *after == ',' ? serial_option_baud(after + 1) : SERIAL_BAUD_FROM_UART;
    return option;
}

// The rate a UART runs at from its divisor latch; a latch of 0 gives no rate, and the default
// stands in, as on the other paths.
constexpr u32 serial_baud_from_divisor(u32 divisor) {
    return divisor != 0 ? UART_BASE_RATE / divisor : SERIAL_DEFAULT_BAUD;
}

// ---- The serial console, through a console's own routines ----------------------------------
// Each console passes its port routines (u8 in(u16 port), void out(u8 value, u16 port)), its
// command-line option lookup (int lookup(const char* name, char* buffer, int size), > 0 when
// the option has a value) and its serial_port_init (void init(int port, int baud)).

// Programs the UART at base for 8N1 at rate (not 0): interrupts and FIFOs off, DTR and RTS on,
// then the divisor through the divisor latch, with the rest of the line control kept.
template <auto in, auto out>
[[gnu::always_inline]] inline void serial_uart_program(u16 base, u32 rate) {
    out(UART_LCR_8N1, u16(base + UART_LCR));
    out(0x00, u16(base + UART_IER));
    out(0x00, u16(base + UART_FCR));
    out(UART_MCR_DTR_RTS, u16(base + UART_MCR));
    u32 divisor = UART_BASE_RATE / rate;
    u8 line_control = in(u16(base + UART_LCR));
    out(u8(line_control | UART_LCR_DLAB), u16(base + UART_LCR));
    out(u8(divisor & 0xff), u16(base + UART_DLL));
    out(u8((divisor >> 8) & 0xff), u16(base + UART_DLM));
    out(u8(line_control & ~UART_LCR_DLAB), u16(base + UART_LCR));
}

// The rate a UART is already programmed for, from its divisor latch; the line control is left
// as it was.
template <auto in, auto out>
[[gnu::always_inline]] inline u32 serial_uart_read_baud(u16 port) {
    u8 line_control = in(u16(port + UART_LCR));
    out(u8(line_control | UART_LCR_DLAB), u16(port + UART_LCR));
    u32 low = in(u16(port + UART_DLL));
    u32 high = in(u16(port + UART_DLM));
    out(line_control, u16(port + UART_LCR));
    return serial_baud_from_divisor(high * 256 + low);
}

// "earlyprintk": the port it names, set up at its rate.
template <auto lookup, auto init>
[[gnu::always_inline]] inline void serial_setup_from_earlyprintk() {
    char value[SERIAL_EARLYPRINTK_VALUE_SIZE];
    if (lookup("earlyprintk", value, int(sizeof value)) <= 0) return;
    serial_option option = serial_option_from_earlyprintk(value);
    if (option.port != 0) init(int(option.port), int(option.baud));
}

// "console=uart8250,io,..." or "console=uart,io,...": the port it names, at its rate or at the
// one the UART is already programmed for.
template <auto lookup, auto in, auto out, auto init>
[[gnu::always_inline]] inline void serial_setup_from_console_option() {
    char value[SERIAL_CONSOLE_VALUE_SIZE];
    if (lookup("console", value, int(sizeof value)) <= 0) return;
    serial_option option = serial_option_from_console(value);
    if (option.port == 0) return;
    u32 baud = option.baud != SERIAL_BAUD_FROM_UART ? option.baud : serial_uart_read_baud<in, out>(u16(option.port));
    init(int(option.port), int(baud));
}

// The serial console's command-line options and the 8250 UART facts that the setup's console
// (boot/setup/runtime.cpp) and the image's console (boot/core/console.cpp) share. Parsing
// only, without port access or library calls, so that it builds as real-mode code, in the
// 64-bit image and on the host alike: each console looks its option up, reads and programs
// the UART through its own port routines, and asks these functions what the value means.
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

// Both consoles are built for size and the setup's code space is tight: each option parser,
// called once by each console, is inlined there so that its result never goes through memory.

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

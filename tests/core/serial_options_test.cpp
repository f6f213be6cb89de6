// The serial options both consoles read (include/serial_options.h): what each value of
// "earlyprintk" and "console" asks for, on the bare parser, with bytes after the terminator
// that a parse running past it would pick up.
#include <gtest/gtest.h>

#include <string_view>

#include "include/serial_options.h"

namespace {

TEST(SerialOptions, ValuesGiveThePortAndTheRate) {
    struct {
        const char* option;
        const char* value;  // may hold bytes after its terminator
        u64 port;           // 0: no serial console (the rate is not looked at then)
        u32 baud;
    } cases[] = {
        {.option = "earlyprintk", .value = "serial", .port = 0x3f8, .baud = 9600},
        {.option = "earlyprintk", .value = "serial,115200", .port = 0x3f8, .baud = 115200},
        {.option = "earlyprintk", .value = "serial,0x2e8,57600", .port = 0x2e8, .baud = 57600},
        {.option = "earlyprintk", .value = "serial,ttyS1,19200", .port = 0x2f8, .baud = 19200},
        {.option = "earlyprintk", .value = "ttyS1,0x1c200", .port = 0x2f8, .baud = 115200},
        {.option = "earlyprintk", .value = "ttyS7", .port = 0x3f8, .baud = 9600},
        {.option = "earlyprintk", .value = ",ttyS1", .port = 0x2f8, .baud = 9600},
        {.option = "earlyprintk", .value = "ttyS0,0", .port = 0x3f8, .baud = 9600},
        {.option = "earlyprintk", .value = "ttyS\0,1", .port = 0x3f8, .baud = 9600},
        {.option = "earlyprintk", .value = "serial,ttyS\0,1", .port = 0x3f8, .baud = 9600},
        // "0x0" names no port, so the parse stays on it and reads it as the rate: the default.
        {.option = "earlyprintk", .value = "serial,0x0,57600", .port = 0x3f8, .baud = 9600},
        {.option = "earlyprintk", .value = "serial,0x", .port = 0x3f8, .baud = 9600},
        {.option = "earlyprintk", .value = "vga", .port = 0},
        {.option = "earlyprintk", .value = "", .port = 0},
        {.option = "console", .value = "uart8250,io,0x3f8,115200", .port = 0x3f8, .baud = 115200},
        {.option = "console", .value = "uart,io,0x2f8", .port = 0x2f8, .baud = SERIAL_BAUD_FROM_UART},
        {.option = "console", .value = "uart,io,0x2f8\0,1", .port = 0x2f8, .baud = SERIAL_BAUD_FROM_UART},
        {.option = "console", .value = "uart,io,760,38400", .port = 0x2f8, .baud = 38400},
        {.option = "console", .value = "uart,io,01370,0x9600", .port = 0x2f8, .baud = 0x9600},
        {.option = "console", .value = "uart8250,io,0x3f8,0", .port = 0x3f8, .baud = 9600},
        {.option = "console", .value = "uart8250,io,0x3f8,", .port = 0x3f8, .baud = 9600},
        {.option = "console", .value = "uart8250,io,0x0,115200", .port = 0},
        {.option = "console", .value = "uart8250,io,", .port = 0},
        {.option = "console", .value = "uart8250,mmio,0x3f8", .port = 0},
        {.option = "console", .value = "uart8250", .port = 0},
        {.option = "console", .value = "ttyS0,115200", .port = 0},
    };
    for (const auto& c : cases) {
        serial_option option = std::string_view(c.option) == "console" ? serial_option_from_console(c.value)
                                                                         : serial_option_from_earlyprintk(c.value);
        EXPECT_EQ(option.port, c.port) << c.option << "=" << c.value;
        if (c.port != 0) EXPECT_EQ(option.baud, c.baud) << c.option << "=" << c.value;
    }
}

}  // namespace

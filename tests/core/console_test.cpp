// The early console: serial framing and the bounded transmitter wait, number printing, the text
// screen (wrap, scroll, attributes, hardware cursor), the UART programming and the
// "earlyprintk"/"console" options that choose the port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"

namespace {

// Drives the early console against fake UARTs, a fake CRT controller and a plain byte buffer as
// text memory, then checks what reached them. The console, the port table and the active boot page
// are globals, so the fixture resets them before each test and leaves both serial and screen off
// until a test turns one on. Printing reads its start position from the boot page and leaves the
// new one both there and in the controller. The derived fixture adds two more UARTs and a command
// line, to check which port the options select and at what rate.
constexpr int COLUMNS = 80;
constexpr int LINES = 25;
constexpr u64 COLOUR_TEXT = 0xb8000;
constexpr u64 MONO_TEXT = 0xb0000;
constexpr u16 COLOUR_CRT = 0x3d4;
constexpr u16 MONO_CRT = 0x3b4;

class Console : public ::testing::Test {
protected:
    // Also called by hand between table rows, so it has to restore everything a previous run could
    // have changed. The fake is reset first, and the UART is attached to the fresh state
    // afterwards.
    void SetUp() override {
        fake::reset();
        uart = {};
        crt = {};
        console = {};
        port_io_install_defaults();
        std::memset(&page, 0, sizeof page);
        active_boot_info = &page;
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
    }
    // The boot page is a member of the fixture, so the global pointer to it must not outlive the
    // test.
    void TearDown() override {
        console = {};
        active_boot_info = nullptr;
    }

    // Forgets the bytes sent during programming, so that tests compare only their own output. The
    // log of port writes is kept, and a test that checks it must clear it first.
    void serial_on() {
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        uart.sent.clear();
    }

    // An 80x25 screen whose cells carry the attribute 0x10 + row, so that a scroll shows.
    void screen_on(u64 memory = COLOUR_TEXT, u16 crt_port = COLOUR_CRT) {
        // Two bytes per cell, the character and then its attribute: 4000 bytes in all.
        cells.assign(COLUMNS * LINES * 2, 0);
        for (int row = 0; row < LINES; ++row)
            for (int column = 0; column < COLUMNS; ++column) {
                // A dot rather than a blank, so that an untouched cell differs from one cleared by
                // scrolling.
                cell(column, row) = '.';
                attribute(column, row) = u8(0x10 + row);
            }
        // The fake works on the vector's own storage, so the vector must not be resized while the
        // screen is in use.
        fake::current().map_phys(memory, cells.data(), cells.size());
        // Two ports: the index register and the data register right after it.
        fake::current().attach(crt_port, 2, &crt);
        console.screen_columns = COLUMNS;
        console.screen_lines = LINES;
        console.screen_memory = memory;
        console.crt_index_port = crt_port;
    }

    // Only the boot page is changed, since printing takes its starting position from there. The
    // controller follows at the next print.
    void place_cursor(int column, int row) {
        page.screen.cursor_column = u8(column);
        page.screen.cursor_row = u8(row);
    }

    // Column 5 of row 24 is cell 24 * 80 + 5 = 1925, so its character is byte 3850 and its
    // attribute byte 3851.
    u8& cell(int column, int row) { return cells[2 * (row * COLUMNS + column)]; }
    u8& attribute(int column, int row) { return cells[2 * (row * COLUMNS + column) + 1]; }
    std::string row_text(int row) {
        std::string text;
        for (int column = 0; column < COLUMNS; ++column) text.push_back(char(cell(column, row)));
        return text;
    }
    // The position is kept twice and both copies must agree: column and row in the page, a linear
    // cell number in the controller. Column 7 of row 3 is 247.
    void expect_cursor(int column, int row) {
        EXPECT_EQ(page.screen.cursor_column, column);
        EXPECT_EQ(page.screen.cursor_row, row);
        EXPECT_EQ(crt.cursor(), row * COLUMNS + column);
    }

    boot_info_page page;
    fake::uart uart;
    fake::crt_controller crt;
    std::vector<u8> cells;
};

TEST_F(Console, WarnAndFatalFrameTheMessageOnTheSerialPort) {
    serial_on();
    boot_warn("disk on fire");
    EXPECT_EQ(uart.sent, "\r\n\r\ndisk on fire\r\n\r\n");

    uart.sent.clear();
    // The fake turns the halt into an exception, which lets the test go on and look at what was
    // sent before it.
    EXPECT_THROW(boot_fatal("out of memory"), fake::halted);
    EXPECT_EQ(uart.sent, "\r\n\r\nout of memory\r\n\r\n -- System halted");
}

TEST_F(Console, SilentUntilSetUp) {
    // No serial port and no screen: nothing reaches any port, and a fatal error still halts.
    boot_print("hello\n");
    boot_warn("ignored");
    EXPECT_THROW(boot_fatal("nobody listens"), fake::halted);
    EXPECT_TRUE(fake::current().port_writes.empty());
    EXPECT_TRUE(uart.sent.empty());
}

TEST_F(Console, PortTableWorksBeforeAnyInstall) {
    // The EFI path never runs the unpack entry. The table holds no build-time addresses (the
    // image is not relocated), so its null slots must mean the processor's own instructions.
    port_io = {};
    serial_port_init(SERIAL_PORT_FIRST, 115200);
    boot_print("early\n");
    EXPECT_EQ(uart.sent, "early\r\n");
    port_io_install_defaults();
    EXPECT_EQ(port_io.in_byte, &hw_in8);
    EXPECT_EQ(port_io.out_byte, &hw_out8);
    EXPECT_EQ(port_io.out_word, &hw_out16);
}

TEST_F(Console, SerialSendsCarriageReturnBeforeEachLineFeed) {
    serial_on();
    boot_print("a\nb\r\n\n");
    // The carriage return is added without looking at the previous character, so a text that
    // already contains "\r\n" goes out as "\r\r\n".
    EXPECT_EQ(uart.sent, "a\r\nb\r\r\n\r\n");
    uart.sent.clear();
    boot_print("");
    EXPECT_EQ(uart.sent, "");
}

TEST_F(Console, PrintsNumbersInAnyBase) {
    serial_on();
    struct {
        u64 value;
        u32 base;
        // A lower bound that pads with zeros and never cuts: 255 in base 16 is "ff" for 1 and 2
        // but "00ff" for 4. With 0 the value zero still prints one digit.
        int min_digits;
        const char* expected;
    } cases[] = {
        {.value = 0, .base = 10, .min_digits = 1, .expected = "0"},
        {.value = 0, .base = 10, .min_digits = 0, .expected = "0"},
        {.value = 255, .base = 16, .min_digits = 1, .expected = "ff"},
        {.value = 255, .base = 16, .min_digits = 4, .expected = "00ff"},
        {.value = 255, .base = 16, .min_digits = 2, .expected = "ff"},
        {.value = 5, .base = 2, .min_digits = 8, .expected = "00000101"},
        {.value = 35, .base = 36, .min_digits = 1, .expected = "z"},
        {.value = 1295, .base = 36, .min_digits = 1, .expected = "zz"},
        {.value = 1000, .base = 10, .min_digits = 1, .expected = "1000"},
        {.value = ~u64(0), .base = 10, .min_digits = 1, .expected = "18446744073709551615"},
        {.value = ~u64(0), .base = 8, .min_digits = 1, .expected = "1777777777777777777777"},
        {.value = ~u64(0), .base = 2, .min_digits = 1,
         .expected = "1111111111111111111111111111111111111111111111111111111111111111"},
    };
    for (const auto& c : cases) {
        uart.sent.clear();
        boot_print_number(c.value, c.base, c.min_digits);
        EXPECT_EQ(uart.sent, c.expected) << c.value << " base " << c.base << " min " << c.min_digits;
    }

    // The padding is bounded by the 80-byte buffer: at most 79 digits.
    uart.sent.clear();
    boot_print_number(7, 10, 500);
    EXPECT_EQ(uart.sent, std::string(78, '0') + "7");

    uart.sent.clear();
    boot_print_hex(0x1234);
    // Always 16 digits, the full width of a u64, so small values are padded.
    EXPECT_EQ(uart.sent, "0000000000001234");
    uart.sent.clear();
    boot_print_hex(0xdeadbeefcafef00dull);
    EXPECT_EQ(uart.sent, "deadbeefcafef00d");
}

TEST_F(Console, StuckTransmitterCostsBoundedPollsAndByteIsStillSent) {
    serial_on();
    uart.stuck = true;
    long reads_before = uart.status_reads;
    boot_print("ok");
    EXPECT_EQ(uart.sent, "ok");
    // Each byte may cost at most 65535 status reads, and then it is written regardless. Two bytes
    // on a transmitter that never becomes ready therefore cost 131070 reads, not an endless loop.
    EXPECT_EQ(uart.status_reads - reads_before, 2 * 65535);

    // A slow transmitter: polling stops as soon as the holding register is empty.
    uart.stuck = false;
    uart.busy_reads = 3;
    uart.busy_left = 3;
    uart.sent.clear();
    reads_before = uart.status_reads;
    long pauses_before = fake::current().pauses;
    boot_print("xy");
    EXPECT_EQ(uart.sent, "xy");
    // Per byte, three reads find the transmitter busy and the fourth finds it empty.
    EXPECT_EQ(uart.status_reads - reads_before, 2 * 4);
    // A pause follows only a busy read, so there is one fewer per byte than there are reads.
    EXPECT_EQ(fake::current().pauses - pauses_before, 2 * 3);
}

TEST_F(Console, ProgramsTheUartInOrder) {
    serial_port_init(SERIAL_PORT_FIRST, 115200);
    // Each entry is port, value and width in bytes. Setting the top bit of line control (0x83)
    // turns the first two registers into the divisor, here 1 for 115200. The last write has to
    // clear that bit again, or printed characters would land in the divisor instead of being sent.
    std::vector<fake::port_write> expected = {
        {0x3fb, 0x03, 1}, {0x3f9, 0x00, 1}, {0x3fa, 0x00, 1}, {0x3fc, 0x03, 1},
        {0x3fb, 0x83, 1}, {0x3f8, 0x01, 1}, {0x3f9, 0x00, 1}, {0x3fb, 0x03, 1},
    };
    EXPECT_EQ(fake::current().port_writes, expected);
    EXPECT_EQ(console.serial_base, SERIAL_PORT_FIRST);

    // 115200 / 50 = 2304 = 0x900, so the low byte is 0 and the high byte is 9.
    serial_port_init(SERIAL_PORT_FIRST, 50);  // divisor 2304 needs the high byte
    EXPECT_EQ(uart.divisor(), 2304);
    // The default divisor of 12 corresponds to 115200 / 12 = 9600 baud.
    serial_port_init(SERIAL_PORT_FIRST, 0);  // no rate given: the default, not a division by 0
    EXPECT_EQ(uart.divisor(), 12);
}

TEST_F(Console, ScreenWrapsRightAfterTheLastColumn) {
    screen_on();
    place_cursor(0, 2);
    boot_print(std::string(COLUMNS, 'w').c_str());
    // The cursor moves on as soon as the 80th character is written, without waiting for another
    // one.
    expect_cursor(0, 3);
    EXPECT_EQ(row_text(2), std::string(COLUMNS, 'w'));
    EXPECT_EQ(row_text(3), std::string(COLUMNS, '.'));

    // The wrap has already moved to row 3, so this line feed goes one row further. A full-width
    // line followed by "\n" therefore leaves an empty row below it.
    boot_print("\n");
    expect_cursor(0, 4);

    // A carriage return is an ordinary cell on the screen; attributes are never written.
    boot_print("a\rb");
    EXPECT_EQ(row_text(4).substr(0, 4), "a\rb.");
    expect_cursor(3, 4);
    for (int column = 0; column < COLUMNS; ++column) EXPECT_EQ(attribute(column, 2), 0x12);
}

TEST_F(Console, LastLineScrollsKeepingAttributes) {
    screen_on();
    for (int row = 0; row < LINES; ++row)
        for (int column = 0; column < COLUMNS; ++column) cell(column, row) = u8('A' + row);

    // The "z" replaces a 'Y' in the last row, and the line feed then scrolls it up one row, where
    // the loop looks for it.
    place_cursor(5, LINES - 1);
    boot_print("z\n");
    expect_cursor(0, LINES - 1);
    for (int row = 0; row < LINES - 1; ++row) {
        // Each row now holds what was below it, so row 0 reads 'B' throughout.
        std::string expected(COLUMNS, char('A' + row + 1));
        if (row == LINES - 2) expected[5] = 'z';
        EXPECT_EQ(row_text(row), expected) << "row " << row;
        // Attributes travel with their characters: row 0 now carries 0x11, which belonged to row
        // 1.
        for (int column = 0; column < COLUMNS; ++column) ASSERT_EQ(attribute(column, row), 0x10 + row + 1);
    }
    EXPECT_EQ(row_text(LINES - 1), std::string(COLUMNS, ' '));
    // Scrolling blanks only the characters of the freed row. Its attributes stay 0x28, the same as
    // in the row that moved up.
    for (int column = 0; column < COLUMNS; ++column) EXPECT_EQ(attribute(column, LINES - 1), 0x10 + LINES - 1);

    // A wrap on the last line scrolls as well.
    place_cursor(COLUMNS - 1, LINES - 1);
    boot_print("q");
    expect_cursor(0, LINES - 1);
    // Written at the last cell of the screen, then carried up one row by the scroll that its own
    // wrap caused.
    EXPECT_EQ(cell(COLUMNS - 1, LINES - 2), 'q');
    EXPECT_EQ(row_text(LINES - 1), std::string(COLUMNS, ' '));
}

TEST_F(Console, EmptyTextStillWritesTheCursor) {
    screen_on();
    serial_on();
    place_cursor(7, 3);
    // Turning the serial port on has logged its programming writes, which would otherwise come
    // before the expected ones.
    fake::current().port_writes.clear();
    boot_print("");
    EXPECT_EQ(uart.sent, "");
    // Registers 14 and 15 take the high and low byte of the cursor position. Here 3 * 80 + 7 = 247
    // fits in the low byte, so the high byte is 0.
    std::vector<fake::port_write> expected = {
        {COLOUR_CRT, 14, 1}, {COLOUR_CRT + 1, 0x00, 1}, {COLOUR_CRT, 15, 1}, {COLOUR_CRT + 1, 3 * 80 + 7, 1},
    };
    EXPECT_EQ(fake::current().port_writes, expected);
}

TEST_F(Console, CursorOutsideTheScreenIsClampedToTheLastCell) {
    screen_on();
    place_cursor(200, 100);
    boot_print("");
    expect_cursor(COLUMNS - 1, LINES - 1);

    place_cursor(COLUMNS, 3);
    boot_print("x");  // lands in the last column of row 3, then wraps
    EXPECT_EQ(cell(COLUMNS - 1, 3), 'x');
    expect_cursor(0, 4);

    // Column and row are limited separately: row 25 becomes 24 while column 2 stays as it is.
    place_cursor(2, LINES);
    boot_print("y");
    EXPECT_EQ(cell(2, LINES - 1), 'y');
    expect_cursor(3, LINES - 1);
}

TEST_F(Console, MonochromeScreenUsesItsOwnBufferAndController) {
    // Only the monochrome buffer and controller exist; a write elsewhere is refused.
    screen_on(MONO_TEXT, MONO_CRT);
    place_cursor(0, 0);
    boot_print("mono");
    EXPECT_EQ(row_text(0).substr(0, 5), "mono.");
    expect_cursor(4, 0);
}

// The options that pick the serial port, against UARTs at the three ports the cases use.
class SerialOptions : public Console {
protected:
    // The base version has to run first, because it resets the fake to which the two further UARTs
    // are then attached.
    void SetUp() override {
        Console::SetUp();
        second = {};
        third = {};
        fake::current().attach(SERIAL_PORT_SECOND, 8, &second);
        fake::current().attach(0x2e8, 8, &third);
    }
    void set_cmdline(const char* text) {
        // The boot page stores only an address, so the text is kept in a member that lives as long
        // as the page does.
        cmdline = text;
        u64 address = reinterpret_cast<uptr>(cmdline.c_str());
        page.hdr.cmdline_address = u32(address);
        page.cmdline_address_high = u32(address >> 32);
    }
    fake::uart* uart_at(int port) {
        switch (port) {
            case SERIAL_PORT_FIRST: return &uart;
            case SERIAL_PORT_SECOND: return &second;
            case 0x2e8: return &third;
            default: return nullptr;
        }
    }
    std::string cmdline;
    fake::uart second, third;
};

TEST_F(SerialOptions, EarlyprintkAndConsoleChooseThePort) {
    // A port chosen by "earlyprintk" wins, and "console" is consulted only when the former selects
    // none, as with "earlyprintk=vga". Divisors are 115200 / rate, so 19200 gives 6. An unusable
    // port or a missing rate falls back to 0x3f8 and to 12 in the "earlyprintk" rows that name a
    // serial port.
    struct {
        const char* cmdline;
        int port;           // 0: no port programmed at all
        u16 divisor;
        u16 divisor_before = 0;  // what the chosen UART holds before ("console" without a rate)
    } cases[] = {
        {.cmdline = "earlyprintk=serial", .port = 0x3f8, .divisor = 12},
        {.cmdline = "earlyprintk=serial,ttyS1", .port = 0x2f8, .divisor = 12},
        {.cmdline = "earlyprintk=ttyS1,115200", .port = 0x2f8, .divisor = 1},
        {.cmdline = "earlyprintk=serial,ttyS2", .port = 0x3f8, .divisor = 12},
        {.cmdline = "earlyprintk=serial,115200", .port = 0x3f8, .divisor = 1},
        {.cmdline = "earlyprintk=serial,0x2e8,115200", .port = 0x2e8, .divisor = 1},
        {.cmdline = "earlyprintk=serial,ttyS1,19200", .port = 0x2f8, .divisor = 6},
        {.cmdline = "earlyprintk=ttyS0,0", .port = 0x3f8, .divisor = 12},
        {.cmdline = "earlyprintk=,ttyS1", .port = 0x2f8, .divisor = 12},
        {.cmdline = "earlyprintk=ttyS", .port = 0x3f8, .divisor = 12},
        {.cmdline = "earlyprintk=serial,ttyS", .port = 0x3f8, .divisor = 12},
        {.cmdline = "earlyprintk=serial,0x0,57600", .port = 0x3f8, .divisor = 12},  // rest stays at "0x0"
        {.cmdline = "earlyprintk=serial,0x", .port = 0x3f8, .divisor = 12},
        {.cmdline = "earlyprintk=serial,ttyS0 earlyprintk=ttyS1", .port = 0x2f8, .divisor = 12},
        {.cmdline = "earlyprintk=vga console=uart8250,io,0x3f8,115200", .port = 0x3f8, .divisor = 1},
        {.cmdline = "earlyprintk=ttyS1 console=uart8250,io,0x3f8,115200", .port = 0x2f8, .divisor = 12},
        {.cmdline = "earlyprintk=vga", .port = 0},
        {.cmdline = "earlyprintk console=tty0", .port = 0},
        {.cmdline = "earlyprintk= quiet", .port = 0},
        {.cmdline = "console=uart8250,io,0x3f8,115200", .port = 0x3f8, .divisor = 1},
        {.cmdline = "console=uart8250,io,0x3f8,0", .port = 0x3f8, .divisor = 12},
        {.cmdline = "console=uart,io,0x2f8", .port = 0x2f8, .divisor = 12, .divisor_before = 12},
        {.cmdline = "console=uart,io,0x2f8", .port = 0x2f8, .divisor = 3, .divisor_before = 3},
        {.cmdline = "console=uart,io,0x2f8", .port = 0x2f8, .divisor = 12, .divisor_before = 0},
        {.cmdline = "console=uart,io,760,38400", .port = 0x2f8, .divisor = 3},
        {.cmdline = "console=uart8250,io,0", .port = 0},
        {.cmdline = "console=uart8250,mmio,0x3f8", .port = 0},
        {.cmdline = "console=tty0", .port = 0},
        {.cmdline = "", .port = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        // A fresh start for every row, since a port left over from the previous one would look
        // like a choice made by this one.
        SetUp();
        set_cmdline(c.cmdline);
        // Rows with port 0 have no UART to prepare. For the others the old divisor is planted
        // before the setup reads it: 3 is read as 38400 and programmed as 3 again, while 0 can't
        // be turned into a rate and gives the default 12.
        if (fake::uart* target = uart_at(c.port)) {
            target->divisor_low = u8(c.divisor_before);
            target->divisor_high = u8(c.divisor_before >> 8);
        }
        serial_console_setup();
        EXPECT_EQ(console.serial_base, c.port);
        if (c.port == 0) {
            // Not choosing a port also means not probing one: even a read-back would have to write
            // line control.
            EXPECT_TRUE(fake::current().port_writes.empty());
            continue;
        }
        fake::uart* target = uart_at(c.port);
        EXPECT_EQ(target->divisor(), c.divisor);
        // The value 0x03 also shows that divisor access was switched off again.
        EXPECT_EQ(target->line_control, 0x03);
        EXPECT_EQ(target->modem_control, 0x03);
        // The UARTs not chosen must still have the zero they started with.
        for (fake::uart* other : {&uart, &second, &third})
            if (other != target) EXPECT_EQ(other->line_control, 0);
    }
}

TEST_F(SerialOptions, NoCommandLineLeavesSerialOff) {
    serial_console_setup();
    EXPECT_EQ(console.serial_base, 0);
    EXPECT_TRUE(fake::current().port_writes.empty());
}

TEST_F(SerialOptions, ReadBackRestoresTheLineControlUnchanged) {
    set_cmdline("console=uart,io,0x2f8");
    second.line_control = 0x1b;  // 8 bits, even parity, as some firmware leaves it
    second.divisor_low = 1;
    // Only the top bit is added to reach the divisor, 0x1b | 0x80 = 0x9b, and then the old value
    // is written back, parity setting included.
    std::vector<fake::port_write> expected = {{0x2fb, 0x9b, 1}, {0x2fb, 0x1b, 1}};
    serial_console_setup();
    // The regular programming of the port follows the read-back, so only the first two writes are
    // compared.
    std::vector<fake::port_write> first_two(fake::current().port_writes.begin(),
                                            fake::current().port_writes.begin() + 2);
    EXPECT_EQ(first_two, expected);
    // The divisor 1 found there stands for 115200 baud, and programming that rate gives 1 again.
    EXPECT_EQ(second.divisor(), 1);
}

}  // namespace

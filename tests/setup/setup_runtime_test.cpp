// The setup's runtime: formatted output, console, command-line lookups, number parser, serial
// console options, the timed key wait and the BIOS register block.
#include <string>
#include <vector>

#include "tests/setup/setup_fixture.h"

namespace {

using RuntimeTest = SetupTest;

// Besides returning the text, this checks on each call that setup_sprintf's result counts the
// characters without the terminating NUL. The value goes in as a u32 whatever the conversion, so
// signed cases are written as u32(-42) and read back as signed by the format.
std::string format_u32(const char* format, u32 value) {
    char buffer[128];
    int n = setup_sprintf(buffer, format, value);
    EXPECT_EQ(n, int(std::string(buffer).size())) << format;
    return buffer;
}

TEST_F(RuntimeTest, FormatsNumbers) {
    // The less obvious rows: %hd keeps the low 16 bits, so 0x18000 becomes 0x8000, printed as
    // -32768. In %#08x the prefix counts towards the width, leaving six digits after 0x. A plain
    // %p pads to eight digits with zeros, while a width of its own pads with blanks. The + flag
    // has no effect on %u, and an unknown conversion or a lone % at the end is copied as it
    // stands.
    struct {
        const char* format;
        u32 value;
        const char* expected;
    } cases[] = {
        {.format = "%5d", .value = 42, .expected = "   42"},
        {.format = "%-5d|", .value = 42, .expected = "42   |"},
        {.format = "%05d", .value = u32(-42), .expected = "-0042"},
        {.format = "%#x", .value = 255, .expected = "0xff"},
        {.format = "%#X", .value = 255, .expected = "0XFF"},
        {.format = "%#o", .value = 8, .expected = "010"},
        {.format = "%p", .value = 0x1234, .expected = "00001234"},
        {.format = "%6p", .value = 0xabc, .expected = "   ABC"},
        {.format = "%+d", .value = 0, .expected = "+0"},
        {.format = "% d", .value = 7, .expected = " 7"},
        {.format = "%+u", .value = 7, .expected = "7"},
        {.format = "%u", .value = u32(-1), .expected = "4294967295"},
        {.format = "%hd", .value = 0x18000, .expected = "-32768"},
        {.format = "%hu", .value = 0x18000, .expected = "32768"},
        {.format = "%ld", .value = u32(-5), .expected = "-5"},
        {.format = "%.4d", .value = 42, .expected = "0042"},
        {.format = "%8.4x", .value = 0xab, .expected = "    00ab"},
        {.format = "%-#8x|", .value = 0xab, .expected = "0xab    |"},
        {.format = "%#08x", .value = 0xab, .expected = "0x0000ab"},
        {.format = "%x", .value = 0, .expected = "0"},
        {.format = "%i", .value = u32(-2147483647 - 1), .expected = "-2147483648"},
        {.format = "%q", .value = 0, .expected = "%q"},
        {.format = "100%", .value = 0, .expected = "100%"},
        {.format = "%%d", .value = 0, .expected = "%d"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_u32(c.format, c.value), c.expected) << c.format;
}

TEST_F(RuntimeTest, FormatsTextCharactersAndStarArguments) {
    char buffer[128];
    // A precision cuts a string, so %.2s takes only "ab" from "abcdef"; a width only pads and
    // never shortens.
    setup_sprintf(buffer, "[%5s][%-5s][%.2s][%c][%3c][%-3c]", "ab", "ab", "abcdef", 'x', 'y', 'z');
    EXPECT_STREQ(buffer, "[   ab][ab   ][ab][x][  y][z  ]");
    // A negative star width means left alignment, so -4 gives "7   ". A precision of 3 gives
    // "007", and a negative precision counts as none given.
    setup_sprintf(buffer, "[%*d][%*d][%.*d][%.*d]", 4, 7, -4, 7, 3, 7, -1, 7);
    EXPECT_STREQ(buffer, "[   7][7   ][007][7]");
    int count = 0;
    // %n prints nothing and stores how many characters came before it, here the three of "abc".
    setup_sprintf(buffer, "abc%nde", &count);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(buffer, "abcde");
}

TEST_F(RuntimeTest, PrintsOnScreenAndSerialWithCarriageReturns) {
    setup_printf("a%db\n", 1);
    EXPECT_EQ(m->screen, "a1b\r\n");
    EXPECT_EQ(m->serial, "");
    // A non-zero serial_base switches on the copy to the serial port. Only text printed from here
    // on reaches it, so the first line stays absent from m->serial below.
    serial_base = 0x3f8;
    setup_puts("x\n");
    EXPECT_EQ(m->screen, "a1b\r\nx\r\n");
    EXPECT_EQ(m->serial, "x\r\n");
}

TEST_F(RuntimeTest, PrintfCutsAMessageLongerThanItsBufferInsteadOfOverrunningIt) {
    std::string text(3000, 'q');
    // The result is the number of characters kept, not the 3000 the whole text would need, as the
    // standard snprintf would return.
    int n = setup_printf("%s", text.c_str());
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(m->screen, std::string(1023, 'q'));
}

TEST_F(RuntimeTest, CommandLineValues) {
    // The result is the length of the whole value, even when the buffer holds less:
    // "uart8250,io,0x3f8" has 17 characters, of which seven and a NUL fit into eight bytes. The
    // last of several matches wins, names match whole and by case, and a name without "=" counts
    // as not found, which gives -1.
    struct {
        const char* cmdline;
        const char* name;
        int size;
        int result;
        const char* value;
    } cases[] = {
        {.cmdline = "edd=on edd=skip", .name = "edd", .size = 8, .result = 4, .value = "skip"},
        {.cmdline = "xedd=1 edd=2 eddy=3", .name = "edd", .size = 8, .result = 1, .value = "2"},
        {.cmdline = "edd", .name = "edd", .size = 8, .result = -1, .value = ""},
        {.cmdline = "edd=", .name = "edd", .size = 8, .result = 0, .value = ""},
        {.cmdline = "console=uart8250,io,0x3f8", .name = "console", .size = 8, .result = 17, .value = "uart825"},
        {.cmdline = "\tedd=skipmbrx\n", .name = "edd", .size = 8, .result = 8, .value = "skipmbr"},
        {.cmdline = "Edd=1", .name = "edd", .size = 8, .result = -1, .value = ""},
        {.cmdline = "", .name = "edd", .size = 8, .result = -1, .value = ""},
    };
    for (const auto& c : cases) {
        set_cmdline(c.cmdline);
        // Old contents show that a lookup which finds nothing still leaves an empty string behind.
        char buffer[8] = "junk";
        EXPECT_EQ(setup_cmdline_value(c.name, buffer, c.size), c.result) << c.cmdline;
        EXPECT_STREQ(buffer, c.value) << c.cmdline;
    }
}

TEST_F(RuntimeTest, CommandLineValueWithoutCommandLineOrRoom) {
    char buffer[4] = "abc";
    // An address of zero means that there is no command line. The result is the same -1 as for a
    // name not found, and the buffer is emptied too.
    setup_boot_info.hdr.cmdline_address = 0;
    EXPECT_EQ(setup_cmdline_value("edd", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");
    set_cmdline("edd=off");
    char untouched[4] = "abc";
    // With a size of zero not even the NUL may be written, yet the length of "off" is still
    // returned.
    EXPECT_EQ(setup_cmdline_value("edd", untouched, 0), 3);
    EXPECT_STREQ(untouched, "abc");
}

TEST_F(RuntimeTest, CommandLineFlags) {
    // A hit returns the position of the word's first character, counted from 1, so that zero can
    // mean not found: in "unquiet quiet" the word starts at index 8 and gives 9. The first match
    // wins, and "quiet=1" is no flag.
    struct {
        const char* cmdline;
        int result;
    } cases[] = {
        {.cmdline = "quiet", .result = 1},
        {.cmdline = "a quiet", .result = 3},
        {.cmdline = "quiet=1", .result = 0},
        {.cmdline = "quietly", .result = 0},
        {.cmdline = "unquiet quiet", .result = 9},
        {.cmdline = "  quiet\tquiet", .result = 3},
        {.cmdline = "", .result = 0},
    };
    for (const auto& c : cases) {
        set_cmdline(c.cmdline);
        EXPECT_EQ(setup_cmdline_flag("quiet"), c.result) << c.cmdline;
    }
    setup_boot_info.hdr.cmdline_address = 0;
    // Having no command line differs from an empty one, which gives 0 in the table above.
    EXPECT_EQ(setup_cmdline_flag("quiet"), -1);
}

TEST_F(RuntimeTest, CommandLineReadingStopsAtTheEndOfItsSegmentWindow) {
    // A command line at 0x2fff7 is read through segment 0x2fff from offset 7: the window ends
    // 64 KiB - 7 bytes later, at linear 0x3ffef. No NUL within it.
    std::fill(m->memory.begin() + 0x2fff7, m->memory.begin() + 0x40000, 'a');
    // The first address outside the window: 0x2fff0 + 0x10000 = 0x3fff0.
    u32 window_end = 0x2fff0 + 0x10000;
    std::string tail = " quiet edd=x";
    std::copy(tail.begin(), tail.end(), m->memory.begin() + window_end - tail.size());
    m->memory[window_end] = ' ';  // beyond the window: never read
    setup_boot_info.hdr.cmdline_address = 0x2fff7;
    char value[8];
    // The end of the window ends a value just as a NUL would, so "x" in the last byte is still
    // complete.
    EXPECT_EQ(setup_cmdline_value("edd", value, sizeof value), 1);
    EXPECT_STREQ(value, "x");
    // The tail has 12 characters and starts at 0x3ffe4, so "quiet" begins one later at 0x3ffe5.
    // That is 0xffee bytes into the command line, and counting from 1 gives 0xffef.
    EXPECT_EQ(setup_cmdline_flag("quiet"), int(window_end - tail.size() + 1 - 0x2fff7 + 1));
    // A word at the very end is not recognised: the byte after it lies outside the window.
    std::string last = " debug";
    std::copy(last.begin(), last.end(), m->memory.begin() + window_end - last.size());
    // The blank stored at window_end would complete the word if it were read, so a result of 0
    // also shows that the reader stops before it.
    EXPECT_EQ(setup_cmdline_flag("debug"), 0);
}

TEST_F(RuntimeTest, ParsesUnsignedNumbers) {
    // Base 0 goes by the prefix: 0x with a hexadecimal digit after it means 16, another leading 0
    // means 8, anything else 10. So "0xg" is an octal zero that ends at the x, whereas an explicit
    // base 16 skips the prefix regardless and consumes two characters. Overflow does not stop the
    // parsing: all 17 digits are consumed.
    struct {
        const char* text;
        int base;
        u64 value;
        int consumed;
    } cases[] = {
        {.text = "0x1f,", .base = 0, .value = 31, .consumed = 4},
        {.text = "0X1F", .base = 0, .value = 31, .consumed = 4},
        {.text = "0x", .base = 0, .value = 0, .consumed = 1},
        {.text = "0xg", .base = 0, .value = 0, .consumed = 1},
        {.text = "017", .base = 0, .value = 15, .consumed = 3},
        {.text = "019", .base = 0, .value = 1, .consumed = 2},
        {.text = "123abc", .base = 0, .value = 123, .consumed = 3},
        {.text = "0xg", .base = 16, .value = 0, .consumed = 2},
        {.text = "ff", .base = 16, .value = 255, .consumed = 2},
        {.text = "1ffffffffffffffff", .base = 16, .value = ~u64(0), .consumed = 17},
        {.text = "z", .base = 10, .value = 0, .consumed = 0},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text;
        // The end pointer must be set even when no digit was found; for "z" it points to the start
        // of the text.
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
}

TEST_F(RuntimeTest, SerialConsoleOptions) {
    // The divisor is 115200 divided by the rate, so 38400 gives 3. A missing or zero rate falls
    // back to 9600, which gives 12.
    struct {
        const char* cmdline;
        int port;
        int divisor;  // -1: no serial console
    } cases[] = {
        {.cmdline = "earlyprintk=serial,0x2f8,115200", .port = 0x2f8, .divisor = 1},
        {.cmdline = "earlyprintk=serial,ttyS1,57600", .port = 0x2f8, .divisor = 2},
        {.cmdline = "earlyprintk=ttyS0", .port = 0x3f8, .divisor = 12},
        {.cmdline = "earlyprintk=serial", .port = 0x3f8, .divisor = 12},
        {.cmdline = "console=uart8250,io,0x3f8,38400", .port = 0x3f8, .divisor = 3},
        {.cmdline = "console=uart,io,0x2f8,0", .port = 0x2f8, .divisor = 12},
        {.cmdline = "console=ttyS0", .port = 0, .divisor = -1},
        {.cmdline = "earlyprintk=vga", .port = 0, .divisor = -1},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        set_cmdline(c.cmdline);
        serial_console_setup();
        EXPECT_EQ(serial_base, c.port) << c.cmdline;
        if (c.divisor < 0) {
            // Without a serial console no port may be touched at all.
            EXPECT_TRUE(m->port_writes.empty()) << c.cmdline;
            continue;
        }
        // The divisor latch's two bytes follow the write that sets DLAB.
        u16 base = u16(c.port);
        std::vector<std::pair<u16, u8>> latch;
        // Port base + 3 is the line control register, whose bit 7 is DLAB. Testing i + 2 keeps
        // both following writes in range, and a later match replaces an earlier one.
        for (size_t i = 0; i + 2 < m->port_writes.size(); ++i)
            if (m->port_writes[i].first == base + 3 && (m->port_writes[i].second & 0x80))
                latch = {m->port_writes[i + 1], m->port_writes[i + 2]};
        ASSERT_EQ(latch.size(), 2u) << c.cmdline;
        // The low byte is written first, so 12 appears as the bytes 12 and 0.
        EXPECT_EQ(latch[0].second | latch[1].second << 8, c.divisor) << c.cmdline;
    }
}

TEST_F(RuntimeTest, SerialConsoleReadsTheRateBackAndNeedsAReachableCommandLine) {
    m->uart_regs[0] = 3;  // divisor 3: 38400 baud already programmed
    set_cmdline("console=uart8250,io,0x3f8");
    serial_console_setup();
    EXPECT_EQ(serial_base, 0x3f8);
    EXPECT_EQ(m->uart_regs[0], 3);

    fake::reset_bios();
    m = &fake::bios();
    set_cmdline("earlyprintk=serial");
    // This has to follow set_cmdline, which supplies the address replaced here. The new one is the
    // first byte above 1 MiB, so the option is ignored although its text is valid.
    setup_boot_info.hdr.cmdline_address = 0x100000;
    serial_console_setup();
    EXPECT_EQ(serial_base, 0);
    EXPECT_TRUE(m->port_writes.empty());
}

TEST_F(RuntimeTest, KeyWaitEndsAtOnceOrAfterThirtySecondsOrWhenTheClockFails) {
    m->keys = {'k'};
    EXPECT_EQ(bios_read_key_timeout(), 'k');

    // The fake clock now advances one second on every third read, so a wait of 30 seconds takes 90
    // reads.
    m->clock_calls_per_tick = 3;
    EXPECT_EQ(bios_read_key_timeout(), 0);
    EXPECT_EQ(m->clock_calls, 30u * 3);

    // A failing clock ends the wait without a key, but a key already waiting is still returned, as
    // the next two lines check.
    m->clock_fails = true;
    EXPECT_EQ(bios_read_key_timeout(), 0);
    m->keys = {'z'};
    EXPECT_EQ(bios_read_key_timeout(), 'z');
}

TEST_F(RuntimeTest, KeyWaitGivesUpOnAClockThatStandsStill) {
    // The time never advances here, so only a limit on the number of reads can end the loop.
    m->clock_calls_per_tick = 0;
    EXPECT_EQ(bios_read_key_timeout(), 0);
    EXPECT_LE(m->clock_calls, 0x100001u);
}

TEST_F(RuntimeTest, FlushesWaitingKeys) {
    m->keys = {'a', 'b', 'c'};
    bios_flush_keys();
    EXPECT_TRUE(m->keys.empty());
    EXPECT_EQ(bios_key_ready(), 0);
}

TEST_F(RuntimeTest, RegisterBlockPresetsCarryAndSegments) {
    m->fs = 0x1234;
    m->gs = 0x5678;
    bios_registers r;
    // The fill shows that each field checked below is really written and does not depend on memory
    // that was clear before.
    memset(&r, 0xaa, sizeof r);
    bios_registers_init(&r);
    EXPECT_EQ(r.eflags, BIOS_FLAG_CARRY);
    EXPECT_EQ(r.ds, m->segment);
    EXPECT_EQ(r.es, m->segment);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0x5678);
    // The combined value is zero only if every one of these registers is.
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
}

TEST_F(RuntimeTest, StringRoutines) {
    EXPECT_EQ(setup_strncmp("abc", "abd", 3), -1);
    EXPECT_EQ(setup_strncmp("abd", "abc", 3), 1);
    EXPECT_EQ(setup_strncmp("abc", "abd", 2), 0);
    // Characters compare as unsigned: 0xff is greater than 0x01, while as signed char it would be
    // -1 and therefore smaller.
    EXPECT_EQ(setup_strncmp("a\xff", "a\x01", 2), 1);
    EXPECT_EQ(setup_strcmp("b", "a"), 1);
    EXPECT_EQ(setup_strcmp("a", "a"), 0);
    EXPECT_EQ(setup_strnlen("abcdef", 4), 4u);
    u8 block[11];
    setup_memset(block, 0x5a, sizeof block);
    u8 copy[11] = {};
    // Seven is no multiple of four, so a copy by whole words alone would leave byte 6 unset or
    // overwrite byte 7.
    setup_memcpy(copy, block, 7);
    EXPECT_EQ(copy[6], 0x5a);
    EXPECT_EQ(copy[7], 0);
}

}  // namespace

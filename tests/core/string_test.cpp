// The image's string and memory routines (host names boot_*) and the number parsers: where they
// differ from the C library, the copy directions, and the parsers' base selection and checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/core/string.h"
#include "tests/fakes/fake_hw.h"

namespace {

constexpr char OVERLAP_WARNING[] = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

// A UART on the first serial port, so that the overlap warning of memcpy can be read back.
class StringRoutines : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        console = {};
        port_io_install_defaults();
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
        serial_port_init(SERIAL_PORT_FIRST, 115200);
    }
    void TearDown() override { console = {}; }
    fake::uart uart;
};

// The three differences from the C library: memcmp answers only 0 or 1, strncmp exactly -1, 0
// or 1, and memcpy tolerates a destination inside its source.
TEST_F(StringRoutines, MemcmpAnswersOnlyEqualOrDifferent) {
    struct {
        const char* a;
        const char* b;
        u64 n;
        int expected;
    } cases[] = {
        {.a = "0123456789abcdef", .b = "0123456789abcdef", .n = 16, .expected = 0},
        {.a = "0123456789abcdeA", .b = "0123456789abcdef", .n = 16, .expected = 1},  // a smaller
        {.a = "0123456789abcdef", .b = "0123456789abcdeA", .n = 16, .expected = 1},
        {.a = "\x01zz", .b = "\xffzz", .n = 3, .expected = 1},
        {.a = "abc", .b = "abd", .n = 2, .expected = 0},
        {.a = "a", .b = "b", .n = 0, .expected = 0},
    };
    for (const auto& c : cases) EXPECT_EQ(boot_memcmp(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b;
}

TEST_F(StringRoutines, StrcmpAndStrncmpCompareUnsignedBytes) {
    EXPECT_EQ(boot_strcmp("a", "ab"), -98);
    EXPECT_EQ(boot_strcmp("ab", "a"), 98);
    EXPECT_EQ(boot_strcmp("abc", "abc"), 0);
    EXPECT_EQ(boot_strcmp("\x80", "a"), 0x80 - 'a');
    EXPECT_EQ(boot_strcmp("", ""), 0);

    struct {
        const char* a;
        const char* b;
        u64 n;
        int expected;
    } cases[] = {
        {.a = "abc", .b = "abd", .n = 2, .expected = 0},
        {.a = "abc", .b = "abd", .n = 3, .expected = -1},
        {.a = "abc", .b = "abz", .n = 3, .expected = -1},  // exactly -1, not the difference
        {.a = "az", .b = "ab", .n = 5, .expected = 1},
        {.a = "b", .b = "a", .n = 5, .expected = 1},
        {.a = "x", .b = "y", .n = 0, .expected = 0},
        {.a = "ab", .b = "ab", .n = 100, .expected = 0},  // stops at the common NUL
        {.a = "a", .b = "ab", .n = 5, .expected = -1},
        {.a = "\xff", .b = "a", .n = 1, .expected = 1},  // 0xff is the larger byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(boot_strncmp(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b << " n " << c.n;
}

// Every placement of an overlapping copy, against the C library's memmove: lengths through two
// 32-byte steps, the single words and the bytes after them, in both directions, with every
// distance below a word and beyond.
TEST_F(StringRoutines, MemmoveAndMemcpyMatchMemmoveForEveryOverlap) {
    for (const char* which : {"memmove", "memcpy"}) {
        for (int src = 0; src < 24; ++src) {
            for (int dest = 0; dest < 24; ++dest) {
                for (u64 n = 0; n <= 80; ++n) {
                    std::vector<u8> expected(112), actual(112);
                    for (int i = 0; i < 112; ++i) expected[i] = actual[i] = u8(i * 7 + 1);
                    std::memmove(expected.data() + dest, expected.data() + src, n);
                    if (which[3] == 'm')
                        boot_memmove(actual.data() + dest, actual.data() + src, n);
                    else
                        boot_memcpy(actual.data() + dest, actual.data() + src, n);
                    ASSERT_EQ(actual, expected) << which << " src " << src << " dest " << dest << " n " << n;
                }
            }
        }
    }
}

TEST_F(StringRoutines, MemcpyWarnsOnlyWhenDestinationLiesInsideSource) {
    struct {
        int dest_offset;  // destination relative to the source
        u64 n;
        bool warns;
    } cases[] = {
        {.dest_offset = 1, .n = 3, .warns = true},
        {.dest_offset = 2, .n = 3, .warns = true},
        {.dest_offset = 3, .n = 3, .warns = false},  // adjacent, no overlap
        {.dest_offset = -1, .n = 3, .warns = false},  // below the source: a forward copy is right
        {.dest_offset = 0, .n = 3, .warns = false},
        {.dest_offset = 1, .n = 0, .warns = false},
    };
    for (const auto& c : cases) {
        uart.sent.clear();
        char buffer[16] = "-abcdefgh";
        char expected[16] = "-abcdefgh";
        std::memmove(expected + 1 + c.dest_offset, expected + 1, c.n);
        void* result = boot_memcpy(buffer + 1 + c.dest_offset, buffer + 1, c.n);
        EXPECT_EQ(result, buffer + 1 + c.dest_offset);
        EXPECT_EQ(std::string(buffer), std::string(expected)) << "offset " << c.dest_offset;
        EXPECT_EQ(uart.sent, c.warns ? OVERLAP_WARNING : "") << "offset " << c.dest_offset << " n " << c.n;
    }
}

// Every start alignment, and lengths below a word, around the word and 32-byte steps, and
// long: not one byte outside [dest, dest + n) is touched.
TEST_F(StringRoutines, MemsetStoresLowByteIntoExactlyNBytes) {
    for (u64 start = 0; start < 8; ++start) {
        for (u64 n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 39, 40, 41, 63, 64, 65, 100, 1000}) {
            std::vector<u8> buffer(1024 + 16, 0xee);
            EXPECT_EQ(boot_memset(buffer.data() + start, 0x1ab, n), buffer.data() + start);
            for (u64 i = 0; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], i >= start && i < start + n ? 0xab : 0xee)
                    << "start " << start << " n " << n << " at " << i;
        }
    }
}

TEST_F(StringRoutines, LengthsAndSearches) {
    EXPECT_EQ(boot_strnlen("abc", 0), 0u);
    EXPECT_EQ(boot_strnlen("abc", 2), 2u);
    EXPECT_EQ(boot_strnlen("abc", 10), 3u);
    EXPECT_EQ(boot_strlen(""), 0u);
    EXPECT_EQ(boot_strlen("abc"), 3u);

    const char* s = "ab\xff";
    EXPECT_EQ(boot_strchr(s, 0), s + 3);
    EXPECT_EQ(boot_strchr(s, 'b'), s + 1);
    EXPECT_EQ(boot_strchr(s, 0x100 + 'a'), s);  // only the low 8 bits count
    EXPECT_EQ(boot_strchr(s, 0xff), s + 2);
    EXPECT_EQ(boot_strchr("", 'a'), nullptr);
    EXPECT_EQ(boot_strchr(s, 'c'), nullptr);

    struct {
        const char* haystack;
        const char* needle;
        int found_at;  // -1: not found
    } cases[] = {
        {.haystack = "abc", .needle = "", .found_at = 0},
        {.haystack = "", .needle = "", .found_at = 0},
        {.haystack = "", .needle = "a", .found_at = -1},
        {.haystack = "ab", .needle = "abc", .found_at = -1},
        {.haystack = "aab", .needle = "ab", .found_at = 1},
        {.haystack = "abcabc", .needle = "bc", .found_at = 1},
        {.haystack = "xyzab", .needle = "ab", .found_at = 3},  // match right at the end
        {.haystack = "xyza", .needle = "ab", .found_at = -1},
    };
    for (const auto& c : cases) {
        char* found = boot_strstr(c.haystack, c.needle);
        EXPECT_EQ(found, c.found_at < 0 ? nullptr : c.haystack + c.found_at) << c.haystack << " / " << c.needle;
    }
}

TEST_F(StringRoutines, ParseUnsignedSelectsBaseAndReportsEnd) {
    struct {
        const char* text;
        u32 base;
        u64 value;
        int end;  // offset of the first byte not consumed
    } cases[] = {
        {.text = "0x1G", .base = 0, .value = 1, .end = 3},
        {.text = "0x", .base = 0, .value = 0, .end = 1},  // the 0 is octal, the x stays
        {.text = "0X1f", .base = 0, .value = 0x1f, .end = 4},
        {.text = "019", .base = 0, .value = 1, .end = 2},
        {.text = "0777", .base = 0, .value = 0777, .end = 4},
        {.text = "123abc", .base = 0, .value = 123, .end = 3},
        {.text = "0x", .base = 16, .value = 0, .end = 2},  // base 16 skips the prefix regardless
        {.text = "0xfF", .base = 16, .value = 0xff, .end = 4},
        {.text = "ff", .base = 16, .value = 0xff, .end = 2},
        {.text = "0x10", .base = 10, .value = 0, .end = 1},
        {.text = "-5", .base = 10, .value = 0, .end = 0},
        {.text = " 5", .base = 10, .value = 0, .end = 0},  // no blank skipping
        {.text = "+5", .base = 10, .value = 0, .end = 0},
        {.text = "1012", .base = 2, .value = 5, .end = 3},
        {.text = "", .base = 0, .value = 0, .end = 0},
        {.text = "18446744073709551615", .base = 10, .value = ~u64(0), .end = 20},
        {.text = "100000000000000000000", .base = 10, .value = 7766279631452241920ull, .end = 21},  // 10^20 mod 2^64
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.end) << c.text << " base " << c.base;
        EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
    }
}

TEST_F(StringRoutines, CheckedParsersRejectJunkAndOverflow) {
    constexpr u64 UNTOUCHED = 0x5a5a5a5a5a5a5a5aull;
    struct {
        const char* text;
        u32 base;
        int rc;
        u64 value;  // stored only when rc is 0
    } cases[] = {
        {.text = "+0x10\n", .base = 0, .rc = 0, .value = 16},
        {.text = "18446744073709551615", .base = 10, .rc = 0, .value = ~u64(0)},
        {.text = "18446744073709551616", .base = 10, .rc = -34},
        {.text = "99999999999999999999x", .base = 10, .rc = -34},  // overflow wins over junk
        {.text = "0xffffffffffffffff", .base = 16, .rc = 0, .value = ~u64(0)},
        {.text = "0x10000000000000000", .base = 16, .rc = -34},
        {.text = "1152921504606846975", .base = 10, .rc = 0, .value = (u64(1) << 60) - 1},
        {.text = "1844674407370955161", .base = 10, .rc = 0, .value = 1844674407370955161ull},
        {.text = "", .base = 10, .rc = -22},
        {.text = "12 ", .base = 10, .rc = -22},
        {.text = "12\n\n", .base = 10, .rc = -22},
        {.text = "12\n", .base = 10, .rc = 0, .value = 12},
        {.text = "0x", .base = 0, .rc = -22},
        {.text = "0x", .base = 16, .rc = -22},
        {.text = "09", .base = 0, .rc = -22},
        {.text = "-1", .base = 10, .rc = -22},
        {.text = "+", .base = 10, .rc = -22},
        {.text = "++1", .base = 10, .rc = -22},
        {.text = "017", .base = 0, .rc = 0, .value = 15},
    };
    for (const auto& c : cases) {
        for (auto parse : {parse_u64_checked, parse_ulong_checked}) {
            u64 result = UNTOUCHED;
            EXPECT_EQ(parse(c.text, c.base, &result), c.rc) << c.text << " base " << c.base;
            EXPECT_EQ(result, c.rc == 0 ? c.value : UNTOUCHED) << c.text;
        }
    }
}

}  // namespace

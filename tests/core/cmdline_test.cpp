// Command-line lookups (words split at bytes up to 0x20, last value wins, the scan window) and
// the option parsers (quotes in split_next_param, lists, size suffixes, the byte classes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/cmdline.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"

namespace {

// Feeds literal command lines and option texts to the lookups and parsers and compares return
// values, written buffers and end positions. The lookups ending in _at take the command line as a
// numeric address, which is why the literals go through this conversion, and address 0 means there
// is no command line. The lookups without that ending get the address from the page behind
// active_boot_info, so the one test that uses them sets this global first and clears it at the
// end. The parsers need no such state and work directly on the text they are given.
u64 address_of(const char* text) { return reinterpret_cast<uptr>(text); }

TEST(CmdlineLookup, OptionValueOfTheLastMatchingWord) {
    struct {
        const char* cmdline;
        const char* name;
        int size;
        // Length of the whole value, not of the part that fitted: "x=0123456789" with size 8 gives
        // 10, while the buffer holds seven characters and the NUL. An empty value gives 0, and -1
        // means that no word starts with the name and "=".
        int length;
        const char* value;
    } cases[] = {
        {.cmdline = "quiet earlyprintk=serial,ttyS0 earlyprintk=ttyS1", .name = "earlyprintk", .size = 32,
         .length = 5, .value = "ttyS1"},
        {.cmdline = "x=0123456789", .name = "x", .size = 8, .length = 10, .value = "0123456"},
        {.cmdline = "x=0123456789", .name = "x", .size = 1, .length = 10, .value = ""},
        {.cmdline = "a=longvalue b=1 a=xy", .name = "a", .size = 32, .length = 2, .value = "xy"},
        {.cmdline = "a=xy a=", .name = "a", .size = 32, .length = 0, .value = ""},
        {.cmdline = "foo= bar", .name = "foo", .size = 16, .length = 0, .value = ""},
        {.cmdline = "foo=bar", .name = "fo", .size = 16, .length = -1, .value = ""},
        {.cmdline = "foo=bar", .name = "foob", .size = 16, .length = -1, .value = ""},
        {.cmdline = "xfoo=bar", .name = "foo", .size = 16, .length = -1, .value = ""},
        {.cmdline = "earlyprintk", .name = "earlyprintk", .size = 16, .length = -1, .value = ""},
        {.cmdline = "a=1\tb=2\nc=3", .name = "b", .size = 16, .length = 1, .value = "2"},
        {.cmdline = "a=1\tb=2\nc=3", .name = "c", .size = 16, .length = 1, .value = "3"},
        {.cmdline = "\x01k=v\x1fw", .name = "k", .size = 16, .length = 1, .value = "v"},
        {.cmdline = "x=a\xa0" "b y", .name = "x", .size = 16, .length = 3, .value = "a\xa0" "b"},
        {.cmdline = "x=\"a b\"", .name = "x", .size = 16, .length = 2, .value = "\"a"},
        {.cmdline = "b==3", .name = "b", .size = 16, .length = 2, .value = "=3"},
        {.cmdline = "   ", .name = "b", .size = 16, .length = -1, .value = ""},
        {.cmdline = "", .name = "b", .size = 16, .length = -1, .value = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        // The eight extra bytes lie inside the allocation, so a write past c.size shows up as a
        // changed '#' instead of undefined behaviour.
        std::vector<char> buffer(c.size + 8, '#');
        EXPECT_EQ(cmdline_option_value_at(address_of(c.cmdline), c.name, buffer.data(), c.size), c.length);
        // This holds for the -1 rows too: the buffer was full of '#', so reading back "" shows
        // that a failed search still terminates the buffer.
        EXPECT_STREQ(buffer.data(), c.value);
        // Nothing is written beyond the given size.
        for (int i = c.size; i < c.size + 8; ++i) EXPECT_EQ(buffer[i], '#');
    }
}

TEST(CmdlineLookup, MissingCommandLineOrEmptyBuffer) {
    char buffer[4] = "###";
    // With no command line at all the result is -1 as for an absent option, but the buffer isn't
    // even terminated. A caller can't rely on its content here.
    EXPECT_EQ(cmdline_option_value_at(0, "x", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "###");
    // Here -1 is distinct from the 0 that an existing command line without the word gives.
    EXPECT_EQ(cmdline_has_option_at(0, "x"), -1);

    // Size 0: the length is reported, the buffer untouched.
    EXPECT_EQ(cmdline_option_value_at(address_of("x=abc"), "x", buffer, 0), 3);
    EXPECT_STREQ(buffer, "###");
}

TEST(CmdlineLookup, HasOptionGivesOnePlusOffsetOfExactWord) {
    struct {
        const char* cmdline;
        const char* name;
        // In "abcd ab abc" the word "abc" starts at offset 8, so the result is 9. The 1 added
        // keeps a match at offset 0 apart from "not found". For a repeated word the first one
        // counts ("abc abc" gives 1), whereas the value lookup takes the last.
        int result;
    } cases[] = {
        {.cmdline = "quiet earlyprintk=ttyS1", .name = "quiet", .result = 1},
        {.cmdline = "quiet earlyprintk=ttyS1", .name = "earlyprintk", .result = 0},
        {.cmdline = "a mem_encrypt=on", .name = "mem_encrypt=on", .result = 3},
        {.cmdline = "abcd ab abc", .name = "abc", .result = 9},
        {.cmdline = "abc abc", .name = "abc", .result = 1},
        {.cmdline = "ab", .name = "abc", .result = 0},
        {.cmdline = "a\tb\nc", .name = "c", .result = 5},
        {.cmdline = "x\xa0 x", .name = "x", .result = 4},  // 0xa0 is a word byte here
        {.cmdline = "  nokaslr  ", .name = "nokaslr", .result = 3},
        {.cmdline = "abc", .name = "", .result = 0},
        {.cmdline = "", .name = "x", .result = 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmdline_has_option_at(address_of(c.cmdline), c.name), c.result) << c.cmdline << " / " << c.name;
}

// A command line without a NUL ends at its address rounded down to 16 plus 64 KiB: the buffer
// ends exactly there, so a read past the window is caught by the address sanitizer.
TEST(CmdlineLookup, ScanStopsAtTheWindowEnd) {
    // An unaligned start makes the rounding matter: a window counted from the command line itself
    // would end 5 bytes beyond the allocation.
    constexpr u64 OFFSET = 5;
    // The alignment of 16 is needed so that rounding the command line's address down gives exactly
    // the start of this buffer.
    char* window = static_cast<char*>(std::aligned_alloc(16, CMDLINE_SCAN_WINDOW));
    std::memset(window, 'v', CMDLINE_SCAN_WINDOW);
    char* cmdline = window + OFFSET;
    std::memcpy(cmdline, "x=", 2);
    // These are the last five bytes and no NUL follows. The blank ends the long value, and the
    // last word touches the edge of the window.
    std::memcpy(window + CMDLINE_SCAN_WINDOW - 5, " tail", 5);

    char buffer[8];
    // Everything between "x=" and the blank: 65536 - 5 - 2 - 5 = 65524. The full length is counted
    // although only seven characters fit in the buffer.
    int expected_length = int(CMDLINE_SCAN_WINDOW - OFFSET - 2 - 5);
    EXPECT_EQ(cmdline_option_value_at(address_of(cmdline), "x", buffer, sizeof buffer), expected_length);
    EXPECT_STREQ(buffer, "vvvvvvv");
    // The word starts 4 bytes before the window's end, at offset 65527 from the command line, so
    // the result is 65528. The match also shows that the window's end closes a word just as a NUL
    // would.
    EXPECT_EQ(cmdline_has_option_at(address_of(cmdline), "tail"), int(CMDLINE_SCAN_WINDOW - OFFSET - 4 + 1));
    // Being a prefix of the final word is not enough, even where the scan is about to run out.
    EXPECT_EQ(cmdline_has_option_at(address_of(cmdline), "tai"), 0);
    std::free(window);
}

// The wrappers find the command line through the active page, both halves of its address.
TEST(CmdlineLookup, ActivePageGivesTheAddress) {
    fake::reset();
    boot_info_page page{};
    // The global now points at a local variable, so it must be cleared before this test returns.
    active_boot_info = &page;
    EXPECT_EQ(boot_cmdline_address(), 0u);
    EXPECT_EQ(cmdline_has_option("nokaslr"), -1);  // no command line: reads as present to a != 0 test
    char buffer[16];
    EXPECT_EQ(cmdline_option_value("mem", buffer, sizeof buffer), -1);

    std::string text = "nokaslr mem=4G";
    // An address above 4 GiB has a non-zero upper half: it is stored as 0x23456000 and 1, and
    // using the lower field alone would give a different address.
    constexpr u64 HIGH_ADDRESS = 0x1'2345'6000;
    // The extra byte maps the terminating NUL, which the lookup has to reach to find the end of
    // "mem=4G".
    fake::current().map_phys(HIGH_ADDRESS, text.data(), text.size() + 1);
    page.hdr.cmdline_address = u32(HIGH_ADDRESS);
    page.cmdline_address_high = u32(HIGH_ADDRESS >> 32);
    EXPECT_EQ(boot_cmdline_address(), HIGH_ADDRESS);
    EXPECT_EQ(cmdline_has_option("nokaslr"), 1);
    EXPECT_EQ(cmdline_option_value("mem", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "4G");
    active_boot_info = nullptr;
}

TEST(OptionParsers, SplitNextParamHonoursQuotes) {
    // Literals with 0xa0 before a "b" are written in two pieces, because a hex escape swallows
    // every hex digit that follows it.
    struct {
        const char* text;
        const char* param;
        const char* value;  // nullptr: no "=" in the parameter
        const char* next;   // the text at the returned address
    } cases[] = {
        {.text = "a=1 b", .param = "a", .value = "1", .next = "b"},
        {.text = "\"a b\" c", .param = "a b", .value = nullptr, .next = "c"},
        {.text = "\"a=b c\"", .param = "a", .value = "b c", .next = ""},
        {.text = "foo=\"a b\" bar", .param = "foo", .value = "a b", .next = "bar"},
        {.text = "=a=b", .param = "=a", .value = "b", .next = ""},
        {.text = "", .param = "", .value = nullptr, .next = ""},
        {.text = "a", .param = "a", .value = nullptr, .next = ""},
        {.text = "a=", .param = "a", .value = "", .next = ""},
        {.text = "x=\"", .param = "x", .value = "", .next = ""},
        {.text = "x=\"\" y", .param = "x", .value = "", .next = "y"},
        {.text = "x=\" y", .param = "x", .value = " y", .next = ""},  // an open quote runs to the end
        {.text = "\"", .param = "", .value = nullptr, .next = ""},
        {.text = "a\xa0" "b", .param = "a", .value = nullptr, .next = "b"},
        {.text = "a=1 \t\n\xa0 b=2", .param = "a", .value = "1", .next = "b=2"},
        {.text = "a=1 \t", .param = "a", .value = "1", .next = ""},
        {.text = "k=\"v=w\" z", .param = "k", .value = "v=w", .next = "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parameter and value come back as separate terminated strings cut out of the text, so
        // each case needs a writable copy of its own.
        std::string copy = c.text;
        char* param = nullptr;
        // A non-null start value proves that a parameter without "=" has its value set to null,
        // not merely left alone.
        char* value = reinterpret_cast<char*>(1);
        char* next = split_next_param(copy.data(), &param, &value);
        EXPECT_STREQ(param, c.param);
        // "a" and "a=" must stay distinguishable: the first gives a null value, the second an
        // empty string.
        if (c.value == nullptr)
            EXPECT_EQ(value, nullptr);
        else
            EXPECT_STREQ(value, c.value);
        // The bounds are asserted before the returned address is read as a string. The terminating
        // NUL is the last position allowed, and it is where "x=\"" must stop although its quote is
        // never closed.
        ASSERT_GE(next, copy.data());
        ASSERT_LE(next, copy.data() + copy.size());
        EXPECT_STREQ(next, c.next);
    }
}

TEST(OptionParsers, SkipWhitespaceStopsAtFirstNonBlank) {
    // Seven blanks precede the "x", the last being 0xa0, so the expected result is text + 7.
    const char* text = " \t\n\v\f\r\xa0x y";
    EXPECT_EQ(skip_whitespace(text), text + 7);
    const char* empty = "";
    EXPECT_EQ(skip_whitespace(empty), empty);
    const char* control = "\x01x";  // a control byte outside 0x09-0x0d is not blank
    EXPECT_EQ(skip_whitespace(control), control);
}

TEST(OptionParsers, ListHasItemMatchesWholeElements) {
    // An item has to fill the space between two commas or list ends. The empty item therefore
    // matches the gap in "a,,b", while an empty list has no elements and matches nothing.
    struct {
        const char* list;
        const char* item;
        bool found;
    } cases[] = {
        {.list = "nochunk,debug", .item = "debug", .found = true},
        {.list = "nochunk,debug", .item = "nochunk", .found = true},
        {.list = "nochunk,debug", .item = "deb", .found = false},
        {.list = "nochunk,debug", .item = "debugx", .found = false},
        {.list = "nochunk,debug", .item = "chunk", .found = false},
        {.list = "a, b", .item = "b", .found = false},  // no trimming
        {.list = "a,,b", .item = "", .found = true},
        {.list = "a,b", .item = "", .found = false},
        {.list = "", .item = "", .found = false},
        {.list = "", .item = "a", .found = false},
    };
    for (const auto& c : cases) EXPECT_EQ(list_has_item(c.list, c.item), c.found) << c.list << " / " << c.item;
}

TEST(OptionParsers, ParseSizeSuffixShiftsAndReportsEnd) {
    struct {
        const char* text;
        u64 value;
        // Index of the first character not consumed, with a recognised suffix counted as consumed:
        // "0x10k" is 16 << 10 = 16384 and ends at 5, while "12X" stops at the X. For "16E" the
        // shift gives 16 << 60 = 2^64, which leaves 0 in a u64.
        int end;
    } cases[] = {
        {.text = "2M", .value = 2 << 20, .end = 2},
        {.text = "0x10k", .value = 16384, .end = 5},
        {.text = "12X", .value = 12, .end = 2},
        {.text = "16E", .value = 0, .end = 3},  // wraps
        {.text = "3g", .value = u64(3) << 30, .end = 2},
        {.text = "1T", .value = u64(1) << 40, .end = 2},
        {.text = "1p,", .value = u64(1) << 50, .end = 2},
        {.text = "7e", .value = u64(7) << 60, .end = 2},
        {.text = "010K", .value = 8 << 10, .end = 4},
        {.text = "4096", .value = 4096, .end = 4},
        {.text = "M", .value = 0, .end = 1},  // no digits: the suffix still applies to 0
        {.text = "", .value = 0, .end = 0},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_size_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.end) << c.text;
        // The end pointer is optional, and passing null must not change the value.
        EXPECT_EQ(parse_size_suffix(c.text, nullptr), c.value);
    }
}

// Each class bit against the byte ranges that carry it (Latin-1).
TEST(OptionParsers, CharClassTableMatchesTheRanges) {
    // Both ends are inclusive.
    struct range {
        int first, last;
    };
    struct {
        u8 bit;
        std::vector<range> ranges;
    } classes[] = {
        {.bit = CHAR_CLASS_UPPER, .ranges = {{0x41, 0x5a}, {0xc0, 0xd6}, {0xd8, 0xde}}},
        {.bit = CHAR_CLASS_LOWER, .ranges = {{0x61, 0x7a}, {0xdf, 0xf6}, {0xf8, 0xff}}},
        {.bit = CHAR_CLASS_DIGIT, .ranges = {{0x30, 0x39}}},
        {.bit = CHAR_CLASS_CONTROL, .ranges = {{0x00, 0x1f}, {0x7f, 0x7f}}},
        {.bit = CHAR_CLASS_PUNCT,
         .ranges = {{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}, {0xa1, 0xbf}, {0xd7, 0xd7}, {0xf7, 0xf7}}},
        {.bit = CHAR_CLASS_SPACE, .ranges = {{0x09, 0x0d}, {0x20, 0x20}, {0xa0, 0xa0}}},
        {.bit = CHAR_CLASS_HEX, .ranges = {{0x41, 0x46}, {0x61, 0x66}}},
        {.bit = CHAR_CLASS_HARD_SPACE, .ranges = {{0x20, 0x20}, {0xa0, 0xa0}}},
    };
    for (int byte = 0; byte < 256; ++byte) {
        // Classes overlap, so the bits of every matching range are combined. 0x0b, for example,
        // lies in both the control and the space ranges.
        u8 expected = 0;
        for (const auto& c : classes)
            for (const auto& r : c.ranges)
                if (byte >= r.first && byte <= r.last) expected |= c.bit;
        EXPECT_EQ(char_class_table[byte], expected) << "byte " << byte;
    }
    // The loop uses the same named constants as the table and wouldn't notice if their numbers
    // changed. These literals pin the bits themselves: 'C' is upper case and hex, 0x41, and 'c' is
    // lower case and hex, 0x42.
    EXPECT_EQ(char_class_table[0x0b], 0x28);
    EXPECT_EQ(char_class_table[0xa0], 0xa0);
    EXPECT_EQ(char_class_table['C'], 0x41);
    EXPECT_EQ(char_class_table['c'], 0x42);
    EXPECT_EQ(char_class_table[0x90], 0);
}

}  // namespace

// The message formatter: golden texts of its own cases, a differential comparison with the host
// C library's snprintf over every combination of flags, width, precision, length and value where
// C defines the result and the formatter does not document a difference, the buffer model, and
// the UTF-16 conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/format.h"

#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat"

namespace {

// One argument of a case (beyond any "*" arguments).
struct arg {
    // The kind decides which C type goes through the variable arguments. A wrong type there would
    // be undefined behaviour, so it cannot be left to a conversion.
    enum kind_t { none, int32, int64, pointer, text, wide } kind = none;
    i64 number = 0;
    const void* address = nullptr;
};

arg i(i64 v) { return {arg::int32, v}; }
arg l(i64 v) { return {arg::int64, v}; }
arg ptr(u64 v) { return {arg::pointer, 0, reinterpret_cast<const void*>(v)}; }
arg str(const char* s) { return {arg::text, 0, s}; }
arg wstr(const u16* s) { return {arg::wide, 0, s}; }

using formatter = int (*)(char*, u64, const char*, ...);
// Wraps vsnprintf in the same function type as boot_snprintf, so one path can drive both
// formatters.
int host_snprintf(char* b, u64 n, const char* f, ...) {
    va_list a;
    va_start(a, f);
    int r = std::vsnprintf(b, n, f, a);
    va_end(a);
    return r;
}

// Calls fn with the "*" arguments, then the case's argument.
int call(formatter fn, char* b, u64 n, const char* f, const std::vector<int>& stars, arg a) {
    // The types of variable arguments are fixed at compile time, so each kind needs a call of its
    // own; the pack puts the "*" values in front as ints.
    auto with = [&](auto... leading) {
        switch (a.kind) {
            case arg::none: return fn(b, n, f, leading...);
            case arg::int32: return fn(b, n, f, leading..., int(a.number));
            // The host's long has 64 bits and serves for both "l" and "ll".
            case arg::int64: return fn(b, n, f, leading..., long(a.number));
            case arg::pointer:
            case arg::text:
            case arg::wide: return fn(b, n, f, leading..., a.address);
        }
        return -1;
    };
    switch (stars.size()) {
        case 0: return with();
        case 1: return with(stars[0]);
        default: return with(stars[0], stars[1]);
    }
}

// One outcome of a formatter. The length is the returned count, which exceeds the size of the text
// when the buffer was too small.
struct result {
    std::string text;  // the stored bytes before the terminator position
    int length;
    bool operator==(const result&) const = default;
};

// Lets a failed comparison print its bytes; anything outside printable ASCII appears in hex, so
// UTF-8 and NUL bytes can be told apart.
std::ostream& operator<<(std::ostream& o, const result& r) {
    o << r.length << " \"";
    for (unsigned char c : r.text) {
        if (c >= 0x20 && c < 0x7f) o << c;
        else o << "\\x" << std::hex << int(c) << std::dec;
    }
    return o << '"';
}

result run(formatter fn, const char* f, arg a, const std::vector<int>& stars = {}, u64 size = 512) {
    // The filler 0x7f is not NUL, so a missing terminator cannot pass unnoticed. The vector has at
    // least one byte even for size 0.
    std::vector<char> buffer(size ? size : 1, '\x7f');
    // Size 0 goes with a null buffer, so a formatter that stored anything would crash.
    int n = call(fn, size ? buffer.data() : nullptr, size, f, stars, a);
    if (size == 0) return {"", n};
    // Length 5 in a buffer of 4 gives min(5, 3) = 3 stored bytes. A negative return counts as
    // nothing stored.
    u64 stored = n < 0 ? 0 : std::min<u64>(u64(n), size - 1);
    EXPECT_EQ(buffer[stored], '\0') << f << ": terminator at min(length, size - 1)";
    return {std::string(buffer.data(), stored), n};
}

result ours(const char* f, arg a = {}, const std::vector<int>& stars = {}, u64 size = 512) {
    return run(boot_snprintf, f, a, stars, size);
}
result host(const char* f, arg a = {}, const std::vector<int>& stars = {}, u64 size = 512) {
    return run(host_snprintf, f, a, stars, size);
}

// ---- the formatter's own cases ----

const u16 EURO[] = {0x20ac, 0};
// A low surrogate with no high one before it has no character, and comes out as U+FFFD.
const u16 LONE_LOW[] = {0xdc00, 0};
const u16 GRINNING[] = {0xd83d, 0xde00, 0};          // U+1F600
const u16 HIGH_THEN_A[] = {0xd83d, 'A', 0};          // a high surrogate without its partner
const u16 A_EURO[] = {'a', 0x20ac, 0};
const u16 MIXED[] = {'x', 0xe9, 0x20ac, 0xd83d, 0xde00, 0};  // 1 + 2 + 3 + 4 bytes

struct golden_case {
    const char* format;
    arg value;
    // A std::string, because the "a%cb" row has a NUL inside its text.
    std::string text;
    std::vector<int> stars = {};
};

// Width and precision of "%ls" count UTF-8 bytes, and a character is never split. MIXED takes 1,
// 2, 3 and 4 bytes, so "%.9ls" stops after 6 because the last character would reach 10. A null
// string prints "(null)" only if the precision admits all 6 characters. An unknown conversion ends
// the output there: "ab%jd cd" gives "ab". Unlike C, "%#x" of 0 keeps its prefix.
const golden_case golden_cases[] = {
    {.format = "%5d", .value = i(42), .text = "   42"},
    {.format = "%-5d", .value = i(42), .text = "42   "},
    {.format = "%05d", .value = i(-42), .text = "-0042"},
    {.format = "%+d", .value = i(5), .text = "+5"},
    {.format = "% d", .value = i(5), .text = " 5"},
    {.format = "%.3d", .value = i(7), .text = "007"},
    {.format = "%.0d", .value = i(0), .text = ""},
    {.format = "%#x", .value = i(255), .text = "0xff"},
    {.format = "%#x", .value = i(0), .text = "0x0"},
    {.format = "%#08x", .value = i(255), .text = "0x0000ff"},
    {.format = "%#o", .value = i(8), .text = "010"},
    {.format = "%#o", .value = i(0), .text = "0"},
    {.format = "%x", .value = i(-1), .text = "ffffffff"},
    {.format = "%lx", .value = l(-1), .text = "ffffffffffffffff"},
    {.format = "%hhu", .value = i(300), .text = "44"},
    {.format = "%hd", .value = i(65535), .text = "-1"},
    {.format = "%p", .value = ptr(4096), .text = "0000000000001000"},
    {.format = "%#p", .value = ptr(4096), .text = "0x0000000000001000"},
    {.format = "%p", .value = ptr(0), .text = "0000000000000000"},
    {.format = "%.0p", .value = ptr(0), .text = ""},
    {.format = "%s", .value = str(nullptr), .text = "(null)"},
    {.format = "%.6s", .value = str(nullptr), .text = "(null)"},
    {.format = "%.5s", .value = str(nullptr), .text = ""},
    {.format = "%8s|", .value = str(nullptr), .text = "  (null)|"},
    {.format = "%.2s", .value = str("abc"), .text = "ab"},
    {.format = "%5s", .value = str("abc"), .text = "  abc"},
    {.format = "%ls", .value = wstr(EURO), .text = "\xe2\x82\xac"},
    {.format = "%.2ls", .value = wstr(EURO), .text = ""},
    {.format = "%ls", .value = wstr(LONE_LOW), .text = "\xef\xbf\xbd"},
    {.format = "%ls", .value = wstr(GRINNING), .text = "\xf0\x9f\x98\x80"},
    {.format = "%ls", .value = wstr(HIGH_THEN_A), .text = "\xef\xbf\xbd" "A"},
    {.format = "%ls", .value = wstr(MIXED), .text = "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {.format = "%.6ls", .value = wstr(MIXED), .text = "x\xc3\xa9\xe2\x82\xac"},
    {.format = "%.9ls", .value = wstr(MIXED), .text = "x\xc3\xa9\xe2\x82\xac"},
    {.format = "%.3ls", .value = wstr(A_EURO), .text = "a"},
    {.format = "%5ls|", .value = wstr(A_EURO), .text = " a\xe2\x82\xac|"},
    {.format = "%-5ls|", .value = wstr(A_EURO), .text = "a\xe2\x82\xac |"},
    {.format = "%ls", .value = wstr(nullptr), .text = "(null)"},
    {.format = "%.3ls", .value = wstr(nullptr), .text = ""},
    {.format = "%lc", .value = i(0x41), .text = "A"},
    {.format = "%lc", .value = i(0x100e9), .text = "\xc3\xa9"},  // the low 16 bits
    {.format = "%3lc|", .value = i(0x20ac), .text = "\xe2\x82\xac|"},
    {.format = "%lc", .value = i(0xd800), .text = "\xef\xbf\xbd"},
    {.format = "%c", .value = i(0x141), .text = "A"},
    {.format = "a%cb", .value = i(0), .text = std::string("a\0b", 3)},
    {.format = "%+ #0c", .value = i('x'), .text = "x"},
    {.format = "%05s", .value = str("ab"), .text = "   ab"},
    {.format = "%+ #s", .value = str("ab"), .text = "ab"},
    {.format = "%.1c", .value = i('x'), .text = "x"},
    {.format = "%zu", .value = i(5), .text = ""},
    {.format = "ab%jd cd", .value = i(5), .text = "ab"},
    {.format = "x%5%y", .text = "x"},
    {.format = "50%", .text = "50"},
    {.format = "100%%", .text = "100%"},
    {.format = "%%%d%%", .value = i(3), .text = "%3%"},
    {.format = "%hhhd", .value = i(3), .text = ""},
    {.format = "%*d|", .value = i(1), .text = "1     |", .stars = {-6}},
    {.format = "%.*d", .value = i(1), .text = "1", .stars = {-3}},
    {.format = "%*.*x", .value = i(0xab), .text = "  00ab", .stars = {6, 4}},
    {.format = "%-*d|", .value = i(1), .text = "1  |", .stars = {3}},
    {.format = "%lld", .value = l(INT64_MIN), .text = "-9223372036854775808"},
    {.format = "%llu", .value = l(-1), .text = "18446744073709551615"},
    {.format = "%llo", .value = l(-1), .text = "1777777777777777777777"},
};

TEST(format, golden_cases) {
    for (const golden_case& c : golden_cases) {
        SCOPED_TRACE(c.format);
        result r = ours(c.format, c.value, c.stars);
        // The default buffer of 512 bytes holds every golden text, so the returned length must
        // equal the size of the text.
        EXPECT_EQ(r, (result{c.text, int(c.text.size())}));
    }
}

// Firmware load options may start at an odd address: "%ls" reads the text unit by unit at any
// alignment, with and without a precision.
TEST(format, wide_text_at_an_odd_address) {
    // Storage aligned to 2 makes storage + 1 an odd address for certain; the extra byte makes room
    // for the shift.
    alignas(2) u8 storage[sizeof MIXED + 1];
    std::memcpy(storage + 1, MIXED, sizeof MIXED);
    const auto* text = static_cast<const wchar_t*>(static_cast<const void*>(storage + 1));
    char out[32];
    // Both ways of finding the end are used, the terminator and the byte count; 6 bytes end after
    // the euro sign.
    boot_snprintf(out, sizeof out, "%ls|%.6ls", text, text);
    EXPECT_STREQ(out, "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80|x\xc3\xa9\xe2\x82\xac");
}

// A huge width costs only what the buffer holds, and the result still counts every column.
TEST(format, wide_fields_count_in_full) {
    // The digit belongs in the last of 2^30 columns, so the 8-byte buffer gets 7 blanks and the
    // terminator.
    EXPECT_EQ(ours("%*d", i(7), {1 << 30}, 8), (result{"       ", (1 << 30)}));
    // Precision pads with zeros, so the 3 bytes that fit are the first of 99999 zeros and the 7 is
    // cut off.
    EXPECT_EQ(ours("%.*u", i(7), {100000}, 4), (result{"000", 100000}));
    // INT_MIN as width: left-justified, with its magnitude (2^31) as the width.
    char b[4] = {'x', 'x', 'x', 'x'};
    // The magnitude 2^31 does not fit an int, so simply negating the width would overflow. The
    // size is given as 3 although the array has 4 bytes, which leaves the last as a guard.
    boot_snprintf(b, 3, "%*d", INT32_MIN, 7);
    EXPECT_EQ(std::string(b, 4), std::string("7 \0x", 4));
}

// ---- the differential comparison ----

// Documented differences are left out here: "#" with x/X of a zero value, "%p", null strings,
// conversions C does not have, and for c and s every flag but "-" and (for c) a precision.
TEST(format, integer_conversions_match_the_c_library) {
    std::vector<std::string> flags;
    // The 32 values of the bit mask are all subsets of the five flags.
    for (int bits = 0; bits < 32; ++bits) {
        std::string s;
        for (int b = 0; b < 5; ++b)
            if (bits & (1 << b)) s += "-+ #0"[b];
        flags.push_back(s);
    }
    struct field {
        const char* text;
        int stars;
        int star_value;
    };
    // A negative "*" width means left-justified, so -7 acts like "-7"; a negative "*" precision
    // counts as none given.
    const field widths[] = {{"", 0, 0}, {"1", 0, 0}, {"5", 0, 0}, {"23", 0, 0}, {"*", 1, -7}, {"*", 1, 9}};
    const field precisions[] = {{"", 0, 0},    {".", 0, 0},     {".0", 0, 0},   {".1", 0, 0},
                                {".3", 0, 0},  {".21", 0, 0},   {".*", 1, -1},  {".*", 1, 4}};
    const char* lengths[] = {"", "hh", "h", "l", "ll"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    // The values sit on the edges of each length modifier: 256 becomes 0 under "hh", and 65536 + 5
    // becomes 5 under "h".
    const i64 values[] = {0, 1, -1, 7, 42, 255, 256, -128, 65535, 65536 + 5, INT32_MIN, INT32_MAX,
                          i64(UINT32_MAX), INT64_MIN, INT64_MAX, 10000000000, i64(10000000000000000000ull)};
    long compared = 0;
    for (const std::string& f : flags)
        for (const field& w : widths)
            for (const field& p : precisions)
                for (const char* len : lengths)
                    for (char conv : conversions)
                        for (i64 v : values) {
                            bool wide = len[0] == 'l';
                            // The value as it is after the length modifier. The zero rule has to
                            // look at this one: "%#hhx" of 256 formats 0 and falls under the
                            // documented difference too.
                            u64 effective = len == std::string("hh") ? u8(v)
                                            : len == std::string("h") ? u16(v)
                                            : wide                    ? u64(v)
                                                                      : u32(v);
                            if ((conv == 'x' || conv == 'X') && f.find('#') != std::string::npos && effective == 0)
                                continue;
                            // The brackets make blanks at either end visible in a failure message.
                            std::string format = "[%" + f + w.text + p.text + len + conv + "]";
                            std::vector<int> stars;
                            // C takes the width's argument before the precision's, so the order of
                            // these two pushes matters.
                            if (w.stars) stars.push_back(w.star_value);
                            if (p.stars) stars.push_back(p.star_value);
                            // "hh" and "h" arguments are still passed as int, and the formatter
                            // narrows them itself.
                            arg a = wide ? l(v) : i(i32(v));
                            result expected = host(format.c_str(), a, stars);
                            result actual = ours(format.c_str(), a, stars);
                            if (actual != expected) {
                                ADD_FAILURE() << format << " of " << v << ": " << actual << ", C library " << expected;
                                // Stops at the first difference, as one fault would otherwise
                                // report many thousands of combinations.
                                return;
                            }
                            ++compared;
                        }
    // The full product is 32 * 6 * 8 * 5 * 6 * 17 = 783360, less the skipped zeros. The lower
    // bound catches a skip rule that has grown to leave out too much.
    EXPECT_GT(compared, 500000);
}

TEST(format, character_and_string_conversions_match_the_c_library) {
    const char* widths[] = {"", "1", "3", "8"};
    // The precisions run from nothing to 40, which is longer than any of the texts.
    const char* precisions[] = {"", ".", ".0", ".2", ".5", ".40"};
    const char* texts[] = {"", "a", "abc", "hello, world", "tab\tand\nline"};
    for (const char* flag : {"", "-"})
        for (const char* w : widths) {
            for (const char* p : precisions)
                for (const char* t : texts) {
                    std::string format = std::string("<%") + flag + w + p + "s>";
                    SCOPED_TRACE(format + " of \"" + t + "\"");
                    EXPECT_EQ(ours(format.c_str(), str(t)), host(format.c_str(), str(t)));
                }
            // 0x1ff is wider than a character; both sides must reduce it to the byte 0xff. No
            // precision is tried here, as that is one of the documented differences.
            for (int c : {int('a'), int(' '), 0x7e, 0x1ff}) {
                std::string format = std::string("<%") + flag + w + "c>";
                SCOPED_TRACE(format);
                EXPECT_EQ(ours(format.c_str(), i(c)), host(format.c_str(), i(c)));
            }
        }
}

TEST(format, decimal_digits_of_64_bit_values_match_the_c_library) {
    // The digits are produced in groups of four, so the changes at 9999 / 10000 and 99999999 /
    // 100000000 are where a carry or a leading zero would go wrong.
    std::vector<u64> values = {0, 9, 10, 99, 9999, 10000, 65535, 65536, 99999999, 100000000, UINT64_MAX};
    // The bound stops the loop before p * 10 can overflow; the last power used is 10^18.
    for (u64 p = 1; p && p <= UINT64_MAX / 10; p *= 10) values.insert(values.end(), {p - 1, p, p + 1});
    for (int s = 0; s < 64; ++s) values.insert(values.end(), {(u64(1) << s) - 1, u64(1) << s, (u64(1) << s) + 1});
    u64 x = 0x243f6a8885a308d3;  // fixed xorshift sequence
    for (int n = 0; n < 2000; ++n) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        values.push_back(x);
        // Shifting by 0 to 63 bits spreads the values over all digit counts, where unshifted ones
        // would nearly all be about 19 digits long.
        values.push_back(x >> (n % 64));
    }
    for (u64 v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(ours("%lu", l(i64(v))), host("%lu", l(i64(v))));
        // The same bits read as signed, which makes the values with bit 63 set negative.
        EXPECT_EQ(ours("%ld", l(i64(v))), host("%ld", l(i64(v))));
    }
}

// ---- the buffer model ----

TEST(format, small_buffers_store_a_prefix_and_return_the_full_length) {
    EXPECT_EQ(ours("hello", {}, {}, 4), (result{"hel", 5}));
    EXPECT_EQ(ours("hello", {}, {}, 1), (result{"", 5}));

    // Here the buffer is a real one, so a stray terminator at size 0 would show.
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(boot_snprintf(untouched, 0, "hello"), 5);
    EXPECT_EQ(std::string(untouched, 4), "xxxx") << "size 0 stores nothing";

    const char* format = "[%-6d|%#08x|%5.2s|%+lld]";
    // The full text has 37 characters, so sizes up to 37 cut it at every possible place and 38 is
    // the first to hold it with its terminator.
    for (u64 size = 0; size < 40; ++size) {
        SCOPED_TRACE(size);
        auto ours_cut = [&](formatter fn) {
            // One byte more than the stated size, so that size 0 still has a valid buffer.
            std::vector<char> b(size + 1, '\x7f');
            int n = fn(b.data(), size, format, -12, 0xbeef, "text", 123456789012ll);
            // Size 0 has to be handled apart, because size - 1 would wrap around to a huge count.
            return result{std::string(b.data(), size ? std::min<u64>(n, size - 1) : 0), n};
        };
        EXPECT_EQ(ours_cut(boot_snprintf), ours_cut(host_snprintf));
    }
}

// A multi-byte character goes in only together with the terminator; else a NUL takes its place.
TEST(format, multi_byte_characters_are_never_stored_in_part) {
    // The whole text takes 1 + 3 + 1 = 5 bytes. After "a" the euro sign needs 3 bytes and the
    // terminator 1, so a size of 4 stores just "a" and 5 is the first to hold it.
    struct {
        u64 size;
        std::string stored;  // bytes up to the first NUL
    } cases[] = {
        {.size = 2, .stored = "a"},
        {.size = 4, .stored = "a"},
        {.size = 5, .stored = "a\xe2\x82\xac"},
        {.size = 6, .stored = "a\xe2\x82\xac" "b"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> b(c.size, '\x7f');
        EXPECT_EQ(boot_snprintf(b.data(), c.size, "%lsb", A_EURO), 5);
        // Reading up to the first NUL also shows that the "b" does not slip in after a character
        // that was left out.
        EXPECT_EQ(std::string(b.data()), c.stored);
    }
    // The character takes 2 bytes, so size 2 has no room for the terminator and stores an empty
    // text, though the length is still 2.
    for (u64 size : {2, 3}) {
        std::vector<char> b(size, '\x7f');
        EXPECT_EQ(boot_snprintf(b.data(), size, "%lc", 0xe9), 2);
        EXPECT_EQ(std::string(b.data()), size == 3 ? "\xc3\xa9" : "") << size;
    }
}

// "%.*ls" reads no unit beyond the counted text: firmware text such as load options need not
// end in a NUL. The text lives in a heap block exactly its length, so AddressSanitizer reports
// a read past it.
TEST(format, wide_text_with_a_precision_is_not_read_past_its_count) {
    const char16_t units[] = {u'a', u'\u20ac', u'b'};
    auto* text = new char16_t[3];
    std::copy(std::begin(units), std::end(units), text);
    char b[16];
    // The three units make 1 + 3 + 1 = 5 bytes, so the count is used up exactly at the end of the
    // block. Looking at a fourth unit to find a terminator would already be an error.
    EXPECT_EQ(boot_snprintf(b, sizeof b, "%.*ls", 5, reinterpret_cast<const wchar_t*>(text)), 5);
    EXPECT_EQ(std::string(b), "a\xe2\x82\xac" "b");
    // With 3 bytes the "a" leaves room for 2, and the euro sign needs 3, so the text ends after
    // one byte.
    EXPECT_EQ(boot_snprintf(b, sizeof b, "%.*ls", 3, reinterpret_cast<const wchar_t*>(text)), 1);
    EXPECT_EQ(std::string(b), "a");
    delete[] text;
}

// ---- helpers ----

TEST(format, read_number_takes_digits_or_a_star_argument) {
    // Returns the number and how many characters the cursor moved, since the parser goes on from
    // that cursor.
    auto read = [](const char* text, ...) {
        va_list args;
        va_start(args, text);
        const char* cursor = text;
        va_list copy;
        va_copy(copy, args);
        int n = format_read_number(&cursor, &copy);
        va_end(copy);
        va_end(args);
        return std::make_pair(n, int(cursor - text));
    };
    EXPECT_EQ(read("123x"), std::make_pair(123, 3));
    // No digits is not an error: the number is 0 and the cursor stays where it was.
    EXPECT_EQ(read("x"), std::make_pair(0, 0));
    // Only the star is consumed, so the 5 is left for the caller, and the negative argument comes
    // back with its sign.
    EXPECT_EQ(read("*5", -17), std::make_pair(-17, 1));
    EXPECT_EQ(read("007d"), std::make_pair(7, 3));
}

TEST(format, four_digit_groups) {
    // The fifth byte stays 0 and ends the string, as the helpers write digits only.
    char field[5] = {};
    // The pointer is the end of the field, and the four digits go in the bytes before it, with
    // leading zeros.
    format_dec4(field + 4, 42);
    EXPECT_STREQ(field, "0042");
    // 1234567 splits into the group 4567, which is written, and 123, which is returned for the
    // next group to the left.
    EXPECT_EQ(format_dec4_split(field + 4, 1234567), 123u);
    EXPECT_STREQ(field, "4567");
    // A return of 0 means no higher digits remain.
    EXPECT_EQ(format_dec4_split(field + 4, 9999), 0u);
    EXPECT_STREQ(field, "9999");
}

}  // namespace

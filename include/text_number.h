// Unsigned numbers read from text the same way everywhere: by the image's string routines, by
// the 16-bit setup and by the serial options. Header-only and without library calls, so that
// it builds as real-mode code, in the 64-bit image and on the host alike.
#pragma once

#include "include/types.h"

// A digit's value in the bases up to 16; 99 for any other byte.
constexpr u32 text_digit_value(char c) {
    if (c >= '0' && c <= '9') return u32(c - '0');
    if (c >= 'a' && c <= 'f') return u32(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return u32(c - 'A' + 10);
    return 99;
}

// The base a number at *text is read in, with *text moved past its prefix: base 0 takes
// "0x"/"0X" before a hex digit as base 16, a leading 0 as base 8, else base 10; base 16 skips an
// "0x"/"0X" prefix; any other base stands as given.
constexpr u32 text_number_base(const char** text, u32 base) {
    const char* t = *text;
    bool hex_prefix = t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    if (base == 0) {
        if (hex_prefix && text_digit_value(t[2]) < 16) {
            *text = t + 2;
            return 16;
        }
        return t[0] == '0' ? 8 : 10;
    }
    if (base == 16 && hex_prefix) *text = t + 2;
    return base;
}

// The unsigned number at the start of text, in base 2 to 16 or 0 (see text_number_base). Stops
// at the first byte that is not a digit of the base (stored in *end when given); wraps modulo
// 2^64. Kept out of line: one copy serves all its callers, and the setup's code space is tight.
[[gnu::noinline]] inline u64 text_number(const char* text, const char** end, u32 base) {
    base = text_number_base(&text, base);
    u64 value = 0;
    for (u32 d; (d = text_digit_value(*text)) < base; ++text) value = value * base + d;
    if (end) *end = text;
    return value;
}

// The freestanding message formatter (see format.h for its conversions and how they differ
// from the C library's). Decimal digits of 64-bit values are formed from 16-bit pieces in
// base-10000 groups, so no 64-bit division is needed.
#include "boot/core/format.h"

#include "boot/core/utf16.h"

namespace {

// Where the text goes: bytes are stored while they fit; the position counts every byte of the
// complete text.
struct format_output {
    char* buffer;
    u64 size;
    u64 position;
};

void emit(format_output& out, char c) {
    if (out.position < out.size) out.buffer[out.position] = c;
    ++out.position;
}

// count copies of c; only the part that fits is written, so a wide field costs no more than the
// buffer.
void emit_repeated(format_output& out, char c, u64 count) {
    u64 p = out.position;
    for (; count && p < out.size; --count) out.buffer[p++] = c;
    out.position = p + count;
}

void emit_bytes(format_output& out, const char* bytes, u64 count) {
    for (u64 i = 0; i < count; ++i) emit(out, bytes[i]);
}

// A multi-byte UTF-8 character is stored whole or not at all: it goes in only when it and the
// terminator fit; otherwise a NUL takes its place, so that the text never ends in a fragment.
void emit_character(format_output& out, const char* bytes, u32 count) {
    if (count == 1) return emit(out, bytes[0]);
    if (out.position + count < out.size) {
        for (u32 i = 0; i < count; ++i) out.buffer[out.position + i] = bytes[i];
    } else if (out.position < out.size) {
        out.buffer[out.position] = '\0';
    }
    out.position += count;
}

constexpr u32 FLAG_LEFT = 1 << 0;       // "-"
constexpr u32 FLAG_PLUS = 1 << 1;       // "+"
constexpr u32 FLAG_SPACE = 1 << 2;      // " "
constexpr u32 FLAG_ALTERNATE = 1 << 3;  // "#"
constexpr u32 FLAG_ZERO = 1 << 4;       // "0"

constexpr int NO_PRECISION = -1;
constexpr int POINTER_PRECISION = 16;

struct conversion_spec {
    u32 flags;
    u64 width;
    int precision;  // NO_PRECISION or >= 0
    u32 bits;       // argument width of integer conversions: 8, 16, 32 or 64
    char kind;
};

u32 read_flags(const char** cursor) {
    u32 flags = 0;
    for (;; ++*cursor) {
        switch (**cursor) {
            case '-': flags |= FLAG_LEFT; break;
            case '+': flags |= FLAG_PLUS; break;
            case ' ': flags |= FLAG_SPACE; break;
            case '#': flags |= FLAG_ALTERNATE; break;
            case '0': flags |= FLAG_ZERO; break;
            default: return flags;
        }
    }
}

u32 read_length(const char** cursor) {
    const char* f = *cursor;
    u32 bits = 32;
    if (f[0] == 'h') {
        bits = f[1] == 'h' ? 8 : 16;
        f += bits == 8 ? 2 : 1;
    } else if (f[0] == 'l') {
        bits = 64;
        f += f[1] == 'l' ? 2 : 1;
    }
    *cursor = f;
    return bits;
}

bool is_conversion(char c) {
    switch (c) {
        case 'c': case 'd': case 'i': case 'o': case 'p': case 's': case 'u': case 'x': case 'X':
            return true;
        default:
            return false;
    }
}

// Reads the conversion directive after a "%"; false when its conversion character is not one of ours.
bool read_spec(const char** cursor, va_list* args, conversion_spec* spec) {
    spec->flags = read_flags(cursor);
    int width = format_read_number(cursor, args);
    if (width < 0) {
        spec->flags |= FLAG_LEFT;
        spec->width = 0u - u32(width);  // the magnitude, also for INT_MIN
    } else {
        spec->width = u32(width);
    }
    spec->precision = NO_PRECISION;
    if (**cursor == '.') {
        ++*cursor;
        int precision = format_read_number(cursor, args);
        spec->precision = precision < 0 ? NO_PRECISION : precision;
    }
    spec->bits = read_length(cursor);
    spec->kind = **cursor;
    if (!is_conversion(spec->kind)) return false;
    ++*cursor;
    if ((spec->flags & FLAG_LEFT) || spec->precision != NO_PRECISION) spec->flags &= ~FLAG_ZERO;
    return true;
}

void pad_before(format_output& out, const conversion_spec& spec, u64 length) {
    if (!(spec.flags & FLAG_LEFT) && spec.width > length) emit_repeated(out, ' ', spec.width - length);
}

void pad_after(format_output& out, const conversion_spec& spec, u64 length) {
    if ((spec.flags & FLAG_LEFT) && spec.width > length) emit_repeated(out, ' ', spec.width - length);
}

// ---- integers ----

constexpr u32 MAX_DIGITS = 24;  // 22 octal digits of a u64, rounded up

// Decimal digits of value, right-aligned before end; returns their number (0 for the value 0).
// 2^16 = 6 * 10^4 + 5536, 2^32 = 42 * 10^8 + 9496 * 10^4 + 7296 and
// 2^48 = 281 * 10^12 + 4749 * 10^8 + 7671 * 10^4 + 656 spread the 16-bit pieces over five
// base-10000 groups; every intermediate sum stays below 2^32.
u32 decimal_digits(char* end, u64 value) {
    u32 d0 = u32(value & 0xffff), d1 = u32(value >> 16 & 0xffff);
    u32 d2 = u32(value >> 32 & 0xffff), d3 = u32(value >> 48);
    u32 carry = format_dec4_split(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    carry = format_dec4_split(end - 4, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
    carry = format_dec4_split(end - 8, carry + 42 * d2 + 4749 * d3);
    carry = format_dec4_split(end - 12, carry + 281 * d3);
    format_dec4(end - 16, carry);
    u32 count = 20;
    while (count && end[-int(count)] == '0') --count;
    return count;
}

// Digits in base 8 or 16 (shift 3 or 4).
u32 power_of_two_digits(char* end, u64 value, u32 shift, const char* alphabet) {
    u32 count = 0;
    for (; value; value >>= shift) end[-int(++count)] = alphabet[value & ((u64(1) << shift) - 1)];
    return count;
}

struct integer_value {
    u64 magnitude;
    bool negative;
};

integer_value read_integer(va_list* args, const conversion_spec& spec) {
    if (spec.kind == 'p') return {u64(uptr(va_arg(*args, void*))), false};
    if (spec.kind == 'd' || spec.kind == 'i') {
        i64 v;
        switch (spec.bits) {
            case 8: v = i8(va_arg(*args, int)); break;
            case 16: v = i16(va_arg(*args, int)); break;
            case 32: v = va_arg(*args, int); break;
            default: v = va_arg(*args, i64); break;
        }
        return {v < 0 ? 0 - u64(v) : u64(v), v < 0};
    }
    switch (spec.bits) {
        case 8: return {u8(va_arg(*args, unsigned)), false};
        case 16: return {u16(va_arg(*args, unsigned)), false};
        case 32: return {va_arg(*args, unsigned), false};
        default: return {va_arg(*args, u64), false};
    }
}

void format_integer(format_output& out, va_list* args, const conversion_spec& spec) {
    integer_value value = read_integer(args, spec);

    char sign = 0;
    if (spec.kind == 'd' || spec.kind == 'i') {
        if (value.negative) sign = '-';
        else if (spec.flags & FLAG_PLUS) sign = '+';
        else if (spec.flags & FLAG_SPACE) sign = ' ';
    }

    char digit_space[MAX_DIGITS];
    char* end = digit_space + MAX_DIGITS;
    u32 digits;
    switch (spec.kind) {
        case 'o': digits = power_of_two_digits(end, value.magnitude, 3, "01234567"); break;
        case 'x': case 'p': digits = power_of_two_digits(end, value.magnitude, 4, "0123456789abcdef"); break;
        case 'X': digits = power_of_two_digits(end, value.magnitude, 4, "0123456789ABCDEF"); break;
        default: digits = decimal_digits(end, value.magnitude); break;
    }

    int precision = spec.precision;
    if (precision == NO_PRECISION) precision = spec.kind == 'p' ? POINTER_PRECISION : 1;
    u64 min_digits = u32(precision) > digits ? u32(precision) : digits;

    const char* prefix = "";
    if (spec.flags & FLAG_ALTERNATE) {
        if (spec.kind == 'o' && min_digits == digits) ++min_digits;
        if ((spec.kind == 'x' || spec.kind == 'p') && min_digits > 0) prefix = "0x";
        if (spec.kind == 'X' && min_digits > 0) prefix = "0X";
    }
    u64 prefix_length = prefix[0] ? 2 : 0;
    u64 sign_length = sign ? 1 : 0;

    if ((spec.flags & FLAG_ZERO) && spec.width > sign_length + prefix_length + min_digits)
        min_digits = spec.width - sign_length - prefix_length;

    u64 length = sign_length + prefix_length + min_digits;
    pad_before(out, spec, length);
    if (sign) emit(out, sign);
    emit_bytes(out, prefix, prefix_length);
    emit_repeated(out, '0', min_digits - digits);
    emit_bytes(out, end - digits, digits);
    pad_after(out, spec, length);
}

// ---- characters and strings ----

const char NULL_TEXT[] = "(null)";
constexpr int NULL_TEXT_LENGTH = sizeof NULL_TEXT - 1;

// Plain text, cut at the precision; a null pointer prints as "(null)" unless the precision is
// too small for all of it, and then as nothing.
void format_text(format_output& out, const conversion_spec& spec, const char* text) {
    if (!text) text = (spec.precision == NO_PRECISION || spec.precision >= NULL_TEXT_LENGTH) ? NULL_TEXT : "";
    // Never reads beyond the precision: the text need not be terminated within it.
    u64 length = 0;
    while ((spec.precision == NO_PRECISION || length < u64(spec.precision)) && text[length]) ++length;
    pad_before(out, spec, length);
    emit_bytes(out, text, length);
    pad_after(out, spec, length);
}

void format_string(format_output& out, va_list* args, const conversion_spec& spec) {
    format_text(out, spec, va_arg(*args, const char*));
}

// One character decoded from UTF-16 and encoded as UTF-8.
struct utf8_character {
    char bytes[4];
    u32 length;       // UTF-8 bytes
    u32 units;        // UTF-16 units consumed
};

constexpr u32 REPLACEMENT_CHARACTER = 0xfffd;

utf8_character encode_utf8(u32 cp, u32 units) {
    utf8_character c = {};
    c.units = units;
    if (cp < 0x80) {
        c.bytes[0] = char(cp);
        c.length = 1;
    } else if (cp < 0x800) {
        c.bytes[0] = char(0xc0 | cp >> 6);
        c.bytes[1] = char(0x80 | (cp & 0x3f));
        c.length = 2;
    } else if (cp < 0x10000) {
        c.bytes[0] = char(0xe0 | cp >> 12);
        c.bytes[1] = char(0x80 | (cp >> 6 & 0x3f));
        c.bytes[2] = char(0x80 | (cp & 0x3f));
        c.length = 3;
    } else {
        c.bytes[0] = char(0xf0 | cp >> 18);
        c.bytes[1] = char(0x80 | (cp >> 12 & 0x3f));
        c.bytes[2] = char(0x80 | (cp >> 6 & 0x3f));
        c.bytes[3] = char(0x80 | (cp & 0x3f));
        c.length = 4;
    }
    return c;
}

// UTF-16 text is read unit by unit at any alignment: firmware load options, printed with
// "%ls", may start at an odd address (after a device path of odd length).
u32 utf16_unit(const u8* text, u64 index) { return load_unaligned<u16>(text + 2 * index); }

// The character at text (which is not at its terminator): a surrogate pair gives one code
// point, any other surrogate the replacement character.
utf8_character next_utf16_character(const u8* text) {
    u32 unit = utf16_unit(text, 0);
    if (is_high_surrogate(unit) && is_low_surrogate(utf16_unit(text, 1)))
        return encode_utf8(surrogate_pair_code_point(unit, utf16_unit(text, 1)), 2);
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) return encode_utf8(REPLACEMENT_CHARACTER, 1);
    return encode_utf8(unit, 1);
}

// UTF-8 length of the text as far as the precision allows whole characters.
u64 utf16_text_length(const u8* text, int precision) {
    u64 length = 0;
    // With a precision, no unit beyond the counted text is read: the text need not end in a
    // NUL (the stub prints firmware load options this way).
    while ((precision == NO_PRECISION || length < u64(precision)) && utf16_unit(text, 0) != 0) {
        utf8_character c = next_utf16_character(text);
        if (precision != NO_PRECISION && length + c.length > u64(precision)) break;
        length += c.length;
        text += 2 * c.units;
    }
    return length;
}

void format_wide_string(format_output& out, va_list* args, const conversion_spec& spec) {
    const u8* text = reinterpret_cast<const u8*>(va_arg(*args, const u16*));
    if (!text) return format_text(out, spec, nullptr);
    u64 length = utf16_text_length(text, spec.precision);
    pad_before(out, spec, length);
    for (u64 done = 0; done < length;) {
        utf8_character c = next_utf16_character(text);
        emit_character(out, c.bytes, c.length);
        done += c.length;
        text += 2 * c.units;
    }
    pad_after(out, spec, length);
}

void format_character(format_output& out, va_list* args, const conversion_spec& spec) {
    int value = va_arg(*args, int);
    utf8_character c;
    if (spec.bits == 64) {
        u32 unit = u16(value);
        c = encode_utf8(is_high_surrogate(unit) || is_low_surrogate(unit) ? REPLACEMENT_CHARACTER : unit, 1);
    } else {
        c = {{char(value)}, 1, 1};
    }
    pad_before(out, spec, c.length);
    emit_character(out, c.bytes, c.length);
    pad_after(out, spec, c.length);
}

}  // namespace

int format_read_number(const char** cursor, va_list* args) {
    const char* f = *cursor;
    if (*f == '*') {
        *cursor = f + 1;
        return va_arg(*args, int);
    }
    u32 value = 0;  // wraps rather than overflows on absurd digit strings
    for (; *f >= '0' && *f <= '9'; ++f) value = value * 10 + u32(*f - '0');
    *cursor = f;
    return int(value);
}

void format_dec4(char* end, u32 value) {
    end[-1] = char('0' + value % 10);
    end[-2] = char('0' + value / 10 % 10);
    end[-3] = char('0' + value / 100 % 10);
    end[-4] = char('0' + value / 1000);
}

u32 format_dec4_split(char* end, u32 value) {
    u32 quotient = value / 10000;
    format_dec4(end, value - quotient * 10000);
    return quotient;
}

extern "C" int vsnprintf(char* buffer, u64 size, const char* format, va_list args) {
    format_output out = {buffer, size, 0};
    va_list ap;
    va_copy(ap, args);
    for (const char* f = format; *f;) {
        if (*f != '%') {
            emit(out, *f++);
            continue;
        }
        if (f[1] == '%') {
            emit(out, '%');
            f += 2;
            continue;
        }
        ++f;
        conversion_spec spec;
        if (!read_spec(&f, &ap, &spec)) break;
        switch (spec.kind) {
            case 'c': format_character(out, &ap, spec); break;
            case 's':
                if (spec.bits == 64) format_wide_string(out, &ap, spec);
                else format_string(out, &ap, spec);
                break;
            default: format_integer(out, &ap, spec); break;
        }
    }
    va_end(ap);
    if (size > 0) buffer[out.position < size ? out.position : size - 1] = '\0';
    return int(out.position);
}

extern "C" int snprintf(char* buffer, u64 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

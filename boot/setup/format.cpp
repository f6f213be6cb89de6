// The setup's formatted printing: setup_vsprintf and its two callers. Integer arguments are
// 32-bit; "h" cuts them to 16 bits.
#include "boot/setup/setup.h"

namespace {

constexpr int FLAG_LEFT = 0x01;     // "-"
constexpr int FLAG_PLUS = 0x02;     // "+"
constexpr int FLAG_SPACE = 0x04;    // " "
constexpr int FLAG_SPECIAL = 0x08;  // "#"
constexpr int FLAG_ZERO = 0x10;     // "0"
// Set by the conversion letter rather than a flag character: d and i set this one, x sets
// FLAG_LOWER.
constexpr int FLAG_SIGNED = 0x20;
constexpr int FLAG_LOWER = 0x40;

// setup_printf's buffer. It lives in the zero-initialised data, not on the stack: the stack
// keeps only 0x400 bytes free below its top, and the heap ends there.
constexpr int SETUP_PRINTF_BUFFER = 1024;
// Shared by all setup_printf calls, so each message overwrites the one before.
char printf_buffer[SETUP_PRINTF_BUFFER];

// Output with an optional end: bytes beyond it are counted but not stored.
struct sink {
    char* at;
    char* end;  // null: unbounded
    // Keeps rising after the output is full, so it gives the length the whole text would have had.
    int count;

    void put(char c) {
        if (!end || at < end) *at++ = c;
        ++count;
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the caller's format pointer past the digits, leaving it on the first character that is not
// one.
int read_number(const char** format) {
    int n = 0;
    while (is_digit(**format)) n = n * 10 + (*(*format)++ - '0');
    return n;
}

// Width is spent step by step: sign, prefix and digits are subtracted first, and what remains is
// padding. For "%+05d" and 42 it goes 5, 4, then 2, giving "+0042".
void put_number(sink& out, u32 value, int base, int width, int precision, int flags) {
    const char* digits = (flags & FLAG_LOWER) ? "0123456789abcdef" : "0123456789ABCDEF";
    if (flags & FLAG_LEFT) flags &= ~FLAG_ZERO;
    char fill = (flags & FLAG_ZERO) ? '0' : ' ';

    char sign = 0;
    if (flags & FLAG_SIGNED) {
        if (i32(value) < 0) {
            sign = '-';
            // Unsigned negation also holds for the lowest value: 0x80000000 stays as it is and
            // prints as 2147483648 after the minus sign.
            value = 0u - value;
        } else if (flags & FLAG_PLUS) {
            sign = '+';
        } else if (flags & FLAG_SPACE) {
            sign = ' ';
        }
    }
    if (sign) --width;
    if (flags & FLAG_SPECIAL) width -= base == 16 ? 2 : base == 8 ? 1 : 0;

    // Digits are stored lowest first and printed backwards. The longest case, 32 bits in octal,
    // takes 11.
    char text[32];
    int n = 0;
    // The test comes last so that 0 still yields one digit.
    do {
        text[n++] = digits[value % u32(base)];
        value /= u32(base);
    } while (value != 0);
    // From here precision is the number of digits to print, with leading zeros making up the
    // difference to n.
    if (precision < n) precision = n;
    width -= precision;

    // Space padding goes before the sign and prefix, zero padding after them. A loop that has run
    // leaves width negative, so the later padding loops print nothing.
    if (!(flags & (FLAG_ZERO | FLAG_LEFT)))
        while (width-- > 0) out.put(' ');
    if (sign) out.put(sign);
    if (flags & FLAG_SPECIAL) {
        if (base == 8) {
            out.put('0');
        } else if (base == 16) {
            out.put('0');
            out.put((flags & FLAG_LOWER) ? 'x' : 'X');
        }
    }
    if (!(flags & FLAG_LEFT))
        while (width-- > 0) out.put(fill);
    while (n < precision--) out.put('0');
    while (n-- > 0) out.put(text[n]);
    while (width-- > 0) out.put(' ');
}

// The first loop leaves width below length, so the last one pads only when FLAG_LEFT skipped the
// first.
void put_padded_text(sink& out, const char* text, int length, int width, int flags) {
    if (!(flags & FLAG_LEFT))
        while (length < width--) out.put(' ');
    for (int i = 0; i < length; ++i) out.put(text[i]);
    while (length < width--) out.put(' ');
}

int format_into(sink& out, const char* format, va_list args) {
    for (; *format; ++format) {
        if (*format != '%') {
            out.put(*format);
            continue;
        }
        int flags = 0;
        // The first step passes the percent sign. The loop stops on the first character that is
        // not a flag, which the width parsing then reads.
        for (bool more = true; more;) {
            switch (*++format) {
            case '-': flags |= FLAG_LEFT; break;
            case '+': flags |= FLAG_PLUS; break;
            case ' ': flags |= FLAG_SPACE; break;
            case '#': flags |= FLAG_SPECIAL; break;
            case '0': flags |= FLAG_ZERO; break;
            default: more = false;
            }
        }

        int width = -1;
        if (is_digit(*format)) {
            width = read_number(&format);
        } else if (*format == '*') {
            ++format;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= FLAG_LEFT;
            }
        }

        // -1 means no precision was given, which leaves strings uncut; a negative one from an
        // argument becomes 0 instead.
        int precision = -1;
        if (*format == '.') {
            ++format;
            if (is_digit(*format)) {
                precision = read_number(&format);
            } else if (*format == '*') {
                ++format;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0) precision = 0;
        }

        char qualifier = 0;
        // Only h matters later; l and L are just skipped.
        if (*format == 'h' || *format == 'l' || *format == 'L') qualifier = *format++;

        int base = 10;
        switch (*format) {
        case 'c': {
            char c = char(va_arg(args, int));
            put_padded_text(out, &c, 1, width, flags);
            // Continues the outer loop, bypassing the integer code below the switch.
            continue;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            // With a precision, no byte beyond it is read, so the text then needs no terminator.
            int length = int(strnlen(text, precision < 0 ? 0x7fffffff : size_t(precision)));
            put_padded_text(out, text, length, width, flags);
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= FLAG_ZERO;
            }
            put_number(out, u32(uptr(va_arg(args, void*))), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = out.count;
            continue;
        case '%':
            out.put('%');
            continue;
        case 'o': base = 8; break;
        case 'x': flags |= FLAG_LOWER; [[fallthrough]];
        case 'X': base = 16; break;
        case 'd':
        case 'i': flags |= FLAG_SIGNED; break;
        case 'u': break;
        default:
            // Not a conversion: the percent sign, then the character (none at the very end).
            out.put('%');
            // At the end of the format, stepping back lets the loop's own increment land on the
            // terminator again instead of passing it.
            if (*format)
                out.put(*format);
            else
                --format;
            continue;
        }

        u32 value = va_arg(args, u32);
        // For 0xffff, "%hd" prints -1 and "%hu" prints 65535.
        if (qualifier == 'h') value = (flags & FLAG_SIGNED) ? u32(i32(i16(value))) : u32(u16(value));
        put_number(out, value, base, width, precision, flags);
    }
    return out.count;
}

}  // namespace

// Nothing limits the output, so the caller's buffer must hold the whole text and its terminator,
// which the returned count leaves out.
int setup_vsprintf(char* buffer, const char* format, va_list args) {
    sink out = {buffer, nullptr, 0};
    int count = format_into(out, format, args);
    *out.at = 0;
    return count;
}

int setup_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = setup_vsprintf(buffer, format, args);
    va_end(args);
    return count;
}

int setup_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Bounded: a message longer than the buffer is cut, never written beyond it.
    sink out = {printf_buffer, printf_buffer + SETUP_PRINTF_BUFFER - 1, 0};
    format_into(out, format, args);
    va_end(args);
    *out.at = 0;
    setup_puts(printf_buffer);
    // The bytes stored, at most 1023, not the full length that format_into counts.
    return int(out.at - printf_buffer);
}

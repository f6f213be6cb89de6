// Firmware console output and the stub's levelled messages (efi_console.h).
#include "efi_stub/efi_console.h"

#include <stdarg.h>

#include "boot/core/format.h"
#include "efi_stub/efi_services.h"

i32 efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;

namespace {

constexpr char EFI_LOG_PREFIX[] = "EFI stub: ";
constexpr char EFI_LOG_TRUNCATED[] = "[Message truncated]\n";

// A flush happens once more than this many units are pending; one character adds at most two
// (a carriage return and line feed, or a surrogate pair), so the buffer never overflows.
constexpr int FLUSH_AFTER_UNITS = EFI_CONSOLE_UNITS - 3;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// Number of leading one bits of a lead byte (0 to 8).
int leading_ones(u8 byte) {
    int n = 0;
    while (n < 8 && (byte & (0x80 >> n)) != 0) n++;
    return n;
}

bool is_continuation(u8 byte) { return (byte & 0xc0) == 0x80; }

// Decodes the sequence of length bytes at text into *code_point; false when it is not valid
// UTF-8 (a missing continuation byte, over 0x10ffff, a surrogate or an over-long form).
bool decode_sequence(const u8* text, int length, u32* code_point) {
    constexpr u32 SHORTEST_FROM[5] = {0, 0, 0x80, 0x800, 0x10000};
    u32 cp = text[0] & (0x7f >> length);
    for (int i = 1; i < length; i++) {
        if (!is_continuation(text[i])) return false;
        cp = cp << 6 | (text[i] & 0x3f);
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp < SHORTEST_FROM[length]) return false;
    *code_point = cp;
    return true;
}

}  // namespace

void efi_output_string(const CHAR16* text) { (void)efi_text_output_string(efi_con_out(), text); }

void efi_console_write(const char* text) {
    CHAR16 units[EFI_CONSOLE_UNITS];
    int pending = 0;
    auto* s = reinterpret_cast<const u8*>(text);

    while (*s != 0) {
        if (*s == '\n') units[pending++] = 0x000d;

        int length = leading_ones(*s);
        u32 cp;
        if (length >= 2 && length <= 4 && decode_sequence(s, length, &cp)) {
            if (cp <= 0xffff) {
                units[pending++] = CHAR16(cp);
            } else {
                units[pending++] = CHAR16(0xd800 + ((cp - 0x10000) >> 10));
                units[pending++] = CHAR16(0xdc00 + (cp & 0x3ff));
            }
            s += length;
        } else {
            units[pending++] = CHAR16(*s);
            s++;
        }

        if (*s == 0 || pending > FLUSH_AFTER_UNITS) {
            units[pending] = 0;
            efi_output_string(units);
            pending = 0;
        }
    }
}

namespace {

int efi_vlog(const char* format, va_list args) {
    int level = -1;
    bool marked = format[0] == EFI_LOG_MARK;
    if (marked && is_level_digit(format[1])) level = format[1] - '0';

    if (efi_log_threshold <= level) return 0;
    if (level != -1) efi_console_write(EFI_LOG_PREFIX);
    if (marked && (is_level_digit(format[1]) || format[1] == 'c')) format += 2;

    char message[EFI_LOG_BUFFER_SIZE];
    int n = vsnprintf(message, sizeof message, format, args);
    efi_console_write(message);
    if (n > int(EFI_LOG_BUFFER_SIZE) - 1) {
        efi_console_write(EFI_LOG_TRUNCATED);
        return -1;
    }
    return n;
}

}  // namespace

int efi_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = efi_vlog(format, args);
    va_end(args);
    return n;
}

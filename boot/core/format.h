// The message formatter shared by the unpacker (boot_fatal_format) and the EFI stub: a small,
// freestanding vsnprintf/snprintf. Like the string routines it keeps the standard names in the
// image and is renamed boot_vsnprintf / boot_snprintf in host builds (see string.h).
//
// Conversions: c d i o p s u x X, with "%%"; flags - + space # 0; width and precision as
// digits or "*"; length modifiers hh h l ll; "%ls" and "%lc" take UTF-16 text and print UTF-8.
// Where it differs from the C library's formatter:
//  - any other conversion character (z j t L q e f g n ..., a "%" after flags, width or
//    precision as in "%5%", or the NUL after a final "%") ends
//    all formatting: nothing of it or after it is emitted, and the result counts only what came
//    before;
//  - "%#x" and "%#X" of 0 print "0x0" / "0X0" (the prefix appears whenever digits do);
//  - "%p" prints the pointer as hexadecimal digits with a precision of 16 when none is given and
//    without "0x" unless "#" is given; a null pointer prints as zeros;
//  - "%s" of a null pointer prints "(null)" when no precision is given or it is at least 6,
//    and nothing otherwise;
//  - the flags "+", " ", "#" and "0" have no effect on c and s; the precision has none on c
//    and lc;
//  - "%ls" converts UTF-16 (not wchar_t): a lone surrogate becomes U+FFFD; the precision counts
//    UTF-8 bytes and never cuts a character; a multi-byte character that does not fit in the
//    buffer together with the terminator is not stored in part: a NUL takes its first byte's
//    place;
//  - the result is the length of the complete text as an int; there is no error result.
#pragma once

#include <stdarg.h>

#include "boot/core/string.h"
#include "include/types.h"

extern "C" {
int BOOT_LIBC(vsnprintf)(char* buffer, u64 size, const char* format, va_list args);
int BOOT_LIBC(snprintf)(char* buffer, u64 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
}

#if BOOT_HOSTED && BOOT_RENAME_LIBC
#define vsnprintf boot_vsnprintf
#define snprintf boot_snprintf
#endif

// Helpers of the formatter, exposed for their tests.
// A decimal number at *cursor (the cursor moves past it), or for "*" the next int argument (the
// cursor moves past the "*"); 0 when neither is there.
int format_read_number(const char** cursor, va_list* args);
// Writes the four decimal digits of value (below 10000), leading zeros included, just before end.
void format_dec4(char* end, u32 value);
// Writes value mod 10000 as four digits just before end and returns value / 10000.
u32 format_dec4_split(char* end, u32 value);

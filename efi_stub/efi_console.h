// The stub's messages: efi_log with its level mark and threshold, and the firmware console
// writer that turns UTF-8 text into the UTF-16 strings of ConOut's OutputString. Messages are
// formatted by the shared vsnprintf (boot/core/format.h).
//
// A message text may open with EFI_LOG_MARK and one level digit; the string prefixes below
// give that mark for literal concatenation: efi_log(EFI_LOG_ERR "ERROR: ...\n"). A levelled
// message prints, after "EFI stub: ", only while efi_log_threshold is above its level; a text
// without the mark always prints, without the prefix.
#pragma once

#include "include/efi/base.h"
#include "include/types.h"

constexpr char EFI_LOG_MARK = 0x01;

constexpr int EFI_LOG_LEVEL_ERROR = 3;
constexpr int EFI_LOG_LEVEL_WARNING = 4;
constexpr int EFI_LOG_LEVEL_INFO = 6;
constexpr int EFI_LOG_LEVEL_DEBUG = 7;

#define EFI_LOG_ERR "\x01" "3"
#define EFI_LOG_WARN "\x01" "4"
#define EFI_LOG_INFO "\x01" "6"
#define EFI_LOG_DEBUG "\x01" "7"
// A continuation of an earlier message: the mark is removed, the text always prints.
#define EFI_LOG_CONT "\x01" "c"

constexpr i32 EFI_LOG_THRESHOLD_DEFAULT = 7;
constexpr i32 EFI_LOG_THRESHOLD_QUIET = 4;   // option "quiet"
constexpr i32 EFI_LOG_THRESHOLD_DEBUG = 10;  // item "debug" of the option "efi"

// Written only by the option parser.
extern i32 efi_log_threshold;

// One formatted message is cut at this many bytes (plus the NUL).
constexpr u64 EFI_LOG_BUFFER_SIZE = 256;
// UTF-16 units collected before each OutputString call, the NUL included.
constexpr int EFI_CONSOLE_UNITS = 128;

// Formats and prints one message. Returns the formatted length when printed completely, 0 when
// the threshold filtered it out, -1 when it was cut (after printing "[Message truncated]\n").
int efi_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes UTF-8 text to the firmware console: no prefix, no newline added; each "\n" goes out
// as carriage return and line feed. Bytes that do not form a valid shortest-form sequence of
// a code point up to U+10FFFF (surrogates excluded) go out one unit each, with their own value.
void efi_console_write(const char* text);

// One OutputString(ConOut, text) call; the status is ignored (a failing console loses text).
void efi_output_string(const CHAR16* text);

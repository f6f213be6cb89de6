// The kernel command line: the lookups every option reader uses (value of a word name=value,
// presence of a bare word) and the small parsers the option code builds on. The lookups only
// read the command line; split_next_param writes NULs into its text, so callers hand it a copy.
#pragma once

#include "include/types.h"

// Byte classes of the Latin-1 character set, one mask per byte value. Every reader in the
// image tests only CHAR_CLASS_SPACE.
constexpr u8 CHAR_CLASS_UPPER = 0x01;
constexpr u8 CHAR_CLASS_LOWER = 0x02;
constexpr u8 CHAR_CLASS_DIGIT = 0x04;
constexpr u8 CHAR_CLASS_CONTROL = 0x08;
constexpr u8 CHAR_CLASS_PUNCT = 0x10;
constexpr u8 CHAR_CLASS_SPACE = 0x20;        // 0x09-0x0d, 0x20, 0xa0
constexpr u8 CHAR_CLASS_HEX = 0x40;          // the hex letters only; digits carry CHAR_CLASS_DIGIT
constexpr u8 CHAR_CLASS_HARD_SPACE = 0x80;   // 0x20, 0xa0
extern const u8 char_class_table[256];

// The lookups never read at or beyond the command line's address rounded down to 16 bytes
// plus this many bytes, and stop earlier at the NUL.
constexpr u64 CMDLINE_SCAN_WINDOW = 0x10000;

// Physical address of the active boot_info_page's command line; 0 = none.
u64 boot_cmdline_address();

// Length of the value of the last word name=value (the buffer holds its first size - 1 bytes
// and a NUL), or -1 when no word matches or the address is 0 (buffer untouched then).
int cmdline_option_value_at(u64 cmdline, const char* name, char* buffer, int size);
// 1 + offset of the first word equal to name, 0 when there is none, -1 when the address is 0.
int cmdline_has_option_at(u64 cmdline, const char* name);
// The same on the active command line, read from active_boot_info on every call.
int cmdline_option_value(const char* name, char* buffer, int size);
int cmdline_has_option(const char* name);

// First byte of text that is not of class CHAR_CLASS_SPACE.
char* skip_whitespace(const char* text);
// Splits the parameter at text (quotes honoured) into *param and *value (null without "=");
// returns the start of the next parameter, or the terminating NUL.
char* split_next_param(char* text, char** param, char** value);
// True when the comma-separated list has an element equal to item.
bool list_has_item(const char* list, const char* item);
// A number (base 0) with an optional suffix K, M, G, T, P or E (either case) that shifts it
// left by 10, 20, ... 60 bits, wrapping; *end (when given) receives the first byte not consumed.
u64 parse_size_suffix(const char* text, const char** end);

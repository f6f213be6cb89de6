// Freestanding memory and string routines of the image, and the number parsers of the option
// code. In the image they carry their standard names (the compiler and zstd call memcpy,
// memmove and memset by name). In host builds the same code is compiled under the prefix
// "boot_" so that it never replaces the C library's routines; logic sources are compiled with
// BOOT_RENAME_LIBC, which maps the standard names onto the prefixed ones, so the logic reads
// the same in both builds. Test code calls the prefixed names directly.
#pragma once

#include "include/types.h"

#if BOOT_HOSTED
#define BOOT_LIBC(name) boot_##name
#else
#define BOOT_LIBC(name) name
#endif

extern "C" {
void* BOOT_LIBC(memcpy)(void* dest, const void* src, u64 n);
void* BOOT_LIBC(memmove)(void* dest, const void* src, u64 n);
void* BOOT_LIBC(memset)(void* dest, int c, u64 n);
int BOOT_LIBC(memcmp)(const void* a, const void* b, u64 n);
int BOOT_LIBC(strcmp)(const char* a, const char* b);
int BOOT_LIBC(strncmp)(const char* a, const char* b, u64 n);
u64 BOOT_LIBC(strnlen)(const char* s, u64 max);
u64 BOOT_LIBC(strlen)(const char* s);
char* BOOT_LIBC(strstr)(const char* haystack, const char* needle);
char* BOOT_LIBC(strchr)(const char* s, int c);
}

#if BOOT_HOSTED && BOOT_RENAME_LIBC
#define memcpy boot_memcpy
#define memmove boot_memmove
#define memset boot_memset
#define memcmp boot_memcmp
#define strcmp boot_strcmp
#define strncmp boot_strncmp
#define strnlen boot_strnlen
#define strlen boot_strlen
#define strstr boot_strstr
#define strchr boot_strchr
#endif

// Unchecked parse: base 0 (automatic), or 2..16; wraps modulo 2^64; *end (when given) receives
// the first byte not consumed.
u64 parse_unsigned(const char* text, const char** end, u32 base);
// Checked parse: 0 with *result set, -ERR_INVAL (no digits, junk after them), -ERR_RANGE.
[[nodiscard]] int parse_u64_checked(const char* text, u32 base, u64* result);
[[nodiscard]] int parse_ulong_checked(const char* text, u32 base, u64* result);

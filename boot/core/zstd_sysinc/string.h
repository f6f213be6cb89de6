/* The image has no C library: this stands in for <string.h> where zstd's xxhash.h includes
 * it, declaring the image's own routines (boot/core/string.cpp). */
#ifndef BOOT_ZSTD_SYSINC_STRING_H
#define BOOT_ZSTD_SYSINC_STRING_H
#include <stddef.h>
void* memcpy(void* dest, const void* src, size_t n);
void* memmove(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
#endif

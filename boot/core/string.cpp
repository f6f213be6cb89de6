// Freestanding memory and string routines and the number parsers. Named as the C library's in
// the image; renamed with the prefix "boot_" in host builds (see string.h).
#include "boot/core/string.h"

#include "boot/core/console.h"

namespace {

// Forward copy: eight-byte words from the lowest address up, then the remaining bytes.
void copy_forward(u8* d, const u8* s, u64 n) {
    for (; n >= 8; n -= 8, d += 8, s += 8) {
        u64 word;
        __builtin_memcpy(&word, s, 8);
        __builtin_memcpy(d, &word, 8);
    }
    while (n--) *d++ = *s++;
}

void copy_backward_bytes(u8* d, const u8* s, u64 n) {
    while (n--) d[n] = s[n];
}

// True when dest lies above src inside the source region, where a forward copy would read
// bytes it has already overwritten.
bool dest_inside_source(const void* dest, const void* src, u64 n) {
    uptr d = reinterpret_cast<uptr>(dest), s = reinterpret_cast<uptr>(src);
    return d > s && d - s < n;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

bool is_hex_digit(char c) { return digit_value(c) < 16; }

// Base selection shared by both parsers; returns the base and advances *text past a prefix.
u32 select_base(const char** text, u32 base) {
    const char* t = *text;
    bool hex_prefix = t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    if (base == 0) {
        if (hex_prefix && is_hex_digit(t[2])) {
            *text = t + 2;
            return 16;
        }
        return t[0] == '0' ? 8 : 10;
    }
    if (base == 16 && hex_prefix) *text = t + 2;
    return base;
}

}  // namespace

extern "C" {

void* memmove(void* dest, const void* src, u64 n) {
    if (dest_inside_source(dest, src, n))
        copy_backward_bytes(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
    else
        copy_forward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
    return dest;
}

void* memcpy(void* dest, const void* src, u64 n) {
    if (dest_inside_source(dest, src, n)) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        return memmove(dest, src, n);
    }
    copy_forward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
    return dest;
}

void* memset(void* dest, int c, u64 n) {
    u8* d = static_cast<u8*>(dest);
    u8 b = u8(c);
    if (n & 1) *d++ = b;
    for (n >>= 1; n; --n, d += 2) {
        d[0] = b;
        d[1] = b;
    }
    return dest;
}

int memcmp(const void* a, const void* b, u64 n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

int strcmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        u8 x = u8(*a), y = u8(*b);
        if (x != y || x == 0) return int(x) - int(y);
    }
}

int strncmp(const char* a, const char* b, u64 n) {
    for (; n; --n, ++a, ++b) {
        u8 x = u8(*a), y = u8(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

u64 strnlen(const char* s, u64 max) {
    u64 n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

u64 strlen(const char* s) {
    u64 n = 0;
    while (s[n]) ++n;
    return n;
}

char* strstr(const char* haystack, const char* needle) {
    u64 needle_length = strlen(needle);
    if (needle_length == 0) return const_cast<char*>(haystack);
    u64 remaining = strlen(haystack);
    for (; remaining >= needle_length; ++haystack, --remaining)
        if (memcmp(haystack, needle, needle_length) == 0) return const_cast<char*>(haystack);
    return nullptr;
}

char* strchr(const char* s, int c) {
    char wanted = char(c);
    for (;; ++s) {
        if (*s == wanted) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

}  // extern "C"

u64 parse_unsigned(const char* text, const char** end, u32 base) {
    base = select_base(&text, base);
    u64 value = 0;
    for (int d; (d = digit_value(*text)) < int(base); ++text) value = value * base + u64(d);
    if (end) *end = text;
    return value;
}

int parse_u64_checked(const char* text, u32 base, u64* result) {
    if (*text == '+') ++text;
    base = select_base(&text, base);
    u64 value = 0;
    bool overflow = false;
    int digits = 0;
    for (int d; (d = digit_value(*text)) < int(base); ++text, ++digits) {
        // Below 2^60 one more digit of any base up to 16 cannot overflow.
        if (value > (u64(1) << 60) - 1 && value > (~u64(0) - u64(d)) / base) overflow = true;
        value = value * base + u64(d);
    }
    if (overflow) return -ERR_RANGE;
    if (digits == 0) return -ERR_INVAL;
    if (*text == '\n') ++text;
    if (*text != 0) return -ERR_INVAL;
    *result = value;
    return 0;
}

int parse_ulong_checked(const char* text, u32 base, u64* result) { return parse_u64_checked(text, base, result); }

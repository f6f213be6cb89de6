// Freestanding memory and string routines and the number parsers. Named as the C library's in
// the image; renamed with the prefix "boot_" in host builds (see string.h).
#include "boot/core/string.h"

#include "boot/core/console.h"
#include "include/text_number.h"

namespace {

// The copies and the fill move eight-byte words, four to a step, so that long runs (the
// decompressor's literal and raw blocks, its run-length blocks, the kernel's segments) cost a
// few instructions per 32 bytes without SSE; only the last n mod 8 bytes move singly. Words
// are loaded and stored unaligned: x86 allows it, and an aligned head would have to be
// written before the loop, which for an overlapping copy clobbers source bytes not yet read.
u64 load_word(const u8* p) {
    u64 word;
    __builtin_memcpy(&word, p, 8);
    return word;
}

void store_word(u8* p, u64 word) { __builtin_memcpy(p, &word, 8); }

// Ascending: every word is loaded before any byte at or above it is stored, so the copy is
// right whenever dest lies below src (overlapping or not) or outside the source region.
void copy_forward(u8* d, const u8* s, u64 n) {
    for (; n >= 32; n -= 32, d += 32, s += 32) {
        u64 w0 = load_word(s), w1 = load_word(s + 8), w2 = load_word(s + 16), w3 = load_word(s + 24);
        store_word(d, w0);
        store_word(d + 8, w1);
        store_word(d + 16, w2);
        store_word(d + 24, w3);
    }
    for (; n >= 8; n -= 8, d += 8, s += 8) store_word(d, load_word(s));
    while (n--) *d++ = *s++;
}

// Descending, the mirror image: right when dest lies above src inside the source region.
void copy_backward(u8* d, const u8* s, u64 n) {
    for (; n >= 32; n -= 32) {
        u64 w3 = load_word(s + n - 8), w2 = load_word(s + n - 16), w1 = load_word(s + n - 24),
            w0 = load_word(s + n - 32);
        store_word(d + n - 8, w3);
        store_word(d + n - 16, w2);
        store_word(d + n - 24, w1);
        store_word(d + n - 32, w0);
    }
    for (; n >= 8; n -= 8) store_word(d + n - 8, load_word(s + n - 8));
    while (n--) d[n] = s[n];
}

// The fill has no overlap to mind: one unaligned word at each end, aligned words between.
void fill(u8* d, u8 b, u64 n) {
    if (n < 8) {
        while (n--) *d++ = b;
        return;
    }
    const u64 word = u64(b) * 0x0101010101010101;
    u8* const end = d + n;
    store_word(d, word);
    store_word(end - 8, word);
    u8* p = d + (8 - (reinterpret_cast<uptr>(d) & 7));
    u8* const aligned_end = end - (reinterpret_cast<uptr>(end) & 7);
    for (; aligned_end - p >= 32; p += 32) {
        store_word(p, word);
        store_word(p + 8, word);
        store_word(p + 16, word);
        store_word(p + 24, word);
    }
    for (; p < aligned_end; p += 8) store_word(p, word);
}

// True when dest lies above src inside the source region, where a forward copy would read
// bytes it has already overwritten.
bool dest_inside_source(const void* dest, const void* src, u64 n) {
    uptr d = reinterpret_cast<uptr>(dest), s = reinterpret_cast<uptr>(src);
    return d > s && d - s < n;
}

}  // namespace

extern "C" {

void* memmove(void* dest, const void* src, u64 n) {
    if (dest_inside_source(dest, src, n))
        copy_backward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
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
    fill(static_cast<u8*>(dest), u8(c), n);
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

u64 parse_unsigned(const char* text, const char** end, u32 base) { return text_number(text, end, base); }

int parse_u64_checked(const char* text, u32 base, u64* result) {
    if (*text == '+') ++text;
    base = text_number_base(&text, base);
    u64 value = 0;
    bool overflow = false;
    int digits = 0;
    for (u32 d; (d = text_digit_value(*text)) < base; ++text, ++digits) {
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

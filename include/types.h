// Fixed-width integer names used by every environment of the image (16-bit setup, 32/64-bit
// entry, 64-bit image, EFI stub) and by the host tools and tests. Only compiler-provided
// freestanding headers are used, so this compiles with -nostdinc as well as on the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using uptr = uintptr_t;

// Error numbers returned by failed steps (negative in results).
constexpr int ERR_IO = 5;
constexpr int ERR_NOMEM = 12;
constexpr int ERR_INVAL = 22;
constexpr int ERR_RANGE = 34;
constexpr int ERR_NODATA = 61;
constexpr int ERR_NOTSUPP = 95;

constexpr u64 SZ_4K = 0x1000;
constexpr u64 SZ_2M = 0x200000;
constexpr u64 SZ_1G = 0x40000000;

// Loads and stores at any alignment (firmware tables, relocation targets, ELF fields): the
// compiler turns the fixed-size copies into plain moves.
template <typename T>
inline T load_unaligned(const void* p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void store_unaligned(void* p, T v) {
    __builtin_memcpy(p, &v, sizeof v);
}

constexpr u64 align_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
constexpr u64 align_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }

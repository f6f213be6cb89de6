// UTF-16 surrogates: the two halves of a pair and the code point they make together.
#pragma once

#include "include/types.h"

constexpr bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit < 0xdc00; }
constexpr bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit < 0xe000; }
// The code point of a high surrogate followed by a low one.
constexpr u32 surrogate_pair_code_point(u32 high, u32 low) { return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00); }
static_assert(surrogate_pair_code_point(0xd83d, 0xde00) == 0x1f600);

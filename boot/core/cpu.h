// Processor identification (a table of CPUID feature words, gathered once) and the formatted
// fatal halt.
#pragma once

#include "include/types.h"

// Feature N is bit N mod 32 of feature_words[N / 32]. The words that the gathering fills:
//   0: leaf 1 EDX (bit 0 also set by the FPU probe)   1: leaf 0x80000001 EDX
//   4: leaf 1 ECX                                      6: leaf 0x80000001 ECX
//   8: only bit 4, from leaf 0x8000001f EBX bit 31    16: leaf 7 subleaf 0 ECX
// All other words stay zero.
constexpr u32 CPU_FEATURE_WORDS = 22;

struct cpu_feature_table {
    u32 feature_words[CPU_FEATURE_WORDS];
    bool cpu_info_ready;
};

// Zero (not ready) when the image starts; filled by the first cpu_feature_present.
extern cpu_feature_table cpu_info;

constexpr u32 CPU_FEATURE_FPU = 0;                     // leaf 1 EDX bit 0
constexpr u32 CPU_FEATURE_TSC = 4;                     // leaf 1 EDX bit 4: time-stamp counter
constexpr u32 CPU_FEATURE_RDRAND = 4 * 32 + 30;        // leaf 1 ECX bit 30
constexpr u32 CPU_FEATURE_8000001F_EBX_BIT31 = 8 * 32 + 4;
static_assert(CPU_FEATURE_RDRAND == 158 && CPU_FEATURE_8000001F_EBX_BIT31 == 260);

// Raw CPUID for leaves the table does not keep.
void cpuid_subleaf(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

// Fills cpu_info the first time; later calls return at once.
void cpu_gather_features();

// True when the processor has the feature (numbers 0 to 703; any other number reads as absent).
bool cpu_feature_present(u32 feature);

// boot_fatal with a format (vsnprintf's conversions) into a 1024-byte buffer. One line feed at
// the very end of a message that fit is dropped, since boot_fatal frames the text itself.
[[noreturn]] void boot_fatal_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

constexpr u32 FATAL_FORMAT_BUFFER_SIZE = 1024;

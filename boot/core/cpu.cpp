// Processor identification and the formatted fatal halt.
#include "boot/core/cpu.h"

#include <stdarg.h>

#include "boot/core/console.h"
#include "boot/core/format.h"
#include "boot/hw/hw.h"
#include "include/x86.h"

cpu_feature_table cpu_info;

namespace {

// Software that can toggle RFLAGS.ID can execute CPUID (Intel SDM vol. 1, 3.4.3.3).

// Intel SDM vol. 1, 8.1.5 and 8.7: after FNINIT a present FPU shows a clear status word and a
// control word whose exception masks (bits 0-5) are set; bit 12 reads as 0 on an x87.
constexpr u16 FPU_STORE_PRESET = 0xffff;
constexpr u16 FPU_CONTROL_PROBE_MASK = 0x103f;
constexpr u16 FPU_CONTROL_AFTER_INIT = 0x003f;

// A maximum leaf above these limits is not believed (the leaves themselves: include/x86.h).
constexpr u32 CPUID_STANDARD_LEAF_LIMIT = 0xffff;
constexpr u32 CPUID_EXTENDED_LEAF_LIMIT = 0x8000ffff;

// Table words filled from CPUID.
constexpr u32 WORD_LEAF1_EDX = 0;
constexpr u32 WORD_EXT1_EDX = 1;
constexpr u32 WORD_LEAF1_ECX = 4;
constexpr u32 WORD_EXT1_ECX = 6;
constexpr u32 WORD_LEAF7_ECX = 16;

constexpr u32 CPU_FEATURE_COUNT = CPU_FEATURE_WORDS * 32;

void set_feature(u32 feature) { cpu_info.feature_words[feature / 32] |= u32(1) << (feature % 32); }

cpuid_result cpuid(u32 leaf) { return hw_cpuid(leaf, 0); }

void probe_fpu() {
    u64 cr0 = hw_read_cr0();
    if (cr0 & (CR0_EM | CR0_TS)) hw_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    hw_fninit();
    u16 status = FPU_STORE_PRESET, control = FPU_STORE_PRESET;
    hw_fnstsw(&status);
    hw_fnstcw(&control);
    if (status == 0 && (control & FPU_CONTROL_PROBE_MASK) == FPU_CONTROL_AFTER_INIT)
        set_feature(CPU_FEATURE_FPU);
}

bool cpuid_available() {
    u64 flags = hw_read_flags();
    hw_write_flags(flags ^ RFLAGS_ID);
    u64 toggled = hw_read_flags();
    hw_write_flags(flags);
    return ((toggled ^ flags) & RFLAGS_ID) != 0;
}

void read_standard_leaves() {
    u32 max_leaf = cpuid(CPUID_LEAF_MAX_STANDARD).eax;
    if (max_leaf >= CPUID_LEAF_FEATURES && max_leaf <= CPUID_STANDARD_LEAF_LIMIT) {
        cpuid_result r = cpuid(CPUID_LEAF_FEATURES);
        cpu_info.feature_words[WORD_LEAF1_EDX] = r.edx;
        cpu_info.feature_words[WORD_LEAF1_ECX] = r.ecx;
    }
    if (max_leaf >= CPUID_LEAF_EXTENDED_FEATURES)
        cpu_info.feature_words[WORD_LEAF7_ECX] = cpuid(CPUID_LEAF_EXTENDED_FEATURES).ecx;
}

void read_extended_leaves() {
    u32 max_leaf = cpuid(CPUID_LEAF_MAX_EXTENDED).eax;
    if (max_leaf >= CPUID_LEAF_EXTENDED_PROCESSOR_INFO && max_leaf <= CPUID_EXTENDED_LEAF_LIMIT) {
        cpuid_result r = cpuid(CPUID_LEAF_EXTENDED_PROCESSOR_INFO);
        cpu_info.feature_words[WORD_EXT1_ECX] = r.ecx;
        cpu_info.feature_words[WORD_EXT1_EDX] = r.edx;
    }
    if (max_leaf >= CPUID_LEAF_MEMORY_ENCRYPTION &&
        (cpuid(CPUID_LEAF_MEMORY_ENCRYPTION).ebx & CPUID_8000001F_EBX_BIT31))
        set_feature(CPU_FEATURE_8000001F_EBX_BIT31);
}

char fatal_format_buffer[FATAL_FORMAT_BUFFER_SIZE];

}  // namespace

void cpuid_subleaf(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    cpuid_result r = hw_cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void cpu_gather_features() {
    if (cpu_info.cpu_info_ready) return;
    // Marked before the probes: whatever they find, they run only once.
    cpu_info.cpu_info_ready = true;
    probe_fpu();
    if (!cpuid_available()) return;
    read_standard_leaves();
    read_extended_leaves();
}

bool cpu_feature_present(u32 feature) {
    cpu_gather_features();
    if (feature >= CPU_FEATURE_COUNT) return false;
    return (cpu_info.feature_words[feature / 32] >> (feature % 32)) & 1;
}

void boot_fatal_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(fatal_format_buffer, sizeof fatal_format_buffer, format, args);
    va_end(args);
    if (length > 0 && u32(length) < sizeof fatal_format_buffer && fatal_format_buffer[length - 1] == '\n')
        fatal_format_buffer[length - 1] = '\0';
    boot_fatal(fatal_format_buffer);
}

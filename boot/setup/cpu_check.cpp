// The processor check: long mode and the required feature bits, with the vendor fix-ups that
// make bits appear on processors that hide them, and the explanation of a failure.
#include "boot/setup/setup_steps.h"

u32 missing_feature_words[SETUP_FEATURE_WORDS];
u8 features_gathered;

namespace {

// Feature number n is bit n % 32 of word n / 32 (word 0: CPUID 1 EDX, 1: 0x80000001 EDX,
// 4: CPUID 1 ECX, 6: 0x80000001 ECX, 8: bit 4 only, 16: CPUID 7.0 ECX).
constexpr u32 REQUIRED_WORD0 = 0x07008169;  // fpu pse msr pae cx8 cmov fxsr sse sse2
constexpr u32 REQUIRED_WORD1 = 0x20000000;  // lm
constexpr int FEATURE_FPU = 0;
constexpr int FEATURE_PAE = 6;
constexpr int FEATURE_CX8 = 8;
constexpr int FEATURE_LONG_MODE = 32 + 29;
constexpr int FEATURE_8000001F_EBX_BIT31 = 260;

// EFLAGS bits (Intel SDM vol. 1, 3.4.3): AC exists from the i486, ID where CPUID does.
constexpr u32 EFLAGS_AC = 0x40000;
constexpr u32 EFLAGS_ID = 0x200000;
// CR0.EM and CR0.TS (Intel SDM vol. 3, 2.5).
constexpr u32 CR0_EM = 0x4;
constexpr u32 CR0_TS = 0x8;

// Vendor fix-up registers: AMD HWCR (its bit 15 hides SSE), the Centaur feature-control MSR
// (bits 1 and 7 enable CX8 reporting), the Transmeta CPUID feature mask.
constexpr u32 MSR_AMD_HWCR = 0xc0010015;
constexpr u32 AMD_HWCR_SSE_DISABLE = 0x8000;
constexpr u32 MSR_CENTAUR_FCR = 0x1107;
constexpr u32 CENTAUR_FCR_CX8 = 0x82;
constexpr u32 MSR_TRANSMETA_CPUID_MASK = 0x80860004;

struct feature_name {
    u8 word;
    u8 bit;
    const char* name;
};
constexpr feature_name feature_names[] = {
    {0, 0, "fpu"},  {0, 3, "pse"},   {0, 5, "msr"},   {0, 6, "pae"},   {0, 8, "cx8"},  {0, 15, "cmov"},
    {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"},   {3, 20, "nopl"}, {21, 31, ""},
};

u32 required_word(int i) { return i == 0 ? REQUIRED_WORD0 : i == 1 ? REQUIRED_WORD1 : 0; }

void set_feature(int n) { setup_cpu_info.feature_words[n / 32] |= 1u << (n % 32); }
bool has_feature(int n) { return (setup_cpu_info.feature_words[n / 32] >> (n % 32)) & 1; }

// Twelve vendor bytes against a name of twelve characters.
bool vendor_is(const char* name) {
    for (int i = 0; i < 12; ++i)
        if (setup_cpu_info.vendor[i] != name[i]) return false;
    return true;
}

void probe_fpu() {
    u32 cr0 = setup_hw_read_cr0();
    if (cr0 & (CR0_EM | CR0_TS)) setup_hw_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    u16 status = 0xffff, control = 0xffff;
    setup_hw_fninit();
    setup_hw_fnstsw(&status);
    setup_hw_fnstcw(&control);
    if (status == 0 && (control & 0x103f) == 0x003f) set_feature(FEATURE_FPU);
}

void gather_cpuid() {
    setup_cpuid_result r = setup_hw_cpuid(0, 0);
    u32 max_standard = r.eax;
    memcpy(setup_cpu_info.vendor + 0, &r.ebx, 4);
    memcpy(setup_cpu_info.vendor + 4, &r.edx, 4);
    memcpy(setup_cpu_info.vendor + 8, &r.ecx, 4);

    if (max_standard >= 1 && max_standard <= 0xffff) {
        r = setup_hw_cpuid(1, 0);
        setup_cpu_info.feature_words[4] = r.ecx;
        setup_cpu_info.feature_words[0] = r.edx;
        i32 family = i32((r.eax >> 8) & 0xf);
        setup_cpu_info.family = setup_cpu_info.level = family;
        i32 model = i32((r.eax >> 4) & 0xf);
        if (family >= 6) model += i32((r.eax >> 12) & 0xf0);
        setup_cpu_info.model = model;
    }
    if (max_standard >= 7) setup_cpu_info.feature_words[16] = setup_hw_cpuid(7, 0).ecx;

    u32 max_extended = setup_hw_cpuid(0x80000000, 0).eax;
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        r = setup_hw_cpuid(0x80000001, 0);
        setup_cpu_info.feature_words[6] = r.ecx;
        setup_cpu_info.feature_words[1] = r.edx;
    }
    if (max_extended >= 0x8000001f && (setup_hw_cpuid(0x8000001f, 0).ebx & 0x80000000u))
        set_feature(FEATURE_8000001F_EBX_BIT31);
}

// Missing bits of word 0 other than the allowed ones.
u32 missing_beyond(u32 allowed) { return missing_feature_words[0] & ~allowed; }

// The four vendor fix-ups: at most one runs, and only when word 0 alone has missing bits.
u32 apply_vendor_fixups(u32 err) {
    setup_cpu_record& cpu = setup_cpu_info;
    if (missing_beyond(0x06000000) == 0 && vendor_is("AuthenticAMD")) {
        u64 hwcr = setup_hw_rdmsr(MSR_AMD_HWCR);
        setup_hw_wrmsr(MSR_AMD_HWCR, hwcr & ~u64(AMD_HWCR_SSE_DISABLE));
        cpu.feature_words[0] = setup_hw_cpuid(1, 0).edx;
        return cpu_missing_feature_words();
    }
    if (missing_beyond(0x100) == 0 && vendor_is("CentaurHauls") && cpu.model >= 6) {
        u64 fcr = setup_hw_rdmsr(MSR_CENTAUR_FCR);
        setup_hw_wrmsr(MSR_CENTAUR_FCR, fcr | CENTAUR_FCR_CX8);
        set_feature(FEATURE_CX8);
        return cpu_missing_feature_words();
    }
    if (vendor_is("GenuineTMx86")) {
        u64 saved = setup_hw_rdmsr(MSR_TRANSMETA_CPUID_MASK);
        setup_hw_wrmsr(MSR_TRANSMETA_CPUID_MASK, (saved & 0xffffffff00000000ull) | 0xffffffffu);
        cpu.feature_words[0] = setup_hw_cpuid(1, 0).edx;
        setup_hw_wrmsr(MSR_TRANSMETA_CPUID_MASK, saved);
        return cpu_missing_feature_words();
    }
    if (missing_beyond(0x40) == 0 && vendor_is("GenuineIntel") && cpu.level == 6 &&
        (cpu.model == 9 || cpu.model == 13)) {
        u32 address = setup_boot_info.hdr.cmdline_address;
        if (address > SETUP_CMDLINE_REACH || setup_cmdline_flag("forcepae") != 0) {
            setup_puts("WARNING: Forcing PAE in CPU flags\n");
            set_feature(FEATURE_PAE);
            return cpu_missing_feature_words();
        }
        setup_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
    }
    return err;
}

}  // namespace

int eflags_bit_toggles(u32 mask) {
    u32 saved = setup_hw_read_eflags();
    setup_hw_write_eflags(saved ^ mask);
    u32 seen = setup_hw_read_eflags();
    setup_hw_write_eflags(saved);
    return ((seen ^ saved) & mask) != 0;
}

void setup_cpu_gather_features() {
    if (features_gathered) return;
    features_gathered = 1;
    probe_fpu();
    if (eflags_bit_toggles(EFLAGS_ID)) gather_cpuid();
}

u32 cpu_missing_feature_words() {
    u32 err = 0;
    for (int i = 0; i < SETUP_FEATURE_WORDS; ++i) {
        missing_feature_words[i] = required_word(i) & ~setup_cpu_info.feature_words[i];
        if (missing_feature_words[i]) err |= 1u << i;
    }
    return err;
}

int cpu_check_features(i32* level_out, i32* required_out, const u32** missing_out) {
    memset(setup_cpu_info.feature_words, 0, sizeof setup_cpu_info.feature_words);
    setup_cpu_info.level = 3;
    if (eflags_bit_toggles(EFLAGS_AC)) setup_cpu_info.level = 4;
    setup_cpu_gather_features();
    u32 err = cpu_missing_feature_words();
    if (has_feature(FEATURE_LONG_MODE)) setup_cpu_info.level = 64;
    if (err == 1) err = apply_vendor_fixups(err);

    if (missing_out) *missing_out = err ? missing_feature_words : nullptr;
    if (level_out) *level_out = setup_cpu_info.level;
    if (required_out) *required_out = REQUIRED_CPU_LEVEL;
    return (setup_cpu_info.level < REQUIRED_CPU_LEVEL || err) ? -1 : 0;
}

const char* cpu_level_name(i32 level, char* buffer) {
    if (level == 64) return "x86-64";
    setup_sprintf(buffer, "i%d86", level == 15 ? 6 : int(level));
    return buffer;
}

int setup_cpu_check() {
    i32 level, required;
    const u32* missing;
    if (cpu_check_features(&level, &required, &missing) == 0) return 0;

    char name[16];
    if (level < required) {
        setup_printf("This kernel requires an %s CPU, ", cpu_level_name(required, name));
        setup_printf("but only detected an %s CPU.\n", cpu_level_name(level, name));
        return -1;
    }
    if (!missing) return 0;

    setup_puts("This kernel requires the following features not present on the CPU:\n");
    const feature_name* cursor = feature_names;
    for (int i = 0; i < SETUP_FEATURE_WORDS; ++i) {
        for (int j = 0; j < 32; ++j) {
            // The table is sorted and ends with {21, 31}: move past an entry below (i, j).
            if (cursor->word < i || (cursor->word == i && cursor->bit < j)) ++cursor;
            if (!((missing[i] >> j) & 1)) continue;
            if (cursor->word == i && cursor->bit == j && cursor->name[0])
                setup_printf("%s ", cursor->name);
            else
                setup_printf("%d:%d ", i, j);
        }
    }
    setup_puts("\n");
    return -1;
}

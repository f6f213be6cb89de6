// The setup's processor check: processor levels, the required feature bits, the vendor fix-ups
// and the explanation of a failure, on real CPUID answers and on made-up processors.
#include <functional>
#include <string>

#include "tests/fakes/cpu_models.h"
#include "tests/setup/setup_fixture.h"

namespace {

using CpuTest = SetupTest;

// Bits 0, 3, 5, 6, 8, 15, 24, 25 and 26 of leaf 1 EDX. A processor described with exactly this
// value lacks nothing in word 0, so each case clears the bits it wants reported, such as
// `REQUIRED_EDX & ~PAE`.
constexpr u32 REQUIRED_EDX = 0x07008169;
// Sits in EDX of the extended leaf 0x80000001, not of leaf 1. With it the expected level is 64
// whatever the family; without it the level stays the family number.
constexpr u32 LONG_MODE = 1u << 29;
// With no CPUID, this bit tells the two oldest levels apart: if it cannot be toggled the expected
// level is 3, if it can the level is 4.
constexpr u32 EFLAGS_AC = 0x40000;
// Software finds CPUID by toggling this bit. The cases that hold it fixed therefore describe no
// CPUID leaf at all.
constexpr u32 EFLAGS_ID = 0x200000;
// Bits 25 and 26 together, reported as "sse sse2". The AMD fix-up is expected only when these are
// all that word 0 lacks.
constexpr u32 SSE_BITS = 0x06000000;
constexpr u32 CX8 = 0x100;
constexpr u32 PAE = 0x40;
constexpr u32 CMOV = 0x8000;

// Takes the i-th group of four characters, so i runs from 0 to 2 over a 12-character vendor name.
// The load is unaligned because a string literal has no guaranteed alignment for u32.
u32 vendor_word(const char* vendor, int i) { return load_unaligned<u32>(vendor + 4 * i); }

// A processor with CPUID: leaf 0 with the vendor, leaf 1 with family and model, the extended
// leaf 0x80000001 with its EDX.
void describe_cpu(fake::bios_machine& m, const char* vendor, u32 family, u32 model, u32 edx, u32 ext_edx) {
    // The fields go in as EAX, EBX, ECX, EDX, while CPUID spells the vendor through EBX, EDX, ECX.
    // That is why word 2 comes before word 1. EAX = 1 makes leaf 1 the highest basic leaf.
    m.cpuid[{0, 0}] = {1, vendor_word(vendor, 0), vendor_word(vendor, 2), vendor_word(vendor, 1)};
    // The model is split: its low four bits go to bits 4-7 and the rest to bit 16 up. Family 6,
    // model 15 gives 0x6f0; family 0x19, model 0x11 gives 0x11910, where the four-bit family field
    // at bits 8-11 holds only 9.
    m.cpuid[{1, 0}] = {family << 8 | (model & 0xf) << 4 | (model >> 4) << 16, 0, 0, edx};
    m.cpuid[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
    m.cpuid[{0x80000001, 0}] = {0, 0, 0, ext_edx};
}

// The three outcomes a caller of the check can observe, kept together so that every case compares
// all of them.
struct check_result {
    int result;
    i32 level;
    std::string text;
};

// The check runs first because it fills `setup_cpu_info` and prints to the screen. The screen text
// is everything printed on this machine, so a caller that loops over cases must reset the fake
// before each one.
check_result run_check(fake::bios_machine& m) {
    int result = setup_cpu_check();
    return {result, setup_cpu_info.level, screen_text(m)};
}

TEST_F(CpuTest, RealProcessorsPass) {
    for (const fake::cpu_model* model : {&fake::INTEL_CORE_I7_3770, &fake::AMD_EPYC_9004_GUEST, &fake::AMD_EPYC_7601}) {
        fake::reset_bios();
        m = &fake::bios();
        for (const fake::cpuid_leaf& l : model->leaves)
            m->cpuid[{l.leaf, l.subleaf}] = {l.result.eax, l.result.ebx, l.result.ecx, l.result.edx};
        check_result r = run_check(*m);
        EXPECT_EQ(r.result, 0) << model->name;
        EXPECT_EQ(r.level, 64) << model->name;
        EXPECT_EQ(r.text, "") << model->name;
        // Nothing is missing on these processors, so no vendor fix-up may run, and the register
        // writes would show one that did.
        EXPECT_TRUE(m->msr_writes.empty()) << model->name;
    }
}

TEST_F(CpuTest, LevelsAndRequirements) {
    struct {
        const char* name;
        // Applied to a freshly reset machine, so a case states only what differs from the fake's
        // defaults.
        std::function<void(fake::bios_machine&)> cpu;
        // Null when a case leaves it out; the loop then places no command line.
        const char* cmdline;
        int result;
        i32 level;
        const char* text;
    } cases[] = {
        {.name = "i386: no CPUID, AC fixed",
         .cpu = [](fake::bios_machine& m) { m.eflags_fixed = EFLAGS_ID | EFLAGS_AC; },
         .result = -1, .level = 3,
         .text = "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\n"},
        {.name = "i486: no CPUID, AC toggles",
         .cpu = [](fake::bios_machine& m) { m.eflags_fixed = EFLAGS_ID; },
         .result = -1, .level = 4,
         .text = "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n"},
        {.name = "family 15 without long mode",
         .cpu = [](fake::bios_machine& m) { describe_cpu(m, "AuthenticAMD", 15, 6, 0xffffffff, 0); },
         .result = -1, .level = 15,
         .text = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"},
        {.name = "family 6 without long mode, lacking features too: only the level is named",
         .cpu = [](fake::bios_machine& m) { describe_cpu(m, "GenuineIntel", 6, 9, REQUIRED_EDX & ~PAE, 0); },
         .result = -1, .level = 6,
         .text = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"},
        {.name = "long mode with features missing, listed from bit 0 up",
         .cpu = [](fake::bios_machine& m) {
             // Leaves 0x03000129: bits 6, 15 and 26 are gone. The expected text names them in that
             // order, whatever the order of the mask here.
             describe_cpu(m, "GenuineIntel", 6, 15, REQUIRED_EDX & ~(PAE | CMOV | 1u << 26), LONG_MODE);
         },
         .result = -1, .level = 64,
         .text = "This kernel requires the following features not present on the CPU:\npae cmov sse2 \n"},
        {.name = "no FPU",
         .cpu = [](fake::bios_machine& m) {
             describe_cpu(m, "GenuineIntel", 6, 15, REQUIRED_EDX & ~1u, LONG_MODE);
             // The check probes the FPU apart from CPUID, so the fake has to lack the unit as well
             // as the feature bit.
             m.fpu_present = false;
         },
         .result = -1, .level = 64,
         .text = "This kernel requires the following features not present on the CPU:\nfpu \n"},
        {.name = "Centaur model 5 lacking cx8: no fix-up",
         .cpu = [](fake::bios_machine& m) { describe_cpu(m, "CentaurHauls", 6, 5, REQUIRED_EDX & ~CX8, LONG_MODE); },
         .result = -1, .level = 64,
         .text = "This kernel requires the following features not present on the CPU:\ncx8 \n"},
        {.name = "Centaur model 6 lacking cx8: the fix-up sets it",
         .cpu = [](fake::bios_machine& m) {
             describe_cpu(m, "CentaurHauls", 6, 6, REQUIRED_EDX & ~CX8, LONG_MODE);
             // No hook alters leaf 1 in this case, so CPUID goes on denying cx8 after the register
             // write. The check can pass only because the fix-up records the feature itself.
             m.msrs[0x1107] = 0x1;
         },
         .result = 0, .level = 64, .text = ""},
        {.name = "AMD that hides sse and sse2 until HWCR bit 15 is cleared",
         .cpu = [](fake::bios_machine& m) {
             describe_cpu(m, "AuthenticAMD", 15, 5, REQUIRED_EDX & ~SSE_BITS, LONG_MODE);
             m.msrs[0xc0010015] = 0x8000 | 0x10;
             m.on_wrmsr = [](fake::bios_machine& m, u32 msr, u64 value) {
                 // The bits appear in leaf 1 only after a write with bit 15 clear, so the check
                 // must read CPUID again after its write in order to pass.
                 if (msr == 0xc0010015 && !(value & 0x8000)) m.cpuid[{1, 0}].edx |= SSE_BITS;
             };
         },
         .result = 0, .level = 64, .text = ""},
        {.name = "AMD whose sse stays hidden",
         .cpu = [](fake::bios_machine& m) {
             // The same processor as in the case before, but without the hook: clearing bit 15
             // changes nothing in leaf 1, and both features are still reported.
             describe_cpu(m, "AuthenticAMD", 15, 5, REQUIRED_EDX & ~SSE_BITS, LONG_MODE);
             m.msrs[0xc0010015] = 0x8000;
         },
         .result = -1, .level = 64,
         .text = "This kernel requires the following features not present on the CPU:\nsse sse2 \n"},
        {.name = "AMD lacking pae besides sse: no fix-up",
         .cpu = [](fake::bios_machine& m) {
             // One more missing bit means that word 0 no longer lacks exactly the two SSE bits, so
             // the list keeps all three names.
             describe_cpu(m, "AuthenticAMD", 15, 5, REQUIRED_EDX & ~(SSE_BITS | PAE), LONG_MODE);
         },
         .result = -1, .level = 64,
         .text = "This kernel requires the following features not present on the CPU:\npae sse sse2 \n"},
        {.name = "Transmeta: the CPUID mask opened for one read",
         .cpu = [](fake::bios_machine& m) {
             describe_cpu(m, "GenuineTMx86", 6, 4, REQUIRED_EDX & ~CMOV, LONG_MODE);
             m.msrs[0x80860004] = 0x12345678'0000ffffull;
             m.on_wrmsr = [](fake::bios_machine& m, u32 msr, u64 value) {
                 // Leaf 1 is complete only while the low half of the register is all ones; any
                 // other write turns it to 0. The check must therefore read between opening the
                 // mask and putting it back, since a read after the restore would find every
                 // feature missing.
                 if (msr == 0x80860004) m.cpuid[{1, 0}].edx = u32(value) == 0xffffffff ? REQUIRED_EDX : 0;
             };
         },
         .result = 0, .level = 64, .text = ""},
        // The PAE fix-up asks for level 6, which a processor with long mode never keeps, and
        // without long mode word 1 is missing too: a Pentium M is refused on its level alone.
        {.name = "Pentium M lacking pae and long mode",
         .cpu = [](fake::bios_machine& m) { describe_cpu(m, "GenuineIntel", 6, 13, REQUIRED_EDX & ~PAE, 0); },
         .cmdline = "forcepae", .result = -1, .level = 6,
         .text = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"},
        {.name = "Intel model 14 lacking pae: no fix-up",
         .cpu = [](fake::bios_machine& m) { describe_cpu(m, "GenuineIntel", 6, 14, REQUIRED_EDX & ~PAE, LONG_MODE); },
         .cmdline = "forcepae", .result = -1, .level = 64,
         .text = "This kernel requires the following features not present on the CPU:\npae \n"},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        // Comes after the reset, because the text is written into the fake's memory and its
        // address into the boot header.
        if (c.cmdline) set_cmdline(c.cmdline);
        c.cpu(*m);
        check_result r = run_check(*m);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.level, c.level) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
    }
}

// Looks at the values written rather than at the verdict: what a fix-up changes in its register,
// what it keeps, and whether it puts the register back.
TEST_F(CpuTest, VendorFixUpsWriteTheirRegisters) {
    describe_cpu(*m, "GenuineTMx86", 6, 4, REQUIRED_EDX & ~CMOV, LONG_MODE);
    m->msrs[0x80860004] = 0x12345678'0000ffffull;
    // Without a hook, opening the mask does not bring cmov back, so the check fails. Both writes
    // are still expected, which shows that the mask is restored on the failing path too.
    EXPECT_EQ(setup_cpu_check(), -1);
    ASSERT_EQ(m->msr_writes.size(), 2u);
    // Only the low half is opened; the high half 0x12345678 has to survive both writes.
    EXPECT_EQ(m->msr_writes[0].second, 0x12345678'ffffffffull);
    EXPECT_EQ(m->msr_writes[1].second, 0x12345678'0000ffffull);

    fake::reset_bios();
    m = &fake::bios();
    describe_cpu(*m, "CentaurHauls", 6, 7, REQUIRED_EDX & ~CX8, LONG_MODE);
    m->msrs[0x1107] = 0x1;
    EXPECT_EQ(setup_cpu_check(), 0);
    ASSERT_EQ(m->msr_writes.size(), 1u);
    // 0x83 is the old value 0x1 with 0x82 added, so the bit already set is kept.
    EXPECT_EQ(m->msr_writes[0], (std::pair<u32, u64>{0x1107, 0x83}));
}

TEST_F(CpuTest, LongModeMissingKeepsTheFixUpsAway) {
    // Word 1 missing besides word 0: err is 3, and no MSR is touched.
    describe_cpu(*m, "AuthenticAMD", 15, 5, REQUIRED_EDX & ~SSE_BITS, 0);
    // The outputs start at values the call must replace, so the checks below cannot pass on
    // leftovers.
    i32 level = 0, required = 0;
    const u32* missing = nullptr;
    EXPECT_EQ(cpu_check_features(&level, &required, &missing), -1);
    EXPECT_EQ(required, 64);
    ASSERT_NE(missing, nullptr);
    // The array is indexed by feature word: entry 0 is leaf 1 EDX, entry 1 is EDX of leaf
    // 0x80000001. Each holds the absent bits, not those present.
    EXPECT_EQ(missing[0], SSE_BITS);
    EXPECT_EQ(missing[1], LONG_MODE);
    EXPECT_TRUE(m->msr_writes.empty());
}

TEST_F(CpuTest, GathersExtendedWordsOnce) {
    describe_cpu(*m, "AuthenticAMD", 0x19, 0x11, REQUIRED_EDX, LONG_MODE);
    // `describe_cpu` announced 1 as the highest basic leaf; leaf 7 counts only once the maximum
    // covers it. The extended maximum is raised below for the same reason.
    m->cpuid[{0, 0}].eax = 7;
    m->cpuid[{1, 0}].ecx = 0x80202001;
    m->cpuid[{7, 0}] = {0, 0, 0x00400000, 0};
    m->cpuid[{0x80000000, 0}].eax = 0x8000001f;
    m->cpuid[{0x80000001, 0}].ecx = 0x1f3;
    m->cpuid[{0x8000001f, 0}] = {0, 0x80000000, 0, 0};
    m->cr0 |= 0xc;  // EM and TS: the FPU probe clears both
    // Null is accepted for all three outputs; the results are then read from `setup_cpu_info`.
    EXPECT_EQ(cpu_check_features(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(m->cr0 & 0xc, 0u);
    EXPECT_EQ(setup_cpu_info.feature_words[4], 0x80202001u);
    EXPECT_EQ(setup_cpu_info.feature_words[6], 0x1f3u);
    EXPECT_EQ(setup_cpu_info.feature_words[16], 0x00400000u);
    // Unlike the words above, this one is no copy of a register: bit 31 of EBX in leaf 0x8000001f
    // comes out as bit 4.
    EXPECT_EQ(setup_cpu_info.feature_words[8], 0x10u);
    EXPECT_EQ(setup_cpu_info.model, 0x11);
    // The check keeps the four-bit family field without adding the extended family, so 0x19 reads
    // back as 9, while the model does include its high part.
    EXPECT_EQ(setup_cpu_info.family, 0x19 & 0xf);
    EXPECT_EQ(std::string(setup_cpu_info.vendor, 12), "AuthenticAMD");
    EXPECT_EQ(features_gathered, 1);
}

TEST_F(CpuTest, LevelNames) {
    char buffer[16];
    EXPECT_STREQ(cpu_level_name(64, buffer), "x86-64");
    // Family 15 is a level above 6 without long mode, and it is named like family 6 instead of
    // being printed as its number.
    EXPECT_STREQ(cpu_level_name(15, buffer), "i686");
    EXPECT_STREQ(cpu_level_name(5, buffer), "i586");
    EXPECT_STREQ(cpu_level_name(3, buffer), "i386");
}

}  // namespace

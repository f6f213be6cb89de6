// CPU feature table over CPUID answers of real processor models, the limits on which leaves are
// read, the FPU and CPUID probes, and the formatted halt's text on the serial port.
#include <gtest/gtest.h>

#include <string>

#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "tests/fakes/cpu_models.h"
#include "tests/fakes/fake_hw.h"

namespace {

// EFLAGS bit 21 can be toggled by software only where CPUID exists, so a processor that keeps it
// fixed counts as one without the instruction.
constexpr u64 EFLAGS_ID = u64(1) << 21;

// The feature table is the global cpu_info, which is filled once and then kept. Each test
// therefore starts from a reset fake machine and a zeroed table, or the words of an earlier test
// would answer its queries.
class cpu_features : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        cpu_info = {};
    }
    static fake::machine& m() { return fake::current(); }
};

// Expected answers for one model. The numbered words are those that CPUID fills: word 0 is leaf 1
// EDX, word 1 is leaf 0x80000001 EDX, word 4 is leaf 1 ECX, word 6 is leaf 0x80000001 ECX and word
// 16 is leaf 7 ECX.
struct model_case {
    const fake::cpu_model* model;
    bool tsc, rdrand, ebx_bit31;
    u32 word0, word1, word4, word6, word16;
};

// RDRAND is leaf 1 ECX bit 30, so word 4 decides it: 0x7fbae3ff has the bit and 0x1fbae3ff lacks
// it, which is the one difference between the last two rows apart from the model.
const model_case model_cases[] = {
    {.model = &fake::AMD_EPYC_9004_GUEST, .tsc = true, .rdrand = true, .ebx_bit31 = false,
     .word0 = 0x178bfbfd, .word1 = 0x2fd3fbfd, .word4 = 0xfffa3203, .word6 = 0x004003f3, .word16 = 0x00405fc6},
    {.model = &fake::AMD_EPYC_7601, .tsc = true, .rdrand = true, .ebx_bit31 = false,
     .word0 = 0x178bfbff, .word1 = 0x2fd3fbff, .word4 = 0x7ed8320b, .word6 = 0x35c233ff, .word16 = 0},
    {.model = &fake::INTEL_CORE_I7_3770, .tsc = true, .rdrand = true, .ebx_bit31 = false,
     .word0 = 0xbfebfbff, .word1 = 0x28100800, .word4 = 0x7fbae3ff, .word6 = 0x00000001, .word16 = 0},
    {.model = &fake::INTEL_CORE_I7_2600, .tsc = true, .rdrand = false, .ebx_bit31 = false,
     .word0 = 0xbfebfbff, .word1 = 0x28100800, .word4 = 0x1fbae3ff, .word6 = 0x00000001, .word16 = 0},
};

TEST_F(cpu_features, real_models_fill_the_words_they_name) {
    for (const model_case& c : model_cases) {
        SCOPED_TRACE(c.model->name);
        // SetUp runs once per test, not per row, so the loop repeats its work. Without it the
        // table gathered for the first model would answer for all the others.
        fake::reset();
        cpu_info = {};
        fake::install_cpu_model(*c.model);
        // Nothing has called cpu_gather_features at this point: the first query finds the table
        // empty and gathers it.
        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_TSC), c.tsc);
        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_RDRAND), c.rdrand);
        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_8000001F_EBX_BIT31), c.ebx_bit31);
        EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_FPU));
        // A feature number is word * 32 + bit, so this one is 61, and 61 / 32 gives word 1 with
        // bit 29 left over.
        EXPECT_TRUE(cpu_feature_present(1 * 32 + 29)) << "long mode, leaf 0x80000001 EDX bit 29";
        // Words without a model value stay 0 here, so a register stored in the wrong word fails
        // the comparison even if the named features read correctly.
        u32 expected[CPU_FEATURE_WORDS] = {};
        expected[0] = c.word0;
        expected[1] = c.word1;
        expected[4] = c.word4;
        expected[6] = c.word6;
        expected[16] = c.word16;
        for (u32 w = 0; w < CPU_FEATURE_WORDS; ++w) EXPECT_EQ(cpu_info.feature_words[w], expected[w]) << "word " << w;
    }
}

// Edits of a real model at the leaf limits. A leaf that must not be read is left out of the
// fake, which then fails the test when it is executed.
struct limit_case {
    const char* name;
    // The limits are what leaf 0 and leaf 0x80000000 return in EAX.
    u32 max_standard, max_extended;
    // These flags choose the leaves the fake can answer. A field that a row leaves out is false or
    // 0, so omitting a flag also forbids reading that leaf.
    bool has_leaf1, has_leaf7, has_ext1, has_ext1f;
    u32 ext1f_ebx;
    // The answers expected from the feature table, one for each leaf that may be skipped.
    bool tsc, long_mode, ebx_bit31, leaf7_bit;
};

// The rows sit on both sides of each limit. Leaf 1 is read for a standard limit of 1 to 0xffff,
// leaf 7 for any limit from 7 up. Likewise 0x80000001 needs an extended limit of 0x80000001 to
// 0x8000ffff, while 0x8000001f needs only a limit that reaches it. Hence 0x10000 skips leaf 1 yet
// reads leaf 7.
const limit_case limit_cases[] = {
    {.name = "highest standard leaf 0 skips leaves 1 and 7", .max_standard = 0, .max_extended = 0x80000008,
     .has_ext1 = true, .long_mode = true},
    {.name = "highest standard leaf 6 skips leaf 7", .max_standard = 6, .max_extended = 0x80000008,
     .has_leaf1 = true, .has_ext1 = true, .tsc = true, .long_mode = true},
    {.name = "a standard limit above 0xffff is no leaf 1, but leaf 7 is read", .max_standard = 0x10000,
     .max_extended = 0x80000008, .has_leaf7 = true, .has_ext1 = true, .long_mode = true, .leaf7_bit = true},
    {.name = "highest extended leaf 0x80000000 skips 0x80000001 and 0x8000001f", .max_standard = 7,
     .max_extended = 0x80000000, .has_leaf1 = true, .has_leaf7 = true, .tsc = true, .leaf7_bit = true},
    {.name = "an extended limit below 0x80000000 reads no extended leaf", .max_standard = 7,
     .max_extended = 0x0000000d, .has_leaf1 = true, .has_leaf7 = true, .tsc = true, .leaf7_bit = true},
    {.name = "highest extended leaf 0x8000001e skips 0x8000001f", .max_standard = 7, .max_extended = 0x8000001e,
     .has_leaf1 = true, .has_leaf7 = true, .has_ext1 = true, .tsc = true, .long_mode = true, .leaf7_bit = true},
    {.name = "0x8000001f EBX bit 31 set", .max_standard = 7, .max_extended = 0x8000001f, .has_leaf1 = true,
     .has_leaf7 = true, .has_ext1 = true, .has_ext1f = true, .ext1f_ebx = 0x8000016f, .tsc = true,
     .long_mode = true, .ebx_bit31 = true, .leaf7_bit = true},
    {.name = "0x8000001f EBX without bit 31", .max_standard = 7, .max_extended = 0x8000001f, .has_leaf1 = true,
     .has_leaf7 = true, .has_ext1 = true, .has_ext1f = true, .ext1f_ebx = 0x7fffffff, .tsc = true,
     .long_mode = true, .leaf7_bit = true},
    {.name = "an extended limit above 0x8000ffff is no 0x80000001, but 0x8000001f is read", .max_standard = 7,
     .max_extended = 0x80010000, .has_leaf1 = true, .has_leaf7 = true, .has_ext1f = true,
     .ext1f_ebx = 0x80000000, .tsc = true, .ebx_bit31 = true, .leaf7_bit = true},
};

TEST_F(cpu_features, leaf_limits_decide_which_leaves_are_read) {
    for (const limit_case& c : limit_cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        cpu_info = {};
        // No model is installed here, so CR0 gets its value by hand before the FPU probe works on
        // it.
        m().control_registers[0] = fake::CR0_LONG_MODE_DEFAULT;
        // Register values are listed in the order EAX, EBX, ECX, EDX.
        m().set_cpuid(0, 0, {c.max_standard, 0x756e6547, 0x6c65746e, 0x49656e69});
        if (c.has_leaf1) m().set_cpuid(1, 0, {0x000306a9, 0x02100800, 0x7fbae3ff, 0xbfebfbff});
        // ECX 0x00400000 is bit 22 alone, which lands in word 16 as feature 16 * 32 + 22 = 534.
        if (c.has_leaf7) m().set_cpuid(7, 0, {0, 0x00000281, 0x00400000, 0});
        m().set_cpuid(0x80000000, 0, {c.max_extended, 0, 0, 0});
        if (c.has_ext1) m().set_cpuid(0x80000001, 0, {0, 0, 0x00000001, 0x28100800});
        if (c.has_ext1f) m().set_cpuid(0x8000001f, 0, {0x0000000f, c.ext1f_ebx, 0x0000000f, 1});

        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_TSC), c.tsc);
        EXPECT_EQ(cpu_feature_present(1 * 32 + 29), c.long_mode);
        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_8000001F_EBX_BIT31), c.ebx_bit31);
        EXPECT_EQ(cpu_feature_present(16 * 32 + 22), c.leaf7_bit) << "leaf 7 ECX bit 22 (RDPID)";
        // This holds even in the row that skips leaf 1, because the bit comes from the FPU probe
        // and not from leaf 1 EDX.
        EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_FPU));
        // Feature 260 is 8 * 32 + 4, so its mask is 0x10. The other EBX bits of 0x8000001f, such
        // as those in 0x7fffffff, must not leak into the word.
        EXPECT_EQ(cpu_info.feature_words[8] & ~u32(0x10), 0u) << "word 8 holds only feature 260";
    }
}

TEST_F(cpu_features, gathering_runs_once) {
    fake::install_cpu_model(fake::AMD_EPYC_9004_GUEST);
    // An assertion, because the rest of the test proves nothing unless this query has gathered the
    // table.
    ASSERT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    m().cpuid.clear();                 // any further CPUID would now be refused
    m().control_registers[0] |= CR0_TS;  // and a second probe would clear TS again
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    // The direct call must return early as well, not just the query path.
    cpu_gather_features();
    EXPECT_TRUE(m().control_registers[0] & CR0_TS);
}

TEST_F(cpu_features, processor_without_cpuid_keeps_only_the_fpu_bit) {
    m().control_registers[0] = fake::CR0_LONG_MODE_DEFAULT;
    // With the ID flag fixed, no CPUID leaf may be executed; none is set up, so an attempt would
    // fail the test.
    m().id_flag_fixed = true;
    m().flags = 0x202;
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_FPU));
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_TSC));
    EXPECT_EQ(m().flags, 0x202u) << "flags restored";
    for (u32 w = 1; w < CPU_FEATURE_WORDS; ++w) EXPECT_EQ(cpu_info.feature_words[w], 0u) << "word " << w;
    // The FPU is feature 0, so a successful probe alone gives exactly the value 1.
    EXPECT_EQ(cpu_info.feature_words[0], 1u);
}

TEST_F(cpu_features, fpu_probe_clears_em_and_ts_and_sees_an_absent_fpu) {
    // EM or TS makes x87 instructions trap, so the probe has to clear both before it can touch the
    // FPU.
    m().control_registers[0] = fake::CR0_LONG_MODE_DEFAULT | CR0_EM | CR0_TS;
    m().id_flag_fixed = true;
    m().fpu_present = false;
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_FPU));
    // The probe leaves the two bits cleared instead of putting the old CR0 back.
    EXPECT_EQ(m().control_registers[0], fake::CR0_LONG_MODE_DEFAULT);
    EXPECT_TRUE(m().fpu_initialised);
    // The attempt to toggle the ID flag must leave no trace in the flags.
    EXPECT_EQ(m().flags & EFLAGS_ID, 0u);
}

TEST_F(cpu_features, numbers_beyond_the_table_read_as_absent) {
    fake::install_cpu_model(fake::AMD_EPYC_9004_GUEST);
    // With every bit set, a false answer can come only from the range check.
    for (u32 w = 0; w < CPU_FEATURE_WORDS; ++w) cpu_info.feature_words[w] = ~0u;
    // Marking the table ready keeps the next query from gathering and overwriting the words filled
    // by hand.
    cpu_info.cpu_info_ready = true;
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_WORDS * 32 - 1));
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_WORDS * 32));
    // Without the range check this number would index word 0x7ffffff, far outside the table.
    EXPECT_FALSE(cpu_feature_present(~0u));
}

TEST_F(cpu_features, cpuid_subleaf_passes_leaf_and_subleaf) {
    // Leaf 0x21 of a trust-domain guest carries the signature "IntelTDX    ".
    m().set_cpuid(0x21, 0, {0, 0x65746e49, 0x20202020, 0x5844546c});
    m().set_cpuid(0x21, 1, {1, 2, 3, 4});
    u32 a, b, c, d;
    cpuid_subleaf(0x21, 0, &a, &b, &c, &d);
    // The signature is read in the order EBX, EDX, ECX, each register holding four characters with
    // the lowest byte first: 0x65746e49 gives "Inte".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b), 4) + std::string(reinterpret_cast<char*>(&d), 4) +
                  std::string(reinterpret_cast<char*>(&c), 4),
              "IntelTDX    ");
    // Subleaf 1 holds four different values, so a lost subleaf or swapped output pointers would
    // show.
    cpuid_subleaf(0x21, 1, &a, &b, &c, &d);
    EXPECT_EQ((cpuid_result{a, b, c, d}.edx), 4u);
    EXPECT_EQ(a, 1u);
}

// ---- boot_fatal_format ----

class fatal_format : public ::testing::Test {
protected:
    // The UART is attached before serial_port_init, so the set-up writes to ports 0x3f8 to 0x3ff
    // reach it.
    void SetUp() override {
        fake::reset();
        console = {};
        fake::current().attach(0x3f8, 8, &uart);
        serial_port_init(0x3f8, 115200);
    }
    // The console is global and would otherwise carry this test's port settings into the next one.
    void TearDown() override { console = {}; }

    // The serial text of one formatted halt, which must end in the halt. The formats are the
    // tests' own literals, passed on.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
    template <typename... Args>
    std::string halt_text(const char* format, Args... args) {
        // The UART gathers everything sent, so text from an earlier call in the same test has to
        // go first.
        uart.sent.clear();
        // The fake's halt throws, which gives control back to the test from a function that ends
        // by halting.
        EXPECT_THROW(boot_fatal_format(format, args...), fake::halted);
        return uart.sent;
    }
#pragma clang diagnostic pop
    fake::uart uart;
};

TEST_F(fatal_format, formats_and_frames_the_message) {
    // Each line feed goes out as CR LF. The frame puts two line ends before the message and two
    // after it, and the message's own last line feed is dropped so that it does not add a third.
    EXPECT_EQ(halt_text("SEV: page state change failed for %#lx (%d pages)\n", 0x7fe00000ul, 3),
              "\r\n\r\nSEV: page state change failed for 0x7fe00000 (3 pages)\r\n\r\n -- System halted");
    EXPECT_EQ(halt_text("no line feed at the end"), "\r\n\r\nno line feed at the end\r\n\r\n -- System halted");
    EXPECT_EQ(halt_text("two\n\n"), "\r\n\r\ntwo\r\n\r\n\r\n -- System halted") << "only one line feed goes";
    EXPECT_EQ(halt_text("\n"), "\r\n\r\n\r\n\r\n -- System halted");
    EXPECT_EQ(halt_text("%s", ""), "\r\n\r\n\r\n\r\n -- System halted");
}

// The message buffer holds 1024 bytes, 1023 characters and the terminator. Cutting happens before
// the final line feed is dropped: with 1023 letters the line feed is already lost and there is
// nothing left to drop.
TEST_F(fatal_format, long_messages_are_cut_to_the_buffer) {
    struct {
        u32 text_length;  // characters before the final line feed
        u32 printed;      // characters of the message that reach the port
    } cases[] = {
        {.text_length = 1022, .printed = 1022},  // 1023 with the line feed: fits, line feed dropped
        {.text_length = 1023, .printed = 1023},  // the line feed is cut off, the text kept
        {.text_length = 1024, .printed = 1023},  // the last character lies just past the buffer
        {.text_length = 1500, .printed = 1023},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text_length);
        std::string text(c.text_length, 'a');
        std::string sent = halt_text("%s\n", text.c_str());
        EXPECT_EQ(sent, "\r\n\r\n" + std::string(c.printed, 'a') + "\r\n\r\n -- System halted");
    }
}

}  // namespace

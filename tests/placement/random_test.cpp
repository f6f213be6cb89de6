// The boot random value: golden values of the mixing on fixed inputs (build text, page, RDRAND,
// time-stamp counter, timer), which sources are read on which processor, and the 8254 read-back
// through port_io with its bound.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/placement/random.h"
#include "include/boot_info.h"
#include "tests/fakes/cpu_models.h"
#include "tests/fakes/fake_hw.h"

namespace {

// Golden values, computed independently of this code from the build text, the page below and
// the inputs of each case (rotate right by 7 and XOR per little-endian word; fold of the 128-bit
// product with 0x5d6008cbf3848dd3). They change whenever the build text changes.
constexpr u64 PAGE_HASH = 0x2d6dfb031673ff55;  // h after the build text and the page
constexpr u64 RDRAND_VALUE = 0x0123456789abcdef;
constexpr u64 TSC_VALUE = 0x00000a1b2c3d4e5f;
constexpr u16 TIMER_COUNT = 0x1234;
constexpr u64 FOLD_ONLY = 0x8036657b9da6e29b;
constexpr u64 WITH_RDRAND_AND_TSC = 0x11cf1b6b4774ab86;
constexpr u64 WITH_TSC = 0x177f800304b8b2cf;
constexpr u64 WITH_RDRAND = 0xbd5040503f618b77;
constexpr u64 WITH_TIMER = 0x201877ebb5e4abf3;
constexpr u64 ZERO_PAGE_WITH_NOTHING = 0xe81339b22fba5825;

// Counter 0 of an 8254 behind ports 0x40-0x43: after each read-back command it answers status,
// count low and count high; the status shows "null count" (bit 6) for the first unsettled
// read-backs. The output bit 7 is set so that only bit 6 decides.
struct fake_pit : fake::port_device {
    int unsettled = 0;
    u16 count = TIMER_COUNT;
    int readbacks = 0;
    int pending = 0;  // bytes still to answer after the last read-back

    u32 read(u16 offset, int) override {
        if (offset != 0 || pending == 0) {
            fake::refuse("8254 read without a read-back command");
            return 0xff;
        }
        int index = 3 - pending--;
        if (index == 0) return readbacks <= unsettled ? 0xf6 : 0xb6;
        return index == 1 ? u8(count) : u8(count >> 8);
    }
    void write(u16 offset, u32 value, int) override {
        if (offset != 3 || value != 0xc2) return fake::refuse("8254 write other than the read-back of counter 0");
        ++readbacks;
        pending = 3;
    }
};

// No timer at all: the bus floats high.
struct floating_bus : fake::port_device {
    long reads = 0;
    u32 read(u16, int) override { return ++reads, 0xff; }
    void write(u16, u32, int) override {}
};

class boot_random : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        cpu_info = {};
        for (u64 k = 0; k < 512; ++k) {
            u64 word = (k + 1) * 0x9e3779b97f4a7c15;
            std::memcpy(reinterpret_cast<u8*>(&page) + 8 * k, &word, 8);
        }
        saved_page = active_boot_info;
        active_boot_info = &page;
    }
    void TearDown() override { active_boot_info = saved_page; }

    // A processor with the given features: an Ivy Bridge with leaf 1 edited.
    void processor(bool rdrand, bool tsc) {
        fake::install_cpu_model(fake::INTEL_CORE_I7_3770);
        cpuid_result leaf1 = {0x000306a9, 0x02100800, 0x7fbae3ff, 0xbfebfbff};
        if (!rdrand) leaf1.ecx &= ~(u32(1) << 30);
        if (!tsc) leaf1.edx &= ~(u32(1) << 4);
        m().set_cpuid(1, 0, leaf1);
    }
    static fake::machine& m() { return fake::current(); }

    boot_info_page page;
    boot_info_page* saved_page = nullptr;
};

TEST_F(boot_random, golden_values_of_each_source) {
    struct {
        const char* name;
        bool rdrand, tsc;
        int rdrand_failures;  // before the one success, if any
        bool rdrand_succeeds;
        u64 expected;
    } cases[] = {
        {.name = "RDRAND and TSC", .rdrand = true, .tsc = true, .rdrand_succeeds = true,
         .expected = WITH_RDRAND_AND_TSC},
        {.name = "RDRAND on the tenth try", .rdrand = true, .tsc = true, .rdrand_failures = 9,
         .rdrand_succeeds = true, .expected = WITH_RDRAND_AND_TSC},
        {.name = "RDRAND failing ten times", .rdrand = true, .tsc = true, .rdrand_failures = 10,
         .expected = WITH_TSC},
        {.name = "no RDRAND", .rdrand = false, .tsc = true, .expected = WITH_TSC},
        {.name = "RDRAND without TSC leaves the timer alone", .rdrand = true, .tsc = false,
         .rdrand_failures = 3, .rdrand_succeeds = true, .expected = WITH_RDRAND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        cpu_info = {};
        processor(c.rdrand, c.tsc);
        for (int n = 0; n < c.rdrand_failures; ++n) m().rdrand_values.push_back({false, 0xbad});
        if (c.rdrand_succeeds) m().rdrand_values.push_back({true, RDRAND_VALUE});
        m().rdrand_values.push_back({true, 0x5555});  // must stay unused
        if (c.tsc) m().tsc_values.push_back(TSC_VALUE);
        EXPECT_EQ(boot_random_u64("Physical"), c.expected);
        EXPECT_EQ(m().rdrand_values.size(), c.rdrand ? 1u : u64(c.rdrand_failures) + c.rdrand_succeeds + 1);
        EXPECT_TRUE(m().tsc_values.empty());
        EXPECT_TRUE(m().port_writes.empty()) << "no timer access";
    }
}

TEST_F(boot_random, the_purpose_does_not_change_the_value) {
    processor(false, true);
    m().tsc_values = {TSC_VALUE, TSC_VALUE, TSC_VALUE};
    EXPECT_EQ(boot_random_u64("Physical"), WITH_TSC);
    EXPECT_EQ(boot_random_u64("Virtual"), WITH_TSC);
    EXPECT_EQ(boot_random_u64("EFI"), WITH_TSC);
}

TEST_F(boot_random, every_page_word_counts) {
    processor(false, true);
    page.screen.cursor_column ^= 1;
    m().tsc_values.push_back(TSC_VALUE);
    EXPECT_NE(boot_random_u64("Physical"), WITH_TSC);

    std::memset(&page, 0, sizeof page);
    m().tsc_values.push_back(0);
    EXPECT_EQ(boot_random_u64("Physical"), ZERO_PAGE_WITH_NOTHING) << "zero page, zero counter: the build text alone";
}

TEST_F(boot_random, inputs_that_cancel_give_zero) {
    processor(true, false);
    m().rdrand_values.push_back({true, PAGE_HASH});
    EXPECT_EQ(boot_random_u64("Physical"), 0u);
}

// Without RDRAND and TSC the 8254 is read through the port_io table as it stands when the image
// is loaded: nothing installs the defaults on the EFI path.
TEST_F(boot_random, timer_through_the_initial_port_table) {
    fake_pit pit;
    pit.unsettled = 2;
    m().attach(0x40, 4, &pit);
    processor(false, false);
    EXPECT_EQ(boot_random_u64("EFI"), WITH_TIMER);
    EXPECT_EQ(pit.readbacks, 3) << "read back until the status shows a valid count";
    EXPECT_EQ(pit.pending, 0);
}

TEST_F(boot_random, timer_used_when_rdrand_gives_nothing_and_no_tsc) {
    fake_pit pit;
    m().attach(0x40, 4, &pit);
    processor(true, false);
    for (int n = 0; n < BOOT_RANDOM_RDRAND_ATTEMPTS; ++n) m().rdrand_values.push_back({false, 0});
    EXPECT_EQ(boot_random_u64("Virtual"), WITH_TIMER);
    EXPECT_EQ(pit.readbacks, 1);
}

// A trust-domain guest replaces the table; the timer must be read through the replacement.
struct recording_ports {
    static inline fake_pit pit;
    static inline int calls = 0;
    static u8 in(u16 port) { return ++calls, u8(pit.read(u16(port - 0x40), 1)); }
    static void out(u8 value, u16 port) { ++calls, pit.write(u16(port - 0x40), value, 1); }
    static void out_word(u16, u16) { fake::refuse("word output"); }
};

TEST_F(boot_random, timer_through_a_replaced_port_table) {
    port_io_table saved = port_io;
    port_io = {recording_ports::in, recording_ports::out, recording_ports::out_word};
    recording_ports::pit = {};
    processor(false, false);
    u64 value = boot_random_u64("Physical");
    port_io = saved;
    EXPECT_EQ(value, WITH_TIMER);
    EXPECT_EQ(recording_ports::calls, 4);
    EXPECT_TRUE(m().port_writes.empty()) << "nothing went past the table";
}

// No timer: the status never clears. The read-back is bounded and the value does without it.
TEST_F(boot_random, missing_timer_ends_the_read_back) {
    floating_bus bus;
    m().attach(0x40, 4, &bus);
    processor(false, false);
    EXPECT_EQ(boot_random_u64("Physical"), FOLD_ONLY);
    EXPECT_EQ(bus.reads, 3 * BOOT_RANDOM_TIMER_READBACKS);
    EXPECT_EQ(m().port_writes.size(), u64(BOOT_RANDOM_TIMER_READBACKS));
    EXPECT_EQ(m().port_writes.front(), (fake::port_write{0x43, 0xc2, 1}));
}

TEST(boot_build_text, is_158_characters) { EXPECT_EQ(std::strlen(boot_build_text), 158u); }

}  // namespace

// The setup's A20 methods and the switch into protected mode.
#include <algorithm>
#include <string>

#include "tests/setup/setup_fixture.h"

namespace {

using PmodeTest = SetupTest;

// Counts writes to one port whatever their value, for tests where only their presence matters.
int writes_to(const fake::bios_machine& m, u16 port) {
    return int(std::count_if(m.port_writes.begin(), m.port_writes.end(), [&](auto& w) { return w.first == port; }));
}

TEST_F(PmodeTest, A20MethodsInOrder) {
    struct {
        const char* name;
        bool already_open, by_bios, by_kbc, by_port92, kbc_present;
        // The expected count per method. The order is BIOS, keyboard controller, port 0x92, and
        // once one opens the gate the later ones stay at 0.
        int bios_calls, kbc_writes, port92_writes;
    } cases[] = {
        {.name = "already open: nothing touched", .already_open = true, .kbc_present = true,
         .bios_calls = 0, .kbc_writes = 0, .port92_writes = 0},
        {.name = "the BIOS opens it", .by_bios = true, .kbc_present = true,
         .bios_calls = 1, .kbc_writes = 0, .port92_writes = 0},
        {.name = "the keyboard controller opens it", .by_kbc = true, .kbc_present = true,
         .bios_calls = 1, .kbc_writes = 1, .port92_writes = 0},
        {.name = "port 0x92 opens it", .by_port92 = true, .kbc_present = true,
         .bios_calls = 1, .kbc_writes = 1, .port92_writes = 1},
        {.name = "no keyboard controller: straight to port 0x92", .by_port92 = true, .kbc_present = false,
         .bios_calls = 1, .kbc_writes = 0, .port92_writes = 1},
    };
    for (const auto& c : cases) {
        fake::reset_bios();
        m = &fake::bios();
        m->a20 = c.already_open;
        m->a20_by_bios = c.by_bios;
        m->a20_by_kbc = c.by_kbc;
        m->a20_by_port92 = c.by_port92;
        m->kbc_present = c.kbc_present;
        // The two addresses lie 1 MiB apart. With the gate closed, address bit 20 is dropped and
        // both reach the same memory, which is how the test tells closed from open. The test has
        // to write to the low one, so its value is checked afterwards.
        store_unaligned<u32>(&m->memory[0x200], 0xcafe0000);
        store_unaligned<u32>(&m->memory[0x100200], 0x12345678);
        EXPECT_EQ(a20_gate_open(), 0) << c.name;
        EXPECT_EQ(m->a20_bios_calls, c.bios_calls) << c.name;
        EXPECT_EQ(m->kbc_a20_writes, c.kbc_writes) << c.name;
        EXPECT_EQ(m->port92_a20_writes, c.port92_writes) << c.name;
        if (c.already_open) EXPECT_TRUE(m->port_writes.empty()) << c.name;
        // The test location holds its value again.
        EXPECT_EQ(load_unaligned<u32>(&m->memory[0x200]), 0xcafe0000u) << c.name;
    }
}

TEST_F(PmodeTest, A20TestRestoresItsLocationOpenOrClosed) {
    store_unaligned<u32>(&m->memory[0x200], 0x01020304);
    EXPECT_EQ(a20_is_open(32), 0);
    EXPECT_EQ(load_unaligned<u32>(&m->memory[0x200]), 0x01020304u);
    // A closed gate uses up all 32 tries, with one delay each.
    EXPECT_EQ(m->delay_writes, 32);
    m->a20 = true;
    EXPECT_NE(a20_is_open(32), 0);
    EXPECT_EQ(load_unaligned<u32>(&m->memory[0x200]), 0x01020304u);
}

TEST_F(PmodeTest, KeyboardControllerDrain) {
    EXPECT_EQ(kbc_drain(), 0);
    m->kbc_present = false;
    // Forgets the delays of the successful drain above, so the count below belongs to the missing
    // controller alone.
    m->delay_writes = 0;
    EXPECT_EQ(kbc_drain(), -1);
    // Given up on the 32nd read of 0xff; until then 0xff reads as a full output buffer, which
    // costs one more delay and a data read each time.
    EXPECT_EQ(m->delay_writes, 31 * 2 + 1);
    m->kbc_present = true;
    // Here the controller answers but never empties, so the drain ends on its poll limit and not
    // on the reads of 0xff.
    m->kbc_stuck = true;
    EXPECT_EQ(kbc_drain(), -1);
}

TEST_F(PmodeTest, GateThatNeverOpensIsGivenUpInBoundedTimeWithItsMessage) {
    m->kbc_stuck = true;  // a controller that never empties: each drain costs 100000 polls
    EXPECT_THROW(setup_enter_protected_mode(), fake::setup_halted);
    EXPECT_EQ(screen_text(*m), "A20 gate not responding, unable to boot...\n");
    // The round of methods is repeated 255 times before giving up, and each round calls the BIOS
    // and writes port 0x92 once.
    EXPECT_EQ(m->a20_bios_calls, 255);
    EXPECT_EQ(m->port92_a20_writes, 255);
    // Long tests share one budget of 4 * 0x200000 writes; the short tests and drains add the rest.
    EXPECT_LT(m->delay_writes, 4 * 0x200000 + 255 * (3 * 32 + 2 * 32 + 100000 + 10));
    // Interrupts go off before the gate is tried, so they are off even though the switch was never
    // reached.
    EXPECT_FALSE(m->interrupts_enabled);
}

TEST_F(PmodeTest, SwitchQuietsTheMachineAndJumpsWithThePage) {
    // With the gate already open, no A20 method adds its own writes to the exact list below.
    m->a20 = true;
    setup_boot_info.hdr.protected_entry_address = 0x100000;
    EXPECT_THROW(setup_enter_protected_mode(), fake::entered_32bit);
    EXPECT_FALSE(m->interrupts_enabled);
    std::vector<std::pair<u16, u8>> expected = {{0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};
    EXPECT_EQ(m->port_writes, expected);
    ASSERT_TRUE(m->idt && m->gdt);
    // Copied out, and the fields converted below, because the fields of a packed structure cannot
    // be bound to the references that the check macros take.
    setup_descriptor_pointer idt = *m->idt, gdt = *m->gdt;
    EXPECT_EQ(u32(idt.limit), 0u);
    EXPECT_EQ(u32(idt.base), 0u);
    // A descriptor table's limit is its last valid byte: five entries of 8 bytes give 40 - 1 =
    // 0x27.
    EXPECT_EQ(u32(gdt.limit), 0x27u);
    EXPECT_EQ(u32(gdt.base), 0x10000u + setup_offset(setup_gdt));
    // Null, null, flat code 0x10, flat data 0x18, the TSS 0x20 (base 0x1000, limit 0x67).
    const u8 descriptors[40] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0, 0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0,
                                0x67, 0, 0, 0x10, 0, 0x89, 0, 0};
    // In both flat segments the limit 0xfffff counts 4 KiB pages, which covers 4 GiB from base 0.
    EXPECT_EQ(memcmp(setup_gdt, descriptors, sizeof descriptors), 0);
    EXPECT_EQ(m->entered_at, 0x100000u);
    EXPECT_EQ(m->entered_page, 0x10000u + setup_offset(&setup_boot_info));
}

// A loader's hook takes over the whole step: the setup calls it and neither turns interrupts off
// nor writes port 0x70. The fake's hook leaves interrupts alone, so they are still on at the
// entry.
TEST_F(PmodeTest, LoaderHookReplacesInterruptsOff) {
    m->a20 = true;
    // A real-mode far pointer: segment 0x9000 in the high half, offset 0x0123 in the low half.
    setup_boot_info.hdr.mode_switch_hook = 0x90000123;
    EXPECT_THROW(setup_enter_protected_mode(), fake::entered_32bit);
    EXPECT_EQ(m->far_calls, 1);
    EXPECT_EQ(m->far_call_target, 0x90000123u);
    EXPECT_TRUE(m->interrupts_enabled);
    EXPECT_EQ(writes_to(*m, 0x70), 0);
}

}  // namespace

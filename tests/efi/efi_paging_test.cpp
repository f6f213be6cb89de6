// The paging-depth switch from the stub: when the trampoline is set up and how it is installed,
// and which top-level table the final switch hands it, with the GDT it needs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/paging_mode.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_paging.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_hw.h"

namespace {

// Runs the two halves of the paging-depth switch against fake firmware and fake hardware. The
// set-up tests script CPUID and the firmware width, call efi_setup_5level_paging, then inspect the
// pages it allocated and efi_trampoline. The switch tests bypass the set-up: their fixture points
// efi_trampoline at a host buffer and records a trampoline run instead of executing it. Both
// halves talk through globals such as efi_trampoline, efi_no5lvl and cbit_mask, so the base
// fixture gives these known values before each test.
constexpr u32 LA57_ECX = u32(1) << 16;

class EfiPaging : public ::testing::Test {
protected:
    // As a member initialiser this runs before the constructor body, so the firmware fake is reset
    // first and the hardware fake second.
    fake::efi_firmware& fw = fake::efi_reset();

    EfiPaging() {
        fake::reset();
        efi_trampoline = 0;
        efi_no5lvl = 0;
        cbit_mask = 0;
        // Bits 0 to 51 count as physical address; a test that wants an encryption bit sets
        // cbit_mask itself.
        phys_addr_mask = 0x000fffffffffffff;
    }
    ~EfiPaging() override {
        efi_trampoline = 0;
        efi_no5lvl = 0;
        // One test sets this global to 0, which would otherwise leak into later tests.
        firmware_is_64bit = 1;
    }
    // Leaf 0 reports the highest leaf in EAX, and leaf 7 is scripted only if that maximum reaches
    // it. With max_leaf 6 the ECX argument is dropped, so the set-up has to judge by leaf 0.
    void processor(u32 max_leaf, u32 leaf7_ecx) {
        fake::current().set_cpuid(0, 0, {max_leaf, 0, 0, 0});
        if (max_leaf >= 7) fake::current().set_cpuid(7, 0, {0, 0, leaf7_ecx, 0});
    }
};

// Each row breaks one condition: 32-bit firmware, CPUID ending at leaf 6, or a leaf 7 ECX with
// every bit set except bit 16.
TEST_F(EfiPaging, NoTrampolineWithoutLa57Or64BitFirmware) {
    struct {
        u8 firmware_64;
        u32 max_leaf, ecx;
    } cases[] = {
        {.firmware_64 = 0, .max_leaf = 0xd, .ecx = LA57_ECX},
        {.firmware_64 = 1, .max_leaf = 6, .ecx = LA57_ECX},
        {.firmware_64 = 1, .max_leaf = 0xd, .ecx = ~LA57_ECX},
    };
    for (const auto& c : cases) {
        fake::reset();
        firmware_is_64bit = c.firmware_64;
        if (c.firmware_64) processor(c.max_leaf, c.ecx);
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        EXPECT_EQ(efi_trampoline, 0u);
        // The firmware fake is not reset between rows, so this zero covers the rows before it as
        // well.
        EXPECT_EQ(fw.count("AllocatePages"), 0);
    }
}

TEST_F(EfiPaging, TrampolineIsInstalledBelow4GWithItsJumpMadeAbsolute) {
    processor(0xd, LA57_ECX);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    ASSERT_NE(efi_trampoline, 0u);
    ASSERT_EQ(fw.pages.size(), 1u);
    EXPECT_EQ(fw.pages[0].address, efi_trampoline);
    EXPECT_EQ(fw.pages[0].pages, 2u);
    EXPECT_EQ(fw.pages[0].type, EfiLoaderData);
    // The end is taken as the last byte, so two pages that finish exactly at 4 GiB still pass.
    EXPECT_LE(efi_trampoline + 0x2000 - 1, 0xffffffffu);

    const u8* code = reinterpret_cast<const u8*>(efi_trampoline);
    std::vector<u8> expected(paging_mode_trampoline, paging_mode_trampoline + PAGING_TRAMPOLINE_CODE_SIZE);
    u32 target;
    std::memcpy(&target, &expected[paging_mode_trampoline_jump_field], 4);
    // The linked code holds an offset from its own start in the jump field, and installation adds
    // the load address. An offset of 0x40 loaded at 0x80000000 becomes 0x80000040, which fits the
    // 4-byte field because the pages lie below 4 GiB.
    target += u32(efi_trampoline);
    std::memcpy(&expected[paging_mode_trampoline_jump_field], &target, 4);
    // The rest of the code page is expected to be filled with 0x90, the one-byte NOP. The second
    // page is left out of the comparison.
    expected.resize(0x1000, 0x90);
    EXPECT_EQ(std::vector<u8>(code, code + 0x1000), expected);
}

// The trampoline page is made executable through the memory-attribute protocol.
std::vector<std::pair<u64, u64>> protected_ranges;
// Keeps only base and length; the attribute argument is dropped, so the test does not check its
// value.
EFI_STATUS EFIAPI record_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, u64 length, u64) {
    protected_ranges.push_back({base, length});
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI refuse_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, u64, u64) {
    return EFI_ACCESS_DENIED;  // ignored by the set-up
}

TEST_F(EfiPaging, TrampolinePageIsProtectedAndAProtectionFailureIgnored) {
    processor(0xd, LA57_ECX);
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol = {};
    protocol.SetMemoryAttributes = record_set;
    protocol.ClearMemoryAttributes = refuse_clear;
    efi_memory_attribute = &protocol;
    protected_ranges.clear();
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    // The protocol object lives on this test's stack, so the global pointer must be dropped before
    // the test returns.
    efi_memory_attribute = nullptr;
    ASSERT_NE(efi_trampoline, 0u);
    // One page out of the two allocated: only the code page is passed on, not the table page
    // behind it.
    EXPECT_EQ(protected_ranges, (std::vector<std::pair<u64, u64>>{{efi_trampoline, 0x1000}}));
}

TEST_F(EfiPaging, TrampolineAllocationFailureIsReturned) {
    processor(0xd, LA57_ECX);
    fw.fail_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    // Zero has to remain after a failure, because the switch takes it to mean that there is no
    // trampoline.
    EXPECT_EQ(efi_trampoline, 0u);
}

// The final switch, with the firmware's tables in host buffers: a top-level table whose entry 0
// names the next level.
class EfiSwitch : public EfiPaging {
protected:
    // The code page comes first and the table page 0x1000 bytes later, so index 512 is the first
    // table entry (512 * 8 = 0x1000). Page alignment keeps the low 12 address bits free for flags.
    alignas(4096) u64 trampoline_area[1024 * 2] = {};
    alignas(4096) u64 top_table[512] = {};
    alignas(4096) u64 low_table[512] = {};
    std::vector<std::pair<u64, u64>> runs;  // (code, new top table)

    EfiSwitch() {
        efi_trampoline = reinterpret_cast<uptr>(trampoline_area);
        fake::current().paging_trampoline = [this](u64 code, u64 top) { runs.push_back({code, top}); };
        // Interrupts start enabled (bit 9, 0x200), so finding the flag clear after the switch
        // proves that the switch cleared it.
        fake::current().flags = 0x202;
        // Each entry differs, for example 0x1063 at index 1, so a partial or shifted copy shows
        // up.
        for (u32 i = 0; i < 512; ++i) low_table[i] = 0x1000 * i + 0x63;
    }
    void firmware_paging(bool la57, u64 top_address) {
        fake::current().control_registers[4] = la57 ? CR4_LA57 : 0;
        // These bits must be stripped before the address is reused: left in, the expected entry
        // ending in 0x067 would end in 0x07f.
        fake::current().control_registers[3] = top_address | 0x18;  // cache-control bits
    }
    u64 table_page() const { return efi_trampoline + 0x1000; }
};

// The first two rows already have the wanted depth; the last two need a change but have no
// trampoline to make it with.
TEST_F(EfiSwitch, NoSwitchWhenTheDepthIsAlreadyRightOrNoTrampolineExists) {
    struct {
        bool la57;
        u8 no5lvl;
        bool trampoline;
    } cases[] = {
        {.la57 = true, .no5lvl = 0, .trampoline = true},
        {.la57 = false, .no5lvl = 1, .trampoline = true},
        {.la57 = false, .no5lvl = 0, .trampoline = false},
        {.la57 = true, .no5lvl = 1, .trampoline = false},
    };
    for (const auto& c : cases) {
        firmware_paging(c.la57, reinterpret_cast<uptr>(top_table));
        efi_no5lvl = c.no5lvl;
        efi_trampoline = c.trampoline ? reinterpret_cast<uptr>(trampoline_area) : 0;
        efi_switch_paging_mode();
        EXPECT_TRUE(runs.empty());
        EXPECT_FALSE(fake::current().gdt_set);
    }
}

TEST_F(EfiSwitch, To5LevelsTheNewTopTableNamesTheFirmwareTable) {
    firmware_paging(false, reinterpret_cast<uptr>(top_table));
    trampoline_area[512 + 7] = 0xdead;  // stale content of the table page
    efi_switch_paging_mode();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::make_pair(efi_trampoline, table_page()));
    const u64* table = &trampoline_area[512];
    // 0x67 is present, writable, user, accessed and dirty. The old top table becomes entry 0 of
    // the new one, so existing low addresses keep their translation one level deeper.
    EXPECT_EQ(table[0], reinterpret_cast<uptr>(top_table) | 0x67);
    for (u32 i = 1; i < 512; ++i) ASSERT_EQ(table[i], 0u) << i;

    // The stub's GDT with the trampoline's selectors, interrupts off.
    const descriptor_pointer& gdt = fake::current().gdt;
    // A GDT limit is its size minus one: three 8-byte descriptors give 0x18 - 1.
    EXPECT_EQ(gdt.limit, 0x17);
    const u64* descriptors = reinterpret_cast<const u64*>(gdt.base);
    EXPECT_EQ(descriptors[0], 0u);
    // Dividing a selector by 8 gives its index in the table. The two values are flat code
    // segments, 32-bit here and 64-bit on the next line.
    EXPECT_EQ(descriptors[TRAMPOLINE_CS32 / 8], 0x00cf9b000000ffffu);
    EXPECT_EQ(descriptors[TRAMPOLINE_CS64 / 8], 0x00af9b000000ffffu);
    EXPECT_EQ(fake::current().flags & RFLAGS_IF, 0u);
}

TEST_F(EfiSwitch, To4LevelsUsesTheFourthLevelTableInPlaceBelow4G) {
    // The 4th-level table at physical 0x7000 (below 4 GiB), entry 0 of the 5th-level table.
    fake::current().map_phys(0x7000, low_table, sizeof low_table);
    top_table[0] = 0x7000 | 0x63;
    firmware_paging(true, reinterpret_cast<uptr>(top_table));
    efi_no5lvl = 1;
    efi_switch_paging_mode();
    ASSERT_EQ(runs.size(), 1u);
    // The address comes out without the 0x63 flag bits of the entry, and no copy into the table
    // page is needed.
    EXPECT_EQ(runs[0].second, 0x7000u);
}

TEST_F(EfiSwitch, To4LevelsCopiesAFourthLevelTableAbove4G) {
    // This address needs 37 bits, while the trampoline's 32-bit code can load only a top table
    // below 4 GiB. Hence the copy.
    constexpr u64 HIGH = 0x1234567000;
    fake::current().map_phys(HIGH, low_table, sizeof low_table);
    // With an encryption bit and flag bits in the entry, only the address is followed.
    cbit_mask = u64(1) << 47;
    top_table[0] = HIGH | cbit_mask | 0x63;
    // The encryption bit is set in CR3 too, so both steps of the walk, to the top table and to the
    // next level, have to mask it.
    firmware_paging(true, reinterpret_cast<uptr>(top_table) | cbit_mask);
    efi_no5lvl = 1;
    efi_switch_paging_mode();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].second, table_page());
    EXPECT_EQ(std::memcmp(&trampoline_area[512], low_table, 4096), 0);
}

}  // namespace

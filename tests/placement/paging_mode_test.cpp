// The paging-mode switch: the decision, the choice of the low-memory area, the trampoline's
// bytes after copying and patching, the temporary top-level table, and the whole switch with
// the area restored afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/paging_mode.h"
#include "tests/fakes/fake_hw.h"
#include "tests/placement/page_walk.h"

namespace {

// Bit 12 of CR4, which selects 5-level paging. The simulated trampoline flips it, and the switch
// tests set or check it there.
constexpr u64 LA57 = u64(1) << 12;
// Lies inside the fixture's low megabyte but well below the trampoline area around 0x9d000, so
// installing the trampoline cannot overwrite the text.
constexpr u64 CMDLINE_PA = 0x20000;
// Bit 47 falls within the address bits of a page-table entry, so an address taken from an entry or
// CR3 without masking it points far outside the mapped range.
constexpr u64 CBIT = u64(1) << 47;

cpuid_result leaf0(u32 highest) { return {highest, 0, 0, 0}; }
// Leaf 7 reports LA57 in bit 16 of ECX, the third register of the result.
cpuid_result leaf7(bool la57) { return {0, 0, la57 ? u32(1) << 16 : 0, 0}; }

// Low memory (the first MiB, BIOS data area included) as a synthetic physical range; nothing
// else is reachable, so a stray access fails the test.
struct PagingMode : ::testing::Test {
    // 256 pages of 4 KiB from address 0 make exactly 1 MiB, so an index into low.bytes is also the
    // physical address.
    page_walk::phys_pages low{0, 256};
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();

    // The paging state lives in globals that outlast a test, so it is put back to a known 4-level,
    // unencrypted state here and again in TearDown.
    void SetUp() override {
        fake::current().identity_fallback = false;
        five_level_paging = 0;
        cbit_mask = 0;
        phys_addr_mask = 0x000fffffffffffff;
        // A zeroed page means no memory records, no command line and firmware signature 0, which
        // sends the area bound down the BIOS data area path until a test sets a signature.
        std::memset(page.get(), 0, sizeof(boot_info_page));
        // five_level_paging_wanted() takes no argument, so this pointer is how it finds the page
        // and its command line.
        active_boot_info = page.get();
    }
    void TearDown() override {
        five_level_paging = 0;
        cbit_mask = 0;
        // The page is freed with the fixture, so the global must not keep pointing at it.
        active_boot_info = nullptr;
        fake::reset();
    }

    // Copies the text with its terminator and no length check. A shorter text after a longer one
    // is still correct, because the new terminator ends it before the old tail.
    void set_cmdline(const char* text) {
        std::strcpy(reinterpret_cast<char*>(low.bytes.data() + CMDLINE_PA), text);
        page->hdr.cmdline_address = u32(CMDLINE_PA);
    }
    // The BIOS data area holds the base memory size in KiB at 0x413 and the EBDA's real-mode
    // segment at 0x40e. A segment is the address divided by 16, so 0x9d00 means 0x9d000.
    void set_bda(u16 base_kib, u16 ebda_segment) {
        std::memcpy(&low.bytes[0x413], &base_kib, 2);
        std::memcpy(&low.bytes[0x40e], &ebda_segment, 2);
    }
    // Appends at the current count without a capacity check. Type 1 is usable memory; the tests
    // use type 2 for reserved.
    void add_record(u64 start, u64 size, u32 type) {
        page->memory_table[page->memory_table_count++] = {start, size, type};
    }
};

// ---- The decision -------------------------------------------------------------------------

TEST_F(PagingMode, FiveLevelPagingIsWantedOnlyWithLa57AndWithoutNo5lvl) {
    // A missing command line and an empty one are different inputs: the first is a zero address
    // and gives no 5-level paging, the second is a valid address of an empty string.
    struct decision_case {
        const char* name;
        const char* cmdline;  // nullptr: no command line
        u32 highest_leaf;
        bool la57;
        bool wanted;
    } cases[] = {
        {.name = "LA57, plain command line", .cmdline = "console=ttyS0", .highest_leaf = 7, .la57 = true, .wanted = true},
        {.name = "no5lvl", .cmdline = "quiet no5lvl", .highest_leaf = 0x1f, .la57 = true, .wanted = false},
        {.name = "no5lvl as a value only", .cmdline = "x=no5lvl", .highest_leaf = 7, .la57 = true, .wanted = true},
        {.name = "no command line", .cmdline = nullptr, .highest_leaf = 7, .la57 = true, .wanted = false},
        {.name = "no LA57", .cmdline = "", .highest_leaf = 7, .la57 = false, .wanted = false},
        // Leaf 7 is not set up here: reading it would fail the test.
        {.name = "highest leaf 6", .cmdline = "", .highest_leaf = 6, .la57 = true, .wanted = false},
    };
    for (const decision_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, leaf 7 from the previous row would remain, and a wrong read of it in the
        // "highest leaf 6" row would go unnoticed.
        fake::current().cpuid.clear();
        fake::current().set_cpuid(0, 0, leaf0(c.highest_leaf));
        if (c.highest_leaf > 6) fake::current().set_cpuid(7, 0, leaf7(c.la57));
        if (c.cmdline)
            set_cmdline(c.cmdline);
        else
            page->hdr.cmdline_address = 0;
        EXPECT_EQ(five_level_paging_wanted(), c.wanted);
    }
}

// ---- The trampoline area ------------------------------------------------------------------

TEST_F(PagingMode, AreaBoundFromFirmwareSignatureOrBiosDataArea) {
    // The bound is the base memory end, lowered by an EBDA below it and rounded down to 4 KiB. For
    // example, 639 KiB is 0x9fc00, which rounds to 0x9f000. With base 512 KiB (0x80000) an EBDA at
    // 0x9f000 lies above and changes nothing. In the signature rows an EBDA at 0x30000 would lower
    // the bound if it were read, so 0x9f000 shows that it was not.
    struct bound_case {
        const char* name;
        u32 signature;
        u16 base_kib, ebda_segment;
        u64 bound;
    } cases[] = {
        {.name = "EL64 ignores the BDA", .signature = FIRMWARE_SIGNATURE_64, .base_kib = 100, .ebda_segment = 0x3000, .bound = 0x9f000},
        {.name = "EL32 ignores the BDA", .signature = FIRMWARE_SIGNATURE_32, .base_kib = 100, .ebda_segment = 0x3000, .bound = 0x9f000},
        {.name = "640 KiB falls back, no EBDA", .signature = 0, .base_kib = 640, .ebda_segment = 0, .bound = 0x9f000},
        {.name = "640 KiB, EBDA at 0x9d000", .signature = 0, .base_kib = 640, .ebda_segment = 0x9d00, .bound = 0x9d000},
        {.name = "EBDA above base", .signature = 0, .base_kib = 512, .ebda_segment = 0x9f00, .bound = 0x80000},
        {.name = "base below 128 KiB", .signature = 0, .base_kib = 64, .ebda_segment = 0, .bound = 0x9f000},
        {.name = "EBDA at 128 KiB is not used", .signature = 0, .base_kib = 600, .ebda_segment = 0x2000, .bound = 0x96000},
        {.name = "rounded down to 4 KiB", .signature = 0, .base_kib = 639, .ebda_segment = 0x9fc0, .bound = 0x9f000},
        {.name = "EBDA rounded down", .signature = 0, .base_kib = 639, .ebda_segment = 0x9e48, .bound = 0x9e000},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.name);
        page->firmware.firmware_signature = c.signature;
        set_bda(c.base_kib, c.ebda_segment);
        EXPECT_EQ(trampoline_area_bound(*page), c.bound);
    }
}

TEST_F(PagingMode, FirmwareSignatureKeepsTheBiosDataAreaUnread) {
    // Drops the low-memory window that the fixture registered, so a read of the BIOS data area has
    // nothing to land on.
    fake::reset();
    fake::current().identity_fallback = false;  // no low memory at all
    page->firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
    EXPECT_EQ(trampoline_area_bound(*page), 0x9f000u);
}

TEST_F(PagingMode, AreaIsTheTopOfTheHighestUsableRecordBelowTheBound) {
    struct record {
        u64 start, size;
        u32 type;
    };
    // The area is the last 8 KiB below the record's end, after capping at the bound and rounding
    // down to 4 KiB. A record at 0x1000 of size 0x7f800 ends at 0x80800, rounds to 0x80000 and
    // gives 0x7e000. With size 0x1fff at 0x50000 the end rounds to 0x51000, and 8 KiB below that
    // is 0x4f000, before the record starts, so it is passed over. Without a fitting record the
    // area sits directly under the bound, at 0x9d000.
    struct area_case {
        const char* name;
        std::vector<record> records;
        u64 area;
    } cases[] = {
        {.name = "one record up to the bound", .records = {{0x1000, 0x9e000, 1}}, .area = 0x9d000},
        {.name = "record end below the bound, rounded down", .records = {{0x1000, 0x7f800, 1}}, .area = 0x7e000},
        {.name = "the last usable record wins", .records = {{0x1000, 0x20000, 1}, {0x40000, 0x10000, 1}}, .area = 0x4e000},
        {.name = "reserved record skipped", .records = {{0x1000, 0x20000, 1}, {0x40000, 0x10000, 2}}, .area = 0x1f000},
        {.name = "record at the bound skipped", .records = {{0x1000, 0x20000, 1}, {0x9f000, 0x1000, 1}}, .area = 0x1f000},
        {.name = "record too small for 8 KiB", .records = {{0x1000, 0x20000, 1}, {0x50000, 0x1fff, 1}}, .area = 0x1f000},
        {.name = "exactly 8 KiB", .records = {{0x50000, 0x2000, 1}}, .area = 0x50000},
        {.name = "record ending below 8 KiB", .records = {{0x0, 0x1000, 1}}, .area = 0x9d000},
        {.name = "no record", .records = {}, .area = 0x9d000},
        {.name = "only memory above 1 MiB", .records = {{0x100000, 0x7ff00000, 1}}, .area = 0x9d000},
    };
    for (const area_case& c : cases) {
        SCOPED_TRACE(c.name);
        // add_record appends, so the count must return to zero or the previous row's records would
        // still take part.
        page->memory_table_count = 0;
        page->firmware.firmware_signature = FIRMWARE_SIGNATURE_64;  // bound 0x9f000
        for (const record& r : c.records) add_record(r.start, r.size, r.type);
        EXPECT_EQ(trampoline_area_choose(*page), c.area);
    }
}

TEST_F(PagingMode, RecordCountBeyondTheTableReadsOnlyTheTable) {
    page->firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
    page->memory_table_count = 255;  // the page is a heap object of exactly 4096 bytes
    // The last slot holds the sole usable record, so the search must begin at the table's end and
    // not at the claimed count. The record ends at 0x20000, which gives 0x1e000.
    page->memory_table[MEMORY_TABLE_CAPACITY - 1] = {0x10000, 0x10000, 1};
    EXPECT_EQ(trampoline_area_choose(*page), 0x1e000u);
}

// ---- The trampoline and the temporary table ---------------------------------------------

TEST_F(PagingMode, CopiedTrampolineHasItsFarJumpMadeAbsolute) {
    constexpr u64 AREA = 0x9d000;
    // The area's second page receives the code. Filling it with 0xaa makes unwritten bytes
    // recognisable, which the check at offset 0xa0 relies on.
    std::memset(&low.bytes[AREA + 0x1000], 0xaa, 0x1000);
    trampoline_install(AREA);
    const u8* code = &low.bytes[AREA + 0x1000];

    // The patched field is the 4-byte offset right after the far jump's opcode at 0x5f; the 2-byte
    // selector follows at 0x64.
    EXPECT_EQ(paging_mode_trampoline_jump_field, 0x60);
    const u8 entry[] = {0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x55, 0x53};  // push r15 .. rbx
    EXPECT_EQ(0, std::memcmp(code, entry, sizeof entry));
    EXPECT_EQ(code[0x1d], 0x48) << "the return point starts with shl $32, %rbx";
    EXPECT_EQ(code[0x5f], 0xea) << "far jump, ptr16:32";
    u32 target;
    std::memcpy(&target, code + 0x60, 4);
    // The target is the return point's offset plus the address the code was copied to: 0x9d000 +
    // 0x1000 + 0x1d = 0x9e01d.
    EXPECT_EQ(target, AREA + 0x1000 + 0x1d);
    EXPECT_EQ(code[0x64], 0x10);
    EXPECT_EQ(code[0x65], 0x00);
    EXPECT_EQ(code[0x66], 0x60);
    EXPECT_EQ(code[0x67], 0x00);
    for (u32 i = 0x68; i < 0xa0; ++i) ASSERT_EQ(code[i], 0) << "offset " << i;
    EXPECT_EQ(code[0xa0], 0xaa) << "nothing beyond the 160 bytes is written";
    // Everything but the jump target is the blob itself.
    for (u32 i = 0; i < 0xa0; ++i)
        if (i < 0x60 || i >= 0x64) ASSERT_EQ(code[i], paging_mode_trampoline[i]) << "offset " << i;
}

TEST_F(PagingMode, TemporaryTopTableForEachDirection) {
    constexpr u64 AREA = 0x9d000;
    constexpr u64 CURRENT_TOP = 0x70000;
    constexpr u64 FOURTH_LEVEL = 0x71000;
    u64* top = reinterpret_cast<u64*>(&low.bytes[CURRENT_TOP]);
    u64* fourth = reinterpret_cast<u64*>(&low.bytes[FOURTH_LEVEL]);
    for (u32 i = 0; i < 512; ++i) fourth[i] = 0x1000000 * i | 0x63;
    // Must be set before the fill calls, since both the CR3 value and entry 0 below carry this bit
    // and it has to be stripped from them.
    cbit_mask = CBIT;
    top[0] = FOURTH_LEVEL | CBIT | 0x63;
    // The low bits 0x18 are CR3's cache-control flags, which must not leak into the table address
    // either.
    fake::current().control_registers[3] = CURRENT_TOP | CBIT | 0x18;

    trampoline_fill_top_table(AREA, true);
    const u64* table = reinterpret_cast<const u64*>(&low.bytes[AREA]);
    // 0x67 is present, writable, user, accessed and dirty, so the expected entry is 0x70067.
    EXPECT_EQ(table[0], CURRENT_TOP | 0x67) << "the current table, without the encryption bit";

    // Going down, the code follows CR3 to the top table and its entry 0 to the fourth-level table.
    // The full-page comparison also shows that the entry left by the previous call is overwritten.
    trampoline_fill_top_table(AREA, false);
    EXPECT_EQ(0, std::memcmp(table, fourth, 4096)) << "a copy of the 4th-level table entry 0 names";
}

// ---- The whole switch -----------------------------------------------------------------------

struct SelectPagingMode : PagingMode {
    // This page and the loader's tables lie outside 0x90000 to 0x9ffff, so neither the fill
    // pattern nor the restoring of the area touches them.
    static constexpr u64 SPARE = 0xe0000;      // stands for the image's spare page
    static constexpr u64 LOADER_TOP = 0xc0000;
    static constexpr u64 LOADER_FOURTH = 0xc1000;
    struct trampoline_call {
        u64 code, table;
        std::vector<u8> area;  // the 8 KiB as the trampoline saw them
    };
    // Filled by the simulated trampoline; its size tells how many switches took place.
    std::vector<trampoline_call> calls;

    void SetUp() override {
        // Must run first, because it zeroes the page that receives the firmware signature below.
        PagingMode::SetUp();
        // A varying pattern makes a restored area distinguishable from one that was merely
        // cleared.
        for (u64 i = 0x90000; i < 0xa0000; ++i) low.bytes[i] = u8(i * 13 + 1);  // the area's contents
        // With this signature and no memory records the area is always 0x9d000: the table there
        // and the code at 0x9e000.
        page->firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
        fake::current().set_cpuid(0, 0, leaf0(0xd));
        // The processor offers LA57 in these tests, so the command line alone decides which mode
        // is wanted.
        fake::current().set_cpuid(7, 0, leaf7(true));
        fake::current().control_registers[3] = LOADER_TOP;
        u64* fourth = reinterpret_cast<u64*>(&low.bytes[LOADER_FOURTH]);
        for (u32 i = 0; i < 512; ++i) fourth[i] = (u64(i) << 30) | 0x83;
        // In the 5-level case this entry leads to the table that must become the new 4-level top.
        reinterpret_cast<u64*>(&low.bytes[LOADER_TOP])[0] = LOADER_FOURTH | 0x63;
    }
    void expect_switches() {
        // Stands in for running the trampoline code. The area is copied at once because
        // select_paging_mode restores it before returning. Flipping LA57 serves both directions,
        // and loading CR3 with the temporary table means the caller must still move to the spare
        // page.
        fake::current().paging_trampoline = [this](u64 code, u64 table) {
            calls.push_back({code, table, std::vector<u8>(&low.bytes[table], &low.bytes[table] + 0x2000)});
            fake::current().control_registers[4] ^= LA57;
            fake::current().control_registers[3] = table;
        };
    }
    // Returns a copy of the 8 KiB as they are now, so the tests call it before the switch and
    // again afterwards to compare.
    std::vector<u8> area_before() { return std::vector<u8>(&low.bytes[0x9d000], &low.bytes[0x9f000]); }
};

TEST_F(SelectPagingMode, FourToFiveLevelsThroughTheLowArea) {
    set_cmdline("console=ttyS0");
    // 0x20 is CR4's PAE bit, which long mode requires; LA57 is clear, so the loader runs with 4
    // levels.
    fake::current().control_registers[4] = 0x20;
    expect_switches();
    const std::vector<u8> before = area_before();

    select_paging_mode(page.get(), SPARE);

    EXPECT_EQ(five_level_paging, 1u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 0x9e000u);
    EXPECT_EQ(calls[0].table, 0x9d000u);
    u64 entry0;
    std::memcpy(&entry0, calls[0].area.data(), 8);
    EXPECT_EQ(entry0, LOADER_TOP | 0x67);
    // A 5-level top needs just entry 0, which covers the whole 4-level address space; leftovers of
    // the area's old pattern would be garbage entries.
    for (u32 i = 8; i < 0x1000; ++i) ASSERT_EQ(calls[0].area[i], 0) << "temporary table byte " << i;
    // Stops at 0x60, where the installed copy differs from the blob because its jump target was
    // patched.
    EXPECT_EQ(0, std::memcmp(&calls[0].area[0x1000], paging_mode_trampoline, 0x60));

    EXPECT_EQ(fake::current().control_registers[3], SPARE);
    // CR3 must not stay on the low area once that is restored, so the temporary table has to be
    // carried over to the spare page in full.
    EXPECT_EQ(0, std::memcmp(&low.bytes[SPARE], calls[0].area.data(), 4096));
    EXPECT_EQ(area_before(), before) << "the low area is given back as it was";
    EXPECT_EQ(fake::current().control_registers[4] & LA57, LA57);
}

TEST_F(SelectPagingMode, FiveToFourLevelsWithoutACommandLine) {
    // A zero address means no command line, so 5 levels are not wanted although the processor has
    // LA57.
    page->hdr.cmdline_address = 0;
    fake::current().control_registers[4] = 0x20 | LA57;
    expect_switches();
    const std::vector<u8> before = area_before();

    select_paging_mode(page.get(), SPARE);

    EXPECT_EQ(five_level_paging, 0u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(0, std::memcmp(calls[0].area.data(), &low.bytes[LOADER_FOURTH], 4096));
    EXPECT_EQ(0, std::memcmp(&low.bytes[SPARE], &low.bytes[LOADER_FOURTH], 4096));
    EXPECT_EQ(fake::current().control_registers[3], SPARE);
    EXPECT_EQ(area_before(), before);
}

TEST_F(SelectPagingMode, NoSwitchWhenTheModeAlreadyFits) {
    struct fit_case {
        const char* name;
        const char* cmdline;
        u64 cr4;
        u32 five_level;
    } cases[] = {
        {.name = "no5lvl with a 4-level loader", .cmdline = "no5lvl", .cr4 = 0x20, .five_level = 0},
        {.name = "5-level loader, 5 levels wanted", .cmdline = "", .cr4 = 0x20 | LA57, .five_level = 1},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that the 1 expected in the second row must come from the call
        // even though no switch happens.
        five_level_paging = 0;
        set_cmdline(c.cmdline);
        fake::current().control_registers[4] = c.cr4;
        // No trampoline is set up: a switch would fail the test.
        select_paging_mode(page.get(), SPARE);
        EXPECT_EQ(five_level_paging, c.five_level);
        // CR3 still names the loader's table: without a switch the spare page is not put to use.
        EXPECT_EQ(fake::current().control_registers[3], LOADER_TOP);
    }
}

TEST_F(SelectPagingMode, PageIsSanitisedAndMadeActiveFirst) {
    set_cmdline("no5lvl");
    fake::current().control_registers[4] = 0x20;
    // Undoes the fixture's assignment, so the check after the call proves that select_paging_mode
    // sets the pointer itself.
    active_boot_info = nullptr;
    // A nonzero sentinel marks a page whose loader did not clear the unknown fields, which
    // triggers the clearing checked below.
    page->sanitise_sentinel = 0xff;
    page->rsdp_physical_address = 0x12345;  // not on the keep-list
    select_paging_mode(page.get(), SPARE);
    EXPECT_EQ(active_boot_info, page.get());
    EXPECT_EQ(page->sanitise_sentinel, 0);
    EXPECT_EQ(u64(page->rsdp_physical_address), 0u);
    EXPECT_EQ(u32(page->hdr.cmdline_address), CMDLINE_PA) << "the header is kept";
}

}  // namespace

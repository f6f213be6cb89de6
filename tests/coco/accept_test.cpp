// Memory acceptance: the bitmap operations, the platform dispatch with its detection cache, the
// unpacker's lookup of the firmware table and acceptance of marked units, and the stub's
// marking of unaccepted ranges. A fake TDX module records every acceptance.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/coco/accept.h"
#include "boot/coco/sev.h"
#include "boot/coco/tdx.h"
#include "boot/core/console.h"
#include "include/boot_info.h"
#include "include/efi/tables.h"
#include "tests/fakes/fake_hw.h"

namespace {

// GiB4 is the window base in the table-driven range tests, so the expected addresses do not fit in
// 32 bits.
constexpr u64 KiB4 = 0x1000, MiB = 0x100000, MiB2 = 0x200000, GiB = 0x40000000, GiB4 = 4 * GiB;

// Packs four characters in CPUID register order, the first in the lowest byte: "Inte" becomes
// 0x65746e49. The u8 casts keep a negative char from sign-extending into the higher bytes.
u32 word(const char* four) { return u32(u8(four[0])) | u32(u8(four[1])) << 8 | u32(u8(four[2])) << 16 | u32(u8(four[3])) << 24; }

using ranges = std::vector<std::pair<u64, u64>>;

// Each case runs twice: setting on zeros must give set_words, and clearing the same range on all
// ones must give the complement, so one expected column checks both functions. Bits 60 to 69, for
// example, fill the top four bits of word 0 and the low six (0x3f) of word 1.
TEST(AcceptBits, SetAndClearTouchExactlyTheirBits) {
    struct bits_case {
        const char* name;
        u32 first, count;
        std::vector<u64> set_words;  // the bitmap after bits_set_range on zeros
    } cases[] = {
        {.name = "across a word boundary", .first = 60, .count = 10, .set_words = {0xf000000000000000, 0x3f, 0}},
        {.name = "nothing", .first = 7, .count = 0, .set_words = {0, 0, 0}},
        {.name = "one whole middle word", .first = 32, .count = 128, .set_words = {0xffffffff00000000, ~u64(0), 0xffffffff}},
        {.name = "last bit", .first = 191, .count = 1, .set_words = {0, 0, u64(1) << 63}},
    };
    for (const bits_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u64> words(3, 0);
        bits_set_range(reinterpret_cast<u8*>(words.data()), c.first, c.count);
        EXPECT_EQ(words, c.set_words);
        std::vector<u64> inverse = {~u64(0), ~u64(0), ~u64(0)};
        bits_clear_range(reinterpret_cast<u8*>(inverse.data()), c.first, c.count);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(inverse[i], ~c.set_words[i]);
    }
}

TEST(AcceptBits, ABitmapShorterThanAWordIsNeverOverrun) {
    // One byte, as the stub creates for a 16 MiB window: ASan catches any access beyond it.
    std::unique_ptr<u8[]> one(new u8[1]{0});
    // Bits 3 to 6 make 0x78. That leaves bit 7 as the first clear one from 3, and a search for a
    // set bit from 7 finds none and returns the size, 8.
    bits_set_range(one.get(), 3, 4);
    EXPECT_EQ(one[0], 0x78);
    EXPECT_EQ(bits_find_set(one.get(), 8, 0), 3u);
    EXPECT_EQ(bits_find_clear(one.get(), 8, 3), 7u);
    EXPECT_EQ(bits_find_set(one.get(), 8, 7), 8u);
    bits_clear_range(one.get(), 0, 8);
    EXPECT_EQ(one[0], 0);
}

// A search without a match returns size, also when the next match lies beyond it: from 4 the next
// set bit is 63, so size 50 gives 50. A from beyond size gives size too, not from.
TEST(AcceptBits, SearchesFindTheFirstMatchAtOrAfterFrom) {
    // Word 0: bits 3 and 63; word 1 all ones; word 2: bit 0 clear only.
    u64 words[3] = {u64(1) << 3 | u64(1) << 63, ~u64(0), ~u64(1)};
    const u8* bitmap = reinterpret_cast<const u8*>(words);
    struct find_case {
        const char* name;
        bool set;
        u64 size, from, expected;
    } cases[] = {
        {.name = "set at from", .set = true, .size = 192, .from = 3, .expected = 3},
        {.name = "set masks bits below from", .set = true, .size = 192, .from = 4, .expected = 63},
        {.name = "set none below size", .set = true, .size = 3, .from = 0, .expected = 3},
        {.name = "set beyond size cut back", .set = true, .size = 50, .from = 4, .expected = 50},
        {.name = "clear skips all-ones words", .set = false, .size = 192, .from = 63, .expected = 128},
        {.name = "clear in the first word", .set = false, .size = 192, .from = 3, .expected = 4},
        {.name = "clear none", .set = false, .size = 128, .from = 64, .expected = 128},
        {.name = "from equal to size", .set = true, .size = 192, .from = 192, .expected = 192},
        {.name = "from beyond size", .set = false, .size = 10, .from = 4000, .expected = 10},
    };
    for (const find_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set ? bits_find_set(bitmap, c.size, c.from) : bits_find_clear(bitmap, c.size, c.from), c.expected);
    }
    // from = size reads nothing: a null bitmap is never touched.
    EXPECT_EQ(bits_find_set(nullptr, 64, 64), 64u);
}

// A table in a host buffer (the fake maps physical addresses onto host addresses).
struct table_buffer {
    // Three words of header, then the bitmap. Storage must be declared before table, whose
    // initialiser takes storage.data(). Do not copy a table_buffer: the copy's table pointer would
    // still lead into the source's storage.
    std::vector<u64> storage;
    unaccepted_memory_table* table;
    // The bitmap is rounded up to whole words, so a one-byte bitmap gets eight bytes of storage
    // (four words in all) and bits() can read a full word. The table still states the unrounded
    // bitmap_bytes.
    table_buffer(u64 base, u64 bitmap_bytes, u32 unit = UNACCEPTED_UNIT_BYTES, u32 version = 1)
        : storage(3 + (bitmap_bytes + 7) / 8, 0), table(reinterpret_cast<unaccepted_memory_table*>(storage.data())) {
        *table = {.version = version, .unit_bytes = unit, .base_address = base, .bitmap_bytes = bitmap_bytes};
    }
    // Returns the whole word even for a one-byte bitmap, so a stray mark in the seven bytes behind
    // it makes the comparison fail.
    u64 bits(int word = 0) const { return storage[3 + word]; }
    void set_bits(u64 value, int word = 0) { storage[3 + word] = value; }
};

struct Accept : ::testing::Test {
    fake::uart uart;
    // Half-open [start, end) pairs in the order of acceptance. SetUp does not empty it, so a test
    // that loops over cases with expected ranges clears it for each case.
    ranges accepted;
    // Also called by hand at the start of each case in the looping tests, since the code under
    // test keeps its state in globals. It clears active_unaccepted_table, so a case installs its
    // table afterwards.
    void SetUp() override {
        fake::reset();
        console = {};
        port_io = {};
        uart.sent.clear();
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        // The cached detection results. Left over from an earlier case, they would decide the
        // platform in place of the CPUID values that the next case sets.
        tdx_checked = tdx_detected = false;
        guest_sev_status = 0;
        snp_presence_cached = 0;
        active_unaccepted_table = nullptr;
    }
    // The tests' table_buffers are locals and already gone here, so the table pointer must not
    // survive into a later test.
    void TearDown() override {
        snp_presence_cached = 0;
        tdx_checked = tdx_detected = false;
        guest_sev_status = 0;
        active_unaccepted_table = nullptr;
        console = {};
        fake::reset();
    }
    // A trust domain whose module accepts every page; accepted collects the merged ranges.
    void trust_domain() {
        // The vendor text is read in the order EBX, EDX, ECX: "Inte", "lTDX", then four spaces.
        fake::current().set_cpuid(CPUID_LEAF_TDX, 0, {.eax = 0, .ebx = word("Inte"), .ecx = word("    "), .edx = word("lTDX")});
        fake::current().tdcall = [this](u64 leaf, tdcall_registers& r) {
            EXPECT_EQ(leaf, TDCALL_TDG_MEM_PAGE_ACCEPT);
            // The low three bits of RCX hold the page level and the rest the address: GiB | 1 is a
            // 2 MiB page at 1 GiB.
            u64 level = r.rcx & 7, start = r.rcx & ~u64(7);
            u64 size = level == 0 ? KiB4 : level == 1 ? MiB2 : GiB;
            // A page that starts where the last range ended extends it, so the expected ranges do
            // not depend on the page sizes chosen: two 2 MiB pages and 1024 pages of 4 KiB both
            // give one 4 MiB range. Pages accepted out of order stay separate entries.
            if (!accepted.empty() && accepted.back().second == start)
                accepted.back().second += size;
            else
                accepted.push_back({start, start + size});
            return u64(0);
        };
    }
    // The console sends a line end as CR LF.
    bool printed(std::string text) const {
        // Only a line end at the very end of text is converted; one in the middle would have to be
        // written as CR LF by the caller.
        if (!text.empty() && text.back() == '\n') text.replace(text.size() - 1, 1, "\r\n");
        return uart.sent.find(text) != std::string::npos;
    }
};

TEST_F(Accept, TdxIsDetectedOnceAndAcceptsThroughTheModule) {
    trust_domain();
    accept_physical_range(GiB, GiB + 4 * MiB);
    fake::current().cpuid.clear();  // a second CPUID would now be refused
    // This range lies below the first one, so it cannot merge with it and shows up as an entry of
    // its own.
    accept_physical_range(8 * MiB, 8 * MiB + KiB4);
    EXPECT_EQ(accepted, (ranges{{GiB, GiB + 4 * MiB}, {8 * MiB, 8 * MiB + KiB4}}));
}

TEST_F(Accept, PlatformsThatCannotAcceptHalt) {
    struct halt_case {
        const char* name;
        bool trust_domain;
        u64 sev_status;
        const char* message;
    } cases[] = {
        {.name = "TDX refuses an unaligned range", .trust_domain = true, .message = "TDX: Failed to accept memory\n"},
        {.name = "neither TDX nor SEV-SNP", .message = "Cannot accept memory: unknown platform\n"},
        {.name = "SEV without SNP", .sev_status = SEV_STATUS_SEV, .message = "Cannot accept memory: unknown platform\n"},
    };
    for (const halt_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh start the first case's detected trust domain would carry over into the
        // cases that have none.
        SetUp();
        if (c.trust_domain)
            trust_domain();
        else
            fake::current().set_cpuid(CPUID_LEAF_TDX, 0, {.eax = 0, .ebx = word("Genu"), .ecx = word("ntel"), .edx = word("ineI")});
        // The SEV-SNP test reads SEV_STATUS only where CPUID reports SEV.
        fake::current().set_cpuid(0x80000000, 0, {.eax = 0x8000001f, .ebx = 0, .ecx = 0, .edx = 0});
        fake::current().set_cpuid(CPUID_LEAF_MEMORY_ENCRYPTION, 0, {.eax = c.sev_status ? CPUID_8000001F_EAX_SEV : 0, .ebx = 0x33, .ecx = 0, .edx = 0});
        if (c.sev_status) fake::current().msrs[MSR_SEV_STATUS] = c.sev_status;
        // The start is half a 4 KiB page off alignment, which is what the TDX case needs. The
        // other two cases halt because no usable platform is found.
        EXPECT_THROW(accept_physical_range(MiB + 0x800, 2 * MiB), fake::halted);
        EXPECT_TRUE(printed(c.message)) << uart.sent;
        // Holds for the TDX case too: the refusal must come before the module is asked for a
        // single page.
        EXPECT_TRUE(accepted.empty());
    }
}

// A marked unit that the range touches is accepted whole and its bit cleared. In the case of
// separate runs, bits 0, 2, 3, 5, 6 and 8 are set and the range covers units 1 to 6: units 2-3 and
// 5-6 are accepted as two ranges, and bits 0 and 8 remain.
TEST_F(Accept, PendingRangeAcceptsWholeMarkedRunsAndClearsThem) {
    const u64 base = GiB4;
    struct pending_case {
        const char* name;
        // One bit stands for 2 MiB, so one byte describes a 16 MiB window and eight bytes 128 MiB.
        u64 bitmap_bytes;
        u64 bits;  // word 0 before
        // The range is given as start and size, not start and end. A size of MiB2 + 1 from base -
        // MiB2 reaches one byte into unit 0, which is enough to accept that unit.
        u64 start, size;
        ranges expected;
        u64 bits_after;
    } cases[] = {
        {.name = "partly covered units count whole", .bitmap_bytes = 8, .bits = 0b11,
         .start = base + MiB, .size = MiB2, .expected = {{base, base + 4 * MiB}}, .bits_after = 0},
        {.name = "nothing marked", .bitmap_bytes = 8, .bits = 0, .start = base, .size = 64 * MiB, .expected = {},
         .bits_after = 0},
        {.name = "separate runs, units outside the range stay marked", .bitmap_bytes = 8, .bits = 0b1'0110'1101,
         .start = base + MiB2, .size = 6 * MiB2, .expected = {{base + 2 * MiB2, base + 4 * MiB2}, {base + 5 * MiB2, base + 7 * MiB2}},
         .bits_after = 0b1'0000'0001},
        {.name = "range below the table", .bitmap_bytes = 8, .bits = ~u64(0), .start = 0, .size = base - MiB, .expected = {},
         .bits_after = ~u64(0)},
        {.name = "range beyond the window is left alone", .bitmap_bytes = 1, .bits = 0x80, .start = base + 14 * MiB,
         .size = GiB, .expected = {{base + 14 * MiB, base + 16 * MiB}}, .bits_after = 0},
        {.name = "range ending inside the first unit", .bitmap_bytes = 8, .bits = 0b11, .start = base - MiB2, .size = MiB2 + 1,
         .expected = {{base, base + MiB2}}, .bits_after = 0b10},
    };
    for (const pending_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        accepted.clear();
        trust_domain();
        table_buffer t(base, c.bitmap_bytes);
        t.set_bits(c.bits);
        active_unaccepted_table = t.table;
        accept_pending_range(c.start, c.size);
        EXPECT_EQ(accepted, c.expected);
        EXPECT_EQ(t.bits(), c.bits_after);
    }
}

TEST_F(Accept, PendingRangeWithoutATableOrWithAZeroUnitDoesNothing) {
    accept_pending_range(0, GiB);  // no table: no CPUID, no TDCALL (both would be refused)
    table_buffer t(0, 8, 0);
    // With all bits marked, the absence of calls comes from the zero unit and not from an empty
    // bitmap.
    t.set_bits(~u64(0));
    active_unaccepted_table = t.table;
    accept_pending_range(0, GiB);  // a unit of 0 would divide by zero
    EXPECT_TRUE(fake::current().tdcalls.empty());
}

struct firmware_with_tables {
    std::vector<EFI_CONFIGURATION_TABLE> entries;
    EFI_SYSTEM_TABLE system{};
    // Call it again after each change to entries, as the assignment may move the vector's data and
    // changes its count. The page holds only the address of system, split into two 32-bit halves,
    // so this object must outlive the lookups.
    void publish(boot_info_page& page) {
        system.NumberOfTableEntries = entries.size();
        system.ConfigurationTable = entries.data();
        u64 address = reinterpret_cast<u64>(&system);
        page.firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
        page.firmware.system_table_low = u32(address);
        page.firmware.system_table_high = u32(address >> 32);
    }
};

TEST_F(Accept, LocateTakesUpOnlyAVersionOneTable) {
    auto page = std::make_unique<boot_info_page>();
    // Neither SetUp nor TearDown resets active_boot_info, so the test clears it itself at the end,
    // before page is freed.
    active_boot_info = page.get();
    table_buffer v1(GiB4, 8), v2(GiB4, 8, UNACCEPTED_UNIT_BYTES, 2);
    const EFI_GUID other = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};

    EXPECT_FALSE(unaccepted_table_locate(page.get()));  // no firmware: nothing read

    firmware_with_tables fw;
    fw.entries = {{other, nullptr}};
    fw.publish(*page);
    EXPECT_FALSE(unaccepted_table_locate(page.get()));
    EXPECT_EQ(active_unaccepted_table, nullptr);

    // The wanted table comes second, so the lookup has to go on past an entry with another GUID.
    fw.entries = {{other, nullptr}, {UNACCEPTED_MEMORY_TABLE_GUID, v1.table}};
    fw.publish(*page);
    EXPECT_TRUE(unaccepted_table_locate(page.get()));
    EXPECT_EQ(active_unaccepted_table, v1.table);

    // Cleared so that the check after the halt can show that the version 2 table was not taken up.
    active_unaccepted_table = nullptr;
    fw.entries = {{UNACCEPTED_MEMORY_TABLE_GUID, v2.table}};
    fw.publish(*page);
    EXPECT_THROW((void)unaccepted_table_locate(page.get()), fake::halted);
    EXPECT_TRUE(printed("Unknown version of unaccepted memory table\n")) << uart.sent;
    EXPECT_EQ(active_unaccepted_table, nullptr);

    // The firmware signature stays in place, unlike in the first lookup, so the zero address is
    // what fails here. That prints a message and returns false without halting.
    page->firmware.system_table_low = page->firmware.system_table_high = 0;
    EXPECT_FALSE(unaccepted_table_locate(page.get()));
    EXPECT_TRUE(printed("EFI config table not found.")) << uart.sent;
    active_boot_info = nullptr;
}

// Only whole 2 MiB units inside the window are marked; what is left at either side is accepted at
// once. From base + 4 KiB to base + 10 MiB, the head up to base + 2 MiB is accepted and units 1 to
// 4 are marked (0b11110). A range under 4 MiB is accepted whole, even where it holds a full unit.
TEST_F(Accept, DeferredRangesMarkWholeUnitsInsideTheWindowAndAcceptTheRest) {
    const u64 base = GiB4;
    struct defer_case {
        const char* name;
        // One byte in each case, so the window ends at base + 16 MiB: of the range from 12 to 20
        // MiB, units 6 and 7 are marked (0xc0) and the last 4 MiB accepted.
        u64 table_base, bitmap_bytes;
        u64 start, end;
        ranges expected;
        u64 bits;
    } cases[] = {
        {.name = "shorter than two units: accepted whole", .table_base = base, .bitmap_bytes = 1, .start = base,
         .end = base + 3 * MiB, .expected = {{base, base + 3 * MiB}}, .bits = 0},
        {.name = "unaligned head accepted, units 1 to 4 marked", .table_base = base, .bitmap_bytes = 1,
         .start = base + KiB4, .end = base + 10 * MiB, .expected = {{base + KiB4, base + MiB2}}, .bits = 0b11110},
        {.name = "unaligned tail accepted", .table_base = base, .bitmap_bytes = 1, .start = base,
         .end = base + 4 * MiB + KiB4, .expected = {{base + 4 * MiB, base + 4 * MiB + KiB4}}, .bits = 0b11},
        {.name = "below the window accepted", .table_base = base, .bitmap_bytes = 1, .start = base - 4 * MiB,
         .end = base + 4 * MiB, .expected = {{base - 4 * MiB, base}}, .bits = 0b11},
        {.name = "wholly below the window", .table_base = base, .bitmap_bytes = 1, .start = base - 8 * MiB,
         .end = base - 4 * MiB, .expected = {{base - 8 * MiB, base - 4 * MiB}}, .bits = 0},
        {.name = "beyond the window accepted", .table_base = base, .bitmap_bytes = 1, .start = base + 12 * MiB,
         .end = base + 20 * MiB, .expected = {{base + 16 * MiB, base + 20 * MiB}}, .bits = 0xc0},
        {.name = "wholly beyond the window", .table_base = base, .bitmap_bytes = 1, .start = base + 32 * MiB,
         .end = base + 40 * MiB, .expected = {{base + 32 * MiB, base + 40 * MiB}}, .bits = 0},
    };
    for (const defer_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        accepted.clear();
        trust_domain();
        // The bitmap starts as zeros, so the bits compared below are exactly those this call
        // marked.
        table_buffer t(c.table_base, c.bitmap_bytes);
        active_unaccepted_table = t.table;
        efi_defer_range_acceptance(c.start, c.end);
        EXPECT_EQ(accepted, c.expected);
        EXPECT_EQ(t.bits(), c.bits);
    }
}

}  // namespace

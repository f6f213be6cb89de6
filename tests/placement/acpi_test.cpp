// The ACPI root-pointer search and the SRAT walk on synthetic tables. Every table lives in its
// own exactly-sized host buffer and identity_fallback is off, so a read past a table's end or
// of memory a case did not set up fails the test.
#include "boot/placement/acpi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/placement/ident_map.h"
#include "include/boot_info.h"
#include "tests/placement/acpi_tables.h"

namespace {

using namespace acpi_test;

// Every address here stays below 4 GiB because the boot header's command line field, the RSDT
// entries and the 32-bit firmware tables store 32-bit addresses. CMDLINE_PA falls inside the
// low-memory area, so a case that maps all of low memory as one buffer must not also set a command
// line.
constexpr u64 CMDLINE_PA = 0x20000;
constexpr u64 SYSTEM_TABLE_PA = 0x7f000000;
constexpr u64 CONFIG_ARRAY_PA = 0x7e000000;
// Low memory is 640 KiB from address 0. The BIOS area runs from 0xe0000 for 0x20000 bytes and so
// ends at 0x100000, exactly where RSDP_PA starts: the two can be mapped together without
// overlapping.
constexpr u64 LOW_MEMORY_END = 0xa0000;
constexpr u64 BIOS_ROM_PA = 0xe0000;
constexpr u64 BIOS_ROM_BYTES = 0x20000;

// The tables sit 1 MiB apart, which leaves room for the largest one built here: an SRAT with 2048
// ranges takes 48 + 2048 * 40 = 81968 bytes.
constexpr u64 RSDP_PA = 0x100000;
constexpr u64 RSDT_PA = 0x200000;
constexpr u64 XSDT_PA = 0x300000;
// The two SRATs differ in their number of ranges on purpose: the count that comes back then tells
// which root table, RSDT or XSDT, the walk went through.
constexpr u64 SRAT_ONE_PA = 0x400000;  // one immovable range
constexpr u64 SRAT_TWO_PA = 0x500000;  // two immovable ranges
constexpr u64 APIC_PA = 0x600000;
constexpr u64 OTHER_RSDP_PA = 0x700000;

// RANGE_A starts at address 0, so a start of 0 has to count as a real range; only a size of 0
// marks an empty one. RANGE_C starts at 4 GiB and is 4 GiB long, so both its fields are lost if
// either is cut to 32 bits.
const mem_range RANGE_A = {0x0, 0x9f000};
const mem_range RANGE_B = {0x100000, 0x7ff00000};
const mem_range RANGE_C = {0x1'0000'0000, 0x1'0000'0000};

// Shared state of all cases. The code under test reaches page through the global active_boot_info,
// reads tables through the mappings that memory makes, and prints to uart, whose sent text the
// cases inspect. Cases that loop over a table call SetUp again for each entry. SetUp resets
// neither page nor memory, so a loop that reuses those has to clear them itself.
struct acpi : ::testing::Test {
    boot_info_page page{};
    phys_memory memory;
    fake::uart uart;

    void SetUp() override {
        fake::reset();
        fake::current().identity_fallback = false;
        // Text left from an earlier loop entry would let printed() find a message that the current
        // entry never produced.
        uart.sent.clear();
        // The fake port has to be attached before serial_port_init, which programs the port at
        // this address and makes it the console's output.
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
        console = {};
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        active_boot_info = &page;
        // The range table is a global that outlives a case. Without clearing it, a walk that
        // returned the right count but stored nothing could still match ranges left by the case
        // before.
        for (mem_range& r : immovable_ranges) r = {};
    }
    // active_boot_info points into this fixture object, which gtest destroys after the test, so
    // the pointer must not outlive it. ident_map_limit is put back here and not in SetUp; a loop
    // that uses it assigns it for every entry.
    void TearDown() override {
        console = {};
        active_boot_info = nullptr;
        ident_map_limit = 0;
    }

    // The text is stored with its terminating NUL as the last byte of its buffer, so a parser that
    // runs past the NUL leaves the mapping. An empty text still gives a nonzero address that holds
    // a lone NUL, which is a different input from cmdline_address 0.
    void set_cmdline(const std::string& text) {
        memory.place_string(CMDLINE_PA, text);
        page.hdr.cmdline_address = u32(CMDLINE_PA);
    }
    // The handoff carries the system table's address in two 32-bit halves: 0x7f000000 gives low
    // 0x7f000000 and high 0.
    void set_firmware(u32 signature, u64 system_table) {
        page.firmware.firmware_signature = signature;
        page.firmware.system_table_low = u32(system_table);
        page.firmware.system_table_high = u32(system_table >> 32);
    }
    bool printed(const std::string& text) const { return uart.sent.find(text) != std::string::npos; }

    // RSDT -> {APIC, SRAT with one range}, XSDT -> {SRAT with two ranges}, and a root pointer
    // of the given revision naming both.
    void place_standard_tables(u8 revision, u64 rsdp_pa = RSDP_PA) {
        // rsdp() stores the XSDT address only for revisions above 1. With revision 0 or 1 the
        // pointer is 20 bytes long and names just the RSDT, so the same call leads to one range
        // for those revisions and to two for revision 2.
        memory.place(rsdp_pa, rsdp(revision, u32(RSDT_PA), XSDT_PA));
        // The APIC table comes first, so the walk has to step over a table with another signature
        // before it reaches the SRAT.
        memory.place(RSDT_PA, rsdt({u32(APIC_PA), u32(SRAT_ONE_PA)}));
        memory.place(XSDT_PA, xsdt({SRAT_TWO_PA}));
        memory.place(APIC_PA, table("APIC", bytes(8, 0)));
        memory.place(SRAT_ONE_PA, srat({memory_affinity(RANGE_A.start, RANGE_A.size)}));
        memory.place(SRAT_TWO_PA, srat({memory_affinity(RANGE_B.start, RANGE_B.size), memory_affinity(RANGE_C.start, RANGE_C.size)}));
    }

    // ASSERT_EQ returns from this helper only, not from the test that called it. It is still
    // needed before the loop, since comparing entries is pointless once the counts differ.
    void expect_ranges(i32 count, const std::vector<mem_range>& expected) {
        ASSERT_EQ(count, i32(expected.size()));
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(immovable_ranges[i].start, expected[i].start) << "range " << i;
            EXPECT_EQ(immovable_ranges[i].size, expected[i].size) << "range " << i;
        }
    }
};

// ---- acpi_locate_rsdp ---------------------------------------------------------------------

TEST_F(acpi, preset_root_pointer_is_returned_without_reading_anything) {
    page.rsdp_physical_address = 0x12345670;
    // A 64-bit signature with system table 0 is the same input that halts in
    // broken_firmware_handoff_halts, so a normal return proves that the preset address is looked
    // at first.
    set_firmware(FIRMWARE_SIGNATURE_64, 0);  // would halt if it were consulted
    EXPECT_EQ(acpi_locate_rsdp(&page), 0x12345670u);
}

// entries are written to the configuration table in the order given, which matters because the
// search must not simply take the first ACPI entry. rsdp is the address expected back.
struct firmware_rsdp_case {
    const char* name;
    bool firmware64;
    std::vector<std::pair<EFI_GUID, u64>> entries;
    u64 rsdp;
};

TEST_F(acpi, root_pointer_from_configuration_tables_prefers_acpi_20) {
    constexpr EFI_GUID OTHER = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // In the first case the 1.0 entry comes first, so stopping at the first match would return
    // 0xe1000 instead of 0xe2000. In the third, a 2.0 entry with address 0 counts as missing and
    // the 1.0 entry is used.
    firmware_rsdp_case cases[] = {
        {.name = "2.0 after 1.0", .firmware64 = true, .entries = {{ACPI_TABLE_GUID, 0xe1000}, {EFI_ACPI_20_TABLE_GUID, 0xe2000}}, .rsdp = 0xe2000},
        {.name = "1.0 only", .firmware64 = true, .entries = {{OTHER, 0x5000}, {ACPI_TABLE_GUID, 0xe1000}}, .rsdp = 0xe1000},
        {.name = "2.0 entry holds 0", .firmware64 = true, .entries = {{EFI_ACPI_20_TABLE_GUID, 0}, {ACPI_TABLE_GUID, 0xe1000}}, .rsdp = 0xe1000},
        {.name = "32-bit firmware", .firmware64 = false, .entries = {{EFI_ACPI_20_TABLE_GUID, 0x7ff0000}}, .rsdp = 0x7ff0000},
    };
    for (const firmware_rsdp_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        phys_memory tables;
        bytes array;
        // Entries are 24 bytes apart for 64-bit firmware and 20 for 32-bit. A walk with the wrong
        // stride would misread every GUID after the first, or run off the end of the exactly-sized
        // array.
        for (auto& [guid, address] : c.entries) append(array, config_entry(guid, address, c.firmware64));
        tables.place(CONFIG_ARRAY_PA, array);
        tables.place(SYSTEM_TABLE_PA, system_table(c.firmware64, CONFIG_ARRAY_PA, u32(c.entries.size())));
        set_firmware(c.firmware64 ? FIRMWARE_SIGNATURE_64 : FIRMWARE_SIGNATURE_32, SYSTEM_TABLE_PA);
        // The firmware's root pointer is taken as it is: its memory is not even mapped.
        EXPECT_EQ(acpi_locate_rsdp(&page), c.rsdp);
    }
}

TEST_F(acpi, configuration_tables_without_acpi_fall_back_to_the_bios_scan) {
    constexpr EFI_GUID OTHER = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    memory.place(CONFIG_ARRAY_PA, config_entry(OTHER, 0x5000, true));
    memory.place(SYSTEM_TABLE_PA, system_table(true, CONFIG_ARRAY_PA, 1));
    set_firmware(FIRMWARE_SIGNATURE_64, SYSTEM_TABLE_PA);
    // Both BIOS areas must be mapped once the configuration table yields nothing. Low memory is
    // all zeros, so the EBDA segment word reads as 0 and the search goes on to the BIOS area.
    memory.place(0, bytes(LOW_MEMORY_END, 0));
    bytes rom(BIOS_ROM_BYTES, 0);
    bytes pointer = rsdp(2, 0x1000, 0x2000);
    // Offset 0x10000 in the ROM buffer is physical address 0xf0000, a multiple of 16, as the
    // scan's step requires.
    std::copy(pointer.begin(), pointer.end(), rom.begin() + 0x10000);
    memory.place(BIOS_ROM_PA, rom);
    EXPECT_EQ(acpi_locate_rsdp(&page), BIOS_ROM_PA + 0x10000);
}

TEST_F(acpi, broken_firmware_handoff_halts) {
    struct halt_case {
        const char* name;
        u64 system_table;
        u64 config_table;
        const char* message;
    } cases[] = {
        {.name = "no system table", .system_table = 0, .config_table = 0, .message = "EFI support advertised, but unable to locate system table."},
        {.name = "no configuration table", .system_table = SYSTEM_TABLE_PA, .config_table = 0, .message = "EFI config table not found."},
    };
    for (const halt_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        phys_memory tables;
        // The second case announces three entries but gives table address 0, so the address alone
        // has to stop the boot. In the first case this table is mapped but never named, because
        // the handoff carries address 0.
        tables.place(SYSTEM_TABLE_PA, system_table(true, c.config_table, 3));
        set_firmware(FIRMWARE_SIGNATURE_64, c.system_table);
        // The fake hardware turns a halt into the exception fake::halted, which lets the test go
        // on and read what was printed before it.
        EXPECT_THROW(acpi_locate_rsdp(&page), fake::halted);
        EXPECT_TRUE(printed(c.message)) << uart.sent;
        EXPECT_TRUE(printed(" -- System halted"));
    }
}

// The BIOS scan: low memory (BIOS data area and any extended BIOS data area) and the BIOS area
// 0xe0000-0xfffff, each one buffer.
TEST_F(acpi, bios_scan_finds_the_first_valid_root_pointer) {
    // Byte 32 is the extended checksum, outside the first 20 bytes. The short checksum therefore
    // still holds and only the sum over all 36 bytes fails.
    auto bad_extended = [] {
        bytes b = rsdp(2, 0x1000, 0x2000);
        b[32] ^= 0x55;
        return b;
    };
    // Byte 8 is the checksum over the first 20 bytes, the only one a revision 0 pointer has.
    auto bad_short_checksum = [] {
        bytes b = rsdp(0, 0x1000);
        b[8] ^= 0x55;
        return b;
    };
    // The 16 added bytes of 0x5a sum to 0x5a0, which is 0xa0 modulo 256. The first 20 bytes still
    // sum to 0, so this pointer passes only if revision 0 is judged by those 20 bytes alone.
    auto v0_with_garbage = [] {
        bytes b = rsdp(0, 0x1000);
        b.resize(36, 0x5a);  // bytes 20-35 would not sum to 0
        return b;
    };
    struct placement {
        u64 pa;
        bytes content;
    };
    struct scan_case {
        const char* name;
        // A real-mode segment, so the area starts at 16 times this value: 0x9fc0 gives 0x9fc00,
        // and a pointer at 0x9fd00 lies 0x100 bytes into it. With 0x9000 the scanned 1 KiB is
        // 0x90000 to 0x903ff, which just misses a pointer at 0x90400.
        u16 ebda_segment;
        std::vector<placement> placed;
        // The address expected back, where 0 means that no root pointer was found. A pointer at
        // 0xe0008 gives 0 because it does not start on a 16-byte boundary.
        u64 rsdp;
    } cases[] = {
        {.name = "EBDA before the BIOS area", .ebda_segment = 0x9fc0, .placed = {{0x9fd00, rsdp(0, 0x1000)}, {0xf0000, rsdp(2, 0x1000, 0x2000)}}, .rsdp = 0x9fd00},
        {.name = "EBDA segment 0x40 is not scanned", .ebda_segment = 0x40, .placed = {{0x400, rsdp(0, 0x1000)}, {0xf0000, rsdp(0, 0x1000)}}, .rsdp = 0xf0000},
        {.name = "EBDA segment 0x41 is scanned", .ebda_segment = 0x41, .placed = {{0x410, rsdp(0, 0x1000)}, {0xf0000, rsdp(0, 0x1000)}}, .rsdp = 0x410},
        {.name = "EBDA scan ends after 1 KiB", .ebda_segment = 0x9000, .placed = {{0x90400, rsdp(0, 0x1000)}, {0xf0000, rsdp(0, 0x1000)}}, .rsdp = 0xf0000},
        {.name = "revision 0 ignores the extended checksum", .ebda_segment = 0, .placed = {{0xe0010, v0_with_garbage()}}, .rsdp = 0xe0010},
        {.name = "revision 2 needs the extended checksum", .ebda_segment = 0, .placed = {{0xe0000, bad_extended()}, {0xe0100, rsdp(2, 1, 2)}}, .rsdp = 0xe0100},
        {.name = "20-byte checksum", .ebda_segment = 0, .placed = {{0xe0000, bad_short_checksum()}, {0xfffe0, rsdp(0, 1)}}, .rsdp = 0xfffe0},
        {.name = "only 16-byte steps", .ebda_segment = 0, .placed = {{0xe0008, rsdp(0, 1)}}, .rsdp = 0},
        {.name = "nothing", .ebda_segment = 0x9fc0, .placed = {}, .rsdp = 0},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        bytes low(LOW_MEMORY_END, 0), rom(BIOS_ROM_BYTES, 0);
        // The BIOS data area keeps the EBDA's segment in the 16-bit word at physical address
        // 0x40e.
        put<u16>(low, 0x40e, c.ebda_segment);
        for (const placement& p : c.placed) {
            bytes& area = p.pa < LOW_MEMORY_END ? low : rom;
            // Turns a physical address into an offset in its buffer, such as 0xf0000 into 0x10000.
            // A placement must lie in one of the two areas: an address from 0xa0000 to 0xdffff
            // would make the subtraction wrap. The content must also end inside the area, since
            // std::copy does not grow the buffer.
            u64 offset = p.pa < LOW_MEMORY_END ? p.pa : p.pa - BIOS_ROM_PA;
            std::copy(p.content.begin(), p.content.end(), area.begin() + offset);
        }
        phys_memory bios;
        // place() takes its content by value, so the areas have to be complete by now; later
        // changes to low or rom would not reach the mapped copy.
        bios.place(0, low);
        bios.place(BIOS_ROM_PA, rom);
        EXPECT_EQ(acpi_locate_rsdp(&page), c.rsdp);
    }
}

// ---- collect_immovable_ranges: options ----------------------------------------------------

TEST_F(acpi, acpi_off_reads_no_table) {
    // The option stands second on the line, so it has to be found after another word.
    set_cmdline("quiet acpi=off");
    page.rsdp_physical_address = RSDP_PA;  // not mapped: any table read fails the test
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

TEST_F(acpi, only_the_exact_value_off_disables_the_walk) {
    // A count of 1 means that the walk ran and found the RSDT's single range, 0 that the option
    // switched it off. When the option is repeated the last one decides, and "noacpi=off" shows
    // that a name merely ending in "acpi" is not a match.
    struct option_case {
        const char* cmdline;
        i32 count;
    } cases[] = {
        {.cmdline = "acpi=offx", .count = 1},
        {.cmdline = "acpi=of", .count = 1},
        {.cmdline = "acpi=off acpi=force", .count = 1},
        {.cmdline = "acpi=force acpi=off", .count = 0},
        {.cmdline = "noacpi=off", .count = 1},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        page = {};
        // This frees the host memory of the previous entry's tables, so everything the new entry
        // needs has to be placed again after it, the command line included.
        memory.buffers.clear();
        place_standard_tables(0);
        page.rsdp_physical_address = RSDP_PA;
        set_cmdline(c.cmdline);
        EXPECT_EQ(collect_immovable_ranges(), c.count);
    }
}

TEST_F(acpi, acpi_rsdp_option_overrides_the_page_when_usable) {
    // A usable value replaces the page's pointer, and the last of several options counts. Up to 18
    // characters are accepted, enough for "0x" and 16 hex digits. A longer value is ignored with a
    // warning; one that is empty, 0 or has trailing letters is ignored without that warning.
    struct rsdp_case {
        const char* cmdline;
        i32 count;  // 1 through the page's root pointer, 2 through the option's
        bool warned;
    } cases[] = {
        {.cmdline = "", .count = 1, .warned = false},
        {.cmdline = "acpi_rsdp=700000", .count = 2, .warned = false},
        {.cmdline = "acpi_rsdp=0x0000000000700000", .count = 2, .warned = false},   // 18 characters
        {.cmdline = "acpi_rsdp=0x00000000000700000", .count = 1, .warned = true},   // 19 characters
        {.cmdline = "acpi_rsdp=0x700000zz", .count = 1, .warned = false},
        {.cmdline = "acpi_rsdp=0", .count = 1, .warned = false},
        {.cmdline = "acpi_rsdp=", .count = 1, .warned = false},
        {.cmdline = "acpi_rsdp=1 acpi_rsdp=0x700000", .count = 2, .warned = false},
    };
    for (const rsdp_case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        page = {};
        memory.buffers.clear();
        // The page's pointer leads to the RSDT (one range), the option's to the XSDT (two).
        place_standard_tables(0);
        // The option's pointer has revision 2 and the page's has revision 0, so the number of
        // ranges shows which of the two was used.
        memory.place(OTHER_RSDP_PA, rsdp(2, u32(RSDT_PA), XSDT_PA));
        page.rsdp_physical_address = RSDP_PA;
        set_cmdline(c.cmdline);
        EXPECT_EQ(collect_immovable_ranges(), c.count);
        EXPECT_EQ(printed("acpi_rsdp= value too long; ignoring"), c.warned) << uart.sent;
    }
}

TEST_F(acpi, no_root_pointer_means_no_restriction) {
    // The option does not parse and the page holds no address either. Low memory and the BIOS area
    // are not mapped, so this also shows that the walk does not start a BIOS scan of its own.
    set_cmdline("acpi_rsdp=zz");
    EXPECT_EQ(collect_immovable_ranges(), 0);
    // Address 0 means that there is no command line at all, and nothing may be read from it.
    page.hdr.cmdline_address = 0;
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

// ---- collect_immovable_ranges: root tables ------------------------------------------------

TEST_F(acpi, root_table_choice) {
    struct root_case {
        const char* name;
        u8 revision;
        u64 xsdt;
        const char* cmdline;
        i32 count;  // 1 = RSDT walked, 2 = XSDT walked
    } cases[] = {
        {.name = "revision 2 uses the XSDT", .revision = 2, .xsdt = XSDT_PA, .cmdline = "", .count = 2},
        {.name = "acpi=rsdt", .revision = 2, .xsdt = XSDT_PA, .cmdline = "acpi=rsdt", .count = 1},
        {.name = "acpi=rsdtx is not rsdt", .revision = 2, .xsdt = XSDT_PA, .cmdline = "acpi=rsdtx", .count = 2},
        {.name = "XSDT address 0", .revision = 2, .xsdt = 0, .cmdline = "", .count = 1},
        {.name = "revision 1", .revision = 1, .xsdt = 0, .cmdline = "", .count = 1},
        {.name = "revision 0 (20-byte pointer)", .revision = 0, .xsdt = 0, .cmdline = "", .count = 1},
    };
    for (const root_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        page = {};
        memory.buffers.clear();
        // Called for its tables only. Its root pointer goes to OTHER_RSDP_PA, out of the way,
        // because it always names the XSDT while the cases need a pointer with their own XSDT
        // address at RSDP_PA.
        place_standard_tables(c.revision, OTHER_RSDP_PA);
        memory.place(RSDP_PA, rsdp(c.revision, u32(RSDT_PA), c.xsdt));
        page.rsdp_physical_address = RSDP_PA;
        set_cmdline(c.cmdline);
        i32 count = collect_immovable_ranges();
        if (c.count == 1)
            expect_ranges(count, {RANGE_A});
        else
            expect_ranges(count, {RANGE_B, RANGE_C});
    }
}

TEST_F(acpi, root_table_entries) {
    auto srat_one = [] { return srat({memory_affinity(RANGE_A.start, RANGE_A.size)}); };
    bytes partial_entry = rsdt({u32(APIC_PA)});
    // The table grows from 40 to 43 bytes, which gives (43 - 36) / 4 = 1 whole entry. Reading a
    // second one would need bytes 40 to 43 and so run one byte past the buffer.
    partial_entry.resize(partial_entry.size() + 3, 0x40);  // not a whole second entry
    // The length field must be raised as well, or the three extra bytes would lie outside the
    // table and the case would test nothing.
    put<u32>(partial_entry, 4, u32(partial_entry.size()));
    bytes short_xsdt = table("XSDT", bytes(4, 0x40));  // 40 bytes: below one u64 entry
    struct entries_case {
        const char* name;
        u8 revision;
        bytes root;
        i32 count;
    } cases[] = {
        {.name = "zero and other tables skipped", .revision = 0, .root = rsdt({0, u32(APIC_PA), u32(SRAT_ONE_PA)}), .count = 1},
        {.name = "XSDT entries at offset 36", .revision = 2, .root = xsdt({0, APIC_PA, SRAT_ONE_PA}), .count = 1},
        {.name = "no entries", .revision = 0, .root = rsdt({}), .count = 0},
        {.name = "no SRAT", .revision = 0, .root = rsdt({u32(APIC_PA)}), .count = 0},
        {.name = "partial last entry not read", .revision = 0, .root = partial_entry, .count = 0},
        {.name = "XSDT shorter than one entry", .revision = 2, .root = short_xsdt, .count = 0},
    };
    for (const entries_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        page = {};
        memory.buffers.clear();
        // Only the root table that the revision selects is mapped, so a walk that picks the other
        // one reads unmapped memory and fails.
        u64 root_pa = c.revision > 1 ? XSDT_PA : RSDT_PA;
        memory.place(RSDP_PA, rsdp(c.revision, u32(RSDT_PA), XSDT_PA));
        memory.place(root_pa, c.root);
        memory.place(APIC_PA, table("APIC", bytes(8, 0)));
        memory.place(SRAT_ONE_PA, srat_one());
        page.rsdp_physical_address = RSDP_PA;
        EXPECT_EQ(collect_immovable_ranges(), c.count);
    }
}

TEST_F(acpi, rsdt_address_0_means_no_restriction) {
    // The root pointer itself is valid, so this differs from having none: the walk must stop at
    // the RSDT address 0 without reading memory there.
    memory.place(RSDP_PA, rsdp(0, 0));
    page.rsdp_physical_address = RSDP_PA;
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

// ---- collect_immovable_ranges: the SRAT walk ----------------------------------------------

TEST_F(acpi, srat_walk_keeps_non_hot_pluggable_memory) {
    auto raw = [](std::initializer_list<u8> b) { return bytes(b); };
    // The sub-table still states a length of 40 although only 20 bytes remain, so the stated
    // length has to be checked against the table's end before any field is read.
    bytes truncated_memory = memory_affinity(RANGE_C.start, RANGE_C.size);
    truncated_memory.resize(20);  // ends inside the length field: the flags lie past the table
    // Unlike the truncated entry, this one lies wholly inside the table. Its stated length of 16
    // is what rules it out, because the flags of a memory entry occupy bytes 28 to 31.
    bytes short_memory(16, 0);
    short_memory[0] = 1;
    short_memory[1] = 16;
    struct walk_case {
        const char* name;
        std::vector<bytes> subtables;
        // The ranges expected, in table order. A malformed sub-table empties the whole result,
        // including ranges found before it: a partial list would be taken for a complete one. In
        // "mixed", two of six sub-tables remain, as the processor entries, the hot-pluggable range
        // and the range of size 0 are passed over.
        std::vector<mem_range> ranges;
    } cases[] = {
        {.name = "mixed",
         .subtables = {processor_affinity(), memory_affinity(RANGE_A.start, RANGE_A.size),
                       memory_affinity(0x2'0000'0000, 0x1000'0000, ENABLED | HOT_PLUGGABLE), memory_affinity(0x3'0000'0000, 0),
                       processor_affinity(), memory_affinity(RANGE_B.start, RANGE_B.size)},
         .ranges = {RANGE_A, RANGE_B}},
        {.name = "enabled flag not tested", .subtables = {memory_affinity(RANGE_A.start, RANGE_A.size, 0)}, .ranges = {RANGE_A}},
        {.name = "third sub-table of length 0 discards all",
         .subtables = {memory_affinity(RANGE_A.start, RANGE_A.size), memory_affinity(RANGE_B.start, RANGE_B.size), raw({0, 0, 0, 0})},
         .ranges = {}},
        {.name = "two trailing bytes are not a sub-table",
         .subtables = {memory_affinity(RANGE_A.start, RANGE_A.size), raw({0, 0})},
         .ranges = {RANGE_A}},
        {.name = "three trailing bytes are", .subtables = {memory_affinity(RANGE_A.start, RANGE_A.size), raw({0, 0, 0})}, .ranges = {}},
        {.name = "memory entry cut by the table end",
         .subtables = {memory_affinity(RANGE_A.start, RANGE_A.size), truncated_memory},
         .ranges = {}},
        {.name = "memory entry too short for its fields",
         .subtables = {memory_affinity(RANGE_A.start, RANGE_A.size), short_memory, memory_affinity(RANGE_B.start, RANGE_B.size)},
         .ranges = {}},
        {.name = "no sub-tables", .subtables = {}, .ranges = {}},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        page = {};
        memory.buffers.clear();
        memory.place(RSDP_PA, rsdp(0, u32(RSDT_PA)));
        memory.place(RSDT_PA, rsdt({u32(SRAT_ONE_PA)}));
        // table() counts every appended byte in the length field, so the odd trailing bytes of
        // some cases belong to the table and the walk has to judge them.
        memory.place(SRAT_ONE_PA, srat(c.subtables));
        page.rsdp_physical_address = RSDP_PA;
        expect_ranges(collect_immovable_ranges(), c.ranges);
    }
}

TEST_F(acpi, srat_shorter_than_its_header_has_no_ranges) {
    memory.place(RSDP_PA, rsdp(0, u32(RSDT_PA)));
    memory.place(RSDT_PA, rsdt({u32(SRAT_ONE_PA)}));
    // Sub-tables start at offset 48, after the 36-byte header and 12 reserved bytes. With a length
    // of 40, an unsigned 40 - 48 would wrap to a huge remaining size.
    memory.place(SRAT_ONE_PA, table("SRAT", bytes(4, 0xff)));  // 40 bytes, no sub-table area
    page.rsdp_physical_address = RSDP_PA;
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

// The range table holds 2048 entries; a table that fills it completely is refused.
TEST_F(acpi, srat_range_capacity) {
    for (int ranges : {2047, 2048}) {
        SCOPED_TRACE(ranges);
        SetUp();
        page = {};
        memory.buffers.clear();
        std::vector<bytes> subtables;
        // Range i covers the GiB that starts at i GiB. The ranges touch but must stay separate
        // entries, or the count would not reach 2047. The cast comes before the shift because a
        // 32-bit int overflows from i = 2 on.
        for (int i = 0; i < ranges; i++) subtables.push_back(memory_affinity(u64(i) << 30, 0x4000'0000));
        // The RSDT address is 0, so the tables can be reached through the XSDT only.
        memory.place(RSDP_PA, rsdp(2, 0, XSDT_PA));
        memory.place(XSDT_PA, xsdt({SRAT_ONE_PA}));
        memory.place(SRAT_ONE_PA, srat(subtables));
        page.rsdp_physical_address = RSDP_PA;
        i32 count = collect_immovable_ranges();
        if (ranges == 2047) {
            ASSERT_EQ(count, 2047);
            EXPECT_EQ(immovable_ranges[2046].start, u64(2046) << 30);
            EXPECT_EQ(immovable_ranges[2046].size, 0x4000'0000u);
        } else {
            // A full table gives 0, not the first 2047 ranges: the result is all or nothing, as
            // with a malformed sub-table.
            EXPECT_EQ(count, 0);
        }
    }
}

// ---- Firmware-table checks ----------------------------------------------------------------

// What a user may type: "acpi_rsdp=" naming memory without a root pointer, or beyond what the
// processor can address. The option is refused with a warning and the page's pointer is used;
// nothing beyond the reachable end is ever read (it is not mapped here).
TEST_F(acpi, acpi_rsdp_without_a_root_pointer_is_refused) {
    // The reachable end is 1 TiB. The option 0xfffffffff0 is 16 bytes below it, so a 20-byte
    // pointer there would end 4 bytes too far. For 0xfffffffffffffff0 the sum of address and 20
    // wraps round to 4, so a plain comparison of that sum with the limit would accept it.
    constexpr u64 LIMIT = u64(1) << 40;
    struct option_case {
        const char* cmdline;
        bool place_garbage;  // the named memory exists but holds no root pointer
    } cases[] = {
        {.cmdline = "acpi_rsdp=1", .place_garbage = true},
        {.cmdline = "acpi_rsdp=0xf0000", .place_garbage = true},
        {.cmdline = "acpi_rsdp=0xffffffffffff", .place_garbage = false},
        {.cmdline = "acpi_rsdp=0xfffffffffffffff0", .place_garbage = false},
        {.cmdline = "acpi_rsdp=0xfffffffff0", .place_garbage = false},  // its 20 bytes would end past the limit
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        page = {};
        memory.buffers.clear();
        ident_map_limit = LIMIT;
        place_standard_tables(0);
        page.rsdp_physical_address = RSDP_PA;
        if (c.place_garbage) {
            // 64 bytes cover even the 36-byte form of a root pointer, so the refusal has to come
            // from the content and not from a read past the buffer.
            bytes garbage(64, 0);
            for (size_t i = 0; i < garbage.size(); i++) garbage[i] = u8(0xf0 + i);
            std::memcpy(garbage.data(), "RSD PTR", 7);  // all of the signature but its last byte
            // "acpi_rsdp=" is 10 characters long, so index 10 is the first character of the value:
            // '1' stands for address 1 and '0' for 0xf0000. A new case with garbage at another
            // address needs this line changed too.
            memory.place(c.cmdline[10] == '1' ? 1 : 0xf0000, garbage);
        }
        set_cmdline(c.cmdline);
        // RANGE_A can only come from the page's own revision 0 pointer through the RSDT, so this
        // proves the fallback as well as the refusal.
        expect_ranges(collect_immovable_ranges(), {RANGE_A});
        EXPECT_TRUE(printed("\r\n\r\nacpi_rsdp= does not point to a valid ACPI root pointer; ignoring\r\n\r\n")) << uart.sent;
    }
}

// Each table, and the root pointer the walk starts from, is used despite a wrong checksum, with
// a warning; a wrong signature, or a length that leaves the table's bounds, refuses it. The
// whole console output is compared, so no other warning may come with it.
TEST_F(acpi, tables_with_bad_checksums_are_used_and_broken_ones_refused) {
    constexpr u64 LIMIT = u64(1) << 40;
    // With the RSDT at 0x200000 the reachable end is 0x201000, while the table claims to end at
    // 0x202000. The header itself stays readable; only the stated length is at fault.
    constexpr u32 LONG = 0x2000;         // a table length running past...
    constexpr u64 REACHABLE = 0x1000;    // ...the reachable end this far behind the table
    // Overwrites one byte after the table was sealed and leaves the checksum as it was.
    auto damaged = [](bytes b, size_t offset, u8 value) {
        b[offset] = value;
        return b;
    };
    // Seals the table again, so the length is its only defect. The buffer keeps its real size, and
    // summing the claimed 0x2000 bytes would run off its end.
    auto lengthened = [](bytes b, u32 length) {
        put<u32>(b, 4, length);
        seal(b);
        return b;
    };
    // XOR with 1 changes the byte whatever its value, so the sum is sure to be off by one.
    auto flipped = [](bytes b, size_t offset) {
        b[offset] ^= 1;
        return b;
    };
    bytes good_srat = srat({memory_affinity(RANGE_A.start, RANGE_A.size)});
    bytes good_rsdt = rsdt({u32(SRAT_ONE_PA)});
    bytes good_xsdt = xsdt({SRAT_ONE_PA});
    bytes v0 = rsdp(0, u32(RSDT_PA)), v2 = rsdp(2, 0, XSDT_PA);
    struct table_case {
        const char* name;
        u64 rsdp_pa;  // RSDP_PA: the page's root pointer; any other: named by "acpi_rsdp="
        bytes rsdp;
        bytes root;  // at RSDT_PA (revision 0) or XSDT_PA (revision 2)
        bytes srat;
        // Just past the root pointer's first 20 bytes, as in the case with RSDP_PA + 20, the
        // revision can still be read, but the 36 bytes of a revision 2 pointer no longer fit.
        u64 limit;             // reachable end of physical memory
        // The one message expected, without the blank lines around it. A damaged SRAT signature
        // gives none, because the walk then sees just another table to step over.
        const char* warning;   // nullptr: none
        i32 count;
    } cases[] = {
        {.name = "all good", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = good_rsdt, .srat = good_srat, .limit = LIMIT,
         .warning = nullptr, .count = 1},
        // The root pointer: the page's (a loader's preset or the firmware's) and the option's.
        {.name = "root pointer checksum", .rsdp_pa = RSDP_PA, .rsdp = flipped(v0, 8), .root = good_rsdt,
         .srat = good_srat, .limit = LIMIT,
         .warning = "ACPI root pointer at 0x0000000000100000 has a bad checksum; using it anyway", .count = 1},
        {.name = "root pointer extended checksum", .rsdp_pa = RSDP_PA, .rsdp = flipped(v2, 32), .root = good_xsdt,
         .srat = good_srat, .limit = LIMIT,
         .warning = "ACPI root pointer at 0x0000000000100000 has a bad checksum; using it anyway", .count = 1},
        {.name = "acpi_rsdp= root pointer checksum", .rsdp_pa = OTHER_RSDP_PA, .rsdp = flipped(v2, 8),
         .root = good_xsdt, .srat = good_srat, .limit = LIMIT,
         .warning = "ACPI root pointer at 0x0000000000700000 has a bad checksum; using it anyway", .count = 1},
        {.name = "root pointer signature", .rsdp_pa = RSDP_PA, .rsdp = flipped(v0, 7), .root = good_rsdt,
         .srat = good_srat, .limit = LIMIT, .warning = "Ignoring ACPI root pointer at 0x0000000000100000: bad signature",
         .count = 0},
        {.name = "revision 2 root pointer cut by the reachable end", .rsdp_pa = RSDP_PA, .rsdp = v2, .root = good_xsdt,
         .srat = good_srat, .limit = RSDP_PA + 20,
         .warning = "Ignoring ACPI root pointer at 0x0000000000100000: beyond physical memory", .count = 0},
        // The RSDT.
        {.name = "RSDT checksum", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = damaged(good_rsdt, 9, 0x77),
         .srat = good_srat, .limit = LIMIT,
         .warning = "ACPI RSDT at 0x0000000000200000 has a bad checksum; using it anyway", .count = 1},
        {.name = "RSDT signature", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = damaged(good_rsdt, 0, 'X'), .srat = good_srat,
         .limit = LIMIT, .warning = "Ignoring ACPI RSDT at 0x0000000000200000: bad signature", .count = 0},
        {.name = "RSDT length beyond physical memory", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = lengthened(good_rsdt, LONG),
         .srat = good_srat, .limit = RSDT_PA + REACHABLE,
         .warning = "Ignoring ACPI RSDT at 0x0000000000200000: length beyond physical memory", .count = 0},
        // The XSDT.
        {.name = "XSDT checksum", .rsdp_pa = RSDP_PA, .rsdp = v2, .root = damaged(good_xsdt, 9, 0x77),
         .srat = good_srat, .limit = LIMIT,
         .warning = "ACPI XSDT at 0x0000000000300000 has a bad checksum; using it anyway", .count = 1},
        {.name = "XSDT named by an RSDT signature", .rsdp_pa = RSDP_PA, .rsdp = v2, .root = rsdt({u32(SRAT_ONE_PA), 0}),
         .srat = good_srat, .limit = LIMIT, .warning = "Ignoring ACPI XSDT at 0x0000000000300000: bad signature",
         .count = 0},
        {.name = "XSDT length beyond physical memory", .rsdp_pa = RSDP_PA, .rsdp = v2, .root = lengthened(good_xsdt, LONG),
         .srat = good_srat, .limit = XSDT_PA + REACHABLE,
         .warning = "Ignoring ACPI XSDT at 0x0000000000300000: length beyond physical memory", .count = 0},
        // The SRAT (a wrong signature is no SRAT at all: nothing names one).
        {.name = "SRAT checksum", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = good_rsdt, .srat = damaged(good_srat, 40, 0x01),
         .limit = LIMIT, .warning = "ACPI SRAT at 0x0000000000400000 has a bad checksum; using it anyway", .count = 1},
        {.name = "SRAT signature", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = good_rsdt, .srat = damaged(good_srat, 3, 'X'),
         .limit = LIMIT, .warning = nullptr, .count = 0},
        {.name = "SRAT shorter than its sub-table area", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = good_rsdt,
         .srat = table("SRAT", bytes(4, 0)), .limit = LIMIT,
         .warning = "Ignoring ACPI SRAT at 0x0000000000400000: too short", .count = 0},
        {.name = "SRAT length beyond physical memory", .rsdp_pa = RSDP_PA, .rsdp = v0, .root = good_rsdt,
         .srat = lengthened(good_srat, LONG), .limit = SRAT_ONE_PA + REACHABLE,
         .warning = "Ignoring ACPI SRAT at 0x0000000000400000: length beyond physical memory", .count = 0},
        // Entries beyond the reachable end are skipped without being read.
        {.name = "unreachable entries skipped", .rsdp_pa = RSDP_PA, .rsdp = v2,
         .root = xsdt({0xfffffffffffffffc, LIMIT - 2, SRAT_ONE_PA}), .srat = good_srat, .limit = LIMIT,
         .warning = nullptr, .count = 1},
    };
    // In the last case, the four signature bytes at 0xfffffffffffffffc would end at an address
    // that wraps to 0, and those at LIMIT - 2 would cross the reachable end. Both entries must be
    // passed over silently and the walk must go on to the valid third one.
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        page = {};
        memory.buffers.clear();
        ident_map_limit = c.limit;
        memory.place(c.rsdp_pa, c.rsdp);
        // Byte 15 is the revision. It decides which root table the walk looks for, so it also
        // decides where the case's root table is placed.
        memory.place(c.rsdp[15] > 1 ? XSDT_PA : RSDT_PA, c.root);
        memory.place(SRAT_ONE_PA, c.srat);
        page.rsdp_physical_address = RSDP_PA;
        if (c.rsdp_pa != RSDP_PA) {
            // The page's own pointer names no root table: falling back to it finds nothing.
            memory.place(RSDP_PA, rsdp(0, 0));
            char option[40];
            // The cast matches %llx whatever type u64 is. The longest text, 12 characters of
            // prefix, 16 digits and a NUL, takes 29 of the 40 bytes.
            std::snprintf(option, sizeof option, "acpi_rsdp=0x%llx", static_cast<unsigned long long>(c.rsdp_pa));
            set_cmdline(option);
        }
        i32 count = collect_immovable_ranges();
        if (c.count == 0)
            EXPECT_EQ(count, 0);
        else
            expect_ranges(count, {RANGE_A});
        // An exact comparison, so a second warning or a missing blank line fails too. A null
        // warning requires an empty console.
        EXPECT_EQ(uart.sent, c.warning ? std::string("\r\n\r\n") + c.warning + "\r\n\r\n" : "");
    }
}

TEST_F(acpi, srat_length_beyond_physical_memory_is_never_read) {
    bytes huge = srat({memory_affinity(RANGE_A.start, RANGE_A.size)});
    // The table claims 0x10000 bytes while its buffer holds 88 and only 0x1000 are reachable. The
    // checksum is not renewed, so the length has to be checked before anything is summed: a sum
    // over the claimed length would leave the buffer.
    put<u32>(huge, 4, 0x10000);
    memory.place(RSDP_PA, rsdp(0, u32(RSDT_PA)));
    memory.place(RSDT_PA, rsdt({u32(SRAT_ONE_PA)}));
    memory.place(SRAT_ONE_PA, huge);
    ident_map_limit = SRAT_ONE_PA + 0x1000;
    page.rsdp_physical_address = RSDP_PA;
    EXPECT_EQ(collect_immovable_ranges(), 0);
    EXPECT_TRUE(printed("Ignoring ACPI SRAT at 0x0000000000400000: length beyond physical memory")) << uart.sent;
}

}  // namespace

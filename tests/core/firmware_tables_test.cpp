// Configuration-table lookups on synthetic system tables, configuration arrays and node chains.
// identity_fallback is off, so any read of memory a case did not set up fails the test.
#include "boot/core/firmware_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/placement/acpi.h"
#include "tests/placement/acpi_tables.h"

namespace {

using namespace acpi_test;

// These regions lie far apart, so a read through the wrong pointer hits unmapped memory and fails.
constexpr u64 SYSTEM_TABLE_PA = 0x7f000000;
constexpr u64 OWN_ARRAY_PA = 0x7e000000;
constexpr u64 NODE_PA = 0x90000;
constexpr u64 ARRAY_PA = 0x7d000000;

// A filler for entries that must be passed over.
constexpr EFI_GUID OTHER_GUID = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

struct firmware_tables : ::testing::Test {
    boot_info_page page{};
    phys_memory memory;

    // The table-driven tests call this again for each row, so memory mapped by one row cannot
    // satisfy a stray read in the next.
    void SetUp() override {
        fake::reset();
        fake::current().identity_fallback = false;
    }

    // The boot page stores the address as two 32-bit halves: 0x123456789abcdef0 becomes low
    // 0x9abcdef0 and high 0x12345678.
    void set_firmware(u32 signature, u64 system_table) {
        page.firmware.firmware_signature = signature;
        page.firmware.system_table_low = u32(system_table);
        page.firmware.system_table_high = u32(system_table >> 32);
    }
};

TEST_F(firmware_tables, kind_compares_all_four_signature_bytes) {
    // The rejected rows differ from a valid signature in the last byte, in letter case or in all
    // bytes, so comparing a prefix or ignoring case would fail.
    struct kind_case {
        const char* signature;
        int kind;
    } cases[] = {
        {.signature = "EL64", .kind = FIRMWARE_64BIT},
        {.signature = "EL32", .kind = FIRMWARE_32BIT},
        {.signature = "EL6x", .kind = FIRMWARE_ABSENT},
        {.signature = "EL3\0", .kind = FIRMWARE_ABSENT},
        {.signature = "el64", .kind = FIRMWARE_ABSENT},
        {.signature = "\0\0\0\0", .kind = FIRMWARE_ABSENT},
    };
    for (const kind_case& c : cases) {
        // Copying the bytes keeps their order in memory, and the fixed count of 4 takes in the NUL
        // bytes that a string copy would stop at.
        std::memcpy(&page.firmware.firmware_signature, c.signature, 4);
        EXPECT_EQ(boot_firmware_kind(&page), c.kind) << std::string(c.signature, 4);
    }
}

// The address comes back even though signature 0 means no firmware, so a caller that depends on
// the firmware has to check boot_firmware_kind itself.
TEST_F(firmware_tables, system_table_joins_both_halves_without_testing_the_signature) {
    set_firmware(0, 0x12345678'9abcdef0);
    EXPECT_EQ(firmware_system_table(&page), 0x12345678'9abcdef0u);
}

// A loader's NODE_FIRMWARE_TABLES node replaces the array of a 64-bit firmware only.
TEST_F(firmware_tables, config_table_honours_the_first_firmware_tables_node) {
    // Type 4 is the one whose replacement counts; the row with type 7 shows that other nodes are
    // skipped and the walk goes on.
    struct node_spec {
        u32 type;
        u64 replacement;
    };
    // The first node of type 4 settles the result even when it holds 0. With {0, 0x5550000} the
    // firmware's own array is used and the second node is not consulted.
    struct config_case {
        const char* name;
        bool firmware64;
        std::vector<node_spec> nodes;
        u64 table;
    } cases[] = {
        {.name = "64-bit, no nodes", .firmware64 = true, .nodes = {}, .table = OWN_ARRAY_PA},
        {.name = "64-bit, replacement", .firmware64 = true, .nodes = {{4, 0x1234000}}, .table = 0x1234000},
        {.name = "64-bit, replacement 0", .firmware64 = true, .nodes = {{4, 0}}, .table = OWN_ARRAY_PA},
        {.name = "64-bit, two nodes, first is 0", .firmware64 = true, .nodes = {{4, 0}, {4, 0x5550000}}, .table = OWN_ARRAY_PA},
        {.name = "64-bit, two nodes", .firmware64 = true, .nodes = {{4, 0x1110000}, {4, 0x2220000}}, .table = 0x1110000},
        {.name = "64-bit, other node first", .firmware64 = true, .nodes = {{7, 0x9990000}, {4, 0x3330000}}, .table = 0x3330000},
        {.name = "32-bit, node ignored", .firmware64 = false, .nodes = {{4, 0x1234000}}, .table = OWN_ARRAY_PA},
    };
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        page = {};
        // Fresh backing memory for each row, holding the system table and the nodes until the
        // lookup is done.
        phys_memory nodes_memory;
        set_firmware(c.firmware64 ? FIRMWARE_SIGNATURE_64 : FIRMWARE_SIGNATURE_32, SYSTEM_TABLE_PA);
        // Only the address of the array is returned, so the array itself is not mapped and must
        // not be read.
        nodes_memory.place(SYSTEM_TABLE_PA, system_table(c.firmware64, OWN_ARRAY_PA, 5));
        for (size_t i = 0; i < c.nodes.size(); i++) {
            // A node is a 16-byte header (next address at 0, type at 8, length at 12) followed by
            // 0x18 bytes of data. The replacement sits at 0x10 within the data, which is byte 32
            // of the 40.
            bytes node(16 + 0x18, 0);
            u64 pa = NODE_PA + i * 0x100;
            // Nodes lie 0x100 apart, so the first at 0x90000 links to 0x90100; a next address of 0
            // ends the chain.
            put<u64>(node, 0, i + 1 < c.nodes.size() ? pa + 0x100 : 0);
            put<u32>(node, 8, c.nodes[i].type);
            // The length covers the data only, without the header.
            put<u32>(node, 12, 0x18);
            put<u64>(node, 16 + 0x10, c.nodes[i].replacement);
            nodes_memory.place(pa, node);
        }
        page.hdr.boot_data_head = c.nodes.empty() ? 0 : NODE_PA;

        u64 table = 0;
        u32 count = 0;
        ASSERT_EQ(firmware_config_table(&page, &table, &count), 0);
        EXPECT_EQ(table, c.table);
        // The count still comes from the system table when a node replaces the array address.
        EXPECT_EQ(count, 5u);
    }
}

TEST_F(firmware_tables, config_table_failures_leave_the_outputs_alone) {
    memory.place(SYSTEM_TABLE_PA, system_table(true, OWN_ARRAY_PA, 5));
    // Marker values that differ from the real address and count, so that any write on a failing
    // path shows at the end.
    u64 table = 0xaaaa;
    u32 count = 0xbbbb;

    set_firmware(FIRMWARE_SIGNATURE_64, SYSTEM_TABLE_PA);
    EXPECT_EQ(firmware_config_table(&page, nullptr, &count), -ERR_INVAL);
    // The table pointer is valid here and must still stay unwritten, so both pointers have to be
    // checked before either result is stored.
    EXPECT_EQ(firmware_config_table(&page, &table, nullptr), -ERR_INVAL);

    set_firmware(FIRMWARE_SIGNATURE_64, 0);
    EXPECT_EQ(firmware_config_table(&page, &table, &count), -ERR_INVAL);

    std::memcpy(&page.firmware.firmware_signature, "EL6x", 4);
    // The low half is set again, leaving the signature as the sole reason for this failure. The
    // high half is still 0 from the call above.
    page.firmware.system_table_low = u32(SYSTEM_TABLE_PA);
    EXPECT_EQ(firmware_config_table(&page, &table, &count), -ERR_INVAL);

    EXPECT_EQ(table, 0xaaaau);
    EXPECT_EQ(count, 0xbbbbu);
}

TEST_F(firmware_tables, table_by_guid_returns_the_first_matching_entry) {
    struct entry {
        EFI_GUID guid;
        u64 vendor_table;
    };
    // The count is kept apart from the number of entries, so that a row can place a match just
    // past the count.
    struct guid_case {
        const char* name;
        bool firmware64;
        std::vector<entry> entries;
        u32 count;
        EFI_GUID wanted;
        // 0 stands for both no match and a first match that holds 0. In the latter case the search
        // does not go on to the later entry with 0x3000.
        u64 result;
    } cases[] = {
        {.name = "64-bit, first of two",
         .firmware64 = true,
         .entries = {{OTHER_GUID, 0x1000}, {EFI_ACPI_20_TABLE_GUID, 0x2000}, {EFI_ACPI_20_TABLE_GUID, 0x3000}},
         .count = 3,
         .wanted = EFI_ACPI_20_TABLE_GUID,
         .result = 0x2000},
        {.name = "64-bit, first match holds 0",
         .firmware64 = true,
         .entries = {{ACPI_TABLE_GUID, 0}, {ACPI_TABLE_GUID, 0x3000}},
         .count = 2,
         .wanted = ACPI_TABLE_GUID,
         .result = 0},
        {.name = "64-bit, no match",
         .firmware64 = true,
         .entries = {{OTHER_GUID, 0x1000}, {EFI_ACPI_20_TABLE_GUID, 0x2000}},
         .count = 2,
         .wanted = ACPI_TABLE_GUID,
         .result = 0},
        {.name = "64-bit, match beyond the count",
         .firmware64 = true,
         .entries = {{OTHER_GUID, 0x1000}, {ACPI_TABLE_GUID, 0x2000}},
         .count = 1,
         .wanted = ACPI_TABLE_GUID,
         .result = 0},
        {.name = "64-bit, full address",
         .firmware64 = true,
         .entries = {{ACPI_TABLE_GUID, 0x1'2345'6000}},
         .count = 1,
         .wanted = ACPI_TABLE_GUID,
         .result = 0x1'2345'6000},
        {.name = "32-bit, 20-byte entries, widened without sign",
         .firmware64 = false,
         .entries = {{OTHER_GUID, 0x1000}, {ACPI_TABLE_GUID, 0xfffff000}},
         .count = 2,
         .wanted = ACPI_TABLE_GUID,
         .result = 0xfffff000},
    };
    for (const guid_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        phys_memory array_memory;
        bytes array;
        // An entry is a 16-byte GUID and a pointer, 24 bytes for 64-bit firmware and 20 for
        // 32-bit. A wrong stride would miss the second entry, and a sign-extended pointer would
        // turn 0xfffff000 into 0xfffffffffffff000.
        for (const entry& e : c.entries) append(array, config_entry(e.guid, e.vendor_table, c.firmware64));
        array_memory.place(ARRAY_PA, array);
        // The system table address is not mapped: the lookup takes the entry size from the
        // signature and the array from its arguments.
        set_firmware(c.firmware64 ? FIRMWARE_SIGNATURE_64 : FIRMWARE_SIGNATURE_32, SYSTEM_TABLE_PA);
        EXPECT_EQ(firmware_table_by_guid(&page, ARRAY_PA, c.count, c.wanted), c.result);
    }
}

// Nothing is mapped: a lookup that touched the array would fail the test.
TEST_F(firmware_tables, table_by_guid_reads_nothing_without_entries_or_firmware) {
    // Valid firmware with a count of 0, so the count alone has to stop the read.
    set_firmware(FIRMWARE_SIGNATURE_64, SYSTEM_TABLE_PA);
    EXPECT_EQ(firmware_table_by_guid(&page, ARRAY_PA, 0, ACPI_TABLE_GUID), 0u);
    // Now the count is 4, and the unknown signature alone has to stop it.
    std::memcpy(&page.firmware.firmware_signature, "EL33", 4);
    EXPECT_EQ(firmware_table_by_guid(&page, ARRAY_PA, 4, ACPI_TABLE_GUID), 0u);
}

}  // namespace

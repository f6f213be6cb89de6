// The stub's unaccepted-memory table against a fake firmware: taken up, created and installed,
// or refused, and exit_boot with unaccepted memory in its map; on both firmware widths (the
// 64-bit fake and the same behind its IA32 view).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/coco/accept.h"
#include "boot/coco/tdx.h"
#include "efi_stub/efi_exit_boot.h"
#include "efi_stub/efi_unaccepted.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_hw.h"

namespace {

constexpr u64 MiB = 0x100000, GiB = 0x40000000, GiB4 = 4 * GiB;

// A short form of a memory map entry: start is a byte address, while pages counts 4 KiB pages.
struct descriptor {
    u32 type;
    u64 start, pages;
};

// A snapshot of the given descriptors with the firmware's 48-byte stride.
struct snapshot {
    // 64-bit words give the alignment that the snapshot header and its descriptors need.
    std::vector<u64> storage;
    // Points into storage. A copied snapshot would still refer to the original's memory, so the
    // object is to be used where it was built.
    efi_memory_map_snapshot* map;
    // Five words hold the 40-byte header and six words hold each 48-byte descriptor.
    explicit snapshot(const std::vector<descriptor>& list) : storage(5 + list.size() * 6, 0) {
        map = reinterpret_cast<efi_memory_map_snapshot*>(storage.data());
        map->descriptor_size = 48;
        map->memory_map_size = list.size() * 48;
        for (size_t i = 0; i < list.size(); i++) {
            EFI_MEMORY_DESCRIPTOR d{list[i].type, 0, list[i].start, 0, list[i].pages, EFI_MEMORY_WB};
            // Only the 40 bytes of the structure are copied; the last 8 of each stride stay zero.
            // Entries must be placed by the stride, not by array indexing.
            std::memcpy(map->descriptors + i * 48, &d, sizeof d);
        }
    }
};

struct UnacceptedTable : ::testing::TestWithParam<fake::efi_width> {
    fake::efi_firmware& fw = fake::efi_reset(GetParam());
    // The table pointer and the TDX detection flags are globals of the stub and outlive a test, so
    // a result cached by one test would otherwise decide the next.
    void SetUp() override {
        fake::reset();
        active_unaccepted_table = nullptr;
        tdx_checked = tdx_detected = false;
    }
    // Cleared again at the end, because the pointer may refer to a table that was local to the
    // test or owned by its fake firmware.
    void TearDown() override {
        active_unaccepted_table = nullptr;
        tdx_checked = tdx_detected = false;
    }
    // All ones stands for the whole list. A smaller count hides the descriptors behind it.
    EFI_STATUS create(const std::vector<descriptor>& list, u32 count = ~u32(0)) {
        snapshot s(list);
        return efi_unaccepted_table_create(count == ~u32(0) ? u32(list.size()) : count, s.map);
    }
};

TEST_P(UnacceptedTable, NoUnacceptedMemoryNeedsNoTable) {
    EXPECT_EQ(create({{EfiConventionalMemory, 0, 0x100}, {EfiLoaderData, MiB, 0x10}}), EFI_SUCCESS);
    // A descriptor beyond count is not looked at.
    EXPECT_EQ(create({{EfiConventionalMemory, 0, 0x100}, {EfiUnacceptedMemoryType, GiB, 0x1000}}, 1), EFI_SUCCESS);
    EXPECT_EQ(active_unaccepted_table, nullptr);
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_TRUE(fw.tables.empty());
}

TEST_P(UnacceptedTable, TheWindowSpansEveryUnacceptedRangeWithOneByteFor16MiB) {
    struct window_case {
        const char* name;
        std::vector<descriptor> map;
        // The start is rounded down to a 2 MiB unit, and one byte covers 8 units. In the last case
        // the window runs from 1 GiB + 2 MiB to 8 GiB + 2 MiB: 7168 MiB / 16 MiB = 448 bytes.
        u64 base, bitmap_bytes;
    } cases[] = {
        {.name = "4 GiB + 1 MiB to 4 GiB + 3 MiB", .map = {{EfiUnacceptedMemoryType, GiB4 + MiB, 0x200}},
         .base = GiB4, .bitmap_bytes = 1},
        {.name = "exactly 16 MiB", .map = {{EfiUnacceptedMemoryType, GiB4, 0x1000}}, .base = GiB4, .bitmap_bytes = 1},
        {.name = "smallest start and largest end of several",
         .map = {{EfiUnacceptedMemoryType, 8 * GiB, 0x200}, {EfiConventionalMemory, 0, 0x100}, {EfiUnacceptedMemoryType, GiB + 3 * MiB, 0x10}},
         .base = GiB + 2 * MiB, .bitmap_bytes = 448},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, the table installed by the previous case would be found and taken up
        // instead of a new one being built.
        fake::efi_reset(GetParam());
        active_unaccepted_table = nullptr;
        ASSERT_EQ(create(c.map), EFI_SUCCESS);
        auto* table = static_cast<unaccepted_memory_table*>(fake::efi().table(UNACCEPTED_MEMORY_TABLE_GUID));
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(active_unaccepted_table, table);
        EXPECT_EQ(table->version, 1u);
        EXPECT_EQ(table->unit_bytes, 0x200000u);
        EXPECT_EQ(table->base_address, c.base);
        EXPECT_EQ(table->bitmap_bytes, c.bitmap_bytes);
        const fake::efi_pool_block& block = fake::efi().pool.at(table);
        // The header is 24 bytes: two 32-bit fields and two 64-bit fields, with the bitmap right
        // behind them.
        EXPECT_EQ(block.size, 24 + c.bitmap_bytes);
        // The table has to outlast the boot services, so it is not in loader memory, which an
        // operating system may take for reuse.
        EXPECT_EQ(block.type, EfiACPIReclaimMemory);
        // Creating the table marks nothing, so the bitmap must be cleared explicitly; stale bytes
        // would read as marked units.
        for (u64 i = 0; i < c.bitmap_bytes; i++) ASSERT_EQ(table->bitmap[i], 0) << i;  // pool starts as 0xcc
    }
}

TEST_P(UnacceptedTable, AFirmwareTableIsUsedAsItIsOrRefusedByVersion) {
    // This table covers no memory at all, yet it is kept even though the map has unaccepted memory
    // at 64 GiB: a firmware's table is not extended or replaced.
    unaccepted_memory_table firmware_table = {.version = 1, .unit_bytes = 0x1000, .base_address = 0, .bitmap_bytes = 0};
    fw.install_table(UNACCEPTED_MEMORY_TABLE_GUID, &firmware_table);
    EXPECT_EQ(create({{EfiUnacceptedMemoryType, 64 * GiB, 0x1000}}), EFI_SUCCESS);
    EXPECT_EQ(active_unaccepted_table, &firmware_table);
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0);

    firmware_table.version = 2;
    // The empty map shows that the version is checked even when no memory needs accepting.
    EXPECT_EQ(create({}), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
}

TEST_P(UnacceptedTable, FirmwareFailuresReturnTheirStatusAndLeaveNoTable) {
    struct failure_case {
        const char* service;
        const char* message;
    } cases[] = {
        {.service = "AllocatePool", .message = "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
        {.service = "InstallConfigurationTable", .message = "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.service);
        fake::efi_firmware& f = fake::efi_reset(GetParam());
        active_unaccepted_table = nullptr;
        // Each case breaks one step: the allocation, or the installation that comes after it with
        // the block already held.
        f.fail_next(c.service, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(create({{EfiUnacceptedMemoryType, GiB4, 0x1000}}), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(f.console_text(), c.message);
        EXPECT_TRUE(f.pool.empty());  // freed after a failed installation
        EXPECT_EQ(active_unaccepted_table, nullptr);  // a freed table is never marked
    }
}

TEST_P(UnacceptedTable, ExitBootReportsUnacceptedMemoryAsRamAndMarksIt) {
    // A trust domain whose module accepts everything and records what it accepts.
    std::vector<u64> accepted_pages;
    fake::current().set_cpuid(CPUID_LEAF_TDX, 0, {.eax = 0, .ebx = 0x65746e49, .ecx = 0x20202020, .edx = 0x5844546c});
    // The lambda stands in for the module call: it logs rcx, which carries the page address with
    // the level in its low bits, and returns 0 for success.
    fake::current().tdcall = [&](u64, tdcall_registers& r) {
        accepted_pages.push_back(r.rcx);
        return u64(0);
    };
    fw.add_memory(MiB, 0x100, EfiConventionalMemory);
    // [2 MiB - 4 KiB, 2 MiB + 8 MiB): a 4 KiB head is accepted, four 2 MiB units are marked.
    fw.add_memory(2 * MiB - 0x1000, 0x801, EfiUnacceptedMemoryType);
    auto page = std::make_unique<boot_info_page>();
    std::memset(page.get(), 0, sizeof(boot_info_page));
    ASSERT_EQ(exit_boot(fake::efi_stub_handle(fw.image_handle), page.get()), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    auto* table = static_cast<unaccepted_memory_table*>(fw.table(UNACCEPTED_MEMORY_TABLE_GUID));
    ASSERT_NE(table, nullptr);
    // The lowest unaccepted address, 2 MiB - 4 KiB, rounds down to 0 in units of 2 MiB.
    EXPECT_EQ(table->base_address, 0u);
    // Bits 1 to 4 stand for the units from 2 MiB to 10 MiB. Bit 0 stays clear because the part of
    // that unit which was unaccepted has been accepted at once.
    EXPECT_EQ(table->bitmap[0], 0b11110);
    EXPECT_EQ(accepted_pages, (std::vector<u64>{2 * MiB - 0x1000 /* 4 KiB level 0 */}));
    bool ram_found = false;
    for (u32 i = 0; i < page->memory_table_count; i++) {
        const e820_record& r = page->memory_table[i];
        // One record has to span the whole of 2 MiB to 10 MiB, and it must be plain RAM, although
        // the memory is still to be accepted.
        if (r.start <= 2 * MiB && r.start + r.size >= 10 * MiB) ram_found = r.type == AddressRangeMemory;
    }
    EXPECT_TRUE(ram_found);
}

INSTANTIATE_TEST_SUITE_P(Widths, UnacceptedTable, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

}  // namespace

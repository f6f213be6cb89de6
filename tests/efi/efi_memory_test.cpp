// The stub's memory services against the fake firmware (most cases on both widths, the
// 64-bit fake and the same behind its IA32 view): configuration-table lookup in both table
// layouts, the memory map snapshot and its failure paths, allocation below a limit,
// freeing, and the slot arithmetic of the randomised kernel allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_hw.h"

namespace {

// Shares its first 15 bytes with GUID_B, so a lookup that compared less than the whole GUID would
// answer this one's table for both.
constexpr EFI_GUID GUID_A = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID GUID_B = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};  // differs in the last byte

constexpr u64 MiB = 0x100000;
constexpr u64 GiB = 0x40000000;

// Common base of the fixtures: the derived class picks the firmware width, and the fake firmware
// and the fake hardware are reset before each test body runs. The tests then script or inspect the
// firmware through fw.
class EfiMemoryOn : public ::testing::Test {
protected:
    explicit EfiMemoryOn(fake::efi_width width) : fw(fake::efi_reset(width)) {
        fake::reset();
        // The option is a global that outlives a test. It is cleared here and again in the
        // destructor, so a case that sets it cannot change which memory a later test may use.
        efi_nosoftreserve = 0;
    }
    ~EfiMemoryOn() override { efi_nosoftreserve = 0; }
    fake::efi_firmware& fw;
};

// Against the 64-bit fake firmware only (the cases inspect or replace its X64 tables).
class EfiMemory : public EfiMemoryOn {
protected:
    EfiMemory() : EfiMemoryOn(fake::efi_width::x64) {}
};

// On both widths: the 64-bit fake firmware and the same behind its IA32 view.
class EfiMemoryWidths : public EfiMemoryOn, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    EfiMemoryWidths() : EfiMemoryOn(GetParam()) {}
};
// Instantiates each TEST_P of this fixture twice, once per firmware width, with the width as part
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Widths, EfiMemoryWidths, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

// ---- efi_lookup_config_table ---------------------------------------------------------------

TEST_P(EfiMemoryWidths, ConfigTableLookupTakesTheFirstFullMatch) {
    // Only the addresses of these variables matter, as identities to compare with. Two of them go
    // in under the same GUID, so the answer shows which entry wins.
    int a = 0, b1 = 0, b2 = 0;
    fw.install_table(GUID_A, &a);
    fw.install_table(GUID_B, &b1);
    fw.install_table(GUID_B, &b2);
    EXPECT_EQ(efi_lookup_config_table(GUID_A), &a);
    EXPECT_EQ(efi_lookup_config_table(GUID_B), &b1);
    EXPECT_EQ(efi_lookup_config_table(MEMORY_MAP_TABLE_GUID), nullptr);
}

TEST_P(EfiMemoryWidths, ConfigTableLookupWithoutEntriesFindsNothing) {
    EXPECT_EQ(efi_lookup_config_table(GUID_A), nullptr);
}

TEST_F(EfiMemory, ConfigTableCountIsTheLow32Bits) {
    int a = 0, b = 0;
    fw.install_table(GUID_A, &a);
    fw.install_table(GUID_B, &b);
    // The upper half of the count is filled on purpose: 0x100000001 cut to 32 bits is 1, so the
    // lookup sees the entry of GUID_A and stops. Using all 64 bits would make it walk on to GUID_B
    // and far past the end of the table.
    fw.system_table.NumberOfTableEntries = (u64(1) << 32) | 1;
    EXPECT_EQ(efi_lookup_config_table(GUID_A), &a);
    EXPECT_EQ(efi_lookup_config_table(GUID_B), nullptr);
}

TEST_F(EfiMemory, ConfigTableLookupReadsTheIa32Layout) {
    // A 32-bit system table naming 20-byte entries at a low physical address; the tables they
    // name are reached through the physical-memory seam.
    EFI_SYSTEM_TABLE_32 system_table{};
    // GUID_A is listed twice to show that the first match wins here too. The second address,
    // 0x301000, is not mapped to vendor_table, so picking the later entry would fail the
    // comparison.
    EFI_CONFIGURATION_TABLE_32 entries[3] = {{GUID_B, 0}, {GUID_A, 0x300000}, {GUID_A, 0x301000}};
    // A 16-byte GUID and a 4-byte address make 20 bytes without padding, so three entries take 60.
    // Padding would shift the second and third entry away from where 32-bit firmware puts them.
    static_assert(sizeof(entries) == 60);
    u8 vendor_table[16] = {};
    // Addresses in this layout are only 32 bits wide and cannot hold a host pointer, so the host
    // arrays are given low physical addresses by which the lookup reaches them.
    fake::current().map_phys(0x200000, entries, sizeof(entries));
    fake::current().map_phys(0x300000, vendor_table, sizeof(vendor_table));
    system_table.NumberOfTableEntries = 3;
    system_table.ConfigurationTable = 0x200000;
    // The pointer type is that of the 64-bit table although it names a 32-bit one. The flag on the
    // next line tells the lookup which layout lies behind it, so the two have to change together.
    efi_system_table = reinterpret_cast<EFI_SYSTEM_TABLE*>(&system_table);
    firmware_is_64bit = 0;

    EXPECT_EQ(efi_lookup_config_table(GUID_A), vendor_table);
    EXPECT_EQ(efi_lookup_config_table(GUID_B), nullptr);  // VendorTable 0
    EXPECT_EQ(efi_lookup_config_table(MEMORY_MAP_TABLE_GUID), nullptr);
    // Puts the global back for the tests that follow. The checks above are EXPECT and not ASSERT,
    // so a failing one does not return early and skip this line.
    firmware_is_64bit = 1;
}

// ---- efi_read_memory_map -----------------------------------------------------------------

TEST_P(EfiMemoryWidths, SnapshotHoldsTheMapWithSpareRoom) {
    // Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, as firmware is allowed to report. Code
    // that stepped through the map by sizeof instead of by this stride would misread the second
    // descriptor.
    fw.descriptor_size = 56;
    fw.add_memory(0, 0xa0, EfiConventionalMemory);
    fw.add_memory(0x100000, 0x100, EfiBootServicesData);
    fw.add_memory(0x200000, 0x7e00, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE);

    efi_memory_map_snapshot* map = nullptr;
    ASSERT_EQ(efi_read_memory_map(&map, false), EFI_SUCCESS);
    ASSERT_EQ(fw.pool.count(map), 1u);
    EXPECT_EQ(fw.pool[map].type, EfiLoaderData);
    // The pool allocation itself changes the map key: the snapshot has the key of its read.
    EXPECT_EQ(map->map_key, fw.map_key);
    EXPECT_EQ(map->descriptor_size, 56u);
    EXPECT_EQ(map->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
    // The buffer has room for the three descriptors found and a fixed number of spare ones, so
    // that entries which appear after the size probe, such as those caused by the pool allocation,
    // still fit.
    EXPECT_EQ(map->buffer_size, 3 * 56u + EFI_MEMORY_MAP_SPARE_DESCRIPTORS * 56u);
    // One pool allocation holds both parts: 40 bytes of snapshot header and the descriptor buffer
    // after it. A single free therefore releases everything.
    EXPECT_EQ(fw.pool[map].size, 40 + map->buffer_size);
    // This is the part in use, not the capacity: 3 * 56 = 168 bytes, which divided by the stride
    // gives the count of 3 on the next line.
    EXPECT_EQ(map->memory_map_size, 3 * 56u);
    ASSERT_EQ(efi_memory_map_count(*map), 3u);
    for (u64 i = 0; i < 3; i++) {
        const EFI_MEMORY_DESCRIPTOR* d = efi_memory_map_descriptor(map, i);
        EXPECT_EQ(d->Type, fw.memory_map[i].Type);
        EXPECT_EQ(d->PhysicalStart, fw.memory_map[i].PhysicalStart);
        EXPECT_EQ(d->NumberOfPages, fw.memory_map[i].NumberOfPages);
        EXPECT_EQ(d->Attribute, fw.memory_map[i].Attribute);
    }
    EXPECT_TRUE(fw.tables.empty());
    // The snapshot belongs to the caller after a successful read, and is given back with the
    // ordinary pool service.
    EXPECT_EQ(efi_bs_free_pool(map), EFI_SUCCESS);
}

TEST_P(EfiMemoryWidths, InstalledSnapshotIsATableBeforeTheMapIsRead) {
    fw.add_memory(0x100000, 0x100, EfiConventionalMemory);
    efi_memory_map_snapshot* map = nullptr;
    ASSERT_EQ(efi_read_memory_map(&map, true), EFI_SUCCESS);
    // An installed snapshot gets another memory type than a private one, which is EfiLoaderData:
    // ACPI reclaim memory is not treated as free once boot services have ended, so the table stays
    // readable.
    EXPECT_EQ(fw.pool[map].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), map);
    // The first GetMemoryMap only asks for the size. Allocating and installing can both change the
    // map and its key, so the real read has to be the last call, or the snapshot would hold a
    // stale key.
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                  "GetMemoryMap"}));
}

// Fails the given call (1-based) of GetMemoryMap and passes every other one on.
EFI_STATUS(EFIAPI* real_get_memory_map)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, u32*);
// The hook is a plain function pointer in the firmware's table and can carry no context, so its
// counter and its target live in globals.
int get_memory_map_calls, get_memory_map_failing_call;
EFI_STATUS EFIAPI get_memory_map_failing(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* stride,
                                         u32* version) {
    // The counter is raised before the comparison, so the first call is number 1 and a target of 0
    // would never match. The failing call returns without writing any of its outputs.
    if (++get_memory_map_calls == get_memory_map_failing_call) return EFI_DEVICE_ERROR;
    return real_get_memory_map(size, map, key, stride, version);
}
// Saves the current service before replacing it. Use it once per firmware reset: a second call
// would save the hook as the real service, and the hook would then call itself without end.
void fail_get_memory_map_call(fake::efi_firmware& fw, int call) {
    real_get_memory_map = fw.boot_services.GetMemoryMap;
    get_memory_map_calls = 0;
    get_memory_map_failing_call = call;
    fw.boot_services.GetMemoryMap = get_memory_map_failing;
}

// One way for the snapshot to fail. Members that a case leaves out are zero, which means not
// installed, no scripted service failure, no failing map read and a map that is not empty.
struct snapshot_failure {
    const char* name;
    bool install;
    const char* failing_service;  // scripted to fail once, or null
    int failing_map_read;         // 1-based GetMemoryMap call that fails, or 0
    bool empty_map;
    EFI_STATUS expected;
};

class SnapshotFailure : public EfiMemory, public ::testing::WithParamInterface<snapshot_failure> {};

TEST_P(SnapshotFailure, LeavesNothingAllocatedOrInstalled) {
    const snapshot_failure& c = GetParam();
    // With no descriptors a buffer of size 0 is large enough, so the probe succeeds instead of
    // answering EFI_BUFFER_TOO_SMALL. The other cases need this one descriptor to get past the
    // probe.
    if (!c.empty_map) fw.add_memory(0x100000, 0x100, EfiConventionalMemory);
    if (c.failing_service) fw.fail_next(c.failing_service, EFI_OUT_OF_RESOURCES);
    if (c.failing_map_read) fail_get_memory_map_call(fw, c.failing_map_read);

    // A recognisable value that is not null shows that a failed read leaves the caller's pointer
    // alone, which a null start value could not tell from being set to null.
    efi_memory_map_snapshot* map = reinterpret_cast<efi_memory_map_snapshot*>(uptr(0x1234));
    EXPECT_EQ(efi_read_memory_map(&map, c.install), c.expected);
    EXPECT_EQ(map, reinterpret_cast<efi_memory_map_snapshot*>(uptr(0x1234)));
    EXPECT_TRUE(fw.pool.empty());
    // A failure after the installation has to remove the table as well as free the pool, or the
    // firmware would go on naming freed memory.
    EXPECT_TRUE(fw.tables.empty());
}

// The cases fail one step after another: probe, pool, installation, second map read. From the pool
// on, the firmware's own status is passed to the caller, so "Read" expects the EFI_DEVICE_ERROR of
// the hook's second call.
INSTANTIATE_TEST_SUITE_P(
    EfiMemory, SnapshotFailure,
    ::testing::Values(
        // The size probe must answer EFI_BUFFER_TOO_SMALL; anything else is a load error.
        snapshot_failure{.name = "ProbeFails", .failing_map_read = 1, .expected = EFI_LOAD_ERROR},
        snapshot_failure{.name = "ProbeOfEmptyMap", .empty_map = true, .expected = EFI_LOAD_ERROR},
        snapshot_failure{.name = "Pool", .failing_service = "AllocatePool", .expected = EFI_OUT_OF_RESOURCES},
        snapshot_failure{.name = "Install", .install = true, .failing_service = "InstallConfigurationTable",
                         .expected = EFI_OUT_OF_RESOURCES},
        snapshot_failure{.name = "Read", .failing_map_read = 2, .expected = EFI_DEVICE_ERROR},
        snapshot_failure{.name = "ReadAfterInstall", .install = true, .failing_map_read = 2,
                         .expected = EFI_DEVICE_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(EfiMemoryWidths, RereadUsesTheSameSnapshotAndAllocatesNothing) {
    fw.add_memory(0x100000, 0x100, EfiConventionalMemory);
    efi_memory_map_snapshot* map = nullptr;
    ASSERT_EQ(efi_read_memory_map(&map, false), EFI_SUCCESS);
    fw.add_memory(0x200000, 0x100, EfiBootServicesData);
    // Moves the key on so that a snapshot still holding the old one is noticed below.
    fw.map_key += 5;
    fw.calls.clear();
    ASSERT_EQ(efi_reread_memory_map(map), EFI_SUCCESS);
    // One call without a probe or an allocation: the added descriptor goes into the spare room of
    // the first read. Allocating here could change the map again and make the new key stale at
    // once.
    EXPECT_EQ(fw.calls, std::vector<std::string>{"GetMemoryMap"});
    EXPECT_EQ(map->map_key, fw.map_key);
    EXPECT_EQ(efi_memory_map_count(*map), 2u);
    EXPECT_EQ(efi_memory_map_descriptor(map, 1)->PhysicalStart, 0x200000u);
    EXPECT_EQ(efi_bs_free_pool(map), EFI_SUCCESS);
}

// ---- efi_allocate_pages_below / efi_free_pages ---------------------------------------------

// Records the arguments of AllocatePages and answers a fixed address.
struct allocate_pages_call {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    u64 pages;
    // The address argument of AllocatePages is both input and output. This is its value on entry,
    // which for AllocateMaxAddress is the highest address the block may reach.
    u64 address_in;
};
std::vector<allocate_pages_call> allocate_pages_calls;
EFI_STATUS allocate_pages_answer;
EFI_STATUS EFIAPI allocate_pages_recorder(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS* memory) {
    // The entry value has to be stored before the next line overwrites it with the answer.
    allocate_pages_calls.push_back({type, memory_type, pages, *memory});
    // A failing answer leaves the address as it came in, so a change seen by the caller could only
    // come from the function under test.
    if (allocate_pages_answer == EFI_SUCCESS) *memory = 0x5000;
    return allocate_pages_answer;
}

struct below_case {
    u64 size;
    u64 highest;
    u64 pages;
    u64 max_address;
};

TEST_P(EfiMemoryWidths, AllocationBelowAsksForTheLastWholePage) {
    // Sizes round up to pages, so 4097 bytes need 2. The limit is cut to the end of the last whole
    // page: 0x12345 + 1 rounds down to 0x12000, less 1 is 0x11fff, while 0x12fff already ends a
    // page. For all ones the sum wraps to 0 and the subtraction wraps back, so no limit stays no
    // limit.
    constexpr below_case cases[] = {
        {.size = 1, .highest = 0x7fffffff, .pages = 1, .max_address = 0x7fffffff},
        {.size = 4096, .highest = 0x12345, .pages = 1, .max_address = 0x11fff},
        {.size = 4097, .highest = 0x12fff, .pages = 2, .max_address = 0x12fff},
        {.size = 0x100000, .highest = ~u64(0), .pages = 256, .max_address = ~u64(0)},
    };
    fw.boot_services.AllocatePages = allocate_pages_recorder;
    for (const below_case& c : cases) {
        // The records outlive a case, so they are emptied for index 0 below to be this case's own
        // call.
        allocate_pages_calls.clear();
        allocate_pages_answer = EFI_SUCCESS;
        u64 address = 0;
        ASSERT_EQ(efi_allocate_pages_below(c.size, &address, c.highest), EFI_SUCCESS);
        EXPECT_EQ(address, 0x5000u);
        ASSERT_EQ(allocate_pages_calls.size(), 1u);
        EXPECT_EQ(allocate_pages_calls[0].type, AllocateMaxAddress);
        EXPECT_EQ(allocate_pages_calls[0].memory_type, EfiLoaderData);
        EXPECT_EQ(allocate_pages_calls[0].pages, c.pages) << c.size;
        // 32-bit firmware hands out nothing above 4 GiB: the limit is capped there.
        u64 expected = GetParam() == fake::efi_width::ia32 ? std::min<u64>(c.max_address, 0xffffffff) : c.max_address;
        EXPECT_EQ(allocate_pages_calls[0].address_in, expected) << std::hex << c.highest;
    }
}

TEST_P(EfiMemoryWidths, FailedAllocationBelowLeavesTheAddress) {
    fw.boot_services.AllocatePages = allocate_pages_recorder;
    allocate_pages_answer = EFI_NOT_FOUND;
    u64 address = 0xabc000;
    EXPECT_EQ(efi_allocate_pages_below(4096, &address, 0xffffffff), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0xabc000u);
}

TEST_P(EfiMemoryWidths, AllocationBelowEndsBelowTheLimitAndFreesWhole) {
    u64 address = 0;
    ASSERT_EQ(efi_allocate_pages_below(5000, &address, 0xffffffff), EFI_SUCCESS);
    EXPECT_EQ(address % 4096, 0u);
    // 5000 bytes take two pages, and the last byte of the second one must not lie above the limit.
    EXPECT_LE(address + 2 * 4096 - 1, 0xffffffffu);
    ASSERT_EQ(fw.pages.size(), 1u);
    EXPECT_EQ(fw.pages[0].pages, 2u);
    EXPECT_EQ(fw.pages[0].type, EfiLoaderData);
    efi_free_pages(5000, address);  // the fake refuses a page count that differs
    EXPECT_TRUE(fw.pages.empty());
}

// A size of 0 stands for nothing allocated, so a caller can free without checking first whether it
// ever got memory.
TEST_P(EfiMemoryWidths, FreeingNothingCallsNothing) {
    efi_free_pages(0, 0x100000);
    EXPECT_EQ(fw.count("FreePages"), 0);
}

TEST_P(EfiMemoryWidths, FreeDropsTheFirmwaresAnswer) {
    fw.fail_next("FreePages", EFI_INVALID_PARAMETER);
    efi_free_pages(1, 0x100000);
    // The refused call is made once and not repeated, and its status does not reach the caller.
    EXPECT_EQ(fw.count("FreePages"), 1);
}

// ---- efi_random_alloc ----------------------------------------------------------------------

struct region {
    u32 type;
    u64 start;
    // In bytes. It is divided by 4096 when the region is added, so it must be a whole number of
    // pages or the tail is lost.
    u64 size;
    u64 attribute;
};

// One memory map and one request, with the slot it must give. A case without .expected expects
// EFI_SUCCESS, as that status is 0, and one without .nosoftreserve leaves the option off.
struct random_case {
    const char* name;
    std::vector<region> map;
    u64 size;
    u64 alignment;
    // Scaled to the number of slots: the index is (slots * random) >> 32, which is always below
    // the number of slots.
    u32 random;
    u64 lowest;
    u64 highest;
    bool nosoftreserve;
    EFI_STATUS expected;
    u64 address;  // when expected is EFI_SUCCESS
};

constexpr u64 WB = EFI_MEMORY_WB;
constexpr u64 RELIABLE = EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE;
constexpr u64 SP = EFI_MEMORY_WB | EFI_MEMORY_SP;
constexpr u64 HOTPLUG = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;
// As a highest address this means no limit. ALL - 4095 is the start of the last page of the 64-bit
// address space.
constexpr u64 ALL = ~u64(0);

// Two ordinary regions of 4 and 3 slots of 16 MiB at 2 MiB alignment above 16 MiB, after low
// memory that lies below the lowest address and a reserved gap.
const std::vector<region> TWO_REGIONS = {
    {EfiConventionalMemory, 0, 0xa0000, WB},
    {EfiConventionalMemory, 0x100000, 15 * MiB, WB},  // ends at 16 MiB: no slot above the lowest
    {EfiConventionalMemory, 16 * MiB, 22 * MiB, WB},  // slots at 16, 18, 20, 22 MiB
    {EfiReservedMemoryType, 38 * MiB, 2 * MiB, WB},
    {EfiConventionalMemory, 64 * MiB, 20 * MiB, WB},  // slots at 64, 66, 68 MiB
};

class RandomAlloc : public EfiMemory, public ::testing::WithParamInterface<random_case> {};

TEST_P(RandomAlloc, PicksTheSlotThatTheRandomValueNames) {
    const random_case& c = GetParam();
    for (const region& r : c.map) fw.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type), r.attribute);
    efi_nosoftreserve = c.nosoftreserve;

    // A start value that no case expects, so the failure branch can see that the address was not
    // written.
    u64 address = 0xdead000;
    EFI_STATUS status = efi_random_alloc(c.size, c.alignment, &address, c.random, EfiLoaderCode, c.lowest, c.highest);
    ASSERT_EQ(status, c.expected);
    if (status == EFI_SUCCESS) {
        EXPECT_EQ(address, c.address) << std::hex << address;
        ASSERT_EQ(fw.pages.size(), 1u);
        EXPECT_EQ(fw.pages[0].address, c.address);
        // The block is the size rounded up to whole pages, whatever the alignment: the request for
        // 100 bytes takes 1 page.
        EXPECT_EQ(fw.pages[0].pages, align_up(c.size, 4096) / 4096);
        EXPECT_EQ(fw.pages[0].type, EfiLoaderCode);
    } else {
        EXPECT_EQ(address, 0xdead000u);
        EXPECT_TRUE(fw.pages.empty());
    }
    // One call when a slot was chosen and none when there is no slot. The function does not go on
    // to try other addresses.
    EXPECT_LE(fw.count("AllocatePages"), 1);
    EXPECT_TRUE(fw.pool.empty()) << "the private map is freed";
}

// A region offers one slot per aligned start from which the whole size fits. TWO_REGIONS gives (38
// - 16 - 16) / 2 + 1 = 4 and (84 - 16 - 64) / 2 + 1 = 3, and all ones gives (7 * 0xffffffff) >> 32
// = 6, the last index. Starts round up: 0x1100001 to 18 MiB, 0x1234000 to 20 MiB. In
// "SmallAlignmentLastPage" the pages from 0x1000 to 0xf000 are 15 slots, and index 14 is 0xf000.
INSTANTIATE_TEST_SUITE_P(
    EfiMemory, RandomAlloc,
    ::testing::Values(
        random_case{.name = "ZeroPicksTheFirstSlot", .map = TWO_REGIONS, .size = 16 * MiB, .alignment = 2 * MiB,
                    .random = 0, .lowest = 16 * MiB, .highest = ALL, .address = 16 * MiB},
        random_case{.name = "AllOnesPicksTheLastSlot", .map = TWO_REGIONS, .size = 16 * MiB, .alignment = 2 * MiB,
                    .random = 0xffffffff, .lowest = 16 * MiB, .highest = ALL, .address = 68 * MiB},
        // Rounding a lowest address near the top up to the alignment wraps to 0: no slot, not
        // the region at 0 (found by efi_random_alloc_fuzz).
        random_case{.name = "LowestNearTheTopHasNoSlot", .map = TWO_REGIONS, .size = 16 * MiB, .alignment = 4 * MiB,
                    .random = 0, .lowest = 0xffffffffffc7ff00, .highest = ALL, .expected = EFI_OUT_OF_RESOURCES},
        // 7 slots: target (7 * 0x80000000) >> 32 = 3, the last of the first region.
        random_case{.name = "HalfWayIsTheFourthOfSeven", .map = TWO_REGIONS, .size = 16 * MiB,
                    .alignment = 2 * MiB, .random = 0x80000000, .lowest = 16 * MiB, .highest = ALL,
                    .address = 22 * MiB},
        // target (7 * 0x92492493) >> 32 = 4: the first slot of the second region.
        random_case{.name = "CountsOnIntoTheNextRegion", .map = TWO_REGIONS, .size = 16 * MiB,
                    .alignment = 2 * MiB, .random = 0x92492493, .lowest = 16 * MiB, .highest = ALL,
                    .address = 64 * MiB},
        random_case{.name = "RegionBelowTheLowestStartsThere",
                    .map = {{EfiConventionalMemory, 0x100000, 63 * MiB, WB}}, .size = 16 * MiB,
                    .alignment = 2 * MiB, .random = 0, .lowest = 0x1100001, .highest = ALL, .address = 18 * MiB},
        random_case{.name = "UnalignedStartRoundsUp",
                    .map = {{EfiConventionalMemory, 0x1234000, 32 * MiB, WB}}, .size = 8 * MiB,
                    .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL, .address = 20 * MiB},
        random_case{.name = "ExactFitIsOneSlot", .map = {{EfiConventionalMemory, 32 * MiB, 16 * MiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0xffffffff, .lowest = 16 * MiB, .highest = ALL,
                    .address = 32 * MiB},
        random_case{.name = "OneByteTooLongHasNoSlot", .map = {{EfiConventionalMemory, 32 * MiB, 16 * MiB, WB}},
                    .size = 16 * MiB + 1, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .expected = EFI_OUT_OF_RESOURCES},
        // [3 GiB, 5 GiB) with the highest address 0xffffffff: slots at 3, 3.25, 3.5, 3.75 GiB.
        random_case{.name = "HighestAddressCutsARegion",
                    .map = {{EfiConventionalMemory, 3 * GiB, 2 * GiB, WB}}, .size = 256 * MiB,
                    .alignment = 256 * MiB, .random = 0xffffffff, .lowest = 16 * MiB, .highest = 0xffffffff,
                    .address = 0xf0000000},
        random_case{.name = "RegionAboveTheHighestHasNoSlot",
                    .map = {{EfiConventionalMemory, 4 * GiB, 2 * GiB, WB}}, .size = 2 * MiB,
                    .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = 0xffffffff,
                    .expected = EFI_OUT_OF_RESOURCES},
        // One reliable slot among many ordinary ones takes every allocation.
        random_case{.name = "ReliableWinsWithZero",
                    .map = {{EfiConventionalMemory, 16 * MiB, 1 * GiB, WB},
                            {EfiConventionalMemory, 2 * GiB, 16 * MiB, RELIABLE},
                            {EfiConventionalMemory, 3 * GiB, 1 * GiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .address = 2 * GiB},
        random_case{.name = "ReliableWinsWithAllOnes",
                    .map = {{EfiConventionalMemory, 16 * MiB, 1 * GiB, WB},
                            {EfiConventionalMemory, 2 * GiB, 16 * MiB, RELIABLE},
                            {EfiConventionalMemory, 3 * GiB, 1 * GiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0xffffffff, .lowest = 16 * MiB,
                    .highest = ALL, .address = 2 * GiB},
        // Reliable memory that has no slot leaves the choice to the ordinary memory.
        random_case{.name = "ReliableWithoutSlotIsIgnored",
                    .map = {{EfiConventionalMemory, 2 * GiB, 4 * MiB, RELIABLE},
                            {EfiConventionalMemory, 3 * GiB, 16 * MiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .address = 3 * GiB},
        random_case{.name = "SoftReservedIsKeptOut",
                    .map = {{EfiConventionalMemory, 16 * MiB, 16 * MiB, SP},
                            {EfiConventionalMemory, 64 * MiB, 16 * MiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .address = 64 * MiB},
        random_case{.name = "SoftReservedWithNosoftreserve",
                    .map = {{EfiConventionalMemory, 16 * MiB, 16 * MiB, SP},
                            {EfiConventionalMemory, 64 * MiB, 16 * MiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .nosoftreserve = true, .address = 16 * MiB},
        random_case{.name = "OnlyFreeMemoryThatStays",
                    .map = {{EfiConventionalMemory, 16 * MiB, 16 * MiB, HOTPLUG},
                            {EfiBootServicesData, 32 * MiB, 16 * MiB, WB},
                            {EfiLoaderData, 48 * MiB, 16 * MiB, WB},
                            {EfiConventionalMemory, 64 * MiB, 16 * MiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .address = 64 * MiB},
        // Alignment below a page counts as a page, and a lowest address of 0 as the alignment:
        // page 0 is never handed out.
        random_case{.name = "SmallAlignmentAndLowestZero", .map = {{EfiConventionalMemory, 0, 0x10000, WB}},
                    .size = 100, .alignment = 16, .random = 0, .lowest = 0, .highest = ALL, .address = 0x1000},
        random_case{.name = "SmallAlignmentLastPage", .map = {{EfiConventionalMemory, 0, 0x10000, WB}},
                    .size = 100, .alignment = 16, .random = 0xffffffff, .lowest = 0, .highest = ALL,
                    .address = 0xf000},
        // A descriptor of no pages, or one whose end lies beyond 2^64, describes no memory: it
        // offers no slot (its end would wrap to all ones, its aligned start to 0), and the slots
        // of a sound descriptor after it are counted as they are.
        random_case{.name = "EmptyDescriptorAtZeroHasNoSlot", .map = {{EfiConventionalMemory, 0, 0, WB}},
                    .size = 2 * MiB, .alignment = 2 * MiB, .random = 0xffffffff, .lowest = 0, .highest = ALL,
                    .expected = EFI_OUT_OF_RESOURCES},
        random_case{.name = "DescriptorWrappingPast2To64HasNoSlot",
                    .map = {{EfiConventionalMemory, ALL - 4095, 32 * MiB + 4096, WB},
                            {EfiConventionalMemory, 64 * MiB, 16 * MiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .address = 64 * MiB},
        random_case{.name = "AlignedStartWrappingPast2To64HasNoSlot", .map = {{EfiConventionalMemory, ALL - 4095, 4096, WB}},
                    .size = 4096, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .expected = EFI_OUT_OF_RESOURCES},
        random_case{.name = "NoFreeMemory", .map = {{EfiReservedMemoryType, 16 * MiB, 1 * GiB, WB}},
                    .size = 16 * MiB, .alignment = 2 * MiB, .random = 0, .lowest = 16 * MiB, .highest = ALL,
                    .expected = EFI_OUT_OF_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(EfiMemoryWidths, RandomAllocationTriesOnlyTheChosenSlot) {
    for (const region& r : TWO_REGIONS) fw.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type), r.attribute);
    fw.fail_next("AllocatePages", EFI_NOT_FOUND);
    u64 address = 0;
    // The random value 0 names the slot at 16 MiB. When the firmware refuses it, its status is
    // handed on although six other slots are still free.
    EXPECT_EQ(efi_random_alloc(16 * MiB, 2 * MiB, &address, 0, EfiLoaderCode, 16 * MiB, ALL), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 1);
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(EfiMemoryWidths, RandomAllocationPassesAMapFailureOn) {
    // 0x10000 pages are 256 MiB, enough for many slots, so the error below can only come from
    // reading the map and not from a lack of room.
    fw.add_memory(16 * MiB, 0x10000, EfiConventionalMemory);
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    u64 address = 0;
    EXPECT_EQ(efi_random_alloc(16 * MiB, 2 * MiB, &address, 0, EfiLoaderCode, 16 * MiB, ALL), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count("AllocatePages"), 0);
}

TEST_P(EfiMemoryWidths, RandomAllocationsSpreadOverEverySlot) {
    // With the 7 slots of TWO_REGIONS, random values spread evenly over [0, 2^32) hit each slot.
    std::vector<u64> seen;
    for (u32 k = 0; k < 7; k++) {
        // Each draw gets a new firmware with the full map. Otherwise the block of the previous
        // draw would no longer be free memory, and the slots would be counted differently.
        fake::efi_firmware& fresh = fake::efi_reset();
        for (const region& r : TWO_REGIONS)
            fresh.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type), r.attribute);
        u64 address = 0;
        // The division rounds down, so the 1 lifts the value over the border of slot k. For k = 1
        // it gives 0x24924924, and 7 times that is 0xfffffffc, still index 0; with the 1 added the
        // product is 0x100000003, index 1.
        u32 random = u32((u64(k) << 32) / 7 + 1);
        ASSERT_EQ(efi_random_alloc(16 * MiB, 2 * MiB, &address, random, EfiLoaderCode, 16 * MiB, ALL), EFI_SUCCESS);
        seen.push_back(address);
    }
    // The order matters as well: rising random values walk the slots by address, and index 4 goes
    // on at 64 MiB past the reserved gap.
    EXPECT_EQ(seen, (std::vector<u64>{16 * MiB, 18 * MiB, 20 * MiB, 22 * MiB, 64 * MiB, 66 * MiB, 68 * MiB}));
}

}  // namespace

// Leaving the boot services and the memory table: the hand-off block, the conversion of a
// final memory map into e820_records with merging and the extension node, the one retry of
// ExitBootServices, and exit_boot as a whole against the fake firmware.
// Leaving the boot services and exit_boot run on both firmware widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi_stub/efi_exit_boot.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_hw.h"

namespace {

// Write-back memory is the plain attribute used by default; adding the specific-purpose bit is
// what lets the soft-reserve cases below change a RAM region's record type.
constexpr u64 WB = EFI_MEMORY_WB;
constexpr u64 SP = EFI_MEMORY_WB | EFI_MEMORY_SP;

// One memory map entry in bytes. The helpers divide size by 4096 to get the firmware's page count,
// so sizes have to be whole pages; a remainder would be dropped.
struct region {
    u32 type;
    u64 start;
    u64 size;
    u64 attribute = WB;
};

// A plain copy of a table record that compares by value. The table's own records are 20 bytes
// apart, so from the second one on their 64-bit fields are not 8-byte aligned; tests compare these
// copies instead.
struct record {
    u64 start;
    u64 size;
    u32 type;
    bool operator==(const record&) const = default;
};

// Copies each field by value into an aligned record. The caller vouches that count records exist
// at table; a count of zero yields an empty vector.
std::vector<record> records_of(const e820_record* table, u32 count) {
    std::vector<record> out;
    for (u32 i = 0; i < count; i++) out.push_back({table[i].start, table[i].size, table[i].type});
    return out;
}

// n regions of one page each that never merge: RAM and reserved memory alternate.
std::vector<region> unmergeable(u32 n, u64 base = 0x100000) {
    // The regions touch each other, so the alternating type alone keeps them apart. Even indexes
    // are RAM and odd ones reserved: of 130 regions, number 128 is RAM at 0x180000 and number 129
    // is reserved at 0x181000.
    std::vector<region> out;
    for (u32 i = 0; i < n; i++)
        out.push_back({i % 2 ? u32(EfiReservedMemoryType) : u32(EfiConventionalMemory), base + i * 0x1000, 0x1000});
    return out;
}

// Holds one freshly reset fake firmware and one zeroed page per test. The conversion cases fill
// the page's hand-off block themselves through hand_off; the exit_boot cases let the stub fill it
// from the fake's map.
class ExitBootOn : public ::testing::Test {
protected:
    explicit ExitBootOn(fake::efi_width width) : width(width), fw(fake::efi_reset(width)) {
        fake::reset();
        // These options are globals that outlive a test, so they are cleared both here and in the
        // destructor; a case that sets one does not affect the next.
        efi_nosoftreserve = 0;
        efi_disable_pci_dma = 0;
        std::memset(page.get(), 0, sizeof(boot_info_page));
    }
    ~ExitBootOn() override {
        efi_nosoftreserve = 0;
        efi_disable_pci_dma = 0;
    }
    fake::efi_width width;
    fake::efi_firmware& fw;
    // The running image's handle as the stub holds it on this width.
    EFI_HANDLE image() const { return fake::efi_stub_handle(fw.image_handle); }
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();

    // A final map as the hand-off block names it, with the firmware's stride.
    std::vector<u8> descriptors;
    // Lays the descriptors out stride bytes apart, and stride must be at least the 40 bytes of a
    // descriptor. With the default of 48, eight bytes of 0xee follow each one, so code that
    // stepped by the structure's size would read filler as a type or an address. The block points
    // into the descriptors member, so a second call replaces the map that the first one named.
    void hand_off(const std::vector<region>& map, u32 stride = 48) {
        descriptors.assign(map.size() * stride, 0xee);
        for (size_t i = 0; i < map.size(); i++) {
            // Size is turned into 4 KiB pages here. The virtual start gets a conspicuous value
            // that must not show up in any record.
            EFI_MEMORY_DESCRIPTOR d{map[i].type, 0, map[i].start, 0xfeed, map[i].size / 4096, map[i].attribute};
            std::memcpy(descriptors.data() + i * stride, &d, sizeof d);
        }
        // The block keeps the address as two 32-bit halves, so it is split here and has to be
        // joined again by the reader. An empty map is told by its zero byte count, whatever the
        // address.
        u64 address = reinterpret_cast<uptr>(descriptors.data());
        page->firmware.map_descriptor_size = stride;
        page->firmware.memory_map_bytes = u32(descriptors.size());
        page->firmware.memory_map_low = u32(address);
        page->firmware.memory_map_high = u32(address >> 32);
    }
    std::vector<record> table() const { return records_of(page->memory_table, page->memory_table_count); }

    // An extension as exit_boot sizes it for a map of count descriptors.
    std::vector<u8> extension_storage;
    // The page holds 128 records and the final map may have 32 descriptors more than the one
    // measured, hence room for count + 32 - 128, that is count - 96, records of 20 bytes behind a
    // 16-byte node header. For 98 descriptors that is 2 * 20 + 16 = 56 bytes. Count must not be
    // below 96, or the unsigned subtraction wraps. A new call invalidates the pointer returned
    // before.
    boot_data_node* extension_for(u32 count) {
        // The 0xcc filling makes a write visible and proves that header fields expected to be zero
        // were really stored.
        extension_storage.assign((count - MEMORY_TABLE_EXTENSION_THRESHOLD) * 20 + 16, 0xcc);
        return reinterpret_cast<boot_data_node*>(extension_storage.data());
    }
};

// The conversion itself reads no firmware: those cases run on the 64-bit fake.
class ExitBoot : public ExitBootOn {
protected:
    ExitBoot() : ExitBootOn(fake::efi_width::x64) {}
};

// Leaving the boot services and exit_boot as a whole: on both widths, the 64-bit fake
// firmware and the same behind its IA32 view (a 32-bit memory map, 4-byte sizes and keys).
class ExitBootWidths : public ExitBootOn, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    // GetParam is static and googletest sets the parameter before it builds the fixture, so it can
    // be used here although the parameter base is constructed after ExitBootOn.
    ExitBootWidths() : ExitBootOn(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Widths, ExitBootWidths, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

// ---- efi_record_memory_map -----------------------------------------------------------------

TEST_F(ExitBoot, HandOffNamesTheSnapshotAndTheSystemTable) {
    // A snapshot made by hand: 40 bytes of header, then room for three descriptors of 56 bytes.
    // The alignment is needed because the bytes are used as a structure with 64-bit fields.
    alignas(8) u8 storage[40 + 3 * 56] = {};
    auto* map = reinterpret_cast<efi_memory_map_snapshot*>(storage);
    map->memory_map_size = 3 * 56;
    // The descriptor size is 64 bits wide in the snapshot but 32 in the hand-off block; the 7 in
    // the upper half must vanish, leaving 56.
    map->descriptor_size = (u64(7) << 32) | 56;  // only the low half is recorded
    map->descriptor_version = 1;
    exit_boot_context context{page.get(), &page->firmware};

    // The same snapshot is recorded twice, so the second pass also shows that a signature already
    // in the block is overwritten.
    for (u8 is_64bit : {1, 0}) {
        firmware_is_64bit = is_64bit;
        ASSERT_EQ(efi_record_memory_map(map, &context), EFI_SUCCESS);
        const firmware_handoff& h = page->firmware;
        // The signature is compared as four raw bytes; the literal's terminating zero is not part
        // of it.
        EXPECT_EQ(std::memcmp(&h.firmware_signature, is_64bit ? "EL64" : "EL32", 4), 0);
        u64 system_table = reinterpret_cast<uptr>(efi_system_table);
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        EXPECT_EQ(h.system_table_low | u64(h.system_table_high) << 32, system_table);
        u64 first_descriptor = reinterpret_cast<uptr>(storage + 40);
        EXPECT_EQ(h.memory_map_low | u64(h.memory_map_high) << 32, first_descriptor);
        // The unary plus makes a temporary copy of the field. The expectation macros bind
        // references to their arguments, which a packed field does not allow.
        EXPECT_EQ(+h.map_descriptor_size, 56u);
        EXPECT_EQ(+h.map_descriptor_version, 1u);
        EXPECT_EQ(+h.memory_map_bytes, 3 * 56u);
    }
    // The width flag is a global that the loop left at 0; later tests on the 64-bit fake need it
    // back at 1.
    firmware_is_64bit = 1;
}

// ---- efi_build_memory_table ----------------------------------------------------------------

struct conversion_case {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<region> map;
    // Cases that leave it out get false, which means specific-purpose RAM is kept apart as soft
    // reserved.
    bool nosoftreserve;
    std::vector<record> expected;
};

class MemoryTable : public ExitBoot, public ::testing::WithParamInterface<conversion_case> {};

// Runs one map through the conversion with no extension at hand; the maps are far below 128
// records, so none is needed.
TEST_P(MemoryTable, ConvertsAndMerges) {
    const conversion_case& c = GetParam();
    efi_nosoftreserve = c.nosoftreserve;
    hand_off(c.map);
    ASSERT_EQ(efi_build_memory_table(page.get(), nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(table(), c.expected);
    // The fixed value 0x8000 KiB, 32 MiB, is expected whatever the map holds, even for the empty
    // one.
    EXPECT_EQ(+page->extended_memory_kib, 0x8000u);
    EXPECT_EQ(+page->hdr.boot_data_head, 0u);
}

// EveryType feeds 17 regions and expects 15 records, because type 16 and 0x70000000 have no record
// type and are dropped. Merging compares a region with the last record written, not with the last
// descriptor read: in UnknownTypeBetweenIsSkipped the two RAM pages still join across the dropped
// entry. In the soft-reserve cases the attribute changes only regions that would otherwise be RAM;
// the reserved and NVS regions keep their types.
INSTANTIATE_TEST_SUITE_P(
    ExitBoot, MemoryTable,
    ::testing::Values(
        // Every EFI type, none adjacent to the next, onto its record type.
        conversion_case{.name = "EveryType",
                        .map = {{EfiReservedMemoryType, 0x00000, 0x1000},
                                {EfiLoaderCode, 0x10000, 0x1000},
                                {EfiLoaderData, 0x20000, 0x1000},
                                {EfiBootServicesCode, 0x30000, 0x1000},
                                {EfiBootServicesData, 0x40000, 0x1000},
                                {EfiRuntimeServicesCode, 0x50000, 0x1000},
                                {EfiRuntimeServicesData, 0x60000, 0x1000},
                                {EfiConventionalMemory, 0x70000, 0x1000},
                                {EfiUnusableMemory, 0x80000, 0x1000},
                                {EfiACPIReclaimMemory, 0x90000, 0x1000},
                                {EfiACPIMemoryNVS, 0xa0000, 0x1000},
                                {EfiMemoryMappedIO, 0xb0000, 0x1000},
                                {EfiMemoryMappedIOPortSpace, 0xc0000, 0x1000},
                                {EfiPalCode, 0xd0000, 0x1000},
                                {EfiPersistentMemory, 0xe0000, 0x1000},
                                {16, 0xf0000, 0x1000},
                                {0x70000000, 0x100000, 0x1000}},
                        .expected = {{0x00000, 0x1000, AddressRangeReserved},
                                     {0x10000, 0x1000, AddressRangeMemory},
                                     {0x20000, 0x1000, AddressRangeMemory},
                                     {0x30000, 0x1000, AddressRangeMemory},
                                     {0x40000, 0x1000, AddressRangeMemory},
                                     {0x50000, 0x1000, AddressRangeReserved},
                                     {0x60000, 0x1000, AddressRangeReserved},
                                     {0x70000, 0x1000, AddressRangeMemory},
                                     {0x80000, 0x1000, AddressRangeUnusable},
                                     {0x90000, 0x1000, AddressRangeACPI},
                                     {0xa0000, 0x1000, AddressRangeNVS},
                                     {0xb0000, 0x1000, AddressRangeReserved},
                                     {0xc0000, 0x1000, AddressRangeReserved},
                                     {0xd0000, 0x1000, AddressRangeReserved},
                                     {0xe0000, 0x1000, AddressRangePersistentMemory}}},
        conversion_case{.name = "AdjacentRamMerges",
                        .map = {{EfiBootServicesData, 0x100000, 0x100000},
                                {EfiConventionalMemory, 0x200000, 0x300000},
                                {EfiLoaderCode, 0x500000, 0x1000}},
                        .expected = {{0x100000, 0x401000, AddressRangeMemory}}},
        conversion_case{.name = "OtherTypeOrGapStaysApart",
                        .map = {{EfiConventionalMemory, 0x100000, 0x100000},
                                {EfiACPIReclaimMemory, 0x200000, 0x1000},
                                {EfiACPIReclaimMemory, 0x201000, 0x1000},
                                {EfiConventionalMemory, 0x202000, 0x1000},
                                {EfiConventionalMemory, 0x204000, 0x1000}},
                        .expected = {{0x100000, 0x100000, AddressRangeMemory},
                                     {0x200000, 0x2000, AddressRangeACPI},
                                     {0x202000, 0x1000, AddressRangeMemory},
                                     {0x204000, 0x1000, AddressRangeMemory}}},
        // Reserved regions of different EFI types merge too: the record types are equal.
        conversion_case{.name = "ReservedKindsMerge",
                        .map = {{EfiRuntimeServicesCode, 0x1000, 0x1000}, {EfiMemoryMappedIO, 0x2000, 0x1000}},
                        .expected = {{0x1000, 0x2000, AddressRangeReserved}}},
        conversion_case{.name = "UnknownTypeBetweenIsSkipped",
                        .map = {{EfiConventionalMemory, 0x100000, 0x1000},
                                {16, 0x900000, 0x1000},
                                {EfiConventionalMemory, 0x101000, 0x1000}},
                        .expected = {{0x100000, 0x2000, AddressRangeMemory}}},
        conversion_case{.name = "SoftReserved",
                        .map = {{EfiConventionalMemory, 0x100000, 0x1000, SP},
                                {EfiBootServicesCode, 0x101000, 0x1000, SP},
                                {EfiConventionalMemory, 0x102000, 0x1000},
                                {EfiReservedMemoryType, 0x103000, 0x1000, SP},
                                {EfiACPIMemoryNVS, 0x104000, 0x1000, SP}},
                        .expected = {{0x100000, 0x2000, RANGE_SPECIFIC_PURPOSE},
                                     {0x102000, 0x1000, AddressRangeMemory},
                                     {0x103000, 0x1000, AddressRangeReserved},
                                     {0x104000, 0x1000, AddressRangeNVS}}},
        conversion_case{.name = "SoftReservedWithNosoftreserve",
                        .map = {{EfiConventionalMemory, 0x100000, 0x1000, SP},
                                {EfiBootServicesCode, 0x101000, 0x1000, SP},
                                {EfiConventionalMemory, 0x102000, 0x1000}},
                        .nosoftreserve = true,
                        .expected = {{0x100000, 0x3000, AddressRangeMemory}}},
        conversion_case{.name = "EmptyMap", .map = {}, .expected = {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExitBoot, StrideOfTheFirmwareIsUsed) {
    // With a stride of 64 the second descriptor starts at byte 64. Stepping by 40 or by the usual
    // 48 would land in the 0xee filler and lose the NVS record.
    hand_off({{EfiConventionalMemory, 0x1000, 0x1000}, {EfiACPIMemoryNVS, 0x2000, 0x1000}}, 64);
    ASSERT_EQ(efi_build_memory_table(page.get(), nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(table(), (std::vector<record>{{0x1000, 0x1000, AddressRangeMemory}, {0x2000, 0x1000, AddressRangeNVS}}));
}

TEST_F(ExitBoot, ZeroStrideIsAnEmptyMap) {
    hand_off({{EfiConventionalMemory, 0x1000, 0x1000}});
    // The byte count still says 48, so the conversion cannot divide by the stride or advance by it
    // without checking for zero first. The answer is success with no records.
    page->firmware.map_descriptor_size = 0;
    ASSERT_EQ(efi_build_memory_table(page.get(), nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(+page->memory_table_count, 0u);
}

// The upper boundary of the page: 128 records fit exactly, the last one at 0x17f000. An extension
// that was allocated but not needed must be neither written nor chained.
TEST_F(ExitBoot, FullPageNeedsNoNodeAndLeavesTheExtensionUnused) {
    hand_off(unmergeable(128));
    boot_data_node* extension = extension_for(128);
    // A copy of all the bytes, so that any write into the unused node is noticed, not only one to
    // its header.
    std::vector<u8> before = extension_storage;
    ASSERT_EQ(efi_build_memory_table(page.get(), extension, extension_storage.size()), EFI_SUCCESS);
    EXPECT_EQ(+page->memory_table_count, 128u);
    EXPECT_EQ(+page->memory_table[127].start, 0x100000u + 127 * 0x1000);
    EXPECT_EQ(+page->hdr.boot_data_head, 0u);
    EXPECT_EQ(extension_storage, before);
}

TEST_F(ExitBoot, RecordsBeyondThePageGoIntoANodeAtTheEndOfTheChain) {
    // A node that a loader (or the option-ROM step) chained first.
    alignas(8) u8 earlier_storage[16 + 8] = {};
    auto* earlier = reinterpret_cast<boot_data_node*>(earlier_storage);
    earlier->type = NODE_PCI_ROM;
    earlier->length = 8;
    // With a node already chained, the conversion has to walk to the last one and link there;
    // replacing the head would lose the earlier node.
    page->hdr.boot_data_head = reinterpret_cast<uptr>(earlier);

    std::vector<region> map = unmergeable(130);
    hand_off(map);
    // Room for (98 - 96) = 2 records, exactly what 130 - 128 leaves over.
    boot_data_node* extension = extension_for(130 - 32);  // sized from a map of 98 descriptors
    ASSERT_EQ(efi_build_memory_table(page.get(), extension, extension_storage.size()), EFI_SUCCESS);

    EXPECT_EQ(+page->memory_table_count, 128u);
    EXPECT_EQ(+page->memory_table[127].start, map[127].start);
    EXPECT_EQ(+earlier->next, reinterpret_cast<uptr>(extension));
    // The storage was filled with 0xcc, so a zero here means the conversion ended the chain
    // itself.
    EXPECT_EQ(+extension->next, 0u);
    EXPECT_EQ(+extension->type, NODE_MEMORY_TABLE_EXTENSION);
    // The length counts the payload alone: two records of 20 bytes, without the 16-byte header.
    EXPECT_EQ(+extension->length, 40u);
    auto* spilled = reinterpret_cast<const e820_record*>(extension->data);
    EXPECT_EQ(records_of(spilled, 2), (std::vector<record>{{map[128].start, 0x1000, AddressRangeMemory},
                                                           {map[129].start, 0x1000, AddressRangeReserved}}));
}

TEST_F(ExitBoot, ExtensionBecomesTheHeadOfAnEmptyChain) {
    // One record more than the page holds, and no earlier node, so the head itself must point to
    // the extension.
    hand_off(unmergeable(129));
    boot_data_node* extension = extension_for(129);
    ASSERT_EQ(efi_build_memory_table(page.get(), extension, extension_storage.size()), EFI_SUCCESS);
    EXPECT_EQ(+page->hdr.boot_data_head, reinterpret_cast<uptr>(extension));
    // The length tells the records used, not the room: sized for 129 descriptors the node could
    // take 33 records, but one was written.
    EXPECT_EQ(+extension->length, 20u);
}

// Shows that a merge is tried before room is looked for. The 129th descriptor grows the last
// record from 0x1000 to 0x4000 bytes, so the full page is no obstacle and no node is chained.
TEST_F(ExitBoot, MergingContinuesAcrossTheEndOfThePage) {
    std::vector<region> map = unmergeable(128);
    // Contiguous with record 127 (reserved) and of its type: it extends that record.
    map.push_back({EfiMemoryMappedIO, map[127].start + 0x1000, 0x3000});
    hand_off(map);
    boot_data_node* extension = extension_for(129);
    ASSERT_EQ(efi_build_memory_table(page.get(), extension, extension_storage.size()), EFI_SUCCESS);
    EXPECT_EQ(+page->memory_table_count, 128u);
    EXPECT_EQ(+page->memory_table[127].size, 0x4000u);
    EXPECT_EQ(+page->hdr.boot_data_head, 0u);
}

// One map that needs more records than it gets room for.
struct overflow_case {
    const char* name;
    u32 descriptors;
    bool extension;
    // Zero when the case has no extension, and then not used.
    u32 extension_sized_for;  // descriptors of the map the extension was sized from
};

TEST_F(ExitBoot, RecordsThatDoNotFitAreRefused) {
    constexpr overflow_case cases[] = {
        {.name = "no extension", .descriptors = 129, .extension = false},
        // Sized for at most 97 + 32 = 129 descriptors; 130 do not fit.
        {.name = "extension too small", .descriptors = 130, .extension = true, .extension_sized_for = 97},
    };
    for (const overflow_case& c : cases) {
        hand_off(unmergeable(c.descriptors));
        // The sizing helper is called only for cases with an extension; a count of 0 would wrap in
        // its subtraction.
        boot_data_node* extension = c.extension ? extension_for(c.extension_sized_for) : nullptr;
        // In the second case the node has 36 bytes, a header and one record, while 130 - 128 = 2
        // records are left over.
        EXPECT_EQ(efi_build_memory_table(page.get(), extension, c.extension ? extension_storage.size() : 0),
                  EFI_BUFFER_TOO_SMALL)
            << c.name;
        // A refused conversion must not leave the node in the chain, which would hand the kernel a
        // partly filled table. It also keeps the page fit for the next case.
        EXPECT_EQ(+page->hdr.boot_data_head, 0u) << c.name;
    }
}

TEST_F(ExitBoot, ExtensionRoomIsCheckedForWhatRemainsNotWhatMerges) {
    // 129 descriptors fill an extension sized for 97 + 32 exactly: one record beyond the page.
    hand_off(unmergeable(129));
    // The smallest extension there is: (97 - 96) * 20 + 16 = 36 bytes. An exact fit has to be
    // accepted, the counterpart to the refusal of 130 descriptors above.
    boot_data_node* extension = extension_for(97);
    ASSERT_EQ(extension_storage.size(), 36u);
    EXPECT_EQ(efi_build_memory_table(page.get(), extension, extension_storage.size()), EFI_SUCCESS);
    EXPECT_EQ(+extension->length, 20u);
}

// ---- efi_leave_boot_services ---------------------------------------------------------------

std::vector<u64> callback_keys;
// The snapshot each call was given. The pointers are not owned, and after a failure that withdrew
// the table they point to freed pool memory, so only the addresses may be compared then.
std::vector<efi_memory_map_snapshot*> callback_maps;
int callback_bumps_key;  // the callback changes the map key this many times (an event's allocation)
u32 callback_grows_map;  // descriptors the first callback adds to the firmware's map
// What the callback returns once it has recorded the map; if recording itself fails, it returns
// EFI_LOAD_ERROR instead.
EFI_STATUS callback_answer;
size_t callback_fails_from;  // the callback answers EFI_ABORTED from this call on (0: never)
// Stands in for exit_boot's own callback, which runs between reading the final map and calling
// ExitBootServices. Whatever it changes in the firmware therefore makes the snapshot just read out
// of date. The call is logged first, so even a call that fails is counted.
EFI_STATUS test_callback(efi_memory_map_snapshot* map, exit_boot_context* context) {
    callback_keys.push_back(map->map_key);
    callback_maps.push_back(map);
    // The log already includes this call: with the value 2, the first call goes through and the
    // second aborts, before it changes anything in the firmware.
    if (callback_fails_from != 0 && callback_maps.size() >= callback_fails_from) return EFI_ABORTED;
    // Each bump makes the key in the snapshot stale for the ExitBootServices call that follows.
    // One bump costs one attempt; two use up the retry as well.
    if (callback_bumps_key > 0) {
        callback_bumps_key--;
        fake::efi().map_key++;
    }
    // The loop counts the global down to zero, so later calls add nothing. The pages lie 0x2000
    // apart, leaving a gap between neighbours.
    for (; callback_grows_map > 0; callback_grows_map--)
        fake::efi().add_memory(0x40000000 + callback_grows_map * 0x2000, 1, EfiBootServicesData);
    return efi_record_memory_map(map, context) == EFI_SUCCESS ? callback_answer : EFI_LOAD_ERROR;
}

// Drives efi_leave_boot_services directly, with a callback steered through the globals above, so
// that each point of failure before and after the first ExitBootServices call can be reached.
class LeaveBootServices : public ExitBootWidths {
protected:
    LeaveBootServices() {
        // The callback is a plain function and keeps its state in globals, which have to be reset
        // for each test and each width.
        callback_keys.clear();
        callback_maps.clear();
        callback_bumps_key = 0;
        callback_grows_map = 0;
        callback_answer = EFI_SUCCESS;
        callback_fails_from = 0;
        fw.add_memory(0x100000, 0x100, EfiConventionalMemory);
        fw.add_memory(0x200000, 0x7e00, EfiConventionalMemory);
    }
    exit_boot_context context{page.get(), &page->firmware};
};
INSTANTIATE_TEST_SUITE_P(Widths, LeaveBootServices, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

TEST_P(LeaveBootServices, InstallsTheFinalMapAndLeaves) {
    ASSERT_EQ(efi_leave_boot_services(image(), &context, test_callback), EFI_SUCCESS);
    ASSERT_EQ(callback_maps.size(), 1u);
    efi_memory_map_snapshot* map = callback_maps[0];
    // The configuration table must name the very snapshot the callback saw, not a copy.
    EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), map);
    // ACPI reclaim memory is reported to the kernel as its own range type, not as ordinary RAM, so
    // the snapshot is not handed out as free memory.
    EXPECT_EQ(fw.pool.at(map).type, EfiACPIReclaimMemory);
    // Exactly one attempt, made with the key that belongs to the recorded map.
    EXPECT_EQ(fw.exit_boot_services_keys, std::vector<u64>{map->map_key});
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(page->firmware.memory_map_low | u64(page->firmware.memory_map_high) << 32,
              reinterpret_cast<uptr>(map->descriptors));
}

TEST_P(LeaveBootServices, ChangedMapIsReadAgainIntoTheSameSnapshot) {
    // The first attempt fails on the stale key, the map is read again, the callback runs once more
    // without a bump, and the second attempt succeeds.
    callback_bumps_key = 1;
    ASSERT_EQ(efi_leave_boot_services(image(), &context, test_callback), EFI_SUCCESS);
    ASSERT_EQ(callback_maps.size(), 2u);
    EXPECT_EQ(callback_maps[0], callback_maps[1]);
    ASSERT_EQ(fw.exit_boot_services_keys.size(), 2u);
    EXPECT_NE(fw.exit_boot_services_keys[0], fw.exit_boot_services_keys[1]);
    // The retry has to use the key of the new read; repeating the old one would fail again.
    EXPECT_EQ(fw.exit_boot_services_keys[1], callback_keys[1]);
    EXPECT_TRUE(fw.boot_services_exited);

    // Between the two ExitBootServices calls only the map is read: nothing is allocated.
    auto first = std::find(fw.calls.begin(), fw.calls.end(), "ExitBootServices");
    auto second = std::find(first + 1, fw.calls.end(), "ExitBootServices");
    // An allocation at this point would change the map, and with it the key that the retry depends
    // on.
    EXPECT_EQ(std::vector<std::string>(first + 1, second), std::vector<std::string>{"GetMemoryMap"});
    EXPECT_EQ(fw.pool.size(), 1u);
}

// Once ExitBootServices has been called the firmware may have torn its boot services down,
// so a failure from then on cannot be reported through it: the stub halts, and the fake
// firmware fails the test on any call but GetMemoryMap and ExitBootServices.
TEST_P(LeaveBootServices, MapChangingTwiceHalts) {
    // Both attempts now carry a stale key, and there is no third one.
    callback_bumps_key = 2;
    EXPECT_THROW((void)efi_leave_boot_services(image(), &context, test_callback), fake::halted);
    EXPECT_EQ(fw.exit_boot_services_keys.size(), 2u);
    EXPECT_FALSE(fw.boot_services_exited);
}

TEST_P(LeaveBootServices, OtherFailureIsNotRetriedAndHalts) {
    // Only a stale key is worth another read; a device error ends the attempt at once, with the
    // callback run a single time.
    fw.fail_next("ExitBootServices", EFI_DEVICE_ERROR);
    EXPECT_THROW((void)efi_leave_boot_services(image(), &context, test_callback), fake::halted);
    EXPECT_EQ(fw.count("ExitBootServices"), 1);
    EXPECT_EQ(callback_maps.size(), 1u);
}

TEST_P(LeaveBootServices, FailedRereadEndsTheRetryAndHalts) {
    // After the first read the map grows beyond the snapshot's spare room and its key changes:
    // the re-read answers EFI_BUFFER_TOO_SMALL and nothing is called after it.
    callback_bumps_key = 1;
    // One descriptor more than the snapshot has spare room for. The buffer cannot be enlarged any
    // more, so the re-read has to fail.
    callback_grows_map = EFI_MEMORY_MAP_SPARE_DESCRIPTORS + 1;
    EXPECT_THROW((void)efi_leave_boot_services(image(), &context, test_callback), fake::halted);
    // The callback is not run on the failed re-read, since the snapshot holds no valid map to
    // record.
    EXPECT_EQ(callback_maps.size(), 1u);
    EXPECT_EQ(fw.count("ExitBootServices"), 1);
    EXPECT_EQ(fw.calls.back(), "GetMemoryMap");
}

TEST_P(LeaveBootServices, CallbackFailureAfterTheFirstCallHalts) {
    // The bump makes the first ExitBootServices call fail, which leads to the second callback;
    // that one aborts, so no second attempt is made.
    callback_bumps_key = 1;
    callback_fails_from = 2;
    EXPECT_THROW((void)efi_leave_boot_services(image(), &context, test_callback), fake::halted);
    EXPECT_EQ(callback_maps.size(), 2u);
    EXPECT_EQ(fw.count("ExitBootServices"), 1);
}

TEST_P(LeaveBootServices, CallbackFailureWithdrawsTheTable) {
    callback_answer = EFI_ABORTED;
    // Here the firmware has not been asked to leave yet, so the callback's status is returned to
    // the caller instead of halting, and both the table and its memory are taken back.
    EXPECT_EQ(efi_leave_boot_services(image(), &context, test_callback), EFI_ABORTED);
    EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(fw.count("ExitBootServices"), 0);
}

TEST_P(LeaveBootServices, FinalMapFailureIsReturned) {
    // The first allocation is the final map's own buffer, so the failure comes before the callback
    // and its status is passed on unchanged.
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_leave_boot_services(image(), &context, test_callback), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(callback_maps.empty());
    EXPECT_EQ(fw.count("ExitBootServices"), 0);
}

// ---- exit_boot -----------------------------------------------------------------------------

TEST_P(ExitBootWidths, SmallMapEndsInThePageTable) {
    // Addresses are in bytes and sizes in pages. The 0x100 boot services pages at 0x100000 end at
    // 0x200000, where 0x7e00 free pages follow up to 0x8000000; both count as RAM and become one
    // record of 0x7f00000 bytes.
    fw.add_memory(0, 0xa0, EfiConventionalMemory);
    fw.add_memory(0xa0000, 0x60, EfiReservedMemoryType);
    fw.add_memory(0x100000, 0x100, EfiBootServicesData);
    fw.add_memory(0x200000, 0x7e00, EfiConventionalMemory);
    fw.add_memory(0x8000000, 0x10, EfiACPIReclaimMemory);

    ASSERT_EQ(exit_boot(image(), page.get()), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(table(), (std::vector<record>{{0, 0xa0000, AddressRangeMemory},
                                            {0xa0000, 0x60000, AddressRangeReserved},
                                            {0x100000, 0x7f00000, AddressRangeMemory},
                                            {0x8000000, 0x10000, AddressRangeACPI}}));
    EXPECT_EQ(+page->extended_memory_kib, 0x8000u);
    EXPECT_EQ(std::memcmp(&page->firmware.firmware_signature, width == fake::efi_width::ia32 ? "EL32" : "EL64", 4), 0);
    // Only the installed final map is left in pool memory: the first read was freed.
    ASSERT_EQ(fw.pool.size(), 1u);
    void* installed = fw.table(MEMORY_MAP_TABLE_GUID);
    EXPECT_EQ(fw.pool.begin()->first, installed);
    // The descriptors start 40 bytes into the snapshot on both widths, although a 32-bit firmware
    // reports its sizes and keys in 4 bytes.
    EXPECT_EQ(page->firmware.memory_map_low | u64(page->firmware.memory_map_high) << 32,
              reinterpret_cast<uptr>(installed) + 40);
    EXPECT_EQ(+page->hdr.boot_data_head, 0u);
}

TEST_P(ExitBootWidths, LargeMapSpillsIntoTheExtension) {
    // The region sizes are bytes while the fake takes pages, hence the division.
    for (const region& r : unmergeable(140)) fw.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type));
    ASSERT_EQ(exit_boot(image(), page.get()), EFI_SUCCESS);

    // The extension: EfiLoaderData pool of (140 - 96) * 20 + 16 bytes, chained as the only node.
    auto* extension = reinterpret_cast<boot_data_node*>(uptr(page->hdr.boot_data_head));
    ASSERT_NE(extension, nullptr);
    ASSERT_EQ(fw.pool.count(extension), 1u);
    // The node is sized from the first read of the map: 44 * 20 + 16 = 896 bytes. It is allocated
    // before the final map is taken, as an allocation afterwards would make that map stale.
    EXPECT_EQ(fw.pool[extension].size, (140u - 96) * 20 + 16);
    EXPECT_EQ(fw.pool[extension].type, EfiLoaderData);
    EXPECT_EQ(+extension->type, NODE_MEMORY_TABLE_EXTENSION);
    // Only 140 - 128 = 12 of the 44 places are used, so the length is 240.
    EXPECT_EQ(+extension->length, 12u * 20);
    EXPECT_EQ(+page->memory_table_count, 128u);
    auto* spilled = reinterpret_cast<const e820_record*>(extension->data);
    // Entry 11 of the node is region 128 + 11 = 139, the last one, at 0x18b000.
    EXPECT_EQ(+spilled[11].start, 0x100000u + 139 * 0x1000);
}

// Fails the second AllocatePool call and passes every other one on.
EFI_STATUS(EFIAPI* real_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**);
// Set back to zero by the test, which runs once per width.
int allocate_pool_calls;
// The refused call does not reach the fake's allocator, so it leaves no entry in the pool that the
// test would have to discount.
EFI_STATUS EFIAPI allocate_pool_second_fails(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    if (++allocate_pool_calls == 2) return EFI_OUT_OF_RESOURCES;
    return real_allocate_pool(type, size, buffer);
}

TEST_P(ExitBootWidths, ExtensionAllocationFailureFreesTheMap) {
    // 97 is the lowest count for which exit_boot asks for an extension; with 96 there would be no
    // second allocation to fail.
    for (const region& r : unmergeable(97)) fw.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type));
    // The first AllocatePool is the map itself; the second, the extension, fails.
    real_allocate_pool = fw.boot_services.AllocatePool;
    allocate_pool_calls = 0;
    fw.boot_services.AllocatePool = allocate_pool_second_fails;
    EXPECT_EQ(exit_boot(image(), page.get()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(allocate_pool_calls, 2);
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(fw.count("ExitBootServices"), 0);
}

// The final map has grown by more records than the extension was sized for: the shortfall is
// found before ExitBootServices is called, while the firmware can still report it, and the
// snapshot, its table and the extension are given back.
TEST_P(ExitBootWidths, FinalMapBeyondTheExtensionIsRefusedBeforeLeaving) {
    // The extension is sized from these 120 descriptors and takes 24 records, so page and node
    // together hold 152. The first growth, to 150, would still fit; the second, to 170, does not.
    for (const region& r : unmergeable(120)) fw.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type));
    // 30 descriptors more once the first map was freed, 20 more just after the final map's
    // size was probed: each step stays within the snapshot's spare room, together they exceed
    // the extension's.
    fw.on_call = [&, freed = false, installed = false](const std::string& service) mutable {
        // For any other service the count stays 0 and the loop below adds nothing.
        u64 base = 0;
        u32 count = 0;
        // The commas keep all three assignments under the one condition. The flag limits the
        // growth to the first FreePool, because cleaning up after the refusal frees pool memory
        // again.
        if (service == "FreePool" && !freed) freed = true, base = 0x10000000, count = 30;
        if (service == "InstallConfigurationTable" && !installed) installed = true, base = 0x20000000, count = 20;
        for (const region& r : unmergeable(count, base)) fw.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type));
    };
    EXPECT_EQ(exit_boot(image(), page.get()), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fw.count("ExitBootServices"), 0);
    // After the refusal the firmware goes on running, so it must not keep a table that points to
    // freed memory.
    EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(ExitBootWidths, NoExtensionUpTo96Descriptors) {
    // The last count without an extension: 96 descriptors and 32 more by the final read still fit
    // the page's 128 records.
    for (const region& r : unmergeable(96)) fw.add_memory(r.start, r.size / 4096, EFI_MEMORY_TYPE(r.type));
    ASSERT_EQ(exit_boot(image(), page.get()), EFI_SUCCESS);
    EXPECT_EQ(fw.pool.size(), 1u);  // the installed map only
    EXPECT_EQ(+page->memory_table_count, 96u);
}

TEST_P(ExitBootWidths, FirstMapFailureEndsIt) {
    fw.fail_next("GetMemoryMap", EFI_DEVICE_ERROR);
    // The firmware's own status is not passed on here: a failed first read is answered with
    // EFI_LOAD_ERROR.
    EXPECT_EQ(exit_boot(image(), page.get()), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.count("ExitBootServices"), 0);
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(ExitBootWidths, PciDmaIsStoppedBeforeTheFinalMapWhenAsked) {
    fw.add_memory(0x100000, 0x100, EfiConventionalMemory);
    efi_disable_pci_dma = 1;
    ASSERT_EQ(exit_boot(image(), page.get()), EFI_SUCCESS);
    // The first map read (sizing), then the PCI handles are looked up before the final map.
    auto locate = std::find(fw.calls.begin(), fw.calls.end(), "LocateHandle");
    // Has to hold before the positions are compared; a missing lookup would be the end iterator.
    ASSERT_NE(locate, fw.calls.end());
    auto install = std::find(fw.calls.begin(), fw.calls.end(), "InstallConfigurationTable");
    // The final map's table is installed only after the PCI handles were looked up. Boot service
    // calls may allocate memory and change the map, so they belong before the final read.
    EXPECT_LT(locate - fw.calls.begin(), install - fw.calls.begin());
}

}  // namespace

// The firmware-call layer against the fake firmware, on both widths (the 64-bit fake, and the
// same fake behind its IA32 view through the mixed-mode thunk's stand-in): each wrapper reaches
// the right table slot with its arguments, and the fake firmware itself behaves as the stub's
// callers rely on (size-0 probes, map keys, refusals). The thunk's contract: efi_mixed_test.cpp.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"

namespace {

// The tests use this one GUID as the key for configuration tables, protocols and variables alike.
// Each of those stores is separate in the fake, so reuse within a test causes no clash.
constexpr EFI_GUID TEST_GUID = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each test runs once per width. Handles that the fake gives out must pass through stub() before a
// wrapper takes them or a result is compared with them.
class EfiServices : public ::testing::TestWithParam<fake::efi_width> {
protected:
    // The initialiser runs whenever gtest constructs the fixture, which it does anew for each
    // test, so the firmware state is reset before the test body starts. GetParam() is already
    // valid at that point.
    fake::efi_firmware& fw = fake::efi_reset(GetParam());
    // A handle of the fake as the stub holds it (a 32-bit token behind the IA32 view).
    static EFI_HANDLE stub(EFI_HANDLE h) { return fake::efi_stub_handle(h); }
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiServices, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

// Slots of the 64-bit tables themselves.
class EfiServicesX64 : public ::testing::Test {
protected:
    fake::efi_firmware& fw = fake::efi_reset();
};

TEST_P(EfiServices, PoolAllocationIsTrackedAndFreed) {
    void* buffer = nullptr;
    ASSERT_EQ(efi_bs_allocate_pool(EfiLoaderData, 100, &buffer), EFI_SUCCESS);
    // The count is asserted before the map is indexed, because operator[] would insert an empty
    // block for an unknown pointer and so hide the missing one.
    ASSERT_EQ(fw.pool.count(buffer), 1u);
    EXPECT_EQ(fw.pool[buffer].size, 100u);
    EXPECT_EQ(fw.pool[buffer].type, EfiLoaderData);
    EXPECT_EQ(efi_bs_free_pool(buffer), EFI_SUCCESS);
    EXPECT_TRUE(fw.pool.empty());
}

TEST_P(EfiServices, ScriptedFailureReplacesOneCall) {
    // The scripted status is used up by the next AllocatePool call. The second allocation below
    // therefore reaches the normal path without any reset.
    fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
    void* buffer = nullptr;
    EXPECT_EQ(efi_bs_allocate_pool(EfiLoaderData, 8, &buffer), EFI_OUT_OF_RESOURCES);
    // A refused allocation must leave the caller's pointer as it was, here still null.
    EXPECT_EQ(buffer, nullptr);
    ASSERT_EQ(efi_bs_allocate_pool(EfiLoaderData, 8, &buffer), EFI_SUCCESS);
    EXPECT_EQ(efi_bs_free_pool(buffer), EFI_SUCCESS);
    // The refused call is logged as well as the successful one, which makes two. FreePool is
    // counted under its own name.
    EXPECT_EQ(fw.count("AllocatePool"), 2);
}

TEST_P(EfiServices, MemoryMapProbeThenReadWithFirmwareStride) {
    fw.add_memory(0, 0xa0, EfiConventionalMemory);
    fw.add_memory(0x100000, 0x7f00, EfiConventionalMemory);
    // The stride is larger than the 40-byte descriptor structure, as real firmware may choose.
    // Code that steps by sizeof would read the second entry from the wrong place.
    fw.descriptor_size = 48;

    u64 size = 0, key = 0, descriptor_size = 0;
    u32 version = 0;
    ASSERT_EQ(efi_bs_get_memory_map(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    // Two descriptors at 48 bytes each give 96; with the structure's own size it would be 80.
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(version, 1u);

    // The byte array is read through a descriptor pointer with 64-bit fields, hence the 8-byte
    // alignment.
    alignas(8) u8 buffer[96];
    // size still holds the 96 that the probe wrote, and now serves as the capacity of the buffer.
    ASSERT_EQ(efi_bs_get_memory_map(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer), &key,
                                    &descriptor_size, &version),
              EFI_SUCCESS);
    EXPECT_EQ(key, fw.map_key);
    auto* second = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer + 48);
    EXPECT_EQ(second->PhysicalStart, 0x100000u);
    EXPECT_EQ(second->NumberOfPages, 0x7f00u);
}

TEST_P(EfiServices, AllocateAddressCarvesTheMapAndFreeingRestoresIt) {
    // 0x1000 pages cover [0x1000000, 0x2000000). Taking 0x200 pages at 0x1200000 ends at
    // 0x1400000, so the map splits into free, loader code and free.
    fw.add_memory(0x1000000, 0x1000, EfiConventionalMemory);
    u64 key_before = fw.map_key;
    u64 address = 0x1200000;
    ASSERT_EQ(efi_bs_allocate_pages(AllocateAddress, EfiLoaderCode, 0x200, &address), EFI_SUCCESS);
    // A changed map needs a new key. A caller that still held the old one would be refused by
    // ExitBootServices.
    EXPECT_NE(fw.map_key, key_before);
    ASSERT_EQ(fw.memory_map.size(), 3u);
    EXPECT_EQ(fw.memory_map[1].Type, u32(EfiLoaderCode));
    EXPECT_EQ(fw.memory_map[1].PhysicalStart, 0x1200000u);
    EXPECT_EQ(fw.memory_map[2].PhysicalStart, 0x1400000u);

    // This page lies inside the block just allocated; the one at 0x3000000 lies in no range of the
    // map at all. Both get the same status.
    u64 overlapping = 0x1300000;
    EXPECT_EQ(efi_bs_allocate_pages(AllocateAddress, EfiLoaderCode, 1, &overlapping), EFI_NOT_FOUND);
    u64 outside = 0x3000000;
    EXPECT_EQ(efi_bs_allocate_pages(AllocateAddress, EfiLoaderCode, 1, &outside), EFI_NOT_FOUND);

    EXPECT_EQ(efi_bs_free_pages(0x1200000, 0x200), EFI_SUCCESS);
    // Entry 1 is read again, so the check relies on the freed range staying an entry of its own
    // instead of being merged with its free neighbours.
    EXPECT_EQ(fw.memory_map[1].Type, u32(EfiConventionalMemory));
}

TEST_P(EfiServices, AllocateBelowLimitGivesUsableHostPages) {
    // For AllocateMaxAddress the value passed in is the highest address the block may touch,
    // inclusive. The call overwrites it with the start of the block.
    u64 address = 0xffffffff;
    ASSERT_EQ(efi_bs_allocate_pages(AllocateMaxAddress, EfiLoaderData, 2, &address), EFI_SUCCESS);
    EXPECT_LE(address + 2 * 4096 - 1, 0xffffffffu);
    EXPECT_EQ(address % 4096, 0u);
    // Writing both pages shows that the returned address is backed by real memory of the test
    // process and is not just a number in the map.
    std::memset(reinterpret_cast<void*>(address), 0, 2 * 4096);
    EXPECT_EQ(efi_bs_free_pages(address, 2), EFI_SUCCESS);
}

TEST_P(EfiServices, ConfigurationTablesInstallReplaceAndWithdraw) {
    int a = 1, b = 2;
    ASSERT_EQ(efi_bs_install_configuration_table(TEST_GUID, &a), EFI_SUCCESS);
    // Installing under a GUID that is already present swaps the pointer in place, so the count
    // below stays at one.
    ASSERT_EQ(efi_bs_install_configuration_table(TEST_GUID, &b), EFI_SUCCESS);
    ASSERT_EQ(efi_config_table_count(), 1u);
    EFI_GUID guid;
    EXPECT_EQ(efi_config_table_entry(0, &guid), &b);
    EXPECT_EQ(std::memcmp(&guid, &TEST_GUID, sizeof guid), 0);
    // A null table pointer withdraws the entry. Once it is gone, the same call has nothing to
    // remove and reports not found.
    ASSERT_EQ(efi_bs_install_configuration_table(TEST_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(efi_config_table_count(), 0u);
    EXPECT_EQ(efi_bs_install_configuration_table(TEST_GUID, nullptr), EFI_NOT_FOUND);
}

TEST_P(EfiServices, ProtocolDatabaseByHandleAndGuid) {
    int first = 0, second = 0;
    EFI_HANDLE h1 = fw.add_protocol(TEST_GUID, &first);
    EFI_HANDLE h2 = fw.add_protocol(TEST_GUID, &second);

    void* found = nullptr;
    ASSERT_EQ(efi_bs_locate_protocol(TEST_GUID, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &first);
    ASSERT_EQ(efi_bs_handle_protocol(stub(h2), TEST_GUID, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &second);
    // The two statuses differ: a known handle that lacks the protocol gives unsupported, while a
    // search that no handle satisfies gives not found.
    EXPECT_EQ(efi_bs_handle_protocol(stub(h1), EFI_RNG_PROTOCOL_GUID, &found), EFI_UNSUPPORTED);
    EXPECT_EQ(efi_bs_locate_protocol(EFI_RNG_PROTOCOL_GUID, nullptr, &found), EFI_NOT_FOUND);

    u64 size = 0;
    ASSERT_EQ(efi_bs_locate_handle(ByProtocol, &TEST_GUID, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    // Sizes are in bytes and in the stub's own handle width. The expected value is the same behind
    // the IA32 view, although the firmware's handles are narrower there.
    ASSERT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EFI_HANDLE handles[2] = {};
    ASSERT_EQ(efi_bs_locate_handle(ByProtocol, &TEST_GUID, nullptr, &size, handles), EFI_SUCCESS);
    EXPECT_EQ(handles[0], stub(h1));
    EXPECT_EQ(handles[1], stub(h2));
}

TEST_P(EfiServices, LocateDevicePathMatchesTheLongestPrefixAndAdvances) {
    // A vendor media node then the end node, as the initrd device path is laid out.
    struct [[gnu::packed]] path {
        EFI_DEVICE_PATH_PROTOCOL vendor;
        EFI_GUID guid;
        EFI_DEVICE_PATH_PROTOCOL end;
    };
    // Node lengths are stored low byte first: 20 is the 4-byte header plus the 16-byte GUID, and
    // the end node is a bare header of 4.
    path installed = {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, TEST_GUID, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    // The path asked for is a separate copy, so a match must come from comparing the bytes and not
    // the addresses.
    path asked = installed;
    int load_file = 0;
    EFI_HANDLE h = fw.add_protocol(EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
    fw.install(h, EFI_DEVICE_PATH_PROTOCOL_GUID, &installed);

    auto* cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&asked);
    EFI_HANDLE device = nullptr;
    ASSERT_EQ(efi_bs_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &device), EFI_SUCCESS);
    EXPECT_EQ(device, stub(h));
    // The cursor has moved 20 bytes, past the matched vendor node, and now points to what is left
    // of the path.
    EXPECT_EQ(cursor, &asked.end);

    // One flipped GUID bit keeps type and length equal, so only a comparison of the node's
    // contents can reject it.
    asked.guid.Data1 ^= 1;
    // The successful call moved the cursor, so it has to be put back to the start before the path
    // is used again.
    cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&asked);
    EXPECT_EQ(efi_bs_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &device), EFI_NOT_FOUND);
}

TEST_P(EfiServices, VariablesProbeReadAndDelete) {
    fw.set_variable(u"RandomSeed", TEST_GUID, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2, 3});
    u64 size = 0;
    EXPECT_EQ(efi_rt_get_variable(u"RandomSeed", TEST_GUID, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    u8 data[3] = {};
    u32 attributes = 0;
    ASSERT_EQ(efi_rt_get_variable(u"RandomSeed", TEST_GUID, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(data[2], 3);
    EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // A variable is identified by name and GUID together; the same name under another GUID does
    // not exist.
    EXPECT_EQ(efi_rt_get_variable(u"RandomSeed", EFI_GLOBAL_VARIABLE, nullptr, &size, data), EFI_NOT_FOUND);

    // Zero attributes with zero size delete the variable.
    ASSERT_EQ(efi_rt_set_variable(u"RandomSeed", TEST_GUID, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.variable(u"RandomSeed", TEST_GUID), nullptr);
}

TEST_P(EfiServices, KeyWaitSignalsKeysBeforeTimers) {
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(efi_bs_create_event(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(efi_bs_set_timer(timer, TimerRelative, 100), EFI_SUCCESS);
    EFI_EVENT events[2] = {efi_con_in_wait_event(efi_con_in()), timer};
    // 9 is no valid index for two events, so a wait that failed to write its result would show.
    u64 index = 9;

    fw.keys.push_back({0, u'y'});
    ASSERT_EQ(efi_bs_wait_for_event(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY key = {};
    // Reading the key empties the queue. The next wait then has no key to report and comes to the
    // timer at index 1.
    ASSERT_EQ(efi_text_read_key_stroke(efi_con_in(), &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');

    ASSERT_EQ(efi_bs_wait_for_event(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(efi_bs_close_event(timer), EFI_SUCCESS);
    EXPECT_TRUE(fw.events.empty());
}

TEST_P(EfiServices, ExitEndsControlFlowWithItsStatus) {
    // Exit must not come back to its caller, so the fake throws; the exception carries the status
    // and the handle that arrived.
    try {
        (void)efi_bs_exit(stub(fw.image_handle), EFI_LOAD_ERROR, 0, nullptr);
        FAIL() << "Exit returned";
    } catch (const fake::efi_exited& e) {
        EXPECT_EQ(e.status, EFI_LOAD_ERROR);
        // The handle went in as the stub's token and must arrive as the fake's own handle.
        EXPECT_EQ(e.image, fw.image_handle);
    }
}

TEST_P(EfiServices, ExitBootServicesNeedsTheCurrentKeyThenRefusesBootServices) {
    EXPECT_EQ(efi_bs_exit_boot_services(stub(fw.image_handle), fw.map_key + 1), EFI_INVALID_PARAMETER);
    ASSERT_EQ(efi_bs_exit_boot_services(stub(fw.image_handle), fw.map_key), EFI_SUCCESS);
    void* buffer = nullptr;
    // The macro demands exactly one failure, the fake's complaint containing this text. If the
    // returned status were wrong too, the inner EXPECT_EQ would add a second failure and the test
    // would fail.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(efi_bs_allocate_pool(EfiLoaderData, 8, &buffer), EFI_UNSUPPORTED),
                            "after ExitBootServices");
}

TEST_F(EfiServicesX64, UnsetSlotsAreRefused) {
    // The slot is called through the table itself, without a wrapper. As above, one complaint that
    // names the service is expected, along with the unsupported status.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(efi_system_table->BootServices->SignalEvent(nullptr), EFI_UNSUPPORTED),
                            "SignalEvent");
}

}  // namespace

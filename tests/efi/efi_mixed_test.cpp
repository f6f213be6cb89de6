// The firmware-call layer's 32-bit route and the mixed-mode thunk's contract: statuses widened
// from bit 31 to bit 63 (warnings unchanged), 64-bit arguments split into (low, high) slots,
// eight slots and no more, outputs whose high halves 32-bit firmware never writes, handle
// buffers and IA32 records read at their IA32 offsets. The firmware here is a table of IA32
// records in memory below 4 GiB and a stand-in for efi_call_firmware32 that sees exactly the
// 32-bit function address and slots the real thunk would put on the firmware's stack.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_firmware32.h"

namespace {

// ---- The contract as pure functions ---------------------------------------------------------

struct widening_case {
    // Each pair is checked in both directions, so widening must lose nothing: narrowing the stub's
    // value has to give back the firmware's 32 bits.
    u32 firmware;
    EFI_STATUS stub;
};

// 0x80000005 has bit 31 set and becomes 0x8000000000000005, its low bits untouched. 0x7fffffff is
// the largest value with bit 31 clear and stays as it is, so bit 31 alone decides whether a status
// is moved.
TEST(MixedThunk, StatusWideningMovesBit31ToBit63AndKeepsWarnings) {
    for (const widening_case& c : {widening_case{.firmware = 0x80000005, .stub = EFI_BUFFER_TOO_SMALL},
                                   widening_case{.firmware = 0x8000000e, .stub = EFI_NOT_FOUND},
                                   widening_case{.firmware = 0x80000003, .stub = 0x8000000000000003ull},
                                   widening_case{.firmware = 0, .stub = EFI_SUCCESS},
                                   widening_case{.firmware = 2, .stub = EFI_WARN_DELETE_FAILURE},
                                   widening_case{.firmware = 0x7fffffff, .stub = 0x7fffffff}}) {
        EXPECT_EQ(efi_widen_status32(c.firmware), c.stub) << std::hex << c.firmware;
        EXPECT_EQ(efi_narrow_status32(c.stub), c.firmware) << std::hex << c.stub;
    }
}

// The first mask marks the 64-bit arguments, bits 0 and 3 here, and the second marks a status to
// be narrowed, bit 2. So 0x100000000 becomes slots 0 and 1, EFI_INVALID_PARAMETER becomes
// 0x80000002, and the last value becomes 0x55667788 followed by 0x11223344.
TEST(MixedThunk, ArgumentsTakeOneSlotEachAndWideOnesTwoLowHalfFirst) {
    const u64 values[] = {0x100000000ull, 3, EFI_INVALID_PARAMETER, 0x1122334455667788ull};
    efi_arguments32 packed;
    ASSERT_TRUE(efi_pack_arguments32(0b1001, 0b0100, values, 4, &packed));
    const u32 expected[8] = {0, 1, 3, 0x80000002, 0x55667788, 0x11223344, 0, 0};
    // The whole array is compared, so the two slots left over after six are in use must be zero
    // and not whatever the uninitialised `packed` held.
    EXPECT_EQ(std::memcmp(packed.slot, expected, sizeof expected), 0);
}

TEST(MixedThunk, EightSlotsAtMostAndNoNarrowValueAbove4G) {
    // The values are all zero, so the refusals of this array below can come from the slot count
    // alone.
    const u64 values[9] = {};
    efi_arguments32 packed;
    // Five arguments of which three are wide take 5 + 3 = 8 slots, which still fits. A fourth wide
    // one, mask 0b11110, would need 9 and is refused, as are nine narrow ones.
    EXPECT_EQ(efi_argument_slots32(0b1110, 5), 8u);
    EXPECT_TRUE(efi_pack_arguments32(0b1110, 0, values, 5, &packed));
    EXPECT_TRUE(efi_pack_arguments32(0, 0, values, 8, &packed));
    EXPECT_FALSE(efi_pack_arguments32(0, 0, values, 9, &packed));
    EXPECT_FALSE(efi_pack_arguments32(0b11110, 0, values, 5, &packed));
    // The mask doesn't mark this value as wide, so it must fit in one slot. It is refused rather
    // than cut to 0x1000, which would hand the firmware a wrong address.
    const u64 high_pointer[] = {0x100001000ull};
    EXPECT_FALSE(efi_pack_arguments32(0, 0, high_pointer, 1, &packed));
}

// ---- The 32-bit route through the layer ----------------------------------------------------

// Memory below 4 GiB for everything 32-bit firmware must reach: its tables and the stub's
// variables handed to it.
struct low_memory {
    // The records refer to each other by 32-bit address, so they share one low mapping; SetUp
    // fills in those links. A member that neither SetUp nor a test sets is zero.
    EFI_SYSTEM_TABLE_32 system_table;
    EFI_BOOT_SERVICES_32 boot_services;
    EFI_RUNTIME_SERVICES_32 runtime_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32 con_out;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32 con_in;
    EFI_CONFIGURATION_TABLE_32 tables[2];
    EFI_LOADED_IMAGE_PROTOCOL_32 loaded_image;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_32 gop;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32 gop_mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_info;
    EFI_TCG2_PROTOCOL_32 tcg2;
    EFI_PCI_IO_PROTOCOL_32 pci;
    EFI_GUID guid;
    CHAR16 text[8];
    u64 out[4];
    void* handles[4];
};

// Gives each function a distinct address, such as 0xf010 for n = 1, so a recorded call shows which
// table member the layer read. The handler receives it as a plain number and never jumps to it.
constexpr u32 function_address(u32 n) { return 0xf000 + 0x10 * n; }

// A pointer at or above 4 GiB fails the test here, but the function still returns the cut value,
// because EXPECT_LT does not stop the test.
u32 low(const void* p) {
    uptr v = reinterpret_cast<uptr>(p);
    EXPECT_LT(v, 0x100000000ull);
    return u32(v);
}

struct call32 {
    u32 function;
    std::vector<u32> slots;
};

// Points the layer at IA32 tables and records what reaches the firmware. It changes process-wide
// state, namely efi_system_table, firmware_is_64bit and the firmware handler, so TearDown has to
// put the route back to 64-bit for the tests that follow.
class MixedRoute : public ::testing::Test {
protected:
    void SetUp() override {
        fake::efi_reset();
        // MAP_32BIT makes Linux place the mapping at a low address; ordinary heap or stack memory
        // would not do, since its addresses need not fit in a slot.
        void* m = mmap(nullptr, sizeof(low_memory), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                       -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        mem = new (m) low_memory{};
        mem->system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        mem->system_table.BootServices = low(&mem->boot_services);
        mem->system_table.RuntimeServices = low(&mem->runtime_services);
        mem->system_table.ConOut = low(&mem->con_out);
        mem->system_table.ConIn = low(&mem->con_in);
        mem->boot_services.FreePages = function_address(1);
        mem->boot_services.AllocatePool = function_address(2);
        mem->boot_services.Exit = function_address(3);
        mem->boot_services.LocateHandle = function_address(4);
        mem->boot_services.HandleProtocol = function_address(5);
        mem->runtime_services.GetVariable = function_address(6);
        mem->con_out.OutputString = function_address(7);
        mem->tcg2.HashLogExtendEvent = function_address(8);
        // This is an event, which is data to be returned, so it gets a value outside the
        // function_address range.
        mem->con_in.WaitForKey = 0x4321;
        // The pointer has the 64-bit table's type but leads to an IA32 record. With
        // firmware_is_64bit at 0, the layer has to read it at the IA32 offsets.
        efi_system_table = reinterpret_cast<EFI_SYSTEM_TABLE*>(&mem->system_table);
        firmware_is_64bit = 0;
        fake::set_firmware32_handler([this](u32 function, const efi_arguments32& a) {
            // The eight slots are kept whole, used or not, so tests can also check that the unused
            // ones are zero.
            calls.push_back({function, std::vector<u32>(a.slot, a.slot + EFI_ARGUMENT_SLOTS32)});
            if (answer_fn) return answer_fn(function, a);
            return answer;
        });
    }
    // The handler captures this fixture, so it must be removed before the fixture goes away, and
    // the low memory must outlive the last call that reads it.
    void TearDown() override {
        fake::set_firmware32_handler(nullptr);
        firmware_is_64bit = 1;
        munmap(mem, sizeof(low_memory));
        fake::efi_reset();
    }
    // Writes a 32-bit value where a slot points, as 32-bit firmware stores a UINTN or pointer.
    static void store32(u32 address, u32 value) { std::memcpy(reinterpret_cast<void*>(uptr(address)), &value, 4); }

    low_memory* mem = nullptr;
    std::vector<call32> calls;
    u32 answer = 0;
    // When set, it takes precedence over `answer`. Tests use it when the firmware must also write
    // through the pointers in its slots.
    std::function<u32(u32, const efi_arguments32&)> answer_fn;
};

TEST_F(MixedRoute, CallsTheIa32SlotWithSplitAddressAndWidenedStatus) {
    answer = 0x8000000e;
    EXPECT_EQ(efi_bs_free_pages(0x100000000ull, 3), EFI_NOT_FOUND);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, function_address(1));
    // The address 0x100000000 fills slots 0 and 1 as 0 and 1, and the page count 3 takes one slot
    // after it.
    EXPECT_EQ(calls[0].slots, (std::vector<u32>{0, 1, 3, 0, 0, 0, 0, 0}));

    answer = 2;  // a warning passes unchanged
    EXPECT_EQ(efi_bs_exit(reinterpret_cast<EFI_HANDLE>(0x1234), EFI_INVALID_PARAMETER, 0, nullptr),
              EFI_WARN_DELETE_FAILURE);
    EXPECT_EQ(calls[1].function, function_address(3));
    // The exit status goes the other way from a returned one: 0x8000000000000002 is narrowed to
    // 0x80000002 before it is put in its slot.
    EXPECT_EQ(calls[1].slots, (std::vector<u32>{0x1234, 0x80000002, 0, 0, 0, 0, 0, 0}));
}

TEST_F(MixedRoute, TheLargestCallFillsAllEightSlots) {
    auto* tcg2 = reinterpret_cast<EFI_TCG2_PROTOCOL*>(&mem->tcg2);
    auto* event = reinterpret_cast<EFI_TCG2_EVENT*>(&mem->out[0]);
    EXPECT_EQ(efi_tcg2_hash_log_extend_event(tcg2, 0x1000000002ull, 0x300000, 0x4000, event), EFI_SUCCESS);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, function_address(8));
    // The count is 1 + 2 + 2 + 2 + 1 = 8: a pointer, three 64-bit values and a pointer. The flags
    // 0x1000000002 show the order, 2 first and then 0x10; the other two have zero high halves that
    // still take a slot.
    EXPECT_EQ(calls[0].slots, (std::vector<u32>{low(tcg2), 2, 0x10, 0x300000, 0, 0x4000, 0, low(event)}));
}

TEST_F(MixedRoute, OutputsReadTheFirmwares32BitValueNotStaleHighHalves) {
    mem->out[0] = 0xdeadbeefdeadbeefull;  // a stale pointer the firmware overwrites in 32 bits
    answer_fn = [](u32, const efi_arguments32& a) {
        store32(a.slot[2], 0x2000);
        return 0u;
    };
    void** buffer = reinterpret_cast<void**>(&mem->out[0]);
    ASSERT_EQ(efi_bs_allocate_pool(EfiLoaderData, 64, buffer), EFI_SUCCESS);
    // The firmware replaced just the low half of the cell. Without clearing the high half, the
    // stub would see 0xdeadbeef00002000 here.
    EXPECT_EQ(*buffer, reinterpret_cast<void*>(0x2000));
    EXPECT_EQ(calls[0].slots, (std::vector<u32>{EfiLoaderData, 64, low(buffer), 0, 0, 0, 0, 0}));
}

TEST_F(MixedRoute, AnArgumentAbove4GIsRefusedWithoutCallingTheFirmware) {
    void* high_variable = nullptr;  // on the host stack, above 4 GiB
    // Checks the test's own premise: if the stack were below 4 GiB, the call would be a valid one
    // and the refusal below would prove nothing.
    ASSERT_GT(reinterpret_cast<uptr>(&high_variable), 0xffffffffull);
    EXPECT_EQ(efi_bs_allocate_pool(EfiLoaderData, 64, &high_variable), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(calls.empty());
}

TEST_F(MixedRoute, HandleBuffersHoldEightByteHandlesForTheStub) {
    // The firmware answers in 4-byte handles: a probe of 3 handles asks for 12 bytes.
    answer_fn = [](u32, const efi_arguments32& a) -> u32 {
        // Slot 3 holds the address of the size and slot 4 the buffer. Both are below 4 GiB, so the
        // handler can use them as pointers directly.
        u32 size;
        std::memcpy(&size, reinterpret_cast<void*>(uptr(a.slot[3])), 4);
        if (size < 12) {
            store32(a.slot[3], 12);
            return 0x80000005;
        }
        store32(a.slot[3], 12);
        // The handles are stored 4 bytes apart, as 0x100, 0x101 and 0x102. The layer has to spread
        // them to 8 bytes each before the stub can index them.
        for (u32 i = 0; i < 3; i++) store32(a.slot[4] + 4 * i, 0x100 + i);
        return 0;
    };
    mem->guid = EFI_PCI_IO_PROTOCOL_GUID;
    u64* size = &mem->out[0];
    *size = 0;
    ASSERT_EQ(efi_bs_locate_handle(ByProtocol, &mem->guid, nullptr, size, nullptr), EFI_BUFFER_TOO_SMALL);
    // The firmware's 12 bytes are reported as 24, since the stub will allocate for 8-byte handles.
    // Passing 12 through would make its buffer half the size needed.
    EXPECT_EQ(*size, 3 * sizeof(EFI_HANDLE));
    ASSERT_EQ(efi_bs_locate_handle(ByProtocol, &mem->guid, nullptr, size, mem->handles), EFI_SUCCESS);
    EXPECT_EQ(*size, 3 * sizeof(EFI_HANDLE));
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(mem->handles[i], reinterpret_cast<void*>(uptr(0x100 + i)));
}

TEST_F(MixedRoute, RecordsAreReadAtTheirIa32Offsets) {
    // The wanted entry comes second, so the lookup finds it only if it steps by the size of an
    // IA32 entry.
    mem->tables[0] = {EFI_PCI_IO_PROTOCOL_GUID, 0};
    mem->tables[1] = {EFI_RNG_PROTOCOL_GUID, 0x7000};
    mem->system_table.NumberOfTableEntries = 2;
    mem->system_table.ConfigurationTable = low(mem->tables);
    mem->text[0] = u'V';
    mem->system_table.FirmwareVendor = low(mem->text);
    EXPECT_EQ(efi_config_table_count(), 2u);
    EXPECT_EQ(efi_lookup_config_table(EFI_RNG_PROTOCOL_GUID), reinterpret_cast<void*>(0x7000));
    EXPECT_EQ(efi_firmware_vendor(), mem->text);
    EXPECT_EQ(efi_con_out(), reinterpret_cast<void*>(&mem->con_out));
    EXPECT_EQ(efi_con_in_wait_event(efi_con_in()), reinterpret_cast<void*>(0x4321));
    EXPECT_EQ(efi_firmware_address_limit(), 0xffffffffull);

    mem->loaded_image.DeviceHandle = 0x55;
    mem->loaded_image.LoadOptions = low(mem->text);
    mem->loaded_image.LoadOptionsSize = 6;
    // This field is 64 bits wide in the IA32 record too, so a value above 4 GiB must come through
    // whole, unlike the pointers around it.
    mem->loaded_image.ImageSize = 0x123456789ull;
    // The result is a copy in the stub's own layout, with the 32-bit pointers widened, so its
    // fields can be used directly.
    EFI_LOADED_IMAGE_PROTOCOL image =
        efi_loaded_image_fields(reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL*>(&mem->loaded_image));
    EXPECT_EQ(image.DeviceHandle, reinterpret_cast<void*>(0x55));
    EXPECT_EQ(image.LoadOptions, mem->text);
    EXPECT_EQ(image.LoadOptionsSize, 6u);
    EXPECT_EQ(image.ImageSize, 0x123456789ull);

    mem->gop.Mode = low(&mem->gop_mode);
    mem->gop_mode = {.MaxMode = 4, .Mode = 2, .Info = low(&mem->gop_info), .SizeOfInfo = 36,
                     .FrameBufferBase = 0x80000000, .FrameBufferSize = 0x300000};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode = efi_gop_mode(reinterpret_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(&mem->gop));
    EXPECT_EQ(mode.MaxMode, 4u);
    EXPECT_EQ(mode.Mode, 2u);
    EXPECT_EQ(mode.Info, &mem->gop_info);
    EXPECT_EQ(mode.FrameBufferBase, 0x80000000u);
    EXPECT_EQ(mode.FrameBufferSize, 0x300000u);

    mem->pci.RomSize = 0x200;
    mem->pci.RomImage = 0x9000;
    efi_pci_rom rom = efi_pci_io_rom(reinterpret_cast<EFI_PCI_IO_PROTOCOL*>(&mem->pci));
    EXPECT_EQ(rom.size, 0x200u);
    EXPECT_EQ(rom.image, reinterpret_cast<void*>(0x9000));
}

// The status tells this apart from a refused argument, which gives EFI_INVALID_PARAMETER. The
// empty call list shows that the layer decides it without asking the firmware.
TEST_F(MixedRoute, AFunctionOnlyOfSixtyFourBitFirmwareIsUnsupported) {
    auto* set_os = reinterpret_cast<apple_set_os_protocol*>(&mem->out[0]);
    EXPECT_EQ(efi_apple_set_os_vendor(set_os, "x"), EFI_UNSUPPORTED);
    EXPECT_TRUE(calls.empty());
}

}  // namespace

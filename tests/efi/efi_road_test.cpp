// The whole EFI road on the host: efi_application_entry on the fake firmware with the demo
// kernel's payload, through every step of efi_stub_entry, to the jump into the kernel. The
// kernel's memory is a host buffer behind the firmware's free memory at 16 MiB. Every case runs
// on both firmware widths: the 64-bit fake and the same behind its IA32 view, so the road's
// 32-bit route (the memory table from a 32-bit map among it) is walked end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "boot/core/cpu.h"
#include "boot/core/unpack.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_entry.h"
#include "efi_stub/efi_main.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_paging.h"
#include "efi_stub/efi_services.h"
#include "include/boot_info.h"
#include "include/loader_header.h"
#include "payload_sizes.h"
#include "tests/core/payload_fixture.h"
#include "tests/fakes/cpu_models.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_hw.h"

extern "C" {
const u32 payload_packed_size = PAYLOAD_PACKED_SIZE;
const u32 payload_unpacked_size = PAYLOAD_UNPACKED_SIZE;
}

namespace {

namespace pf = payload_fixture;

constexpr u64 FREE_START = 0x1000000;
constexpr u64 FREE_BYTES = 0x4000000;  // 64 MiB: room for the 58 MiB kernel buffer
constexpr u64 DEMO_BUFFER_SIZE = 0x3a00000;

const pf::elf_image& demo_elf() {
    static const pf::elf_image e = pf::read_elf(pf::read_file(DEMO_ELF_PATH));
    return e;
}

class EfiRoadOn : public ::testing::Test {
protected:
    fake::efi_firmware& fw;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
    std::u16string options;
    std::vector<u8> memory = std::vector<u8>(FREE_BYTES);

    explicit EfiRoadOn(fake::efi_width width) : fw(fake::efi_reset(width)) {
        fake::reset();
        cpu_info = {};
        fake::install_cpu_model(fake::AMD_EPYC_9004_GUEST);
        for (int i = 0; i < 8; ++i) fake::current().rdrand_values.push_back({true, 0x9e3779b97f4a7c15ull * (i + 1)});
        fake::current().tsc_values.push_back(0x123456);
        fake::current().control_registers[4] = 0;
        fake::current().map_phys(FREE_START, memory.data(), memory.size());
        fw.add_memory(0x100000, 0x100, EfiBootServicesData);
        fw.add_memory(FREE_START, FREE_BYTES / EFI_PAGE_SIZE, EfiConventionalMemory);
        unpack_heap = {};
        efi_trampoline = 0;
        efi_nokaslr = 0;
        efi_no5lvl = 0;
        efi_log_threshold = 7;
        loaded_image.SystemTable = &fw.system_table;
        fw.install(fw.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    }
    ~EfiRoadOn() override { cpu_info = {}; }

    // The firmware's start of the image, with the handle and system table as this width's
    // firmware hands them over.
    void enter() {
        efi_application_entry(fake::efi_stub_handle(fw.image_handle), efi_system_table);
    }

    fake::machine::kernel_jump start(const std::u16string& text) {
        options = text;
        loaded_image.LoadOptions = options.data();
        loaded_image.LoadOptionsSize = u32(options.size() * 2);
        try {
            enter();
        } catch (const fake::entered_kernel&) {
            return fake::current().kernel_entry.at(0);
        } catch (const fake::efi_exited& exited) {
            ADD_FAILURE() << "exited with " << std::hex << exited.status << ":\n" << fw.console_text();
        }
        return {};
    }
};

const auto WIDTHS = ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32);

class EfiRoad : public EfiRoadOn, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    EfiRoad() : EfiRoadOn(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Widths, EfiRoad, WIDTHS, fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

TEST_P(EfiRoad, NokaslrReachesTheKernelAtTheFirstSlotWithAFilledPage) {
    fake::machine::kernel_jump jump = start(u"nokaslr console=ttyS0");
    ASSERT_NE(jump.entry, 0u);
    // The first 2 MiB-aligned slot at or above 16 MiB, the kernel unpacked there unrelocated.
    EXPECT_EQ(jump.entry, FREE_START + demo_elf().entry - KERNEL_LOAD_ADDRESS);
    const pf::predicted_kernel predicted = pf::predict(demo_elf(), KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE, 0);
    for (auto [begin, end] : predicted.ranges)
        ASSERT_EQ(std::memcmp(memory.data() + begin, predicted.image.data() + begin, end - begin), 0) << begin;

    // The boot services are gone; the page is the stub's, with the memory table filled.
    EXPECT_TRUE(fw.boot_services_exited);
    auto* page = reinterpret_cast<boot_info_page*>(jump.boot_info);
    EXPECT_EQ(page, active_boot_info);
    EXPECT_EQ(page->hdr.loader_kind, LOADER_KIND_EFI_STUB);
    EXPECT_EQ(page->hdr.loader_flags & LOADER_FLAG_RANDOMISED, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(boot_cmdline_physical(*page)), "nokaslr console=ttyS0");
    ASSERT_GE(page->memory_table_count, 1u);
    bool kernel_in_table = false;
    for (u32 i = 0; i < page->memory_table_count; ++i) {
        const e820_record& r = page->memory_table[i];
        kernel_in_table |= r.start <= FREE_START && FREE_START + DEMO_BUFFER_SIZE <= r.start + r.size;
    }
    EXPECT_TRUE(kernel_in_table);
    EXPECT_NE(page->firmware.system_table_low | page->firmware.system_table_high, 0u);
    // No firmware service after the boot services were left.
    auto exit_call = std::find(fw.calls.begin(), fw.calls.end(), "ExitBootServices");
    ASSERT_NE(exit_call, fw.calls.end());
    EXPECT_EQ(std::count(exit_call, fw.calls.end(), "ExitBootServices"), fw.calls.end() - exit_call);
}

TEST_P(EfiRoad, RandomisedStartMovesTheVirtualBaseAndSetsTheFlag) {
    fake::machine::kernel_jump jump = start(u"console=ttyS0");
    ASSERT_NE(jump.entry, 0u);
    auto* page = reinterpret_cast<boot_info_page*>(jump.boot_info);
    EXPECT_NE(page->hdr.loader_flags & LOADER_FLAG_RANDOMISED, 0);
    // The kernel lies in the one free range, relocated for a virtual base other than the default
    // (the seed's high half comes from RDRAND and the TSC here, no RNG protocol exists).
    u64 kernel = jump.entry - (demo_elf().entry - KERNEL_LOAD_ADDRESS);
    EXPECT_EQ(kernel % SZ_2M, 0u);
    EXPECT_GE(kernel, FREE_START);
    EXPECT_LE(kernel + DEMO_BUFFER_SIZE, FREE_START + FREE_BYTES);
}

// The memory-attribute protocol of a firmware that refuses to protect the kernel's text.
EFI_STATUS EFIAPI refuse_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, u64, u64) {
    return EFI_ACCESS_DENIED;
}

// A start that fails once the kernel was unpacked gives back everything the stub allocated
// for it (the kernel buffer, the boot information page, the command line) before it returns
// to the firmware, whose map then is as the stub found it.
struct late_failure_case {
    const char* name;
    bool refuse_protection;  // the kernel's text cannot be protected
    bool refuse_final_map;   // the final map cannot be installed as a configuration table
    EFI_STATUS status;
    const char* message;
};

const late_failure_case LATE_FAILURE_CASES[] = {
    {.name = "TextProtection", .refuse_protection = true, .status = EFI_ACCESS_DENIED,
     .message = "EFI stub: ERROR: Failed to decompress kernel\r\n"},
    {.name = "FinalMapInstallation", .refuse_final_map = true, .status = EFI_OUT_OF_RESOURCES,
     .message = "EFI stub: ERROR: exit_boot() failed!\r\n"},
};

class EfiRoadLateFailure : public EfiRoadOn,
                           public ::testing::WithParamInterface<std::tuple<late_failure_case, fake::efi_width>> {
protected:
    EfiRoadLateFailure() : EfiRoadOn(std::get<1>(GetParam())) {}
};

TEST_P(EfiRoadLateFailure, GivesBackWhatTheStartAllocated) {
    const late_failure_case& c = std::get<0>(GetParam());
    EFI_MEMORY_ATTRIBUTE_PROTOCOL attributes = {};
    attributes.SetMemoryAttributes = refuse_attributes;
    attributes.ClearMemoryAttributes = refuse_attributes;
    if (c.refuse_protection) fw.add_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attributes);
    // The final map is the first configuration table the stub installs on this road.
    if (c.refuse_final_map) fw.fail_next("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);

    options = u"nokaslr";
    loaded_image.LoadOptions = options.data();
    loaded_image.LoadOptionsSize = u32(options.size() * 2);
    EFI_STATUS status = EFI_SUCCESS;
    try {
        enter();
        ADD_FAILURE() << "the start did not return to the firmware";
    } catch (const fake::efi_exited& exited) {
        status = exited.status;
    }
    EXPECT_EQ(status, c.status);
    std::string text = fw.console_text();
    EXPECT_NE(text.find(std::string(c.message) + "EFI stub: ERROR: efi_stub_entry() failed!\r\n"), std::string::npos)
        << text;
    EXPECT_EQ(fw.count("ExitBootServices"), 0);
    EXPECT_TRUE(fw.pages.empty()) << fw.pages.size() << " page allocations left";
    EXPECT_TRUE(fw.pool.empty()) << fw.pool.size() << " pool blocks left";
}

INSTANTIATE_TEST_SUITE_P(Road, EfiRoadLateFailure, ::testing::Combine(::testing::ValuesIn(LATE_FAILURE_CASES), WIDTHS),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == fake::efi_width::ia32 ? "_ia32" : "_x64");
                         });

// ExitBootServices refusing twice (the map changing under the stub each time): the boot
// services may be gone after the first call, so the stub neither prints nor returns to the
// firmware; it halts. The fake firmware fails the test on any call it makes after that point.
TEST_P(EfiRoad, TwoRefusedExitBootServicesHaltWithoutFirmwareCalls) {
    fw.fail_next("ExitBootServices", EFI_INVALID_PARAMETER);
    fw.fail_next("ExitBootServices", EFI_INVALID_PARAMETER);
    options = u"nokaslr";
    loaded_image.LoadOptions = options.data();
    loaded_image.LoadOptionsSize = u32(options.size() * 2);
    EXPECT_THROW(enter(), fake::halted);
    EXPECT_FALSE(fw.exited);
    EXPECT_EQ(fw.count("ExitBootServices"), 2);
    auto first = std::find(fw.calls.begin(), fw.calls.end(), "ExitBootServices");
    EXPECT_EQ(std::vector<std::string>(first, fw.calls.end()),
              (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
}

}  // namespace

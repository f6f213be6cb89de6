// The stub's main routine: the decisions it makes itself (randomisation blockers, the virtual
// base from the seed, the old-firmware rule) and its step order against the fake firmware, up to
// the unpacking, which fails on the host's empty payload (the whole road with a real payload is
// efi_road_test).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/core/cpu.h"
#include "boot/core/unpack.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_main.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_paging.h"
#include "efi_stub/efi_services.h"
#include "include/loader_header.h"
#include "tests/fakes/cpu_models.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_hw.h"

namespace {

// A firmware random-number protocol that answers its bytes.
int rng_calls;
u64 rng_value;
EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL*, const EFI_RNG_ALGORITHM* algorithm, UINTN length, u8* value) {
    ++rng_calls;
    if (algorithm != nullptr || length != 8) return EFI_UNSUPPORTED;
    std::memcpy(value, &rng_value, 8);
    return EFI_SUCCESS;
}

TEST(EfiKaslrBlockers, FirstOccurrenceOfEachOptionCountsOnlyAsAWholeWord) {
    struct {
        const char* cmdline;
        const char* found;  // null: none
    } cases[] = {
        {.cmdline = "mem=1G", .found = "mem="},
        {.cmdline = "quiet memmap=1G$2G", .found = "memmap="},
        {.cmdline = "quiet\thugepages=4", .found = "hugepages="},
        {.cmdline = "memmap=1G$2G mem=1G", .found = "mem="},  // table order, not line order
        {.cmdline = "xmem=1 mem=2", .found = nullptr},       // only the first occurrence counts
        {.cmdline = "xmem=1 mem=2 hugepages=4", .found = "hugepages="},
        {.cmdline = "hugepagesz=2M", .found = nullptr},
        {.cmdline = "nokaslr -- mem=1G", .found = "mem="},  // the scan does not stop at "--"
        {.cmdline = "", .found = nullptr},
    };
    for (const auto& c : cases) {
        const char* found = find_kaslr_blocking_option(c.cmdline);
        if (!c.found) {
            EXPECT_EQ(found, nullptr) << c.cmdline;
        } else {
            ASSERT_NE(found, nullptr) << c.cmdline;
            EXPECT_STREQ(found, c.found) << c.cmdline;
            // The entry itself, so that its text is what the message names.
            EXPECT_GE(found, kaslr_blocking_options[0]);
            EXPECT_LE(found, kaslr_blocking_options[KASLR_BLOCKING_OPTION_COUNT - 1]);
        }
    }
    EXPECT_EQ(find_kaslr_blocking_option(nullptr), nullptr);
}

TEST(EfiVirtualBase, HighHalfOfTheSeedPicksAnAlignedBaseInsideTheWindow) {
    struct {
        u64 seed, base;
    } cases[] = {
        {.seed = 0, .base = 0x1000000},
        {.seed = 0x00000000ffffffff, .base = 0x1000000},  // the low half does not move it
        {.seed = 0x8000000000000000, .base = 0x1000000 + align_down((0x3f000000 - 0x3830000) / 2, SZ_2M)},
        {.seed = ~u64(0), .base = 0x3c600000},
    };
    for (const auto& c : cases) EXPECT_EQ(efi_virtual_base_from_seed(c.seed), c.base) << std::hex << c.seed;
    for (u64 high = 0; high < (u64(1) << 32); high += 0x1234567) {
        u64 base = efi_virtual_base_from_seed(high << 32);
        ASSERT_EQ(base % SZ_2M, 0u);
        ASSERT_LE(base + KERNEL_MIN_BUFFER_SIZE, SZ_1G);
    }
}

TEST(EfiOldAmiFirmware, RevisionAtMost2_0AndTheExactVendorText) {
    struct {
        u32 revision;
        const char16_t* vendor;
        bool old_ami;
    } cases[] = {
        {.revision = 0x20000, .vendor = u"American Megatrends", .old_ami = true},
        {.revision = 0x1000a, .vendor = u"American Megatrends", .old_ami = true},
        {.revision = 0x20001, .vendor = u"American Megatrends", .old_ami = false},
        {.revision = 0x20000, .vendor = u"American Megatrends Inc.", .old_ami = false},
        {.revision = 0x20000, .vendor = u"American", .old_ami = false},
        {.revision = 0x20000, .vendor = u"EDK II", .old_ami = false},
    };
    for (const auto& c : cases) {
        std::u16string vendor = c.vendor;
        EFI_SYSTEM_TABLE table = {};
        table.Hdr.Revision = c.revision;
        table.FirmwareVendor = vendor.data();
        EXPECT_EQ(efi_firmware_is_old_ami(&table), c.old_ami) << c.revision;
    }
}

// The main routine on the fake firmware of a width: 64 MiB of free memory at 16 MiB, a processor
// without LA57, the boot information page and the command line in host memory.
class EfiStubEntryOn : public ::testing::Test {
protected:
    fake::efi_firmware& fw;
    EFI_SYSTEM_TABLE* system_table = efi_system_table;  // as this width's firmware hands it over
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();
    std::string cmdline;
    EFI_HANDLE image = reinterpret_cast<EFI_HANDLE>(0x1234);
    EFI_RNG_PROTOCOL rng = {};

    explicit EfiStubEntryOn(fake::efi_width width) : fw(fake::efi_reset(width)) {
        fake::reset();
        cpu_info = {};
        fake::install_cpu_model(fake::AMD_EPYC_9004_GUEST);
        for (int i = 0; i < 8; ++i) fake::current().rdrand_values.push_back({true, 0x0123456789abcdefull * (i + 1)});
        fake::current().tsc_values.push_back(0x1000);
        fw.add_memory(0x1000000, 0x4000, EfiConventionalMemory);
        std::memset(page.get(), 0, sizeof *page);
        efi_trampoline = 0;
        efi_nokaslr = 0;
        efi_no5lvl = 0;
        efi_mem_encrypt = 0;
        efi_log_threshold = 7;
        kaslr_blocking_option = nullptr;
        rng_calls = 0;
        rng.GetRNG = fake_get_rng;
        fw.add_protocol(EFI_RNG_PROTOCOL_GUID, &rng);
    }
    ~EfiStubEntryOn() override { cpu_info = {}; }

    void set_cmdline(const std::string& text) {
        cmdline = text;
        u64 address = reinterpret_cast<uptr>(cmdline.c_str());
        page->hdr.cmdline_address = u32(address);
        page->cmdline_address_high = u32(address >> 32);
    }
    fake::efi_exited run() {
        try {
            efi_stub_entry(image, system_table, page.get());
        } catch (const fake::efi_exited& exited) {
            return exited;
        }
        ADD_FAILURE() << "efi_stub_entry did not exit";
        return {};
    }
};

// The 5-level paging trampoline is made on 64-bit firmware only.
class EfiStubEntry : public EfiStubEntryOn {
protected:
    EfiStubEntry() : EfiStubEntryOn(fake::efi_width::x64) {}
};

// Everything else on both widths: the 64-bit fake firmware and the same behind its IA32 view.
class EfiStubEntryWidths : public EfiStubEntryOn, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    EfiStubEntryWidths() : EfiStubEntryOn(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Widths, EfiStubEntryWidths, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

TEST_P(EfiStubEntryWidths, WrongSystemTableSignatureExitsBeforeAnything) {
    fw.system_table.Hdr.Signature ^= 1;
    fake::efi_ia32_publish(fw);
    active_boot_info = nullptr;
    efi_system_table = nullptr;
    fake::efi_exited exited = run();
    EXPECT_EQ(exited.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(exited.image, image);
    EXPECT_EQ(active_boot_info, page.get());
    EXPECT_EQ(efi_system_table, system_table);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"Exit"}));
}

// An SEV-SNP guest with a status bit this system does not serve is refused before any firmware
// service is used, with the bits in the message and no closing failure line.
TEST_P(EfiStubEntryWidths, UnsupportedSevSnpFeaturesExitBeforeAnything) {
    fake::current().set_cpuid(0x8000001f, 0, {0x1000f, 0x2f, 0, 0});
    fake::current().msrs[MSR_SEV_STATUS] = 0x7 | 0x8;
    fake::efi_exited exited = run();
    EXPECT_EQ(exited.status, EFI_UNSUPPORTED);
    EXPECT_EQ(exited.image, image);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\r\n");
    std::vector<std::string> services;  // the console writes aside
    for (const std::string& call : fw.calls)
        if (call != "OutputString") services.push_back(call);
    EXPECT_EQ(services, (std::vector<std::string>{"Exit"}));
}

TEST_P(EfiStubEntryWidths, FailedUnpackingFreesTheKernelAndReportsInOrder) {
    set_cmdline("nokaslr mem=1G");
    fake::efi_exited exited = run();
    EXPECT_EQ(exited.status, EFI_LOAD_ERROR);
    std::string text = fw.console_text();
    // The unpacker's report (its text is the unpacker's own), then the step's and the closing message.
    EXPECT_EQ(text.rfind("EFI stub: WARNING: Decompression failed: ", 0), 0u) << text;
    const std::string tail = "\r\nEFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // "nokaslr": no seed, no message about "mem=", the flag untouched; the kernel had the first
    // slot at 16 MiB, and is freed again.
    EXPECT_EQ(rng_calls, 0);
    EXPECT_EQ(page->hdr.loader_flags & LOADER_FLAG_RANDOMISED, 0);
    ASSERT_EQ(fw.pages.size(), 0u);
    EXPECT_EQ(fw.count("FreePages"), 1);
    EXPECT_STREQ(kaslr_blocking_option, "mem=");
}

// A kernel allocation that fails says so, with the size it needed and the firmware's status,
// before the step's closing message: whether no free range has room, or the firmware refuses
// the chosen slot.
TEST_P(EfiStubEntryWidths, FailedKernelAllocationNamesItsSizeAndStatus) {
    struct {
        const char* name;
        u64 free_pages;               // at 16 MiB
        EFI_STATUS refused_with;      // the firmware's answer to the slot's AllocatePages, or 0
        EFI_STATUS status;
    } cases[] = {
        {.name = "32 MiB free", .free_pages = 0x2000, .refused_with = 0, .status = EFI_OUT_OF_RESOURCES},
        {.name = "slot refused", .free_pages = 0x8000, .refused_with = EFI_NOT_FOUND, .status = EFI_NOT_FOUND},
    };
    for (const auto& c : cases) {
        fw.memory_map.clear();
        fw.add_memory(0x1000000, c.free_pages, EfiConventionalMemory);
        fw.output_calls.clear();
        if (c.refused_with) fw.fail_next("AllocatePages", c.refused_with);
        std::memset(page.get(), 0, sizeof *page);
        set_cmdline("nokaslr");
        fake::efi_exited exited = run();
        EXPECT_EQ(exited.status, c.status) << c.name;
        char expected[256];
        std::snprintf(expected, sizeof expected,
                      "EFI stub: ERROR: Failed to allocate 0x%llx bytes for the kernel (aligned to 0x200000, at or "
                      "above 0x1000000): 0x%llx\r\n"
                      "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n",
                      (unsigned long long)kernel_buffer_size(payload_unpacked_size), (unsigned long long)c.status);
        EXPECT_EQ(fw.console_text(), expected) << c.name;
        EXPECT_EQ(fw.count("FreePages"), 0) << c.name;  // nothing was allocated for the kernel
    }
}

TEST_P(EfiStubEntryWidths, BlockerKeepsTheVirtualBaseRandomAndThePhysicalSlotFirst) {
    set_cmdline("console=ttyS0 memmap=1G$2G");
    rng_value = 0xffffffffffffffffull;
    fake::efi_exited exited = run();
    EXPECT_EQ(exited.status, EFI_LOAD_ERROR);
    EXPECT_EQ(rng_calls, 1);
    EXPECT_NE(fw.console_text().find("EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"),
              std::string::npos)
        << fw.console_text();
    EXPECT_NE(page->hdr.loader_flags & LOADER_FLAG_RANDOMISED, 0);
}

TEST_P(EfiStubEntryWidths, MemoryEncryptionRequestSetsItsFlag) {
    struct {
        const char* cmdline;
        u16 flags;
    } cases[] = {
        {.cmdline = "nokaslr mem_encrypt=on", .flags = EXT_FLAG_MEM_ENCRYPT},
        {.cmdline = "nokaslr mem_encrypt=off", .flags = 0},
        {.cmdline = "nokaslr", .flags = 0},
    };
    for (const auto& c : cases) {
        std::memset(page.get(), 0, sizeof *page);
        efi_mem_encrypt = 0;
        set_cmdline(c.cmdline);
        run();
        EXPECT_EQ(page->hdr.extended_loader_flags, c.flags) << c.cmdline;
    }
}

TEST_P(EfiStubEntryWidths, InvalidDxeServicesTableIsIgnoredWithAWarning) {
    EFI_DXE_SERVICES dxe = {};
    dxe.Hdr.Signature = efi_signature("DXE_SERX");
    fw.install_table(DXE_SERVICES_TABLE_GUID, &dxe);
    set_cmdline("nokaslr");
    run();
    EXPECT_EQ(efi_dxe_services, nullptr);
    EXPECT_EQ(fw.console_text().rfind("EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n", 0), 0u);
}

TEST_F(EfiStubEntry, TrampolineAllocationFailureEndsTheStart) {
    fake::current().set_cpuid(7, 0, {0, 0, 1u << 16, 0});  // LA57
    fw.fail_next("AllocatePages", EFI_OUT_OF_RESOURCES);
    set_cmdline("nokaslr");
    fake::efi_exited exited = run();
    EXPECT_EQ(exited.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

}  // namespace

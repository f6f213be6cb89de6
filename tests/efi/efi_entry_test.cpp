// The stub's 64-bit starts against the fake firmware: the PE entry's checks and the page it
// builds, the handover start's clearing, efi_exit and the unpacker's failure report. The PE
// start's cases run on both firmware widths (the 64-bit fake and the same behind its IA32
// view, as the mixed-mode entry reaches it); the 64-bit handover start's stay 64-bit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "boot/core/cpu.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_entry.h"
#include "efi_stub/efi_main.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_paging.h"
#include "efi_stub/efi_services.h"
#include "include/image_end_marker.h"
#include "include/image_layout.h"
#include "include/loader_header.h"
#include "tests/fakes/cpu_models.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_hw.h"

namespace {

class EfiEntryOn : public ::testing::Test {
protected:
    fake::efi_firmware& fw;
    fake::efi_width width;
    EFI_HANDLE image = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
    std::u16string options;

    explicit EfiEntryOn(fake::efi_width width) : fw(fake::efi_reset(width)), width(width) {
        fake::reset();
        cpu_info = {};
        fake::install_cpu_model(fake::AMD_EPYC_9004_GUEST);
        fw.add_memory(0x1000000, 0x4000, EfiConventionalMemory);
        efi_trampoline = 0;
        efi_nokaslr = 0;
        efi_log_threshold = 7;
        image = fw.image_handle;
        loaded_image.SystemTable = &fw.system_table;
        fw.install(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    }
    ~EfiEntryOn() override { cpu_info = {}; }

    // The firmware's start of the image, with the handle and system table as this width's
    // firmware hands them over.
    static void enter(EFI_HANDLE handle) { efi_application_entry(fake::efi_stub_handle(handle), efi_system_table); }

    void set_options(const std::u16string& text) {
        options = text;
        loaded_image.LoadOptions = options.data();
        loaded_image.LoadOptionsSize = u32(options.size() * 2);
    }
    // The page and the command line as they were when the failed start gave them back (the
    // copy is taken as each free begins).
    boot_info_page page_given_back = {};
    std::string cmdline_given_back;
    u64 page_address_given_back = 0;
    void watch_what_is_given_back() {
        fw.on_call = [this](const std::string& service) {
            if (service == "FreePool" && efi_start_owned.cmdline)
                cmdline_given_back = static_cast<const char*>(efi_start_owned.cmdline);
            if (service == "FreePages" && efi_start_owned.page_bytes) {
                page_address_given_back = efi_start_owned.page_address;
                std::memcpy(&page_given_back, reinterpret_cast<void*>(page_address_given_back), sizeof page_given_back);
            }
        };
    }
    fake::efi_exited start() {
        try {
            enter(image);
        } catch (const fake::efi_exited& exited) {
            return exited;
        }
        ADD_FAILURE() << "efi_application_entry did not exit";
        return {};
    }
};

// The 64-bit handover start and what needs no firmware width.
class EfiEntry : public EfiEntryOn {
protected:
    EfiEntry() : EfiEntryOn(fake::efi_width::x64) {}
};

// The PE start on both widths.
class EfiEntryWidths : public EfiEntryOn, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    EfiEntryWidths() : EfiEntryOn(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Widths, EfiEntryWidths, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

TEST_P(EfiEntryWidths, WrongSignatureExitsWithInvalidParameterSilently) {
    EFI_SYSTEM_TABLE* system_table = efi_system_table;  // this width's
    fw.system_table.Hdr.Signature = efi_signature("IBI SYSX");
    fake::efi_ia32_publish(fw);
    fake::efi_exited exited = start();
    EXPECT_EQ(exited.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(exited.image, image);
    EXPECT_EQ(efi_system_table, system_table);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"Exit"}));
}

TEST_P(EfiEntryWidths, EarlyFailuresExitWithTheirStatus) {
    struct {
        const char* service;
        EFI_STATUS status, exit_status;
        const char* message;
        long pages_freed;
    } cases[] = {
        {.service = "HandleProtocol", .status = EFI_UNSUPPORTED, .exit_status = EFI_UNSUPPORTED,
         .message = "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", .pages_freed = 0},
        {.service = "AllocatePages", .status = EFI_OUT_OF_RESOURCES, .exit_status = EFI_OUT_OF_RESOURCES,
         .message = "", .pages_freed = 0},
        // The command line cannot be allocated: the page goes back first.
        {.service = "AllocatePool", .status = EFI_OUT_OF_RESOURCES, .exit_status = EFI_OUT_OF_RESOURCES,
         .message = nullptr, .pages_freed = 1},
    };
    for (const auto& c : cases) {
        fake::efi_firmware& f = fake::efi_reset(width);
        image = f.image_handle;
        loaded_image.SystemTable = &f.system_table;
        f.install(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
        set_options(u"quiet");
        f.fail_next(c.service, c.status);
        fake::efi_exited exited = {};
        try {
            enter(image);
        } catch (const fake::efi_exited& e) {
            exited = e;
        }
        EXPECT_EQ(exited.status, c.exit_status) << c.service;
        if (c.message) EXPECT_EQ(f.console_text(), c.message) << c.service;
        EXPECT_EQ(f.count("FreePages"), c.pages_freed) << c.service;
        EXPECT_TRUE(f.pages.empty()) << c.service;
    }
}

TEST_P(EfiEntryWidths, PageCarriesOnlyTheStubFieldsAndTheCommandLine) {
    // The start runs on into efi_stub_entry, which ends at the host's empty payload; the page
    // and the command line are given back with the kernel's pages before the start returns.
    set_options(u"nokaslr console=ttyS0");
    watch_what_is_given_back();
    fake::efi_exited exited = start();
    EXPECT_EQ(exited.status, EFI_LOAD_ERROR);
    EXPECT_TRUE(fw.pages.empty());
    EXPECT_TRUE(fw.pool.empty());
    ASSERT_NE(page_address_given_back, 0u);
    EXPECT_EQ(reinterpret_cast<uptr>(active_boot_info), page_address_given_back);
    EXPECT_EQ(efi_loaded_image, fake::efi_stub_interface(EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image));

    const boot_info_page& page = page_given_back;
    boot_info_page expected = {};
    expected.hdr.loader_kind = LOADER_KIND_EFI_STUB;
    expected.hdr.passthrough_1f2 = 1;
    expected.hdr.video_mode_request = VIDEO_REQUEST_STANDARD;
    expected.hdr.initrd_address_limit = 0x7fffffff;
    expected.hdr.cmdline_address = page.hdr.cmdline_address;
    expected.cmdline_address_high = page.cmdline_address_high;
    EXPECT_EQ(std::memcmp(&page, &expected, sizeof expected), 0);
    EXPECT_NE(boot_cmdline_physical(page), 0u);
    EXPECT_EQ(cmdline_given_back, "nokaslr console=ttyS0");
}

TEST_P(EfiEntryWidths, EmptyLoadOptionsGiveTheEmptyCommandLine) {
    set_options(u"");
    efi_nokaslr = 1;  // the options cannot say it; keeps the start from asking for randomness
    watch_what_is_given_back();
    start();
    ASSERT_NE(page_address_given_back, 0u);
    ASSERT_NE(boot_cmdline_physical(page_given_back), 0u);
    EXPECT_EQ(cmdline_given_back, "");
}

TEST_F(EfiEntry, HandoverStartClearsTheZeroInitialisedDataAndKeepsTheLoadersPage) {
    u8* zero_start = image_zero_start;
    u8* zero_end = image_zero_end;
    std::memset(zero_start, 0xa5, 0x100);
    std::memset(zero_end - 0x100, 0x5a, 0x100);
    auto page = std::make_unique<boot_info_page>();
    std::memset(page.get(), 0x3c, sizeof *page);
    boot_info_page before = *page;
    fw.system_table.Hdr.Signature ^= 1;  // efi_stub_entry ends at once
    try {
        efi_handover_start(image, &fw.system_table, page.get());
        ADD_FAILURE() << "the handover start returned";
    } catch (const fake::efi_exited& exited) {
        EXPECT_EQ(exited.status, EFI_INVALID_PARAMETER);
    }
    for (const u8* p = zero_start; p < zero_end; ++p) ASSERT_EQ(*p, 0) << p - zero_start;
    EXPECT_EQ(std::memcmp(page.get(), &before, sizeof before), 0);
    EXPECT_EQ(active_boot_info, page.get());
}

// The image's closing marker as a short load leaves it, and back (the fake's marker is writable
// data; the store goes through a volatile pointer so that it is not taken for dead).
void set_end_marker_high(unsigned int value) { *const_cast<volatile unsigned int*>(&image_end_marker[1]) = value; }
void lose_end_marker() { set_end_marker_high(0); }
void restore_end_marker() { set_end_marker_high(IMAGE_END_MARKER_HIGH); }

// A loader that loaded the image short (OVMF's own loader copies a truncated file as it is and
// enters the handover gate): the initialised data at the image's end is missing, so the log
// threshold, the firmware's width and the image's last bytes read as whatever lies there (zero
// here). The start must still report on the firmware console and return to the firmware.
TEST_F(EfiEntry, ShortLoadIsReportedThroughTheFirmware) {
    efi_log_threshold = 0;
    firmware_is_64bit = 0;
    lose_end_marker();
    auto page = std::make_unique<boot_info_page>();
    EFI_STATUS status = EFI_SUCCESS;
    try {
        efi_handover_start(fw.image_handle, &fw.system_table, page.get());
        ADD_FAILURE() << "the start returned";
    } catch (const fake::efi_exited& exited) {
        status = exited.status;
    }
    restore_end_marker();
    firmware_is_64bit = 1;
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: The image was loaded short: its last bytes are missing\r\n");
    EXPECT_TRUE(fw.pages.empty());
}

// The PE entry relies on the firmware's image loader, which places the whole image or refuses
// it; a missing mark is still reported, and the page and command line are given back.
TEST_P(EfiEntryWidths, MissingTailMarkEndsThePeStartWithItsReport) {
    set_options(u"nokaslr");
    lose_end_marker();
    fake::efi_exited exited = start();
    restore_end_marker();
    EXPECT_EQ(exited.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: The image was loaded short: its last bytes are missing\r\n");
    EXPECT_TRUE(fw.pages.empty());
    EXPECT_TRUE(fw.pool.empty());
}

// A firmware whose Exit comes back.
int returning_exit_calls;
EFI_STATUS EFIAPI returning_exit(EFI_HANDLE, EFI_STATUS, UINTN exit_data_size, CHAR16* exit_data) {
    ++returning_exit_calls;
    return exit_data_size == 0 && exit_data == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

TEST_P(EfiEntryWidths, ExitThatReturnsHaltsTheProcessor) {
    returning_exit_calls = 0;
    fw.boot_services.Exit = returning_exit;
    EXPECT_THROW(efi_exit(fake::efi_stub_handle(image), EFI_LOAD_ERROR), fake::halted);
    EXPECT_EQ(returning_exit_calls, 1);
}

TEST_P(EfiEntryWidths, UnpackFailureIsReportedAsAWarningAndReturns) {
    efi_report_unpack_failure("ZSTD-compressed data is corrupt");
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\r\n");
    efi_log_threshold = 4;  // "quiet": warnings are filtered
    fw.output_calls.clear();
    efi_report_unpack_failure("x");
    EXPECT_EQ(fw.console_text(), "");
}

}  // namespace

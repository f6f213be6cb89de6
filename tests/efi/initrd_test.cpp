// Initrd loading against the fake firmware: a boot loader's LoadFile2 initrd on the vendor
// media device path, and "initrd=" files from the image's volume or a text device path. Every
// case runs on both firmware widths: the 64-bit fake and the same behind its IA32 view.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_initrd.h"
#include "efi_stub/efi_options.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_media.h"

namespace {

using bytes = std::vector<u8>;

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Reads the address directly, so the range must be memory of this process, as the fake's page
// allocations are.
bytes memory_at(u64 address, u64 size) {
    const u8* p = reinterpret_cast<const u8*>(uptr(address));
    return bytes(p, p + size);
}

// Drops the carriage returns that the stub's console output puts before line feeds, so the
// expected texts can be written with "\n" alone.
std::string console() {
    std::string text = fake::efi().console_text(), out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

constexpr u64 ALL_ONES = ~0ull;
// Limits are inclusive: this is the last byte below 2 GiB.
constexpr u64 LOW_LIMIT = 0x7fffffff;

struct InitrdTest : ::testing::TestWithParam<fake::efi_width> {
    EFI_LOADED_IMAGE_PROTOCOL image{};
    // Owns the text that image.LoadOptions points to, so it has to live as long as the image is
    // used.
    std::u16string options;
    fake::efi_volume* volume = nullptr;

    // The table-driven tests also call this directly at the start of each case, so it must set
    // back everything that a case can change, including the stub's globals.
    void SetUp() override {
        fake::efi_reset(GetParam());
        fake::reset_media();
        efi_noinitrd = 0;
        efi_nochunk = 0;
        efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;
        // The stub keeps this pointer once it has found the protocol. Left alone, it would point
        // into the fake of an earlier case.
        efi_device_path_from_text_protocol = nullptr;
        image = {};
        volume = &fake::make_volume();
        // The handle that carries the file system is also the image's device, which is how the
        // stub gets from the image to its volume.
        image.DeviceHandle = fake::efi().add_protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume->protocol);
        set_options(u"");
    }
    void set_options(const std::u16string& text) {
        // The text is stored first and the pointer taken from the stored copy; assigning to
        // options later may move the buffer.
        options = text;
        image.LoadOptions = options.data();
        // The size is in bytes, two for each UTF-16 unit, and does not include a terminating NUL.
        image.LoadOptionsSize = u32(options.size() * 2);
    }
    fake::efi_load_file2_provider& offer_load_file2(const bytes& data) {
        fake::efi_load_file2_provider& p = fake::make_load_file2_provider();
        p.data = data;
        // The LoadFile2 protocol and the device path go on the same handle, because
        // LocateDevicePath looks for a handle that has both.
        EFI_HANDLE h = fake::efi().add_protocol(EFI_LOAD_FILE2_PROTOCOL_GUID, &p.protocol);
        fake::efi().install(h, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<initrd_device_path*>(&initrd_media_device_path));
        return p;
    }
    // The loaded image as the stub holds it on this width (its options copied as they stand).
    EFI_LOADED_IMAGE_PROTOCOL* stub_image() {
        // To be called after the options and the device handle are set, since on IA32 the stub
        // works on a converted view of the image.
        return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(fake::efi_stub_interface(EFI_LOADED_IMAGE_PROTOCOL_GUID, &image));
    }
    const initrd_table* installed() const {
        // Null when nothing is published under the initrd GUID.
        return static_cast<const initrd_table*>(fake::efi().table(NORVA_EFI_INITRD_MEDIA_GUID));
    }
    // Page allocations still held, in bytes of whole pages.
    u64 pages_held() const {
        // The sum counts whole 4 KiB pages: an initrd of 10000 bytes gives 3.
        u64 n = 0;
        for (const fake::efi_page_block& b : fake::efi().pages) n += b.pages;
        return n;
    }
};

TEST(InitrdRecords, MediaDevicePathBytes) {
    // 24 bytes: a vendor node of 20 followed by an end node of 4. The layout is checked byte for
    // byte because a boot loader's path has to match it exactly.
    const u8 expected[24] = {4, 3, 20, 0, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4, 0};
    EXPECT_EQ(std::memcmp(&initrd_media_device_path, expected, sizeof(expected)), 0);
}

// ---- LoadFile2 ----

TEST_P(InitrdTest, LoadFile2InitrdIsLoadedMeasuredAndPublished) {
    bytes data(10000);
    for (size_t i = 0; i < data.size(); i++) data[i] = u8(i * 7);
    fake::efi_load_file2_provider& provider = offer_load_file2(data);
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    fake::efi().add_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
    // No such file is on the volume. Were the option followed as well, the attempt would show in
    // volume->opened.
    set_options(u"initrd=never.img");

    initrd_table* table = nullptr;
    ASSERT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, installed());
    EXPECT_EQ(table->size, data.size());
    EXPECT_EQ(memory_at(table->base, table->size), data);
    EXPECT_EQ(table->base % SZ_4K, 0u);
    // 10000 bytes need three pages of 4096, and nothing else may still be held.
    EXPECT_EQ(pages_held(), 3u);
    EXPECT_EQ(fake::efi().pool.at(table).type, EfiLoaderData);
    // Both calls get the end of the path behind the vendor node.
    ASSERT_EQ(provider.paths.size(), 2u);
    for (const EFI_DEVICE_PATH_PROTOCOL* path : provider.paths) EXPECT_EQ(path->Type, END_DEVICE_PATH_TYPE);
    ASSERT_EQ(tcg2.m.measurements.size(), 1u);
    // What is measured is the published memory itself, not a copy, so the measurement covers what
    // the system will read.
    EXPECT_EQ(tcg2.m.measurements[0].data, table->base);
    EXPECT_EQ(tcg2.m.measurements[0].data_size, data.size());
    EXPECT_TRUE(volume->opened.empty()) << "the LoadFile2 initrd wins over initrd= files";
    EXPECT_EQ(console(),
              "EFI stub: Loaded initrd from NORVA_EFI_INITRD_MEDIA_GUID device path\n"
              "EFI stub: Measured initrd data into PCR 9\n");
}

TEST_P(InitrdTest, LoadFile2WithoutMeasurementProtocolStillLoads) {
    offer_load_file2(bytes(100, 1));
    initrd_table* table = nullptr;
    // A null image is enough here, since the LoadFile2 path does not need the image's options or
    // device.
    ASSERT_EQ(efi_load_initrd(nullptr, LOW_LIMIT, ALL_ONES, &table), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 100u);
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from NORVA_EFI_INITRD_MEDIA_GUID device path\n");
}

TEST_P(InitrdTest, LoadFile2ThatLoadsNothingPublishesAnEmptyTableUnmeasured) {
    fake::efi_load_file2_provider& provider = offer_load_file2(bytes(100, 1));
    // The probe still reports 100 bytes, so pages are allocated, but the load then returns a size
    // of 0. That counts as success and leaves an empty table with nothing to measure.
    provider.loaded_size = 0;
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    fake::efi().add_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
    initrd_table* table = nullptr;
    ASSERT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 0u);
    EXPECT_TRUE(tcg2.m.measurements.empty());
}

TEST_P(InitrdTest, NoinitrdIgnoresEverySource) {
    offer_load_file2(bytes(100, 1));
    set_options(u"initrd=a.img");
    volume->files[u"a.img"] = {1};
    // Set after SetUp, which clears it.
    efi_noinitrd = 1;
    initrd_table* table = nullptr;
    EXPECT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    // Even a loader's offer is not looked up: the function returns before its first firmware call.
    // The preparations above are not in the call log.
    EXPECT_TRUE(fake::efi().calls.empty());
}

TEST_P(InitrdTest, WithoutLoadedImageOptionFilesAreNotLookedFor) {
    // With no provider installed the stub falls back to the option files, and these need the image
    // for both the text and the volume. Having neither source is a success without a table, not an
    // error.
    initrd_table* table = nullptr;
    EXPECT_EQ(efi_load_initrd(nullptr, LOW_LIMIT, ALL_ONES, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(console(), "");
}

struct load_file2_failure_case {
    const char* name;
    // Only a buffer-too-small answer counts as a valid probe, since a probe offers no buffer.
    // Success is thus as wrong as a device error here.
    EFI_STATUS probe_status;    // the provider's answer to the size probe
    const char* failing;        // service failed once (or null)
    EFI_STATUS failure;
    EFI_STATUS result;
};

TEST_P(InitrdTest, LoadFile2FailuresEndTheStartAndFreeEverything) {
    // A bad probe answer turns into a load error, while a failing firmware service passes its own
    // status on. The last three cases break ever later steps, with ever more to give back.
    const load_file2_failure_case cases[] = {
        {.name = "probe answers success", .probe_status = EFI_SUCCESS, .failing = nullptr, .failure = 0,
         .result = EFI_LOAD_ERROR},
        {.name = "probe answers device error", .probe_status = EFI_DEVICE_ERROR, .failing = nullptr, .failure = 0,
         .result = EFI_LOAD_ERROR},
        {.name = "locate fails otherwise", .probe_status = EFI_BUFFER_TOO_SMALL, .failing = "LocateDevicePath",
         .failure = EFI_DEVICE_ERROR, .result = EFI_DEVICE_ERROR},
        {.name = "protocol fails otherwise", .probe_status = EFI_BUFFER_TOO_SMALL, .failing = "HandleProtocol",
         .failure = EFI_ACCESS_DENIED, .result = EFI_ACCESS_DENIED},
        {.name = "pages", .probe_status = EFI_BUFFER_TOO_SMALL, .failing = "AllocatePages",
         .failure = EFI_OUT_OF_RESOURCES, .result = EFI_OUT_OF_RESOURCES},
        {.name = "table pool", .probe_status = EFI_BUFFER_TOO_SMALL, .failing = "AllocatePool",
         .failure = EFI_OUT_OF_RESOURCES, .result = EFI_OUT_OF_RESOURCES},
        {.name = "table install", .probe_status = EFI_BUFFER_TOO_SMALL, .failing = "InstallConfigurationTable",
         .failure = EFI_OUT_OF_RESOURCES, .result = EFI_OUT_OF_RESOURCES},
    };
    for (const load_file2_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from fresh firmware, so that pages, pool blocks and console text from the
        // previous case cannot satisfy or spoil the checks.
        SetUp();
        fake::efi_load_file2_provider& provider = offer_load_file2(bytes(5000, 3));
        provider.probe_status = c.probe_status;
        // Scripted after the provider is installed, so the failure hits the stub's first call of
        // that service.
        if (c.failing) fake::efi().fail_next(c.failing, c.failure);
        initrd_table* table = nullptr;
        EXPECT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), c.result);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(pages_held(), 0u);
        EXPECT_TRUE(fake::efi().pool.empty());
        // The longest message takes 59 characters and a NUL: 42 of text, 16 hexadecimal digits and
        // the line feed.
        char message[80];
        std::snprintf(message, sizeof(message), "EFI stub: ERROR: Failed to load initrd: 0x%llx\n",
                      (unsigned long long)c.result);
        // The text is searched for instead of compared whole, so a case may print further lines.
        EXPECT_NE(console().find(message), std::string::npos) << console();
    }
}

// A provider that rewrites the size as its load fails, as a buffer-too-small answer does.
EFI_STATUS EFIAPI load_file_that_grows(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN* size,
                                       void* buffer) {
    // This function replaces the fake's own LoadFile in the protocol, so it has to enter itself in
    // the call log.
    fake::efi().calls.push_back("LoadFile");
    *size = buffer == nullptr ? 5000 : 900000;
    return EFI_BUFFER_TOO_SMALL;
}

TEST_P(InitrdTest, FailedLoadFreesThePagesWithTheSizeAllocated) {
    // The fake refuses a FreePages whose count differs from the allocation's.
    fake::efi_load_file2_provider& provider = offer_load_file2(bytes(5000, 3));
    // The probe says 5000 bytes, which takes 2 pages. The load then sets the size to 900000, or
    // 220 pages, so a release computed from the changed variable would ask for the wrong count.
    provider.protocol.LoadFile = load_file_that_grows;
    initrd_table* table = nullptr;
    // The provider's buffer-too-small answer to the real load is not passed on; the caller sees a
    // load error.
    EXPECT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), EFI_LOAD_ERROR);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(fake::efi().count("FreePages"), 1);
    // The top bit marks an error and the low part is the code, 1. The 64-bit form is expected on
    // both widths, so an IA32 status has to be widened.
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n");
}

// A load that reports more bytes than the probe asked for (and the pages hold) is a provider
// gone wrong: its size is neither published nor measured, and the pages are given back.
TEST_P(InitrdTest, LoadReportingMoreThanWasAllocatedIsRefused) {
    fake::efi_load_file2_provider& provider = offer_load_file2(bytes(5000, 3));
    // Unlike the provider in the previous test, this one reports success, so only a comparison
    // with the allocated size can catch it.
    provider.loaded_size = 900000;
    fake::efi_tcg2& tcg2 = fake::make_tcg2();
    fake::efi().add_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
    initrd_table* table = nullptr;
    EXPECT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), EFI_LOAD_ERROR);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(tcg2.m.measurements.empty());
    EXPECT_EQ(pages_held(), 0u);
    // The two pages are given back once; a second release of the same block would be counted here
    // too.
    EXPECT_EQ(fake::efi().count("FreePages"), 1);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n");
}

// ---- "initrd=" files ----

struct option_case {
    const char* name;
    std::u16string options;
    std::vector<std::pair<std::u16string, std::string>> files;
    // Names are compared after conversion: forward slashes have become backslashes and one leading
    // separator is gone.
    std::vector<std::u16string> opened;  // names the stub opens, in order
    std::string initrd;                  // concatenated bytes; empty: no table
};

TEST_P(InitrdTest, OptionValuesNameTheFilesLoadedInOrder) {
    // 255 units is the longest file name that the stub takes from one value.
    const std::u16string long_name(255, u'x');
    // The name is found anywhere, inside words and quotes too, but only in lower case. Space, line
    // feed and NUL end a value; tabs and quotes do not. In the last case the value has 255 + 12 +
    // 33 = 300 units: the first name stops at 255, and the search goes on right behind it and
    // finds "initrd=b.img" with its 33 further units.
    const option_case cases[] = {
        {.name = "one file", .options = u"initrd=a.img", .files = {{u"a.img", "AAA"}}, .opened = {u"a.img"},
         .initrd = "AAA"},
        {.name = "separators", .options = u"root=/dev/sda initrd=/boot/a.img initrd=\\b.img quiet",
         .files = {{u"boot\\a.img", "first"}, {u"b.img", "second"}}, .opened = {u"boot\\a.img", u"b.img"},
         .initrd = "firstsecond"},
        {.name = "inside a longer word", .options = u"xinitrd=a.img", .files = {{u"a.img", "A"}},
         .opened = {u"a.img"}, .initrd = "A"},
        {.name = "inside quotes", .options = u"\"initrd=a.img\" b", .files = {{u"a.img\"", "Q"}},
         .opened = {u"a.img\""}, .initrd = "Q"},
        {.name = "upper case", .options = u"INITRD=a.img", .files = {{u"a.img", "A"}}, .opened = {}, .initrd = ""},
        {.name = "name as the last units", .options = u"quiet initrd=", .files = {}, .opened = {}, .initrd = ""},
        {.name = "line feed and NUL end values",
         .options = std::u16string(u"initrd=a\ninitrd=b") + u'\0' + u"initrd=c",
         .files = {{u"a", "1"}, {u"b", "2"}, {u"c", "3"}}, .opened = {u"a", u"b", u"c"}, .initrd = "123"},
        {.name = "control characters stay in the name", .options = u"initrd=a\tb", .files = {{u"a\tb", "T"}},
         .opened = {u"a\tb"}, .initrd = "T"},
        {.name = "empty files only", .options = u"initrd=e initrd=f", .files = {{u"e", ""}, {u"f", ""}},
         .opened = {u"e", u"f"}, .initrd = ""},
        {.name = "empty file between", .options = u"initrd=a initrd=e initrd=b",
         .files = {{u"a", "1"}, {u"e", ""}, {u"b", "2"}}, .opened = {u"a", u"e", u"b"}, .initrd = "12"},
        {.name = "value of 300 units", .options = u"initrd=" + long_name + u"initrd=b.img" + std::u16string(33, u'y'),
         .files = {{long_name, "L"}, {u"b.img" + std::u16string(33, u'y'), "B"}},
         .opened = {long_name, u"b.img" + std::u16string(33, u'y')}, .initrd = "LB"},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the options and files are set, because it replaces the volume and
        // empties the options.
        SetUp();
        set_options(c.options);
        for (const auto& [name, content] : c.files) volume->files[name] = text_bytes(content);
        initrd_table* table = nullptr;
        ASSERT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), EFI_SUCCESS);
        EXPECT_EQ(volume->opened, c.opened);
        EXPECT_EQ(volume->open_count(), 0) << "every root and file is closed";
        // Files that are missing from the options and files that are all empty end alike: success,
        // no table, no pages and no message.
        if (c.initrd.empty()) {
            EXPECT_EQ(table, nullptr);
            EXPECT_EQ(installed(), nullptr);
            EXPECT_EQ(pages_held(), 0u);
            EXPECT_EQ(console(), "");
            continue;
        }
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->size, c.initrd.size());
        EXPECT_EQ(memory_at(table->base, table->size), text_bytes(c.initrd));
        EXPECT_EQ(console(), "EFI stub: Loaded initrd from command line option\n");
    }
}

TEST_P(InitrdTest, OddOptionSizeAndUnalignedOptionsAreRead) {
    // An odd last byte is ignored; the text itself may start at an odd address.
    std::vector<u8> raw(1 + 2 * 12 + 1);
    std::u16string text = u"initrd=a.img";
    // The text starts one byte into the buffer, so its 16-bit units cannot be read through an
    // aligned pointer.
    std::memcpy(raw.data() + 1, text.data(), 24);
    raw.back() = 'z';
    image.LoadOptions = raw.data() + 1;
    // 25 bytes hold 12 whole units; the 'z' behind them must not end up in the file name.
    image.LoadOptionsSize = 25;
    volume->files[u"a.img"] = {7};
    u64 address = 0, size = 0;
    // The fourth kind of input here is a byte count: "initrd=" has 7 units of 2 bytes, which gives
    // 14.
    ASSERT_EQ(efi_load_option_files(stub_image(), u"initrd=", 14, ALL_ONES, ALL_ONES, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(volume->opened, std::vector<std::u16string>{u"a.img"});
}

TEST_P(InitrdTest, FilesShareThePagesOfTheBlockUntilItMustGrow) {
    set_options(u"initrd=a initrd=b initrd=c");
    // The totals after each file are 1000, 3000 and 8000 bytes. Only the last step crosses the end
    // of the 4096-byte page.
    bytes a(1000, 'a'), b(2000, 'b'), c(5000, 'c');
    volume->files[u"a"] = a;
    volume->files[u"b"] = b;
    volume->files[u"c"] = c;
    initrd_table* table = nullptr;
    ASSERT_EQ(efi_load_initrd(stub_image(), ALL_ONES, ALL_ONES, &table), EFI_SUCCESS);
    // a: one page; b fits in its slack; c needs a fresh block of 8000 bytes, the old one freed.
    EXPECT_EQ(fake::efi().count("AllocatePages"), 2);
    EXPECT_EQ(fake::efi().count("FreePages"), 1);
    // 8000 bytes fill two pages; three would mean that the first block was kept.
    EXPECT_EQ(pages_held(), 2u);
    bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    ASSERT_NE(table, nullptr);
    // This also proves that the bytes of the first two files were copied to the new block before
    // the old one was freed.
    EXPECT_EQ(memory_at(table->base, table->size), all);
}

TEST_P(InitrdTest, SoftLimitIsTriedFirstForEveryGrowth) {
    set_options(u"initrd=a initrd=b");
    volume->files[u"a"] = bytes(5000, 'a');
    volume->files[u"b"] = bytes(5000, 'b');
    // Applies to one call only, so the limit is usable again when the second file needs room.
    fake::efi().fail_next("AllocatePages", EFI_OUT_OF_RESOURCES);  // nothing below the soft limit
    initrd_table* table = nullptr;
    ASSERT_EQ(efi_load_initrd(stub_image(), LOW_LIMIT, ALL_ONES, &table), EFI_SUCCESS);
    // a: soft (refused), then hard; b: soft again, which succeeds.
    EXPECT_EQ(fake::efi().count("AllocatePages"), 3);
    ASSERT_NE(table, nullptr);
    // The last byte of the final block is below the soft limit, although the first block had to be
    // taken under the hard one.
    EXPECT_LE(table->base + 10000 - 1, LOW_LIMIT);
    // 10000 bytes need three pages; the two pages of the first block have been given back.
    EXPECT_EQ(pages_held(), 3u);
}

TEST_P(InitrdTest, OnlyOutOfResourcesBelowTheSoftLimitFallsBackToTheHardLimit) {
    struct limit_case {
        const char* name;
        u64 soft;
        EFI_STATUS first_failure;
        // One call in both cases, meaning that no second attempt is made under the hard limit.
        long allocations;
        EFI_STATUS result;
    } cases[] = {
        {.name = "other failure", .soft = LOW_LIMIT, .first_failure = EFI_NOT_FOUND, .allocations = 1,
         .result = EFI_NOT_FOUND},
        {.name = "soft not below hard", .soft = ALL_ONES, .first_failure = EFI_OUT_OF_RESOURCES, .allocations = 1,
         .result = EFI_OUT_OF_RESOURCES},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_options(u"initrd=a");
        volume->files[u"a"] = bytes(10, 'a');
        fake::efi().fail_next("AllocatePages", c.first_failure);
        u64 address = 0, size = 0;
        // Called directly, so the console holds just this function's message and not the line that
        // efi_load_initrd adds for a failed start.
        EXPECT_EQ(efi_load_option_files(stub_image(), u"initrd=", 14, c.soft, ALL_ONES, &address, &size), c.result);
        EXPECT_EQ(fake::efi().count("AllocatePages"), c.allocations);
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for files\n");
        EXPECT_EQ(volume->open_count(), 0);
    }
}

TEST_P(InitrdTest, ReadsGoInChunksUnlessNochunk) {
    // Two full chunks and a remainder, so the last read has to be shorter than the others.
    const u64 size = 2 * INITRD_READ_CHUNK + 12345;
    bytes data(size);
    for (u64 i = 0; i < size; i++) data[i] = u8(i ^ (i >> 9));
    for (u8 nochunk : {0, 1}) {
        SCOPED_TRACE(int(nochunk));
        SetUp();
        // After SetUp, which would set it back to 0.
        efi_nochunk = nochunk;
        set_options(u"initrd=big");
        volume->files[u"big"] = data;
        u64 address = 0, loaded = 0;
        ASSERT_EQ(efi_load_option_files(stub_image(), u"initrd=", 14, ALL_ONES, ALL_ONES, &address, &loaded), EFI_SUCCESS);
        EXPECT_EQ(memory_at(address, loaded), data);
        // With nochunk the whole size is asked for in one read. Otherwise no request exceeds the
        // chunk, and the last asks for just the 12345 bytes left.
        std::vector<u64> expected =
            nochunk ? std::vector<u64>{size} : std::vector<u64>{INITRD_READ_CHUNK, INITRD_READ_CHUNK, 12345};
        EXPECT_EQ(volume->read_requests, expected);
    }
}

TEST_P(InitrdTest, ShortReadsAreContinuedWhereTheyStopped) {
    set_options(u"initrd=a");
    bytes data(3000);
    for (size_t i = 0; i < data.size(); i++) data[i] = u8(i * 13);
    volume->files[u"a"] = data;
    // The volume hands out at most 1000 bytes per read, whatever was asked for.
    volume->read_limit = 1000;
    u64 address = 0, size = 0;
    ASSERT_EQ(efi_load_option_files(stub_image(), u"initrd=", 14, ALL_ONES, ALL_ONES, &address, &size), EFI_SUCCESS);
    EXPECT_EQ(memory_at(address, size), data);
    // Each request covers what is still missing: 3000, then 2000, then 1000. The comparison above
    // shows that each piece was put behind the one before.
    EXPECT_EQ(volume->read_requests, (std::vector<u64>{3000, 2000, 1000}));
}

struct file_failure_case {
    const char* name;
    // Because the failure is used up by the first call, these cases stop before the second file
    // has been touched.
    const char* failing;      // service failed once (hits the first file), or null
    EFI_STATUS failure;
    bool missing_second;      // the second file does not exist
    EFI_STATUS second_read;   // the second file's Read answer (0: reads normally)
    // All ones means no limit. 0 makes every read succeed without delivering a byte.
    u64 read_limit;
    EFI_STATUS result;
    std::string messages;
};

TEST_P(InitrdTest, FileFailuresFreeTheBlockAndCloseEverything) {
    const std::string failed = "EFI stub: ERROR: Failed to load initrd: ";
    // A read that succeeds with no bytes while some are still missing is turned into an
    // end-of-file error; otherwise the loop that continues short reads would never finish. Every
    // case prints its specific line first and then the final status, such as 0xe with the error
    // bit for not found.
    const file_failure_case cases[] = {
        {.name = "open", .failing = nullptr, .failure = 0, .missing_second = true, .second_read = 0,
         .read_limit = ~0ull, .result = EFI_NOT_FOUND,
         .messages = "EFI stub: ERROR: Failed to open file: dir\\b.img\n" + failed + "0x800000000000000e\n"},
        {.name = "info", .failing = "GetInfo", .failure = EFI_DEVICE_ERROR, .missing_second = false,
         .second_read = 0, .read_limit = ~0ull, .result = EFI_DEVICE_ERROR,
         .messages = "EFI stub: ERROR: Failed to get file info\n" + failed + "0x8000000000000007\n"},
        {.name = "read", .failing = nullptr, .failure = 0, .missing_second = false, .second_read = EFI_DEVICE_ERROR,
         .read_limit = ~0ull, .result = EFI_DEVICE_ERROR,
         .messages = "EFI stub: ERROR: Failed to read file\n" + failed + "0x8000000000000007\n"},
        {.name = "read makes no progress", .failing = nullptr, .failure = 0, .missing_second = false,
         .second_read = 0, .read_limit = 0, .result = EFI_END_OF_FILE,
         .messages = "EFI stub: ERROR: Failed to read file\n" + failed + "0x800000000000001f\n"},
        {.name = "volume", .failing = "OpenVolume", .failure = EFI_MEDIA_CHANGED, .missing_second = false,
         .second_read = 0, .read_limit = ~0ull, .result = EFI_MEDIA_CHANGED,
         .messages = "EFI stub: ERROR: Failed to open volume\n" + failed + "0x800000000000000d\n"},
        {.name = "pages", .failing = "AllocatePages", .failure = EFI_OUT_OF_RESOURCES, .missing_second = false,
         .second_read = 0, .read_limit = ~0ull, .result = EFI_OUT_OF_RESOURCES,
         .messages = "EFI stub: ERROR: Failed to allocate memory for files\n" + failed + "0x8000000000000009\n"},
    };
    for (const file_failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The slash in the second name is turned into a backslash, so the file is registered below
        // as "dir\\b.img".
        set_options(u"initrd=a.img initrd=dir/b.img");
        // The first file fills two pages. A failure at the second file therefore happens with a
        // block already held, which must be released.
        volume->files[u"a.img"] = bytes(6000, 'a');
        if (!c.missing_second) volume->files[u"dir\\b.img"] = bytes(6000, 'b');
        if (c.second_read != 0) volume->read_failures[u"dir\\b.img"] = c.second_read;
        volume->read_limit = c.read_limit;
        if (c.failing) fake::efi().fail_next(c.failing, c.failure);
        initrd_table* table = nullptr;
        EXPECT_EQ(efi_load_initrd(stub_image(), ALL_ONES, ALL_ONES, &table), c.result);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(pages_held(), 0u);
        // The root directory and each opened file must be closed on the error paths too.
        EXPECT_EQ(volume->open_count(), 0);
        EXPECT_EQ(console(), c.messages);
    }
}

TEST_P(InitrdTest, ImageDeviceWithoutFileSystemMeansNoInitrd) {
    set_options(u"initrd=a.img");
    // A new handle carries no protocols, so the volume cannot be reached from it. This prints an
    // error but counts as having no initrd, and the start goes on.
    image.DeviceHandle = fake::efi().new_handle();
    initrd_table* table = nullptr;
    EXPECT_EQ(efi_load_initrd(stub_image(), ALL_ONES, ALL_ONES, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
}

TEST_P(InitrdTest, OptionFilesRefuseMissingOutputs) {
    u64 value = 0;
    EXPECT_EQ(efi_load_option_files(stub_image(), u"initrd=", 14, ALL_ONES, ALL_ONES, nullptr, &value),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_option_files(stub_image(), u"initrd=", 14, ALL_ONES, ALL_ONES, &value, nullptr),
              EFI_INVALID_PARAMETER);
    // The output pointers are checked first, before any firmware service is used.
    EXPECT_TRUE(fake::efi().calls.empty());
}

// ---- text device paths ----

struct TextPathTest : InitrdTest {
    fake::efi_path_from_text* texts = nullptr;
    fake::efi_volume* other = nullptr;
    // Kept without an end node, so that further nodes can be appended to it.
    bytes volume_path;  // the other volume's device path

    void SetUp() override {
        // The base has to run first: it resets the firmware, which would drop the protocol and the
        // second volume if they had been added before.
        InitrdTest::SetUp();
        texts = &fake::make_path_from_text();
        fake::efi().add_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &texts->protocol);
        other = &fake::make_volume();
        volume_path = fake::device_path_node(1, 1, {0, 0x1f});  // a hardware node: PCI 1f.0
        bytes whole = volume_path;
        bytes end = fake::end_of_path();
        whole.insert(whole.end(), end.begin(), end.end());
        stored_paths.push_back(whole);
        EFI_HANDLE h = fake::efi().add_protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other->protocol);
        // The firmware keeps a bare pointer to these bytes, so they have to stay in place for as
        // long as the handle is in use.
        fake::efi().install(h, EFI_DEVICE_PATH_PROTOCOL_GUID, stored_paths.back().data());
    }
    // The text's device path: the other volume, then the given node, then the end.
    void known_text(const std::u16string& text, const bytes& node) {
        bytes path = volume_path;
        path.insert(path.end(), node.begin(), node.end());
        bytes end = fake::end_of_path();
        path.insert(path.end(), end.begin(), end.end());
        // Only registered texts convert to this path. For others the stub falls back to the
        // image's own volume.
        texts->paths[text] = path;
    }
    // Every SetUp call adds a path here, and a deque leaves its existing elements in place when it
    // grows at the end.
    std::deque<bytes> stored_paths;
};

TEST_P(TextPathTest, TextDevicePathNamesTheVolumeAndTheFile) {
    known_text(u"PciRoot(0)/Pci(1f,0)/efi/a.img", fake::file_path_node(u"\\efi/a.img"));
    // Slashes inside the node's text are turned round as well, but the leading backslash stays,
    // unlike in a name taken from the command line.
    other->files[u"\\efi\\a.img"] = text_bytes("from the other volume");
    volume->files[u"b.img"] = text_bytes("!");
    set_options(u"initrd=PciRoot(0)/Pci(1f,0)/efi/a.img initrd=b.img");
    initrd_table* table = nullptr;
    ASSERT_EQ(efi_load_initrd(stub_image(), ALL_ONES, ALL_ONES, &table), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(memory_at(table->base, table->size), text_bytes("from the other volume!"));
    EXPECT_EQ(other->opened, std::vector<std::u16string>{u"\\efi\\a.img"});
    EXPECT_EQ(volume->opened, std::vector<std::u16string>{u"b.img"}) << "unknown text: the image's volume";
    // Both values are offered to the converter, and only the first is known to it.
    EXPECT_EQ(texts->converted.size(), 2u);
    EXPECT_EQ(fake::efi().count("LocateProtocol"), 1) << "the protocol is looked up once";
}

TEST_P(TextPathTest, NodeOtherThanAFilePathIsRefused) {
    // The path leads to the other volume, but a vendor node follows where a file path node is
    // needed.
    known_text(u"odd", fake::device_path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, bytes(16, 0)));
    set_options(u"initrd=odd");
    initrd_table* table = nullptr;
    // An unusable path is an error; the stub does not fall back to the image's volume as it does
    // for a text that cannot be converted.
    EXPECT_EQ(efi_load_initrd(stub_image(), ALL_ONES, ALL_ONES, &table), EFI_LOAD_ERROR);
    EXPECT_EQ(console(),
              "EFI stub: WARNING: Unexpected device path node type: (4, 3)\n"
              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n");
}

TEST_P(TextPathTest, FilePathTextIsTakenFromInsideTheNodeAndAlwaysTerminated) {
    struct node_case {
        const char* name;
        bytes node;
        std::u16string opened;
    };
    // 300 units without a NUL: the name keeps 255 of them.
    std::u16string long_text(300, u'n');
    // The payload is the 600 bytes of text alone. With no NUL in it, the reader must stop at its
    // own limit and add the terminator itself.
    bytes long_payload(long_text.size() * 2);
    std::memcpy(long_payload.data(), long_text.data(), long_payload.size());
    // A node claiming less than its header: nothing of it is text.
    bytes short_node = fake::file_path_node(u"zzzz");
    // Byte 2 is the low byte of the node's length. A length of 2 is below the 4-byte header, and
    // subtracting the header from it without a check would wrap to a huge text size.
    short_node[2] = 2;
    const node_case cases[] = {
        {.name = "unterminated long text",
         .node = fake::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, long_payload),
         .opened = std::u16string(255, u'n')},
        {.name = "length below the header", .node = short_node, .opened = u""},
    };
    for (const node_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Must follow SetUp, which makes a new converter and rebuilds volume_path.
        known_text(u"t", c.node);
        set_options(u"initrd=t");
        initrd_table* table = nullptr;
        // Neither name exists on the other volume, so the open fails. The test is about the name
        // that was asked for, which the volume records even so.
        EXPECT_EQ(efi_load_initrd(stub_image(), ALL_ONES, ALL_ONES, &table), EFI_NOT_FOUND);
        // In the short case one name is still recorded, the empty one.
        EXPECT_EQ(other->opened, std::vector<std::u16string>{c.opened});
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, InitrdTest, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);
// The derived fixture is a suite of its own and needs its own instantiation; the tests written for
// InitrdTest are not repeated under it.
INSTANTIATE_TEST_SUITE_P(Widths, TextPathTest, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

}  // namespace

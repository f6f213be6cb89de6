// SMBIOS record and string lookups, the device-properties node and the OS announcement,
// against the fake firmware's SMBIOS and Apple protocols. The SMBIOS and device-properties
// cases run on both firmware widths; the OS announcement is made on 64-bit firmware only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/efi_smbios_apple.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_efi_periph.h"

namespace {

// The width comes in through the constructor, so that the fixed-width and the parameterised
// fixtures can share the helper below.
class AppleFirmwareOn : public fake::periph_firmware_test_on {
protected:
    explicit AppleFirmwareOn(fake::efi_width width) : periph_firmware_test_on(width), width(width) {}
    // The width is kept because the table-driven tests reset the firmware between cases and must
    // ask for the same width again.
    fake::efi_width width;

    // A System Information record whose Product Name is string number product_string.
    static fake::efi_smbios& system_information(const std::vector<std::string>& strings, u8 product_string) {
        fake::efi_smbios& smbios = fake::make_smbios();
        // With a record of another type in front, a search that simply took the first record would
        // be caught.
        smbios.add(0, {1, 2, 0, 3}, {"BIOS vendor"});  // a BIOS Information record first
        // Offset 4 Manufacturer, 5 Product Name, 6 Version, 7 Serial Number.
        smbios.add(SMBIOS_TYPE_SYSTEM_INFORMATION, {1, product_string, 0, 0}, strings);
        fw().add_protocol(EFI_SMBIOS_PROTOCOL_GUID, &smbios.protocol);
        return smbios;
    }
};

class AppleFirmware : public AppleFirmwareOn {
protected:
    AppleFirmware() : AppleFirmwareOn(fake::efi_width::x64) {}
};

// On both widths: the 64-bit fake firmware and the same behind its IA32 view.
class AppleFirmwareWidths : public AppleFirmwareOn, public ::testing::WithParamInterface<fake::efi_width> {
protected:
    // GetParam() is static and gtest sets the parameter before it constructs the fixture, so it
    // may be used here although the WithParamInterface base is constructed after AppleFirmwareOn.
    AppleFirmwareWidths() : AppleFirmwareOn(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Widths, AppleFirmwareWidths, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

TEST_P(AppleFirmwareWidths, SmbiosStringsAreNumberedFromOne) {
    system_information({"Apple Inc.", "MacBookPro16,4"}, 2);
    const EFI_SMBIOS_TABLE_HEADER* record = efi_smbios_find_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Type, SMBIOS_TYPE_SYSTEM_INFORMATION);
    // No record of type 17 was added, so the search has to stop at the end of the table and return
    // null.
    EXPECT_EQ(efi_smbios_find_record(17), nullptr);

    // Valid numbers run from 1 to 2 here. 0 is the mark for no string, and 3 and 200 lie past the
    // end of the string set.
    struct {
        u8 number;
        const char* text;  // null: no string
    } cases[] = {{0, nullptr}, {1, "Apple Inc."}, {2, "MacBookPro16,4"}, {3, nullptr}, {200, nullptr}};
    for (auto& c : cases) {
        // The function takes the address of the number, as a caller would point at the field
        // inside the record.
        const char* s = efi_smbios_string(record, &c.number);
        if (c.text)
            EXPECT_STREQ(s, c.text) << int(c.number);
        else
            EXPECT_EQ(s, nullptr) << int(c.number);
    }
    u8 one = 1;
    // A null record is accepted and yields no string, so the result of a failed record search can
    // be passed straight on.
    EXPECT_EQ(efi_smbios_string(nullptr, &one), nullptr);
}

TEST_P(AppleFirmwareWidths, NoSmbiosProtocolGivesNoRecord) {
    EXPECT_EQ(efi_smbios_find_record(SMBIOS_TYPE_SYSTEM_INFORMATION), nullptr);
}

// ---- Device properties ----------------------------------------------------------------------

TEST_P(AppleFirmwareWidths, PropertiesAreCopiedIntoANodeAfterTheChain) {
    // 16 zero bytes make one node header without data. Its zero next field marks it as the end of
    // the chain.
    alignas(8) u8 loader_node[16] = {};
    auto* existing = reinterpret_cast<boot_data_node*>(loader_node);
    existing->type = 0x10;
    // The chain is linked by plain 64-bit addresses, not by pointers, hence the conversion.
    page.hdr.boot_data_head = u64(uptr(existing));

    fake::efi_apple_properties& props = fake::make_apple_properties();
    props.data = {{'p', 'r', 'o', 'p', 's', 1, 2, 3}};
    fw().add_protocol(APPLE_DEVICE_PROPERTIES_GUID, &props.protocol);
    efi_retrieve_apple_properties(&page);

    // The new node must be reached through the loader's node; replacing the head would lose what
    // the loader passed.
    boot_data_node* node = boot_data_next(*existing);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->next, 0u);
    EXPECT_EQ(node->type, NODE_APPLE_PROPERTIES);
    EXPECT_EQ(node->length, 8u);
    EXPECT_EQ(0, std::memcmp(node->data, props.data.back().data(), 8));
    ASSERT_EQ(fw().pool.count(node), 1u);
    // The block holds the 16-byte node header and the 8 property bytes, 24 in all.
    EXPECT_EQ(fw().pool[node].size, 8u + 16u);
    EXPECT_EQ(fw().pool[node].type, EfiLoaderData);
    // The node is the one block left. It must stay allocated because the chain in the page now
    // points to it.
    EXPECT_EQ(fw().pool.size(), 1u);
    EXPECT_TRUE(console().empty());
}

TEST_P(AppleFirmwareWidths, GrowingPropertiesAreFetchedAgainUntilTheyFit) {
    fake::efi_apple_properties& props = fake::make_apple_properties();
    // Each call is answered from the next element, so the properties seem to grow between calls:
    // 10, 20, 30 and then 30 bytes.
    props.data = {std::vector<u8>(10, 1), std::vector<u8>(20, 2), std::vector<u8>(30, 3), std::vector<u8>(30, 4)};
    fw().add_protocol(APPLE_DEVICE_PROPERTIES_GUID, &props.protocol);
    efi_retrieve_apple_properties(&page);

    // These are the capacities offered: the probe with 0 learns 10, the try with 10 learns 20, the
    // try with 20 learns 30, and 30 fits.
    EXPECT_EQ(props.buffer_sizes, (std::vector<u32>{0, 10, 20, 30}));
    boot_data_node* node = boot_data_first(page);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->length, 30u);
    // The fill value 4 belongs to the fourth answer, which shows that the data comes from the last
    // call.
    EXPECT_EQ(node->data[29], 4);
    EXPECT_EQ(fw().pool.size(), 1u);  // the buffers that were too small are returned
}

TEST_P(AppleFirmwareWidths, NodeNeverClaimsMoreThanItsAllocation) {
    fake::efi_apple_properties& props = fake::make_apple_properties();
    props.data = {std::vector<u8>(16, 1)};
    // The probe asks for 16 bytes; the fetch then fails and claims 4096. A node is still linked,
    // but its length must be the 16 bytes allocated for it, or a reader would run past the block.
    props.forced = {{EFI_BUFFER_TOO_SMALL, 16}, {EFI_DEVICE_ERROR, 4096}};
    fw().add_protocol(APPLE_DEVICE_PROPERTIES_GUID, &props.protocol);
    efi_retrieve_apple_properties(&page);
    boot_data_node* node = boot_data_first(page);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->length, 16u);
    EXPECT_EQ(fw().pool[node].size, 16u + 16u);
}

TEST_P(AppleFirmwareWidths, PropertiesStepEndsQuietlyOrWithItsMessage) {
    struct {
        const char* name;
        bool installed;
        u64 version;
        u32 first_size;
        bool allocation_fails;
        const char* message;
    } cases[] = {
        {.name = "no protocol", .installed = false, .version = 0x10000, .first_size = 8, .allocation_fails = false,
         .message = ""},
        {.name = "version", .installed = true, .version = 0x20000, .first_size = 8, .allocation_fails = false,
         .message = "EFI stub: ERROR: Unsupported properties proto version\n"},
        {.name = "empty", .installed = true, .version = 0x10000, .first_size = 0, .allocation_fails = false,
         .message = ""},
        {.name = "allocation", .installed = true, .version = 0x10000, .first_size = 8, .allocation_fails = true,
         .message = "EFI stub: ERROR: Failed to allocate memory for 'properties'\n"},
    };
    for (auto& c : cases) {
        // Firmware, peripherals and page are all set back for each case, so that no pool block,
        // console text or chain head is carried over from the case before.
        fake::efi_reset(width);
        fake::periph_reset();
        page = {};
        fake::efi_apple_properties& props = fake::make_apple_properties(c.version);
        // A first_size of 0 gives a single empty answer: the protocol is there but has no
        // properties, which is not an error.
        props.data = {std::vector<u8>(c.first_size, 7)};
        if (c.installed) fw().add_protocol(APPLE_DEVICE_PROPERTIES_GUID, &props.protocol);
        if (c.allocation_fails) fw().fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);
        efi_retrieve_apple_properties(&page);
        SCOPED_TRACE(c.name);
        // All four cases leave the chain empty, whether the step ends quietly or with a message.
        EXPECT_EQ(page.hdr.boot_data_head, 0u);
        EXPECT_EQ(console(), c.message);
        EXPECT_TRUE(fw().pool.empty());
    }
}

// ---- The OS announcement -------------------------------------------------------------------

struct set_os_case {
    const char* product;
    u8 product_string;
    // The version decides what is sent: 0 sends nothing, 1 the OS version only, 2 the vendor and
    // then the OS version.
    u64 version;
    std::vector<std::string> calls;
    bool located;  // apple_set_os is looked up at all
};

// The first three rows vary the protocol version on listed models. The last three never get that
// far: a model that is not listed, string number 0, and string number 3 in a record of two
// strings.
const set_os_case set_os_cases[] = {
    {.product = "MacBookPro16,4", .product_string = 2, .version = 1, .calls = {"version=Mac OS X 10.9"}, .located = true},
    {.product = "MacBookPro11,3", .product_string = 2, .version = 2,
     .calls = {"vendor=Apple Inc.", "version=Mac OS X 10.9"}, .located = true},
    {.product = "MacBookPro15,1", .product_string = 2, .version = 0, .calls = {}, .located = true},
    {.product = "MacBookPro16,2", .product_string = 2, .version = 2, .calls = {}, .located = false},
    {.product = "MacBookPro16,4", .product_string = 0, .version = 2, .calls = {}, .located = false},
    {.product = "MacBookPro16,4", .product_string = 3, .version = 2, .calls = {}, .located = false},
};

TEST_F(AppleFirmware, ListedModelsAnnounceVendorThenVersion) {
    for (const set_os_case& c : set_os_cases) {
        fake::efi_reset(width);
        fake::periph_reset();
        system_information({"Apple Inc.", c.product}, c.product_string);
        fake::efi_apple_set_os& set_os = fake::make_apple_set_os(c.version);
        // The protocol is installed in every case, so an empty call list comes from the model or
        // version check and not from a missing protocol.
        fw().add_protocol(APPLE_SET_OS_GUID, &set_os.protocol);
        efi_apple_set_os_quirk();
        SCOPED_TRACE(std::string(c.product) + " v" + std::to_string(c.version));
        EXPECT_EQ(set_os.calls, c.calls);
        EXPECT_EQ(fw().count("LocateProtocol"), c.located ? 2 : 1);  // SMBIOS, then apple_set_os
        EXPECT_TRUE(console().empty());
    }
}

TEST_F(AppleFirmware, EveryListedModelIsRecognised) {
    for (const char* model : apple_set_os_models) {
        fake::efi_reset(width);
        fake::periph_reset();
        system_information({"Apple Inc.", model}, 2);
        // At version 1 exactly one call is made for a recognised model, so the size of the list
        // shows recognition.
        fake::efi_apple_set_os& set_os = fake::make_apple_set_os(1);
        fw().add_protocol(APPLE_SET_OS_GUID, &set_os.protocol);
        efi_apple_set_os_quirk();
        EXPECT_EQ(set_os.calls.size(), 1u) << model;
    }
    // Entries 0 and 7 are fixed by value, since the loop above takes its models from the same list
    // that the stub uses and could not notice a wrong name.
    EXPECT_STREQ(apple_set_os_models[0], "MacBookPro11,3");
    EXPECT_STREQ(apple_set_os_models[7], "MacBookPro16,4");
}

TEST_F(AppleFirmware, FailedAnnouncementsAreReportedAndTheVersionStillSent) {
    system_information({"Apple Inc.", "MacBookPro14,3"}, 2);
    fake::efi_apple_set_os& set_os = fake::make_apple_set_os(2);
    set_os.vendor_status = EFI_UNSUPPORTED;
    set_os.version_status = EFI_DEVICE_ERROR;
    fw().add_protocol(APPLE_SET_OS_GUID, &set_os.protocol);
    efi_apple_set_os_quirk();
    // The refused vendor call does not end the sequence; the version call follows it, and each
    // failure gets its own line below.
    EXPECT_EQ(set_os.calls, (std::vector<std::string>{"vendor=Apple Inc.", "version=Mac OS X 10.9"}));
    EXPECT_EQ(console(),
              "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\n"
              "EFI stub: ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

// Kernel memory protection against a fake memory-attribute protocol and a fake DXE services
// table: the page widening, which route is taken, the calls each route makes, and how their
// failures are reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi_stub/efi_protect.h"
#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_efi.h"

namespace {

struct attribute_call {
    bool set;  // SetMemoryAttributes, else ClearMemoryAttributes
    u64 base, length, attributes;
    bool operator==(const attribute_call&) const = default;
};

struct protection_firmware {
    // Memory-attribute protocol.
    std::vector<attribute_call> attribute_calls;
    EFI_STATUS set_status = EFI_SUCCESS, clear_status = EFI_SUCCESS;
    // DXE services: the memory-space descriptors, and the SetMemorySpaceAttributes calls.
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> descriptors;
    std::vector<u64> descriptor_queries;
    std::vector<attribute_call> space_calls;
    EFI_STATUS set_space_status = EFI_SUCCESS;
    bool answer_empty = false;  // every query answers a descriptor of length 0 at the address
};
protection_firmware* active;

EFI_STATUS EFIAPI fake_set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, u64 length, u64 a) {
    active->attribute_calls.push_back({true, base, length, a});
    return active->set_status;
}
EFI_STATUS EFIAPI fake_clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, u64 length, u64 a) {
    active->attribute_calls.push_back({false, base, length, a});
    return active->clear_status;
}
EFI_STATUS EFIAPI fake_get_descriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) {
    active->descriptor_queries.push_back(address);
    if (active->answer_empty) {
        *out = {};
        out->BaseAddress = address;
        out->GcdMemoryType = EfiGcdMemoryTypeSystemMemory;
        return EFI_SUCCESS;
    }
    for (const auto& d : active->descriptors)
        if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) {
            *out = d;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI fake_set_space_attributes(EFI_PHYSICAL_ADDRESS base, u64 length, u64 attributes) {
    active->space_calls.push_back({true, base, length, attributes});
    return active->set_space_status;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor(u64 base, u64 length, EFI_GCD_MEMORY_TYPE type, u64 attributes) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = {};
    d.BaseAddress = base;
    d.Length = length;
    d.GcdMemoryType = type;
    d.Attributes = attributes;
    return d;
}

// On both widths: the 64-bit fake firmware and the same behind its IA32 view.
class EfiProtect : public ::testing::TestWithParam<fake::efi_width> {
protected:
    fake::efi_firmware& fw = fake::efi_reset(GetParam());
    protection_firmware state;
    EFI_MEMORY_ATTRIBUTE_PROTOCOL attribute_protocol = {};
    EFI_DXE_SERVICES dxe = {};

    EfiProtect() {
        active = &state;
        attribute_protocol.SetMemoryAttributes = fake_set_attributes;
        attribute_protocol.ClearMemoryAttributes = fake_clear_attributes;
        dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
        dxe.GetMemorySpaceDescriptor = fake_get_descriptor;
        dxe.SetMemorySpaceAttributes = fake_set_space_attributes;
    }
    ~EfiProtect() override { active = nullptr; }
    void use_attribute_protocol() {
        efi_memory_attribute = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(
            fake::efi_stub_interface(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attribute_protocol));
    }
    void use_dxe_services() {
        efi_dxe_services = static_cast<EFI_DXE_SERVICES*>(fake::efi_stub_interface(DXE_SERVICES_TABLE_GUID, &dxe));
    }
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiProtect, ::testing::Values(fake::efi_width::x64, fake::efi_width::ia32),
                         fake::efi_width_name<::testing::TestParamInfo<fake::efi_width>>);

TEST_P(EfiProtect, AttributeProtocolMakesWholePagesReadOnlyAndExecutable) {
    struct {
        u64 start, size, base, length;
    } cases[] = {
        {.start = 0x10800, .size = 0x1000, .base = 0x10000, .length = 0x2000},
        {.start = 0x1000000, .size = 0x1a00000, .base = 0x1000000, .length = 0x1a00000},
        {.start = 0x5000, .size = 1, .base = 0x5000, .length = 0x1000},
    };
    use_attribute_protocol();
    use_dxe_services();  // never used while the protocol exists
    for (const auto& c : cases) {
        state.attribute_calls.clear();
        EXPECT_EQ(efi_protect_code_range(c.start, c.size), EFI_SUCCESS);
        std::vector<attribute_call> expected = {{true, c.base, c.length, EFI_MEMORY_RO},
                                                {false, c.base, c.length, EFI_MEMORY_XP}};
        EXPECT_EQ(state.attribute_calls, expected) << std::hex << c.start;
    }
    EXPECT_TRUE(state.descriptor_queries.empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiProtect, AttributeProtocolFailuresAreReturnedWithTheirWarning) {
    struct {
        EFI_STATUS set_status, clear_status;
        size_t calls;
        const char* message;
        EFI_STATUS result;
    } cases[] = {
        {.set_status = EFI_ACCESS_DENIED, .clear_status = EFI_SUCCESS, .calls = 1,
         .message = "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n", .result = EFI_ACCESS_DENIED},
        {.set_status = EFI_SUCCESS, .clear_status = EFI_UNSUPPORTED, .calls = 2,
         .message = "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n", .result = EFI_UNSUPPORTED},
    };
    use_attribute_protocol();
    use_dxe_services();
    for (const auto& c : cases) {
        fw.output_calls.clear();
        state.attribute_calls.clear();
        state.set_status = c.set_status;
        state.clear_status = c.clear_status;
        EXPECT_EQ(efi_protect_code_range(0x200000, 0x3000), c.result);
        EXPECT_EQ(state.attribute_calls.size(), c.calls);
        EXPECT_EQ(fw.console_text(), c.message);
        // The DXE route is no fallback for a failing protocol.
        EXPECT_TRUE(state.descriptor_queries.empty());
        EXPECT_TRUE(state.space_calls.empty());
    }
}

TEST_P(EfiProtect, DxeRouteUnprotectsOnlyProtectedSystemMemoryInsideTheWidenedRange) {
    use_dxe_services();
    // Three descriptors over [0x100800, 0x104800): reserved, system memory with XP (starting
    // below the range's first page), system memory without RO or XP.
    state.descriptors = {
        descriptor(0x0f0000, 0x11000, EfiGcdMemoryTypeReserved, EFI_MEMORY_XP),
        descriptor(0x101000, 0x2000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP | EFI_MEMORY_WB),
        descriptor(0x103000, 0x10000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB),
    };
    EXPECT_EQ(efi_protect_code_range(0x100800, 0x4000), EFI_SUCCESS);
    EXPECT_EQ(state.descriptor_queries, (std::vector<u64>{0x100800, 0x101000, 0x103000}));
    EXPECT_EQ(state.space_calls, (std::vector<attribute_call>{{true, 0x101000, 0x2000, EFI_MEMORY_WB}}));

    // A read-only descriptor that starts below the range and ends beyond it: the call covers
    // exactly the page-widened range.
    state = {};
    state.descriptors = {descriptor(0x0, 0x1000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_RO)};
    EXPECT_EQ(efi_protect_code_range(0x200010, 0x1ff0), EFI_SUCCESS);
    EXPECT_EQ(state.space_calls, (std::vector<attribute_call>{{true, 0x200000, 0x2000, EFI_MEMORY_WB}}));
    EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiProtect, DxeRouteFailuresEndTheWalkButNotTheCaller) {
    use_dxe_services();
    // SetMemorySpaceAttributes fails on the first piece: warned, the second piece is left alone.
    state.descriptors = {descriptor(0x400000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP),
                         descriptor(0x401000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP)};
    state.set_space_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(efi_protect_code_range(0x400000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(state.space_calls.size(), 1u);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Unable to unprotect memory range [00400000,00401000]: 800000000000000f\r\n");

    // No descriptor for the second page: the walk stops quietly there.
    state = {};
    fw.output_calls.clear();
    state.descriptors = {descriptor(0x400000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_RO)};
    EXPECT_EQ(efi_protect_code_range(0x400000, 0x3000), EFI_SUCCESS);
    EXPECT_EQ(state.descriptor_queries, (std::vector<u64>{0x400000, 0x401000}));
    EXPECT_EQ(state.space_calls.size(), 1u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiProtect, EmptyDescriptorEndsTheWalk) {
    // A descriptor that does not reach past the address asked for would otherwise have the
    // same address queried for ever.
    use_dxe_services();
    state.answer_empty = true;
    EXPECT_EQ(efi_protect_code_range(0x400000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(state.descriptor_queries, (std::vector<u64>{0x400000}));
    EXPECT_TRUE(state.space_calls.empty());
}

TEST_P(EfiProtect, NeitherInterfaceDoesNothing) {
    EXPECT_EQ(efi_protect_code_range(0x1000000, 0x1a00000), EFI_SUCCESS);
    EXPECT_TRUE(state.attribute_calls.empty());
    EXPECT_TRUE(state.descriptor_queries.empty());
    EXPECT_TRUE(fw.calls.empty());
}

}  // namespace

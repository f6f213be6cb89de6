// The SEV guest interface of a build without encrypted-guest support: a machine without SEV,
// or an SEV-capable host that is not itself a guest, passes; an encrypted guest stops.
#include <gtest/gtest.h>

#include <memory>

#include "boot/coco/sev.h"
#include "tests/fakes/fake_hw.h"

namespace {

struct SevPrepareGuest : ::testing::Test {
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();
    void SetUp() override {
        fake::reset();
        guest_sev_status = 0;
        page->cc_blob_location = 0x12345678;
    }
    void TearDown() override {
        guest_sev_status = 0;
        fake::reset();
    }
};

TEST_F(SevPrepareGuest, MachinesWithoutAnEncryptedGuestPass) {
    struct machine_case {
        const char* name;
        u32 highest_extended_leaf;
        u32 leaf_8000001f_eax;
        bool has_status_msr;
    } cases[] = {
        // The MSR is not set up where it must not be read: a read would fail the test.
        {.name = "highest extended leaf 0x8000001e", .highest_extended_leaf = 0x8000001e, .leaf_8000001f_eax = 0, .has_status_msr = false},
        {.name = "no SEV in CPUID", .highest_extended_leaf = 0x80000021, .leaf_8000001f_eax = 0x1, .has_status_msr = false},
        {.name = "SEV-capable host", .highest_extended_leaf = 0x80000021, .leaf_8000001f_eax = 0x1000f, .has_status_msr = true},
    };
    for (const machine_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::current().set_cpuid(0x80000000, 0, {c.highest_extended_leaf, 0, 0, 0});
        fake::current().set_cpuid(0x8000001f, 0, {c.leaf_8000001f_eax, 0x2f, 0, 0});
        if (c.has_status_msr) fake::current().msrs[MSR_SEV_STATUS] = 0;
        page->cc_blob_location = 0x12345678;
        sev_prepare_guest(page.get());
        EXPECT_EQ(u32(page->cc_blob_location), 0u);
        EXPECT_EQ(guest_sev_status, 0u);
        EXPECT_EQ(cbit_mask, 0u);
    }
}

TEST_F(SevPrepareGuest, AnEncryptedGuestStops) {
    fake::current().set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
    fake::current().set_cpuid(0x8000001f, 0, {0x1000f, 0x2f, 0, 0});
    fake::current().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV;
    EXPECT_THROW(sev_prepare_guest(page.get()), fake::halted);
}

}  // namespace

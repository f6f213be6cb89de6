// The SEV status queries and the SEV guest set-up on plain fakes: a machine without SEV, or an
// SEV-capable host that is not itself a guest, is left alone; an SEV guest is recorded.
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

// An SEV guest (without SEV-ES) is served: its status and encryption bit are recorded.
TEST_F(SevPrepareGuest, AnEncryptedGuestGetsItsEncryptionBit) {
    fake::current().set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
    fake::current().set_cpuid(0x8000001f, 0, {0x1000f, 0x2f, 0, 0});
    fake::current().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV;
    sev_prepare_guest(page.get());
    EXPECT_EQ(guest_sev_status, SEV_STATUS_SEV);
    EXPECT_EQ(cbit_mask, u64(1) << 0x2f);
    EXPECT_EQ(u32(page->cc_blob_location), 0u);
    cbit_mask = 0;
}

// A machine whose CPUID reports SEV, with the given SEV_STATUS value.
void set_up_sev_machine(u64 status) {
    fake::current().set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
    fake::current().set_cpuid(0x8000001f, 0, {0x1000f, 0x2f, 0, 0});
    fake::current().msrs[MSR_SEV_STATUS] = status;
}

TEST(SevStatus, QueryReadsTheMsrOnlyWhenCpuidReportsSev) {
    struct {
        const char* name;
        u32 highest_extended_leaf;
        u32 leaf_8000001f_eax;
    } cases[] = {
        // No MSR is set up: reading it would fail the test.
        {.name = "highest extended leaf 0x8000001e", .highest_extended_leaf = 0x8000001e, .leaf_8000001f_eax = 0x1000f},
        {.name = "no SEV bit", .highest_extended_leaf = 0x80000021, .leaf_8000001f_eax = 0x1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::current().set_cpuid(0x80000000, 0, {c.highest_extended_leaf, 0, 0, 0});
        fake::current().set_cpuid(0x8000001f, 0, {c.leaf_8000001f_eax, 0x2f, 0, 0});
        EXPECT_EQ(sev_status_query(), 0u);
    }
    fake::reset();
    set_up_sev_machine(0x800000000000000full);
    EXPECT_EQ(sev_status_query(), 0x800000000000000full);
    fake::reset();
}

TEST(SevStatus, UnsupportedBitsCountOnlyUnderSevSnp) {
    struct {
        u64 status, unsupported;
    } cases[] = {
        {.status = 0x7 | 0x8, .unsupported = 0x8},
        {.status = 0x3 | 0x8, .unsupported = 0},  // SEV-ES without SEV-SNP refuses nothing
        {.status = 0x824387, .unsupported = 0},
        {.status = 0x824387 | (u64(1) << 63) | (u64(1) << 3), .unsupported = (u64(1) << 63) | (u64(1) << 3)},
        {.status = 0x4 | 0x10 | 0x40, .unsupported = 0x50},
        {.status = 0, .unsupported = 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sev_status_unsupported_bits(c.status), c.unsupported) << std::hex << c.status;
}

TEST(SnpGuestPresent, NoAnswerIsKeptUntilSevSnpIsFound) {
    fake::reset();
    snp_presence_cached = 0;
    set_up_sev_machine(SEV_STATUS_SEV | SEV_STATUS_SEV_ES);
    EXPECT_FALSE(snp_guest_present());
    EXPECT_FALSE(snp_guest_present());
    EXPECT_EQ(snp_presence_cached, 0u);
    EXPECT_EQ(svsm_vmpl, 0u);
    EXPECT_EQ(svsm_calling_area_address, 0u);

    fake::current().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
    EXPECT_TRUE(snp_guest_present());
    EXPECT_EQ(snp_presence_cached, 1u);
    // Once found, the processor is not asked again.
    fake::reset();
    EXPECT_TRUE(snp_guest_present());
    snp_presence_cached = 0;
}

// Under an SVSM found only through the CPUID table, the calling area comes from its MSR.
TEST(SnpGuestPresent, SvsmFlaggedInCpuidIsTakenFromItsMsr) {
    struct {
        const char* name;
        u32 leaf_8000001f_eax;
        u8 vmpl_before;
        bool reads_msr;
    } cases[] = {
        {.name = "SVSM bit, no VMPL yet", .leaf_8000001f_eax = 0x1000f | CPUID_8000001F_EAX_SVSM_PRESENT, .vmpl_before = 0, .reads_msr = true},
        {.name = "no SVSM bit", .leaf_8000001f_eax = 0x1000f, .vmpl_before = 0, .reads_msr = false},
        {.name = "VMPL already known", .leaf_8000001f_eax = 0x1000f | CPUID_8000001F_EAX_SVSM_PRESENT, .vmpl_before = 2, .reads_msr = false},
    };
    alignas(4096) static u8 area[4096];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        snp_presence_cached = 0;
        svsm_vmpl = c.vmpl_before;
        svsm_calling_area_address = 0;
        active_svsm_calling_area = nullptr;
        fake::current().set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
        fake::current().set_cpuid(0x8000001f, 0, {c.leaf_8000001f_eax, 0x2f, 0, 0});
        fake::current().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
        // The MSR exists only where it may be read: another read fails the test.
        if (c.reads_msr) {
            fake::current().msrs[MSR_SVSM_CALLING_AREA] = 0x7f000;
            fake::current().map_phys(0x7f000, area, sizeof area);
        }
        EXPECT_TRUE(snp_guest_present());
        EXPECT_EQ(svsm_vmpl, c.reads_msr ? SVSM_VMPL_UNKNOWN : c.vmpl_before);
        EXPECT_EQ(svsm_calling_area_address, c.reads_msr ? 0x7f000u : 0u);
        EXPECT_EQ(static_cast<void*>(active_svsm_calling_area), c.reads_msr ? static_cast<void*>(area) : nullptr);
    }
    snp_presence_cached = 0;
    svsm_vmpl = 0;
    svsm_calling_area_address = 0;
    active_svsm_calling_area = nullptr;
    fake::reset();
}

}  // namespace

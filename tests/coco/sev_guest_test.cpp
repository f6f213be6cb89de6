// The SEV guest set-up on the fake SEV machine, for every guest kind: what it records when the
// platform keeps its promises, and the exact termination pair or halt message of every broken
// one. Also the refusal of unsupported SEV-SNP features and the encryption-bit check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/coco/sev_cpuid.h"
#include "boot/core/console.h"
#include "boot/placement/idt.h"
#include "tests/fakes/fake_sev.h"

namespace {

using fake::guest_kind;
using fake::sev_machine;
using fake::termination;

// The encryption bit the fake machine reports unless a test moves it. Every SEV kind below must
// end with cbit_mask equal to this value, while a guest without SEV keeps 0.
constexpr u64 CBIT_51 = u64(1) << 51;
// A status value is a set of bits that build on each other: SEV alone, then SEV with SEV-ES (0x3
// in the cases below), then all three for SEV-SNP.
constexpr u64 SNP_STATUS = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;

// A termination asked for through the MSR protocol carries a reason set and code but no detail
// bits, hence the 0 and the false. The GHCB road is the one that fills them, as in {0, 2, 0x8,
// true} further down.
termination msr_stop(termination_reason r) { return {r.set, r.code, 0, false}; }

// The MSR-protocol requests besides the early handler's CPUID requests.
std::vector<u64> requests_other_than_cpuid(const sev_machine& sev) {
    // The comparison masks each request down to its code field, because a CPUID request also
    // carries the leaf and register in its upper bits and would not equal the bare code. The
    // remaining requests keep their order, so a test can check the sequence as well as the set.
    std::vector<u64> requests;
    for (u64 r : sev.msr_requests)
        if ((r & GHCBINFO_CODE_MASK) != GHCBINFO_CPUID_REQUEST) requests.push_back(r);
    return requests;
}

// Fixture for the whole file. The set-up writes its results to globals and to the boot page, so
// each test starts from a reset fake machine, a zeroed page and an empty serial record. Tests that
// loop over cases must renew the page and any accumulated record themselves, since SetUp runs once
// per test and not once per case.
struct SevGuest : ::testing::Test {
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();
    fake::uart serial;

    void SetUp() override {
        fake::reset();
        // The port has to be attached after the reset and before serial_port_init, which programs
        // it. The record is then cleared so that log() holds nothing from the initialisation.
        fake::current().attach(SERIAL_PORT_FIRST, 8, &serial);
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        serial.sent.clear();
    }
    void TearDown() override {
        // The console is a global that outlives the fixture. It is emptied, and the fake machine
        // that was given the address of serial is reset, while that member still exists.
        console = {};
        fake::reset();
    }
    // Returns what was printed with the carriage returns removed, so expected messages can be
    // written with plain \n line ends.
    std::string log() const {
        std::string text;
        for (char ch : serial.sent)
            if (ch != '\r') text += ch;
        return text;
    }
    // The legacy road: the first interrupt table's #VC handler is in place.
    void run_legacy() {
        // The order matters: under SEV-ES a CPUID instruction raises #VC, and sev_prepare_guest
        // executes CPUID, so the handler must be installed first. The EFI road is tested by
        // calling sev_prepare_guest directly.
        boot_idt_install_early();
        sev_prepare_guest(page.get());
    }
};

// ---- the promises kept -------------------------------------------------------------------

TEST_F(SevGuest, EachGuestKindIsRecordedAsItIs) {
    // One guest kind and everything the set-up must leave behind for it. msr_requests is the exact
    // ordered list without CPUID requests: 0x002 asks for the protocol versions and 0x080 for the
    // hypervisor's features.
    struct kind_case {
        guest_kind kind;
        bool with_blob;
        u64 status, cbit;
        u16 protocol;
        std::vector<u64> msr_requests;
        size_t rmpadjusts;
        u8 vmpl;
    };
    const kind_case cases[] = {
        {.kind = guest_kind::none, .with_blob = false, .status = 0, .cbit = 0, .protocol = 0, .msr_requests = {}, .rmpadjusts = 0, .vmpl = 0},
        {.kind = guest_kind::sev, .with_blob = false, .status = SEV_STATUS_SEV, .cbit = CBIT_51, .protocol = 0, .msr_requests = {}, .rmpadjusts = 0, .vmpl = 0},
        // SEV-ES: the version is negotiated; no feature request, no RMPADJUST.
        {.kind = guest_kind::sev_es, .with_blob = false, .status = 0x3, .cbit = CBIT_51, .protocol = 2, .msr_requests = {0x002}, .rmpadjusts = 0, .vmpl = 0},
        {.kind = guest_kind::sev_snp, .with_blob = true, .status = SNP_STATUS, .cbit = CBIT_51, .protocol = 2, .msr_requests = {0x002, 0x080}, .rmpadjusts = 2, .vmpl = 0},
        {.kind = guest_kind::sev_snp_svsm, .with_blob = true, .status = SNP_STATUS, .cbit = CBIT_51, .protocol = 2, .msr_requests = {0x002, 0x080}, .rmpadjusts = 2, .vmpl = 2},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(fake::guest_kind_name(c.kind));
        sev_machine sev(c.kind);
        // The list belongs to the fake machine, which lives on through the loop. Without the
        // clearing, the two entries of the SEV-SNP case would be counted again in the SVSM case.
        fake::current().rmpadjusts.clear();
        page = std::make_unique<boot_info_page>();
        // A stale value stands in the field before the set-up runs. Guests without a blob must end
        // with 0 there, which shows that the field is overwritten and not merely left alone.
        page->cc_blob_location = 0x12345678;
        if (c.with_blob) sev.publish_cc_blob(page.get());
        run_legacy();
        EXPECT_FALSE(sev.terminated.has_value());
        EXPECT_EQ(guest_sev_status, c.status);
        EXPECT_EQ(cbit_mask, c.cbit);
        EXPECT_EQ(ghcb_protocol_version, c.protocol);
        EXPECT_EQ(requests_other_than_cpuid(sev), c.msr_requests);
        EXPECT_EQ(fake::current().rmpadjusts.size(), c.rmpadjusts);
        EXPECT_EQ(svsm_vmpl, c.vmpl);
        EXPECT_EQ(u32(page->cc_blob_location), c.with_blob ? u32(sev_machine::BLOB_ADDRESS) : 0u);
        EXPECT_EQ(snp_cpuid_copy.count, c.with_blob ? sev.cpuid_table().count : 0u);
        // Under SEV-ES every CPUID went through the early handler.
        EXPECT_EQ(sev.handler_calls > 0, sev.traps_cpuid());
        // With an SVSM the calling area named by the secrets page must be recorded both as an
        // address and as a usable pointer. The lookup of leaf 0x8000001f must then report the
        // SVSM's presence in EAX; ASSERT is used because q means nothing if the lookup fails.
        if (c.kind == guest_kind::sev_snp_svsm) {
            EXPECT_EQ(svsm_calling_area_address, sev_machine::CALLING_AREA_ADDRESS);
            EXPECT_EQ(static_cast<void*>(active_svsm_calling_area), static_cast<void*>(sev.records->calling_area));
            cpuid_query q = {.leaf = 0x8000001f, .subleaf = 0, .eax = 0, .ebx = 0, .ecx = 0, .edx = 0};
            ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
            EXPECT_NE(q.eax & CPUID_8000001F_EAX_SVSM_PRESENT, 0u);
        }
    }
}

TEST_F(SevGuest, TheProtocolVersionIsTheHighestBothSpeak) {
    // The guest speaks versions 1 and 2, so the result is the smaller of 2 and the hypervisor's
    // maximum. A range of 2 to 5 gives 2, 1 to 1 gives 1, and a minimum of 0 does no harm. Ranges
    // with no common version are among the broken promises below.
    struct { u16 min, max, version; } cases[] = {{1, 1, 1}, {2, 5, 2}, {1, 2, 2}, {0, 7, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        sev_machine sev(guest_kind::sev_es);
        sev.protocol_min = c.min;
        sev.protocol_max = c.max;
        run_legacy();
        EXPECT_FALSE(sev.terminated.has_value());
        EXPECT_EQ(ghcb_protocol_version, c.version);
    }
}

// The firmware's configuration table comes first; a loader's node names the blob otherwise,
// and only the first NODE_CC_BLOB node counts.
TEST_F(SevGuest, TheBlobIsFoundInTheConfigurationTableOrTheFirstNode) {
    {
        sev_machine sev(guest_kind::sev_snp);
        sev.publish_cc_blob(page.get());
        // Clearing the head unlinks the node that publish_cc_blob added, so the configuration
        // table is the one remaining source and the address found must have come from it.
        page->hdr.boot_data_head = 0;
        sev.publish_cc_blob_table(page.get(), sev_machine::BLOB_ADDRESS);
        run_legacy();
        EXPECT_EQ(u32(page->cc_blob_location), u32(sev_machine::BLOB_ADDRESS));
    }
    {
        // A first node holding 0 ends the search although a later one names the blob.
        sev_machine sev(guest_kind::sev_snp);
        // A new page drops the configuration table of the block above; had it stayed, it would be
        // searched first and the nodes would never matter.
        page = std::make_unique<boot_info_page>();
        sev.publish_cc_blob(page.get());
        auto* second = reinterpret_cast<boot_data_node*>(sev.records->node);
        // The new node takes the slot 64 bytes after the published one, in the same buffer. The
        // chain then runs from NODE_ADDRESS + 64, which holds 0, to NODE_ADDRESS, which names the
        // blob. A search that skipped zero payloads would reach the second node and fail the
        // checks below.
        auto* first = reinterpret_cast<boot_data_node*>(sev.records->node + 64);
        *first = {.next = sev_machine::NODE_ADDRESS, .type = NODE_CC_BLOB, .length = 4};
        std::memset(first->data, 0, 4);
        page->hdr.boot_data_head = sev_machine::NODE_ADDRESS + 64;
        (void)second;
        run_legacy();
        // A missing blob does not stop an SEV-SNP guest at VMPL0; it goes on without a CPUID
        // table. Below VMPL0 the same absence is fatal, as the failure cases show.
        EXPECT_FALSE(sev.terminated.has_value());
        EXPECT_EQ(u32(page->cc_blob_location), 0u);
        EXPECT_EQ(snp_cpuid_copy.count, 0u);
    }
}

// A chain a loader linked into a loop ends the search instead of hanging the boot.
TEST_F(SevGuest, ALoopingNodeChainEndsTheSearch) {
    for (int length : {1, 2, 5}) {
        SCOPED_TRACE(length);
        sev_machine sev(guest_kind::sev_snp);
        page = std::make_unique<boot_info_page>();
        // Each node links to the next and the last back to the first. With length 1 the node
        // points at itself; with length 5 the node at offset 256 points back to offset 0. None has
        // the type NODE_CC_BLOB, so a match cannot end the search early.
        for (int i = 0; i < length; ++i) {
            auto* node = reinterpret_cast<boot_data_node*>(sev.records->node + 64 * i);
            *node = {.next = sev_machine::NODE_ADDRESS + 64 * ((i + 1) % length), .type = NODE_PCI_ROM, .length = 0};
        }
        page->hdr.boot_data_head = sev_machine::NODE_ADDRESS;
        run_legacy();
        // The recorded status shows that the set-up carried on after giving up the search, rather
        // than stopping inside it.
        EXPECT_EQ(guest_sev_status, SNP_STATUS);
        EXPECT_EQ(u32(page->cc_blob_location), 0u);
    }
}

// ---- the promises broken -----------------------------------------------------------------

struct failure_case {
    // One broken promise and the way the boot must end. Each case fills either stop or fatal, and
    // the one left empty is checked too: no termination may accompany a halt message, and nothing
    // may be printed before a termination.
    const char* name;
    guest_kind kind;
    bool with_blob;
    // Applied after the blob is published and before the set-up runs, so it can alter the
    // published records. It may be null when the mix of guest kind and blob is itself the lie.
    std::function<void(sev_machine&, boot_info_page&)> lie;
    std::optional<termination> stop;  // the termination pair, or
    const char* fatal;                // the halt message
    // Under the firmware's #VC handler (the EFI road). The early handler serves CPUID alone, so
    // under SEV-ES a message printed to the serial port would end the guest with (0,0) instead.
    bool efi_road = false;
};

TEST_F(SevGuest, EveryBrokenPromiseEndsTheBootAsItShould) {
    // The count is captured by value because the returned function is called after table_count has
    // finished.
    auto table_count = [](u32 count) { return [count](sev_machine& s, boot_info_page&) { s.cpuid_table().count = count; }; };
    auto secrets = [](sev_machine& s) { return reinterpret_cast<snp_secrets_page*>(s.records->secrets); };
    // Many cases sit just past a limit: a table length of 4095 is one byte short of a page, a
    // count of 65 is one above the largest accepted, and versions 3..5 start one above the guest's
    // highest. The feature values 0x20 and 0x1 each keep one of the SEV-SNP and multi-VMPL bits
    // and drop the other, so each check is met alone.
    const failure_case cases[] = {
        {.name = "blob magic", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.blob().magic = 0x45444d40; }, .stop = msr_stop(STOP_SNP_FEATURES)},
        {.name = "blob above 4 GiB", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page& p) {
             // The node is unlinked so that the table's address is the one used. That address is
             // exactly 4 GiB above the real blob, so cutting it to 32 bits would give BLOB_ADDRESS
             // again and a valid blob; the set-up has to test the full 64 bits.
             p.hdr.boot_data_head = 0;
             s.publish_cc_blob_table(&p, sev_machine::BLOB_ADDRESS + (u64(1) << 32));
         }, .stop = msr_stop(STOP_SNP_FEATURES)},
        {.name = "CPUID table address 0", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.blob().cpuid_table_address = 0; }, .stop = msr_stop(STOP_CPUID_TABLE)},
        {.name = "CPUID table length 4095", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.blob().cpuid_table_length = 4095; }, .stop = msr_stop(STOP_CPUID_TABLE)},
        {.name = "CPUID table count 0", .kind = guest_kind::sev_snp, .with_blob = true, .lie = table_count(0), .stop = msr_stop(STOP_CPUID_TABLE)},
        {.name = "CPUID table count 65", .kind = guest_kind::sev_snp, .with_blob = true, .lie = table_count(65), .stop = msr_stop(STOP_CPUID_TABLE)},
        {.name = "secrets page address 0", .kind = guest_kind::sev_snp_svsm, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.blob().secrets_page_address = 0; }, .stop = msr_stop(STOP_SECRETS_PAGE)},
        {.name = "secrets page length 8192", .kind = guest_kind::sev_snp_svsm, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.blob().secrets_page_length = 8192; }, .stop = msr_stop(STOP_SECRETS_PAGE)},
        {.name = "no SVSM", .kind = guest_kind::sev_snp_svsm, .with_blob = true,
         .lie = [&](sev_machine& s, boot_info_page&) { secrets(s)->svsm_area_size = 0; }, .stop = msr_stop(STOP_SVSM_ABSENT)},
        {.name = "SVSM says VMPL 0", .kind = guest_kind::sev_snp_svsm, .with_blob = true,
         .lie = [&](sev_machine& s, boot_info_page&) { secrets(s)->svsm_guest_vmpl = 0; }, .stop = msr_stop(STOP_SVSM_VMPL)},
        {.name = "calling area unaligned", .kind = guest_kind::sev_snp_svsm, .with_blob = true,
         .lie = [&](sev_machine& s, boot_info_page&) { secrets(s)->svsm_calling_area += 8; }, .stop = msr_stop(STOP_SVSM_CALLING_AREA)},
        // The early handler refuses a table that denies the SEV it was installed for.
        {.name = "table denies SEV", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) {
             // The entry is looked up by its leaf, so the case does not depend on where the fake
             // puts it in the table.
             for (u32 i = 0; i < s.cpuid_table().count; ++i)
                 if (s.cpuid_table().entries[i].leaf == 0x8000001f) s.cpuid_table().entries[i].eax &= ~CPUID_8000001F_EAX_SEV;
         }, .stop = msr_stop(STOP_GENERAL)},
        {.name = "version reply code", .kind = guest_kind::sev_es, .with_blob = false,
         .lie = [](sev_machine& s, boot_info_page&) { s.sev_information_code = 0x003; }, .stop = msr_stop(STOP_PROTOCOL_RANGE)},
        {.name = "versions 3..5", .kind = guest_kind::sev_es, .with_blob = false,
         .lie = [](sev_machine& s, boot_info_page&) { s.protocol_min = 3, s.protocol_max = 5; }, .stop = msr_stop(STOP_PROTOCOL_RANGE)},
        {.name = "highest version 0", .kind = guest_kind::sev_es, .with_blob = false,
         .lie = [](sev_machine& s, boot_info_page&) { s.protocol_min = 0, s.protocol_max = 0; }, .stop = msr_stop(STOP_PROTOCOL_RANGE)},
        {.name = "SEV-SNP with version 1", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.protocol_max = 1; }, .stop = msr_stop(STOP_SNP_FEATURES)},
        {.name = "feature reply code", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.hv_feature_code = 0x080; }, .stop = msr_stop(STOP_SNP_FEATURES)},
        {.name = "no SEV-SNP feature", .kind = guest_kind::sev_snp, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.hv_features = 0x20; }, .stop = msr_stop(STOP_SNP_FEATURES)},
        {.name = "SVSM without multi-VMPL", .kind = guest_kind::sev_snp_svsm, .with_blob = true,
         .lie = [](sev_machine& s, boot_info_page&) { s.hv_features = 0x1; }, .stop = msr_stop(STOP_NOT_VMPL0)},
        {.name = "below VMPL0 without a blob", .kind = guest_kind::sev_snp_svsm, .with_blob = false,
         .lie = nullptr, .stop = msr_stop(STOP_NOT_VMPL0)},
        // The blob's promise of SEV-SNP, broken by the status: RMPADJUST is not executed (it
        // would raise #UD outside SEV-SNP), so the message is reached.
        {.name = "blob under SEV-ES", .kind = guest_kind::sev_es, .with_blob = true, .lie = nullptr,
         .fatal = "SEV-SNP supported indicated by CC blob, but not SEV status MSR.", .efi_road = true},
        {.name = "blob under SEV", .kind = guest_kind::sev, .with_blob = true, .lie = nullptr,
         .fatal = "SEV-SNP supported indicated by CC blob, but not SEV status MSR."},
        // SEV active with an encryption bit outside the physical-address field.
        {.name = "C-bit 52", .kind = guest_kind::sev, .with_blob = false,
         .lie = [](sev_machine& s, boot_info_page&) { s.set_cbit_position(52); },
         .fatal = "SEV: the encryption bit lies outside the physical address bits"},
        {.name = "C-bit 0", .kind = guest_kind::sev_es, .with_blob = false,
         .lie = [](sev_machine& s, boot_info_page&) { s.set_cbit_position(0); },
         .fatal = "SEV: the encryption bit lies outside the physical address bits", .efi_road = true},
        // The same message on the legacy road: printing it traps into the early handler.
        {.name = "C-bit 0, early handler", .kind = guest_kind::sev_es, .with_blob = false,
         .lie = [](sev_machine& s, boot_info_page&) { s.set_cbit_position(0); }, .stop = msr_stop(STOP_GENERAL)},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The serial record grows across cases, so it is emptied before each; otherwise the
        // message of an earlier halt would spoil the exact comparison below.
        serial.sent.clear();
        sev_machine sev(c.kind);
        page = std::make_unique<boot_info_page>();
        if (c.with_blob) sev.publish_cc_blob(page.get());
        if (c.lie) c.lie(sev, *page);
        if (c.efi_road) EXPECT_THROW(sev_prepare_guest(page.get()), fake::halted);
        else EXPECT_THROW(run_legacy(), fake::halted);
        // Both a termination and a halt surface as fake::halted, so the throw alone does not tell
        // them apart. The recorded termination and the exact log do.
        EXPECT_EQ(sev.terminated, c.stop);
        if (c.fatal) EXPECT_EQ(log(), std::string("\n\n") + c.fatal + "\n\n -- System halted");
        else EXPECT_EQ(log(), "");
    }
}

// On the EFI road the firmware answers CPUID. A hypervisor that stops reporting SEV once the
// blob is taken meets the message of that case.
TEST_F(SevGuest, CpuidThatDeniesTheBlobsSevIsFatal) {
    sev_machine sev(guest_kind::sev_snp);
    sev.publish_cc_blob(page.get());
    // RMPADJUST is used as the moment to change the answer: the set-up executes it after it has
    // taken the blob and before the CPUID query that must confirm SEV. Clearing the bit earlier
    // would test a different case. The returned 0 reports success, so the set-up goes on.
    fake::current().rmpadjust = [&](u64, u64, u64) -> u32 {
        sev.cpuid[{0x8000001f, 0}].eax &= ~CPUID_8000001F_EAX_SEV;
        return 0;
    };
    EXPECT_THROW(sev_prepare_guest(page.get()), fake::halted);
    EXPECT_EQ(log(), "\n\nSEV-SNP support indicated by CC blob, but not CPUID.\n\n -- System halted");
}

TEST_F(SevGuest, TheCountOfTheCpuidTableIsBoundedByTheCopy) {
    sev_machine sev(guest_kind::sev_snp);
    sev.publish_cc_blob(page.get());
    // This is a copy, so the count of 1000 does not touch the published table that run_legacy
    // reads later. snp_cpuid_install itself limits the count to what its destination can hold,
    // whereas the set-up refuses an excessive count outright.
    snp_cpuid_page table = sev.cpuid_table();
    table.count = 1000;
    snp_cpuid_install(&table);
    EXPECT_EQ(snp_cpuid_copy.count, SNP_CPUID_MAX_ENTRIES);
    // 64 entries are accepted by the set-up.
    sev.cpuid_table().count = 64;
    run_legacy();
    EXPECT_FALSE(sev.terminated.has_value());
    EXPECT_EQ(snp_cpuid_copy.count, 64u);
}

// ---- unsupported SEV-SNP features --------------------------------------------------------

TEST_F(SevGuest, UnsupportedSnpFeaturesAreRefusedWithTheirBits) {
    // The refusal depends on status and version together. Unsupported bits matter only when the
    // SEV-SNP bit is set: 0x3 | 0x8 passes, SNP_STATUS | 0x8 does not. With version 2 the
    // termination goes through the GHCB and names the offending bits, here 0x8; with version 1 it
    // falls back to the MSR protocol, which has no room for them.
    struct refusal_case {
        const char* name;
        u64 status;
        u16 version;
        std::optional<termination> stop;
    } cases[] = {
        {.name = "bit 3 under SEV-SNP", .status = SNP_STATUS | 0x8, .version = 2,
         .stop = termination{0, 2, 0x8, true}},
        {.name = "version 1: by the MSR protocol", .status = SNP_STATUS | 0x8, .version = 1,
         .stop = msr_stop(STOP_SNP_FEATURES)},
        {.name = "the same bit without SEV-SNP", .status = 0x3 | 0x8, .version = 2, .stop = std::nullopt},
        {.name = "only supported bits", .status = 0x824387, .version = 2, .stop = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sev_machine sev(guest_kind::sev_snp);
        // The globals are set by hand instead of by sev_prepare_guest, since that would itself
        // stop an SEV-SNP guest whose hypervisor speaks only version 1.
        guest_sev_status = c.status;
        ghcb_protocol_version = c.version;
        // A GHCB set up by an earlier #VC; its registration is the hypervisor's business.
        std::memset(&ghcb_static_page, 0, sizeof ghcb_static_page);
        active_ghcb = &ghcb_static_page;
        // The fake hypervisor is told the same address that active_ghcb holds, so the GHCB
        // termination comes from a page it knows as registered.
        sev.registered_ghcb = reinterpret_cast<u64>(&ghcb_static_page);
        if (c.stop) {
            EXPECT_THROW(snp_refuse_unsupported_features(), fake::halted);
        } else {
            snp_refuse_unsupported_features();
        }
        EXPECT_EQ(sev.terminated, c.stop);
    }
}

// ---- the encryption-bit check ------------------------------------------------------------

TEST_F(SevGuest, TheEncryptionBitCheckReadsThroughTheNewTables) {
    // checks says whether the test of the new tables runs at all, and stops whether it ends the
    // boot. The two cases that lack a mask or a status have ignored set on purpose: if the check
    // ran there by mistake, it would find a bit that does not encrypt and halt.
    struct check_case {
        const char* name;
        u64 cbit, status;
        bool ignored;  // the new tables' encryption bit does not encrypt
        bool checks, stops;
    } cases[] = {
        {.name = "no SEV", .cbit = 0, .status = 0, .ignored = false, .checks = false, .stops = false},
        {.name = "no encryption bit", .cbit = 0, .status = 1, .ignored = true, .checks = false, .stops = false},
        {.name = "no status", .cbit = CBIT_51, .status = 0, .ignored = true, .checks = false, .stops = false},
        {.name = "bit encrypts", .cbit = CBIT_51, .status = 1, .ignored = false, .checks = true, .stops = false},
        {.name = "bit does not encrypt", .cbit = CBIT_51, .status = 1, .ignored = true, .checks = true, .stops = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sev_machine sev(guest_kind::sev);
        fake::machine& m = fake::current();
        cbit_mask = c.cbit;
        guest_sev_status = c.status;
        sev.encryption_bit_ignored = c.ignored;
        m.control_registers[3] = 0x1000;
        m.control_registers[4] = 0x10a0;  // PAE, PGE, MCE
        // The machine is shared by all cases, so the flag is lowered before each one and a raised
        // flag can be credited to the present case.
        m.halted_on_unmapped_stack = false;
        std::vector<u64> loaded;
        // The hook already in place is kept and called from the new one, so that the fake still
        // sees every CR3 load while the test records it.
        auto watch = m.cr3_written;
        m.cr3_written = [&](u64 v) {
            loaded.push_back(v);
            // Bit 7 of CR4 enables global pages, whose translations survive a CR3 load. If it
            // stayed set, the read could go through a cached translation of the old tables and
            // prove nothing about the new ones.
            EXPECT_EQ(m.control_registers[4] & 0x80, 0u) << "global pages still enabled";
            watch(v);
        };
        // The first RDRAND gives nothing: the check asks again.
        m.rdrand_values = {{false, 0}, {true, 0x0123456789abcdef}};
        if (c.stops) {
            // Even the failing check puts the old tables back before it halts: the expectations on
            // the CR3 loads and on both control registers below apply to this case as well.
            EXPECT_THROW(cbit_verify(0x5000), fake::halted);
            EXPECT_TRUE(m.halted_on_unmapped_stack);
        } else {
            // On success, and also when there is nothing to check, the address passed in is
            // returned unchanged.
            EXPECT_EQ(cbit_verify(0x5000), 0x5000u);
        }
        // A check loads the new tables at 0x5000 and then returns to the old ones at 0x1000. Where
        // no check is due, CR3 must not be written at all.
        const std::vector<u64> expected_loads = c.checks ? std::vector<u64>{0x5000, 0x1000} : std::vector<u64>{};
        EXPECT_EQ(loaded, expected_loads);
        // Both RDRAND results are used up when the check runs, the failed one and the retry, and
        // both are left over when it does not.
        EXPECT_EQ(m.rdrand_values.empty(), c.checks);
        EXPECT_EQ(m.control_registers[3], 0x1000u);
        // CR4 must be back to its full value, with global pages enabled again after the switch.
        EXPECT_EQ(m.control_registers[4], 0x10a0u);
    }
}

}  // namespace

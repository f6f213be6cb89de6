// CPUID for encrypted guests: the hypervisor's answers by the GHCB MSR protocol, and the SNP
// CPUID table lookup with its adjustments, over tables built from real processor models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <initializer_list>
#include <memory>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/sev_cpuid.h"
#include "boot/coco/vc_context.h"
#include "tests/fakes/cpu_models.h"
#include "tests/fakes/fake_hw.h"

// Register sets compare and print as a whole (found by argument-dependent lookup).
bool operator==(const cpuid_result& a, const cpuid_result& b) {
    return a.eax == b.eax && a.ebx == b.ebx && a.ecx == b.ecx && a.edx == b.edx;
}

void PrintTo(const cpuid_result& r, std::ostream* os) {
    char text[80];
    std::snprintf(text, sizeof text, "{%#x, %#x, %#x, %#x}", r.eax, r.ebx, r.ecx, r.edx);
    *os << text;
}

namespace {

// The hypervisor's side of VMGEXIT in the fake machine.
void serve_vmgexit(std::function<void()> hypervisor) { fake::current().vmgexit = std::move(hypervisor); }

constexpr u32 MSR_GHCB_NUMBER = 0xc0010130;
constexpr u64 CR4_OSXSAVE_BIT = u64(1) << 18;
constexpr u64 CR4_PKE_BIT = u64(1) << 22;
constexpr u64 STOP_HV_CPUID_REQUEST = 0x51100;

// Table entries in the firmware's format.
struct table_entry {
    u32 leaf, subleaf;
    u64 xcr0_input, xss_input;
    cpuid_result r;
};

// AMD EPYC 9004 ("Genoa", Zen 4) as an SNP guest's firmware would describe it: the leaves of
// tests/fakes/cpu_models.h plus the XSAVE leaves of published CPUID dumps (x87, SSE, AVX,
// AVX-512 opmask and upper-ZMM states and PKRU in XCR0; CET user and supervisor states in XSS;
// AMD packs the components without the gaps of the MPX states), the x2APIC topology, the
// cache topology of leaf 0x8000001d and the extended APIC identifier leaf.
std::vector<table_entry> epyc_9004_table() {
    std::vector<table_entry> t;
    for (const fake::cpuid_leaf& l : fake::AMD_EPYC_9004_GUEST.leaves) t.push_back({l.leaf, l.subleaf, 0, 0, l.result});
    std::initializer_list<table_entry> extra = {
        {0xb, 0, 0, 0, {0x00000001, 0x00000002, 0x00000100, 0x00000000}},
        {0xb, 1, 0, 0, {0x00000007, 0x00000010, 0x00000201, 0x00000000}},
        {0xd, 0, 1, 0, {0x000002e7, 0x00000240, 0x00000988, 0x00000000}},
        {0xd, 1, 1, 0, {0x0000000f, 0x00000240, 0x00001800, 0x00000000}},
        {0xd, 2, 0, 0, {0x00000100, 0x00000240, 0x00000000, 0x00000000}},
        {0xd, 5, 0, 0, {0x00000040, 0x00000340, 0x00000000, 0x00000000}},
        {0xd, 6, 0, 0, {0x00000200, 0x00000380, 0x00000000, 0x00000000}},
        {0xd, 7, 0, 0, {0x00000400, 0x00000580, 0x00000000, 0x00000000}},
        {0xd, 9, 0, 0, {0x00000008, 0x00000980, 0x00000000, 0x00000000}},
        {0xd, 11, 0, 0, {0x00000010, 0x00000000, 0x00000001, 0x00000000}},
        {0xd, 12, 0, 0, {0x00000018, 0x00000000, 0x00000001, 0x00000000}},
        {0x80000008, 0, 0, 0, {0x00003030, 0x791ef257, 0x0000703f, 0x00010000}},
        {0x8000001d, 0, 0, 0, {0x00004121, 0x01c0003f, 0x0000003f, 0x00000000}},
        {0x8000001d, 1, 0, 0, {0x00004122, 0x01c0003f, 0x0000003f, 0x00000000}},
        {0x8000001d, 2, 0, 0, {0x00004143, 0x01c0003f, 0x000007ff, 0x00000002}},
        {0x8000001e, 0, 0, 0, {0x00000000, 0x00000100, 0x00000000, 0x00000000}},
    };
    t.insert(t.end(), extra);
    return t;
}

// Intel Core i7-3770 ("Ivy Bridge") XSAVE leaves from published CPUID dumps: x87, SSE and AVX;
// subleaf 1 offers XSAVEOPT only (no compacted form).
std::vector<table_entry> ivy_bridge_table() {
    std::vector<table_entry> t;
    for (const fake::cpuid_leaf& l : fake::INTEL_CORE_I7_3770.leaves) t.push_back({l.leaf, l.subleaf, 0, 0, l.result});
    std::initializer_list<table_entry> extra = {
        {0xd, 0, 1, 0, {0x00000007, 0x00000240, 0x00000340, 0x00000000}},
        {0xd, 1, 1, 0, {0x00000001, 0x00000000, 0x00000000, 0x00000000}},
        {0xd, 2, 0, 0, {0x00000100, 0x00000240, 0x00000000, 0x00000000}},
    };
    t.insert(t.end(), extra);
    return t;
}

std::unique_ptr<snp_cpuid_page> firmware_page(const std::vector<table_entry>& entries) {
    auto page = std::make_unique<snp_cpuid_page>();
    std::memset(page.get(), 0, sizeof *page);
    page->count = u32(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        snp_cpuid_entry& e = page->entries[i];
        const table_entry& s = entries[i];
        e.leaf = s.leaf, e.subleaf = s.subleaf, e.xcr0_input = s.xcr0_input, e.xss_input = s.xss_input;
        e.eax = s.r.eax, e.ebx = s.r.ebx, e.ecx = s.r.ecx, e.edx = s.r.edx;
    }
    return page;
}

cpuid_result answer(const cpuid_query& q) { return {q.eax, q.ebx, q.ecx, q.edx}; }

struct SevCpuid : ::testing::Test {
    // The hypervisor behind the MSR protocol: its CPUID answers, every request value it saw,
    // and optionally a reply to use in place of the n-th answer.
    std::map<u32, cpuid_result> hypervisor_cpuid;
    std::vector<u64> requests;
    int bad_reply_at = -1;

    void SetUp() override {
        fake::reset();
        clear_table();
        serve_vmgexit([this] { answer_msr_request(); });
    }
    void TearDown() override {
        clear_table();
        fake::reset();
    }

    static void clear_table() {
        std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
        snp_leaf_limit_basic = snp_leaf_limit_hypervisor = snp_leaf_limit_extended = 0;
    }

    void answer_msr_request() {
        u64 request = fake::current().msrs[MSR_GHCB_NUMBER];
        requests.push_back(request);
        if ((request & 0xfff) != 0x004) return;  // a termination request: the guest halts next
        if (int(requests.size()) - 1 == bad_reply_at) {
            fake::current().msrs[MSR_GHCB_NUMBER] = u64(0xdead) << 32 | 0x006;
            return;
        }
        const cpuid_result& r = hypervisor_cpuid[u32(request >> 32)];
        u32 values[] = {r.eax, r.ebx, r.ecx, r.edx};
        fake::current().msrs[MSR_GHCB_NUMBER] = u64(values[(request >> 30) & 3]) << 32 | 0x005;
    }

    void hypervisor_knows(const fake::cpu_model& model) {
        for (const fake::cpuid_leaf& l : model.leaves)
            if (l.subleaf == 0) hypervisor_cpuid[l.leaf] = l.result;
    }

    void install(const std::vector<table_entry>& entries) { snp_cpuid_install(firmware_page(entries).get()); }

    void guest_state(u64 cr4, u64 xcr0 = 0) {
        fake::current().control_registers[4] = cr4;
        if (cr4 & CR4_OSXSAVE_BIT) fake::current().xcrs[0] = xcr0;
    }
};

// --- MSR protocol ------------------------------------------------------------------------------

TEST_F(SevCpuid, MsrProtocolAsksRegisterByRegister) {
    hypervisor_knows(fake::AMD_EPYC_9004_GUEST);
    cpuid_query q = {.leaf = 0x80000001, .subleaf = 0};
    ASSERT_EQ(cpuid_by_msr_protocol(&q), 0);
    EXPECT_EQ(answer(q), (cpuid_result{0x00a10f11, 0x40000000, 0x004003f3, 0x2fd3fbfd}));
    EXPECT_EQ(requests, (std::vector<u64>{0x8000000100000004, 0x8000000140000004, 0x8000000180000004,
                                          0x80000001c0000004}));
}

TEST_F(SevCpuid, MsrProtocolCarriesNoSubleaf) {
    struct subleaf_case {
        u32 leaf, subleaf;
        int result;
    } cases[] = {
        {.leaf = 0x4, .subleaf = 1, .result = -ERR_INVAL},
        {.leaf = 0x4, .subleaf = 0, .result = 0},
        {.leaf = 0x24, .subleaf = 3, .result = -ERR_INVAL},
        {.leaf = 0x8000001d, .subleaf = 2, .result = -ERR_INVAL},
        // Leaves without subleaves are sent whatever ECX holds.
        {.leaf = 0x80000008, .subleaf = 5, .result = 0},
        {.leaf = 0x1, .subleaf = 0xffffffff, .result = 0},
    };
    for (const subleaf_case& c : cases) {
        SCOPED_TRACE(c.leaf);
        requests.clear();
        cpuid_query q = {.leaf = c.leaf, .subleaf = c.subleaf};
        EXPECT_EQ(cpuid_by_msr_protocol(&q), c.result);
        EXPECT_EQ(requests.size(), c.result == 0 ? 4u : 0u);
    }
}

TEST_F(SevCpuid, MsrProtocolStopsAtAMalformedReply) {
    hypervisor_knows(fake::AMD_EPYC_9004_GUEST);
    bad_reply_at = 2;  // the ECX request
    cpuid_query q = {.leaf = 0x1, .subleaf = 0, .eax = 0xaaaaaaaa, .ebx = 0xbbbbbbbb, .ecx = 0xcccccccc, .edx = 0xdddddddd};
    EXPECT_EQ(cpuid_by_msr_protocol(&q), -ERR_IO);
    EXPECT_EQ(answer(q), (cpuid_result{0x00a10f11, 0x05100800, 0xcccccccc, 0xdddddddd}));
    EXPECT_EQ(requests.size(), 3u);
}

TEST_F(SevCpuid, FailedHypervisorRequestTerminatesTheGuest) {
    bad_reply_at = 0;
    cpuid_query q = {.leaf = 0x1, .subleaf = 0};
    EXPECT_THROW(cpuid_from_hypervisor(nullptr, nullptr, &q), fake::halted);
    EXPECT_EQ(requests.back(), STOP_HV_CPUID_REQUEST);
}

// --- GHCB page ---------------------------------------------------------------------------------

// A hypervisor answering CPUID through the GHCB page: it records what the guest filled in and
// answers with full 64-bit registers, marking the fields named in answer_valid.
struct SevCpuidGhcb : SevCpuid {
    std::unique_ptr<ghcb_block> ghcb = std::make_unique<ghcb_block>();
    vc_emulation_context context = {};
    ghcb_block seen = {};
    u64 exit_status = 0;
    std::vector<size_t> answer_valid = {offsetof(ghcb_block, rax), offsetof(ghcb_block, rbx),
                                        offsetof(ghcb_block, rcx), offsetof(ghcb_block, rdx)};

    void SetUp() override {
        SevCpuid::SetUp();
        std::memset(ghcb.get(), 0, sizeof *ghcb);
        serve_vmgexit([this] {
            u64 request = fake::current().msrs[MSR_GHCB_NUMBER];
            if (request != reinterpret_cast<u64>(ghcb.get())) return answer_msr_request();
            seen = *ghcb;
            const cpuid_result& r = hypervisor_cpuid[u32(ghcb->rax)];
            ghcb->rax = 0xffffffff00000000 | r.eax;
            ghcb->rbx = 0xeeeeeeee00000000 | r.ebx;
            ghcb->rcx = 0xdddddddd00000000 | r.ecx;
            ghcb->rdx = 0xcccccccc00000000 | r.edx;
            ghcb->valid_bitmap[0] = ghcb->valid_bitmap[1] = 0;
            for (size_t offset : answer_valid) ghcb_mark_valid(ghcb.get(), u32(offset));
            ghcb->sw_exitinfo1 = exit_status;
        });
    }
};

TEST_F(SevCpuidGhcb, AsksForAllFourRegistersAtOnce) {
    struct state_case {
        u64 cr4, xcr0, expected_xcr0;
    } cases[] = {
        {.cr4 = CR4_OSXSAVE_BIT, .xcr0 = 0x2e7, .expected_xcr0 = 0x2e7},
        {.cr4 = 0, .xcr0 = 0, .expected_xcr0 = 1},
    };
    hypervisor_knows(fake::AMD_EPYC_9004_GUEST);
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.cr4);
        std::memset(ghcb.get(), 0, sizeof *ghcb);
        guest_state(c.cr4, c.xcr0);
        cpuid_query q = {.leaf = 0x7, .subleaf = 0xffffffff};
        cpuid_from_hypervisor(ghcb.get(), &context, &q);
        EXPECT_EQ(answer(q), (cpuid_result{0x00000001, 0xf1bf07ab, 0x00405fc6, 0x00000010}));
        EXPECT_EQ(seen.rax, 0x7u);
        EXPECT_EQ(seen.rcx, 0xffffffffu);  // zero-extended
        EXPECT_EQ(seen.xcr0, c.expected_xcr0);
        EXPECT_TRUE(ghcb_rax_valid(&seen) && ghcb_rcx_valid(&seen) && ghcb_xcr0_valid(&seen));
        EXPECT_FALSE(ghcb_rbx_valid(&seen) || ghcb_rdx_valid(&seen));
        EXPECT_EQ(seen.sw_exitcode, VMEXIT_CPUID);
        EXPECT_EQ(seen.sw_exitinfo1, 0u);
        EXPECT_EQ(seen.sw_exitinfo2, 0u);
    }
}

TEST_F(SevCpuidGhcb, AnIncompleteAnswerTerminatesTheGuest) {
    struct failure_case {
        const char* name;
        u64 exit_status;
        size_t missing;  // offset of the register left unmarked, or 0
    } cases[] = {
        {.name = "hypervisor error", .exit_status = 2, .missing = 0},
        {.name = "exception request", .exit_status = 1, .missing = 0},
        {.name = "RAX not valid", .exit_status = 0, .missing = offsetof(ghcb_block, rax)},
        {.name = "RBX not valid", .exit_status = 0, .missing = offsetof(ghcb_block, rbx)},
        {.name = "RCX not valid", .exit_status = 0, .missing = offsetof(ghcb_block, rcx)},
        {.name = "RDX not valid", .exit_status = 0, .missing = offsetof(ghcb_block, rdx)},
    };
    guest_state(0);
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        exit_status = c.exit_status;
        answer_valid = {offsetof(ghcb_block, rax), offsetof(ghcb_block, rbx), offsetof(ghcb_block, rcx),
                        offsetof(ghcb_block, rdx)};
        std::erase(answer_valid, c.missing);
        cpuid_query q = {.leaf = 0x1, .subleaf = 0};
        EXPECT_THROW(cpuid_from_hypervisor(ghcb.get(), &context, &q), fake::halted);
        EXPECT_EQ(requests, (std::vector<u64>{STOP_HV_CPUID_REQUEST}));
    }
}

TEST_F(SevCpuidGhcb, TableAdjustmentsAskThroughTheGhcb) {
    install(epyc_9004_table());
    hypervisor_cpuid[0xb] = {0x11111111, 0x22222222, 0x33333333, 0x0000002b};
    guest_state(0);
    cpuid_query q = {.leaf = 0xb, .subleaf = 1};
    ASSERT_EQ(snp_cpuid_lookup(ghcb.get(), &context, &q), 0);
    EXPECT_EQ(answer(q), (cpuid_result{0x00000007, 0x00000010, 0x00000201, 0x0000002b}));
    EXPECT_EQ(seen.rax, 0xbu);
    EXPECT_EQ(seen.rcx, 0u);  // the x2APIC identifier comes from subleaf 0
    EXPECT_TRUE(requests.empty());
}

// --- Table lookup ------------------------------------------------------------------------------

TEST_F(SevCpuid, WithoutATableTheLookupDeclines) {
    cpuid_query q = {.leaf = 0x0, .subleaf = 0};
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), -ERR_NOTSUPP);
    EXPECT_TRUE(requests.empty());
}

TEST_F(SevCpuid, InstallationCopiesTheTableAndTakesTheLastLimit) {
    std::vector<table_entry> t = epyc_9004_table();
    t.push_back({0x40000000, 0, 0, 0, {0x40000010, 0, 0, 0}});
    t.push_back({0x0, 0, 0, 0, {0x10, 0, 0, 0}});  // a second leaf-0 entry wins
    auto page = firmware_page(t);
    // Slots beyond count are copied too (the whole 3088-byte area).
    page->entries[63].leaf = 0x12345678;
    snp_leaf_limit_hypervisor = 0x40000001;
    snp_cpuid_install(page.get());
    EXPECT_EQ(std::memcmp(&snp_cpuid_copy, page.get(), sizeof snp_cpuid_copy), 0);
    EXPECT_EQ(snp_leaf_limit_basic, 0x10u);
    EXPECT_EQ(snp_leaf_limit_hypervisor, 0x40000010u);
    EXPECT_EQ(snp_leaf_limit_extended, 0x80000021u);

    // A limit without an entry keeps the value it had.
    clear_table();
    snp_leaf_limit_hypervisor = 0x40000001;
    install(ivy_bridge_table());
    EXPECT_EQ(snp_leaf_limit_hypervisor, 0x40000001u);
    EXPECT_EQ(snp_leaf_limit_extended, 0x80000008u);
}

TEST_F(SevCpuid, SvsmMarkSetsBit28OfLeaf8000001fOnly) {
    std::vector<table_entry> t = epyc_9004_table();
    t.push_back({0x8000001f, 1, 0, 0, {0x0101fd3f, 0, 0, 0}});  // a second entry of the leaf
    install(t);
    snp_cpuid_page before = snp_cpuid_copy;
    snp_cpuid_mark_svsm_present();
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
        u32 expected = before.entries[i].eax | (e.leaf == 0x8000001f ? 1u << 28 : 0);
        EXPECT_EQ(e.eax, expected) << std::hex << e.leaf;
        EXPECT_EQ(std::memcmp(&e.ebx, &before.entries[i].ebx, 12), 0);
    }
}

TEST_F(SevCpuid, SubleafIndexedLeaves) {
    std::vector<u32> indexed = {0x4, 0x7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24};
    for (u32 leaf = 0; leaf < 64; ++leaf) {
        bool expected = std::find(indexed.begin(), indexed.end(), leaf) != indexed.end();
        EXPECT_EQ(cpuid_leaf_is_subleaf_indexed(leaf), expected) << leaf;
    }
    EXPECT_TRUE(cpuid_leaf_is_subleaf_indexed(0x8000001d));
    for (u32 leaf : {0x40u, 0x44u, 0x80000004u, 0x80000008u, 0x8000001eu, 0x4000000du}) EXPECT_FALSE(cpuid_leaf_is_subleaf_indexed(leaf)) << leaf;
}

// Answers that come from the table (adjusted where the leaf asks for it) or as zeros, with
// no hypervisor request unless the leaf needs the processor's identifiers.
TEST_F(SevCpuid, LookupAnswers) {
    struct lookup_case {
        const char* name;
        u32 leaf, subleaf;
        u64 cr4;
        cpuid_result expected;
        size_t hypervisor_requests;
    } cases[] = {
        {.name = "plain leaf copied", .leaf = 0x80000001, .subleaf = 7, .cr4 = 0,
         .expected = {0x00a10f11, 0x40000000, 0x004003f3, 0x2fd3fbfd}, .hypervisor_requests = 0},
        {.name = "unindexed leaf ignores the subleaf", .leaf = 0x80000008, .subleaf = 5, .cr4 = 0,
         .expected = {0x00003030, 0x791ef257, 0x0000703f, 0x00010000}, .hypervisor_requests = 0},
        {.name = "indexed leaf matches its subleaf", .leaf = 0x8000001d, .subleaf = 2, .cr4 = 0,
         .expected = {0x00004143, 0x01c0003f, 0x000007ff, 0x00000002}, .hypervisor_requests = 0},
        {.name = "indexed subleaf absent within the limit", .leaf = 0x8000001d, .subleaf = 3, .cr4 = 0,
         .expected = {0, 0, 0, 0}, .hypervisor_requests = 0},
        {.name = "basic leaf absent within the limit", .leaf = 0x10, .subleaf = 0, .cr4 = 0,
         .expected = {0, 0, 0, 0}, .hypervisor_requests = 0},
        {.name = "basic leaf above the limit", .leaf = 0x1d, .subleaf = 0, .cr4 = 0,
         .expected = {0, 0, 0, 0}, .hypervisor_requests = 0},
        {.name = "hypervisor leaf without a hypervisor limit", .leaf = 0x40000000, .subleaf = 0, .cr4 = 0,
         .expected = {0, 0, 0, 0}, .hypervisor_requests = 0},
        {.name = "extended leaf above the limit", .leaf = 0x80000022, .subleaf = 0, .cr4 = 0,
         .expected = {0, 0, 0, 0}, .hypervisor_requests = 0},
        {.name = "leaf 7 OSPKE follows CR4.PKE clear", .leaf = 0x7, .subleaf = 0, .cr4 = 0,
         .expected = {0x00000001, 0xf1bf07ab, 0x00405fc6, 0x00000010}, .hypervisor_requests = 0},
        {.name = "leaf 7 OSPKE follows CR4.PKE set", .leaf = 0x7, .subleaf = 0, .cr4 = CR4_PKE_BIT,
         .expected = {0x00000001, 0xf1bf07ab, 0x00405fd6, 0x00000010}, .hypervisor_requests = 0},
        {.name = "leaf 7 subleaf absent still follows CR4.PKE", .leaf = 0x7, .subleaf = 1, .cr4 = CR4_PKE_BIT,
         .expected = {0, 0, 0x10, 0}, .hypervisor_requests = 0},
        {.name = "other leaf-0xd subleaves left as found", .leaf = 0xd, .subleaf = 11, .cr4 = 0,
         .expected = {0x00000010, 0x00000000, 0x00000001, 0x00000000}, .hypervisor_requests = 0},
        // Identifiers of the processor: the hypervisor's EBX 31:24 and EDX bit 9 in leaf 1, the
        // x2APIC identifier of leaf 0xb subleaf 0, all of EAX and the low bytes of EBX and ECX
        // in leaf 0x8000001e.
        {.name = "leaf 1 APIC identifier", .leaf = 0x1, .subleaf = 0, .cr4 = 0,
         .expected = {0x00a10f11, 0x2b100800, 0xfffa3203, 0x178bf9fd}, .hypervisor_requests = 4},
        {.name = "leaf 0xb x2APIC identifier", .leaf = 0xb, .subleaf = 1, .cr4 = 0,
         .expected = {0x00000007, 0x00000010, 0x00000201, 0x0000002b}, .hypervisor_requests = 4},
        {.name = "leaf 0x8000001e topology", .leaf = 0x8000001e, .subleaf = 0, .cr4 = 0,
         .expected = {0x0000002b, 0x00000115, 0x00000003, 0x00000000}, .hypervisor_requests = 4},
    };
    install(epyc_9004_table());
    // The hypervisor's view of this virtual processor: APIC identifier 0x2b, APIC bit 9 clear
    // in leaf 1, compute unit 0x15 and node 3 (its high bytes differ from the table's and
    // must not leak in).
    hypervisor_cpuid[0x1] = {0x11111111, 0x2b222222, 0x33333333, 0x00000000};
    hypervisor_cpuid[0xb] = {0x11111111, 0x22222222, 0x33333333, 0x0000002b};
    hypervisor_cpuid[0x8000001e] = {0x0000002b, 0x77777715, 0x88888803, 0x99999999};
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        fake::current().control_registers[4] = c.cr4;
        cpuid_query q = {.leaf = c.leaf, .subleaf = c.subleaf};
        ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
        EXPECT_EQ(answer(q), c.expected);
        EXPECT_EQ(requests.size(), c.hypervisor_requests);
        if (c.leaf == 0xb && !requests.empty()) EXPECT_EQ(requests[0] >> 32, 0xbu);
    }
}

TEST_F(SevCpuid, Leaf1OsxsaveIsSetButNeverCleared) {
    struct osxsave_case {
        bool cr4_osxsave, table_bit;
        bool expected;
    } cases[] = {
        {.cr4_osxsave = true, .table_bit = false, .expected = true},
        {.cr4_osxsave = false, .table_bit = true, .expected = true},
        {.cr4_osxsave = false, .table_bit = false, .expected = false},
    };
    for (const osxsave_case& c : cases) {
        std::vector<table_entry> t = epyc_9004_table();
        for (table_entry& e : t)
            if (e.leaf == 1) e.r.ecx = c.table_bit ? (e.r.ecx | 1u << 27) : (e.r.ecx & ~(1u << 27));
        clear_table();
        install(t);
        hypervisor_knows(fake::AMD_EPYC_9004_GUEST);
        guest_state(c.cr4_osxsave ? CR4_OSXSAVE_BIT : 0, 0x7);
        cpuid_query q = {.leaf = 0x1, .subleaf = 0};
        ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
        EXPECT_EQ((q.ecx >> 27) & 1, c.expected ? 1u : 0u) << c.cr4_osxsave << c.table_bit;
    }
}

TEST_F(SevCpuid, AbsentExtendedApicLeafTakesTheHypervisorsFieldsOverZeros) {
    std::vector<table_entry> t = epyc_9004_table();
    std::erase_if(t, [](const table_entry& e) { return e.leaf == 0x8000001e; });
    install(t);
    hypervisor_cpuid[0x8000001e] = {0x0000002b, 0x77777715, 0x88888803, 0x99999999};
    cpuid_query q = {.leaf = 0x8000001e, .subleaf = 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
    EXPECT_EQ(answer(q), (cpuid_result{0x0000002b, 0x15, 0x03, 0}));
}

// The XSAVE area size of leaf 0xd subleaves 0 (standard form) and 1 (compacted form) follows
// the guest's own XCR0 and XSS.
TEST_F(SevCpuid, XsaveSizeFollowsTheGuestsFeatures) {
    struct xsave_case {
        const char* name;
        bool ivy_bridge;
        u32 subleaf;
        u64 cr4, xcr0;
        bool xss_readable;
        u64 xss;
        int result;
        u32 ebx;
    } cases[] = {
        {.name = "Ivy Bridge x87 SSE AVX", .ivy_bridge = true, .subleaf = 0, .cr4 = CR4_OSXSAVE_BIT, .xcr0 = 7,
         .result = 0, .ebx = 832},
        {.name = "Ivy Bridge has no compacted form", .ivy_bridge = true, .subleaf = 1, .cr4 = CR4_OSXSAVE_BIT,
         .xcr0 = 7, .result = -ERR_INVAL},
        {.name = "without OSXSAVE only x87", .ivy_bridge = false, .subleaf = 0, .cr4 = 0, .result = 0, .ebx = 576},
        {.name = "Zen 4 standard form", .ivy_bridge = false, .subleaf = 0, .cr4 = CR4_OSXSAVE_BIT, .xcr0 = 0x2e7,
         .result = 0, .ebx = 0x988},
        {.name = "Zen 4 standard form AVX only", .ivy_bridge = false, .subleaf = 0, .cr4 = CR4_OSXSAVE_BIT,
         .xcr0 = 0x7, .result = 0, .ebx = 0x340},
        {.name = "Zen 4 compacted with CET in XSS", .ivy_bridge = false, .subleaf = 1, .cr4 = CR4_OSXSAVE_BIT,
         .xcr0 = 0x2e7, .xss_readable = true, .xss = 0x1800, .result = 0, .ebx = 0x988 + 0x10 + 0x18},
        {.name = "Zen 4 compacted without XSS states", .ivy_bridge = false, .subleaf = 1, .cr4 = CR4_OSXSAVE_BIT,
         .xcr0 = 0x207, .xss_readable = true, .xss = 0, .result = 0, .ebx = 576 + 256 + 8},
        {.name = "enabled feature without a table entry", .ivy_bridge = true, .subleaf = 0, .cr4 = CR4_OSXSAVE_BIT,
         .xcr0 = 0x207, .result = -ERR_INVAL},
        {.name = "supervisor state without a table entry", .ivy_bridge = false, .subleaf = 1,
         .cr4 = CR4_OSXSAVE_BIT, .xcr0 = 0x7, .xss_readable = true, .xss = 0x100, .result = -ERR_INVAL},
    };
    for (const xsave_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        serve_vmgexit([this] { answer_msr_request(); });
        clear_table();
        install(c.ivy_bridge ? ivy_bridge_table() : epyc_9004_table());
        guest_state(c.cr4, c.xcr0);
        if (c.xss_readable) fake::current().msrs[0xda0] = c.xss;
        cpuid_query q = {.leaf = 0xd, .subleaf = c.subleaf};
        ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), c.result);
        if (c.result == 0) EXPECT_EQ(q.ebx, c.ebx);
    }
}

TEST_F(SevCpuid, XsaveEntriesForOtherFeatureSetsAreNotMatched) {
    std::vector<table_entry> t = ivy_bridge_table();
    // The subleaf-0 entry computed for x87+SSE+AVX is passed over; the leaf is within the basic
    // limit (0xd), so the answer is zeros with the size recomputed.
    for (table_entry& e : t)
        if (e.leaf == 0xd && e.subleaf == 0) e.xcr0_input = 7;
    install(t);
    guest_state(CR4_OSXSAVE_BIT, 7);
    cpuid_query q = {.leaf = 0xd, .subleaf = 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
    EXPECT_EQ(answer(q), (cpuid_result{0, 832, 0, 0}));

    // A later entry computed for x87+SSE matches; one with XSS input does not.
    t.insert(t.begin(), {0xd, 0, 3, 1, {0x1, 0x2, 0x3, 0x4}});
    t.push_back({0xd, 0, 3, 0, {0x7, 0x240, 0x340, 0}});
    clear_table();
    install(t);
    q = {.leaf = 0xd, .subleaf = 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
    EXPECT_EQ(answer(q), (cpuid_result{0x7, 832, 0x340, 0}));

    // A compacted request whose matching entry was passed over has EAX 0: neither form.
    q = {.leaf = 0xd, .subleaf = 1};
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i)
        if (snp_cpuid_copy.entries[i].leaf == 0xd && snp_cpuid_copy.entries[i].subleaf == 1) {
            snp_cpuid_copy.entries[i].xss_input = 1;
            snp_cpuid_copy.entries[i].eax = 0x2;  // would offer the compacted form if it matched
        }
    EXPECT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), -ERR_INVAL);
}

TEST_F(SevCpuid, XsaveComponentCountsOnceAndOnlyInRange) {
    std::vector<table_entry> t = ivy_bridge_table();
    t.push_back({0xd, 2, 0, 0, {0x1000, 0x1000, 0, 0}});   // a second AVX entry: ignored
    t.push_back({0xd, 64, 0, 0, {0x1000, 0x1000, 0, 0}});  // no such component
    install(t);
    guest_state(CR4_OSXSAVE_BIT, 7);
    cpuid_query q = {.leaf = 0xd, .subleaf = 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
    EXPECT_EQ(q.ebx, 832u);

    // The standard form ends with the component that ends last, wherever the table lists it.
    t = epyc_9004_table();
    std::reverse(t.begin(), t.end());
    clear_table();
    install(t);
    guest_state(CR4_OSXSAVE_BIT, 0x2e7);
    q = {.leaf = 0xd, .subleaf = 0};
    ASSERT_EQ(snp_cpuid_lookup(nullptr, nullptr, &q), 0);
    EXPECT_EQ(q.ebx, 0x988u);
}

}  // namespace

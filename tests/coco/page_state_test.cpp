// SEV-SNP page states: the page-state change requests, validation by PVALIDATE and by the SVSM
// (through the GHCB MSR protocol and through the GHCB page), their order and their failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "tests/fakes/fake_hw.h"
#include "tests/fakes/sev_guest_state.h"

namespace {

// The low twelve bits are zero, so an operation in bits 52 and up and a code such as 0x014 can be
// ORed in without disturbing the address.
constexpr u64 PAGE = 0x12345000;
// Termination requests carry 0x100 in the low twelve bits, the reason set in bits 12 to 15 and the
// reason code from bit 16, so 0x21100 below reads as set 1, code 2.
constexpr u64 STOP_PSC_REQUEST = 0x11100;         // (1,1)
constexpr u64 STOP_VALIDATION_REQUEST = 0x21100;  // (1,2)
// A marker loaded into the GHCB MSR before each test; finding it again afterwards proves that the
// code restored the MSR after its exchange.
constexpr u64 KEPT_MSR = 0xfeedf000;

// Runs both before and after each test, because these globals outlive the fixture and would
// otherwise carry one test's guest type into the next.
void reset_globals() {
    fake::reset_sev_guest_state();
    cpu_info = {};
}

struct alignas(4096) host_page {
    u8 bytes[4096];
};

// Each test gets a fresh fixture, so both logs start empty. Tests that loop over cases reuse one
// fixture and must clear whichever logs they check. The helpers below only install handlers or set
// globals, and calling one again replaces the earlier setting.
struct PageState : ::testing::Test {
    fake::uart uart;
    std::vector<u64> exits;  // the GHCB MSR at every plain VMGEXIT
    // Events in order: "psc:<op>", "pvalidate:<validate>", "svsm".
    std::vector<std::string> events;
    host_page page = {};
    host_page calling_area = {};

    void SetUp() override {
        fake::reset();
        reset_globals();
        // Only the windows mapped explicitly may be reached, which lets a test detect a stray page
        // access by removing the window.
        fake::current().identity_fallback = false;
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
        serial_port_init(SERIAL_PORT_FIRST, 115200);
        fake::current().map_phys(PAGE, &page, sizeof(page));
        // A processor that keeps pages coherent across state changes, unless a test says not.
        cpu_info.feature_words[CPU_FEATURE_8000001F_EBX_BIT31 / 32] = u32(1) << (CPU_FEATURE_8000001F_EBX_BIT31 % 32);
        cpu_info.cpu_info_ready = true;
        msr() = KEPT_MSR;
    }
    void TearDown() override { reset_globals(); }

    static u64& msr() { return fake::current().msrs[MSR_GHCB]; }

    void snp_guest() { guest_sev_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP; }

    // A hypervisor that answers page-state changes with reply (0x015: done).
    void hypervisor(u64 psc_reply = GHCBINFO_PAGE_STATE_CHANGE_RESPONSE) {
        // The reply is captured by value because the handler runs long after this helper has
        // returned.
        fake::current().vmgexit = [this, psc_reply] {
            u64 request = msr();
            exits.push_back(request);
            // Other requests, such as termination, are logged but leave the MSR untouched.
            if ((request & 0xfff) == 0x014) {
                // The operation sits in bits 52 to 55: PAGE | 1 << 52 | 0x014 is logged as "psc:1"
                // (private), and 2 in the same place as "psc:2" (shared).
                events.push_back("psc:" + std::to_string((request >> 52) & 0xf));
                msr() = psc_reply;
            }
        };
    }
    // PVALIDATE can fail in two ways: a nonzero eax is an error code, while carry reports that the
    // page already was in the requested state. Both are set separately so that each can be tested
    // alone.
    void pvalidate_answers(u32 eax, bool carry) {
        fake::current().pvalidate = [this, eax, carry](u64, u32, u32 validate, bool& no_change) {
            events.push_back("pvalidate:" + std::to_string(validate));
            no_change = carry;
            return eax;
        };
    }
    svsm_calling_area* area() { return reinterpret_cast<svsm_calling_area*>(&calling_area); }
    void svsm_guest(u8 vmpl) {
        snp_guest();
        svsm_vmpl = vmpl;
        active_svsm_calling_area = area();
        // The guest writes through the pointer above, but hands this address to the SVSM; the two
        // differ so that a mix-up shows.
        svsm_calling_area_address = 0xabc000;
    }
};

TEST_F(PageState, WithoutSnpNothingIsSent) {
    // No hypervisor and no PVALIDATE set up: any request fails the test.
    snp_page_to_private(PAGE);
    snp_page_to_shared(PAGE);
    EXPECT_EQ(fake::current().vmgexits, 0);
    EXPECT_TRUE(fake::current().pvalidates.empty());
}

TEST_F(PageState, PrivateIsAssignedBeforeValidationAndSharedAfterRescinding) {
    snp_guest();
    hypervisor();
    pvalidate_answers(0, false);
    // The offset tells the two steps apart: the page-state request must drop it, while PVALIDATE
    // receives the address as given.
    snp_page_to_private(PAGE + 0x123);
    snp_page_to_shared(PAGE);
    EXPECT_EQ(events, (std::vector<std::string>{"psc:1", "pvalidate:1", "pvalidate:0", "psc:2"}));
    EXPECT_EQ(exits, (std::vector<u64>{PAGE | u64(1) << 52 | 0x014, PAGE | u64(2) << 52 | 0x014}));
    ASSERT_EQ(2u, fake::current().pvalidates.size());
    EXPECT_EQ(fake::current().pvalidates[0].address, PAGE + 0x123);
    EXPECT_EQ(fake::current().pvalidates[0].page_size, 0u);
    EXPECT_EQ(msr(), KEPT_MSR);
}

TEST_F(PageState, RefusedChangesAndValidationsTerminate) {
    struct failure_case {
        const char* name;
        u64 psc_reply;
        u32 eax;
        bool carry;
        bool to_private;
        u64 termination;
    };
    // Fields left out are zero or false. A reply is refused either for a nonzero upper half, as
    // with error 5, or for a code other than 0x015.
    const failure_case cases[] = {
        {.name = "psc error 5", .psc_reply = u64(5) << 32 | 0x015, .to_private = true, .termination = STOP_PSC_REQUEST},
        {.name = "psc wrong code", .psc_reply = 0x017, .to_private = false, .termination = STOP_PSC_REQUEST},
        {.name = "pvalidate error", .psc_reply = 0x015, .eax = 6, .to_private = true,
         .termination = STOP_VALIDATION_REQUEST},
        {.name = "validate no change", .psc_reply = 0x015, .carry = true, .to_private = true,
         .termination = STOP_VALIDATION_REQUEST},
        {.name = "rescind no change", .psc_reply = 0x015, .carry = true, .to_private = false,
         .termination = STOP_VALIDATION_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exits.clear();
        snp_guest();
        hypervisor(c.psc_reply);
        pvalidate_answers(c.eax, c.carry);
        if (c.to_private)
            EXPECT_THROW(snp_page_to_private(PAGE), fake::halted);
        else
            EXPECT_THROW(snp_page_to_shared(PAGE), fake::halted);
        ASSERT_FALSE(exits.empty());
        // Going private logs the page-state request before the termination, while a failed rescind
        // logs the termination alone, so only the last exit is compared.
        EXPECT_EQ(exits.back(), c.termination);
    }
}

// The SNP status bits are not set here, so accepting a range must not depend on them.
TEST_F(PageState, AcceptingARangeHandlesEachPageInTurn) {
    struct range_case {
        u64 start, end;
        std::vector<u64> pages;
    };
    // An empty or reversed range does nothing, and a partly covered page counts whole: 0x2001
    // bytes touch three pages.
    const range_case cases[] = {
        {.start = PAGE, .end = PAGE, .pages = {}},
        {.start = PAGE, .end = PAGE - 0x1000, .pages = {}},
        {.start = PAGE, .end = PAGE + 1, .pages = {PAGE}},
        {.start = PAGE, .end = PAGE + 0x2001, .pages = {PAGE, PAGE + 0x1000, PAGE + 0x2000}},
    };
    for (const auto& c : cases) {
        fake::current().pvalidates.clear();
        exits.clear();
        hypervisor();
        pvalidate_answers(0, false);
        snp_accept_range(c.start, c.end);
        ASSERT_EQ(c.pages.size(), exits.size());
        ASSERT_EQ(c.pages.size(), fake::current().pvalidates.size());
        for (size_t i = 0; i < c.pages.size(); ++i) {
            EXPECT_EQ(exits[i], c.pages[i] | u64(1) << 52 | 0x014);
            EXPECT_EQ(fake::current().pvalidates[i].address, c.pages[i]);
            EXPECT_EQ(fake::current().pvalidates[i].validate, 1u);
        }
    }
}

TEST_F(PageState, WithoutCoherenceAValidatedPageIsTouchedAndARescindedOneIsNot) {
    // Clears the coherence bit that SetUp had set.
    cpu_info.feature_words[CPU_FEATURE_8000001F_EBX_BIT31 / 32] = 0;
    pvalidate_answers(0, false);
    snp_validate_page(PAGE, PAGE, true);  // reads inside the mapped window
    fake::current().phys_windows.clear();
    snp_validate_page(PAGE, PAGE, false);  // any read would now fail the test
    EXPECT_EQ(2u, fake::current().pvalidates.size());
}

// ---- The SVSM route ---------------------------------------------------------------------

TEST_F(PageState, SvsmByMsrRetriesBusyAnswersWithTheSameRequest) {
    svsm_guest(2);
    // Interrupts start enabled so that both disabling them for the call and restoring them
    // afterwards can be observed.
    fake::current().flags = 0x2 | RFLAGS_IF;
    // The first two results must each lead to another call; zero ends the loop after three.
    std::vector<u64> results = {0x80000007, 0x80000000, 0};
    std::vector<u16> next_index_seen;
    size_t call = 0;
    fake::current().svsm_call = [&](const fake::machine::svsm_record& r, u8* pending) {
        EXPECT_EQ(msr(), 0x016u);
        EXPECT_EQ(*pending, 1);
        EXPECT_EQ(r.rax, 1u);
        // The request starts 8 bytes into the calling area, at 0xabc000 + 8.
        EXPECT_EQ(r.rcx, 0xabc008u);
        EXPECT_EQ(fake::current().flags & RFLAGS_IF, 0u) << "interrupts off during the call";
        next_index_seen.push_back(area()->next_index);
        area()->next_index = u16(call + 1);  // the SVSM advances through the request
        *pending = 0;
        msr() = 0x017;
        return results[call++];
    };
    snp_validate_page(PAGE, PAGE + 0x10, true);
    EXPECT_EQ(3u, call);
    EXPECT_EQ(next_index_seen, (std::vector<u16>{0, 1, 2})) << "the request is written once";
    EXPECT_EQ(area()->entry_count, 1);
    // Bit 2 asks for validation, and the 0x10 offset passed in must not reach the entry.
    EXPECT_EQ(area()->entry0, PAGE | 4);
    EXPECT_EQ(msr(), KEPT_MSR);
    EXPECT_EQ(fake::current().flags & RFLAGS_IF, RFLAGS_IF);
}

TEST_F(PageState, SvsmFailuresTerminateWithValidationReason) {
    struct svsm_case {
        const char* name;
        u64 reply;
        bool leave_pending;
        u64 rax;
    };
    // Each case breaks one condition of success: a clean upper half, code 0x017, a cleared pending
    // byte and a zero result. Unlike the busy answers above, 0x80001003 is not retried.
    const svsm_case cases[] = {
        {.name = "reply error", .reply = u64(1) << 32 | 0x017, .rax = 0},
        {.name = "reply code", .reply = 0x015, .rax = 0},
        {.name = "call not taken", .reply = 0x017, .leave_pending = true, .rax = 0},
        {.name = "svsm error", .reply = 0x017, .rax = 0x80001003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exits.clear();
        svsm_guest(0xff);
        // Needed to log the termination request that follows the failed call.
        hypervisor();
        fake::current().svsm_call = [&](const fake::machine::svsm_record&, u8* pending) {
            if (!c.leave_pending) *pending = 0;
            msr() = c.reply;
            return c.rax;
        };
        EXPECT_THROW(snp_validate_page(PAGE, PAGE, false), fake::halted);
        ASSERT_FALSE(exits.empty());
        EXPECT_EQ(exits.back(), STOP_VALIDATION_REQUEST);
    }
}

TEST_F(PageState, SvsmByGhcbReadsTheExitInformation) {
    struct ghcb_case {
        const char* name;
        u64 exitinfo1, exitinfo2, rax;
        bool ok, fatal_message;
    };
    // Only the low half of exitinfo1 counts, so the first case succeeds despite its upper bits.
    // With exitinfo1 at 1, exitinfo2 describes an exception: 0x80000b0d has the valid bit 31, the
    // error-code bit 11, type 3 and vector 0x0d.
    const ghcb_case cases[] = {
        {.name = "done", .exitinfo1 = 0xffffffff00000000, .rax = 0, .ok = true},
        {.name = "svsm error", .exitinfo1 = 0, .rax = 3},
        {.name = "hv error", .exitinfo1 = 2, .rax = 0},
        {.name = "#GP requested", .exitinfo1 = 1, .exitinfo2 = 0x80000b0d, .rax = 0, .fatal_message = true},
        {.name = "#PF requested", .exitinfo1 = 1, .exitinfo2 = 0x8000030e, .rax = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Static storage keeps active_ghcb pointing at live memory after the loop body ends; the
        // block is therefore cleared for each case.
        static ghcb_block ghcb;
        memset(&ghcb, 0, sizeof(ghcb));
        // Stale contents from an imagined earlier exit, which the new request has to replace.
        ghcb.sw_exitcode = 0x72;
        ghcb.valid_bitmap[0] = ~u64(0);
        active_ghcb = &ghcb;
        ghcb_protocol_version = 2;
        exits.clear();
        uart.sent.clear();
        svsm_guest(1);
        hypervisor();
        ghcb_block seen = {};
        fake::current().svsm_call = [&](const fake::machine::svsm_record&, u8* pending) {
            EXPECT_EQ(msr(), reinterpret_cast<u64>(&ghcb));
            // Copied at the moment of the call, before the reply overwrites the exit information.
            seen = ghcb;
            *pending = 0;
            ghcb.sw_exitinfo1 = c.exitinfo1;
            ghcb.sw_exitinfo2 = c.exitinfo2;
            return c.rax;
        };
        if (c.ok) {
            snp_validate_page(PAGE, PAGE, true);
        } else {
            EXPECT_THROW(snp_validate_page(PAGE, PAGE, true), fake::halted);
            if (c.fatal_message) {
                EXPECT_NE(uart.sent.find("SNP: Hypervisor requested exception"), std::string::npos) << uart.sent;
                // This path reports on the serial port and halts without sending a termination
                // request.
                EXPECT_TRUE(exits.empty());
            } else {
                ASSERT_FALSE(exits.empty());
                EXPECT_EQ(exits.back(), STOP_VALIDATION_REQUEST);
            }
        }
        EXPECT_EQ(seen.sw_exitcode, NAE_RUN_VMPL);
        EXPECT_EQ(seen.valid_bitmap[0], 0u) << "invalidated before filling";
        // Each bit stands for eight bytes of the GHCB, so bits 114 to 116 mark the exit code and
        // both exit information fields at 0x390, 0x398 and 0x3a0.
        EXPECT_EQ(seen.valid_bitmap[1], u64(7) << 50);
        EXPECT_EQ(seen.protocol_version, 2);
    }
}

}  // namespace

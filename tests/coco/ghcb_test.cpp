// The GHCB protocol: termination values, the exchange through the page and its reading of the
// hypervisor's answer, the set-up of the page (with its registration under SEV-SNP) and its
// teardown, on identity maps built by the real page-table code over host memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/coco/vc_context.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/paging_mode.h"
#include "tests/fakes/fake_hw.h"
#include "tests/placement/page_walk.h"

namespace {

constexpr u64 CBIT = u64(1) << 47;
constexpr u64 PTE_PRESENT_BIT = 1;
constexpr u32 CPUID_1_ECX_RDRAND = u32(1) << 30;

u64 page_address() { return reinterpret_cast<u64>(&ghcb_static_page); }
u64& ghcb_msr() { return fake::current().msrs[MSR_GHCB]; }

void reset_globals() {
    active_ghcb = nullptr;
    ghcb_protocol_version = 0;
    guest_sev_status = 0;
    cbit_mask = 0;
    svsm_vmpl = 0;
    cpu_info = {};
    five_level_paging = 0;
    phys_addr_mask = 0x000fffffffffffff;
    ident_map = {};
    table_pool = {};
    ident_top_table = 0;
}

struct Ghcb : ::testing::Test {
    fake::uart uart;
    std::vector<u64> exits;  // the GHCB MSR at every VMGEXIT

    void SetUp() override {
        fake::reset();
        reset_globals();
        memset(&ghcb_static_page, 0, sizeof(ghcb_static_page));
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
        serial_port_init(SERIAL_PORT_FIRST, 115200);
    }
    void TearDown() override { reset_globals(); }

    // A hypervisor that records the request and answers with reply(request).
    template <typename F>
    void hypervisor(F reply) {
        fake::current().vmgexit = [this, reply] {
            u64 request = ghcb_msr();
            exits.push_back(request);
            reply(request);
        };
    }
};

// ---- MSR protocol termination -----------------------------------------------------------

TEST_F(Ghcb, TerminationSendsTheReasonPairOnceAndStaysHalted) {
    struct termination_case {
        termination_reason reason;
        u64 request;
    };
    const termination_case cases[] = {
        {.reason = STOP_GENERAL, .request = 0x100},
        {.reason = STOP_SNP_FEATURES, .request = 0x20100},
        {.reason = STOP_GHCB_REGISTRATION, .request = 0x1100},
        {.reason = STOP_HV_CPUID, .request = 0x51100},
        {.reason = STOP_SVSM_CALLING_AREA, .request = 0x91100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        exits.clear();
        hypervisor([](u64) {});  // a hypervisor that ignores the request
        EXPECT_THROW(ghcb_msr_terminate(c.reason), fake::halted);
        EXPECT_EQ(exits, std::vector<u64>{c.request});
    }
}

// ---- The exchange ---------------------------------------------------------------------

TEST_F(Ghcb, ExchangeReadsTheHypervisorsVerdict) {
    struct exchange_case {
        const char* name;
        u64 exitinfo1, exitinfo2;
        unsigned result;
        u64 vector, error_code;
    };
    const exchange_case cases[] = {
        {.name = "done", .exitinfo1 = 0, .result = GHCB_RESULT_OK},
        {.name = "upper half ignored", .exitinfo1 = 0xffffffff00000000, .result = GHCB_RESULT_OK},
        {.name = "error", .exitinfo1 = 2, .result = GHCB_RESULT_HV_ERROR},
        {.name = "#GP with code", .exitinfo1 = 1, .exitinfo2 = 0x0000abcd'80000b0d,
         .result = GHCB_RESULT_EXCEPTION, .vector = 13, .error_code = 0xabcd},
        {.name = "#UD without code", .exitinfo1 = 1, .exitinfo2 = 0x0000abcd'80000306,
         .result = GHCB_RESULT_EXCEPTION, .vector = 6},
        {.name = "#PF refused", .exitinfo1 = 1, .exitinfo2 = 0x8000030e, .result = GHCB_RESULT_HV_ERROR},
        {.name = "type 0 refused", .exitinfo1 = 1, .exitinfo2 = 0x8000000d, .result = GHCB_RESULT_HV_ERROR},
        {.name = "not valid", .exitinfo1 = 1, .exitinfo2 = 0x0000030d, .result = GHCB_RESULT_HV_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memset(&ghcb_static_page, 0, sizeof(ghcb_static_page));
        ghcb_protocol_version = 2;
        ghcb_set_rax(&ghcb_static_page, 0x72);
        vc_emulation_context context = {};
        ghcb_block seen = {};
        fake::current().vmgexit = [&] {
            EXPECT_EQ(ghcb_msr(), page_address());
            seen = ghcb_static_page;
            ghcb_static_page.sw_exitinfo1 = c.exitinfo1;
            ghcb_static_page.sw_exitinfo2 = c.exitinfo2;
        };
        EXPECT_EQ(c.result, ghcb_exchange(&ghcb_static_page, &context, VMEXIT_CPUID, 0x11, 0x22));
        EXPECT_EQ(seen.sw_exitcode, VMEXIT_CPUID);
        EXPECT_EQ(seen.sw_exitinfo1, 0x11u);
        EXPECT_EQ(seen.sw_exitinfo2, 0x22u);
        EXPECT_EQ(seen.protocol_version, 2);
        EXPECT_EQ(seen.ghcb_usage, 0u);
        // RAX (bit 63) kept, exit code and information (bits 114-116) added, nothing else.
        EXPECT_EQ(seen.valid_bitmap[0], u64(1) << 63);
        EXPECT_EQ(seen.valid_bitmap[1], u64(7) << 50);
        EXPECT_EQ(context.reported_vector, c.vector);
        EXPECT_EQ(context.reported_error_code, c.error_code);
    }
}

TEST_F(Ghcb, PageContainsExactlyItsOwnBytes) {
    EXPECT_TRUE(ghcb_page_contains(page_address()));
    EXPECT_TRUE(ghcb_page_contains(page_address() + 4095));
    EXPECT_FALSE(ghcb_page_contains(page_address() + 4096));
    EXPECT_FALSE(ghcb_page_contains(page_address() - 1));
}

// ---- Set-up and teardown on real identity maps ----------------------------------------

struct GhcbPage : Ghcb {
    static constexpr u64 POOL_PAGES = 8;
    u8* pool_memory = nullptr;

    void SetUp() override {
        Ghcb::SetUp();
        pool_memory = static_cast<u8*>(std::aligned_alloc(4096, POOL_PAGES * 4096));
        memset(pool_memory, 0, POOL_PAGES * 4096);
    }
    void TearDown() override {
        Ghcb::TearDown();
        std::free(pool_memory);
    }

    // Tables over host memory (physical = host address) that map the GHCB page with 2 MiB
    // leaves; pages is the pool left for the split.
    void map_ghcb_page(u64 cbit, u64 pages = POOL_PAGES) {
        cbit_mask = cbit;
        phys_addr_mask = 0x000fffffffffffff & ~cbit;
        table_pool = {reinterpret_cast<u64>(pool_memory), pages * 4096, 0};
        ident_map = {table_pool_alloc, &table_pool, cbit | 0x1e3, cbit | 0x63};
        ident_top_table = table_pool_alloc(&table_pool);
        fake::current().control_registers[3] = ident_top_table;
        ASSERT_EQ(0, kernel_ident_mapping_init(&ident_map, ident_top_table, page_address(), page_address() + 1));
        // The attribute change finds the page's directory through entry 0 of the top table, as
        // the image lies below 512 GiB; the host's page lies higher, so entry 0 aliases its
        // entry.
        u64* top = phys_as<u64>(ident_top_table);
        top[0] = top[(page_address() >> 39) & 511];
    }
    u64 page_entry() {
        auto steps = page_walk::walk(ident_top_table, page_address(), 4, page_walk::ADDRESS_BITS & ~CBIT);
        return steps.back().entry;
    }
    // The feature table as the gathering leaves it: only RDRAND (word 4, leaf 1 ECX) matters.
    void set_rdrand(bool present) {
        cpu_info = {};
        cpu_info.feature_words[CPU_FEATURE_RDRAND / 32] = present ? CPUID_1_ECX_RDRAND : 0;
        cpu_info.cpu_info_ready = true;
    }
};

TEST_F(GhcbPage, WithoutSnpThePageIsClearedSharedAndNotRegistered) {
    map_ghcb_page(CBIT);
    ghcb_static_page.rax = 0x1234;  // whatever was there before
    // No hypervisor set up: any VMGEXIT fails the test.
    ASSERT_TRUE(ghcb_prepare());
    EXPECT_EQ(active_ghcb, &ghcb_static_page);
    EXPECT_EQ(ghcb_static_page.rax, 0u);
    EXPECT_EQ(page_entry() & CBIT, 0u);
    EXPECT_EQ(fake::current().vmgexits, 0);
}

TEST_F(GhcbPage, AFailedAttributeChangeLeavesNoGhcb) {
    map_ghcb_page(CBIT, 3);  // top, one directory pointer table and one directory: no page left to split
    ghcb_static_page.rax = 0x1234;
    EXPECT_FALSE(ghcb_prepare());
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_EQ(ghcb_static_page.rax, 0x1234u);
}

TEST_F(GhcbPage, UnderSnpTheHypervisorMustRegisterThisPage) {
    struct registration_case {
        const char* name;
        u64 reply_offset;  // added to the page address in the reply
        u64 reply_code;
        bool registered;
    };
    const registration_case cases[] = {
        {.name = "registered", .reply_offset = 0, .reply_code = 0x013, .registered = true},
        {.name = "another frame", .reply_offset = 0x1000, .reply_code = 0x013, .registered = false},
        {.name = "another code", .reply_offset = 0, .reply_code = 0x015, .registered = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_globals();
        memset(pool_memory, 0, POOL_PAGES * 4096);
        guest_sev_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
        map_ghcb_page(CBIT);
        ghcb_msr() = 0;
        exits.clear();
        fake::current().pvalidates.clear();
        fake::current().pvalidate = [](u64, u32, u32, bool&) { return 0u; };
        hypervisor([&](u64 request) {
            if ((request & 0xfff) == 0x014) ghcb_msr() = 0x015;
            if ((request & 0xfff) == 0x012) ghcb_msr() = (page_address() + c.reply_offset) | c.reply_code;
        });
        if (c.registered) {
            ASSERT_TRUE(ghcb_prepare());
            EXPECT_EQ(active_ghcb, &ghcb_static_page);
        } else {
            EXPECT_THROW((void)ghcb_prepare(), fake::halted);
        }
        // Rescinded and made shared first, then the registration.
        ASSERT_EQ(1u, fake::current().pvalidates.size());
        EXPECT_EQ(fake::current().pvalidates[0].validate, 0u);
        ASSERT_GE(exits.size(), 2u);
        EXPECT_EQ(exits[0], page_address() | (u64(2) << 52) | 0x014);
        EXPECT_EQ(exits[1], page_address() | 0x012);
        if (!c.registered) EXPECT_EQ(exits.back(), 0x1100u);
    }
}

TEST_F(GhcbPage, TeardownWithoutAGhcbDoesNothing) {
    // No CPUID answers, no page tables: anything touched would fail the test.
    ghcb_teardown();
    EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(GhcbPage, TeardownEncryptsAndUnmapsThePage) {
    map_ghcb_page(CBIT);
    set_rdrand(true);
    ASSERT_TRUE(ghcb_prepare());
    ghcb_teardown();
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_EQ(page_entry() & CBIT, CBIT);
    EXPECT_EQ(page_entry() & PTE_PRESENT_BIT, 0u);
}

TEST_F(GhcbPage, TeardownWithoutRdrandIsFatal) {
    map_ghcb_page(CBIT);
    set_rdrand(false);
    ASSERT_TRUE(ghcb_prepare());
    EXPECT_THROW(ghcb_teardown(), fake::halted);
    EXPECT_NE(uart.sent.find("RDRAND instruction not supported - no trusted source of randomness available"),
              std::string::npos)
        << uart.sent;
    EXPECT_EQ(active_ghcb, &ghcb_static_page);
}

}  // namespace

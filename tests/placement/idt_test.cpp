// The early interrupt table: gate format and the three installation steps, the page-fault
// decision, fault-driven mapping, the fault report and the NMI counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/idt.h"
#include "boot/placement/paging_mode.h"
#include "tests/fakes/fake_hw.h"
#include "tests/fakes/fake_image_symbols.h"
#include "tests/placement/page_walk.h"

namespace {

u64 gate_offset(const idt_gate& g) {
    return u64(g.offset_low) | u64(g.offset_middle) << 16 | u64(g.offset_high) << 32;
}

u64 address_of(void (*f)()) { return reinterpret_cast<u64>(f); }

struct EarlyIdt : ::testing::Test {
    void SetUp() override {
        fake::reset();
        guest_sev_status = 0;
        for (idt_gate& g : boot_idt) g = {};
        boot_idt_descriptor = {0x1ff, 0};
    }
    void TearDown() override { guest_sev_status = 0; }

    // The gates the table holds, by vector (others must be all zero).
    void expect_gates(const std::vector<std::pair<u8, u64>>& present) {
        for (u32 v = 0; v < BOOT_IDT_GATES; ++v) {
            SCOPED_TRACE("vector " + std::to_string(v));
            const idt_gate& g = boot_idt[v];
            auto it = std::find_if(present.begin(), present.end(), [&](auto& p) { return p.first == v; });
            if (it == present.end()) {
                const idt_gate empty{};
                EXPECT_EQ(0, std::memcmp(&g, &empty, sizeof g));
                continue;
            }
            EXPECT_EQ(gate_offset(g), it->second);
            EXPECT_EQ(g.selector, 0x10);
            EXPECT_EQ(g.ist, 0);
            EXPECT_EQ(g.type_attributes, 0x8f);
            EXPECT_EQ(g.reserved, 0u);
        }
        EXPECT_TRUE(fake::current().idt_set);
        EXPECT_EQ(u16(fake::current().idt.limit), 0x1ff);
        EXPECT_EQ(u64(fake::current().idt.base), reinterpret_cast<u64>(boot_idt));
    }
};

TEST_F(EarlyIdt, FirstTableServesOnlyVC) {
    boot_idt_install_early();
    expect_gates({{29, address_of(vc_early_entry)}});
}

TEST_F(EarlyIdt, SecondTableRoutesVCOnlyUnderSevEs) {
    struct sev_case {
        const char* name;
        u64 status;
        u64 vc_handler;
    } cases[] = {
        {.name = "no SEV", .status = 0, .vc_handler = 0},
        {.name = "SEV without SEV-ES", .status = SEV_STATUS_SEV, .vc_handler = 0},
        {.name = "SEV-ES", .status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES, .vc_handler = address_of(vc_ghcb_entry)},
    };
    for (const sev_case& c : cases) {
        SCOPED_TRACE(c.name);
        guest_sev_status = c.status;
        boot_idt_install_early();  // the first table's gate is rewritten in every case
        boot_idt_install();
        expect_gates({{2, address_of(nmi_entry)}, {14, address_of(page_fault_entry)}, {29, c.vc_handler}});
    }
}

TEST_F(EarlyIdt, TeardownLeavesAnEmptyTable) {
    boot_idt_install();
    boot_idt_teardown();
    EXPECT_EQ(u16(fake::current().idt.limit), 0);
    EXPECT_EQ(u64(fake::current().idt.base), 0u);
}

// ---- Page faults ------------------------------------------------------------------------

TEST(PageFaultDecision, ErrorCodeFirstThenGhcbPage) {
    struct decision_case {
        u64 error_code;
        bool on_ghcb;
        page_fault_action action;
    } cases[] = {
        {.error_code = 0x0, .on_ghcb = false, .action = page_fault_action::map},
        {.error_code = 0x2, .on_ghcb = false, .action = page_fault_action::map},  // write to a missing page
        {.error_code = 0x10, .on_ghcb = false, .action = page_fault_action::map},  // fetch from a missing page
        {.error_code = 0x1, .on_ghcb = false, .action = page_fault_action::report_unexpected},
        {.error_code = 0x3, .on_ghcb = false, .action = page_fault_action::report_unexpected},
        {.error_code = 0x4, .on_ghcb = false, .action = page_fault_action::report_unexpected},
        {.error_code = 0x8, .on_ghcb = false, .action = page_fault_action::report_unexpected},
        {.error_code = 0x0, .on_ghcb = true, .action = page_fault_action::report_ghcb},
        {.error_code = 0x2, .on_ghcb = true, .action = page_fault_action::report_ghcb},
        {.error_code = 0x1, .on_ghcb = true, .action = page_fault_action::report_unexpected},
    };
    for (const decision_case& c : cases)
        EXPECT_EQ(page_fault_decide(c.error_code, c.on_ghcb), c.action)
            << "error code " << c.error_code << (c.on_ghcb ? " on the GHCB page" : "");
}

struct PageFault : ::testing::Test {
    static constexpr u64 POOL_PA = 0x7000000;
    static constexpr u64 RIP_OFFSET = 0x1234;
    page_walk::phys_pages pool_memory{POOL_PA, 8};
    table_page_pool pool{POOL_PA, 8 * 4096, 0};
    exception_frame frame{};

    void SetUp() override {
        fake::current().identity_fallback = false;
        five_level_paging = 0;
        ident_map = {table_pool_alloc, &pool, 0x1e3, 0x63};
        ident_top_table = table_pool_alloc(&pool);
        frame.rip = reinterpret_cast<u64>(_head) + RIP_OFFSET;
    }
    void TearDown() override {
        ident_map = {};
        ident_top_table = 0;
        fake::reset();
    }
    void fault(u64 address, u64 error_code) {
        fake::current().control_registers[2] = address;
        frame.error_code = error_code;
        page_fault_handler(&frame, error_code);
    }
};

TEST_F(PageFault, NotPresentFaultMapsThe2MiBAroundIt) {
    for (int levels : {4, 5}) {
        SCOPED_TRACE(levels);
        five_level_paging = levels == 5;
        ident_top_table = table_pool_alloc(&pool);
        const u64 address = u64(levels == 5 ? 0x3 : 0) << 48 | u64(0x1'2345'6789);
        fault(address, 0x2);
        EXPECT_TRUE(page_walk::identity_2m(ident_top_table, address, levels));
        EXPECT_TRUE(page_walk::identity_2m(ident_top_table, address & ~u64(0x1fffff), levels));
        EXPECT_EQ(0u, page_walk::leaf(ident_top_table, (address & ~u64(0x1fffff)) + 0x200000, levels));
    }
}

TEST_F(PageFault, ReportsNameTheFaultAndHalt) {
    struct report_case {
        u64 error_code;
        const char* message;
    } cases[] = {
        {.error_code = 0x3, .message = "Unexpected page-fault:"},
        {.error_code = 0x9, .message = "Unexpected page-fault:"},
    };
    for (const report_case& c : cases) {
        page_walk::serial_capture serial;
        EXPECT_THROW(fault(0x40345678, c.error_code), fake::halted);
        std::string expected = std::string(c.message) + "\r\nError Code: 000000000000000" +
                               char('0' + c.error_code) +
                               "\r\nCR2: 0x0000000040200000"
                               "\r\nRIP relative to _head: 0x0000000000001234\r\n"
                               "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
        EXPECT_EQ(serial.text(), expected);
        EXPECT_EQ(0u, page_walk::leaf(ident_top_table, 0x40345678, 4)) << "nothing was mapped";
    }
}

TEST_F(PageFault, GhcbReportTextAndFormat) {
    page_walk::serial_capture serial;
    EXPECT_THROW(report_page_fault("Page-fault on GHCB page:", 0x2, 0xabc00000, frame.rip), fake::halted);
    EXPECT_EQ(serial.text(),
              "Page-fault on GHCB page:\r\nError Code: 0000000000000002\r\nCR2: 0x00000000abc00000"
              "\r\nRIP relative to _head: 0x0000000000001234\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
}

TEST_F(PageFault, EmptyPoolHaltsWithTheMappingError) {
    pool.used = pool.size;
    page_walk::serial_capture serial;
    EXPECT_THROW(fault(0x80000000, 0x0), fake::halted);
    EXPECT_EQ(serial.text(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

TEST(Nmi, EachNmiIsCounted) {
    ignored_nmi_count = 0;
    exception_frame frame{};
    nmi_handler(&frame, 0);
    nmi_handler(&frame, 0);
    EXPECT_EQ(ignored_nmi_count, 2);
    ignored_nmi_count = 0;
}

}  // namespace

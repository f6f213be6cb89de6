// The early interrupt table: gate format and the three installation steps, the page-fault
// decision, fault-driven mapping, the fault report and the NMI counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// Checks the early interrupt table and its handlers on a fake machine. The install functions write
// boot_idt and load it, and expect_gates compares the gates, put back together by gate_offset, and
// the loaded table register with what is expected. The page-fault tests set CR2 and an error code,
// call the handler, then walk the page tables or compare the serial text, since a report ends by
// throwing fake::halted. The page-fault state lives in globals such as ident_map, ident_map_limit
// and page_fault_last_mapped, so tests that set them put them back, or later tests would start
// from leftovers.
u64 gate_offset(const idt_gate& g) {
    return u64(g.offset_low) | u64(g.offset_middle) << 16 | u64(g.offset_high) << 32;
}

u64 address_of(void (*f)()) { return reinterpret_cast<u64>(f); }

struct EarlyIdt : ::testing::Test {
    void SetUp() override {
        fake::reset();
        guest_sev_status = 0;
        for (idt_gate& g : boot_idt) g = {};
        // The limit is the last valid byte offset: 32 gates of 16 bytes give 512 - 1 = 0x1ff. The
        // base starts at 0, so the base check in expect_gates passes only if the install fills it
        // in.
        boot_idt_descriptor = {0x1ff, 0};
    }
    void TearDown() override { guest_sev_status = 0; }

    // The gates the table holds, by vector; every other vector must lead to its report stub.
    void expect_gates(const std::vector<std::pair<u8, u64>>& handled) {
        for (u32 v = 0; v < BOOT_IDT_GATES; ++v) {
            SCOPED_TRACE("vector " + std::to_string(v));
            const idt_gate& g = boot_idt[v];
            auto it = std::find_if(handled.begin(), handled.end(), [&](auto& p) { return p.first == v; });
            // The report stubs lie 16 bytes apart from exception_report_entries on, so vector 14
            // leads to its base plus 224. A vector listed with handler 0 must hold offset 0, which
            // differs from leaving it out of the list, where the stub is expected.
            u64 handler = it != handled.end() ? it->second : address_of(exception_report_entries) + 16 * u64(v);
            EXPECT_EQ(gate_offset(g), handler);
            EXPECT_EQ(g.selector, 0x10);
            EXPECT_EQ(g.ist, 0);
            // 0x8f is a present, ring-0, 64-bit trap gate, which leaves the interrupt flag as it
            // was on entry.
            EXPECT_EQ(g.type_attributes, 0x8f);
            EXPECT_EQ(g.reserved, 0u);
        }
        EXPECT_TRUE(fake::current().idt_set);
        EXPECT_EQ(u16(fake::current().idt.limit), 0x1ff);
        EXPECT_EQ(u64(fake::current().idt.base), reinterpret_cast<u64>(boot_idt));
    }
};

TEST_F(EarlyIdt, FirstTableServesVCAndNmiAndReportsEveryOtherVector) {
    boot_idt_install_early();
    expect_gates({{2, address_of(nmi_entry)}, {29, address_of(vc_early_entry)}});
}

// Vector 29 ends with vc_ghcb_entry only if SEV_STATUS_SEV_ES is set; with SEV alone, as without
// SEV, its gate must hold offset 0 and not the report stub. Since SetUp also zeroes the gates, the
// early install has to come first: it fills vector 29, and a 0 found afterwards was written by
// boot_idt_install.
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

TEST(PageFaultDecision, ErrorCodeFirstThenGhcbPageThenReachThenRepeat) {
    // The mixed cases pin down the order of the checks. Error code 0x1 on the GHCB page or at
    // LIMIT is still unexpected, so the error code wins over both. Write (0x2) and instruction
    // fetch (0x10) may accompany a missing page; the present (0x1), user (0x4) and reserved-bit
    // (0x8) flags each lead to report_unexpected.
    constexpr u64 LIMIT = u64(1) << 40;
    struct decision_case {
        u64 error_code;
        bool on_ghcb;
        u64 address = 0x40345678;
        // Holds the 2 MiB base with bit 0 set, so that 0 can mean nothing recorded even though
        // address 0 starts a valid range. For 0x40345678 the base is 0x40200000 and the record
        // 0x40200001; 0x403fffff still falls in that range, while 0x40445678 is in the next.
        u64 last_mapped = 0;  // page_fault_last_mapped before the fault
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
        // Reach: the last byte below the limit maps, the limit itself and beyond do not.
        {.error_code = 0x0, .on_ghcb = false, .address = LIMIT - 1, .action = page_fault_action::map},
        {.error_code = 0x0, .on_ghcb = false, .address = LIMIT, .action = page_fault_action::report_out_of_range},
        {.error_code = 0x0, .on_ghcb = false, .address = 0xffffffffffffffff, .action = page_fault_action::report_out_of_range},
        {.error_code = 0x1, .on_ghcb = false, .address = LIMIT, .action = page_fault_action::report_unexpected},
        // The same 2 MiB again right after it was mapped; another 2 MiB, or the first 2 MiB
        // with nothing recorded, maps.
        {.error_code = 0x0, .on_ghcb = false, .address = 0x40345678, .last_mapped = 0x40200001, .action = page_fault_action::report_repeated},
        {.error_code = 0x2, .on_ghcb = false, .address = 0x403fffff, .last_mapped = 0x40200001, .action = page_fault_action::report_repeated},
        {.error_code = 0x0, .on_ghcb = false, .address = 0x40445678, .last_mapped = 0x40200001, .action = page_fault_action::map},
        {.error_code = 0x0, .on_ghcb = false, .address = 0x1000, .last_mapped = 0, .action = page_fault_action::map},
        {.error_code = 0x0, .on_ghcb = false, .address = 0x1000, .last_mapped = 1, .action = page_fault_action::report_repeated},
    };
    for (const decision_case& c : cases) {
        ident_map_limit = LIMIT;
        page_fault_last_mapped = c.last_mapped;
        EXPECT_EQ(page_fault_decide(c.error_code, c.on_ghcb, c.address), c.action)
            << "error code " << c.error_code << " at " << std::hex << c.address << (c.on_ghcb ? " on the GHCB page" : "");
    }
    ident_map_limit = 0;
    page_fault_last_mapped = 0;
}

struct PageFault : ::testing::Test {
    static constexpr u64 POOL_PA = 0x7000000;
    static constexpr u64 RIP_OFFSET = 0x1234;
    // Eight pages just cover NotPresentFaultMapsThe2MiBAroundIt: one top table from SetUp, then a
    // top table and two lower ones for 4 levels, and a top table and three lower ones for 5
    // levels, 1 + 3 + 4.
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
        ident_map_limit = 0;
        page_fault_last_mapped = 0;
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
        // For 5 levels, bits 48 and 49 select entry 3 of the top table. They also put the address
        // in another 2 MiB range than the 4-level pass, so the second fault does not count as
        // repeated.
        const u64 address = u64(levels == 5 ? 0x3 : 0) << 48 | u64(0x1'2345'6789);
        fault(address, 0x2);
        EXPECT_TRUE(page_walk::identity_2m(ident_top_table, address, levels));
        // 0x123456789 lies in the 2 MiB range from 0x123400000; the range's first byte must be
        // mapped too, while 0x123600000, the start of the next range, must stay without a leaf.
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
        // One character can stand for the last digit because the error codes here are at most 9.
        // CR2 is expected rounded down to 2 MiB: the fault at 0x40345678 prints 0x40200000.
        std::string expected = std::string(c.message) + "\r\nError Code: 000000000000000" +
                               char('0' + c.error_code) +
                               "\r\nCR2: 0x0000000040200000"
                               "\r\nRIP relative to _head: 0x0000000000001234\r\n"
                               "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
        EXPECT_EQ(serial.text(), expected);
        EXPECT_EQ(0u, page_walk::leaf(ident_top_table, 0x40345678, 4)) << "nothing was mapped";
    }
}

TEST_F(PageFault, UnresolvableFaultsReportInsteadOfLooping) {
    struct unresolvable_case {
        const char* name;
        u64 first;  // a fault that maps, or 0 for none
        u64 address;
        const char* message;
        const char* cr2;
    } cases[] = {
        {.name = "beyond the physical width", .first = 0, .address = 0xfffffffffffffff0,
         .message = "Page-fault beyond the identity-mapped range:", .cr2 = "ffffffffffe00000"},
        {.name = "the limit itself", .first = 0, .address = u64(1) << 39,
         .message = "Page-fault beyond the identity-mapped range:", .cr2 = "0000008000000000"},
        {.name = "the same 2 MiB right after mapping it", .first = 0x40345678, .address = 0x40345680,
         .message = "Page-fault again on a range just mapped:", .cr2 = "0000000040200000"},
    };
    for (const unresolvable_case& c : cases) {
        SCOPED_TRACE(c.name);
        ident_map_limit = u64(1) << 39;
        page_fault_last_mapped = 0;
        // Runs before the serial capture starts. 0x40345678 and 0x40345680 share the range from
        // 0x40200000, so the first is mapped and the second is the one reported.
        if (c.first != 0) fault(c.first, 0x0);
        page_walk::serial_capture serial;
        EXPECT_THROW(fault(c.address, 0x0), fake::halted);
        EXPECT_EQ(serial.text(), std::string(c.message) + "\r\nError Code: 0000000000000000\r\nCR2: 0x" + c.cr2 +
                                     "\r\nRIP relative to _head: 0x0000000000001234\r\n"
                                     "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
    }
}

TEST_F(PageFault, AFaultElsewhereInBetweenLetsARangeMapAgain) {
    // Only the fault right after a mapping counts as repeated: a later fault in the first
    // range (after another range was mapped) is mapped again and costs no page.
    fault(0x40345678, 0x0);
    fault(0x80000000, 0x0);
    // By now the lower tables for both ranges exist, so mapping 0x40345678 again needs no new
    // table. The last recorded range is the one from 0x80000000, which is why the next fault is
    // not a repeat.
    u64 used = pool.used;
    fault(0x40345678, 0x0);
    EXPECT_EQ(pool.used, used);
    EXPECT_TRUE(page_walk::identity_2m(ident_top_table, 0x40345678, 4));
}

TEST(ReachableEnd, PhysicalWidthBoundedByTheLowerCanonicalHalf) {
    // The low byte of EAX gives the physical width: 0x3028 means 0x28 = 40 bits and 0x3034 means
    // 52. Four-level paging caps the end at 2^47, where the lower canonical half ends; with five
    // levels that half ends at 2^56, so the 52 bits stay the bound. A missing leaf and a width of
    // 0 both fall back to 36 bits.
    struct reach_case {
        const char* name;
        u32 extended_max;
        u32 address_sizes_eax;
        bool five_level;
        u64 end;
    } cases[] = {
        {.name = "40 bits", .extended_max = 0x80000008, .address_sizes_eax = 0x3028, .five_level = false, .end = u64(1) << 40},
        {.name = "52 bits, 4-level", .extended_max = 0x80000008, .address_sizes_eax = 0x3034, .five_level = false, .end = u64(1) << 47},
        {.name = "52 bits, 5-level", .extended_max = 0x80000021, .address_sizes_eax = 0x3934, .five_level = true, .end = u64(1) << 52},
        {.name = "no address-size leaf", .extended_max = 0x80000004, .address_sizes_eax = 0, .five_level = false, .end = u64(1) << 36},
        {.name = "leaf reports 0 bits", .extended_max = 0x80000008, .address_sizes_eax = 0x3000, .five_level = false, .end = u64(1) << 36},
    };
    for (const reach_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::current().set_cpuid(0x80000000, 0, {c.extended_max, 0, 0, 0});
        if (c.extended_max >= 0x80000008) fake::current().set_cpuid(0x80000008, 0, {c.address_sizes_eax, 0, 0, 0});
        five_level_paging = c.five_level;
        EXPECT_EQ(ident_map_reachable_end(), c.end);
    }
    five_level_paging = 0;
}

// ---- Every other vector -----------------------------------------------------------------

TEST(ExceptionReport, EveryVectorNamesItselfAndHalts) {
    const char* names[BOOT_IDT_GATES] = {
        "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "coprocessor segment overrun",
        "#TS", "#NP", "#SS", "#GP", "#PF", "reserved", "#MF", "#AC", "#MC", "#XM",
        "#VE", "#CP", "reserved", "reserved", "reserved", "reserved", "reserved", "reserved", "#HV", "#VC",
        "#SX", "reserved",
    };
    for (u32 vector = 0; vector < BOOT_IDT_GATES; ++vector) {
        SCOPED_TRACE(vector);
        fake::reset();
        fake::current().control_registers[2] = 0xdead0000beef;
        exception_frame frame{};
        // The code changes with the vector, 0x26 for vector 14, so a constant or stale value would
        // not match.
        frame.error_code = 0x18 + vector;
        frame.rip = reinterpret_cast<u64>(_head) + 0x2040;
        page_walk::serial_capture serial;
        EXPECT_THROW(exception_report(&frame, vector), fake::halted);
        char error_code[17];
        std::snprintf(error_code, sizeof error_code, "%016x", 0x18 + vector);
        std::string expected = "Unexpected exception " + std::to_string(vector) + " (" + names[vector] +
                               "):\r\nError Code: " + error_code +
                               (vector == 14 ? "\r\nCR2: 0x0000dead0000beef" : "") +
                               "\r\nRIP relative to _head: 0x0000000000002040\r\n"
                               "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
        EXPECT_EQ(serial.text(), expected);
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
    // SetUp has already taken the empty top table, so the fault at 0x80000000 needs at least one
    // more page, and the full pool makes that allocation fail.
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

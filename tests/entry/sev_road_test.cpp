// The legacy road of an SEV guest run whole on the fake SEV machine, for every guest kind: the
// 64-bit entry's steps (first interrupt table, SEV set-up), the relocated tail's (second
// interrupt table, identity maps) and the unpack entry with the demo kernel's real payload.
// Each kind ends in a decompressed, relocated kernel under tables whose every entry carries the
// encryption bit, or in the exact termination its broken promise calls for. The 32-bit entry's
// identity map of the first 4 GiB (with the encryption bit) is where the road starts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/unpack.h"
#include "boot/entry/unpack_entry.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/idt.h"
#include "boot/placement/paging_mode.h"
#include "include/boot_info.h"
#include "tests/core/payload_fixture.h"
#include "tests/fakes/fake_sev.h"
#include "tests/placement/kaslr_state.h"

#include "payload_sizes.h"

namespace pf = payload_fixture;

extern "C" const u32 payload_packed_size = PAYLOAD_PACKED_SIZE;
extern "C" const u32 payload_unpacked_size = PAYLOAD_UNPACKED_SIZE;

namespace {

using fake::guest_kind;
using fake::sev_machine;
using fake::termination;

constexpr u64 LOW_MEMORY_SIZE = 0x100000;
constexpr u64 OUTPUT = 0x3200000;
constexpr u32 UNPACK_AREA = 0x448a000;
constexpr u64 DEMO_BUFFER_SIZE = 0x3a00000;
constexpr u64 CBIT = u64(1) << 51;
constexpr u64 PTE_PRESENT_BIT = 1, PTE_LARGE_BIT = 0x80;

const pf::elf_image& demo_elf() {
    static const pf::elf_image e = pf::read_elf(pf::read_file(DEMO_ELF_PATH));
    return e;
}

termination msr_stop(termination_reason r) { return {r.set, r.code, 0, false}; }

struct SevRoad : ::testing::Test {
    std::unique_ptr<boot_info_page> page = std::make_unique<boot_info_page>();
    std::vector<u8> low = std::vector<u8>(LOW_MEMORY_SIZE);
    std::vector<u8> kernel = std::vector<u8>(DEMO_BUFFER_SIZE);
    std::string cmdline = "earlyprintk=ttyS0,115200 nokaslr";
    fake::uart serial;
    fake::crt_controller colour_crt;

    void SetUp() override {
        fake::reset();
        fake::machine& m = fake::current();
        m.map_phys(0, low.data(), low.size());
        m.map_phys(OUTPUT, kernel.data(), kernel.size());
        m.attach(SERIAL_PORT_FIRST, 8, &serial);
        m.attach(0x3d4, 2, &colour_crt);
        page->screen.video_mode = 3;
        page->screen.text_columns = 80;
        page->screen.text_lines = 25;
        page->hdr.unpack_area_size = UNPACK_AREA;
        u64 address = reinterpret_cast<uptr>(cmdline.c_str());
        page->hdr.cmdline_address = u32(address);
        page->cmdline_address_high = u32(address >> 32);
        reset_kaslr_state();
        // As the image holds it: the teardown of an earlier run left limit 0.
        boot_idt_descriptor = {sizeof(boot_idt) - 1, 0};
        unpack_heap = {};
        ignored_nmi_count = 0;
        cpu_info = {};
    }
    void TearDown() override {
        console = {};
        port_io = {};
        active_boot_info = nullptr;
        five_level_paging = 0;
        phys_addr_mask = 0x000fffffffffffff;
        ident_map = {};
        table_pool = {};
        ident_top_table = 0;
        ident_map_limit = 0;
        cpu_info = {};
        fake::reset();
    }

    // What the 32-bit entry leaves: the first 4 GiB identity-mapped with 2 MiB pages by the six
    // entry tables at the start of the page pool, the encryption bit in every entry, and the
    // processor state the later steps read.
    void enter_like_the_32bit_entry(u64 cbit) {
        fake::machine& m = fake::current();
        u64 area = reinterpret_cast<u64>(page_table_area);
        std::memset(page_table_area, 0, ENTRY_PAGE_TABLES_SIZE);
        table_page_pool pool = {area, ENTRY_PAGE_TABLES_SIZE, 0};
        ident_map_params params = {table_pool_alloc, &pool, cbit | 0x7, cbit | 0x183};
        u64 top = table_pool_alloc(&pool);
        ASSERT_EQ(top, area);
        ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0, u64(4) << 30), 0);
        phys_addr_mask = 0x000fffffffffffff;
        m.control_registers[0] = 0x80050033;
        m.control_registers[3] = top;
        m.control_registers[4] = 0x20;
        m.flags = 0x2;
        m.rdrand_values = {{true, 0x0123456789abcdef}, {true, 0xfedcba9876543210}};
        std::memset(&ghcb_static_page, 0, sizeof ghcb_static_page);
    }

    // The 64-bit entry and the relocated tail, then the unpack entry.
    u64 run_road() {
        boot_idt_install_early();
        sev_prepare_guest(page.get());
        boot_idt_install();
        build_identity_maps(page.get());
        return unpack_kernel(page.get(), OUTPUT);
    }

    std::string log() const {
        std::string text;
        for (char ch : serial.sent)
            if (ch != '\r') text += ch;
        return text;
    }

    // Every non-empty entry of the tables under top, with its level.
    void for_each_entry(u64 table, int level, const std::function<void(int, u64)>& visit) {
        const u64* entries = phys_as<const u64>(table);
        for (int i = 0; i < 512; ++i) {
            u64 e = entries[i];
            if (e == 0) continue;
            visit(level, e);
            bool leaf = level == 1 || (level <= 3 && (e & PTE_LARGE_BIT));
            if (!leaf && (e & PTE_PRESENT_BIT)) for_each_entry(entry_table_address(e), level - 1, visit);
        }
    }

    void expect_kernel_relocated() {
        pf::predicted_kernel k = pf::predict(demo_elf(), KERNEL_LOAD_ADDRESS, KERNEL_LINK_VIRTUAL_BASE, 0);
        for (auto [begin, end] : k.ranges) {
            u64 first_difference = end;
            for (u64 i = begin; i < end; ++i)
                if (kernel[i] != k.image[i]) {
                    first_difference = i;
                    break;
                }
            EXPECT_EQ(first_difference, end) << "segment [" << std::hex << begin << ", " << end << ")";
        }
    }
};

TEST_F(SevRoad, EveryGuestKindReachesTheKernelUnderEncryptedTables) {
    for (guest_kind kind : fake::ALL_GUEST_KINDS) {
        SCOPED_TRACE(fake::guest_kind_name(kind));
        SetUp();
        sev_machine sev(kind);
        bool encrypted = kind != guest_kind::none;
        if (sev.snp()) sev.publish_cc_blob(page.get());
        enter_like_the_32bit_entry(encrypted ? CBIT : 0);
        if (encrypted) guest_sev_status = 1;  // as the 32-bit entry records it

        u64 entry = run_road();

        EXPECT_FALSE(sev.terminated.has_value());
        EXPECT_EQ(entry, OUTPUT + demo_elf().entry - KERNEL_LOAD_ADDRESS);
        expect_kernel_relocated();
        EXPECT_EQ(cbit_mask, encrypted ? CBIT : 0);
        EXPECT_EQ(fake::current().control_registers[3], ident_top_table);
        size_t entries = 0, without_cbit = 0;
        for_each_entry(ident_top_table, 4, [&](int, u64 e) {
            ++entries;
            if ((e & CBIT) == 0) ++without_cbit;
        });
        EXPECT_GT(entries, 8u);
        EXPECT_EQ(without_cbit, encrypted ? 0u : entries);
        // The GHCB page, used by the second table's handler, is retired before the kernel.
        EXPECT_EQ(active_ghcb, nullptr);
        EXPECT_TRUE(fake::current().idt_set && fake::current().idt.limit == 0);
        if (sev.traps_cpuid()) {
            EXPECT_GT(sev.handler_calls, 0);
            EXPECT_FALSE(sev.io.empty());  // the console's port output went through the GHCB
        }
        if (sev.snp()) {
            EXPECT_EQ(u32(page->cc_blob_location), u32(sev_machine::BLOB_ADDRESS));
            // Shared for the GHCB, then private again at the teardown.
            EXPECT_EQ(sev.page_state_changes.size(), 2u);
        }
        EXPECT_NE(log().find("KASLR disabled"), std::string::npos);
        TearDown();
    }
}

struct road_failure {
    const char* name;
    guest_kind kind;
    std::function<void(sev_machine&)> lie;
    std::optional<termination> stop;
    bool halts_on_unmapped_stack = false;
};

TEST_F(SevRoad, BrokenPromisesOnTheWayEndTheGuestExactly) {
    const road_failure cases[] = {
        {.name = "unsupported status bit after the identity maps", .kind = guest_kind::sev_snp,
         .lie = [](sev_machine& s) { s.set_sev_status(s.sev_status() | 0x8); }, .stop = termination{0, 2, 0x8, true}},
        {.name = "another page registered", .kind = guest_kind::sev_snp,
         .lie = [](sev_machine& s) { s.registration_reply = 0x1000 | GHCBINFO_REGISTER_GHCB_GPA_RESPONSE; },
         .stop = msr_stop(STOP_GHCB_REGISTRATION)},
        {.name = "page-state change refused", .kind = guest_kind::sev_snp,
         .lie = [](sev_machine& s) { s.page_state_error = 5; }, .stop = msr_stop(STOP_PAGE_STATE_CHANGE)},
        {.name = "PVALIDATE without change", .kind = guest_kind::sev_snp,
         .lie = [](sev_machine& s) { s.pvalidate_no_change = true; }, .stop = msr_stop(STOP_PAGE_VALIDATION)},
        {.name = "SVSM refuses", .kind = guest_kind::sev_snp_svsm,
         .lie = [](sev_machine& s) { s.svsm_result = 0x80001003; }, .stop = msr_stop(STOP_PAGE_VALIDATION)},
        {.name = "CPUID table count 65", .kind = guest_kind::sev_snp,
         .lie = [](sev_machine& s) { s.cpuid_table().count = 65; }, .stop = msr_stop(STOP_CPUID_TABLE)},
        {.name = "hypervisor fails a port write", .kind = guest_kind::sev_es,
         .lie = [](sev_machine& s) { s.exit_info1_answer = 2; }, .stop = msr_stop(STOP_GENERAL)},
        {.name = "no common protocol version", .kind = guest_kind::sev_es,
         .lie = [](sev_machine& s) { s.protocol_min = 3, s.protocol_max = 5; }, .stop = msr_stop(STOP_PROTOCOL_RANGE)},
        {.name = "encryption bit that does not encrypt", .kind = guest_kind::sev,
         .lie = [](sev_machine& s) { s.encryption_bit_ignored = true; }, .stop = std::nullopt, .halts_on_unmapped_stack = true},
    };
    for (const road_failure& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sev_machine sev(c.kind);
        if (sev.snp()) sev.publish_cc_blob(page.get());
        enter_like_the_32bit_entry(CBIT);
        guest_sev_status = 1;
        c.lie(sev);
        EXPECT_THROW(run_road(), fake::halted);
        EXPECT_EQ(sev.terminated, c.stop);
        EXPECT_EQ(fake::current().halted_on_unmapped_stack, c.halts_on_unmapped_stack);
        TearDown();
    }
}

}  // namespace

// Trust-domain support against a fake TDX module: detection and the port_io_table swap, port
// I/O through host calls, and memory acceptance with the largest page sizes.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "boot/coco/tdx.h"
#include "boot/core/console.h"
#include "tests/fakes/fake_hw.h"

namespace {

constexpr u64 KiB4 = 0x1000, MiB2 = 0x200000, GiB = 0x40000000;

u32 word(const char* four) { return u32(u8(four[0])) | u32(u8(four[1])) << 8 | u32(u8(four[2])) << 16 | u32(u8(four[3])) << 24; }

struct Tdx : ::testing::Test {
    fake::uart uart;
    void SetUp() override {
        fake::reset();
        port_io = {};
        console = {};
    }
    void TearDown() override {
        port_io = {};
        console = {};
        fake::reset();
    }
    void set_identification(const char* ebx, const char* edx, const char* ecx) {
        fake::current().set_cpuid(CPUID_LEAF_TDX, 0, {.eax = 0, .ebx = word(ebx), .ecx = word(ecx), .edx = word(edx)});
    }
};

TEST_F(Tdx, OnlyTheExactIdentificationSwapsThePortOperations) {
    struct probe_case {
        const char* name;
        const char *ebx, *edx, *ecx;
        bool trust_domain;
    } cases[] = {
        {.name = "trust domain", .ebx = "Inte", .edx = "lTDX", .ecx = "    ", .trust_domain = true},
        {.name = "trailing character not a blank", .ebx = "Inte", .edx = "lTDX", .ecx = "   \0", .trust_domain = false},
        {.name = "registers in CPUID order (EBX, ECX, EDX)", .ebx = "Inte", .edx = "    ", .ecx = "lTDX", .trust_domain = false},
        {.name = "leaf beyond the highest answers zero", .ebx = "\0\0\0\0", .edx = "\0\0\0\0", .ecx = "\0\0\0\0", .trust_domain = false},
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        port_io_install_defaults();
        port_io_table before = port_io;
        set_identification(c.ebx, c.edx, c.ecx);
        tdx_guest_probe();
        if (c.trust_domain) {
            EXPECT_EQ(port_io.in_byte, &tdx_in_byte);
            EXPECT_EQ(port_io.out_byte, &tdx_out_byte);
            EXPECT_EQ(port_io.out_word, &tdx_out_word);
        } else {
            EXPECT_EQ(port_io.in_byte, before.in_byte);
            EXPECT_EQ(port_io.out_byte, before.out_byte);
            EXPECT_EQ(port_io.out_word, before.out_word);
        }
    }
}

// A host that serves ports from a map and refuses the others (status 1).
struct host_ports {
    std::map<u16, u8> readable;
    std::vector<std::pair<u16, u64>> written;  // (port, value) with the access size folded in
    std::vector<u64> sizes;
    u64 operator()(u64 leaf, tdcall_registers& r) {
        EXPECT_EQ(leaf, TDCALL_TDG_VP_VMCALL);
        EXPECT_EQ(r.rcx, TDVMCALL_EXPOSE_REGISTERS);
        EXPECT_EQ(r.r10, TDVMCALL_STANDARD);
        EXPECT_EQ(r.r11, TDVMCALL_INSTRUCTION_IO);
        sizes.push_back(r.r12);
        u16 port = u16(r.r14);
        if (r.r13 == TDVMCALL_IO_WRITE) {
            written.push_back({port, r.r15});
            r.r10 = 0;
        } else if (readable.count(port)) {
            r.r10 = 0;
            r.r11 = 0xabcd00 | readable[port];
        } else {
            r.r10 = 1;
            r.r11 = 0x12;
        }
        return 0;
    }
};

TEST_F(Tdx, PortAccessesBecomeHostCalls) {
    host_ports host;
    host.readable[0x3fd] = 0x60;
    fake::current().tdcall = [&](u64 leaf, tdcall_registers& r) { return host(leaf, r); };
    EXPECT_EQ(tdx_in_byte(0x3fd), 0x60);   // low byte of R11
    EXPECT_EQ(tdx_in_byte(0x3fe), 0xff);   // the host refuses: all ones, not R11
    tdx_out_byte(0x41, 0x3f8);
    tdx_out_word(0x0e0f, 0x3d4);
    EXPECT_EQ(host.written, (std::vector<std::pair<u16, u64>>{{0x3f8, 0x41}, {0x3d4, 0x0e0f}}));
    EXPECT_EQ(host.sizes, (std::vector<u64>{1, 1, 1, 2}));
    for (const auto& call : fake::current().tdcalls) EXPECT_FALSE(call.short_form);
    // No port instruction ran: the fake has no device attached and would refuse one.
    EXPECT_TRUE(fake::current().port_writes.empty());
}

TEST_F(Tdx, ARefusedWriteIsIgnoredAndTheConsoleKeepsRunning) {
    // In a trust domain the serial console runs wholly on host calls; a host that refuses
    // writes and answers every read with a failure leaves the console working (reads 0xff).
    fake::current().tdcall = [](u64, tdcall_registers& r) {
        r.r10 = 5;
        return u64(0);
    };
    set_identification("Inte", "lTDX", "    ");
    tdx_guest_probe();
    serial_port_init(SERIAL_PORT_FIRST, 115200);
    boot_print("x");
    EXPECT_FALSE(fake::current().tdcalls.empty());
}

TEST_F(Tdx, ATdcallTheModuleRejectsIsFatal) {
    fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
    serial_port_init(SERIAL_PORT_FIRST, 115200);  // the message goes out on the real port
    fake::current().tdcall = [](u64, tdcall_registers&) { return u64(0xc0000100'00000000); };
    EXPECT_THROW(tdx_out_byte(0x41, 0x80), fake::halted);
    EXPECT_NE(uart.sent.find("TDVMCALL failed. TDX module bug?"), std::string::npos) << uart.sent;
}

// A TDX module that accepts pages, refusing the (address, level) pairs of refused, and keeps
// the record of every acceptance.
struct accepting_module {
    std::set<std::pair<u64, u64>> refused;
    std::vector<std::pair<u64, u64>> calls;  // (address, level)
    u64 operator()(u64 leaf, tdcall_registers& r) {
        EXPECT_EQ(leaf, TDCALL_TDG_MEM_PAGE_ACCEPT);
        EXPECT_EQ(r.rdx | r.r8 | r.r9 | r.r10 | r.r11, 0u);  // a fresh zero-filled record
        std::pair<u64, u64> page = {r.rcx & ~u64(7), r.rcx & 7};
        calls.push_back(page);
        r.rdx = 0xdead;  // stored nowhere: the short form keeps no outputs
        return refused.count(page) ? u64(0xc0000b0b'00000000) : 0;
    }
};

TEST_F(Tdx, AcceptanceUsesTheLargestPagesTheRangeAllows) {
    using calls = std::vector<std::pair<u64, u64>>;
    const u64 L4K = TDX_PAGE_LEVEL_4K, L2M = TDX_PAGE_LEVEL_2M, L1G = TDX_PAGE_LEVEL_1G;
    struct accept_case {
        const char* name;
        u64 start, end;
        std::set<std::pair<u64, u64>> refused;
        bool result;
        calls expected;
    } cases[] = {
        {.name = "three gigabytes", .start = 0, .end = 3 * GiB, .result = true,
         .expected = {{0, L1G}, {GiB, L1G}, {2 * GiB, L1G}}},
        {.name = "2 MiB head, 1 GiB, 4 KiB tail", .start = GiB - MiB2, .end = 2 * GiB + KiB4, .result = true,
         .expected = {{GiB - MiB2, L2M}, {GiB, L1G}, {2 * GiB, L4K}}},
        {.name = "exactly one gigabyte", .start = GiB, .end = 2 * GiB, .result = true, .expected = {{GiB, L1G}}},
        {.name = "tail one byte short of a page", .start = 0, .end = MiB2 + KiB4 - 1, .result = false,
         .expected = {{0, L2M}}},
        {.name = "refused at every size", .start = 0, .end = GiB, .refused = {{0, L1G}, {0, L2M}, {0, L4K}},
         .result = false, .expected = {{0, L1G}, {0, L2M}, {0, L4K}}},
        {.name = "empty", .start = 5 * KiB4, .end = 5 * KiB4, .result = true, .expected = {}},
        {.name = "start above end", .start = 2 * GiB, .end = GiB, .result = true, .expected = {}},
        {.name = "start not 4 KiB aligned", .start = 0x800, .end = MiB2, .result = false, .expected = {}},
        {.name = "tail shorter than 4 KiB", .start = 0, .end = KiB4 + 1, .result = false, .expected = {{0, L4K}}},
    };
    for (const accept_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        accepting_module module{.refused = c.refused};
        fake::current().tdcall = [&](u64 leaf, tdcall_registers& r) { return module(leaf, r); };
        EXPECT_EQ(tdx_accept_range(c.start, c.end), c.result);
        EXPECT_EQ(module.calls, c.expected);
        for (const auto& call : fake::current().tdcalls) EXPECT_TRUE(call.short_form);
    }
}

TEST_F(Tdx, LargerPagesAreTriedAgainAfterAFallBack) {
    // The 2 MiB page at 2 MiB is refused; its 4 KiB pages follow, and at 4 MiB the 2 MiB size
    // is tried again. A refused 1 GiB page at 1 GiB falls back to 2 MiB pages up to 2 GiB,
    // where 1 GiB pages come back.
    accepting_module module{.refused = {{MiB2, TDX_PAGE_LEVEL_2M}, {GiB, TDX_PAGE_LEVEL_1G}}};
    fake::current().tdcall = [&](u64 leaf, tdcall_registers& r) { return module(leaf, r); };
    ASSERT_TRUE(tdx_accept_range(MiB2, 3 * GiB));
    std::map<u64, int> by_level;
    for (auto& call : module.calls) ++by_level[call.second];
    EXPECT_EQ(module.calls[0], (std::pair<u64, u64>{MiB2, TDX_PAGE_LEVEL_2M}));
    EXPECT_EQ(module.calls[1], (std::pair<u64, u64>{MiB2, TDX_PAGE_LEVEL_4K}));
    EXPECT_EQ(by_level[TDX_PAGE_LEVEL_4K], 512);
    // 2 MiB pages: the refused one, [4 MiB, 1 GiB) = 510, the 512 of [1 GiB, 2 GiB).
    EXPECT_EQ(by_level[TDX_PAGE_LEVEL_2M], 1 + 510 + 512);
    EXPECT_EQ(by_level[TDX_PAGE_LEVEL_1G], 2);  // the refused one at 1 GiB and the one at 2 GiB
    EXPECT_EQ(module.calls.back(), (std::pair<u64, u64>{2 * GiB, TDX_PAGE_LEVEL_1G}));
}

}  // namespace

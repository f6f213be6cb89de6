// The #VC handlers on the fake SEV machine, from real instruction bytes: the GHCB handler
// decodes each instruction as the image does and emulates IN and OUT in every width, the string
// and repeated forms, CPUID, RDTSC and RDTSCP; the early handler serves CPUID alone. Whatever
// they cannot emulate ends the guest with (0,0).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/insn_decoder.h"
#include "boot/coco/sev.h"
#include "boot/coco/sev_cpuid.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/paging_mode.h"
#include "tests/fakes/fake_sev.h"

namespace {

using fake::guest_kind;
using fake::io_request;
using fake::sev_machine;
using fake::termination;

// Both refusal tests compare sev->terminated with this value. An empty optional never equals it,
// so the comparison also fails when the handler stopped without the guest having terminated.
constexpr termination GENERAL_STOP = {0, 0, 0, false};
// IOIO information bits.
constexpr u64 IN = 1, STR = 4, REP = 8, SZ8 = 0x10, SZ16 = 0x20, SZ32 = 0x40, A32 = 0x100, A64 = 0x200, SEG_DS = 3 << 10;
// The port sits in bits 16 to 31, above the flag bits. A one-byte IN from 0x3f8 with 64-bit
// addressing is therefore 0x03f80000 | 1 | 0x10 | 0x200 = 0x03f80211.
constexpr u64 port_info(u16 port) { return u64(port) << 16; }
// With the direction flag set, string instructions step their pointer down instead of up.
constexpr u64 RFLAGS_DF = 1 << 10;

// An instruction at a saved RIP: its bytes, padded to the 15 the handler copies.
struct code_bytes {
    u8 bytes[DECODE_MAX_LENGTH];
    // The instruction must fit in DECODE_MAX_LENGTH bytes, as the copy has no bounds check of its
    // own.
    explicit code_bytes(std::vector<u8> instruction) {
        // Filling with one-byte NOPs first gives the bytes behind a short instruction a fixed
        // value, so decoding never depends on leftover stack contents.
        std::memset(bytes, 0x90, sizeof bytes);
        std::memcpy(bytes, instruction.data(), instruction.size());
    }
    // This points into the object itself, so the object must stay alive and in place while a
    // frame's RIP refers to it. A copy has another address.
    u64 address() const { return reinterpret_cast<u64>(bytes); }
};

// Each test builds an SEV-ES machine, puts an instruction and registers into frame, calls a
// handler and then checks two sides: the frame as the guest would resume with it, and the
// machine's record of what the hypervisor was asked. SetUp puts the handler in the state after a
// first #VC; the last test undoes that on purpose.
struct VcHandler : ::testing::Test {
    std::unique_ptr<sev_machine> sev;
    // Input and output of a handler call. Registers stay as the last call left them, so a test
    // that runs twice carries them over unless it clears the frame.
    exception_frame frame = {};

    void SetUp() override {
        fake::reset();
        sev.reset();
        sev = std::make_unique<sev_machine>(guest_kind::sev_es);
        // The handler reads globals, not the machine object, so the status has to be copied over
        // whenever a new machine is made.
        guest_sev_status = sev->sev_status();
        ghcb_protocol_version = 2;
        fake::current().control_registers[4] = 0;  // no OSXSAVE: XCR0 is sent as 1
        // The page an earlier #VC set up (which also installed the decoder's tables).
        std::memset(&ghcb_static_page, 0, sizeof ghcb_static_page);
        // A non-null pointer stands for a finished GHCB set-up, which is why the decoder tables
        // must be installed by hand on the next line.
        active_ghcb = &ghcb_static_page;
        insn_decoder_install_tables();
    }
    void TearDown() override {
        sev.reset();
        fake::reset();
    }

    // Runs the GHCB handler on the instruction with the exit code; the frame keeps the result.
    void run(const code_bytes& code, u64 exit_code) {
        // RIP and the error code are overwritten on every call. The exit code goes in twice
        // because the processor delivers it as the error code of #VC and the handler also takes it
        // as an argument.
        frame.rip = code.address();
        frame.error_code = exit_code;
        vc_ghcb_handler(&frame, exit_code);
    }
};

// ---- port I/O -------------------------------------------------------------------------------

struct port_case {
    const char* name;
    std::vector<u8> bytes;
    u64 rax, rdx;
    // May be wider than the access: 0x12345678 answered to a one-byte IN must deliver only 0x78.
    u64 answer;            // the hypervisor's IN value
    u64 info;              // the IOIO information sent
    std::vector<u8> data;  // the bytes moved
    u64 rax_after;
};

TEST_F(VcHandler, PortInputAndOutputInEveryWidth) {
    // All ones in RAX show which bits an IN replaces: with the answer 0x12345678, AX gives
    // 0xffffffffffff5678, while EAX gives 0x12345678 because a 32-bit write clears the upper half.
    const u64 ALL = ~u64(0);
    // The first row also has bits set above DX (0xffff03f8) to show that the port is taken from
    // the low 16 bits. The immediate forms leave RDX at 0, so a port wrongly taken from DX would
    // show up in the exit information.
    const port_case cases[] = {
        // IN writes only the register it names: AL and AX keep the rest of RAX, EAX clears the
        // upper half.
        {.name = "in al, dx", .bytes = {0xec}, .rax = ALL, .rdx = 0xffff03f8, .answer = 0x12345678,
         .info = port_info(0x3f8) | IN | SZ8 | A64, .data = {0x78}, .rax_after = 0xffffffffffffff78},
        {.name = "in ax, dx", .bytes = {0x66, 0xed}, .rax = ALL, .rdx = 0x3f8, .answer = 0x12345678,
         .info = port_info(0x3f8) | IN | SZ16 | A64, .data = {0x78, 0x56}, .rax_after = 0xffffffffffff5678},
        {.name = "in eax, dx", .bytes = {0xed}, .rax = ALL, .rdx = 0xcfc, .answer = 0x12345678,
         .info = port_info(0xcfc) | IN | SZ32 | A64, .data = {0x78, 0x56, 0x34, 0x12}, .rax_after = 0x12345678},
        {.name = "in al, 0x80", .bytes = {0xe4, 0x80}, .rax = 0, .rdx = 0, .answer = 0xab,
         .info = port_info(0x80) | IN | SZ8 | A64, .data = {0xab}, .rax_after = 0xab},
        {.name = "in eax, 0x71", .bytes = {0xe5, 0x71}, .rax = ALL, .rdx = 0, .answer = 0xfeedface,
         .info = port_info(0x71) | IN | SZ32 | A64, .data = {0xce, 0xfa, 0xed, 0xfe}, .rax_after = 0xfeedface},
        {.name = "out dx, al", .bytes = {0xee}, .rax = 0x1122334455667788, .rdx = 0x3f8, .answer = 0,
         .info = port_info(0x3f8) | SZ8 | A64, .data = {0x88}, .rax_after = 0x1122334455667788},
        {.name = "out dx, ax", .bytes = {0x66, 0xef}, .rax = 0x1122334455667788, .rdx = 0x1f0, .answer = 0,
         .info = port_info(0x1f0) | SZ16 | A64, .data = {0x88, 0x77}, .rax_after = 0x1122334455667788},
        {.name = "out dx, eax", .bytes = {0xef}, .rax = 0x1122334455667788, .rdx = 0xcf8, .answer = 0,
         .info = port_info(0xcf8) | SZ32 | A64, .data = {0x88, 0x77, 0x66, 0x55}, .rax_after = 0x1122334455667788},
        {.name = "out 0x70, al", .bytes = {0xe6, 0x70}, .rax = 0x8f, .rdx = 0, .answer = 0,
         .info = port_info(0x70) | SZ8 | A64, .data = {0x8f}, .rax_after = 0x8f},
        {.name = "out 0x70, ax", .bytes = {0x66, 0xe7, 0x70}, .rax = 0xbeef, .rdx = 0, .answer = 0,
         .info = port_info(0x70) | SZ16 | A64, .data = {0xef, 0xbe}, .rax_after = 0xbeef},
        // A repeat prefix on a plain IN is reported, and the instruction is still one transfer.
        {.name = "rep in al, dx", .bytes = {0xf3, 0xec}, .rax = 0, .rdx = 0x60, .answer = 0x5a,
         .info = port_info(0x60) | IN | REP | SZ8 | A64, .data = {0x5a}, .rax_after = 0x5a},
    };
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.name);
        // One machine serves all rows, so its record is emptied here; otherwise the count of one
        // exchange would fail from the second row on.
        sev->io.clear();
        sev->port_in_values = {c.answer};
        // If these upper bits leaked through, the EAX rows would see 0xdead000012345678 instead of
        // 0x12345678.
        sev->upper_half_noise = 0xdead000000000000;  // the hypervisor's RAX has more than the port gave
        frame = {};
        frame.rax = c.rax;
        frame.rdx = c.rdx;
        // No row may change RCX. This matters for the row with a repeat prefix, where treating RCX
        // as a count would alter the 77.
        frame.rcx = 77;
        code_bytes code(c.bytes);
        run(code, VMEXIT_IOIO);
        // An assertion that leaves the test, since the next lines index the first record.
        ASSERT_EQ(sev->io.size(), 1u);
        EXPECT_EQ(sev->io[0].exit_info, c.info);
        EXPECT_EQ(sev->io[0].data, c.data);
        EXPECT_EQ(frame.rax, c.rax_after);
        EXPECT_EQ(frame.rcx, 77u);
        // The step covers prefixes and immediates as well: 66 e7 70 advances RIP by 3.
        EXPECT_EQ(frame.rip, code.address() + c.bytes.size());
    }
}

// A repeated transfer larger than the shared buffer is split. The handler moves one bufferful,
// updates RSI and RCX and leaves RIP on the instruction, so that the guest executes it again and
// raises the next exception. Only the call that brings the count to zero steps over it.
TEST_F(VcHandler, RepOutsbMovesOneBufferPerException) {
    std::vector<u8> source(5000);
    // The pattern repeats every 256 bytes and 2032 is not a multiple of 256, so a chunk sent twice
    // or from the wrong offset does not match the source.
    for (size_t i = 0; i < source.size(); ++i) source[i] = u8(i * 7);
    code_bytes code({0xf3, 0x6e});
    frame.rsi = reinterpret_cast<u64>(source.data());
    frame.rcx = 5000;
    frame.rdx = 0x3f8;
    std::vector<u64> counts_left;
    for (int round = 0; round < 3; ++round) {
        run(code, VMEXIT_IOIO);
        counts_left.push_back(frame.rcx);
        // The first two rounds must stay on the instruction; the third passes its two bytes.
        EXPECT_EQ(frame.rip, round < 2 ? code.address() : code.address() + 2) << round;
        frame.rip = code.address();
    }
    // Each round takes 2032 bytes off: 5000 - 2032 = 2968, 2968 - 2032 = 936, and the last 936 fit
    // in one go.
    EXPECT_EQ(counts_left, (std::vector<u64>{2968, 936, 0}));
    ASSERT_EQ(sev->io.size(), 3u);
    std::vector<u8> sent;
    for (const io_request& r : sev->io) {
        EXPECT_EQ(r.exit_info, port_info(0x3f8) | STR | REP | SZ8 | A64 | SEG_DS);
        sent.insert(sent.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(sev->io[0].count, 2032u);
    EXPECT_EQ(sev->io[2].count, 936u);
    // The three chunks joined together must be the source, which rules out gaps, overlaps and
    // reordering between exceptions.
    EXPECT_EQ(sent, source);
    EXPECT_EQ(frame.rsi, reinterpret_cast<u64>(source.data()) + 5000);
}

TEST_F(VcHandler, StringInputFollowsTheDirectionAndTheCount) {
    struct string_case {
        const char* name;
        std::vector<u8> bytes;
        u64 rcx;
        bool backwards;
        std::vector<u64> answers;
        u64 rcx_after;
        // Signed, because a backwards transfer lowers RDI: two 4-byte elements give -8.
        int rdi_moved;       // bytes
        size_t exchanges;
        // Entry i is where answer i must land, so the list fixes the order of the elements as well
        // as their places.
        std::vector<int> written_at;  // element offsets from the first RDI
    } cases[] = {
        {.name = "rep insd backwards", .bytes = {0xf3, 0x6d}, .rcx = 2, .backwards = true, .answers = {0x11111111, 0x22222222},
         .rcx_after = 0, .rdi_moved = -8, .exchanges = 1, .written_at = {0, -4}},
        {.name = "insb without repeat", .bytes = {0x6c}, .rcx = 9, .backwards = false, .answers = {0x33},
         .rcx_after = 9, .rdi_moved = 1, .exchanges = 1, .written_at = {0}},
        {.name = "rep insw", .bytes = {0x66, 0xf3, 0x6d}, .rcx = 3, .backwards = false, .answers = {0x4444, 0x5555, 0x6666},
         .rcx_after = 0, .rdi_moved = 6, .exchanges = 1, .written_at = {0, 2, 4}},
        // A count of zero moves nothing, as on the processor.
        {.name = "rep insb with rcx 0", .bytes = {0xf3, 0x6c}, .rcx = 0, .backwards = false, .answers = {},
         .rcx_after = 0, .rdi_moved = 0, .exchanges = 0, .written_at = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sev->io.clear();
        sev->port_in_values.assign(c.answers.begin(), c.answers.end());
        // RDI starts in the middle of the 64 bytes, which leaves room for steps in either
        // direction. The 0xcc filling makes a stray write visible in the row that must write
        // nothing.
        std::vector<u8> memory(64, 0xcc);
        u64 rdi = reinterpret_cast<u64>(memory.data()) + 32;
        frame = {};
        frame.rdi = rdi;
        frame.rcx = c.rcx;
        frame.rdx = 0x1f0;
        frame.rflags = c.backwards ? RFLAGS_DF : 0;
        code_bytes code(c.bytes);
        run(code, VMEXIT_IOIO);
        EXPECT_EQ(sev->io.size(), c.exchanges);
        EXPECT_EQ(frame.rcx, c.rcx_after);
        // The unsigned difference wraps when RDI went down; the cast turns it back into a negative
        // distance.
        EXPECT_EQ(i64(frame.rdi - rdi), c.rdi_moved);
        EXPECT_EQ(frame.rip, code.address() + c.bytes.size());
        // The element size is derived from the row's bytes: a final 0x6c is INSB, otherwise a
        // leading 0x66 means 2 bytes and anything else 4. A new 16-bit row must therefore put 0x66
        // before the repeat prefix.
        unsigned size = c.bytes.back() == 0x6c ? 1 : c.bytes.front() == 0x66 ? 2 : 4;
        for (size_t i = 0; i < c.written_at.size(); ++i) {
            // Starting from zero lets a copy of 1, 2 or 4 bytes be compared with the full answer
            // on this little-endian machine.
            u64 value = 0;
            std::memcpy(&value, memory.data() + 32 + c.written_at[i], size);
            EXPECT_EQ(value, c.answers[i]) << i;
        }
        if (c.exchanges == 0) EXPECT_EQ(memory, std::vector<u8>(64, 0xcc));
    }
}

// With a 32-bit address size the count is ECX and the pointer ESI; the registers are written
// as 32-bit registers.
TEST_F(VcHandler, AddressSizePrefixCountsInEcx) {
    alignas(16) static u8 low_memory[16] = {1, 2, 3, 4, 5};
    // A 32-bit pointer cannot hold a host address in general, so the bytes are made reachable at
    // the low address 0x10000.
    fake::current().map_phys(0x10000, low_memory, sizeof low_memory);
    code_bytes code({0x67, 0xf3, 0x6e});
    // The set upper half must be ignored; only ESI = 0x10000 is the pointer.
    frame.rsi = 0xffffffff00010000;
    // ECX is 3, but the whole of RCX would be 0x100000003. Three bytes sent show that the count
    // was cut to 32 bits.
    frame.rcx = 0x0000000100000003;
    frame.rdx = 0x3f8;
    run(code, VMEXIT_IOIO);
    ASSERT_EQ(sev->io.size(), 1u);
    EXPECT_EQ(sev->io[0].exit_info, port_info(0x3f8) | STR | REP | SZ8 | A32 | SEG_DS);
    EXPECT_EQ(sev->io[0].data, (std::vector<u8>{1, 2, 3}));
    // Zero in all 64 bits: writing ECX also clears the 1 that stood in the upper half.
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(frame.rsi, 0x10003u);
    EXPECT_EQ(frame.rip, code.address() + 3);
}

// ---- CPUID, RDTSC, RDTSCP --------------------------------------------------------------------

TEST_F(VcHandler, CpuidWithoutATableAsksTheHypervisorAndZeroExtends) {
    // Every upper bit is set in the hypervisor's answers, so the 64-bit comparisons below fail
    // unless each register is cut to 32 bits.
    sev->upper_half_noise = 0xffffffff00000000;
    code_bytes code({0x0f, 0xa2});
    frame.rax = 0x80000000;
    frame.rcx = 0;
    run(code, VMEXIT_CPUID);
    EXPECT_EQ(sev->ghcb_exits, std::vector<u64>{VMEXIT_CPUID});
    // SetUp cleared CR4, so the handler sends the fixed value 1 and does not read XCR0.
    EXPECT_EQ(ghcb_static_page.xcr0, 1u);
    EXPECT_EQ(frame.rax, 0x80000021u);
    EXPECT_EQ(frame.rbx, 0x68747541u);
    EXPECT_EQ(frame.rcx, 0x444d4163u);
    EXPECT_EQ(frame.rdx, 0x69746e65u);
    EXPECT_EQ(frame.rip, code.address() + 2);
}

TEST_F(VcHandler, CpuidWithATableIsAnsweredFromIt) {
    boot_info_page page = {};
    sev->publish_cc_blob(&page);
    sev->cpuid_table().entries[0].eax = 0x0000000d;
    // From here on the handler has a table to look in. The test before this one runs without it
    // and has to exit to the hypervisor.
    snp_cpuid_install(&sev->cpuid_table());
    code_bytes code({0x0f, 0xa2});
    frame.rax = 0x8000001f;
    run(code, VMEXIT_CPUID);
    // No exit at all may be recorded: with a table, the hypervisor has no say in the answer.
    EXPECT_TRUE(sev->ghcb_exits.empty());
    const cpuid_result want = sev->cpuid[{0x8000001f, 0}];
    EXPECT_EQ(frame.rax, want.eax);
    EXPECT_EQ(frame.rbx, want.ebx);
}

TEST_F(VcHandler, TimeStampCountersAreZeroExtended) {
    sev->upper_half_noise = 0xabcd000000000000;
    code_bytes rdtsc({0x0f, 0x31});
    // RDTSC does not write RCX, so this value must survive the first run. RDTSCP does write it,
    // and the second run replaces it with 7.
    frame.rcx = 0x99;
    run(rdtsc, VMEXIT_RDTSC);
    EXPECT_EQ(frame.rax, 0x55667788u);
    EXPECT_EQ(frame.rdx, 0x11223344u);
    EXPECT_EQ(frame.rcx, 0x99u);
    EXPECT_EQ(frame.rip, rdtsc.address() + 2);

    // The frame is not cleared in between; run only moves RIP to the new instruction.
    code_bytes rdtscp({0x0f, 0x01, 0xf9});
    run(rdtscp, VMEXIT_RDTSCP);
    EXPECT_EQ(frame.rax, 0x55667788u);
    EXPECT_EQ(frame.rdx, 0x11223344u);
    EXPECT_EQ(frame.rcx, 7u);
    EXPECT_EQ(frame.rip, rdtscp.address() + 3);
}

// ---- what cannot be emulated -----------------------------------------------------------------

TEST_F(VcHandler, WhatCannotBeEmulatedEndsTheGuest) {
    // The rows refuse at different stages: exit codes that are not handled, bytes that do not
    // match the exit code or do not decode, and finally replies from the hypervisor that report an
    // error or lack the valid bits for the registers needed. SWAPGS differs from RDTSCP only in
    // its last byte, f8 against f9, so that row needs the whole opcode checked.
    struct refusal_case {
        const char* name;
        std::vector<u8> bytes;  // empty: no instruction may be read (RIP 0)
        u64 exit_code;
        // Changes the machine before the handler runs. Most rows leave it empty, and calling an
        // empty std::function would throw.
        std::function<void(sev_machine&)> lie;
    } cases[] = {
        {.name = "exception intercept 0x41", .bytes = {}, .exit_code = 0x41},
        {.name = "exception intercept 0x5f", .bytes = {}, .exit_code = 0x5f},
        {.name = "CPUID exit, RDTSC bytes", .bytes = {0x0f, 0x31}, .exit_code = VMEXIT_CPUID},
        {.name = "RDTSC exit, CPUID bytes", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_RDTSC},
        {.name = "RDTSCP exit, SWAPGS bytes", .bytes = {0x0f, 0x01, 0xf8}, .exit_code = VMEXIT_RDTSCP},
        {.name = "IOIO exit, not a port instruction", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_IOIO},
        {.name = "unknown exit", .bytes = {0x0f, 0x0b}, .exit_code = 0x7c},
        {.name = "undecodable bytes", .bytes = {0xc4, 0xe0, 0x7c, 0x00}, .exit_code = VMEXIT_CPUID},
        {.name = "hypervisor error", .bytes = {0xec}, .exit_code = VMEXIT_IOIO,
         .lie = [](sev_machine& s) { s.exit_info1_answer = 2; }},
        {.name = "#GP requested", .bytes = {0xed}, .exit_code = VMEXIT_IOIO,
         .lie = [](sev_machine& s) { s.exit_info1_answer = 1, s.exit_info2_answer = 0x80000b0d; }},
        {.name = "IN without valid RAX", .bytes = {0xec}, .exit_code = VMEXIT_IOIO,
         .lie = [](sev_machine& s) { s.withhold_valid_bits = true; }},
        {.name = "CPUID without valid registers", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_CPUID,
         .lie = [](sev_machine& s) { s.withhold_valid_bits = true; }},
        {.name = "RDTSCP without valid registers", .bytes = {0x0f, 0x01, 0xf9}, .exit_code = VMEXIT_RDTSCP,
         .lie = [](sev_machine& s) { s.withhold_valid_bits = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old machine is destroyed first. Assigning straight from make_unique would construct
        // the new one while the old still existed and run the old destructor last.
        sev.reset();
        sev = std::make_unique<sev_machine>(guest_kind::sev_es);
        // The new machine needs the same globals as in SetUp; the decoder tables installed there
        // are not installed again.
        guest_sev_status = sev->sev_status();
        ghcb_protocol_version = 2;
        active_ghcb = &ghcb_static_page;
        if (c.lie) c.lie(*sev);
        frame = {};
        frame.rax = 0x80000000;
        // Declared outside the condition so that the bytes live until the handler has run, and
        // filled in place so that their address stays valid.
        std::optional<code_bytes> code;
        if (!c.bytes.empty()) code.emplace(c.bytes);
        // With RIP 0, a handler that fetched the instruction before looking at the exit code would
        // read address 0.
        frame.rip = code ? code->address() : 0;
        // Ending the guest does not return to the handler; on the fake it surfaces as this
        // exception.
        EXPECT_THROW(vc_ghcb_handler(&frame, c.exit_code), fake::halted);
        EXPECT_EQ(sev->terminated, GENERAL_STOP);
    }
}

// ---- the early handler -----------------------------------------------------------------------

TEST_F(VcHandler, TheEarlyHandlerServesCpuidByTheMsrProtocolOnly) {
    // The two last rows are plausibility checks on the reply: leaf 0x8000001f must report the SEV
    // bit, which 0x1 lacks, and the highest extended leaf must reach 0x8000001f, which 0x8000001e
    // misses by one.
    struct early_case {
        const char* name;
        std::vector<u8> bytes;
        u64 exit_code;
        u32 leaf, subleaf;
        std::function<void(sev_machine&)> lie;
        bool served;
    } cases[] = {
        {.name = "leaf 1", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_CPUID, .leaf = 1, .subleaf = 0, .served = true},
        {.name = "port exit", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_IOIO, .leaf = 1, .subleaf = 0, .served = false},
        {.name = "not CPUID", .bytes = {0x0f, 0x31}, .exit_code = VMEXIT_CPUID, .leaf = 1, .subleaf = 0, .served = false},
        {.name = "subleaf the protocol cannot carry", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_CPUID, .leaf = 7, .subleaf = 1,
         .served = false},
        {.name = "malformed reply", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_CPUID, .leaf = 1, .subleaf = 0,
         .lie = [](sev_machine& s) { s.cpuid_response_code = 0x006; }, .served = false},
        {.name = "SEV leaf without SEV", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_CPUID, .leaf = 0x8000001f, .subleaf = 0,
         .lie = [](sev_machine& s) { s.cpuid[{0x8000001f, 0}].eax = 0x1; }, .served = false},
        {.name = "too few extended leaves", .bytes = {0x0f, 0xa2}, .exit_code = VMEXIT_CPUID, .leaf = 0x80000000, .subleaf = 0,
         .lie = [](sev_machine& s) { s.cpuid[{0x80000000, 0}].eax = 0x8000001e; }, .served = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sev.reset();
        sev = std::make_unique<sev_machine>(guest_kind::sev_es);
        if (c.lie) c.lie(*sev);
        code_bytes code(c.bytes);
        frame = {};
        // Only EAX and ECX select the leaf. Ones in the upper halves catch a handler that uses the
        // full registers, and on success they must be gone from the result.
        frame.rax = 0xffffffff00000000 | c.leaf;
        frame.rcx = 0xffffffff00000000 | c.subleaf;
        frame.rip = code.address();
        if (!c.served) {
            EXPECT_THROW(vc_early_cpuid_handler(&frame, c.exit_code), fake::halted);
            EXPECT_EQ(sev->terminated, GENERAL_STOP);
            continue;
        }
        vc_early_cpuid_handler(&frame, c.exit_code);
        // Read from the machine after the call, so a row's change to the CPUID data would also be
        // reflected in the expected values.
        cpuid_result want = sev->cpuid[{c.leaf, c.subleaf}];
        EXPECT_EQ(frame.rax, want.eax);
        EXPECT_EQ(frame.rbx, want.ebx);
        EXPECT_EQ(frame.rcx, want.ecx);
        EXPECT_EQ(frame.rdx, want.edx);
        EXPECT_EQ(frame.rip, code.address() + 2);
        EXPECT_FALSE(sev->terminated.has_value());
    }
}

// ---- the decoder as the image sets it up ------------------------------------------------------

// In the image nothing but the GHCB set-up fills the decoder's table slots: the first #VC must
// leave them ready, or the escape and group tables are missing (0F B6 07 would be 2 bytes and
// RDTSCP would be stepped over by 2).
TEST_F(VcHandler, TheFirstExceptionLeavesTheDecoderReady) {
    // Undoes the installation made in SetUp, so that only the handler's own set-up can fill the
    // slots again.
    std::memset(escape_table_slots, 0, sizeof escape_table_slots);
    std::memset(vex_table_slots, 0, sizeof vex_table_slots);
    std::memset(group_table_slots, 0, sizeof group_table_slots);
    // A null pointer sends the next #VC through the GHCB set-up, the path under test here.
    active_ghcb = nullptr;

    // Identity maps over host memory that map the GHCB page, as the image has them.
    constexpr u64 POOL_PAGES = 8;
    // Page tables must start on a 4 KiB boundary. The size passed is a multiple of the alignment,
    // as aligned_alloc asks.
    u8* pool = static_cast<u8*>(std::aligned_alloc(4096, POOL_PAGES * 4096));
    // An all-zero entry counts as not present, so the walk meets no leftover mappings.
    std::memset(pool, 0, POOL_PAGES * 4096);
    constexpr u64 CBIT = u64(1) << 51;
    cbit_mask = CBIT;
    // The encryption bit lies inside the 52-bit address field, so it is taken out of the mask:
    // 0x000fffffffffffff becomes 0x0007ffffffffffff. Otherwise bit 51 of an entry would be read as
    // part of the next table's address.
    phys_addr_mask = 0x000fffffffffffff & ~CBIT;
    table_pool = {reinterpret_cast<u64>(pool), POOL_PAGES * 4096, 0};
    // Both sets of entry flags carry the encryption bit, so the mappings start out as encrypted
    // memory.
    ident_map = {table_pool_alloc, &table_pool, CBIT | 0x1e3, CBIT | 0x63};
    ident_top_table = table_pool_alloc(&table_pool);
    // CR3 has to name the same top table that the mapping below is built in.
    fake::current().control_registers[3] = ident_top_table;
    u64 page = reinterpret_cast<u64>(&ghcb_static_page);
    ASSERT_EQ(0, kernel_ident_mapping_init(&ident_map, ident_top_table, page, page + 1));
    u64* top = phys_as<u64>(ident_top_table);
    // One top-level entry spans 2^39 bytes, or 512 GiB. A host address such as 0x555555554000 uses
    // entry 170; copying that entry to slot 0 lets a walk through slot 0 reach the same lower
    // tables.
    top[0] = top[(page >> 39) & 511];  // the image lies below 512 GiB; the host page does not

    code_bytes rdtscp({0x0f, 0x01, 0xf9});
    run(rdtscp, VMEXIT_RDTSCP);
    EXPECT_EQ(active_ghcb, &ghcb_static_page);
    // Three bytes, not two: the length is right only if the group table was there to decode the
    // byte after 0F 01.
    EXPECT_EQ(frame.rip, rdtscp.address() + 3);

    decoded_instruction insn;
    const u8 movzx[] = {0x0f, 0xb6, 0x07};
    ASSERT_EQ(decode_instruction(&insn, movzx, sizeof movzx, DECODE_MODE_64), 0);
    // The length counts the ModRM byte 07, which the decoder knows to expect only from the table
    // for two-byte opcodes.
    EXPECT_EQ(insn.length, 3);

    // These globals outlive the test, so they are put back before the pool they refer to is freed;
    // the address mask gets bit 51 back.
    cbit_mask = 0;
    phys_addr_mask = 0x000fffffffffffff;
    ident_map = {};
    table_pool = {};
    ident_top_table = 0;
    std::free(pool);
}

}  // namespace

// The 32-bit entry's encryption-bit routines as the image holds them (boot.img's bytes), run on
// the scripted processor and hypervisor: the position query, the GHCB MSR-protocol CPUID
// request, the #VC handler with its refusals, the interrupt gate and table, and the check that
// the encryption bit encrypts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/scripted_processor.h"

namespace {

using scripted::event;
using scripted::trace;
using scripted::event_kind;
using scripted::outcome;
using scripted::processor;
using scripted::regs32;
using scripted::reply_kind;
using scripted::stop;

// The numbers the routines must use, from the processor and GHCB documents (AMD APM vol. 2,
// 15.34-15.35 and appendix C; AMD GHCB document, 2.3.1), written out here rather than taken
// from the image's headers so that a wrong constant there shows.
constexpr u32 MSR_GHCB = 0xc0010130, MSR_SEV_STATUS = 0xc0010131;
// The two extended leaves form a chain: EAX of 0x80000000 says whether 0x8000001f exists, and only
// then does 0x8000001f mean anything.
constexpr u32 LEAF_MAX_EXTENDED = 0x80000000, LEAF_SEV = 0x8000001f;
// The code fills the low 12 bits of the GHCB MSR value; in a CPUID request the leaf is in bits
// 63:32 and the register number in bits 31:30.
constexpr u64 CPUID_REQUEST = 0x004, CPUID_RESPONSE = 0x005, TERMINATE_GENERAL = 0x100;
constexpr u32 EXIT_CPUID = 0x72, EXIT_IOIO = 0x7b, EXIT_MSR = 0x7c, EXIT_RDTSC = 0x6e;
constexpr u32 EFLAGS_FIXED = 0x2, EFLAGS_CF = 0x1, EFLAGS_SF = 0x80, EFLAGS_DF = 0x400;
// CR0_PG serves as a mask on the current CR0, while CR0_PE_PG is the exact value expected in the
// write that turns paging on.
constexpr u32 CR0_PG = 0x80000000, CR0_PE_PG = 0x80000001;

// The guest's side of the conversation with the hypervisor: GHCB MSR writes, VMGEXITs, HLTs.
std::vector<event> conversation(const std::vector<event>& events) {
    // Order is kept and other events (CPUID, RDMSR, LIDT, IRET) are dropped, so comparing the
    // result with an expected vector also catches a missing, repeated or reordered request.
    std::vector<event> out;
    for (const event& e : events)
        if (e.kind == event_kind::wrmsr || e.kind == event_kind::vmgexit || e.kind == event_kind::hlt) out.push_back(e);
    return out;
}

// Register numbers run from 0 (EAX) to 3 (EDX). Leaf 0x8000001f with register 1 gives
// 0x8000001f40000004; a register number of 4 would spill into the leaf at bit 32.
u64 request(u32 leaf, u32 reg) { return (u64(leaf) << 32) | (u64(reg) << 30) | CPUID_REQUEST; }

// The four requests for one leaf, EAX to EDX, each written to the GHCB MSR and sent.
void append_requests(std::vector<event>& out, u32 leaf, unsigned count = 4) {
    // A count below 4 describes a conversation cut short by a refused reply. The refused request
    // counts too, because it was sent before its reply could be judged.
    for (u32 reg = 0; reg < count; ++reg) {
        out.push_back({event_kind::wrmsr, MSR_GHCB, request(leaf, reg)});
        out.push_back({event_kind::vmgexit, request(leaf, reg)});
    }
}

// The termination request (reason set 0, code 0, EDX 0) and the HLT, once per wake-up + 1.
void append_terminations(std::vector<event>& out, u32 hlt_address, unsigned times) {
    // All rounds expect the same HLT address: after a wake-up the code must go back and repeat the
    // request, not run on past the HLT.
    for (unsigned i = 0; i < times; ++i) {
        out.push_back({event_kind::wrmsr, MSR_GHCB, TERMINATE_GENERAL});
        out.push_back({event_kind::vmgexit, TERMINATE_GENERAL});
        out.push_back({event_kind::hlt, hlt_address});
    }
}

// Registers a routine must keep (all but EAX, ECX, EDX) and ESP back where the call left it.
void expect_preserved(const regs32& before, const outcome& after, u32 esp_after) {
    // EBX is left to the callers, because after a served CPUID exception it holds the answer,
    // while the plain routines must return it unchanged.
    EXPECT_EQ(after.regs.esi, before.esi);
    EXPECT_EQ(after.regs.edi, before.edi);
    EXPECT_EQ(after.regs.ebp, before.ebp);
    EXPECT_EQ(after.regs.esp, esp_after);
}

void expect_stop(const outcome& o, stop how) {
    // Comparing the names rather than the enumerators makes a failure print words, and the
    // std::string makes it a comparison of text, not of pointers. The check is not fatal, so the
    // caller's later checks still run.
    EXPECT_EQ(scripted::name(o.how), std::string(scripted::name(how))) << o.detail;
}

// EBP carries the address given by base(), which differs between processors, so it is a real
// input. ESI and EDI are only patterns whose loss expect_preserved would notice.
regs32 callee_regs(const processor& p) { return {.esi = 0x51515151, .edi = 0xd1d1d1d1, .ebp = p.base()}; }

// ---- cbit_position_query --------------------------------------------------------------------

struct position_case {
    const char* name;
    u32 max_extended;
    cpuid_result sev_leaf;
    // When false, SEV_STATUS is left out of the scripted MSRs; these are the cases that must
    // finish without reading it.
    bool status_present;
    u64 status;
    // Zero stands for "no encryption bit in use"; other values are the bit's position in a
    // page-table entry.
    u32 expected;
    std::vector<u32> leaves;  // CPUID leaves executed, in order
    bool reads_status;
};

// Three conditions are tested in turn: the highest extended leaf reaches 0x8000001f, its EAX bit 1
// is set, and SEV_STATUS bit 0 is set. Each must hold before the next is looked at, which is why
// the executed leaves and the MSR read are checked along with the result.
TEST(CbitPositionQuery, ReportsThePositionOnlyWhenSevIsActive) {
    // The position is EBX bits 5:0. (5 << 6) | 47 is 0x16f, and 0x16f & 0x3f is 47; 0xffffffc0 |
    // 51 is 0xfffffff3, which masks to 51. The first case offers a valid SEV leaf, yet expects 0
    // because 0x8000001e is one short. In the third, status 0x6 has bits 1 and 2 set but not bit
    // 0.
    const position_case cases[] = {
        {.name = "highest extended leaf 0x8000001e", .max_extended = 0x8000001e,
         .sev_leaf = {0x2, 47, 0, 0}, .expected = 0, .leaves = {LEAF_MAX_EXTENDED}},
        {.name = "SEV bit clear (SME only)", .max_extended = LEAF_SEV, .sev_leaf = {0x1, 47, 0, 0},
         .expected = 0, .leaves = {LEAF_MAX_EXTENDED, LEAF_SEV}},
        {.name = "SEV_STATUS bit 0 clear", .max_extended = 0x80000021, .sev_leaf = {0xf, 47, 0, 0},
         .status_present = true, .status = 0x6, .expected = 0, .leaves = {LEAF_MAX_EXTENDED, LEAF_SEV},
         .reads_status = true},
        {.name = "position 47, reduction bits masked", .max_extended = LEAF_SEV,
         .sev_leaf = {0x2, (5u << 6) | 47, 0, 0}, .status_present = true, .status = 1, .expected = 47,
         .leaves = {LEAF_MAX_EXTENDED, LEAF_SEV}, .reads_status = true},
        {.name = "position 51, every other EBX bit set", .max_extended = 0x80000021,
         .sev_leaf = {0xffffffff, 0xffffffc0 | 51, 0, 0}, .status_present = true, .status = 0x7,
         .expected = 51, .leaves = {LEAF_MAX_EXTENDED, LEAF_SEV}, .reads_status = true},
    };
    for (const position_case& c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        p.cpu.cpuid[LEAF_MAX_EXTENDED] = {c.max_extended, 0x68747541, 0x444d4163, 0x69746e65};
        p.cpu.cpuid[LEAF_SEV] = c.sev_leaf;
        if (c.status_present) p.cpu.msrs[MSR_SEV_STATUS] = c.status;
        regs32 in = callee_regs(p);
        // CPUID overwrites EBX, so the routine has to save it around its queries; the pattern
        // shows whether it did.
        in.ebx = 0xb0b0b0b0;
        outcome o = p.call("cbit_position_query", in);
        expect_stop(o, stop::returned);
        EXPECT_EQ(o.regs.eax, c.expected);
        EXPECT_EQ(o.regs.ebx, 0xb0b0b0b0u);
        expect_preserved(in, o, p.stack_top());
        // The events are in execution order, so this comparison also proves that the highest leaf
        // was asked for before the SEV leaf.
        std::vector<u32> leaves;
        for (const event& e : scripted::of_kind(p.events, event_kind::cpuid)) leaves.push_back(u32(e.a));
        EXPECT_EQ(leaves, c.leaves);
        std::vector<event> reads = scripted::of_kind(p.events, event_kind::rdmsr);
        if (c.reads_status) {
            // The size is asserted, not merely expected, because the next line indexes the vector.
            ASSERT_EQ(reads.size(), 1u) << trace(p.events);
            EXPECT_EQ(reads[0].a, MSR_SEV_STATUS);
        } else {
            EXPECT_TRUE(reads.empty()) << trace(p.events);
        }
    }
}

// ---- cpuid32_msr_request --------------------------------------------------------------------

struct request_case {
    const char* name;
    // The number goes into bits 31:30 of the request and also picks the expected value from the
    // answer, in the order EAX, EBX, ECX, EDX.
    u32 reg;
    bool overridden;
    scripted::reply_override reply;
    bool accepted;
};

// The routine takes the leaf in EBX and the register number in ECX, and returns the value in EAX
// with CF clear, or CF set when it refuses the reply.
TEST(Cpuid32MsrRequest, SendsTheRequestAndAcceptsOnlyACpuidReply) {
    constexpr u32 LEAF = 0x8000001f;
    const cpuid_result answer = {0x0001b0ff, 0x0000416f, 0x000001fd, 0x80000001};
    // A valid reply has code 0x005 in bits 11:0 and zeros in bits 29:12. Code 0x105 would pass a
    // check of the low byte alone, since 0x105 & 0xff is 0x05; bits 12, 20 and 29 probe both ends
    // and the middle of the field that must be zero.
    const request_case cases[] = {
        {.name = "EAX", .reg = 0, .accepted = true},
        {.name = "EBX", .reg = 1, .accepted = true},
        {.name = "ECX", .reg = 2, .accepted = true},
        {.name = "EDX", .reg = 3, .accepted = true},
        {.name = "reply code 0x006", .reg = 1, .overridden = true, .reply = {reply_kind::code, 0x006}},
        {.name = "reply code 0x001", .reg = 0, .overridden = true, .reply = {reply_kind::code, 0x001}},
        {.name = "reply code 0x105", .reg = 2, .overridden = true, .reply = {reply_kind::code, 0x105}},
        {.name = "bit 12 set", .reg = 3, .overridden = true, .reply = {reply_kind::extra_bits, 1u << 12}},
        {.name = "bit 20 set", .reg = 0, .overridden = true, .reply = {reply_kind::extra_bits, 1u << 20}},
        {.name = "bit 29 set", .reg = 2, .overridden = true, .reply = {reply_kind::extra_bits, 1u << 29}},
        {.name = "VMGEXIT returned before the answer", .reg = 1, .overridden = true,
         .reply = {reply_kind::unanswered}},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        p.cpu.cpuid[LEAF] = answer;
        p.cpu.msrs[MSR_GHCB] = 0;
        // Replies are keyed by the request's number counted from 0, and this routine sends just
        // one.
        if (c.overridden) p.cpu.replies[0] = c.reply;
        regs32 in = callee_regs(p);
        in.ebx = LEAF;
        in.ecx = c.reg;
        in.eflags = EFLAGS_FIXED | (c.accepted ? EFLAGS_CF : 0);  // the routine must set CF either way
        outcome o = p.call("cpuid32_msr_request", in);
        expect_stop(o, stop::returned);
        // Accepted and refused cases expect the same two events: a bad reply is neither retried
        // nor answered with a termination request here. CF alone reports it, and the caller
        // decides what follows.
        std::vector<event> expected = {{event_kind::wrmsr, MSR_GHCB, request(LEAF, c.reg)},
                                       {event_kind::vmgexit, request(LEAF, c.reg)}};
        EXPECT_EQ(conversation(p.events), expected) << trace(p.events);
        EXPECT_EQ(o.regs.ebx, LEAF);
        expect_preserved(in, o, p.stack_top());
        if (c.accepted) {
            EXPECT_EQ(o.regs.eflags & EFLAGS_CF, 0u);
            const u32 values[] = {answer.eax, answer.ebx, answer.ecx, answer.edx};
            EXPECT_EQ(o.regs.eax, values[c.reg]);
        } else {
            // EAX is not checked after a refusal; callers may use it only when CF is clear.
            EXPECT_EQ(o.regs.eflags & EFLAGS_CF, EFLAGS_CF);
        }
    }
}

// ---- idt32_set_gate and vc32_install_idt ----------------------------------------------------

struct gate_case {
    // A gate splits the handler's address: bytes 0-1 hold its low half and bytes 6-7 its high
    // half, both little-endian, around selector 0x08, a zero byte and 0x8e (present, ring 0,
    // 32-bit interrupt gate). So 0x12345678 starts with 78 56 and ends with 34 12.
    u32 handler, vector;
    u8 bytes[8];
};

TEST(Idt32SetGate, WritesOnePresentInterruptGate) {
    // Vectors 0 and 31 are the first and last gates of the 256-byte table. The handlers 0x0000ffff
    // and 0xffff0000 make an exchanged half, or one leaking into the other, visible.
    const gate_case cases[] = {
        {0x12345678, 29, {0x78, 0x56, 0x08, 0x00, 0x00, 0x8e, 0x34, 0x12}},
        {0xfedcba98, 0, {0x98, 0xba, 0x08, 0x00, 0x00, 0x8e, 0xdc, 0xfe}},
        {0x0000ffff, 31, {0xff, 0xff, 0x08, 0x00, 0x00, 0x8e, 0x00, 0x00}},
        {0xffff0000, 7, {0x00, 0x00, 0x08, 0x00, 0x00, 0x8e, 0xff, 0xff}},
    };
    for (const gate_case& c : cases) {
        SCOPED_TRACE(c.vector);
        processor p;
        u32 table = p.scratch();
        // The non-zero fill reveals any write outside the chosen gate, even a write of zeros.
        std::memset(p.host(table, 256), 0xa5, 256);
        regs32 in = callee_regs(p);
        in.eax = c.handler;
        in.ecx = c.vector;
        in.edx = table;
        in.ebx = 0xb0b0b0b0;
        outcome o = p.call("idt32_set_gate", in);
        expect_stop(o, stop::returned);
        EXPECT_EQ(o.regs.ebx, 0xb0b0b0b0u);
        expect_preserved(in, o, p.stack_top());
        const u8* t = p.host(table, 256);
        for (u32 i = 0; i < 256; ++i) {
            // Gates are 8 bytes each, so i / 8 is the vector that byte i belongs to: vector 29
            // owns bytes 232 to 239.
            u8 want = i / 8 == c.vector ? c.bytes[i % 8] : 0xa5;
            ASSERT_EQ(t[i], want) << "byte " << i;
        }
    }
}

TEST(Vc32InstallIdt, FillsGate29AndLoadsTheTableWhereTheImageRuns) {
    // Two processors: the image lies at a different address in each.
    processor first, second;
    for (processor* p : {&first, &second}) {
        u32 handler = p->address_of("vc32_cpuid_handler"), table = p->address_of("idt32_table");
        u32 descriptor = p->address_of("idt32_descriptor");
        regs32 in = callee_regs(*p);
        in.ebx = 0xb0b0b0b0;
        outcome o = p->call("vc32_install_idt", in);
        expect_stop(o, stop::returned);
        EXPECT_EQ(o.regs.ebx, 0xb0b0b0b0u);
        expect_preserved(in, o, p->stack_top());
        const u8* t = p->host(table, 256);
        for (u32 i = 0; i < 256; ++i) {
            // The expected gate is built here from the handler's run-time address, so the test
            // does not rely on idt32_set_gate being right. All other gates must be zero, that is,
            // not present.
            const u8 gate[8] = {u8(handler), u8(handler >> 8), 0x08, 0x00, 0x00, 0x8e, u8(handler >> 16),
                                u8(handler >> 24)};
            ASSERT_EQ(t[i], i / 8 == 29 ? gate[i % 8] : 0) << "byte " << i;
        }
        // The descriptor is a 16-bit limit followed directly by a 32-bit base. The limit is the
        // table's last byte offset, 32 * 8 - 1 = 0xff; the mask removes the low half of the base,
        // which the 32-bit read also picks up.
        EXPECT_EQ(p->read32(descriptor) & 0xffff, 0x00ffu);
        EXPECT_EQ(p->read32(descriptor + 2), table);
        std::vector<event> lidt = {{event_kind::lidt, 0xff, table}};
        EXPECT_EQ(scripted::of_kind(p->events, event_kind::lidt), lidt);
    }
    // The loop shows that the addresses follow the image only if the two bases differ; with equal
    // ones, addresses fixed at link time could pass.
    EXPECT_NE(first.base(), second.base());
}

// ---- vc32_cpuid_handler ---------------------------------------------------------------------

// A processor with the handler installed by the image's own routine.
void install_handler(processor& p) {
    outcome o = p.call("vc32_install_idt", callee_regs(p));
    ASSERT_EQ(o.how, stop::returned) << o.detail;
    p.cpu.msrs[MSR_GHCB] = 0;
    // Dropping the installation's events, its LIDT among them, lets each test's trace begin with
    // its own call or exception.
    p.events.clear();
}

struct served_case {
    const char* name;
    u32 leaf;
    cpuid_result answer;
};

TEST(Vc32CpuidHandler, AsksForTheFourRegistersAndResumesPastCpuid) {
    // The content checks belong to two leaves only: leaf 0's EAX of 0xd has bit 1 clear and is
    // still served. The third case is the lowest accepted maximum, exactly 0x8000001f, and the
    // last has no EAX bit set but the SEV bit.
    const served_case cases[] = {
        {"leaf 0", 0x0, {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65}},
        {"leaf 1", 0x1, {0x00800f12, 0x00400800, 0x7ed8320b, 0x178bfbff}},
        {"leaf 0x80000000 reaching 0x8000001f", LEAF_MAX_EXTENDED, {LEAF_SEV, 0, 0, 0}},
        {"leaf 0x8000001f with SEV", LEAF_SEV, {0x0001b0ff, 0x0000416f, 0x000001fd, 0x80000001}},
        {"leaf 0x8000001f with SEV only", LEAF_SEV, {0x2, 51, 0, 0}},
    };
    for (const served_case& c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        install_handler(p);
        p.cpu.cpuid[c.leaf] = c.answer;
        const u32 at = p.address_of("cbit_position_query");  // any instruction of the image
        regs32 in = callee_regs(p);
        in.eax = c.leaf;
        in.ebx = 0x0b0b0b0b;
        in.ecx = 0x0c0c0c0c;
        in.edx = 0x0d0d0d0d;
        in.eflags = EFLAGS_FIXED | EFLAGS_DF | EFLAGS_SF | EFLAGS_CF;  // IRET must give them back
        outcome o = p.raise_vc(EXIT_CPUID, at, in);
        expect_stop(o, stop::resumed);
        // CPUID is two bytes long and #VC reports the address of the instruction itself, so
        // without the added 2 the guest would run the same CPUID again for ever.
        EXPECT_EQ(o.eip, at + 2);
        std::vector<event> expected;
        append_requests(expected, c.leaf);
        EXPECT_EQ(conversation(p.events), expected) << trace(p.events);
        EXPECT_EQ(o.regs.eax, c.answer.eax);
        EXPECT_EQ(o.regs.ebx, c.answer.ebx);
        EXPECT_EQ(o.regs.ecx, c.answer.ecx);
        EXPECT_EQ(o.regs.edx, c.answer.edx);
        EXPECT_EQ(o.regs.eflags, in.eflags);
        // #VC pushes an error code that IRET does not pop. The handler must drop it first, or IRET
        // would take it for the return address; ESP back at the top shows the stack was balanced.
        expect_preserved(in, o, p.stack_top());
        std::vector<event> iret = {{event_kind::iret, at + 2, 0x08}};
        EXPECT_EQ(scripted::of_kind(p.events, event_kind::iret), iret);
    }
}

struct refusal_case {
    const char* name;
    u32 exit_code;
    u32 leaf;
    cpuid_result answer;
    int failing_request;  // -1: every reply right
    // Used only when failing_request is not -1; it replaces the reply to that request, counted
    // from 0.
    scripted::reply_override reply;
    // It is 0 when the exit code is refused, failing_request + 1 when a reply is refused, and 4
    // when all replies are well-formed but the leaf's content is refused.
    unsigned requests;    // CPUID requests sent before the termination request
};

TEST(Vc32CpuidHandler, EveryRefusalEndsInTheTerminationRequestAndHalt) {
    const cpuid_result sev = {0x0001b0ff, 0x0000416f, 0x000001fd, 0x80000001};
    // Code 0x172 has the low byte of a CPUID exit, so the whole error code has to be compared. The
    // two content cases miss by the least amount: 0x8000001e is one below the needed leaf, and EAX
    // 0x1 has bit 1 clear. The last case returns 0x004, the request's own code, which must not
    // pass for an answer.
    const refusal_case cases[] = {
        {"exit code 0x7b (port I/O)", EXIT_IOIO, 0x1, sev, -1, {}, 0},
        {"exit code 0x7c (MSR)", EXIT_MSR, 0x1, sev, -1, {}, 0},
        {"exit code 0x6e (RDTSC)", EXIT_RDTSC, 0x1, sev, -1, {}, 0},
        {"exit code 0x172", 0x100 | EXIT_CPUID, 0x1, sev, -1, {}, 0},
        {"highest extended leaf below 0x8000001f", EXIT_CPUID, LEAF_MAX_EXTENDED, {0x8000001e, 0, 0, 0}, -1, {}, 4},
        {"leaf 0x8000001f without the SEV bit", EXIT_CPUID, LEAF_SEV, {0x1, 0x2f, 0, 0}, -1, {}, 4},
        {"wrong reply code for EAX", EXIT_CPUID, 0x1, sev, 0, {reply_kind::code, 0x006}, 1},
        {"extra reply bit 20 for EBX", EXIT_CPUID, 0x1, sev, 1, {reply_kind::extra_bits, 1u << 20}, 2},
        {"extra reply bit 12 for ECX", EXIT_CPUID, LEAF_SEV, sev, 2, {reply_kind::extra_bits, 1u << 12}, 3},
        {"EDX not answered before VMGEXIT returned", EXIT_CPUID, 0x1, sev, 3, {reply_kind::unanswered}, 4},
        {"wrong reply code for EDX of the SEV leaf", EXIT_CPUID, LEAF_SEV, sev, 3, {reply_kind::code, 0x004}, 4},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        install_handler(p);
        p.cpu.cpuid[c.leaf] = c.answer;
        if (c.failing_request >= 0) p.cpu.replies[unsigned(c.failing_request)] = c.reply;
        // Two wake-ups make three rounds of request, VMGEXIT and HLT, matching the counts expected
        // below.
        p.cpu.wakeups = 2;  // the request is sent again after each wake-up
        regs32 in = callee_regs(p);
        in.eax = c.leaf;
        outcome o = p.raise_vc(c.exit_code, p.address_of("cbit_position_query"), in);
        expect_stop(o, stop::halted);
        std::vector<event> hlts = scripted::of_kind(p.events, event_kind::hlt);
        ASSERT_EQ(hlts.size(), 3u) << trace(p.events);
        EXPECT_EQ(o.eip, u32(hlts[0].a));
        std::vector<event> expected;
        append_requests(expected, c.leaf, c.requests);
        // The HLT's address is taken from the first event, and the other two rounds are then held
        // to it.
        append_terminations(expected, u32(hlts[0].a), 3);
        EXPECT_EQ(conversation(p.events), expected) << trace(p.events);
        // No refusal may return to the interrupted code, which would otherwise go on with
        // registers that hold no accepted answer.
        EXPECT_TRUE(scripted::of_kind(p.events, event_kind::iret).empty()) << trace(p.events);
    }
}

TEST(Vc32CpuidHandler, StopsWhenTheHypervisorHonoursTheTermination) {
    processor p;
    install_handler(p);
    p.cpu.hypervisor_honours_termination = true;
    outcome o = p.raise_vc(EXIT_IOIO, p.address_of("cbit_position_query"), callee_regs(p));
    expect_stop(o, stop::terminated);
    // No HLT is expected: the guest ends at the VMGEXIT, so the HLT loop is only the fallback for
    // a hypervisor that returns from the request.
    std::vector<event> expected = {{event_kind::wrmsr, MSR_GHCB, TERMINATE_GENERAL},
                                   {event_kind::vmgexit, TERMINATE_GENERAL}};
    EXPECT_EQ(conversation(p.events), expected) << trace(p.events);
}

// The processor delivers #VC through the gate the image wrote: an SEV-ES guest's position query
// has both of its CPUIDs served by the hypervisor and sees the same answer as without SEV-ES.
TEST(Vc32CpuidHandler, ServesThePositionQueryOfAnSevEsGuest) {
    processor p;
    install_handler(p);
    p.cpu.sev_es = true;
    p.cpu.cpuid[LEAF_MAX_EXTENDED] = {0x80000021, 0x68747541, 0x444d4163, 0x69746e65};
    p.cpu.cpuid[LEAF_SEV] = {0x0001b0ff, 0x0000416f, 0x000001fd, 0x80000001};
    p.cpu.msrs[MSR_SEV_STATUS] = 0x3;
    regs32 in = callee_regs(p);
    in.ebx = 0xb0b0b0b0;
    outcome o = p.call("cbit_position_query", in);
    expect_stop(o, stop::returned);
    // EBX of the SEV leaf is 0x416f, and 0x416f & 0x3f is 0x2f, or 47.
    EXPECT_EQ(o.regs.eax, 47u);
    EXPECT_EQ(o.regs.ebx, 0xb0b0b0b0u);
    expect_preserved(in, o, p.stack_top());
    std::vector<event> expected;
    append_requests(expected, LEAF_MAX_EXTENDED);
    append_requests(expected, LEAF_SEV);
    EXPECT_EQ(conversation(p.events), expected) << trace(p.events);
    // Exactly two exceptions, one per CPUID: reading SEV_STATUS must not raise a third, because
    // the handler refuses the MSR exit code and would halt.
    EXPECT_EQ(scripted::of_kind(p.events, event_kind::vc).size(), 2u);
    EXPECT_EQ(scripted::of_kind(p.events, event_kind::iret).size(), 2u);
}

// ---- cbit32_verify --------------------------------------------------------------------------

struct verify_case {
    const char* name;
    u64 status;
    // Bits inverted in the check word when it is read with paging on, imitating new tables that
    // reach the word through a wrong encryption bit.
    u64 flip;
    bool checks;
    // Means something only when checks is true.
    bool matches;
};

TEST(Cbit32Verify, ChecksTheWordThroughTheNewTablesOnlyUnderSev) {
    // A status of 1 << 32 has a zero low half and must count as no SEV. The two flips touch the
    // lowest and the highest bit of the 64-bit word, so a comparison of just one half would miss
    // one of them.
    const verify_case cases[] = {
        {.name = "no SEV", .status = 0, .checks = false},
        {.name = "SEV status only in the high half", .status = u64(1) << 32, .checks = false},
        {.name = "match", .status = 1, .checks = true, .matches = true},
        {.name = "low half differs", .status = 1, .flip = 0x1, .checks = true, .matches = false},
        {.name = "high half differs", .status = 1, .flip = u64(0x80000000) << 32, .checks = true,
         .matches = false},
    };
    for (const verify_case& c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        u32 status = p.address_of("guest_sev_status"), word = p.address_of("cbit_check_word");
        p.write32(status, u32(c.status));
        p.write32(status + 4, u32(c.status >> 32));
        // RDRAND fails before each value: the routine must try again.
        p.cpu.rdrand = {{false, 0}, {true, 0x13579bdf}, {false, 0}, {false, 0}, {true, 0x2468ace0}};
        p.cpu.paged_check_word_flip = c.flip;
        p.cpu.wakeups = 1;
        regs32 in = callee_regs(p);
        in.ebx = 0xb0b0b0b0;
        outcome o = p.call("cbit32_verify", in);
        std::vector<event> cr0_writes = scripted::of_kind(p.events, event_kind::cr0_write);
        if (!c.checks) {
            expect_stop(o, stop::returned);
            // Without SEV the routine must return before it draws a random number or touches CR0.
            EXPECT_TRUE(scripted::of_kind(p.events, event_kind::rdrand).empty());
            EXPECT_TRUE(cr0_writes.empty());
            expect_preserved(in, o, p.stack_top());
            continue;
        }
        // Five attempts yield two values: one failure before the first and two before the second.
        // A routine that ignored RDRAND's CF would stop earlier and store a failed draw.
        EXPECT_EQ(scripted::of_kind(p.events, event_kind::rdrand).size(), 5u);
        // The first value, 0x13579bdf, is the low half and the second, 0x2468ace0, the high half.
        // After a mismatch paging is still on and this read sees the flipped word too, so the flip
        // is undone before comparing.
        EXPECT_EQ(p.read64(word) ^ (p.cpu.cr0 & CR0_PG ? c.flip : 0), 0x2468ace013579bdfull);
        EXPECT_TRUE(scripted::of_kind(p.events, event_kind::wrmsr).empty()) << "no termination request";
        if (c.matches) {
            expect_stop(o, stop::returned);
            // The first write turns paging on for the comparison and the second turns it off
            // before returning. In 0x11, PG is clear, PE is kept, and bit 4 is ET, which reads as
            // 1 on current processors.
            std::vector<event> expected = {{event_kind::cr0_write, 0, CR0_PE_PG}, {event_kind::cr0_write, 0, 0x11}};
            EXPECT_EQ(cr0_writes, expected) << trace(p.events);
            EXPECT_EQ(o.regs.ebx, 0xb0b0b0b0u);
            expect_preserved(in, o, p.stack_top());
        } else {
            // Halted for good with paging on, and halted again after the wake-up.
            expect_stop(o, stop::halted);
            std::vector<event> expected = {{event_kind::cr0_write, 0, CR0_PE_PG}};
            EXPECT_EQ(cr0_writes, expected) << trace(p.events);
            // One wake-up gives two HLTs: the routine must halt again and not fall through to its
            // caller.
            EXPECT_EQ(scripted::of_kind(p.events, event_kind::hlt).size(), 2u);
        }
    }
}

}  // namespace

// The 32-bit entry's processor check (cpu_check_long_mode) as boot.img holds it, on the scripted
// processor: CPUID answers of real processor models, edited per case, the Intel and AMD MSR
// fix-ups taken and not taken, and the processor refused with and without them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/cpu_models.h"
#include "tests/fakes/scripted_processor.h"

namespace {

using scripted::event;
using scripted::trace;
using scripted::event_kind;
using scripted::outcome;
using scripted::processor;
using scripted::regs32;
using scripted::stop;

// Intel SDM vol. 4 (IA32_MISC_ENABLE, bit 34 XD Bit Disable); AMD BKDG/PPR (HWCR, bit 15
// SseDis); CPUID leaf 1 EDX and leaf 0x80000001 EDX bits (Intel SDM vol. 2, CPUID).
constexpr u32 MSR_MISC_ENABLE = 0x1a0, MSR_HWCR = 0xc0010015;
constexpr u64 MISC_ENABLE_XD_DISABLE = u64(1) << 34, HWCR_SSE_DISABLE = 1u << 15;
constexpr u32 EDX_PAE = 1u << 6, EDX_CMOV = 1u << 15, EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26;
// This bit belongs to leaf 0x80000001, the four above to leaf 1, so a case has to clear it in a
// different script entry.
constexpr u32 EDX_LONG_MODE = 1u << 29;
// Bit 1 of EFLAGS always reads as one, so it has to be in the entry value for the later comparison
// of the whole register to hold.
constexpr u32 EFLAGS_FIXED = 0x2, EFLAGS_CF = 0x1, EFLAGS_DF = 0x400, EFLAGS_ID = 0x200000;
constexpr u32 MSR_GHCB = 0xc0010130;
// In the GHCB MSR protocol the low 12 bits 0x100 request termination. The reason fields above them
// are zero here, which is the general reason.
constexpr u64 TERMINATE_GENERAL = 0x100;

// Keeps the order of the accesses and drops all other events, so a case can list its exact MSR
// traffic without also fixing the CPUID sequence.
std::vector<event> msr_accesses(const std::vector<event>& events) {
    std::vector<event> out;
    for (const event& e : events)
        if (e.kind == event_kind::rdmsr || e.kind == event_kind::wrmsr) out.push_back(e);
    return out;
}

// The script is keyed by leaf alone, so an entry for a higher subleaf would overwrite the answer
// of subleaf 0. Existing answers for the same leaf are replaced, which is why a case's edits must
// come after this call.
void load_model(scripted::script& cpu, const fake::cpu_model& model) {
    for (const fake::cpuid_leaf& l : model.leaves)
        if (l.subleaf == 0) cpu.cpuid[l.leaf] = l.result;
}

// The value is what the processor hands back, so an expected read must repeat what the case put in
// the script.
event read(u32 msr, u64 value) { return {event_kind::rdmsr, msr, value}; }
event write(u32 msr, u64 value) { return {event_kind::wrmsr, msr, value}; }

// One processor and the verdict wanted for it. The msrs list is compared whole: a missing, extra
// or reordered access fails the case, and an empty list means that no MSR may be touched.
struct check_case {
    const char* name;
    const fake::cpu_model* model;
    std::function<void(scripted::script&)> edit;
    u32 expected;  // 0 runs the kernel, 1 refused
    std::vector<event> msrs;
};

// The loop calls edit unconditionally, and an empty std::function would throw, so unedited models
// need a callable that does nothing.
const auto no_edit = [](scripted::script&) {};

TEST(CpuCheckLongMode, FixesUpTheProcessorAndRefusesOneThatCannotRunTheKernel) {
    // Both values have their disable bit clear. A case ORs the bit in and expects the plain value
    // to be written back, which also shows that the neighbouring bits survive.
    const u64 misc = 0x0000000000850089, hwcr = 0x0000000001000010;
    const check_case cases[] = {
        {"AMD EPYC 7601", &fake::AMD_EPYC_7601, no_edit, 0, {}},
        {"AMD EPYC 9004 guest", &fake::AMD_EPYC_9004_GUEST, no_edit, 0, {}},
        // Intel family 6 from model 0xd on (the extended model counts: 0x3a), family above 6.
        {"Intel i7-3770, XD disabled: bit 34 cleared", &fake::INTEL_CORE_I7_3770,
         [&](scripted::script& c) { c.msrs[MSR_MISC_ENABLE] = misc | MISC_ENABLE_XD_DISABLE; }, 0,
         {read(MSR_MISC_ENABLE, misc | MISC_ENABLE_XD_DISABLE), write(MSR_MISC_ENABLE, misc)}},
        {"Intel i7-3770, XD enabled: nothing written", &fake::INTEL_CORE_I7_3770,
         [&](scripted::script& c) { c.msrs[MSR_MISC_ENABLE] = misc; }, 0, {read(MSR_MISC_ENABLE, misc)}},
        {"Intel family 6 model 0xd", &fake::INTEL_CORE_I7_3770,
         [&](scripted::script& c) {
             // Family 6, model 0xd, stepping 8 with no extended model: the lowest model that gets
             // the fix-up. The 0x6c1 case below is one model lower.
             c.cpuid[1].eax = 0x000006d8;
             // Bit 0 is there to survive: the expected write is 1, not 0.
             c.msrs[MSR_MISC_ENABLE] = MISC_ENABLE_XD_DISABLE | 1;
         },
         0, {read(MSR_MISC_ENABLE, MISC_ENABLE_XD_DISABLE | 1), write(MSR_MISC_ENABLE, 1)}},
        {"Intel family 0xf", &fake::INTEL_CORE_I7_3770,
         [&](scripted::script& c) {
             // Family 0xf, model 2. The model is below 0xd, so this case fails if the model limit
             // is applied to families above 6.
             c.cpuid[1].eax = 0x00000f29;
             c.msrs[MSR_MISC_ENABLE] = MISC_ENABLE_XD_DISABLE;
         },
         0, {read(MSR_MISC_ENABLE, MISC_ENABLE_XD_DISABLE), write(MSR_MISC_ENABLE, 0)}},
        // Not taken: the MSR is absent from the script, so touching it would shut down.
        {"Intel family 6 model 0xc", &fake::INTEL_CORE_I7_3770,
         [](scripted::script& c) { c.cpuid[1].eax = 0x000006c1; }, 0, {}},
        {"Intel family 6 model 0xc, extended family bits set", &fake::INTEL_CORE_I7_3770,
         [](scripted::script& c) { c.cpuid[1].eax = 0x0ff006c1; }, 0, {}},
        {"Intel family 5", &fake::INTEL_CORE_I7_3770, [](scripted::script& c) { c.cpuid[1].eax = 0x00000543; },
         0, {}},
        {"another vendor, family 6 model 0x3a", &fake::INTEL_CORE_I7_3770,
         [](scripted::script& c) { c.cpuid[0] = {0xd, 0x746e6543, 0x736c7561, 0x48727561}; }, 0, {}},
        // AMD: HWCR bit 15 hides SSE and SSE2 until it is cleared.
        {"AMD, HWCR bit 15 hides SSE: cleared", &fake::AMD_EPYC_7601,
         [&](scripted::script& c) {
             c.msrs[MSR_HWCR] = hwcr | HWCR_SSE_DISABLE;
             c.hwcr_bit15_hides_sse = true;
         },
         0, {read(MSR_HWCR, hwcr | HWCR_SSE_DISABLE), write(MSR_HWCR, hwcr)}},
        // Refused after the fix-up.
        {"AMD without SSE2, HWCR bit 15 clear", &fake::AMD_EPYC_7601,
         [&](scripted::script& c) {
             // SSE2 is missing from the model itself and bit 15 is already clear, so the expected
             // write stores the value just read. The AMD path writes without testing the bit,
             // unlike the Intel path, which skips a needless write.
             c.cpuid[1].edx &= ~EDX_SSE2;
             c.msrs[MSR_HWCR] = hwcr;
         },
         1, {read(MSR_HWCR, hwcr), write(MSR_HWCR, hwcr)}},
        {"AMD without SSE2, HWCR bit 15 set", &fake::AMD_EPYC_7601,
         [&](scripted::script& c) {
             // Clearing bit 15 cannot bring SSE2 back here, because the scripted CPUID answer
             // lacks it too. The write is still expected, followed by the refusal.
             c.cpuid[1].edx &= ~EDX_SSE2;
             c.msrs[MSR_HWCR] = hwcr | HWCR_SSE_DISABLE;
             c.hwcr_bit15_hides_sse = true;
         },
         1, {read(MSR_HWCR, hwcr | HWCR_SSE_DISABLE), write(MSR_HWCR, hwcr)}},
        {"Intel i7-3770, XD disabled, no long mode", &fake::INTEL_CORE_I7_3770,
         [&](scripted::script& c) {
             // The XD fix-up does not wait for the long mode verdict: the MSR is written and stays
             // changed although the processor is refused.
             c.cpuid[0x80000001].edx &= ~EDX_LONG_MODE;
             c.msrs[MSR_MISC_ENABLE] = misc | MISC_ENABLE_XD_DISABLE;
         },
         1, {read(MSR_MISC_ENABLE, misc | MISC_ENABLE_XD_DISABLE), write(MSR_MISC_ENABLE, misc)}},
        // Refused without any fix-up.
        {"Intel without SSE2", &fake::INTEL_CORE_I7_3770,
         [&](scripted::script& c) {
             c.cpuid[1].edx &= ~EDX_SSE2;
             c.msrs[MSR_MISC_ENABLE] = misc;
         },
         1, {read(MSR_MISC_ENABLE, misc)}},
        {"another vendor without SSE", &fake::INTEL_CORE_I7_3770,
         [](scripted::script& c) {
             // The first word keeps the highest basic leaf at 0xd, so leaf 1 stays reachable and
             // the refusal comes from the missing SSE bit. With neither known vendor, no fix-up is
             // tried.
             c.cpuid[0] = {0xd, 0x746e6543, 0x736c7561, 0x48727561};
             c.cpuid[1].edx &= ~EDX_SSE;
         },
         1, {}},
        {"AMD without PAE", &fake::AMD_EPYC_7601, [](scripted::script& c) { c.cpuid[1].edx &= ~EDX_PAE; }, 1, {}},
        {"AMD without CMOV", &fake::AMD_EPYC_7601, [](scripted::script& c) { c.cpuid[1].edx &= ~EDX_CMOV; }, 1, {}},
        {"AMD without PAE or SSE", &fake::AMD_EPYC_7601,
         [](scripted::script& c) { c.cpuid[1].edx &= ~(EDX_PAE | EDX_SSE); }, 1, {}},
        {"AMD without long mode", &fake::AMD_EPYC_7601,
         [](scripted::script& c) { c.cpuid[0x80000001].edx &= ~EDX_LONG_MODE; }, 1, {}},
        {"highest extended leaf 0x80000000", &fake::AMD_EPYC_7601,
         [](scripted::script& c) { c.cpuid[0x80000000].eax = 0x80000000; }, 1, {}},
        {"highest basic leaf 0", &fake::AMD_EPYC_7601, [](scripted::script& c) { c.cpuid[0].eax = 0; }, 1, {}},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh processor for each case, so MSR values and events cannot carry over from the one
        // before.
        processor p;
        load_model(p.cpu, *c.model);
        c.edit(p.cpu);
        // DF, CF and ID set on entry: the routine clears the flags and gives these back.
        regs32 in = {.ebx = 0xb0b0b0b0, .esi = 0x51515151, .edi = 0xd1d1d1d1, .ebp = 0xe0e0e0e0,
                     .eflags = EFLAGS_FIXED | EFLAGS_CF | EFLAGS_DF | EFLAGS_ID};
        outcome o = p.call("cpu_check_long_mode", in);
        // Stops the whole test at the first case that does not return, since the registers checked
        // below mean nothing after a halt or shutdown.
        ASSERT_EQ(o.how, stop::returned) << scripted::name(o.how) << ": " << o.detail << "\n" << trace(p.events);
        EXPECT_EQ(o.regs.eax, c.expected);
        EXPECT_EQ(msr_accesses(p.events), c.msrs) << trace(p.events);
        EXPECT_EQ(o.regs.eflags, in.eflags);
        // CPUID overwrites EBX, so the routine has to save it. The i386 calling convention also
        // has EBP, ESI and EDI preserved.
        EXPECT_EQ(o.regs.ebx, in.ebx);
        EXPECT_EQ(o.regs.ebp, in.ebp);
        EXPECT_EQ(o.regs.esi, in.esi);
        EXPECT_EQ(o.regs.edi, in.edi);
        EXPECT_EQ(o.regs.esp, p.stack_top());
    }
}

// In an SEV-ES guest every CPUID of the check goes through the #VC handler the entry installed
// before it; an MSR fix-up there is an intercepted RDMSR, which the handler does not serve.
TEST(CpuCheckLongMode, RunsInAnSevEsGuestOnTheInstalledHandler) {
    for (bool hwcr_fix_up : {false, true}) {
        SCOPED_TRACE(hwcr_fix_up ? "HWCR fix-up needed" : "no fix-up needed");
        processor p;
        // Runs before sev_es is set, so the handler is in place when CPUID starts to raise #VC.
        ASSERT_EQ(p.call("vc32_install_idt", {.ebp = p.base()}).how, stop::returned);
        load_model(p.cpu, fake::AMD_EPYC_7601);
        p.cpu.sev_es = true;
        // The handler talks to the hypervisor through this MSR, so the script needs an entry for
        // it.
        p.cpu.msrs[MSR_GHCB] = 0;
        if (hwcr_fix_up) {
            p.cpu.msrs[MSR_HWCR] = HWCR_SSE_DISABLE;
            p.cpu.hwcr_bit15_hides_sse = true;
        }
        // Drops the events of the installation, leaving those of the check.
        p.events.clear();
        outcome o = p.call("cpu_check_long_mode", {.ebp = p.base()});
        std::vector<u32> leaves;
        // A CPUID request has 0x004 in the low 12 bits, the wanted register in bits 30 and 31, and
        // the leaf in the high half. Counting just the EAX requests gives one entry per CPUID:
        // 0x8000000100000004 adds leaf 0x80000001, while 0x8000000140000004 asks for EBX and is
        // skipped.
        for (const event& e : scripted::of_kind(p.events, event_kind::vmgexit))
            if ((e.a & 0xfff) == 0x004 && ((e.a >> 30) & 3) == 0) leaves.push_back(u32(e.a >> 32));
        // The same list holds in both rounds. With the fix-up needed, the intercepted RDMSR comes
        // after the second query of leaf 1 and the guest halts there, so leaf 1 is not asked a
        // third time.
        std::vector<u32> expected_leaves = {0x0, 0x1, 0x80000000, 0x80000001, 0x1};
        EXPECT_EQ(leaves, expected_leaves) << trace(p.events);
        if (!hwcr_fix_up) {
            ASSERT_EQ(o.how, stop::returned) << o.detail << "\n" << trace(p.events);
            EXPECT_EQ(o.regs.eax, 0u);
        } else {
            EXPECT_EQ(o.how, stop::halted) << o.detail;
            std::vector<event> vc = scripted::of_kind(p.events, event_kind::vc);
            ASSERT_FALSE(vc.empty());
            // 0x7c is the SVM exit code for an MSR access; a CPUID would show 0x72. It must be the
            // last #VC taken.
            EXPECT_EQ(vc.back().a, 0x7cu);
            std::vector<event> writes = scripted::of_kind(p.events, event_kind::wrmsr);
            ASSERT_FALSE(writes.empty());
            // The last MSR write is the termination request, so no write to HWCR follows it.
            EXPECT_EQ(writes.back(), (event{event_kind::wrmsr, MSR_GHCB, TERMINATE_GENERAL}));
        }
    }
}

}  // namespace

/*
 * Runs 32-bit routines of the boot image on the host processor, one instruction at a time, and
 * plays the privileged ones from a script. The constructor lays the image out in memory below 4
 * GiB; call and raise_vc then go through run, which installs signal handlers and executes an INT3.
 * The handler for that trap swaps the signal context for the routine's registers and a 32-bit code
 * selector, and each later trap looks at the next instruction: ordinary ones run natively with the
 * trap flag set, CPUID, MSR accesses, HLT and the like are played by changing the context. When a
 * run ends, the saved context goes back and run returns the outcome. Image memory, events, MSRs
 * and the loaded interrupt table carry over from one run to the next.
 */
#include "tests/fakes/scripted_processor.h"

#include <signal.h>
#include <sys/mman.h>
#include <elf.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/image/elf_file.h"

namespace scripted {

namespace {

// The host's 64-bit kernel ABI: the user code selector of 32-bit compatibility mode.
constexpr u64 HOST_CODE32_SELECTOR = 0x23;
// And its flat data selector.
constexpr u16 HOST_DATA_SELECTOR = 0x2b;
// The selector the image's 32-bit code runs with (the entry's GDT: BOOT_CS32).
constexpr u32 GUEST_CODE_SELECTOR = 0x08;

// EFLAGS (Intel SDM vol. 1, 3.4.3).
constexpr u32 EFLAGS_CF = 1u << 0, EFLAGS_PF = 1u << 2, EFLAGS_AF = 1u << 4, EFLAGS_ZF = 1u << 6,
              EFLAGS_SF = 1u << 7, EFLAGS_TF = 1u << 8, EFLAGS_DF = 1u << 10, EFLAGS_OF = 1u << 11,
              EFLAGS_FIXED = 1u << 1;
// The flags that live in the host's register while the code runs; the others (IF, IOPL, NT, AC,
// ID, ...) are the processor's own view, kept aside.
constexpr u32 EFLAGS_LIVE = EFLAGS_CF | EFLAGS_PF | EFLAGS_AF | EFLAGS_ZF | EFLAGS_SF | EFLAGS_DF |
                            EFLAGS_OF;

// A write to CR0 that changes this bit also flips the check word; other CR0 changes are only
// recorded and kept.
constexpr u32 CR0_PG = 1u << 31;

// The MSRs an SEV-ES guest reaches without a #VC: the GHCB MSR and SEV_STATUS (AMD APM vol. 2,
// 15.35); every other RDMSR/WRMSR is intercepted (exit code 0x7c).
constexpr u32 MSR_GHCB = 0xc0010130, MSR_SEV_STATUS_NUMBER = 0xc0010131, MSR_HWCR = 0xc0010015;
// These values are pushed as the error code of a #VC, which is where the handler reads the reason
// for the exception.
constexpr u32 EXIT_CPUID = 0x72, EXIT_MSR = 0x7c;
// Gate 29 occupies bytes 232 to 239 of the interrupt table, so the loaded limit has to be at least
// 239.
constexpr u32 VC_VECTOR_NUMBER = 29;
// A 32-bit gate's high word (Intel SDM vol. 3, 6.11): present bit, and the type with the
// system-descriptor bit (0 for gates) above it.
constexpr u32 GATE_PRESENT = 1u << 15, GATE_TYPE_SHIFT = 8, GATE_TYPE_MASK = 0x1f;
// The compared field includes the system-descriptor bit, so a code segment descriptor in the
// gate's place, with a field such as 0x1a, matches neither value.
constexpr u32 GATE_TYPE_INTERRUPT32 = 0x0e, GATE_TYPE_TRAP32 = 0x0f;
constexpr u64 HWCR_SSE_DISABLE_BIT = 1u << 15;
// Bits 25 and 26 of CPUID leaf 1's EDX announce SSE and SSE2.
constexpr u32 CPUID_1_EDX_SSE_BITS = (1u << 25) | (1u << 26);
// GHCB MSR protocol (AMD GHCB document, 2.3.1).
constexpr u64 GHCB_INFO_MASK = 0xfff, GHCB_CPUID_REQUEST = 0x004, GHCB_CPUID_RESPONSE = 0x005,
              GHCB_TERMINATE = 0x100;

// Counts native and played instructions together, within one run, so a routine that loops forever
// ends as runaway instead of hanging the test.
constexpr unsigned STEP_LIMIT = 100000;

// Low memory of one processor: a page of INT3 that the routines return to, a scratch page,
// the stack, then the image from its code start on.
constexpr u32 SENTINEL_OFFSET = 0x800, SCRATCH_OFFSET = 0x1000, STACK_TOP_OFFSET = 0x41ff0,
              IMAGE_OFFSET = 0x42000;

// For a broken set-up or a misused helper, where no outcome could be reported; what the routine
// itself does wrong goes through finish.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "scripted processor: %s\n", what.c_str());
    std::abort();
}

// Parallel to SIGNALS_CAUGHT: the same index names the same signal, and old_actions in the state
// holds its previous action at that index.
const char* const SIGNALS_CAUGHT_NAMES[] = {"SIGTRAP", "SIGSEGV", "SIGILL", "SIGBUS", "SIGFPE"};
constexpr int SIGNALS_CAUGHT[] = {SIGTRAP, SIGSEGV, SIGILL, SIGBUS, SIGFPE};

}  // namespace

// What the signal handler needs to carry on a run. It works on the owner's script, event list and
// interrupt table register, and keeps the image memory and the per-run counters itself.
struct processor::state {
    processor* owner = nullptr;
    u8* memory = nullptr;
    size_t memory_size = 0;
    u32 memory_base = 0;
    image_tools::elf_file elf;
    u64 link_code_start = 0;
    u32 image_base = 0, text_low = 0, text_high = 0, check_word = 0;

    // One run.
    greg_t saved[NGREG] = {};
    // entering holds from the start of run until its INT3 traps, and running until finish.
    // vc_first makes the run begin with a #VC delivery, and vc_mode makes it end at the return
    // from the outermost handler.
    bool entering = false, running = false, vc_mode = false, vc_first = false;
    u32 entry_eip = 0, vc_exit_code = 0;
    regs32 entry_regs;
    u32 cr0 = 0, other_flags = 0;
    // depth counts #VC deliveries whose IRET has not been played yet; cpuid_requests numbers the
    // CPUID requests made through the GHCB MSR, starting from 0 in each run.
    unsigned wakeups_left = 0, cpuid_requests = 0, depth = 0, steps = 0;
    size_t rdrand_next = 0;
    outcome result{stop::fault, 0, {}, ""};
    struct sigaction old_actions[5] = {};

    // The return address that call pushes. It lies outside the image's code, so play_one has to
    // compare against it before it checks the code range.
    u32 sentinel() const { return memory_base + SENTINEL_OFFSET; }

    // Translates an address of the running code to a host pointer, or gives null unless the whole
    // range lies inside the mapping. The sum is taken in 64 bits, so a range near 4 GiB cannot
    // wrap round and pass.
    u8* host(u32 address, u32 size) {
        if (address < memory_base || u64(address) + size > u64(memory_base) + memory_size) return nullptr;
        return memory + (address - memory_base);
    }

    // native: the processor itself must execute the instruction at EIP. played: the context
    // already shows its effect. stopped: finish has put the host's context back, so the guest's
    // registers are gone.
    enum class step { native, played, stopped };

    // Registers of the running code in the host's signal context.
    static greg_t& gpr(greg_t* g, unsigned index) {
        // In the order of the instruction encoding, where 3 is EBX and 4 is ESP, so that register
        // fields of ModRM and SIB bytes can index it directly.
        static constexpr int map[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};
        return g[map[index & 7]];
    }
    static u32 get(greg_t* g, int reg) { return u32(u64(g[reg])); }
    // Stores the value zero-extended, so no stale upper half stays in the 64-bit context.
    static void put(greg_t* g, int reg, u32 v) { g[reg] = greg_t(u64(v)); }

    // Flags as the routine should see them: the trap flag that drives the stepping is left out,
    // and bit 1 always reads as set.
    u32 flags_view(greg_t* g) const { return (get(g, REG_EFL) & EFLAGS_LIVE) | other_flags | EFLAGS_FIXED; }
    // Splits a flags value between the host's register and other_flags. For 0x246, PF and ZF
    // (0x44) go to the register and IF (0x200) is kept aside; flags_view joins them to 0x246
    // again. The trap flag stays set whatever the value says, or the stepping would end.
    void set_flags(greg_t* g, u32 value) {
        put(g, REG_EFL, (get(g, REG_EFL) & ~EFLAGS_LIVE) | (value & EFLAGS_LIVE) | EFLAGS_TF);
        other_flags = value & ~(EFLAGS_LIVE | EFLAGS_TF | EFLAGS_FIXED);
    }

    regs32 regs(greg_t* g) const {
        return {get(g, REG_RAX), get(g, REG_RBX), get(g, REG_RCX), get(g, REG_RDX), get(g, REG_RSI),
                get(g, REG_RDI), get(g, REG_RBP), get(g, REG_RSP), flags_view(g)};
    }

    void record(event_kind kind, u64 a, u64 b = 0) { owner->events.push_back({kind, a, b}); }

    // Ends the run from within the signal handler. The registers must be read into the result
    // before the saved context overwrites them; returning from the signal then resumes run after
    // its INT3, with the trap flag clear so that the host code is not stepped.
    step finish(greg_t* g, stop how, u32 eip, std::string detail) {
        result = {how, eip, regs(g), std::move(detail)};
        std::memcpy(g, saved, sizeof saved);
        g[REG_EFL] &= ~greg_t(EFLAGS_TF);
        running = false;
        return step::stopped;
    }

    // ESP moves only once the value is stored, so a push that fails leaves the register as it was
    // for the reported outcome.
    bool push32(greg_t* g, u32 value) {
        u32 esp = get(g, REG_RSP) - 4;
        u8* p = host(esp, 4);
        if (!p) return false;
        std::memcpy(p, &value, 4);
        put(g, REG_RSP, esp);
        return true;
    }
    bool pop32(greg_t* g, u32* value) {
        u32 esp = get(g, REG_RSP);
        u8* p = host(esp, 4);
        if (!p) return false;
        std::memcpy(value, p, 4);
        put(g, REG_RSP, esp + 4);
        return true;
    }

    // Delivers #VC through the loaded interrupt table as a 32-bit processor does at privilege 0:
    // EFLAGS, CS, EIP and the error code (the exit code) on the current stack.
    step deliver_vc(greg_t* g, u32 exit_code, u32 at) {
        // Recorded before any check, so that a #VC that cannot be delivered still shows up in the
        // events.
        record(event_kind::vc, exit_code, at);
        char why[160];
        if (!owner->idtr_loaded || u32(VC_VECTOR_NUMBER) * 8 + 7 > owner->idtr_limit)
            return finish(g, stop::shutdown, at, "#VC with no gate 29 within the loaded interrupt table");
        u8* gate = host(owner->idtr_base + VC_VECTOR_NUMBER * 8, 8);
        if (!gate) {
            std::snprintf(why, sizeof why, "#VC: the interrupt table at %#x lies outside memory", owner->idtr_base);
            return finish(g, stop::shutdown, at, why);
        }
        // The handler's address is split over both words. With low 0x00081234 and high 0x00108e00
        // the selector is 8, the type 0x0e, the present bit is set and the handler starts at
        // 0x00101234.
        u32 low, high;
        std::memcpy(&low, gate, 4);
        std::memcpy(&high, gate + 4, 4);
        u32 type = (high >> GATE_TYPE_SHIFT) & GATE_TYPE_MASK, selector = low >> 16;
        if ((high & GATE_PRESENT) == 0) return finish(g, stop::shutdown, at, "#VC: gate 29 is not present");
        if (type != GATE_TYPE_INTERRUPT32 && type != GATE_TYPE_TRAP32) {
            std::snprintf(why, sizeof why, "#VC: gate 29 has type %#x, not a 32-bit interrupt or trap gate", type);
            return finish(g, stop::shutdown, at, why);
        }
        if (selector != GUEST_CODE_SELECTOR) {
            std::snprintf(why, sizeof why, "#VC: gate 29 names selector %#x, not the 32-bit code segment", selector);
            return finish(g, stop::shutdown, at, why);
        }
        // The error code ends up on top of the stack, and the handler has to remove it before its
        // IRET. The saved EIP is that of the intercepted instruction itself, so a handler that
        // wants to go past it must advance that value.
        if (!push32(g, flags_view(g)) || !push32(g, GUEST_CODE_SELECTOR) || !push32(g, at) || !push32(g, exit_code))
            return finish(g, stop::shutdown, at, "#VC: the stack lies outside memory");
        ++depth;
        put(g, REG_RIP, (high & 0xffff0000) | (low & 0xffff));
        return step::played;
    }

    // A leaf the script does not list answers zero in all four registers. Direct CPUID and the
    // GHCB MSR protocol both come here, so they give the same values unless a scripted reply
    // alters the latter.
    cpuid_result answer(u32 leaf) const {
        auto it = owner->cpu.cpuid.find(leaf);
        cpuid_result r = it == owner->cpu.cpuid.end() ? cpuid_result{0, 0, 0, 0} : it->second;
        // Hiding is decided at each query from the current HWCR value, so a routine that clears
        // the bit with WRMSR sees SSE appear in its next CPUID.
        if (leaf == 1 && owner->cpu.hwcr_bit15_hides_sse) {
            auto hwcr = owner->cpu.msrs.find(MSR_HWCR);
            if (hwcr != owner->cpu.msrs.end() && (hwcr->second & HWCR_SSE_DISABLE_BIT)) r.edx &= ~CPUID_1_EDX_SSE_BITS;
        }
        return r;
    }

    // Plays the hypervisor for the request now in the GHCB MSR. A request that is neither for
    // CPUID nor an honoured termination leaves the MSR unchanged, and the code goes on after the
    // instruction.
    step vmgexit(greg_t* g, u32 eip) {
        u64 request = owner->cpu.msrs[MSR_GHCB];
        record(event_kind::vmgexit, request);
        u64 code = request & GHCB_INFO_MASK;
        if (code == GHCB_CPUID_REQUEST) {
            unsigned n = cpuid_requests++;
            // Bits 30 and 31 choose the register and the upper half holds the leaf. Request
            // 0x8000001f40000004 asks for EBX of leaf 0x8000001f; if that is 0x33, the reply is
            // 0x0000003340000005.
            u32 reg = u32(request >> 30) & 3;
            cpuid_result r = answer(u32(request >> 32));
            u32 value = reg == 0 ? r.eax : reg == 1 ? r.ebx : reg == 2 ? r.ecx : r.edx;
            u64 reply = (u64(value) << 32) | (u64(reg) << 30) | GHCB_CPUID_RESPONSE;
            // Scripted replies are keyed by the request's number within the run, so one chosen
            // answer can be spoilt while its neighbours stay honest.
            auto o = owner->cpu.replies.find(n);
            if (o != owner->cpu.replies.end()) {
                switch (o->second.kind) {
                case reply_kind::code: reply = (reply & ~GHCB_INFO_MASK) | o->second.bits; break;
                case reply_kind::extra_bits: reply |= o->second.bits; break;
                case reply_kind::unanswered: reply = request; break;
                }
            }
            owner->cpu.msrs[MSR_GHCB] = reply;
        } else if (code == GHCB_TERMINATE && owner->cpu.hypervisor_honours_termination) {
            char why[64];
            std::snprintf(why, sizeof why, "termination request %#llx", (unsigned long long)request);
            return finish(g, stop::terminated, eip, why);
        }
        // The instruction is four bytes long (f3 0f 01 d9). A termination the hypervisor does not
        // honour also gets here, which lets a test see what the code does next.
        put(g, REG_RIP, eip + 4);
        return step::played;
    }

    step msr_access(greg_t* g, u32 eip, bool write) {
        u32 msr = get(g, REG_RCX);
        // This comes before the lookup: an intercepted access raises #VC even when the script
        // holds the MSR, and neither reads nor changes it.
        if (owner->cpu.sev_es && msr != MSR_GHCB && msr != MSR_SEV_STATUS_NUMBER) return deliver_vc(g, EXIT_MSR, eip);
        auto it = owner->cpu.msrs.find(msr);
        if (it == owner->cpu.msrs.end()) {
            char why[96];
            std::snprintf(why, sizeof why, "#GP: %s of MSR %#x, which the script does not hold",
                          write ? "WRMSR" : "RDMSR", msr);
            return finish(g, stop::shutdown, eip, why);
        }
        if (write) {
            // The value travels in EDX:EAX, so EDX 0x1 with EAX 0x2 writes 0x100000002.
            u64 value = (u64(get(g, REG_RDX)) << 32) | get(g, REG_RAX);
            record(event_kind::wrmsr, msr, value);
            it->second = value;
        } else {
            record(event_kind::rdmsr, msr, it->second);
            put(g, REG_RAX, u32(it->second));
            put(g, REG_RDX, u32(it->second >> 32));
        }
        put(g, REG_RIP, eip + 2);
        return step::played;
    }

    // An XOR, so the code sees a changed word while paging is switched over and the old one again
    // after the bit is switched back. A flip value of 0 changes nothing.
    void flip_check_word() {
        u8* p = host(check_word, 8);
        u64 v;
        std::memcpy(&v, p, 8);
        v ^= owner->cpu.paged_check_word_flip;
        std::memcpy(p, &v, 8);
    }

    // Effective address and length of a 32-bit ModRM memory operand at m (flat segments).
    bool memory_operand(greg_t* g, const u8* m, u32* address, u32* length) {
        // Returns false for the register form. The length covers ModRM, SIB and displacement but
        // not the opcode, so the caller adds the opcode's bytes to find the next instruction.
        u8 modrm = m[0], mod = modrm >> 6, rm = modrm & 7;
        u32 len = 1, ea = 0;
        if (mod == 3) return false;
        if (rm == 4) {
            // An rm of 4 means that a SIB byte follows. Within it, index 4 stands for no index,
            // and base 5 with mod 0 stands for a 32-bit displacement in place of a base register.
            u8 sib = m[1], scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
            len = 2;
            if (index != 4) ea += u32(gpr(g, index)) << scale;
            if (base == 5 && mod == 0) {
                u32 d;
                std::memcpy(&d, m + len, 4);
                ea += d;
                len += 4;
            } else {
                ea += u32(gpr(g, base));
            }
        } else if (rm == 5 && mod == 0) {
            // In 32-bit code this form is an absolute address; only 64-bit code takes it relative
            // to the instruction pointer.
            u32 d;
            std::memcpy(&d, m + 1, 4);
            ea = d;
            len = 5;
        } else {
            ea = u32(gpr(g, rm));
        }
        if (mod == 1) {
            // The byte is sign-extended, so 0xf8 adds 0xfffffff8, which wraps round to subtract 8.
            ea += u32(int32_t(int8_t(m[len])));
            len += 1;
        } else if (mod == 2) {
            u32 d;
            std::memcpy(&d, m + len, 4);
            ea += d;
            len += 4;
        }
        *address = ea;
        *length = len;
        return true;
    }

    // Plays the instruction at EIP when it is one of the processor's own, else lets it run.
    step play_one(greg_t* g) {
        u32 eip = get(g, REG_RIP);
        if (eip == sentinel()) return finish(g, stop::returned, eip, "");
        // Checked before each instruction, so a wild jump is reported with its target before
        // anything there is executed.
        if (eip < text_low || eip >= text_high) {
            char why[80];
            std::snprintf(why, sizeof why, "jumped to %#x, outside the image's code", eip);
            return finish(g, stop::fault, eip, why);
        }
        const u8* c = host(eip, 16);
        const script& cpu = owner->cpu;
        char why[128];
        if (c[0] == 0x0f && c[1] == 0xa2) {  // CPUID
            // The exception is delivered with EIP still at the CPUID, and no cpuid event is
            // recorded; the handler has to supply the registers.
            if (cpu.sev_es) return deliver_vc(g, EXIT_CPUID, eip);
            u32 leaf = get(g, REG_RAX);
            record(event_kind::cpuid, leaf);
            cpuid_result r = answer(leaf);
            put(g, REG_RAX, r.eax);
            put(g, REG_RBX, r.ebx);
            put(g, REG_RCX, r.ecx);
            put(g, REG_RDX, r.edx);
            put(g, REG_RIP, eip + 2);
            return step::played;
        }
        if (c[0] == 0x0f && c[1] == 0x32) return msr_access(g, eip, false);
        if (c[0] == 0x0f && c[1] == 0x30) return msr_access(g, eip, true);
        if (c[0] == 0xf3 && c[1] == 0x0f && c[2] == 0x01 && c[3] == 0xd9) return vmgexit(g, eip);
        if (c[0] == 0xf4) {  // HLT
            record(event_kind::hlt, eip);
            // Each scripted wakeup lets one HLT return, as an interrupt would; with none left the
            // processor stays halted and the run ends. With two wakeups the third HLT is the last.
            if (wakeups_left == 0) return finish(g, stop::halted, eip, "");
            --wakeups_left;
            put(g, REG_RIP, eip + 1);
            return step::played;
        }
        if (c[0] == 0xcf) {  // IRETD
            // Three words are popped, with no stack pointer or stack segment, because the return
            // stays at the same privilege level.
            u32 to, cs, flags;
            if (!pop32(g, &to) || !pop32(g, &cs) || !pop32(g, &flags))
                return finish(g, stop::shutdown, eip, "IRET: the stack lies outside memory");
            record(event_kind::iret, to, cs);
            if (cs != GUEST_CODE_SELECTOR) {
                std::snprintf(why, sizeof why, "#GP: IRET to selector %#x", cs);
                return finish(g, stop::shutdown, eip, why);
            }
            if (depth == 0) return finish(g, stop::fault, eip, "IRET with no exception being handled");
            set_flags(g, flags);
            put(g, REG_RIP, to);
            // In a run begun by raise_vc the outermost return is the end, reported with the
            // address the handler resumes at. In a run begun by call the interrupted routine
            // continues there, as it does after a nested return in either kind.
            if (--depth == 0 && vc_mode) return finish(g, stop::resumed, to, "");
            return step::played;
        }
        if (c[0] == 0x9c) {  // PUSHFD
            // Played because the host's own PUSHF would store the stepping trap flag and the
            // host's view of flags such as IF.
            if (!push32(g, flags_view(g))) return finish(g, stop::shutdown, eip, "PUSHF: stack outside memory");
            put(g, REG_RIP, eip + 1);
            return step::played;
        }
        if (c[0] == 0x9d) {  // POPFD
            u32 flags;
            // Played because a native POPF could clear the trap flag and end the stepping, and
            // user mode silently ignores a change of IF.
            if (!pop32(g, &flags)) return finish(g, stop::shutdown, eip, "POPF: stack outside memory");
            set_flags(g, flags);
            put(g, REG_RIP, eip + 1);
            return step::played;
        }
        if (c[0] == 0x0f && (c[1] == 0x20 || c[1] == 0x22)) {  // MOV from/to CRn
            // The middle field of the third byte names the control register and the low field the
            // general one: 0f 22 c0 writes EAX to CR0.
            unsigned cr = (c[2] >> 3) & 7, reg = c[2] & 7;
            if (cr != 0) {
                std::snprintf(why, sizeof why, "MOV of CR%u, which the script does not hold", cr);
                return finish(g, stop::shutdown, eip, why);
            }
            if (c[1] == 0x20) {
                record(event_kind::cr0_read, 0, cr0);
                gpr(g, reg) = greg_t(u64(cr0));
            } else {
                u32 value = u32(gpr(g, reg));
                record(event_kind::cr0_write, 0, value);
                // Only a change of the paging bit counts, so rewriting CR0 with paging already on
                // leaves the check word alone.
                if ((value ^ cr0) & CR0_PG) flip_check_word();
                cr0 = value;
            }
            put(g, REG_RIP, eip + 3);
            return step::played;
        }
        if (c[0] == 0x0f && c[1] == 0xc7 && (c[2] >> 6) == 3 && ((c[2] >> 3) & 7) == 6) {  // RDRAND r32
            // Running past the script ends the run as a fault instead of inventing an answer, so a
            // test has to provide one entry for each attempt, retries included.
            if (rdrand_next >= cpu.rdrand.size()) return finish(g, stop::fault, eip, "RDRAND beyond the script");
            rdrand_result r = cpu.rdrand[rdrand_next++];
            record(event_kind::rdrand, r.ok, r.value);
            // A failed attempt gives 0 whatever value the script holds, and is told from a real 0
            // by the carry flag, which is set only on success.
            gpr(g, c[2] & 7) = greg_t(u64(r.ok ? r.value : 0));
            u32 flags = get(g, REG_EFL) & ~(EFLAGS_CF | EFLAGS_PF | EFLAGS_AF | EFLAGS_ZF | EFLAGS_SF | EFLAGS_OF);
            put(g, REG_EFL, flags | (r.ok ? EFLAGS_CF : 0));
            put(g, REG_RIP, eip + 3);
            return step::played;
        }
        if (c[0] == 0x0f && c[1] == 0x01 && (c[2] >> 6) != 3 && ((c[2] >> 3) & 7) == 3) {  // LIDT m
            u32 address, length;
            // The operand starts at the ModRM byte, after two opcode bytes. The form 0f 01 1d with
            // a 32-bit address has length 5, so EIP moves on by 7.
            memory_operand(g, c + 2, &address, &length);
            u8* p = host(address, 6);
            if (!p) {
                std::snprintf(why, sizeof why, "#GP: LIDT operand at %#x outside memory", address);
                return finish(g, stop::shutdown, eip, why);
            }
            // Six bytes in memory: the 16-bit limit, then the 32-bit base. They are stored in the
            // owner, so a table loaded during one call is still in force for a later raise_vc.
            std::memcpy(&owner->idtr_limit, p, 2);
            std::memcpy(&owner->idtr_base, p + 2, 4);
            owner->idtr_loaded = true;
            record(event_kind::lidt, owner->idtr_limit, owner->idtr_base);
            put(g, REG_RIP, eip + 2 + length);
            return step::played;
        }
        if (c[0] == 0xcc) return finish(g, stop::fault, eip, "reached INT3 (padding between routines)");
        return step::native;
    }

    // Plays instructions back to back within one signal and returns only when the run is over or
    // the processor must execute one itself. The trap flag then brings control back here after
    // that single instruction.
    void play(greg_t* g) {
        for (;;) {
            if (++steps > STEP_LIMIT) {
                finish(g, stop::runaway, get(g, REG_RIP), "more instructions than any routine needs");
                return;
            }
            step s = play_one(g);
            if (s == step::stopped) return;
            if (s == step::native) {
                g[REG_EFL] |= greg_t(EFLAGS_TF);
                return;
            }
        }
    }

    // Called from the trap that starts a run. The host context must be saved before anything in it
    // is changed, because finish restores exactly that copy.
    void enter(greg_t* g) {
        std::memcpy(saved, g, sizeof saved);
        // The low 16 bits of this context field are CS; the other selectors packed into it keep
        // their values.
        g[REG_CSGSFS] = greg_t((u64(g[REG_CSGSFS]) & ~u64(0xffff)) | HOST_CODE32_SELECTOR);
        const regs32& r = entry_regs;
        put(g, REG_RAX, r.eax);
        put(g, REG_RBX, r.ebx);
        put(g, REG_RCX, r.ecx);
        put(g, REG_RDX, r.edx);
        put(g, REG_RSI, r.esi);
        put(g, REG_RDI, r.edi);
        put(g, REG_RBP, r.ebp);
        put(g, REG_RSP, r.esp);
        put(g, REG_RIP, entry_eip);
        // Has to come before the delivery below, which pushes these flags for the handler. It also
        // switches the stepping on.
        set_flags(g, r.eflags);
        // When the delivery fails, finish has already restored the host's context, and playing on
        // would treat host registers as the routine's.
        if (vc_first && deliver_vc(g, vc_exit_code, entry_eip) == step::stopped) return;
        play(g);
    }
};

namespace {

// The signal handler takes no argument of ours, so the run in progress is found here. There is one
// such pointer, hence only one run at a time in the whole program.
processor::state* active = nullptr;

void on_signal(int sig, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    greg_t* g = uc->uc_mcontext.gregs;
    processor::state* s = active;
    // The code selector tells the two sides apart: the host program runs with its 64-bit selector,
    // the routine with the compatibility-mode one.
    bool in_guest = (u64(g[REG_CSGSFS]) & 0xffff) == HOST_CODE32_SELECTOR;
    if (s && s->entering && sig == SIGTRAP && !in_guest) {
        s->entering = false;
        s->enter(g);
        return;
    }
    if (!s || !s->running || !in_guest) {
        // Not the routine's: let the previous handler (or the default action) have it.
        for (size_t i = 0; i < std::size(SIGNALS_CAUGHT); ++i)
            if (SIGNALS_CAUGHT[i] == sig && s) sigaction(sig, &s->old_actions[i], nullptr);
        // Returning from a fault repeats the instruction under the restored action, but returning
        // from a trap would just carry on and lose it, so the program is stopped here.
        if (sig == SIGTRAP) std::abort();
        return;
    }
    // A native instruction faulted, for instance by touching unmapped memory. It becomes a fault
    // outcome with the signal's name, and the test program itself goes on.
    if (sig != SIGTRAP) {
        char why[96];
        const char* signame = "signal";
        for (size_t i = 0; i < std::size(SIGNALS_CAUGHT); ++i)
            if (SIGNALS_CAUGHT[i] == sig) signame = SIGNALS_CAUGHT_NAMES[i];
        u32 eip = u32(u64(g[REG_RIP]));
        std::snprintf(why, sizeof why, "the host raised %s at %#x", signame, eip);
        s->finish(g, stop::fault, eip, why);
        return;
    }
    s->play(g);
}

}  // namespace

// Any failure to build the memory image ends the program, so a constructed processor always has
// the image's sections, its code range and the check word in place.
processor::processor() : s_(std::make_unique<state>()) {
    s_->owner = this;
    std::string error;
    auto elf = image_tools::elf_file::load(BOOT_IMAGE_ELF_PATH, &error);
    if (!elf) die("cannot read " + std::string(BOOT_IMAGE_ELF_PATH) + ": " + error);
    std::vector<u8> file = image_tools::read_file(BOOT_IMAGE_PATH, &error);
    if (file.empty()) die("cannot read " + std::string(BOOT_IMAGE_PATH) + ": " + error);
    s_->elf = std::move(*elf);
    auto code_start = s_->elf.address_of("boot_entry_32");
    if (!code_start) die("image.elf has no boot_entry_32");
    s_->link_code_start = *code_start;

    // Takes in sections without file contents too, so that zero-initialised data gets memory
    // behind the image.
    u64 end = *code_start;
    for (const auto& sec : s_->elf.sections)
        if ((sec.flags & SHF_ALLOC) && sec.address >= *code_start) end = std::max(end, sec.address + sec.size);
    // Rounded up to whole pages: an image of 0x12345 bytes takes 0x13000, which with the 0x42000
    // below it makes 0x55000.
    s_->memory_size = IMAGE_OFFSET + ((end - *code_start + 0xfff) & ~u64(0xfff));
    // The code executes in place with 32-bit registers, so the mapping must be executable and lie
    // where 32-bit addresses reach. Being anonymous, it starts out as zeros.
    void* m = mmap(nullptr, s_->memory_size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) die("no memory below 4 GiB");
    s_->memory = static_cast<u8*>(m);
    s_->memory_base = u32(reinterpret_cast<uintptr_t>(m));
    s_->image_base = s_->memory_base + IMAGE_OFFSET;
    std::memset(s_->memory, 0xcc, SCRATCH_OFFSET);

    // The image's bytes come from boot.img, which holds each allocated section at the file
    // offset equal to its link address; image.elf only says where the sections are.
    for (const auto& sec : s_->elf.sections) {
        // Sections without file contents need no copy, since the fresh mapping is already zero.
        if (!(sec.flags & SHF_ALLOC) || sec.address < *code_start || sec.type == SHT_NOBITS) continue;
        if (sec.address + sec.size > file.size()) die("boot.img is shorter than image.elf's " + sec.name);
        // Symbols and code range come from one file and the bytes from the other; if the two came
        // from different builds, every address worked out here would be wrong.
        if (std::memcmp(file.data() + sec.address, s_->elf.section_data(sec), sec.size) != 0)
            die("boot.img does not hold image.elf's " + sec.name + " (stale build?)");
        std::memcpy(s_->host(u32(s_->image_base + (sec.address - *code_start)), u32(sec.size)),
                    file.data() + sec.address, sec.size);
    }
    const auto* text = s_->elf.section(".text");
    if (!text) die("image.elf has no .text");
    s_->text_low = u32(s_->image_base + (text->address - *code_start));
    s_->text_high = u32(s_->text_low + text->size);
    // address_of needs the ELF file, the link address of the code start and the image base, which
    // are all set by now.
    s_->check_word = address_of("cbit_check_word");
}

processor::~processor() { munmap(s_->memory, s_->memory_size); }

u32 processor::base() const { return s_->image_base; }

// Moves a link address to where the image was placed, keeping its distance from boot_entry_32. An
// unknown symbol ends the program.
u32 processor::address_of(const char* symbol) const {
    auto a = s_->elf.address_of(symbol);
    if (!a) die(std::string("image.elf has no symbol ") + symbol);
    return u32(s_->image_base + (*a - s_->link_code_start));
}

u32 processor::scratch() const { return s_->memory_base + SCRATCH_OFFSET; }
u32 processor::stack_top() const { return s_->memory_base + STACK_TOP_OFFSET; }

// For tests and set-up code: unlike the state's host, it ends the program on a bad range and never
// returns null. The pointer is good until the processor is destroyed.
u8* processor::host(u32 address, u32 size) {
    u8* p = s_->host(address, size);
    if (!p) die("address outside the processor's memory");
    return p;
}
u32 processor::read32(u32 address) {
    u32 v;
    std::memcpy(&v, host(address, 4), 4);
    return v;
}
u64 processor::read64(u32 address) {
    u64 v;
    std::memcpy(&v, host(address, 8), 8);
    return v;
}
void processor::write32(u32 address, u32 value) { std::memcpy(host(address, 4), &value, 4); }

// An ESP of 0 selects the default stack. A caller that passes stack arguments points ESP at the
// first of them, and the return address goes just below. By default it lands at offset 0x41fec,
// and returning to it ends the run.
outcome processor::call(u32 routine, regs32 in) {
    if (in.esp == 0) in.esp = stack_top();
    in.esp -= 4;
    write32(in.esp, s_->sentinel());
    return run(routine, in, false, 0);
}

// No return address is pushed, because the run is meant to end at the handler's IRET. The address
// given is the one the #VC reports as the intercepted instruction.
outcome processor::raise_vc(u32 exit_code, u32 at, regs32 in) {
    if (in.esp == 0) in.esp = stack_top();
    return run(at, in, true, exit_code);
}

// Resets what belongs to a single run: counters, wakeups and the position in the RDRAND script.
// CR0 is taken from the script and written back at the end, so the next run starts with the value
// this one left.
outcome processor::run(u32 eip, regs32 in, bool vc_first, u32 exit_code) {
    state& s = *s_;
    s.entry_eip = eip;
    s.entry_regs = in;
    s.vc_first = s.vc_mode = vc_first;
    s.vc_exit_code = exit_code;
    s.cr0 = cpu.cr0;
    s.wakeups_left = cpu.wakeups;
    s.cpuid_requests = 0;
    s.rdrand_next = 0;
    s.depth = 0;
    s.steps = 0;
    // A placeholder that finish replaces once the run ends.
    s.result = {stop::fault, eip, {}, "the routine never started"};

    struct sigaction sa = {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // The previous actions are kept for the time after the run, and for on_signal to hand back a
    // signal that is not the routine's.
    for (size_t i = 0; i < std::size(SIGNALS_CAUGHT); ++i) sigaction(SIGNALS_CAUGHT[i], &sa, &s.old_actions[i]);
    active = &s;
    s.entering = s.running = true;
    // The handler of this trap switches to the routine; the last trap of the run restores the
    // registers saved here, so execution goes on after the INT3 as if it had done nothing.
    // Compatibility mode uses DS and ES (which no signal frame holds): they get the flat data
    // selector for the run and their own values back afterwards.
    u16 ds, es;
    asm volatile("mov %%ds, %0\n\tmov %%es, %1" : "=r"(ds), "=r"(es));
    // The memory clobber matters: the handler reads and changes the state behind the compiler's
    // back, so stores must be complete before the INT3 and the result must be read again after it.
    asm volatile("mov %0, %%ds\n\tmov %0, %%es\n\tint3" : : "r"(u16(HOST_DATA_SELECTOR)) : "memory");
    asm volatile("mov %0, %%ds\n\tmov %1, %%es" : : "r"(ds), "r"(es) : "memory");
    active = nullptr;
    for (size_t i = 0; i < std::size(SIGNALS_CAUGHT); ++i) sigaction(SIGNALS_CAUGHT[i], &s.old_actions[i], nullptr);
    cpu.cr0 = s.cr0;
    return s.result;
}

// Keeps the order in which the events happened.
std::vector<event> of_kind(const std::vector<event>& events, event_kind kind) {
    std::vector<event> out;
    for (const event& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

const char* name(stop s) {
    switch (s) {
    case stop::returned: return "returned";
    case stop::resumed: return "resumed";
    case stop::halted: return "halted";
    case stop::terminated: return "terminated";
    case stop::shutdown: return "shutdown";
    case stop::fault: return "fault";
    case stop::runaway: return "runaway";
    }
    return "?";
}

std::string trace(const std::vector<event>& events) {
    std::string out;
    for (const event& e : events) out += describe(e) + "\n";
    return out;
}

// The names are indexed by the numeric value of the kind, so a new or moved enumerator needs the
// same change in this table. The longest text, a nine-letter name with two full 64-bit values,
// takes 49 characters and fits the buffer.
std::string describe(const event& e) {
    static const char* const names[] = {"cpuid", "rdmsr", "wrmsr", "vmgexit", "hlt", "cr0_read",
                                        "cr0_write", "rdrand", "lidt", "vc", "iret"};
    char text[96];
    std::snprintf(text, sizeof text, "%s(%#llx, %#llx)", names[int(e.kind)], (unsigned long long)e.a,
                  (unsigned long long)e.b);
    return text;
}

// GoogleTest finds this function by its name and argument type and uses it to show events in
// failed comparisons.
void PrintTo(const event& e, std::ostream* out) { *out << describe(e); }

}  // namespace scripted

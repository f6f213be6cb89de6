// A scripted processor and hypervisor for the image's 32-bit assembly: the image's own bytes
// (boot.img, laid out by image.elf's program headers) are loaded below 4 GiB, and a routine runs
// natively in the host's 32-bit compatibility code segment, one instruction at a time under
// the trap flag. Before each instruction the signal handler looks at its bytes: the ones a
// user-mode process cannot execute, or whose answer the test decides (CPUID, RDMSR, WRMSR,
// VMGEXIT, HLT, MOV to and from CR0, LIDT, RDRAND, IRET, PUSHF, POPF), are played from the
// script and recorded as events; every other instruction runs as it is.
//
// The processor is a 32-bit one in protected mode with flat segments: code selector 0x08 (the
// entry's BOOT_CS32), interrupts off. With sev_es set CPUID and the intercepted MSRs raise #VC
// through the interrupt table that the code loaded with LIDT, as an SEV-ES guest's processor
// does; an exception it cannot deliver (no table, a gate out of the limit, not present, of
// another type or selector) shuts the machine down.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "boot/hw/hw.h"

namespace scripted {

struct regs32 {
    u32 eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
    u32 eflags = 0x2;
};

enum class event_kind {
    cpuid,        // a = leaf (executed without #VC)
    rdmsr,        // a = MSR, b = value read
    wrmsr,        // a = MSR, b = value written (EDX:EAX)
    vmgexit,      // a = the GHCB MSR's value at the exit
    hlt,          // a = address of the HLT
    cr0_read,     // b = value
    cr0_write,    // b = value
    rdrand,       // a = 1 success / 0 failure, b = value
    lidt,         // a = limit, b = base
    vc,           // a = exit code, b = address of the instruction
    iret,         // a = address returned to, b = code selector popped
};

struct event {
    event_kind kind;
    u64 a = 0, b = 0;
    bool operator==(const event&) const = default;
};
std::string describe(const event& e);
// The events one per line, as failure messages show them.
std::string trace(const std::vector<event>& events);
// How GoogleTest prints an event (found by argument-dependent lookup).
void PrintTo(const event& e, std::ostream* out);

// How a run ended.
enum class stop {
    returned,    // the routine returned to its caller
    resumed,     // a delivered #VC returned (IRET) to the interrupted code
    halted,      // HLT with no wake-up left
    terminated,  // the hypervisor honoured a termination request
    shutdown,    // an exception the processor could not deliver, or a refused access
    fault,       // the host trapped an instruction the harness does not play, or a wild jump
    runaway,     // too many instructions
};
const char* name(stop s);

// The hypervisor's answer to one GHCB MSR-protocol CPUID request (counted from 0 in the run).
enum class reply_kind {
    code,        // the right value with bits 0-11 replaced by `bits`
    extra_bits,  // the right value ORed with `bits`
    unanswered,  // VMGEXIT returns before the hypervisor wrote a reply: the MSR holds the request
};
struct reply_override {
    reply_kind kind;
    u64 bits = 0;
};

struct rdrand_result {
    bool ok;
    u32 value;
};

struct script {
    std::map<u32, cpuid_result> cpuid;    // by leaf; the processor's and the hypervisor's answers
    std::map<u32, u64> msrs;              // an access to any other MSR shuts the machine down
    bool sev_es = false;                  // CPUID and the intercepted MSRs raise #VC
    std::map<unsigned, reply_override> replies;  // CPUID requests answered otherwise
    bool hypervisor_honours_termination = false;
    unsigned wakeups = 0;                 // HLTs the processor wakes from
    std::vector<rdrand_result> rdrand;    // in order; running out is a fault
    u32 cr0 = 0x11;                       // PE, ET
    // Set while the AMD HWCR bit 15 hides SSE and SSE2 from CPUID leaf 1.
    bool hwcr_bit15_hides_sse = false;
    // With paging on, reads of cbit_check_word see these bits flipped (an encryption bit that
    // does not encrypt: the tables read other bytes than were written with paging off).
    u64 paged_check_word_flip = 0;
};

struct outcome {
    stop how;
    u32 eip;            // where it stopped (the instruction not executed, or the resume address)
    regs32 regs;
    std::string detail;
};

class processor {
public:
    // Loads the image at a fresh address below 4 GiB; a failure stops the test program.
    processor();
    ~processor();
    processor(const processor&) = delete;
    processor& operator=(const processor&) = delete;

    script cpu;                 // set before a run
    std::vector<event> events;  // of all runs so far

    // Run address of the image's code start (boot_entry_32), and of an image symbol.
    u32 base() const;
    u32 address_of(const char* symbol) const;
    // Memory below 4 GiB of this processor: the image, a stack, a scratch area.
    u32 scratch() const;  // 4 KiB the tests may use
    u8* host(u32 address, u32 size);
    u32 read32(u32 address);
    u64 read64(u32 address);
    void write32(u32 address, u32 value);

    // Calls the routine with the registers (ESP: the processor's stack, unless given); the run
    // ends when it returns or stops.
    outcome call(u32 routine, regs32 in);
    outcome call(const char* routine, regs32 in) { return call(address_of(routine), in); }
    // Raises #VC with the exit code while the registers are as given and EIP is at; the run
    // ends when the handler returns to the interrupted code or stops.
    outcome raise_vc(u32 exit_code, u32 at, regs32 in);

    u32 stack_top() const;
    // The interrupt table register as the last LIDT loaded it.
    u32 idtr_base = 0;
    u16 idtr_limit = 0;
    bool idtr_loaded = false;

    struct state;

private:
    outcome run(u32 eip, regs32 in, bool vc_first, u32 exit_code);
    std::unique_ptr<state> s_;
};

// The events of one kind, in order.
std::vector<event> of_kind(const std::vector<event>& events, event_kind kind);

}  // namespace scripted

// Host fakes of the hardware layer (boot/hw/hw.h). A test sets up exactly the devices, registers
// and physical ranges it needs; any other access is refused: it fails the test (or aborts a fuzz
// run) and reads as zero. hw_halt_forever throws fake::halted so that a test observes a halt and
// leaves the code under test cleanly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot/hw/hw.h"

namespace fake {

// Thrown by hw_halt_forever: the code under test asked the processor to stop for good.
struct halted {};
// Thrown by hw_enter_kernel once the jump is recorded in machine::kernel_entry.
struct entered_kernel {};

// Reports an access that no test set up (defined per test runner: gtest failure or abort).
void refuse(const std::string& what);

// A device on the I/O port bus, answering the ports [base, base + span).
struct port_device {
    virtual ~port_device() = default;
    virtual u32 read(u16 offset, int width) = 0;
    virtual void write(u16 offset, u32 value, int width) = 0;
};

// An 8250-compatible UART: divisor latch behind DLAB, line status whose transmitter-empty bit
// appears only after busy_reads polls (or never, when stuck), and the transmitted bytes.
struct uart : port_device {
    u8 line_control = 0, interrupt_enable = 0, fifo_control = 0, modem_control = 0;
    u8 divisor_low = 0, divisor_high = 0;
    int busy_reads = 0;       // polls before each byte that report "busy"
    bool stuck = false;       // transmitter never becomes empty
    long status_reads = 0;    // line-status reads so far
    int busy_left = 0;
    std::string sent;

    u16 divisor() const { return u16(divisor_high << 8 | divisor_low); }
    u32 read(u16 offset, int width) override;
    void write(u16 offset, u32 value, int width) override;
};

// A CRT controller's index/data pair: records the cursor location registers 14 and 15.
struct crt_controller : port_device {
    u8 index = 0;
    u8 regs[256] = {};
    u16 cursor() const { return u16(regs[14] << 8 | regs[15]); }
    u32 read(u16 offset, int width) override;
    void write(u16 offset, u32 value, int width) override;
};

struct port_write {
    u16 port;
    u32 value;
    int width;
    bool operator==(const port_write&) const = default;
};

struct machine {
    std::map<u16, std::pair<u16, port_device*>> ports;  // base -> (span, device)
    // A port access that traps (an SEV-ES guest's #VC): when set and it returns true, it has
    // handled the access (an IN's value in *value) instead of the devices.
    std::function<bool(u16 port, int width, bool in, u32* value)> port_trap;
    std::vector<port_write> port_writes;                 // every write, in order
    std::map<std::pair<u32, u32>, cpuid_result> cpuid;   // (leaf, subleaf) -> registers
    // A CPUID that traps (an SEV-ES guest's #VC): when set, it answers every CPUID instead of
    // the table above.
    std::function<cpuid_result(u32 leaf, u32 subleaf)> cpuid_trap;
    std::map<u32, u64> msrs;
    std::map<u32, u64> xcrs;                             // XGETBV: register -> value
    std::map<int, u64> control_registers;                // 0, 2, 3, 4
    std::function<void(u64 value)> cr3_written;          // told of every CR3 write, when set
    // Flags register; with id_flag_fixed the ID bit (21) keeps its value, as on a processor
    // without CPUID.
    u64 flags = 0x2;
    bool id_flag_fixed = false;
    // x87 FPU: after FNINIT a present one reports status 0 and control 0x037f; an absent one
    // stores nothing.
    bool fpu_present = true;
    bool fpu_initialised = false;
    std::deque<u64> tsc_values;                           // successive RDTSC answers
    std::deque<std::pair<bool, u64>> rdrand_values;       // successive RDRAND answers
    descriptor_pointer idt = {};
    bool idt_set = false;
    std::vector<u64> invlpg_addresses;
    long mfences = 0;
    std::vector<u64> clflush_addresses;
    // The paging-depth switch: called with the trampoline's code and the new top-level table
    // (a test that expects a switch sets it; without it a switch is refused).
    std::function<void(u64 code, u64 top_table)> paging_trampoline;
    descriptor_pointer gdt = {};
    bool gdt_set = false;
    // The jump into the kernel: entry address and RSI (the boot information page).
    struct kernel_jump {
        u64 entry, boot_info;
    };
    std::vector<kernel_jump> kernel_entry;
    // TDCALL: every call in order (short_form: only RCX, RDX, R8 to R11 were loaded and nothing
    // is stored back), answered by tdcall, which may change the record and returns RAX (a
    // test that expects TDCALLs sets it; without it a TDCALL is refused).
    struct tdcall_record {
        u64 leaf;
        tdcall_registers registers;
        bool short_form;
    };
    std::vector<tdcall_record> tdcalls;
    std::function<u64(u64 leaf, tdcall_registers& registers)> tdcall;
    // VMGEXIT: the hypervisor, which reads and writes the GHCB MSR (msrs) and shared memory
    // (a test that expects VMGEXITs sets it; without it a VMGEXIT is refused).
    std::function<void()> vmgexit;
    long vmgexits = 0;
    // PVALIDATE: every call in order, answered by pvalidate (returns EAX, sets no_change to the
    // carry flag); without it a PVALIDATE is refused.
    struct pvalidate_record {
        u64 address;
        u32 page_size, validate;
    };
    std::vector<pvalidate_record> pvalidates;
    std::function<u32(u64 address, u32 page_size, u32 validate, bool& no_change)> pvalidate;
    // RMPADJUST: every call's registers in order, answered by rmpadjust (returns EAX); without
    // it an RMPADJUST is refused.
    struct rmpadjust_record {
        u64 address, page_size, attributes;
    };
    std::vector<rmpadjust_record> rmpadjusts;
    std::function<u32(u64 address, u64 page_size, u64 attributes)> rmpadjust;
    // SVSM call: the registers of every call; svsm_call plays the SVSM (it sees the call-pending
    // byte already set to 1, clears it when it takes the call, and returns RAX). Without it a
    // call is refused.
    struct svsm_record {
        u64 rax, rcx, rdx, r8, r9;
    };
    std::vector<svsm_record> svsm_calls;
    std::function<u64(const svsm_record& registers, u8* call_pending)> svsm_call;
    long pauses = 0;
    long halts = 0;
    bool halted_on_unmapped_stack = false;

    // Physical memory: windows [pa, pa + size) onto host buffers. With identity_fallback, an
    // address outside every window is taken as a host address (tests that hand host buffers
    // to the code as physical addresses).
    struct window {
        u64 pa, size;
        u8* host;
    };
    std::vector<window> phys_windows;
    bool identity_fallback = true;

    void attach(u16 base, u16 span, port_device* device) { ports[base] = {span, device}; }
    void map_phys(u64 pa, void* host, u64 size) { phys_windows.push_back({pa, size, static_cast<u8*>(host)}); }
    void set_cpuid(u32 leaf, u32 subleaf, cpuid_result r) { cpuid[{leaf, subleaf}] = r; }
};

// The machine the fake hardware layer acts on; reset() gives a fresh, empty one.
machine& current();
void reset();

}  // namespace fake

/*
 * Answers processor instructions, port I/O and physical-address lookups from an in-memory machine
 * instead of real hardware. The hw_ functions work on the one machine that current() returns,
 * which a test fills beforehand and inspects afterwards; reset() swaps in a fresh one. Port
 * accesses go first to an optional trap and then to the device covering the port. An access with
 * nothing set up for it is reported through refuse. Operations that never come back on hardware,
 * such as entering the kernel, throw instead so that control returns to the test.
 */
#include "tests/fakes/fake_hw.h"

#include <cstdio>

namespace fake {

namespace {
std::unique_ptr<machine> the_machine = std::make_unique<machine>();

// Finds the range holding port in a map from first port to (length, device). upper_bound gives the
// first range starting above port, so the one before it is the sole candidate. With a device at
// 0x3f8 of length 8, port 0x3fd yields offset 5 and port 0x400 yields null. offset is written only
// on a hit.
port_device* device_at(u16 port, u16* offset) {
    auto& m = current();
    auto it = m.ports.upper_bound(port);
    if (it == m.ports.begin()) return nullptr;
    --it;
    if (port >= it->first + it->second.first) return nullptr;
    *offset = u16(port - it->first);
    return it->second.second;
}

std::string hex(u64 v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

u32 port_read(u16 port, int width) {
    u32 trapped = 0;
    // A trap that returns true has handled the access, and its value is the answer. The third
    // argument is true for reads and false for writes.
    if (current().port_trap && current().port_trap(port, width, true, &trapped)) return trapped;
    u16 offset;
    if (port_device* d = device_at(port, &offset)) return d->read(offset, width);
    refuse("port read " + hex(port) + " width " + std::to_string(width));
    return 0;
}

void port_write_to(u16 port, u32 value, int width) {
    // A write taken by the trap is not added to port_writes. One that no device covers is added
    // and then refused.
    if (current().port_trap && current().port_trap(port, width, false, &value)) return;
    current().port_writes.push_back({port, value, width});
    u16 offset;
    if (port_device* d = device_at(port, &offset)) return d->write(offset, value, width);
    refuse("port write " + hex(port) + " value " + hex(value));
}

u64 control_register(int n) {
    auto& regs = current().control_registers;
    // Looked up with find so that a register nobody set is refused rather than silently created as
    // zero. The hw_write_cr functions create entries, so a register reads back once written.
    auto it = regs.find(n);
    if (it == regs.end()) {
        refuse("read of cr" + std::to_string(n));
        return 0;
    }
    return it->second;
}
}  // namespace

machine& current() { return *the_machine; }
// Destroys the old machine, so a reference kept from current() must not be used after this.
void reset() { the_machine = std::make_unique<machine>(); }

u32 uart::read(u16 offset, int) {
    // Bit 7 of the line control register, the divisor latch access bit, makes offsets 0 and 1
    // address the baud divisor instead of the data and interrupt enable registers.
    bool dlab = line_control & 0x80;
    switch (offset) {
        case 0: return dlab ? divisor_low : 0;
        case 1: return dlab ? divisor_high : interrupt_enable;
        case 3: return line_control;
        case 4: return modem_control;
        case 5:
            // Counted even when the port is stuck, so a test can see how often a sender polled
            // before giving up.
            ++status_reads;
            if (stuck) return 0x00;
            // Each poll uses up one busy answer: with busy_reads at 2, the two status reads after
            // a byte answer 0x00 and the third answers 0x60.
            if (busy_left > 0) {
                --busy_left;
                return 0x00;
            }
            return 0x60;  // transmitter holding register and transmitter empty
        default: return 0;
    }
}

void uart::write(u16 offset, u32 value, int) {
    bool dlab = line_control & 0x80;
    u8 v = u8(value);
    switch (offset) {
        case 0:
            if (dlab) {
                divisor_low = v;
            } else {
                // Only bytes written with the latch bit clear count as sent, and each one restarts
                // the busy countdown. The fake does not require the sender to have waited for
                // ready.
                sent.push_back(char(v));
                busy_left = busy_reads;
            }
            break;
        case 1: (dlab ? divisor_high : interrupt_enable) = v; break;
        case 2: fifo_control = v; break;
        case 3: line_control = v; break;
        case 4: modem_control = v; break;
        default: break;
    }
}

// Offset 0 is the index register and any other offset is the data register. Writing 0x0e to offset
// 0 and then 0x12 to offset 1 stores 0x12 in regs[0x0e].
u32 crt_controller::read(u16 offset, int) { return offset == 0 ? index : regs[index]; }

void crt_controller::write(u16 offset, u32 value, int) {
    if (offset == 0)
        index = u8(value);
    else
        regs[index] = u8(value);
}

}  // namespace fake

using fake::current;
using fake::refuse;

extern "C" {

u8 hw_in8(u16 port) { return u8(fake::port_read(port, 1)); }
u16 hw_in16(u16 port) { return u16(fake::port_read(port, 2)); }
u32 hw_in32(u16 port) { return fake::port_read(port, 4); }
// The hw_out functions take the value first, while port_write_to takes the port first.
void hw_out8(u8 value, u16 port) { fake::port_write_to(port, value, 1); }
void hw_out16(u16 value, u16 port) { fake::port_write_to(port, value, 2); }
void hw_out32(u32 value, u16 port) { fake::port_write_to(port, value, 4); }

void hw_pause() { ++current().pauses; }
void hw_halt() { ++current().halts; }
void hw_halt_forever() { throw fake::halted{}; }
// The flag is set before the throw because the exception type is the same as for hw_halt_forever;
// the flag is what tells the two apart.
void hw_halt_on_unmapped_stack() {
    current().halted_on_unmapped_stack = true;
    throw fake::halted{};
}

cpuid_result hw_cpuid(u32 leaf, u32 subleaf) {
    // An installed trap replaces the table entirely. Without one, leaf and subleaf must both match
    // an entry, even for leaves where the subleaf has no meaning.
    if (current().cpuid_trap) return current().cpuid_trap(leaf, subleaf);
    auto& m = current().cpuid;
    auto it = m.find({leaf, subleaf});
    if (it == m.end()) {
        refuse("cpuid leaf " + fake::hex(leaf) + " subleaf " + fake::hex(subleaf));
        return {};
    }
    return it->second;
}

u64 hw_rdmsr(u32 msr) {
    auto& m = current().msrs;
    auto it = m.find(msr);
    if (it == m.end()) {
        refuse("rdmsr " + fake::hex(msr));
        return 0;
    }
    return it->second;
}

// Creates the register if needed, so a later hw_rdmsr of it succeeds.
void hw_wrmsr(u32 msr, u64 value) { current().msrs[msr] = value; }

u64 hw_xgetbv(u32 xcr) {
    auto& m = current().xcrs;
    auto it = m.find(xcr);
    if (it == m.end()) {
        refuse("xgetbv " + fake::hex(xcr));
        return 0;
    }
    return it->second;
}

u64 hw_read_flags() { return current().flags; }

void hw_write_flags(u64 value) {
    constexpr u64 id_flag = u64(1) << 21;
    auto& m = current();
    // Models a processor whose ID flag cannot be toggled, the classic sign that CPUID is absent.
    // With flags at 0x2, writing 0x200002 leaves 0x2, while the other bits still change as
    // written.
    if (m.id_flag_fixed) value = (value & ~id_flag) | (m.flags & id_flag);
    m.flags = value;
}

void hw_fninit() { current().fpu_initialised = true; }

void hw_fnstsw(u16* location) {
    auto& m = current();
    // Without an FPU the location is left untouched, so a caller can detect the absence by storing
    // a marker there first.
    if (!m.fpu_present) return;
    if (!m.fpu_initialised) refuse("fnstsw before fninit");
    *location = 0;
}

void hw_fnstcw(u16* location) {
    auto& m = current();
    if (!m.fpu_present) return;
    if (!m.fpu_initialised) refuse("fnstcw before fninit");
    *location = 0x037f;
}

u64 hw_read_cr0() { return fake::control_register(0); }
u64 hw_read_cr2() { return fake::control_register(2); }
u64 hw_read_cr3() { return fake::control_register(3); }
u64 hw_read_cr4() { return fake::control_register(4); }
void hw_write_cr0(u64 v) { current().control_registers[0] = v; }
void hw_write_cr3(u64 v) {
    current().control_registers[3] = v;
    // Runs after the store, so the callback already sees the new value in control_registers.
    if (current().cr3_written) current().cr3_written(v);
}
void hw_write_cr4(u64 v) { current().control_registers[4] = v; }

void hw_lidt(const descriptor_pointer* p) {
    // The descriptor is copied, so the caller's may go out of scope; the table it points at is not
    // copied.
    current().idt = *p;
    current().idt_set = true;
}

void hw_sidt(descriptor_pointer* p) {
    if (!current().idt_set) refuse("sidt before any lidt");
    *p = current().idt;
}

u64 hw_rdtsc() {
    auto& q = current().tsc_values;
    if (q.empty()) {
        refuse("rdtsc with no value set up");
        return 0;
    }
    // Each read consumes one value: {100, 250} answers 100, then 250, and a third read is refused
    // with 0.
    u64 v = q.front();
    q.pop_front();
    return v;
}

bool hw_rdrand64(u64* value) {
    auto& q = current().rdrand_values;
    if (q.empty()) {
        refuse("rdrand with no value set up");
        *value = 0;
        return false;
    }
    // The success flag is part of the queued entry, so a test can script a failed attempt followed
    // by a good one. That differs from an empty queue, which is refused.
    auto [ok, v] = q.front();
    q.pop_front();
    *value = v;
    return ok;
}

void hw_invlpg(u64 address) { current().invlpg_addresses.push_back(address); }

void hw_mfence() { ++current().mfences; }
void hw_clflush(u64 address) { current().clflush_addresses.push_back(address); }

void hw_run_paging_trampoline(u64 code, u64 top_table) {
    auto& m = current();
    if (!m.paging_trampoline) return refuse("paging-mode switch with no trampoline set up");
    m.paging_trampoline(code, top_table);
}

void hw_vmgexit() {
    auto& m = current();
    ++m.vmgexits;
    if (!m.vmgexit) return refuse("vmgexit with no hypervisor set up");
    m.vmgexit();
}

u32 hw_pvalidate(u64 address, u32 page_size, u32 validate, bool* no_change) {
    auto& m = current();
    // Recorded before the handler is checked, so refused attempts are listed too. no_change starts
    // as false, and a handler needs to touch it only to report true.
    m.pvalidates.push_back({address, page_size, validate});
    *no_change = false;
    if (!m.pvalidate) {
        refuse("pvalidate " + fake::hex(address) + " with no answer set up");
        return ~u32(0);
    }
    return m.pvalidate(address, page_size, validate, *no_change);
}

u32 hw_rmpadjust(u64 address, u64 page_size, u64 attributes) {
    auto& m = current();
    m.rmpadjusts.push_back({address, page_size, attributes});
    if (!m.rmpadjust) {
        refuse("rmpadjust " + fake::hex(address) + " with no answer set up");
        return ~u32(0);
    }
    return m.rmpadjust(address, page_size, attributes);
}

u64 hw_svsm_call(u64 rax, u64 rcx, u64 rdx, u64 r8, u64 r9, u8* call_pending, u8* pending_after) {
    auto& m = current();
    fake::machine::svsm_record registers = {rax, rcx, rdx, r8, r9};
    // The call also counts as a vmgexit. Call_pending is raised before the handler runs, and
    // whatever the handler leaves there is moved to pending_after: 0 if it cleared the flag, 1 if
    // it did not. The flag itself always ends at 0.
    m.svsm_calls.push_back(registers);
    ++m.vmgexits;
    *call_pending = 1;
    u64 result = ~u64(0);
    if (!m.svsm_call)
        refuse("svsm call with no SVSM set up");
    else
        result = m.svsm_call(registers, call_pending);
    *pending_after = *call_pending;
    *call_pending = 0;
    return result;
}

u64 hw_tdcall_full(u64 leaf, tdcall_registers* registers) {
    auto& m = current();
    // The registers are copied into the log before the handler runs, so the entry shows the
    // inputs. The last field is false here and true for the short form.
    m.tdcalls.push_back({leaf, *registers, false});
    if (!m.tdcall) {
        refuse("tdcall leaf " + fake::hex(leaf) + " with no TDX module set up");
        return ~u64(0);
    }
    return m.tdcall(leaf, *registers);
}

u64 hw_tdcall_short(u64 leaf, const tdcall_registers* registers) {
    auto& m = current();
    // Only the six registers copied below reach the handler; the rest are zero. The handler works
    // on this local copy, so nothing it changes there reaches the caller.
    tdcall_registers loaded = {};
    loaded.rcx = registers->rcx, loaded.rdx = registers->rdx, loaded.r8 = registers->r8;
    loaded.r9 = registers->r9, loaded.r10 = registers->r10, loaded.r11 = registers->r11;
    m.tdcalls.push_back({leaf, loaded, true});
    if (!m.tdcall) {
        refuse("tdcall leaf " + fake::hex(leaf) + " with no TDX module set up");
        return ~u64(0);
    }
    return m.tdcall(leaf, loaded);
}

void hw_lgdt(const descriptor_pointer* p) {
    current().gdt = *p;
    current().gdt_set = true;
}

void hw_enter_kernel(u64 entry, u64 boot_info) {
    // Recorded before the throw, since nothing after it runs.
    current().kernel_entry.push_back({entry, boot_info});
    throw fake::entered_kernel{};
}

void* hw_phys_ptr(u64 pa) {
    // The first matching window wins. The test subtracts instead of adding pa and size, so a
    // window ending at the top of the address space cannot overflow. A window at 0x1000 of size
    // 0x1000 maps 0x1800 to host + 0x800 and excludes 0x2000.
    for (auto& w : current().phys_windows)
        if (pa >= w.pa && pa - w.pa < w.size) return w.host + (pa - w.pa);
    // Consulted only when no window matches: the physical address is then used directly as a host
    // pointer, so it must be one the test process can access.
    if (current().identity_fallback) return reinterpret_cast<void*>(pa);
    refuse("physical address " + fake::hex(pa) + " outside every mapped window");
    return nullptr;
}

}  // extern "C"

// The setup's machine layer on the real processor (inline assembly, 16-bit code). Accesses to
// other segments go through GS, which the setup does not otherwise use; it is restored after
// each access.
#include "boot/setup/setup_hw.h"

// Wraps one or a few processor instructions in each C-linkage function, so the setup's logic
// reaches ports, other segments, flags, CR0, MSRs and the FPU through plain calls. The functions
// keep no state of their own; values travel in registers or in memory the caller supplies. The
// segment and offset helpers give callers the real-mode addresses that BIOS calls and far accesses
// need, and the address of setup_data_end marks where the heap begins.
extern "C" u8 setup_data_end[];

extern "C" {

u8 setup_hw_in8(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void setup_hw_out8(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void setup_hw_out16(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

u8 setup_hw_far_read8(u16 segment, u16 offset) {
    u8 value;
    // The offset is widened to 32 bits because it serves as a 32-bit address register, whose upper
    // half must be zero to stay within the 64 KiB segment. The result may share a register with an
    // input, since it is written only after both have been used.
    asm volatile("pushw %%gs\n\tmovw %w1, %%gs\n\tmovb %%gs:(%2), %0\n\tpopw %%gs"
                 : "=q"(value)
                 : "r"(segment), "r"(u32(offset))
                 : "memory");
    return value;
}

u32 setup_hw_far_read32(u16 segment, u16 offset) {
    u32 value;
    asm volatile("pushw %%gs\n\tmovw %w1, %%gs\n\tmovl %%gs:(%2), %0\n\tpopw %%gs"
                 : "=r"(value)
                 : "r"(segment), "r"(u32(offset))
                 : "memory");
    return value;
}

void setup_hw_far_write8(u16 segment, u16 offset, u8 value) {
    asm volatile("pushw %%gs\n\tmovw %w0, %%gs\n\tmovb %2, %%gs:(%1)\n\tpopw %%gs"
                 :
                 : "r"(segment), "r"(u32(offset)), "q"(value)
                 : "memory");
}

void setup_hw_far_write32(u16 segment, u16 offset, u32 value) {
    asm volatile("pushw %%gs\n\tmovw %w0, %%gs\n\tmovl %2, %%gs:(%1)\n\tpopw %%gs"
                 :
                 : "r"(segment), "r"(u32(offset)), "r"(value)
                 : "memory");
}

u16 setup_hw_segment() {
    u16 segment;
    asm volatile("movw %%ds, %0" : "=r"(segment));
    return segment;
}

u16 setup_hw_fs() {
    u16 segment;
    asm volatile("movw %%fs, %0" : "=r"(segment));
    return segment;
}

u16 setup_hw_gs() {
    u16 segment;
    asm volatile("movw %%gs, %0" : "=r"(segment));
    return segment;
}

u32 setup_hw_stack_pointer() {
    u32 sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

// The setup is linked at the offsets of its segment, so an object's address is its offset.
u16 setup_offset(const void* object) { return u16(uptr(object)); }
void* setup_pointer(u16 offset) { return reinterpret_cast<void*>(uptr(offset)); }
// Only the symbol's address matters; nothing is read from the array. setup_video restarts the heap
// at this offset.
u16 setup_data_end_offset() { return u16(uptr(setup_data_end)); }

void setup_hw_cli() { asm volatile("cli" ::: "memory"); }
// Returns once an interrupt has been handled, so a caller that must stop for good has to loop, as
// setup_die does.
void setup_hw_halt() { asm volatile("hlt" ::: "memory"); }
void setup_hw_pause() { asm volatile("pause"); }

u32 setup_hw_read_eflags() {
    u32 flags;
    asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
    return flags;
}

void setup_hw_write_eflags(u32 flags) { asm volatile("pushl %0\n\tpopfl" : : "r"(flags) : "memory", "cc"); }

setup_cpuid_result setup_hw_cpuid(u32 leaf, u32 subleaf) {
    setup_cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

u64 setup_hw_rdmsr(u32 msr) {
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    // Widening before the shift keeps the upper half: high 1 and low 2 give 0x100000002.
    return u64(high) << 32 | low;
}

void setup_hw_wrmsr(u32 msr, u64 value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}

u32 setup_hw_read_cr0() {
    u32 value;
    asm volatile("movl %%cr0, %0" : "=r"(value));
    return value;
}

void setup_hw_write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }

void setup_hw_fninit() { asm volatile("fninit"); }
// The read-write operand tells the compiler that the old value matters: without an FPU nothing is
// stored, and a value the caller put there beforehand must survive.
void setup_hw_fnstsw(u16* location) { asm volatile("fnstsw %0" : "+m"(*location)); }
void setup_hw_fnstcw(u16* location) { asm volatile("fnstcw %0" : "+m"(*location)); }

// The l suffix loads all 32 bits of the base; the 16-bit operand form would take only 24.
void setup_hw_lidt(const setup_descriptor_pointer* pointer) { asm volatile("lidtl %0" : : "m"(*pointer)); }
// Segment registers keep their cached descriptors until they are reloaded.
void setup_hw_lgdt(const setup_descriptor_pointer* pointer) { asm volatile("lgdtl %0" : : "m"(*pointer)); }

}  // extern "C"

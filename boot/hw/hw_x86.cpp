// The image's hardware layer: each function is the one processor instruction it is named after.
#include "boot/hw/hw.h"

extern "C" {

u8 hw_in8(u16 port) {
    u8 value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

u16 hw_in16(u16 port) {
    u16 value;
    asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
    return value;
}

u32 hw_in32(u16 port) {
    u32 value;
    asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void hw_out8(u8 value, u16 port) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
void hw_out16(u16 value, u16 port) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
void hw_out32(u32 value, u16 port) { asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port)); }

void hw_pause() { asm volatile("pause" ::: "memory"); }
void hw_halt() { asm volatile("hlt" ::: "memory"); }

void hw_halt_forever() {
    // An interrupt that wakes the processor returns into the loop.
    for (;;) asm volatile("hlt" ::: "memory");
}

cpuid_result hw_cpuid(u32 leaf, u32 subleaf) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

u64 hw_rdmsr(u32 msr) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64(hi) << 32) | lo;
}

void hw_wrmsr(u32 msr, u64 value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(u32(value)), "d"(u32(value >> 32)) : "memory");
}

u64 hw_read_flags() {
    u64 flags;
    asm volatile("pushfq; popq %0" : "=r"(flags));
    return flags;
}

void hw_write_flags(u64 flags) { asm volatile("pushq %0; popfq" : : "r"(flags) : "memory", "cc"); }

// x87 instructions are written here by hand: the image is compiled with -mgeneral-regs-only,
// which keeps the compiler from using the FPU but not the assembler.
void hw_fninit() { asm volatile("fninit" ::: "memory"); }
void hw_fnstsw(u16* location) { asm volatile("fnstsw %0" : "+m"(*location)); }
void hw_fnstcw(u16* location) { asm volatile("fnstcw %0" : "+m"(*location)); }

u64 hw_read_cr0() { u64 v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
u64 hw_read_cr2() { u64 v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
u64 hw_read_cr3() { u64 v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
u64 hw_read_cr4() { u64 v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
void hw_write_cr0(u64 v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
void hw_write_cr3(u64 v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
void hw_write_cr4(u64 v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

void hw_lidt(const descriptor_pointer* p) { asm volatile("lidt %0" : : "m"(*p)); }
void hw_sidt(descriptor_pointer* p) { asm volatile("sidt %0" : "=m"(*p)); }

u64 hw_rdtsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}

bool hw_rdrand64(u64* value) {
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

void hw_invlpg(u64 address) { asm volatile("invlpg (%0)" : : "r"(address) : "memory"); }

void hw_mfence() { asm volatile("mfence" ::: "memory"); }
void hw_clflush(u64 address) { asm volatile("clflush (%0)" : : "r"(address) : "memory"); }

void hw_run_paging_trampoline(u64 code, u64 top_table) {
    // The trampoline saves the callee-saved registers it uses; the rest follow the calling
    // convention, so the call is declared to clobber every caller-saved register.
    asm volatile("call *%0"
                 : "+a"(code), "+D"(top_table)
                 :
                 : "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

void hw_lgdt(const descriptor_pointer* pointer) { asm volatile("lgdt %0" : : "m"(*pointer) : "memory"); }

void hw_enter_kernel(u64 entry, u64 boot_info) {
    asm volatile("cli\n\tjmp *%0" : : "r"(entry), "S"(boot_info) : "memory");
    __builtin_unreachable();
}

void* hw_phys_ptr(u64 pa) { return reinterpret_cast<void*>(pa); }

}  // extern "C"

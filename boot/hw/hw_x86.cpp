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

void hw_halt_on_unmapped_stack() {
    asm volatile(
        "movq $0xfffffffffffff000, %%rsp\n"
        "1: hlt\n"
        "jmp 1b" ::: "memory");
    __builtin_unreachable();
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

u64 hw_xgetbv(u32 xcr) {
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(xcr));
    return (u64(hi) << 32) | lo;
}

// VMGEXIT is REP VMMCALL and PVALIDATE is F2 0F 01 FF (AMD APM vol. 3); written as bytes so
// that the assembler need not know them. The hypervisor may write any memory the guest shares
// with it, hence the memory clobbers.
void hw_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "memory"); }

u32 hw_pvalidate(u64 address, u32 page_size, u32 validate, bool* no_change) {
    u32 result;
    bool carry;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(result), "=@ccc"(carry)
                 : "a"(address), "c"(page_size), "d"(validate)
                 : "memory");
    *no_change = carry;
    return result;
}

u32 hw_rmpadjust(u64 address, u64 page_size, u64 attributes) {
    u32 result;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "=a"(result) : "a"(address), "c"(page_size), "d"(attributes) : "memory");
    return result;
}

u64 hw_svsm_call(u64 rax, u64 rcx, u64 rdx, u64 r8, u64 r9, u8* call_pending, u8* pending_after) {
    register u64 r8_in asm("r8") = r8;
    register u64 r9_in asm("r9") = r9;
    u8 pending = 0;
    // The store, the exit and the exchange stay in one block: nothing between them may raise
    // #VC or be reordered across the call.
    asm volatile(
        "movb $1, (%[pending_byte])\n\t"
        ".byte 0xf3, 0x0f, 0x01, 0xd9\n\t"
        "xchgb %[old], (%[pending_byte])"
        : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8_in), "+r"(r9_in), [old] "+q"(pending)
        : [pending_byte] "r"(call_pending)
        : "r10", "r11", "memory");
    *pending_after = pending;
    return rax;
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

// TDCALL is encoded as bytes (66 0f 01 cc) so that no assembler support for it is needed. The
// record's offsets are tdcall_layout.h's, which hw.h checks against tdcall_registers. RBX and
// R12 to R15 are the caller's and are restored; the registers that carried values from the
// TDX module and that the convention lets a callee change are cleared, so no host-provided
// value lingers in them.
#define TDCALL_STR(x) #x
#define TDCALL_AT(offset) TDCALL_STR(offset) "(%rsi)"
asm("    .text\n"
    "    .globl hw_tdcall_full\n"
    "    .type hw_tdcall_full, @function\n"
    "hw_tdcall_full:\n"
    "    pushq %rbx\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    "    pushq %rsi\n"
    "    movq %rdi, %rax\n"
    "    movq " TDCALL_AT(TDCALL_REG_RCX) ", %rcx\n"
    "    movq " TDCALL_AT(TDCALL_REG_RDX) ", %rdx\n"
    "    movq " TDCALL_AT(TDCALL_REG_R8) ", %r8\n"
    "    movq " TDCALL_AT(TDCALL_REG_R9) ", %r9\n"
    "    movq " TDCALL_AT(TDCALL_REG_R10) ", %r10\n"
    "    movq " TDCALL_AT(TDCALL_REG_R11) ", %r11\n"
    "    movq " TDCALL_AT(TDCALL_REG_R12) ", %r12\n"
    "    movq " TDCALL_AT(TDCALL_REG_R13) ", %r13\n"
    "    movq " TDCALL_AT(TDCALL_REG_R14) ", %r14\n"
    "    movq " TDCALL_AT(TDCALL_REG_R15) ", %r15\n"
    "    movq " TDCALL_AT(TDCALL_REG_RBX) ", %rbx\n"
    "    movq " TDCALL_AT(TDCALL_REG_RDI) ", %rdi\n"
    "    movq " TDCALL_AT(TDCALL_REG_RSI) ", %rsi\n"
    "    .byte 0x66, 0x0f, 0x01, 0xcc\n"
    "    pushq %rsi\n"
    "    movq 8(%rsp), %rsi\n"
    "    movq %rcx, " TDCALL_AT(TDCALL_REG_RCX) "\n"
    "    movq %rdx, " TDCALL_AT(TDCALL_REG_RDX) "\n"
    "    movq %r8, " TDCALL_AT(TDCALL_REG_R8) "\n"
    "    movq %r9, " TDCALL_AT(TDCALL_REG_R9) "\n"
    "    movq %r10, " TDCALL_AT(TDCALL_REG_R10) "\n"
    "    movq %r11, " TDCALL_AT(TDCALL_REG_R11) "\n"
    "    movq %r12, " TDCALL_AT(TDCALL_REG_R12) "\n"
    "    movq %r13, " TDCALL_AT(TDCALL_REG_R13) "\n"
    "    movq %r14, " TDCALL_AT(TDCALL_REG_R14) "\n"
    "    movq %r15, " TDCALL_AT(TDCALL_REG_R15) "\n"
    "    movq %rbx, " TDCALL_AT(TDCALL_REG_RBX) "\n"
    "    movq %rdi, " TDCALL_AT(TDCALL_REG_RDI) "\n"
    "    popq %rcx\n"
    "    movq %rcx, " TDCALL_AT(TDCALL_REG_RSI) "\n"
    "    addq $8, %rsp\n"
    "    xorl %ecx, %ecx\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    xorl %r10d, %r10d\n"
    "    xorl %r11d, %r11d\n"
    "    xorl %edi, %edi\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rbx\n"
    "    ret\n"
    "    .size hw_tdcall_full, . - hw_tdcall_full\n");
#undef TDCALL_AT
#undef TDCALL_STR

u64 hw_tdcall_short(u64 leaf, const tdcall_registers* registers) {
    register u64 r8 asm("r8") = registers->r8;
    register u64 r9 asm("r9") = registers->r9;
    register u64 r10 asm("r10") = registers->r10;
    register u64 r11 asm("r11") = registers->r11;
    u64 rcx = registers->rcx, rdx = registers->rdx;
    asm volatile(".byte 0x66, 0x0f, 0x01, 0xcc"
                 : "+a"(leaf), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                 :
                 : "memory", "cc");
    return leaf;
}

void* hw_phys_ptr(u64 pa) { return reinterpret_cast<void*>(pa); }

}  // extern "C"

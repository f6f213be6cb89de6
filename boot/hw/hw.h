// The image's one layer of hardware access. Every port access, special register, processor
// instruction with side effects and every conversion of a physical address into a pointer goes
// through these functions. The image links the real ones (boot/hw/hw_x86.cpp, inline assembly);
// host tests link the fakes in tests/fakes, which refuse any access a test did not set up.
// Logic never contains inline assembly, so it compiles unchanged on the host.
#pragma once

#include "boot/hw/tdcall_layout.h"
#include "include/types.h"

struct cpuid_result {
    u32 eax, ebx, ecx, edx;
};

// Register record of a TDCALL (Intel TDX module ABI): loaded before the call and, for the full
// form, stored back after it. The short form uses only the first six.
struct tdcall_registers {
    u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdcall_registers) == TDCALL_REGISTERS_SIZE);
#define TDCALL_REG_AT(field, offset) static_assert(offsetof(tdcall_registers, field) == (offset))
TDCALL_REG_AT(rcx, TDCALL_REG_RCX);
TDCALL_REG_AT(rdx, TDCALL_REG_RDX);
TDCALL_REG_AT(r8, TDCALL_REG_R8);
TDCALL_REG_AT(r9, TDCALL_REG_R9);
TDCALL_REG_AT(r10, TDCALL_REG_R10);
TDCALL_REG_AT(r11, TDCALL_REG_R11);
TDCALL_REG_AT(r12, TDCALL_REG_R12);
TDCALL_REG_AT(r13, TDCALL_REG_R13);
TDCALL_REG_AT(r14, TDCALL_REG_R14);
TDCALL_REG_AT(r15, TDCALL_REG_R15);
TDCALL_REG_AT(rbx, TDCALL_REG_RBX);
TDCALL_REG_AT(rdi, TDCALL_REG_RDI);
TDCALL_REG_AT(rsi, TDCALL_REG_RSI);
#undef TDCALL_REG_AT

struct descriptor_pointer {
    u16 limit;
    u64 base;
} __attribute__((packed));
static_assert(sizeof(descriptor_pointer) == 10);

extern "C" {

// Port I/O (Intel SDM vol. 2: IN, OUT).
u8 hw_in8(u16 port);
u16 hw_in16(u16 port);
u32 hw_in32(u16 port);
void hw_out8(u8 value, u16 port);
void hw_out16(u16 value, u16 port);
void hw_out32(u32 value, u16 port);

// Processor control.
void hw_pause();
void hw_halt();
[[noreturn]] void hw_halt_forever();
// Halts for good with the stack pointer at 2^64 - 4096, an address no table maps: an interrupt
// or NMI that would wake the processor faults on its first push and stops the machine instead.
[[noreturn]] void hw_halt_on_unmapped_stack();

// Identification and model-specific registers.
cpuid_result hw_cpuid(u32 leaf, u32 subleaf);
u64 hw_rdmsr(u32 msr);
void hw_wrmsr(u32 msr, u64 value);
// Extended control register xcr (Intel SDM vol. 2: XGETBV); only valid with CR4.OSXSAVE set.
u64 hw_xgetbv(u32 xcr);

// Flags register (Intel SDM vol. 1, 3.4.3: PUSHFQ, POPFQ).
u64 hw_read_flags();
void hw_write_flags(u64 value);

// x87 FPU (Intel SDM vol. 2: FNINIT, FNSTSW, FNSTCW). The stores leave the location untouched
// when no FPU answers, which is how the FPU probe tells an absent one.
void hw_fninit();
void hw_fnstsw(u16* location);
void hw_fnstcw(u16* location);

// Control registers.
u64 hw_read_cr0();
u64 hw_read_cr2();
u64 hw_read_cr3();
u64 hw_read_cr4();
void hw_write_cr0(u64 value);
void hw_write_cr3(u64 value);
void hw_write_cr4(u64 value);

// Descriptor tables.
void hw_lidt(const descriptor_pointer* pointer);
void hw_sidt(descriptor_pointer* pointer);
// LGDT only: the segment registers keep the descriptors they hold until they are reloaded.
void hw_lgdt(const descriptor_pointer* pointer);

// Time and randomness. hw_rdrand64 returns false when the processor gave no value (CF clear).
u64 hw_rdtsc();
bool hw_rdrand64(u64* value);

// TLB.
void hw_invlpg(u64 address);

// Caches (Intel SDM vol. 2: MFENCE, CLFLUSH): ordering of earlier stores, and write-back and
// invalidation of the cache line that holds address.
void hw_mfence();
void hw_clflush(u64 address);

// Paging-depth switch: calls the copy of paging_mode_trampoline at code (below 4 GiB,
// identity-mapped) with RDI = top_table. On return CR4.LA57 is toggled and CR3 = top_table.
void hw_run_paging_trampoline(u64 code, u64 top_table);

// The EFI stub's jump into the kernel: interrupts off, then a jump (not a call) to entry with
// RSI = boot_info (the address of the boot information page) on the stack in use.
[[noreturn]] void hw_enter_kernel(u64 entry, u64 boot_info);

// TDCALL (Intel TDX module ABI), RAX = leaf; both return RAX, the completion status. The full
// form loads all thirteen registers of the record and stores all thirteen back, then clears
// RCX, RDX, R8 to R11 and RDI; the short form loads RCX, RDX, R8 to R11 and stores nothing.
u64 hw_tdcall_full(u64 leaf, tdcall_registers* registers);
u64 hw_tdcall_short(u64 leaf, const tdcall_registers* registers);

// AMD SEV-ES/SEV-SNP guest instructions (AMD APM vol. 3: VMGEXIT, PVALIDATE). hw_vmgexit
// hands control to the hypervisor, which reads the GHCB MSR and the GHCB page. hw_pvalidate
// validates (validate 1) or rescinds (0) the page at virtual address with page size 0 (4 KiB)
// or 1 (2 MiB); it returns EAX and sets *no_change to the carry flag (page already in the
// requested state).
void hw_vmgexit();
u32 hw_pvalidate(u64 address, u32 page_size, u32 validate, bool* no_change);
// RMPADJUST (AMD APM vol. 3): changes the permissions of the page at virtual address for a
// less privileged VMPL; RCX = page size (0 = 4 KiB), RDX = target VMPL and permissions. Returns
// EAX (0 on success; it fails when the guest does not run at VMPL0).
u32 hw_rmpadjust(u64 address, u64 page_size, u64 attributes);
// An SVSM call (AMD SVSM core protocol): stores 1 into *call_pending, loads RAX,
// RCX, RDX, R8 and R9, issues VMGEXIT, then exchanges *call_pending with 0 in one atomic
// operation and stores the old value into *pending_after. Returns RAX, the SVSM's result.
u64 hw_svsm_call(u64 rax, u64 rcx, u64 rdx, u64 r8, u64 r9, u8* call_pending, u8* pending_after);

// Physical memory: the pointer through which physical address pa is reached. The image runs
// identity-mapped, so this is the address itself; host tests map synthetic physical ranges
// onto host buffers.
void* hw_phys_ptr(u64 pa);

}  // extern "C"

template <typename T>
inline T* phys_as(u64 pa) {
    return static_cast<T*>(hw_phys_ptr(pa));
}

// The image's one layer of hardware access. Every port access, special register, processor
// instruction with side effects and every conversion of a physical address into a pointer goes
// through these functions. The image links the real ones (boot/hw/hw_x86.cpp, inline assembly);
// host tests link the fakes in tests/fakes, which refuse any access a test did not set up.
// Logic never contains inline assembly, so it compiles unchanged on the host.
#pragma once

#include "include/types.h"

struct cpuid_result {
    u32 eax, ebx, ecx, edx;
};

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

// Identification and model-specific registers.
cpuid_result hw_cpuid(u32 leaf, u32 subleaf);
u64 hw_rdmsr(u32 msr);
void hw_wrmsr(u32 msr, u64 value);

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

// Physical memory: the pointer through which physical address pa is reached. The image runs
// identity-mapped, so this is the address itself; host tests map synthetic physical ranges
// onto host buffers.
void* hw_phys_ptr(u64 pa);

}  // extern "C"

template <typename T>
inline T* phys_as(u64 pa) {
    return static_cast<T*>(hw_phys_ptr(pa));
}

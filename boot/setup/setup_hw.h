// The 16-bit setup's one layer of machine access: ports, other segments, the flags register,
// CPUID and MSRs, CR0 and the FPU, descriptor tables, the loader's hook and the final switch.
// The setup links the real ones (boot/setup/setup_hw.cpp and setup_entry.S); host tests link
// tests/fakes/fake_bios.cpp, which also answers bios_call. Logic never contains inline
// assembly, so every setup step builds for the host unchanged.
#pragma once

#include "include/types.h"

struct setup_cpuid_result {
    u32 eax, ebx, ecx, edx;
};

// Image of a descriptor-table register for LGDT/LIDT in 16/32-bit code (Intel SDM vol. 3,
// 2.4): u16 limit, u32 linear base.
struct setup_descriptor_pointer {
    u16 limit;
    u32 base;
} __attribute__((packed));
static_assert(sizeof(setup_descriptor_pointer) == 6);

extern "C" {

// Port I/O (Intel SDM vol. 2: IN, OUT).
u8 setup_hw_in8(u16 port);
void setup_hw_out8(u8 value, u16 port);
void setup_hw_out16(u16 value, u16 port);

// Memory in another segment (segment * 16 + offset, wrapping at 1 MiB while A20 is closed).
u8 setup_hw_far_read8(u16 segment, u16 offset);
u32 setup_hw_far_read32(u16 segment, u16 offset);
void setup_hw_far_write8(u16 segment, u16 offset, u8 value);
void setup_hw_far_write32(u16 segment, u16 offset, u32 value);

// The setup segment (DS), the stack pointer, and conversions between the setup's own objects
// and their offsets in its segment (what a BIOS service receives in ES:DI and the like).
u16 setup_hw_segment();
u16 setup_hw_fs();
u16 setup_hw_gs();
u32 setup_hw_stack_pointer();
u16 setup_offset(const void* object);
void* setup_pointer(u16 offset);
// First offset after the zero-initialised data (the heap starts there).
u16 setup_data_end_offset();

// Processor control.
void setup_hw_cli();
void setup_hw_halt();
void setup_hw_pause();

// Flags register (Intel SDM vol. 1, 3.4.3: PUSHFD, POPFD).
u32 setup_hw_read_eflags();
void setup_hw_write_eflags(u32 value);

// Identification and model-specific registers (CPUID, RDMSR, WRMSR).
setup_cpuid_result setup_hw_cpuid(u32 leaf, u32 subleaf);
u64 setup_hw_rdmsr(u32 msr);
void setup_hw_wrmsr(u32 msr, u64 value);

// CR0 and the x87 FPU (FNINIT, FNSTSW, FNSTCW; the stores leave the location untouched when
// no FPU answers).
u32 setup_hw_read_cr0();
void setup_hw_write_cr0(u32 value);
void setup_hw_fninit();
void setup_hw_fnstsw(u16* location);
void setup_hw_fnstcw(u16* location);

// Far call to a real-mode far pointer (offset in the low half, segment in the high half) that
// returns with a far return: the loader's mode-switch hook.
void setup_hw_far_call(u32 far_pointer);

// Descriptor tables (LIDT, LGDT with a 32-bit base).
void setup_hw_lidt(const setup_descriptor_pointer* pointer);
void setup_hw_lgdt(const setup_descriptor_pointer* pointer);

// Sets CR0.PE and far-jumps to the 32-bit code at entry with ESI = page (linear addresses),
// flat segments and the setup's stack as a linear stack pointer.
[[noreturn]] void setup_switch_to_32bit(u32 entry, u32 page);
}

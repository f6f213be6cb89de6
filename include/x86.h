/* The processor's and the PC's register vocabulary, for C++ and assembly alike: control
   registers, RFLAGS, model-specific registers and EFER, CPUID leaves and feature bits, and the
   legacy PC ports and addresses (text screens, first serial port). Preprocessor constants
   only, so that the assembler can include this file; in C++ each expands to a value of the
   width its register has (X86_U32, X86_U64), so ~CR0_PG is a 64-bit mask there too.
   Bit numbers (..._BIT) stand beside the masks for the assembler's bit instructions. */
#pragma once

#if defined(__ASSEMBLER__)
#define X86_U16(x) x
#define X86_U32(x) x
#define X86_U64(x) x
#else
#include "include/types.h"
#define X86_U16(x) (u16(x))
#define X86_U32(x) (u32(x))
#define X86_U64(x) (u64(x))
#endif
#if defined(__ASSEMBLER__)
#define X86_BIT32(n) (1 << (n))
#define X86_BIT64(n) (1 << (n))
#else
#define X86_BIT32(n) (u32(1) << (n))
#define X86_BIT64(n) (u64(1) << (n))
#endif

/* CR0 (Intel SDM vol. 3, section 2.5). */
#define CR0_PE X86_BIT64(0)
#define CR0_MP X86_BIT64(1)
#define CR0_EM X86_BIT64(2)
#define CR0_TS X86_BIT64(3)
#define CR0_ET X86_BIT64(4)
#define CR0_NE X86_BIT64(5)
#define CR0_WP X86_BIT64(16)
#define CR0_AM X86_BIT64(18)
#define CR0_PG_BIT 31
#define CR0_PG X86_BIT64(CR0_PG_BIT)
/* What the 32-bit entry loads to enter long mode: PG, AM, WP, NE, ET, MP, PE. */
#define CR0_LONG_MODE_VALUE (CR0_PG | CR0_AM | CR0_WP | CR0_NE | CR0_ET | CR0_MP | CR0_PE)

/* CR4 (Intel SDM vol. 3, section 2.5). */
#define CR4_PAE X86_BIT64(5)
#define CR4_MCE X86_BIT64(6)
#define CR4_LA57_BIT 12
#define CR4_LA57 X86_BIT64(CR4_LA57_BIT)
#define CR4_OSXSAVE X86_BIT64(18)
#define CR4_PKE X86_BIT64(22)

/* RFLAGS (Intel SDM vol. 1, section 3.4.3): interrupts enabled, and the ID flag whose
   toggling shows that CPUID exists. */
#define RFLAGS_IF X86_BIT64(9)
#define RFLAGS_ID X86_BIT64(21)

/* Model-specific registers (Intel SDM vol. 4; AMD APM vol. 2, 3.1.7 and 15.34; AMD GHCB and
   SVSM documents). */
#define MSR_IA32_MISC_ENABLE X86_U32(0x1a0)
#define MISC_ENABLE_XD_DISABLE_BIT 34        /* hides the no-execute capability */
#define MSR_IA32_XSS X86_U32(0xda0)
#define MSR_EFER X86_U32(0xc0000080)
#define EFER_LME_BIT 8
#define EFER_LME X86_BIT64(EFER_LME_BIT)
#define MSR_AMD_HWCR X86_U32(0xc0010015)
#define HWCR_SSE_DISABLE X86_BIT64(15)       /* set on some AMD processors */
#define MSR_GHCB X86_U32(0xc0010130)
#define MSR_SEV_STATUS X86_U32(0xc0010131)
#define MSR_SVSM_CALLING_AREA X86_U32(0xc001f000)

/* CPUID leaves (Intel SDM vol. 2, CPUID; AMD APM vol. 3, appendix E; Intel TDX module ABI). */
#define CPUID_LEAF_MAX_STANDARD X86_U32(0)   /* and the vendor text */
#define CPUID_LEAF_FEATURES X86_U32(1)
#define CPUID_LEAF_EXTENDED_FEATURES X86_U32(7)
#define CPUID_LEAF_X2APIC_TOPOLOGY X86_U32(0xb)
#define CPUID_LEAF_XSAVE X86_U32(0xd)
#define CPUID_LEAF_TDX X86_U32(0x21)
#define CPUID_LEAF_MAX_EXTENDED X86_U32(0x80000000)
#define CPUID_LEAF_EXTENDED_PROCESSOR_INFO X86_U32(0x80000001)
#define CPUID_LEAF_CACHE_TOPOLOGY X86_U32(0x8000001d)
#define CPUID_LEAF_EXTENDED_APIC_ID X86_U32(0x8000001e)
#define CPUID_LEAF_MEMORY_ENCRYPTION X86_U32(0x8000001f)

/* Leaf 1 EDX: the features every kernel needs, and SSE and SSE2 on their own. */
#define CPUID_1_EDX_FPU X86_BIT32(0)
#define CPUID_1_EDX_PSE X86_BIT32(3)
#define CPUID_1_EDX_MSR X86_BIT32(5)
#define CPUID_1_EDX_PAE X86_BIT32(6)
#define CPUID_1_EDX_CX8 X86_BIT32(8)
#define CPUID_1_EDX_APIC X86_BIT32(9)
#define CPUID_1_EDX_CMOV X86_BIT32(15)
#define CPUID_1_EDX_FXSR X86_BIT32(24)
#define CPUID_1_EDX_SSE X86_BIT32(25)
#define CPUID_1_EDX_SSE2 X86_BIT32(26)
#define CPUID_1_EDX_REQUIRED (CPUID_1_EDX_FPU | CPUID_1_EDX_PSE | CPUID_1_EDX_MSR | CPUID_1_EDX_PAE | \
                              CPUID_1_EDX_CX8 | CPUID_1_EDX_CMOV | CPUID_1_EDX_FXSR | CPUID_1_EDX_SSE | \
                              CPUID_1_EDX_SSE2)
/* Leaf 1 EBX bits 24-31: initial APIC identifier; ECX bit 27: OSXSAVE. */
#define CPUID_1_EBX_INITIAL_APIC_ID X86_U32(0xff000000)
#define CPUID_1_ECX_OSXSAVE X86_BIT32(27)
/* Leaf 7 subleaf 0 ECX: OSPKE, LA57 (5-level paging). */
#define CPUID_7_ECX_OSPKE X86_BIT32(4)
#define CPUID_7_ECX_LA57 X86_BIT32(16)
/* Leaf 0xd subleaf 1 EAX: XSAVEC, XSAVES. */
#define CPUID_D_1_EAX_XSAVEC X86_BIT32(1)
#define CPUID_D_1_EAX_XSAVES X86_BIT32(3)
/* Leaf 0x80000001 EDX: long mode. */
#define CPUID_80000001_EDX_LM X86_BIT32(29)
/* Leaf 0x8000001e (AMD): EBX bits 0-7 compute-unit identifier, ECX bits 0-7 node identifier. */
#define CPUID_8000001E_EBX_COMPUTE_UNIT_ID X86_U32(0xff)
#define CPUID_8000001E_ECX_NODE_ID X86_U32(0xff)
/* Leaf 0x8000001f (AMD): EAX bit 1 SEV; bit 28 an SVSM is present and MSR_SVSM_CALLING_AREA
   holds its calling area; EBX bit 31 (kept in the feature table). */
#define CPUID_8000001F_EAX_SEV X86_BIT32(1)
#define CPUID_8000001F_EAX_SVSM_PRESENT X86_BIT32(28)
#define CPUID_8000001F_EBX_BIT31 X86_BIT32(31)

/* Segment descriptors (Intel SDM vol. 3, 3.4.5 and 7.2.3): the access byte's bits and the
   flags nibble (granularity, 32-bit default size, 64-bit code). */
#define SEG_ACCESS_ACCESSED 0x01
#define SEG_ACCESS_READ_WRITE 0x02
#define SEG_ACCESS_EXECUTABLE 0x08
#define SEG_ACCESS_CODE_DATA 0x10
#define SEG_ACCESS_PRESENT 0x80
#define SEG_TYPE_TSS_AVAILABLE 0x09
#define SEG_FLAG_LONG 0x2
#define SEG_FLAG_DEFAULT_32 0x4
#define SEG_FLAG_GRANULARITY 0x8
#if !defined(__ASSEMBLER__)
/* The eight bytes of a segment descriptor: limit bits 0-15, base bits 0-23, the access byte,
   limit bits 16-19 with the flags, base bits 24-31. */
constexpr u64 segment_descriptor(u32 base, u32 limit, u8 access, u8 flags) {
    return (u64(limit) & 0xffff) | (u64(base) & 0xffffff) << 16 | u64(access) << 40 | (u64(limit >> 16) & 0xf) << 48 |
           u64(flags & 0xf) << 52 | u64(base >> 24) << 56;
}
#endif

/* The PC's text screens (colour and monochrome): screen memory and the CRT controller's index
   port (data port = index port + 1). */
#define VGA_COLOUR_TEXT_MEMORY X86_U64(0xb8000)
#define VGA_COLOUR_CRT_INDEX_PORT X86_U16(0x3d4)
#define VGA_MONO_TEXT_MEMORY X86_U64(0xb0000)
#define VGA_MONO_CRT_INDEX_PORT X86_U16(0x3b4)
/* The first serial port (COM1). */
#define COM1_PORT X86_U16(0x3f8)

/* Constants of the 32-bit entry's encryption-bit steps, shared by the assembly
   (sev_entry32.S, boot/entry/entry.S) and the C++ code, which checks each against its own
   definition (sev.cpp). Preprocessor constants only, so that the assembler can include this. */
#pragma once

/* SEV_STATUS and GHCB MSRs (AMD APM vol. 2, 15.34.10; AMD GHCB document, 2.3.1). */
#define SEV_STATUS_MSR_NUMBER 0xc0010131
#define GHCB_MSR_NUMBER 0xc0010130
/* CPUID 0x8000001f: EAX bit 1 SEV, EBX bits 0-5 the encryption bit's position. */
#define CPUID_SEV_LEAF 0x8000001f
#define CPUID_SEV_EAX_SEV 0x2
#define CPUID_SEV_EBX_CBIT_MASK 0x3f
/* The encryption bit of an SEV guest lies in the high half of a page-table entry and within
   its physical-address field (bits 12-51, the architectural limit of physical addresses). */
#define CBIT_POSITION_LOWEST 32
#define CBIT_POSITION_HIGHEST 51
/* GHCB MSR protocol: CPUID request and reply codes, termination request with reason (0,0). */
#define GHCB_MSR_CPUID_REQUEST 0x004
#define GHCB_MSR_CPUID_RESPONSE 0x005
#define GHCB_MSR_TERMINATE_GENERAL 0x100
/* The #VC exit code of CPUID (AMD APM vol. 2, appendix C) and the vector of #VC. */
#define VC_EXIT_CPUID 0x72
#define VC_VECTOR 29
/* One 32-bit interrupt gate: selector BOOT_CS32, present 32-bit interrupt gate at privilege 0. */
#define IDT32_GATE_SELECTOR 0x08
#define IDT32_GATE_TYPE 0x8e00

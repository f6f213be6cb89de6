// CPUID inside an SEV-ES or SEV-SNP guest. The instruction traps (#VC) there, so the #VC
// handlers answer it themselves: from the hypervisor, asked register by register through the
// GHCB MSR protocol or all at once through the GHCB page, or, under SEV-SNP, from the copy of
// the firmware's SNP CPUID table, asking the hypervisor only for the APIC identifiers and the
// topology fields of leaf 0x8000001e and recomputing what depends on the guest's own control
// registers (CR4.OSXSAVE, CR4.PKE, XCR0, XSS).
#pragma once

#include "include/types.h"

struct ghcb_block;
struct vc_emulation_context;

// One CPUID request and its answer; owned by the caller.
struct cpuid_query {
    u32 leaf;     // EAX input
    u32 subleaf;  // ECX input
    u32 eax, ebx, ecx, edx;
};

// The SNP CPUID table (AMD SEV-SNP firmware ABI, CPUID page), little-endian.
constexpr u32 SNP_CPUID_MAX_ENTRIES = 64;

struct snp_cpuid_entry {
    u32 leaf;
    u32 subleaf;
    u64 xcr0_input;  // the XCR0 value the answer was computed for
    u64 xss_input;   // the XSS value the answer was computed for
    u32 eax, ebx, ecx, edx;
    u8 reserved[8];
} __attribute__((packed));
static_assert(sizeof(snp_cpuid_entry) == 48);
static_assert(__builtin_offsetof(snp_cpuid_entry, xcr0_input) == 8);
static_assert(__builtin_offsetof(snp_cpuid_entry, xss_input) == 16);
static_assert(__builtin_offsetof(snp_cpuid_entry, eax) == 24);
static_assert(__builtin_offsetof(snp_cpuid_entry, edx) == 36);

// The part of the firmware's table this system uses (the firmware's area is at least 4096
// bytes long).
struct snp_cpuid_page {
    u32 count;  // entries in use, 1 to 64
    u8 reserved0[4];
    u8 reserved1[8];
    snp_cpuid_entry entries[SNP_CPUID_MAX_ENTRIES];
} __attribute__((packed));
static_assert(sizeof(snp_cpuid_page) == 3088);
static_assert(__builtin_offsetof(snp_cpuid_page, entries) == 16);

// The system's copy of the table (count 0: there is no table) and the highest basic,
// hypervisor and extended leaves it reports. Written by sev_prepare_guest before the image
// copies itself, read by the #VC handlers afterwards.
extern snp_cpuid_page snp_cpuid_copy;
extern u32 snp_leaf_limit_basic;
extern u32 snp_leaf_limit_hypervisor;
extern u32 snp_leaf_limit_extended;

// True for the leaves whose answer depends on the subleaf (ECX input).
bool cpuid_leaf_is_subleaf_indexed(u32 leaf);

// Asks the hypervisor for the four registers by the GHCB MSR protocol. 0, -ERR_INVAL for a
// subleaf the protocol cannot carry (nothing sent), -ERR_IO for a malformed reply (registers
// answered before it stay stored).
[[nodiscard]] int cpuid_by_msr_protocol(cpuid_query* query);

// Asks the hypervisor through the GHCB page when ghcb is given (the caller has invalidated
// it), else by the MSR protocol. Never fails: a failed request terminates the guest with
// STOP_HV_CPUID.
void cpuid_from_hypervisor(ghcb_block* ghcb, vc_emulation_context* context, cpuid_query* query);

// Answers from snp_cpuid_copy with the per-leaf adjustments; the hypervisor requests of the
// adjustments go through cpuid_from_hypervisor with the same ghcb and context (both may be
// null). 0, -ERR_INVAL (a leaf-0xd XSAVE size the table cannot give) or -ERR_NOTSUPP (no table).
[[nodiscard]] int snp_cpuid_lookup(ghcb_block* ghcb, vc_emulation_context* context, cpuid_query* query);

// The XCR0 value a CPUID request through the GHCB carries: XCR0 when CR4.OSXSAVE is set, else 1.
u64 cpuid_xcr0_for_hypervisor();

// Installs the firmware's table: copies it into snp_cpuid_copy and sets the leaf limits. The
// caller has checked it (count 1 to 64, an area of at least 4096 bytes); a count above 64 is
// taken as 64.
void snp_cpuid_install(const snp_cpuid_page* firmware_table);

// Under an SVSM: sets bit 28 in the EAX of every copied entry of leaf 0x8000001f.
void snp_cpuid_mark_svsm_present();

// What the address-space code, the confidential-guest code and both roads know of an AMD SEV
// guest: the CPUID and MSR that report it, the status bits, the encryption bit of page-table
// entries, and the queries of the status.
#pragma once

#include "include/types.h"
#include "include/x86.h"

// The bits of the SEV_STATUS MSR (AMD APM vol. 2, section 15.34.10); the MSR and the CPUID
// leaf that reports SEV are in include/x86.h.
constexpr u64 SEV_STATUS_SEV = u64(1) << 0;
constexpr u64 SEV_STATUS_SEV_ES = u64(1) << 1;
constexpr u64 SEV_STATUS_SEV_SNP = u64(1) << 2;
// The SEV_STATUS bits this system accepts under SEV-SNP (bits 0, 1, 2, 7, 8, 9, 14, 17 and
// 23); any other bit names a guest feature it cannot serve.
constexpr u64 SEV_STATUS_SUPPORTED_BITS = 0x824387;

// The memory-encryption bit of page-table entries (0 outside SEV guests) and the copy of the
// SEV_STATUS MSR. Both are written before the image copies itself, so they live in copied data.
extern u64 cbit_mask;
extern u64 guest_sev_status;

bool snp_active();

// The SEV_STATUS MSR, or 0 when CPUID reports no SEV (the MSR is then not read).
u64 sev_status_query();
// The SEV_STATUS bits of an SEV-SNP guest that this system does not support; 0 without SEV-SNP.
u64 sev_status_unsupported_bits(u64 status);
// True when CPUID offers leaf 0x8000001f and reports SEV in it (then SEV_STATUS may be read).
bool cpuid_reports_sev();

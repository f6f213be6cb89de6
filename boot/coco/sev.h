// The AMD SEV guest interface that the early address-space code uses: the encryption bit of
// page-table entries, the SEV status, the SEV-SNP checks that close the identity-map set-up,
// the page-state changes of a page whose encryption bit changes, the GHCB page and the #VC
// handlers of the early interrupt table.
#pragma once

// The GHCB page (ghcb_teardown, ghcb_page_contains) and the page-state changes around a change
// of a page's encryption bit (snp_page_to_private, snp_page_to_shared) have their own headers.
#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/placement/exception_frame.h"
#include "include/boot_info.h"
#include "include/types.h"

// CPUID leaf 0x8000001f EAX bit 1: SEV (AMD APM vol. 3, CPUID).
constexpr u32 CPUID_LEAF_MEMORY_ENCRYPTION = 0x8000001f;
constexpr u32 CPUID_8000001F_EAX_SEV = u32(1) << 1;

// SEV_STATUS MSR (AMD APM vol. 2, section 15.34.10).
constexpr u32 MSR_SEV_STATUS = 0xc0010131;
constexpr u64 SEV_STATUS_SEV = u64(1) << 0;
constexpr u64 SEV_STATUS_SEV_ES = u64(1) << 1;
constexpr u64 SEV_STATUS_SEV_SNP = u64(1) << 2;
// The SEV_STATUS bits this system accepts under SEV-SNP (bits 0, 1, 2, 7, 8, 9, 14, 17 and
// 23); any other bit names a guest feature it cannot serve.
constexpr u64 SEV_STATUS_SUPPORTED_BITS = 0x824387;

// CPUID 0x8000001f EAX bit 28: an SVSM is present (set in the guest's CPUID table), and the MSR
// that then holds the physical address of the SVSM calling area (AMD SVSM protocol, calling area).
constexpr u32 CPUID_8000001F_EAX_SVSM_PRESENT = u32(1) << 28;
constexpr u32 MSR_SVSM_CALLING_AREA = 0xc001f000;
// The svsm_vmpl value that selects the SVSM road without naming the guest's VMPL.
constexpr u8 SVSM_VMPL_UNKNOWN = 0xff;

// The memory-encryption bit of page-table entries (0 outside SEV guests) and the copy of the
// SEV_STATUS MSR. Both are written before the image copies itself, so they live in copied data.
extern u64 cbit_mask;
extern u64 guest_sev_status;

bool snp_active();

// The SEV_STATUS MSR, or 0 when CPUID reports no SEV (the MSR is then not read).
u64 sev_status_query();
// The SEV_STATUS bits of an SEV-SNP guest that this system does not support; 0 without SEV-SNP.
u64 sev_status_unsupported_bits(u64 status);
// Memory acceptance's SEV-SNP test: the answer is kept once it is yes.
extern u8 snp_presence_cached;
bool snp_guest_present();

// Run by the 64-bit entry before the image copies itself: finds out whether the machine is an
// SEV guest and records the status and the encryption bit.
extern "C" void sev_prepare_guest(boot_info_page* page);

// Adds the mappings the kernel needs for the cc_blob and its CPUID table, checks the
// encryption bit, and returns top_table.
u64 sev_finish_identity_maps(u64 top_table);
// The last step of build_identity_maps: refuses SEV-SNP features this system does not support.
void snp_refuse_unsupported_features();

// The #VC handlers of the first and second interrupt tables.
extern "C" void vc_early_cpuid_handler(exception_frame* frame, u64 exit_code);
extern "C" void vc_ghcb_handler(exception_frame* frame, u64 exit_code);

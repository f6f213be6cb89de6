// The AMD SEV guest interface that the early address-space code uses: the encryption bit of
// page-table entries, the SEV status, the SEV-SNP checks that close the identity-map set-up,
// the page-state changes of a page whose encryption bit changes, the GHCB page and the #VC
// handlers of the early interrupt table.
#pragma once

// The GHCB page (ghcb_teardown, ghcb_page_contains) and the page-state changes around a change
// of a page's encryption bit (snp_page_to_private, snp_page_to_shared) have their own headers.
#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/core/exception_frame.h"
#include "boot/core/guest_seam.h"
#include "boot/core/sev_status.h"
#include "include/boot_info.h"
#include "include/types.h"
#include "include/x86.h"

// The svsm_vmpl value that selects the SVSM road without naming the guest's VMPL.
constexpr u8 SVSM_VMPL_UNKNOWN = 0xff;

// Memory acceptance's SEV-SNP test: the answer is kept once it is yes.
extern u8 snp_presence_cached;
bool snp_guest_present();

// Run by the 64-bit entry before the image copies itself: finds out whether the machine is an
// SEV guest and records the status and the encryption bit.
extern "C" void sev_prepare_guest(boot_info_page* page);

// sev_finish_identity_maps and snp_refuse_unsupported_features, which close the identity-map
// set-up, are declared in boot/core/guest_seam.h.

// The fields of the SEV-SNP secrets page (AMD SEV-SNP firmware ABI, secrets page) that tell a
// guest below VMPL0 about its SVSM.
struct snp_secrets_page {
    u8 reserved0[0x148];
    u64 svsm_area_size;         // 0x148: 0 = no SVSM
    u64 svsm_calling_area;      // 0x150: physical address, 4096-aligned
    u8 reserved1[0x15c - 0x158];
    u8 svsm_guest_vmpl;         // 0x15c: the VMPL the guest runs at, non-zero
    u8 reserved2[4096 - 0x15d];
} __attribute__((packed));
static_assert(sizeof(snp_secrets_page) == 4096);
static_assert(__builtin_offsetof(snp_secrets_page, svsm_area_size) == 0x148);
static_assert(__builtin_offsetof(snp_secrets_page, svsm_calling_area) == 0x150);
static_assert(__builtin_offsetof(snp_secrets_page, svsm_guest_vmpl) == 0x15c);

// Hypervisor feature bits of the GHCBINFO_HV_FEATURE_RESPONSE value, counted from its bit 12
// (AMD GHCB document, 2.3.1).
constexpr u64 GHCB_HV_FEATURE_SNP = u64(1) << 0;
constexpr u64 GHCB_HV_FEATURE_MULTI_VMPL = u64(1) << 5;

// RMPADJUST operands that tell whether the guest runs at VMPL0: a 4 KiB page, target VMPL 1
// with no permissions; it succeeds only at VMPL0.
constexpr u64 RMPADJUST_PAGE_4K = 0;
constexpr u64 RMPADJUST_VMPL1_NO_PERMISSIONS = 1;

// The value written and read back by the encryption-bit checks of both entries.
extern "C" volatile u64 cbit_check_word;
// Checks, before top_table is loaded, that memory written through the tables in force reads
// back the same through top_table; stops the machine when it does not. Returns top_table.
u64 cbit_verify(u64 top_table);

// The #VC handlers of the first and second interrupt tables.
extern "C" void vc_early_cpuid_handler(exception_frame* frame, u64 exit_code);
extern "C" void vc_ghcb_handler(exception_frame* frame, u64 exit_code);

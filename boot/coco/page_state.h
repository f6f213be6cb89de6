// SEV-SNP page states: validation of a page (PVALIDATE at VMPL0, or the SVSM on the guest's
// behalf) and the page-state changes that make a page private or shared.
#pragma once

#include "boot/core/guest_seam.h"
#include "include/types.h"

// The SVSM calling area (AMD SVSM protocol, calling area), as used for one
// page-validation request.
struct svsm_calling_area {
    u8 call_pending;  // 1 from the guest before each call; the SVSM clears it when it takes it
    u8 reserved0[7];
    u16 entry_count;  // the request starts here (calling area + 8)
    u16 next_index;
    u32 reserved1;
    u64 entry0;  // bits 0-1 page size, bit 2 validate, bits 12-63 physical address
} __attribute__((packed));
static_assert(__builtin_offsetof(svsm_calling_area, entry_count) == 8);
static_assert(__builtin_offsetof(svsm_calling_area, next_index) == 10);
static_assert(__builtin_offsetof(svsm_calling_area, entry0) == 16);

constexpr u64 SVSM_REQUEST_OFFSET = 8;
constexpr u64 SVSM_ENTRY_VALIDATE = u64(1) << 2;
// Core protocol, call 1: page validation. Results: 0 done; these two ask for the call again.
constexpr u64 SVSM_CORE_PVALIDATE = 1;
constexpr u64 SVSM_RESULT_SUCCESS = 0;
constexpr u64 SVSM_RESULT_INCOMPLETE = 0x80000000;
constexpr u64 SVSM_RESULT_BUSY = 0x80000007;

// Written by the SEV set-up before the image copies itself: 0 when the guest validates with
// PVALIDATE at VMPL0, otherwise the SVSM route (the guest's VMPL, or 0xff); the calling area.
extern u8 svsm_vmpl;
extern svsm_calling_area* active_svsm_calling_area;
extern u64 svsm_calling_area_address;

// Validates (true) or rescinds (false) one 4 KiB page; returns only on success.
void snp_validate_page(u64 virtual_address, u64 physical_address, bool validate);
// snp_page_to_private and snp_page_to_shared, which the identity maps call, are declared in
// boot/core/guest_seam.h.
// Makes every 4 KiB page of [start, end) private and validated (the caller checked SEV-SNP).
void snp_accept_range(u64 start, u64 end);

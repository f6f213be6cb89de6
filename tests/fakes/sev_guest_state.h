#pragma once
// The image's SEV guest state back to what it is before any detection: status and C-bit, GHCB
// and protocol version, SVSM level and calling area, the CPUID table copy and its limits, the
// cached presence answer. sev_machine does this when it starts and ends; tests and fuzz
// targets that drive the guest code without it call it themselves.
#include <cstring>

#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/coco/sev_cpuid.h"
#include "boot/core/sev_status.h"

namespace fake {

inline void reset_sev_guest_state() {
    guest_sev_status = 0;
    cbit_mask = 0;
    ghcb_protocol_version = 0;
    active_ghcb = nullptr;
    svsm_vmpl = 0;
    active_svsm_calling_area = nullptr;
    svsm_calling_area_address = 0;
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    snp_leaf_limit_basic = snp_leaf_limit_hypervisor = snp_leaf_limit_extended = 0;
    snp_presence_cached = 0;
}

}  // namespace fake

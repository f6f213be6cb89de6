// The SEV status of the machine (see sev_status.h).
#include "boot/core/sev_status.h"

#include "boot/hw/hw.h"
#include "include/image_layout.h"

// Written by the entries before the image copies itself, read by the copy.
BOOT_SURVIVES_COPY u64 cbit_mask = 0;
BOOT_SURVIVES_COPY u64 guest_sev_status = 0;

bool snp_active() { return (guest_sev_status & SEV_STATUS_SEV_SNP) != 0; }

bool cpuid_reports_sev() {
    if (hw_cpuid(0x80000000, 0).eax <= 0x8000001e) return false;
    return (hw_cpuid(CPUID_LEAF_MEMORY_ENCRYPTION, 0).eax & CPUID_8000001F_EAX_SEV) != 0;
}

u64 sev_status_query() { return cpuid_reports_sev() ? hw_rdmsr(MSR_SEV_STATUS) : 0; }

u64 sev_status_unsupported_bits(u64 status) {
    if ((status & SEV_STATUS_SEV_SNP) == 0) return 0;
    return status & ~SEV_STATUS_SUPPORTED_BITS;
}

// The SEV guest interface as far as a machine without memory encryption needs it: no
// encryption bit, no SEV-SNP page states, no GHCB page. The SEV-ES/SEV-SNP guest support
// replaces these with the full operations.
#include "boot/coco/sev.h"

#include "boot/core/console.h"
#include "boot/hw/hw.h"
#include "include/image_layout.h"

BOOT_SURVIVES_COPY u8 snp_presence_cached = 0;

// A failed test is not kept, so a later call tests again.
bool snp_guest_present() {
    if (snp_presence_cached) return true;
    if ((sev_status_query() & SEV_STATUS_SEV_SNP) == 0) return false;
    snp_presence_cached = 1;
    if (svsm_vmpl == 0 && (hw_cpuid(CPUID_LEAF_MEMORY_ENCRYPTION, 0).eax & CPUID_8000001F_EAX_SVSM_PRESENT)) {
        svsm_calling_area_address = hw_rdmsr(MSR_SVSM_CALLING_AREA);
        active_svsm_calling_area = static_cast<svsm_calling_area*>(hw_phys_ptr(svsm_calling_area_address));
        svsm_vmpl = SVSM_VMPL_UNKNOWN;
    }
    return true;
}

// A processor may offer SEV without running an SEV guest (an AMD host): then SEV_STATUS reads
// with bit 0 clear and nothing more is to be done. An encrypted guest cannot be served by this
// build; no console exists yet, so the processor stops.
void sev_prepare_guest(boot_info_page* page) {
    if (page != nullptr) page->cc_blob_location = 0;
    if (!cpuid_reports_sev()) return;
    guest_sev_status = hw_rdmsr(MSR_SEV_STATUS);
    if ((guest_sev_status & SEV_STATUS_SEV) == 0) return;
    hw_halt_forever();
}

// Without SEV-SNP there is no cc_blob to map; the encryption-bit check has nothing to check.
u64 sev_finish_identity_maps(u64 top_table) { return top_table; }

void snp_refuse_unsupported_features() {}

// A #VC exception arises only in an SEV-ES guest, which this build cannot serve yet.
void vc_early_cpuid_handler(exception_frame*, u64) { boot_fatal("#VC exception without SEV-ES guest support\n"); }
void vc_ghcb_handler(exception_frame*, u64) { boot_fatal("#VC exception without SEV-ES guest support\n"); }

// SEV-SNP page validation and page-state changes, by the GHCB MSR protocol, PVALIDATE and the
// SVSM's core protocol.
#include "boot/coco/page_state.h"

#include "boot/coco/ghcb.h"
#include "boot/core/cpu.h"
#include "boot/core/sev_status.h"
#include "boot/hw/hw.h"
#include "include/image_layout.h"
#include "include/x86.h"

// Found by the SEV set-up before the image copies itself.
BOOT_SURVIVES_COPY u8 svsm_vmpl = 0;
BOOT_SURVIVES_COPY svsm_calling_area* active_svsm_calling_area = nullptr;
BOOT_SURVIVES_COPY u64 svsm_calling_area_address = 0;

namespace {

constexpr u64 PAGE_SIZE_4K = 4096;
constexpr u32 PVALIDATE_PAGE_SIZE_4K = 0;

// Asks the hypervisor to assign the page as private or shared; the GHCB MSR keeps its value.
void change_page_state(u64 address, u64 operation) {
    u64 kept = hw_rdmsr(MSR_GHCB);
    hw_wrmsr(MSR_GHCB, (address & GHCB_PSC_ADDRESS_MASK) | (operation << GHCB_PSC_OPERATION_SHIFT) |
                           GHCBINFO_PAGE_STATE_CHANGE_REQUEST);
    hw_vmgexit();
    u64 reply = hw_rdmsr(MSR_GHCB);
    if ((reply & GHCBINFO_CODE_MASK) != GHCBINFO_PAGE_STATE_CHANGE_RESPONSE || (reply >> 32) != 0)
        ghcb_msr_terminate(STOP_PAGE_STATE_CHANGE);
    hw_wrmsr(MSR_GHCB, kept);
}

void validate_by_pvalidate(u64 virtual_address, bool validate) {
    bool no_change = false;
    u32 result = hw_pvalidate(virtual_address, PVALIDATE_PAGE_SIZE_4K, validate ? 1 : 0, &no_change);
    if (result != 0 || no_change) ghcb_msr_terminate(STOP_PAGE_VALIDATION);
}

bool svsm_asks_again(u64 result) { return result == SVSM_RESULT_INCOMPLETE || result == SVSM_RESULT_BUSY; }

// One SVSM call: the pending byte set, the exit, the pending byte exchanged with 0. A call the
// SVSM never took is a validation failure.
u64 issue_svsm_call() {
    svsm_calling_area* area = active_svsm_calling_area;
    u8 pending_after = 0;
    u64 result = hw_svsm_call(SVSM_CORE_PVALIDATE, svsm_calling_area_address + SVSM_REQUEST_OFFSET, 0, 0, 0,
                              &area->call_pending, &pending_after);
    if (pending_after != 0) ghcb_msr_terminate(STOP_PAGE_VALIDATION);
    return result;
}

void svsm_call_through_ghcb(ghcb_block* ghcb) {
    for (;;) {
        ghcb_invalidate(ghcb);
        ghcb->protocol_version = ghcb_protocol_version;
        ghcb->ghcb_usage = 0;
        ghcb_set_sw_exitcode(ghcb, NAE_RUN_VMPL);
        ghcb_set_sw_exitinfo1(ghcb, 0);
        ghcb_set_sw_exitinfo2(ghcb, 0);
        hw_wrmsr(MSR_GHCB, reinterpret_cast<u64>(ghcb));
        u64 result = issue_svsm_call();
        u32 status = u32(ghcb->sw_exitinfo1);
        if (status == 0) {
            if (svsm_asks_again(result)) continue;
            if (result == SVSM_RESULT_SUCCESS) return;
            ghcb_msr_terminate(STOP_PAGE_VALIDATION);
        }
        if (status == 1 && ghcb_event_is_accepted_exception(ghcb->sw_exitinfo2))
            boot_fatal_format("SNP: Hypervisor requested exception\n");
        ghcb_msr_terminate(STOP_PAGE_VALIDATION);
    }
}

void svsm_call_through_msr() {
    for (;;) {
        u64 kept = hw_rdmsr(MSR_GHCB);
        hw_wrmsr(MSR_GHCB, GHCBINFO_RUN_VMPL_REQUEST);
        u64 result = issue_svsm_call();
        u64 reply = hw_rdmsr(MSR_GHCB);
        hw_wrmsr(MSR_GHCB, kept);
        if ((reply & GHCBINFO_CODE_MASK) != GHCBINFO_RUN_VMPL_RESPONSE || (reply >> 32) != 0)
            ghcb_msr_terminate(STOP_PAGE_VALIDATION);
        if (svsm_asks_again(result)) continue;
        if (result != SVSM_RESULT_SUCCESS) ghcb_msr_terminate(STOP_PAGE_VALIDATION);
        return;
    }
}

// Interrupts stay off for the whole call: nothing else may use the calling area or the GHCB.
void validate_by_svsm(u64 physical_address, bool validate) {
    u64 kept_flags = hw_read_flags();
    hw_write_flags(kept_flags & ~RFLAGS_IF);
    svsm_calling_area* area = active_svsm_calling_area;
    area->entry_count = 1;
    area->next_index = 0;
    area->entry0 = (physical_address & ~(PAGE_SIZE_4K - 1)) | (validate ? SVSM_ENTRY_VALIDATE : 0);
    if (active_ghcb != nullptr)
        svsm_call_through_ghcb(active_ghcb);
    else
        svsm_call_through_msr();
    if (kept_flags & RFLAGS_IF) hw_write_flags(hw_read_flags() | RFLAGS_IF);
}

// Without the processor's guarantee of coherence for pages changing state, touching the first
// and last byte of the newly validated page brings its lines in under the private key.
void touch_validated_page(u64 virtual_address) {
    if (cpu_feature_present(CPU_FEATURE_8000001F_EBX_BIT31)) return;
    (void)*static_cast<volatile u8*>(hw_phys_ptr(virtual_address));
    (void)*static_cast<volatile u8*>(hw_phys_ptr(virtual_address + PAGE_SIZE_4K - 1));
}

}  // namespace

void snp_validate_page(u64 virtual_address, u64 physical_address, bool validate) {
    if (svsm_vmpl == 0)
        validate_by_pvalidate(virtual_address, validate);
    else
        validate_by_svsm(physical_address, validate);
    if (validate) touch_validated_page(virtual_address);
}

void snp_page_to_private(u64 address) {
    if (!snp_active()) return;
    change_page_state(address, GHCB_PSC_OPERATION_PRIVATE);
    snp_validate_page(address, address, true);
}

void snp_page_to_shared(u64 address) {
    if (!snp_active()) return;
    snp_validate_page(address, address, false);
    change_page_state(address, GHCB_PSC_OPERATION_SHARED);
}

void snp_accept_range(u64 start, u64 end) {
    for (u64 a = start; a < end; a += PAGE_SIZE_4K) {
        change_page_state(a, GHCB_PSC_OPERATION_PRIVATE);
        snp_validate_page(a, a, true);
        if (a + PAGE_SIZE_4K < a) break;  // the last page of the address space
    }
}

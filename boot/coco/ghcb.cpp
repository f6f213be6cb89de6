// The GHCB protocol: the MSR requests, the set-up, use and teardown of the shared GHCB page.
#include "boot/coco/ghcb.h"

#include "boot/coco/insn_decoder.h"
#include "boot/coco/vc_context.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/guest_seam.h"
#include "boot/core/sev_status.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "include/image_layout.h"
#include "include/page_table.h"

// The page is used only after the image has copied itself, so it lives in the zero-initialised
// data. The protocol version is negotiated by sev_prepare_guest before the copy.
__attribute__((aligned(4096))) ghcb_block ghcb_static_page;
ghcb_block* active_ghcb;
BOOT_SURVIVES_COPY u16 ghcb_protocol_version = 0;

namespace {

// The image runs identity-mapped: the page's address is its physical address.
u64 static_page_address() { return reinterpret_cast<u64>(&ghcb_static_page); }

void register_static_page() {
    u64 address = static_page_address();
    hw_wrmsr(MSR_GHCB, address | GHCBINFO_REGISTER_GHCB_GPA_REQUEST);
    hw_vmgexit();
    u64 reply = hw_rdmsr(MSR_GHCB);
    if ((reply & GHCBINFO_CODE_MASK) != GHCBINFO_REGISTER_GHCB_GPA_RESPONSE ||
        (reply & GHCB_GPA_MASK) != address)
        ghcb_msr_terminate(STOP_GHCB_REGISTRATION);
}

unsigned interpret_exception_request(const ghcb_block* ghcb, vc_emulation_context* context) {
    u64 event = ghcb->sw_exitinfo2;
    if (!ghcb_event_is_accepted_exception(event)) return GHCB_RESULT_HV_ERROR;
    context->reported_vector = event & EVENT_INJECT_VECTOR_MASK;
    if (event & EVENT_INJECT_ERROR_CODE_VALID) context->reported_error_code = event >> 32;
    return GHCB_RESULT_EXCEPTION;
}

}  // namespace

void ghcb_msr_terminate(u32 set, u32 code) {
    hw_wrmsr(MSR_GHCB, ghcb_termination_request(set, code));
    hw_vmgexit();
    hw_halt_forever();
}

bool ghcb_prepare() {
    if (mark_page_unencrypted(static_page_address()) != 0) return false;
    memset(&ghcb_static_page, 0, sizeof(ghcb_static_page));
    active_ghcb = &ghcb_static_page;
    // The #VC handler decodes from its first use of the page on.
    insn_decoder_install_tables();
    if (!snp_active()) return true;
    register_static_page();
    return true;
}

unsigned ghcb_exchange(ghcb_block* ghcb, vc_emulation_context* context, u64 exit_code, u64 exit_info1,
                       u64 exit_info2) {
    ghcb->ghcb_usage = 0;
    ghcb->protocol_version = ghcb_protocol_version;
    ghcb_set_sw_exitcode(ghcb, exit_code);
    ghcb_set_sw_exitinfo1(ghcb, exit_info1);
    ghcb_set_sw_exitinfo2(ghcb, exit_info2);
    hw_wrmsr(MSR_GHCB, reinterpret_cast<u64>(ghcb));
    hw_vmgexit();
    u32 status = u32(ghcb->sw_exitinfo1);
    if (status == 0) return GHCB_RESULT_OK;
    if (status != 1) return GHCB_RESULT_HV_ERROR;
    return interpret_exception_request(ghcb, context);
}

void ghcb_teardown() {
    if (active_ghcb == nullptr) return;
    if (!cpu_feature_present(CPU_FEATURE_RDRAND))
        boot_fatal("RDRAND instruction not supported - no trusted source of randomness available\n");
    active_ghcb = nullptr;
    if (mark_page_encrypted(static_page_address()) != 0) boot_fatal("Can't map GHCB page encrypted");
    if (mark_page_absent(static_page_address()) != 0) boot_fatal("Can't unmap GHCB page");
}

bool ghcb_page_contains(u64 address) { return (address & ~PAGE_OFFSET_MASK) == static_page_address(); }

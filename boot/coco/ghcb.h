// The guest-hypervisor communication block (GHCB) protocol of SEV-ES and SEV-SNP guests (AMD
// GHCB document): the MSR protocol's request and reply values, the termination request,
// the shared GHCB page and the one routine that sends a request through it.
#pragma once

#include "boot/core/guest_seam.h"
#include "include/types.h"
#include "include/x86.h"

struct vc_emulation_context;

// GHCB MSR (MSR_GHCB) protocol values (AMD GHCB document, section 2.3.1): bits 0-11 hold the
// GHCBInfo code, the other bits depend on it.
constexpr u64 GHCBINFO_CODE_MASK = 0xfff;
constexpr u64 GHCBINFO_SEV_INFORMATION = 0x001;
constexpr u64 GHCBINFO_SEV_INFORMATION_REQUEST = 0x002;
constexpr u64 GHCBINFO_CPUID_REQUEST = 0x004;
constexpr u64 GHCBINFO_CPUID_RESPONSE = 0x005;
constexpr u64 GHCBINFO_REGISTER_GHCB_GPA_REQUEST = 0x012;
constexpr u64 GHCBINFO_REGISTER_GHCB_GPA_RESPONSE = 0x013;
constexpr u64 GHCBINFO_PAGE_STATE_CHANGE_REQUEST = 0x014;
constexpr u64 GHCBINFO_PAGE_STATE_CHANGE_RESPONSE = 0x015;
constexpr u64 GHCBINFO_RUN_VMPL_REQUEST = 0x016;
constexpr u64 GHCBINFO_RUN_VMPL_RESPONSE = 0x017;
constexpr u64 GHCBINFO_HV_FEATURE_REQUEST = 0x080;
constexpr u64 GHCBINFO_HV_FEATURE_RESPONSE = 0x081;
constexpr u64 GHCBINFO_TERMINATION_REQUEST = 0x100;

// Page-state change request: bits 12-51 page frame, bits 52-55 operation.
constexpr u64 GHCB_PSC_ADDRESS_MASK = 0x000ffffffffff000;
constexpr unsigned GHCB_PSC_OPERATION_SHIFT = 52;
constexpr u64 GHCB_PSC_OPERATION_PRIVATE = 1;
constexpr u64 GHCB_PSC_OPERATION_SHARED = 2;
// Registration request and reply: bits 12-63 page frame number.
constexpr u64 GHCB_GPA_MASK = ~GHCBINFO_CODE_MASK;

// Termination reasons as (reason set, reason code). Set 0 is the GHCB document's general
// set, set 1 this system's own.
struct termination_reason {
    u32 set, code;
};
constexpr termination_reason STOP_GENERAL = {0, 0};
constexpr termination_reason STOP_PROTOCOL_RANGE = {0, 1};
constexpr termination_reason STOP_SNP_FEATURES = {0, 2};
constexpr termination_reason STOP_GHCB_REGISTRATION = {1, 0};
constexpr termination_reason STOP_PAGE_STATE_CHANGE = {1, 1};
constexpr termination_reason STOP_PAGE_VALIDATION = {1, 2};
constexpr termination_reason STOP_NOT_VMPL0 = {1, 3};
constexpr termination_reason STOP_CPUID_TABLE = {1, 4};
constexpr termination_reason STOP_HV_CPUID = {1, 5};
constexpr termination_reason STOP_SECRETS_PAGE = {1, 6};
constexpr termination_reason STOP_SVSM_ABSENT = {1, 7};
constexpr termination_reason STOP_SVSM_VMPL = {1, 8};
constexpr termination_reason STOP_SVSM_CALLING_AREA = {1, 9};

// The MSR value of a termination request: bits 12-15 reason set, bits 16-23 reason code.
constexpr u64 ghcb_termination_request(u32 set, u32 code) {
    return GHCBINFO_TERMINATION_REQUEST | (u64(set & 0xf) << 12) | (u64(code & 0xff) << 16);
}

// Exit codes used with the GHCB page: AMD intercept codes (AMD APM vol. 2, appendix C) and
// the GHCB document's non-automatic exits.
constexpr u64 VMEXIT_RDTSC = 0x6e;
constexpr u64 VMEXIT_CPUID = 0x72;
constexpr u64 VMEXIT_IOIO = 0x7b;
constexpr u64 VMEXIT_RDTSCP = 0x87;
constexpr u64 NAE_RUN_VMPL = 0x80000018;
constexpr u64 NAE_TERMINATION_REQUEST = 0x8000fffe;

// The GHCB page (AMD GHCB document, table 3, GHCB layout), the fields this system uses.
struct ghcb_block {
    u8 reserved0[0x1f8];
    u64 rax;  // 0x1f8
    u8 reserved1[0x308 - 0x200];
    u64 rcx;  // 0x308
    u64 rdx;  // 0x310
    u64 rbx;  // 0x318
    u8 reserved2[0x390 - 0x320];
    u64 sw_exitcode;   // 0x390
    u64 sw_exitinfo1;  // 0x398
    u64 sw_exitinfo2;  // 0x3a0
    u64 sw_scratch;    // 0x3a8
    u8 reserved3[0x3e8 - 0x3b0];
    u64 xcr0;             // 0x3e8
    u64 valid_bitmap[2];  // 0x3f0: bit n marks the u64 at offset 8n as filled
    u8 reserved4[0x800 - 0x400];
    u8 shared_buffer[2032];  // 0x800
    u8 reserved5[0xffa - 0xff0];
    u16 protocol_version;  // 0xffa
    u32 ghcb_usage;        // 0xffc, 0 = the standard layout
} __attribute__((packed));
static_assert(sizeof(ghcb_block) == 4096);
static_assert(__builtin_offsetof(ghcb_block, rax) == 0x1f8);
static_assert(__builtin_offsetof(ghcb_block, rcx) == 0x308);
static_assert(__builtin_offsetof(ghcb_block, rbx) == 0x318);
static_assert(__builtin_offsetof(ghcb_block, sw_exitcode) == 0x390);
static_assert(__builtin_offsetof(ghcb_block, sw_scratch) == 0x3a8);
static_assert(__builtin_offsetof(ghcb_block, xcr0) == 0x3e8);
static_assert(__builtin_offsetof(ghcb_block, valid_bitmap) == 0x3f0);
static_assert(__builtin_offsetof(ghcb_block, shared_buffer) == 0x800);
static_assert(__builtin_offsetof(ghcb_block, protocol_version) == 0xffa);
static_assert(__builtin_offsetof(ghcb_block, ghcb_usage) == 0xffc);

// The valid bit of a field is its page offset / 8.
constexpr unsigned ghcb_valid_bit(u32 offset) { return offset / 8; }
inline void ghcb_mark_valid(ghcb_block* ghcb, u32 offset) {
    unsigned bit = ghcb_valid_bit(offset);
    ghcb->valid_bitmap[bit / 64] |= u64(1) << (bit % 64);
}
inline bool ghcb_is_valid(const ghcb_block* ghcb, u32 offset) {
    unsigned bit = ghcb_valid_bit(offset);
    return (ghcb->valid_bitmap[bit / 64] >> (bit % 64)) & 1;
}

// Setters that mark the field valid, and tests of the fields the hypervisor returns.
#define GHCB_FIELD_ACCESSORS(field)                                                               \
    inline void ghcb_set_##field(ghcb_block* ghcb, u64 value) {                                   \
        ghcb->field = value;                                                                      \
        ghcb_mark_valid(ghcb, __builtin_offsetof(ghcb_block, field));                             \
    }                                                                                             \
    inline bool ghcb_##field##_valid(const ghcb_block* ghcb) {                                    \
        return ghcb_is_valid(ghcb, __builtin_offsetof(ghcb_block, field));                        \
    }
GHCB_FIELD_ACCESSORS(rax)
GHCB_FIELD_ACCESSORS(rcx)
GHCB_FIELD_ACCESSORS(rdx)
GHCB_FIELD_ACCESSORS(rbx)
GHCB_FIELD_ACCESSORS(sw_exitcode)
GHCB_FIELD_ACCESSORS(sw_exitinfo1)
GHCB_FIELD_ACCESSORS(sw_exitinfo2)
GHCB_FIELD_ACCESSORS(sw_scratch)
GHCB_FIELD_ACCESSORS(xcr0)
#undef GHCB_FIELD_ACCESSORS

// Invalidates the page before it is filled for a new request.
inline void ghcb_invalidate(ghcb_block* ghcb) {
    ghcb->sw_exitcode = 0;
    ghcb->valid_bitmap[0] = 0;
    ghcb->valid_bitmap[1] = 0;
}

// Event-injection format of SW_EXITINFO2 when the hypervisor asks for an exception (AMD APM
// vol. 2, 15.20): bits 0-7 vector, bits 8-10 type, bit 11 error code valid, bit 31 valid,
// bits 32-63 error code.
constexpr u64 EVENT_INJECT_VECTOR_MASK = 0xff;
constexpr unsigned EVENT_INJECT_TYPE_SHIFT = 8;
constexpr u64 EVENT_INJECT_TYPE_MASK = 0x7;
constexpr u64 EVENT_INJECT_TYPE_EXCEPTION = 3;
constexpr u64 EVENT_INJECT_ERROR_CODE_VALID = u64(1) << 11;
constexpr u64 EVENT_INJECT_VALID = u64(1) << 31;
constexpr u64 VECTOR_INVALID_OPCODE = 6;
constexpr u64 VECTOR_GENERAL_PROTECTION = 13;

// True when event is a valid #GP or #UD exception, the only ones a guest raises on request.
constexpr bool ghcb_event_is_accepted_exception(u64 event) {
    u64 vector = event & EVENT_INJECT_VECTOR_MASK;
    u64 type = (event >> EVENT_INJECT_TYPE_SHIFT) & EVENT_INJECT_TYPE_MASK;
    return (event & EVENT_INJECT_VALID) != 0 && type == EVENT_INJECT_TYPE_EXCEPTION &&
           (vector == VECTOR_GENERAL_PROTECTION || vector == VECTOR_INVALID_OPCODE);
}

// Results of ghcb_exchange.
constexpr unsigned GHCB_RESULT_OK = 0;
constexpr unsigned GHCB_RESULT_HV_ERROR = 2;
constexpr unsigned GHCB_RESULT_EXCEPTION = 4;

// The one GHCB page, the GHCB in use (null until ghcb_prepare succeeds and after
// ghcb_teardown) and the negotiated protocol version (0 until negotiated).
extern ghcb_block ghcb_static_page;
extern ghcb_block* active_ghcb;
extern u16 ghcb_protocol_version;

// Asks the hypervisor to end the guest with the reason; the processor stays halted even when
// the hypervisor ignores the request.
[[noreturn]] void ghcb_msr_terminate(u32 set, u32 code);
[[noreturn]] inline void ghcb_msr_terminate(termination_reason reason) { ghcb_msr_terminate(reason.set, reason.code); }

// Makes ghcb_static_page usable as the GHCB (shared, cleared, registered under SEV-SNP).
[[nodiscard]] bool ghcb_prepare();
// Sends the request the caller has filled into ghcb and interprets the reply.
[[nodiscard]] unsigned ghcb_exchange(ghcb_block* ghcb, vc_emulation_context* context, u64 exit_code,
                                     u64 exit_info1, u64 exit_info2);
// ghcb_teardown and ghcb_page_contains, which the interrupt table calls, are declared in
// boot/core/guest_seam.h.

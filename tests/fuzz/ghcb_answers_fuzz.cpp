// The SEV guest's exchanges with the hypervisor with every answer taken from the input: the
// #VC handler's port I/O (every width, immediate and DX ports, the string and repeated forms in
// both directions), CPUID and time-stamp exits through the GHCB page, and the page-state
// changes and validations of SEV-SNP (the GHCB MSR protocol, PVALIDATE, the SVSM through the
// MSR protocol or the GHCB page). The hypervisor writes whatever the input says into the page
// (results, exit information, registers, valid bits, the shared buffer) or the GHCB MSR. The
// guest must read only what it was given, move string elements only inside the caller's
// buffer (exact-size, so ASan sees any step outside it), never report a repeated transfer
// finished with elements left, and end every refusal with a termination or a halt.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/insn_decoder.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/core/console.h"
#include "boot/core/cpu.h"
#include "boot/core/exception_frame.h"
#include "boot/core/sev_status.h"
#include "tests/fakes/fake_hw.h"
#include "tests/fakes/sev_guest_state.h"

namespace {

constexpr u64 RFLAGS_DF_BIT = u64(1) << 10;
constexpr u64 PAGE_BYTES = 4096;

struct port_instruction {
    u8 bytes[3];
    u8 length;
    u8 element_bytes;
    bool string, in, rep;
};

// The port instructions the handler emulates (64-bit address size).
constexpr port_instruction PORT_INSTRUCTIONS[] = {
    {{0xec}, 1, 1, false, true, false},        {{0x66, 0xed}, 2, 2, false, true, false},
    {{0xed}, 1, 4, false, true, false},        {{0xe4, 0x80}, 2, 1, false, true, false},
    {{0xe5, 0x71}, 2, 4, false, true, false},  {{0xee}, 1, 1, false, false, false},
    {{0x66, 0xef}, 2, 2, false, false, false}, {{0xef}, 1, 4, false, false, false},
    {{0xe6, 0x70}, 2, 1, false, false, false}, {{0x66, 0xe7, 0x70}, 3, 2, false, false, false},
    {{0xf3, 0xec}, 2, 1, false, true, true},   {{0x6c}, 1, 1, true, true, false},
    {{0x66, 0x6d}, 2, 2, true, true, false},   {{0x6d}, 1, 4, true, true, false},
    {{0x6e}, 1, 1, true, false, false},        {{0x66, 0x6f}, 2, 2, true, false, false},
    {{0x6f}, 1, 4, true, false, false},        {{0xf3, 0x6c}, 2, 1, true, true, true},
    {{0x66, 0xf3, 0x6d}, 3, 2, true, true, true}, {{0xf3, 0x6d}, 2, 4, true, true, true},
    {{0xf3, 0x6e}, 2, 1, true, false, true},   {{0x66, 0xf3, 0x6f}, 3, 2, true, false, true},
    {{0xf3, 0x6f}, 2, 4, true, false, true},
};

struct alignas(4096) host_page {
    u8 bytes[PAGE_BYTES];
};

struct hypervisor {
    FuzzedDataProvider& in;
    std::vector<u64> page_state_requests;  // page | operation << 52
    std::vector<u64> validated;            // pages PVALIDATE validated

    u64& msr() { return fake::current().msrs[MSR_GHCB]; }

    // An answer through the GHCB page: mostly done, sometimes any result and exception request.
    void answer_page(ghcb_block* ghcb) {
        u64 exit_code = ghcb->sw_exitcode;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: ghcb->sw_exitinfo1 = 0; break;
            case 1: ghcb->sw_exitinfo1 = 1, ghcb->sw_exitinfo2 = in.ConsumeIntegral<u64>(); break;
            case 2:
                ghcb->sw_exitinfo1 = 1;
                ghcb->sw_exitinfo2 = EVENT_INJECT_VALID | EVENT_INJECT_TYPE_EXCEPTION << EVENT_INJECT_TYPE_SHIFT |
                                     (in.ConsumeBool() ? VECTOR_GENERAL_PROTECTION : VECTOR_INVALID_OPCODE) |
                                     (in.ConsumeBool() ? EVENT_INJECT_ERROR_CODE_VALID : 0) |
                                     u64(in.ConsumeIntegral<u32>()) << 32;
                break;
            case 3: ghcb->sw_exitinfo1 = in.ConsumeIntegral<u64>(), ghcb->sw_exitinfo2 = in.ConsumeIntegral<u64>(); break;
        }
        if (exit_code == VMEXIT_IOIO || exit_code == VMEXIT_CPUID || exit_code == VMEXIT_RDTSC ||
            exit_code == VMEXIT_RDTSCP) {
            ghcb_set_rax(ghcb, in.ConsumeIntegral<u64>());
            ghcb_set_rbx(ghcb, in.ConsumeIntegral<u64>());
            ghcb_set_rcx(ghcb, in.ConsumeIntegral<u64>());
            ghcb_set_rdx(ghcb, in.ConsumeIntegral<u64>());
            if (in.ConsumeBool()) {
                ghcb->valid_bitmap[0] = in.ConsumeIntegral<u64>();
                ghcb->valid_bitmap[1] = in.ConsumeIntegral<u64>();
            }
            std::vector<u8> buffer = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<size_t>(0, sizeof ghcb->shared_buffer));
            if (!buffer.empty()) std::memcpy(ghcb->shared_buffer, buffer.data(), buffer.size());
        }
    }

    // An answer by the GHCB MSR protocol: the honest reply or any value.
    void answer_msr(u64 request) {
        u64 code = request & GHCBINFO_CODE_MASK;
        if (code == GHCBINFO_TERMINATION_REQUEST) return;
        if (code == GHCBINFO_PAGE_STATE_CHANGE_REQUEST) page_state_requests.push_back(request & ~GHCBINFO_CODE_MASK);
        u64 honest = code == GHCBINFO_PAGE_STATE_CHANGE_REQUEST ? GHCBINFO_PAGE_STATE_CHANGE_RESPONSE
                     : code == GHCBINFO_RUN_VMPL_REQUEST        ? GHCBINFO_RUN_VMPL_RESPONSE
                                                                : 0;
        msr() = in.ConsumeBool() ? in.ConsumeIntegral<u64>() : honest;
    }

    void exit() {
        u64 request = msr();
        if ((request & GHCBINFO_CODE_MASK) == 0 && request == reinterpret_cast<u64>(&ghcb_static_page))
            answer_page(&ghcb_static_page);
        else
            answer_msr(request);
    }

    u64 svsm(u8* call_pending) {
        if (!in.ConsumeBool()) *call_pending = 0;  // an empty input: the SVSM takes the call
        u64 request = msr();
        if (request == reinterpret_cast<u64>(&ghcb_static_page))
            answer_page(&ghcb_static_page);
        else
            answer_msr(request);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: return SVSM_RESULT_SUCCESS;
            case 1: return SVSM_RESULT_INCOMPLETE;
            case 2: return SVSM_RESULT_BUSY;
            default: return in.ConsumeIntegral<u64>();
        }
    }
};

void reset_guest() {
    fake::reset_sev_guest_state();
    cpu_info = {};
}

void run_port_instruction(FuzzedDataProvider& in) {
    const port_instruction& p = PORT_INSTRUCTIONS[in.ConsumeIntegralInRange<size_t>(0, std::size(PORT_INSTRUCTIONS) - 1)];
    u8 code[DECODE_MAX_LENGTH];
    std::memset(code, 0x90, sizeof code);
    std::memcpy(code, p.bytes, p.length);
    exception_frame frame = {};
    frame.rip = reinterpret_cast<u64>(code);
    frame.rax = in.ConsumeIntegral<u64>();
    frame.rdx = in.ConsumeIntegral<u64>();
    u64 count = p.rep ? in.ConsumeIntegralInRange<u64>(0, 3 * 2032) : 1;
    frame.rcx = count;
    bool backwards = in.ConsumeBool();
    if (backwards) frame.rflags |= RFLAGS_DF_BIT;
    // The elements the instruction moves, exactly: the first one at RSI/RDI, the others above it
    // (or below it, backwards).
    std::vector<u8> memory(p.string ? count * p.element_bytes : 0);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = u8(i * 7 + 1);
    u64 first = memory.empty() ? 0 : reinterpret_cast<u64>(memory.data()) + (backwards ? memory.size() - p.element_bytes : 0);
    (p.in ? frame.rdi : frame.rsi) = first;
    u64 rax = frame.rax;

    // A repeated transfer moves at most one shared buffer per exception.
    u64 rounds = p.string && p.rep ? count / (2032 / p.element_bytes) + 1 : 1;
    for (u64 round = 0; round < rounds; ++round) {
        frame.rip = reinterpret_cast<u64>(code);
        vc_ghcb_handler(&frame, VMEXIT_IOIO);
        if (frame.rip == reinterpret_cast<u64>(code) + p.length) break;
        if (frame.rip != reinterpret_cast<u64>(code)) std::abort();
    }
    if (frame.rip != reinterpret_cast<u64>(code) + p.length) std::abort();  // not finished in time
    if (p.string && p.rep && frame.rcx != 0) std::abort();
    if (p.string) {
        u64 moved = count * p.element_bytes;
        u64 index = p.in ? frame.rdi : frame.rsi;
        if (count != 0 && index != (backwards ? first - moved : first + moved)) std::abort();
    }
    if (!p.in && frame.rax != rax) std::abort();
}

void run_time_or_cpuid(FuzzedDataProvider& in) {
    static constexpr struct {
        u8 bytes[3], length;
        u64 exit_code;
    } CASES[] = {{{0x0f, 0xa2}, 2, VMEXIT_CPUID}, {{0x0f, 0x31}, 2, VMEXIT_RDTSC}, {{0x0f, 0x01, 0xf9}, 3, VMEXIT_RDTSCP}};
    const auto& c = CASES[in.ConsumeIntegralInRange<size_t>(0, 2)];
    u8 code[DECODE_MAX_LENGTH];
    std::memset(code, 0x90, sizeof code);
    std::memcpy(code, c.bytes, c.length);
    exception_frame frame = {};
    frame.rip = reinterpret_cast<u64>(code);
    frame.rax = in.ConsumeIntegral<u32>();
    frame.rcx = in.ConsumeIntegral<u32>();
    vc_ghcb_handler(&frame, c.exit_code);
    // 32-bit results: the upper halves are 0 whatever the hypervisor wrote.
    if ((frame.rax | frame.rdx) >> 32 || (c.exit_code != VMEXIT_RDTSC && frame.rcx >> 32)) std::abort();
    if (frame.rip != reinterpret_cast<u64>(code) + c.length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::reset();
    console = {};
    reset_guest();
    hypervisor hv{in, {}, {}};
    fake::machine& m = fake::current();
    m.vmgexit = [&hv] { hv.exit(); };
    m.pvalidate = [&hv, &in](u64 address, u32, u32 validate, bool& no_change) -> u32 {
        no_change = in.ConsumeBool();
        u32 result = in.ConsumeBool() ? in.ConsumeIntegral<u32>() : 0;
        if (validate && result == 0 && !no_change) hv.validated.push_back(address);
        return result;
    };
    m.svsm_call = [&hv](const fake::machine::svsm_record&, u8* call_pending) { return hv.svsm(call_pending); };
    m.msrs[MSR_GHCB] = 0;
    m.control_registers[4] = 0;  // no OSXSAVE: XCR0 is sent as 1

    bool snp = in.ConsumeBool();
    guest_sev_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | (snp ? SEV_STATUS_SEV_SNP : 0);
    ghcb_protocol_version = 2;
    if (in.ConsumeBool())
        cpu_info.feature_words[CPU_FEATURE_8000001F_EBX_BIT31 / 32] = u32(1) << (CPU_FEATURE_8000001F_EBX_BIT31 % 32);
    cpu_info.cpu_info_ready = true;
    // The page an earlier #VC set up (which also installed the decoder's tables).
    std::memset(&ghcb_static_page, 0, sizeof ghcb_static_page);
    active_ghcb = &ghcb_static_page;
    insn_decoder_install_tables();

    auto pages = std::make_unique<host_page[]>(4);
    host_page calling_area = {};
    try {
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: run_port_instruction(in); break;
            case 1: run_time_or_cpuid(in); break;
            case 2: {
                // Page states of up to four pages of the guest's own memory.
                guest_sev_status |= SEV_STATUS_SEV_SNP;
                if (in.ConsumeBool()) {
                    svsm_vmpl = in.ConsumeIntegralInRange<u8>(1, 3);
                    active_svsm_calling_area = reinterpret_cast<svsm_calling_area*>(&calling_area);
                    svsm_calling_area_address = 0xabc000;
                    if (in.ConsumeBool()) active_ghcb = nullptr;  // before the GHCB exists: the MSR protocol
                }
                u64 start = reinterpret_cast<u64>(&pages[0]);
                size_t n = in.ConsumeIntegralInRange<size_t>(1, 4);
                switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                    case 0: snp_page_to_private(start); n = 1; break;
                    case 1: snp_page_to_shared(start); n = 1; break;
                    case 2: snp_accept_range(start, start + n * PAGE_BYTES); break;
                }
                // Returned: every page was assigned in turn by an accepted request.
                size_t expected = n;
                if (hv.page_state_requests.size() < expected) std::abort();
                for (size_t i = 0; i < expected; ++i)
                    if ((hv.page_state_requests[i] & GHCB_PSC_ADDRESS_MASK) != start + i * PAGE_BYTES) std::abort();
                if (svsm_vmpl == 0 && !(hv.page_state_requests[0] >> GHCB_PSC_OPERATION_SHIFT == GHCB_PSC_OPERATION_SHARED))
                    if (hv.validated.size() != expected) std::abort();
                break;
            }
        }
    } catch (const fake::halted&) {
        // A refused answer ends the guest (termination request, then halt): an allowed end.
    }
    reset_guest();
    return 0;
}

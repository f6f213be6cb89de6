/*
 * Plays the processor and the hypervisor for an AMD guest, so that boot code can run its SEV paths
 * on the host. The constructor hooks the object into current(), and the destructor unhooks it. In
 * a guest that traps, a CPUID or port access goes to the handler named by the loaded interrupt
 * table; the handler's VMGEXIT comes back to vmgexit(), which answers through the GHCB MSR or the
 * GHCB page. The in_handler flag keeps the handler's own accesses from trapping again. The publish
 * methods lay out firmware records that the boot code finds through the boot information page.
 */
#include "tests/fakes/fake_sev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/coco/insn_decoder.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev.h"
#include "boot/placement/idt.h"
#include "tests/fakes/fake_image_symbols.h"
#include "tests/fakes/sev_guest_state.h"

namespace fake {

namespace {


// The handler address gate 29 of the loaded interrupt table names, 0 when none is loaded.
u64 vc_gate_handler() {
    const machine& m = current();
    // The limit is the offset of the table's last byte. Gate 29 occupies bytes 464 to 479, so a
    // limit below 479 means the table is too short to hold it.
    if (!m.idt_set || m.idt.base == 0 || m.idt.limit < (IDT_VECTOR_VC + 1) * 16 - 1) return 0;
    const u8* gate = reinterpret_cast<const u8*>(m.idt.base) + IDT_VECTOR_VC * 16;
    u16 low, middle;
    u32 high;
    std::memcpy(&low, gate, 2);
    std::memcpy(&middle, gate + 6, 2);
    std::memcpy(&high, gate + 8, 4);
    // A 64-bit gate scatters the handler address: bits 0-15 at byte 0, bits 16-31 at byte 6 and
    // bits 32-63 at byte 8.
    return u64(low) | u64(middle) << 16 | u64(high) << 32;
}

// An instruction at a saved RIP, padded to the 15 bytes the GHCB handler copies.
struct code_bytes {
    u8 bytes[DECODE_MAX_LENGTH];
    size_t size;
    // The instruction must fit in DECODE_MAX_LENGTH bytes. The rest is filled with NOPs, so a
    // handler that copies the maximum length reads defined bytes.
    explicit code_bytes(const std::vector<u8>& instruction) : size(instruction.size()) {
        std::memset(bytes, 0x90, sizeof bytes);
        std::memcpy(bytes, instruction.data(), instruction.size());
    }
    // Points into this object, which therefore has to stay in place until the handler has returned
    // and RIP has been compared.
    u64 address() const { return reinterpret_cast<u64>(bytes); }
};

// count must stay below 64, as a 64-bit shift by 64 is undefined. For example, bits_of(0x80000000,
// 30, 2) is 2.
u64 bits_of(u64 value, unsigned first, unsigned count) { return (value >> first) & ((u64(1) << count) - 1); }

}  // namespace

const char* guest_kind_name(guest_kind kind) {
    switch (kind) {
        case guest_kind::none: return "no SEV";
        case guest_kind::sev: return "SEV";
        case guest_kind::sev_es: return "SEV-ES";
        case guest_kind::sev_snp: return "SEV-SNP at VMPL0";
        case guest_kind::sev_snp_svsm: return "SEV-SNP under an SVSM";
    }
    return "?";
}

// The hooks capture this and the window points into records, so both must be gone from the machine
// before the object's memory is.
sev_machine::~sev_machine() {
    reset_sev_guest_state();
    machine& m = current();
    m.cpuid_trap = nullptr;
    m.port_trap = nullptr;
    m.vmgexit = nullptr;
    m.rmpadjust = nullptr;
    m.pvalidate = nullptr;
    m.svsm_call = nullptr;
    m.cr3_written = nullptr;
    forget_records_window();
}

void sev_machine::forget_records_window() {
    auto& windows = current().phys_windows;
    // map_phys only appends, so the constructor also calls this first; otherwise two windows could
    // start at BLOB_BASE.
    std::erase_if(windows, [](const machine::window& w) { return w.pa == BLOB_BASE; });
}

// A nonzero RMPADJUST result means failure, which is what a guest running under an SVSM, and so
// not at VMPL0, gets.
sev_machine::sev_machine(guest_kind k) : kind(k), rmpadjust_result(k == guest_kind::sev_snp_svsm ? 1 : 0) {
    reset_sev_guest_state();
    machine& m = current();
    // A guest starts under the firmware's interrupt table, not the image's.
    m.idt = {};
    m.idt_set = false;
    // An AMD EPYC guest: "AuthenticAMD", highest basic leaf 0xd, extended 0x80000021.
    set_cpuid(0x0, 0, {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65});
    set_cpuid(0x1, 0, {0x00a10f11, 0x05100800, 0xfffa3203, 0x178bfbfd});
    set_cpuid(0x7, 0, {0x00000001, 0xf1bf07ab, 0x00405fc6, 0x00000010});
    set_cpuid(0x21, 0, {});  // not a trust domain
    set_cpuid(0x80000000, 0, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65});
    set_cpuid(0x80000001, 0, {0x00a10f11, 0x40000000, 0x004003f3, 0x2fd3fbfd});
    set_cpuid(0x80000008, 0, {0x00003030, 0, 0, 0});  // 48 physical and 48 linear address bits
    u32 sev_features = 0x1;  // SME
    if (kind != guest_kind::none) sev_features |= 0x2;                 // SEV
    if (traps_cpuid()) sev_features |= 0x8;                            // SEV-ES
    if (snp()) sev_features |= 0x10;                                   // SEV-SNP
    // With all three conditions true, EAX is 0x1b. EBX starts at 0 here and set_cbit_position
    // fills it in afterwards, so the order matters.
    set_cpuid(0x8000001f, 0, {sev_features, 0, 0x1fd, 0x1fd});
    set_cbit_position(51);

    // The status bits accumulate: each higher kind keeps the bits of the kinds below it. Without
    // SEV no status is set.
    switch (kind) {
        case guest_kind::none: break;
        case guest_kind::sev: set_sev_status(SEV_STATUS_SEV); break;
        case guest_kind::sev_es: set_sev_status(SEV_STATUS_SEV | SEV_STATUS_SEV_ES); break;
        case guest_kind::sev_snp:
        case guest_kind::sev_snp_svsm: set_sev_status(SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP); break;
    }
    // Zero means no GHCB page yet: vmgexit() does not take it for a page address.
    if (kind != guest_kind::none && kind != guest_kind::sev) m.msrs[MSR_GHCB] = 0;

    // Inside the handler CPUID answers straight from the table; trapping there would deliver a
    // second exception and recurse.
    m.cpuid_trap = [this](u32 leaf, u32 subleaf) {
        return traps_cpuid() && !in_handler ? trapped_cpuid(leaf, subleaf) : processor_cpuid(leaf, subleaf);
    };
    m.port_trap = [this](u16 port, int width, bool in, u32* value) { return trapped_port(port, width, in, value); };
    m.vmgexit = [this] { vmgexit(); };
    m.rmpadjust = [this](u64, u64, u64) -> u32 {
        if (!snp()) refuse("RMPADJUST outside an SEV-SNP guest raises #UD");
        return rmpadjust_result;
    };
    // The call is recorded before the result is chosen, so calls made to fail appear in pvalidated
    // too.
    m.pvalidate = [this](u64 address, u32, u32 validate, bool& no_change) -> u32 {
        pvalidated.push_back({address, validate != 0});
        no_change = pvalidate_no_change;
        return pvalidate_result;
    };
    m.svsm_call = [this](const machine::svsm_record&, u8* call_pending) { return svsm_call(call_pending); };
    // Changing the word at a CR3 write makes it differ from a copy taken before the switch. The
    // XOR undoes itself, so a second CR3 write restores the word.
    m.cr3_written = [this](u64) {
        if (encryption_bit_ignored) cbit_check_word = cbit_check_word ^ 0x5a5a5a5a5a5a5a5aull;
    };
    forget_records_window();
    m.map_phys(BLOB_BASE, records.get(), sizeof(firmware_records));
    std::memset(records.get(), 0, sizeof(firmware_records));
}

void sev_machine::set_cbit_position(u32 position) {
    cpuid_result& r = cpuid[{0x8000001f, 0}];
    // Position 51 with EBX 0 gives 0x33 | 0x40 = 0x73. Only the low six bits of position are used,
    // and the other EBX bits are kept.
    r.ebx = (r.ebx & ~0x3fu) | (position & 0x3f) | (1u << 6);  // one bit of physical address space lost
}

cpuid_result sev_machine::processor_cpuid(u32 leaf, u32 subleaf) {
    // Direct CPUIDs and both hypervisor protocols look up the same table, so they agree. The
    // subleaf must match exactly; an absent pair is refused and reads as zeros.
    auto it = cpuid.find({leaf, subleaf});
    if (it == cpuid.end()) {
        refuse("cpuid leaf " + std::to_string(leaf) + " subleaf " + std::to_string(subleaf));
        return {};
    }
    return it->second;
}

sev_machine::vc_handler sev_machine::installed_handler() const {
    // The entry stubs are empty on the host, so the gate's address only selects which C++ handler
    // to call. An absent or unknown gate gives nullptr, and the callers then skip the trap.
    u64 gate = vc_gate_handler();
    if (gate == reinterpret_cast<u64>(vc_early_entry)) return vc_early_cpuid_handler;
    if (gate == reinterpret_cast<u64>(vc_ghcb_entry)) return vc_ghcb_handler;
    return nullptr;
}

bool sev_machine::has_device(u16 port) const {
    // The end is exclusive, and base + span is computed as int, so a range reaching port 0xffff
    // does not wrap.
    for (const auto& [base, device] : current().ports)
        if (port >= base && port < base + device.first) return true;
    return false;
}

// One #VC with the exit code as its error code, delivered to the image's handler. What the
// handler's own emulation does (CPUID through the hypervisor, port I/O) is not trapped again.
void sev_machine::deliver(vc_handler handler, exception_frame* frame, u64 exit_code) {
    frame->error_code = exit_code;
    ++handler_calls;
    in_handler = true;
    struct leave {  // also when the handler ends in a halt (fake::halted)
        bool& flag;
        ~leave() { flag = false; }
    } leaving{in_handler};
    handler(frame, exit_code);
}

// IN or OUT of the given width with the port in DX, as the processor meets them; the image's
// handler emulates the instruction through the hypervisor.
bool sev_machine::trapped_port(u16 port, int width, bool in, u32* value) {
    // Returning false hands the access to the attached devices. The hw_in and hw_out calls of
    // ghcb_port_io reach their device this way while a handler is running.
    if (!traps_cpuid() || in_handler) return false;
    vc_handler handler = installed_handler();
    if (handler == nullptr) return false;
    // The operand-size prefix 0x66 selects 16 bits, so a 16-bit OUT is 66 ef and RIP must advance
    // by 2; the other forms are one byte.
    code_bytes code(in ? (width == 1 ? std::vector<u8>{0xec} : width == 2 ? std::vector<u8>{0x66, 0xed} : std::vector<u8>{0xed})
                       : (width == 1 ? std::vector<u8>{0xee} : width == 2 ? std::vector<u8>{0x66, 0xef} : std::vector<u8>{0xef}));
    exception_frame frame = {};
    frame.rax = in ? 0 : *value;
    frame.rdx = port;
    frame.rip = code.address();
    deliver(handler, &frame, VMEXIT_IOIO);
    if (frame.rip != code.address() + code.size) ADD_FAILURE() << "the handler did not step over the port instruction";
    // Only the accessed width is returned: width 1 masks with 0xff. Width 4 has its own mask
    // because shifting a 32-bit value by 32 is undefined.
    if (in) *value = u32(frame.rax & (width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1));
    return true;
}

// The processor raises #VC with CPUID's exit code; the image's handler emulates the instruction
// and steps over it.
cpuid_result sev_machine::trapped_cpuid(u32 leaf, u32 subleaf) {
    vc_handler handler = installed_handler();
    if (handler == nullptr) return processor_cpuid(leaf, subleaf);

    code_bytes code({0x0f, 0xa2});
    exception_frame frame = {};
    // Upper halves the instruction ignores.
    frame.rax = u64(0xdead0000) << 32 | leaf;
    frame.rcx = u64(0xdead0000) << 32 | subleaf;
    // CPUID clears the upper halves of all four registers. Starting with all ones exposes a
    // handler that leaves RBX or RDX unwritten, through the check below.
    frame.rbx = frame.rdx = ~u64(0);
    frame.rip = code.address();
    deliver(handler, &frame, VMEXIT_CPUID);
    if (frame.rip != code.address() + 2) ADD_FAILURE() << "the handler did not step over CPUID";
    for (u64 r : {frame.rax, frame.rbx, frame.rcx, frame.rdx})
        if (r >> 32) ADD_FAILURE() << "CPUID left an upper half set: " << std::hex << r;
    return {u32(frame.rax), u32(frame.rbx), u32(frame.rcx), u32(frame.rdx)};
}

void sev_machine::vmgexit() {
    u64 request = current().msrs[MSR_GHCB];
    msr_requests.push_back(request);
    // A GHCB page address is page-aligned, so its code bits are zero; a nonzero code selects the
    // MSR protocol. Zero itself goes to msr_protocol.
    if ((request & GHCBINFO_CODE_MASK) == 0 && request != 0) return ghcb_request(request);
    msr_protocol(request);
}

void sev_machine::msr_protocol(u64 request) {
    // reply refers to the MSR itself, while request is a copy, so writing the answer cannot
    // disturb the fields still being decoded.
    u64& reply = current().msrs[MSR_GHCB];
    switch (request & GHCBINFO_CODE_MASK) {
        case GHCBINFO_SEV_INFORMATION_REQUEST:
            reply = u64(protocol_max) << 48 | u64(protocol_min) << 32 | sev_information_code;
            return;
        case GHCBINFO_CPUID_REQUEST: {
            // Each request fetches one register: leaf in the upper 32 bits, register number in
            // bits 30-31. Number 2 selects ECX, and two bits cannot index past the array.
            u32 index = u32(bits_of(request, 30, 2));
            cpuid_result r = processor_cpuid(u32(request >> 32), 0);
            u32 values[] = {r.eax, r.ebx, r.ecx, r.edx};
            // The mask confines the extra bits to 12-29, between the response code and the
            // register number, so they cannot alter either.
            reply = u64(values[index]) << 32 | u64(index) << 30 | (cpuid_response_extra_bits & 0x3ffff000) |
                    cpuid_response_code;
            return;
        }
        case GHCBINFO_REGISTER_GHCB_GPA_REQUEST:
            // The page is remembered even when registration_reply overrides the answer.
            registered_ghcb = request & GHCB_GPA_MASK;
            reply = registration_reply ? *registration_reply : registered_ghcb | GHCBINFO_REGISTER_GHCB_GPA_RESPONSE;
            return;
        case GHCBINFO_PAGE_STATE_CHANGE_REQUEST:
            page_state_changes.push_back({request & GHCB_PSC_ADDRESS_MASK, bits_of(request, 52, 4)});
            reply = page_state_error << 32 | GHCBINFO_PAGE_STATE_CHANGE_RESPONSE;
            return;
        case GHCBINFO_HV_FEATURE_REQUEST: reply = hv_features << 12 | hv_feature_code; return;
        case GHCBINFO_TERMINATION_REQUEST:
            // The first termination is kept. The code set is in bits 12-15 and the reason in bits
            // 16-23; the final false marks the MSR protocol, where the GHCB path stores true.
            if (!terminated) terminated = termination{u32(bits_of(request, 12, 4)), u32(bits_of(request, 16, 8)), 0, false};
            return;
        default: refuse("GHCB MSR request " + std::to_string(request));
    }
}

void sev_machine::ghcb_request(u64 address) {
    ghcb_block* ghcb = phys_as<ghcb_block>(address);
    if (snp() && address != registered_ghcb) refuse("GHCB request through an unregistered page");
    if (!ghcb_sw_exitcode_valid(ghcb) || !ghcb_sw_exitinfo1_valid(ghcb) || !ghcb_sw_exitinfo2_valid(ghcb))
        refuse("GHCB request without valid exit fields");
    ghcb_exits.push_back(ghcb->sw_exitcode);
    // With withhold_valid_bits the value is written but its valid bit is not set, so a handler has
    // to consult the bitmap to notice.
    auto answer = [this, ghcb](u64 ghcb_block::*field, u32 offset, u64 value) {
        ghcb->*field = value;
        if (!withhold_valid_bits) ghcb_mark_valid(ghcb, offset);
    };
    switch (ghcb->sw_exitcode) {
        case VMEXIT_IOIO: ghcb_port_io(ghcb); break;
        case VMEXIT_CPUID: {
            if (!ghcb_rax_valid(ghcb) || !ghcb_rcx_valid(ghcb) || !ghcb_xcr0_valid(ghcb)) refuse("CPUID request without its inputs");
            cpuid_result r = processor_cpuid(u32(ghcb->rax), u32(ghcb->rcx));
            // The guest marked RAX and RCX valid for its request; unless cleared, those marks
            // would pass for marks on the answer.
            if (withhold_valid_bits) ghcb->valid_bitmap[0] = ghcb->valid_bitmap[1] = 0;
            answer(&ghcb_block::rax, offsetof(ghcb_block, rax), upper_half_noise | r.eax);
            answer(&ghcb_block::rbx, offsetof(ghcb_block, rbx), upper_half_noise | r.ebx);
            answer(&ghcb_block::rcx, offsetof(ghcb_block, rcx), upper_half_noise | r.ecx);
            answer(&ghcb_block::rdx, offsetof(ghcb_block, rdx), upper_half_noise | r.edx);
            break;
        }
        case VMEXIT_RDTSC:
        case VMEXIT_RDTSCP:
            // The counter is split into 32-bit halves: 0x100000002 gives RAX 2 and RDX 1, each
            // with the upper-half noise added.
            answer(&ghcb_block::rax, offsetof(ghcb_block, rax), upper_half_noise | u32(tsc));
            answer(&ghcb_block::rdx, offsetof(ghcb_block, rdx), upper_half_noise | (tsc >> 32));
            if (ghcb->sw_exitcode == VMEXIT_RDTSCP)
                answer(&ghcb_block::rcx, offsetof(ghcb_block, rcx), upper_half_noise | tsc_aux);
            break;
        case NAE_TERMINATION_REQUEST:
            if (!terminated)
                terminated = termination{u32(bits_of(ghcb->sw_exitinfo1, 0, 4)), u32(bits_of(ghcb->sw_exitinfo1, 4, 8)),
                                         ghcb->sw_exitinfo2, true};
            return;
        default: refuse("GHCB exit code " + std::to_string(ghcb->sw_exitcode));
    }
    // Written only after the switch, because port I/O and termination read their request from
    // these same fields. Exit info 2 keeps the request's value unless an error is reported.
    ghcb->sw_exitinfo1 = exit_info1_answer;
    if (exit_info1_answer != 0) ghcb->sw_exitinfo2 = exit_info2_answer;
}

void sev_machine::ghcb_port_io(ghcb_block* ghcb) {
    u64 info = ghcb->sw_exitinfo1;
    io_request r = {};
    r.port = u16(info >> 16);
    r.in = info & 1;
    r.string = info & 4;
    r.rep = info & 8;
    r.exit_info = info;
    // The port is in bits 16-31, the direction in bit 0 and the size in bits 4-6. For example,
    // 0x03fd0011 is a one-byte IN from port 0x3fd.
    r.size = (info & 0x10) ? 1 : (info & 0x20) ? 2 : (info & 0x40) ? 4 : 0;
    if (r.size == 0) refuse("port access without an element size");
    auto next_in = [this]() -> u64 {
        if (port_in_values.empty()) return 0;
        u64 v = port_in_values.front();
        port_in_values.pop_front();
        return v;
    };
    if (r.string) {
        r.count = ghcb->sw_exitinfo2;
        // Here the scratch field must hold the host address of this GHCB's own buffer, and all the
        // elements must fit in it.
        if (!ghcb_sw_scratch_valid(ghcb) || ghcb->sw_scratch != reinterpret_cast<u64>(ghcb->shared_buffer) ||
            r.count * r.size > sizeof(ghcb->shared_buffer))
            refuse("string port access outside the shared buffer");
        // String accesses never reach a device: an IN takes one queued value per element, or zero
        // once the queue is empty, and an OUT's data is already in the buffer.
        for (u64 i = 0; i < r.count; ++i) {
            if (r.in) {
                u64 v = next_in();
                std::memcpy(ghcb->shared_buffer + i * r.size, &v, r.size);
            }
        }
        r.data.assign(ghcb->shared_buffer, ghcb->shared_buffer + r.count * r.size);
    } else {
        r.count = 1;
        if (!ghcb_rax_valid(ghcb)) refuse("port access without RAX");
        u64 value = ghcb->rax;
        if (r.in) {
            // Queued values take precedence over an attached device; with neither, the port reads
            // as zero.
            if (!port_in_values.empty() || !has_device(r.port)) value = next_in();
            else value = r.size == 1 ? hw_in8(r.port) : r.size == 2 ? hw_in16(r.port) : hw_in32(r.port);
        } else if (has_device(r.port)) {
            if (r.size == 1) hw_out8(u8(value), r.port);
            else if (r.size == 2) hw_out16(u16(value), r.port);
            else hw_out32(u32(value), r.port);
        }
        r.data.resize(r.size);
        // Copies the low bytes of the value on the little-endian host, before the noise is added,
        // so the record holds just what was transferred.
        std::memcpy(r.data.data(), &value, r.size);
        if (r.in) {
            ghcb->rax = value | upper_half_noise;
            if (withhold_valid_bits) ghcb->valid_bitmap[0] = ghcb->valid_bitmap[1] = 0;
        }
    }
    io.push_back(std::move(r));
}

// The SVSM takes the call (clears call pending) and answers; by the MSR protocol the
// hypervisor's reply to the VMPL request comes back in the GHCB MSR.
u64 sev_machine::svsm_call(u8* call_pending) {
    u64& msr = current().msrs[MSR_GHCB];
    msr_requests.push_back(msr);
    *call_pending = 0;
    // Both call protocols are answered: the MSR request gets its response code, and a GHCB page
    // gets exit info 1 cleared. Any other MSR value stays as it was.
    if (msr == GHCBINFO_RUN_VMPL_REQUEST) msr = GHCBINFO_RUN_VMPL_RESPONSE;
    else if ((msr & GHCBINFO_CODE_MASK) == 0 && msr != 0) phys_as<ghcb_block>(msr)->sw_exitinfo1 = 0;
    return svsm_result;
}

// Builds the chain the boot code follows: boot_data_head to the node, the node to the blob, the
// blob to the CPUID table and secrets page. The CPUID table is a snapshot, so later set_cpuid
// calls do not reach it.
void sev_machine::publish_cc_blob(boot_info_page* page) {
    cc_blob& b = blob();
    b.magic = CC_BLOB_MAGIC;
    b.cpuid_table_address = CPUID_TABLE_ADDRESS;
    b.cpuid_table_length = 4096;
    b.secrets_page_address = SECRETS_ADDRESS;
    b.secrets_page_length = 4096;
    snp_cpuid_page& table = cpuid_table();
    table.count = 0;
    for (const auto& [key, r] : cpuid) {
        if (table.count == SNP_CPUID_MAX_ENTRIES) break;
        snp_cpuid_entry& e = table.entries[table.count++];
        e = {};
        e.leaf = key.first;
        e.subleaf = key.second;
        e.eax = r.eax, e.ebx = r.ebx, e.ecx = r.ecx, e.edx = r.edx;
    }
    auto* secrets = reinterpret_cast<snp_secrets_page*>(records->secrets);
    // For the other kinds these fields keep the zeros the constructor wrote.
    if (kind == guest_kind::sev_snp_svsm) {
        secrets->svsm_area_size = 0x100000;
        secrets->svsm_calling_area = CALLING_AREA_ADDRESS;
        secrets->svsm_guest_vmpl = 2;
    }
    auto* node = reinterpret_cast<boot_data_node*>(records->node);
    node->next = 0;
    node->type = NODE_CC_BLOB;
    node->length = 4;
    // The node carries a 32-bit address, so the blob has to lie below 4 GiB.
    u32 address = u32(BLOB_ADDRESS);
    std::memcpy(node->data, &address, 4);
    page->hdr.boot_data_head = NODE_ADDRESS;
}

void sev_machine::publish_cc_blob_table(boot_info_page* page, u64 address) {
    u8* st = records->system_table;
    u32 count = 1;
    // The one-entry configuration table sits 0x100 bytes into the system table's own buffer.
    // Offsets 0x68 and 0x70 are the entry count and table pointer of a 64-bit EFI system table.
    u64 table = SYSTEM_TABLE_ADDRESS + 0x100;
    std::memcpy(st + 0x68, &count, 4);
    std::memcpy(st + 0x70, &table, 8);
    std::memcpy(st + 0x100, &CC_BLOB_TABLE_GUID, sizeof(EFI_GUID));
    // The entry is a GUID followed by the caller's address; the blob at that address is not
    // written here.
    std::memcpy(st + 0x100 + sizeof(EFI_GUID), &address, 8);
    page->firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
    page->firmware.system_table_low = u32(SYSTEM_TABLE_ADDRESS);
    page->firmware.system_table_high = 0;
}

}  // namespace fake

// The #VC handlers of the two early interrupt tables. Under SEV-ES and SEV-SNP the processor
// raises #VC for an instruction the hypervisor intercepts, because the hypervisor cannot read
// the guest's registers: the handler works out the instruction, asks the hypervisor for what
// it needs through the GHCB protocol, writes the answer into the interrupted registers and
// steps over the instruction. Whatever it cannot emulate ends the guest with reason (0,0).
#include "boot/coco/ghcb.h"
#include "boot/coco/insn_decoder.h"
#include "boot/coco/sev.h"
#include "boot/coco/sev_cpuid.h"
#include "boot/coco/vc_context.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"

namespace {

// Exception intercepts VMEXIT_EXCP0 .. VMEXIT_EXCP31 (AMD APM vol. 2, appendix C).
constexpr u64 VMEXIT_EXCEPTION_FIRST = 0x40;
constexpr u64 VMEXIT_EXCEPTION_LAST = 0x5f;

// IOIO intercept information (AMD APM vol. 2, 15.10.2, figure 15-2).
constexpr u64 IOIO_TYPE_IN = u64(1) << 0;
constexpr u64 IOIO_STRING = u64(1) << 2;
constexpr u64 IOIO_REP = u64(1) << 3;
constexpr u64 IOIO_SIZE8 = u64(1) << 4;
constexpr u64 IOIO_SIZE16 = u64(1) << 5;
constexpr u64 IOIO_SIZE32 = u64(1) << 6;
constexpr u64 IOIO_ADDRESS16 = u64(1) << 7;
constexpr u64 IOIO_ADDRESS32 = u64(1) << 8;
constexpr u64 IOIO_ADDRESS64 = u64(1) << 9;
constexpr unsigned IOIO_SEGMENT_SHIFT = 10;
constexpr u64 IOIO_SEGMENT_DS = 3;
constexpr unsigned IOIO_PORT_SHIFT = 16;

// Opcodes as decoded_instruction.opcode.value holds them (first byte lowest).
constexpr i32 OPCODE_CPUID = 0xa20f;
constexpr i32 OPCODE_RDTSC = 0x310f;
constexpr i32 OPCODE_GROUP7 = 0x010f;  // 0F 01: RDTSCP with ModRM F9
constexpr i32 MODRM_RDTSCP = 0xf9;
constexpr u8 CPUID_BYTES[2] = {0x0f, 0xa2};

constexpr u8 PREFIX_BYTE_REPNE = 0xf2;
constexpr u8 PREFIX_BYTE_REP = 0xf3;
constexpr u64 RFLAGS_DF = u64(1) << 10;  // Intel SDM vol. 1, 3.4.3

constexpr u32 CPUID_HIGHEST_EXTENDED_LEAF = 0x80000000;

[[noreturn]] void cannot_emulate() { ghcb_msr_terminate(STOP_GENERAL); }

u64 width_mask(unsigned bytes) { return bytes >= 8 ? ~u64(0) : (u64(1) << (bytes * 8)) - 1; }

// What the processor leaves in a register it writes with a value of the given width: a 32-bit
// write clears the upper half, narrower writes keep the rest.
u64 merge_register(u64 old, u64 value, unsigned bytes) {
    if (bytes == 4) return u32(value);
    return (old & ~width_mask(bytes)) | (value & width_mask(bytes));
}

void set_cpuid_registers(exception_frame* frame, const cpuid_query& q) {
    frame->rax = q.eax;
    frame->rbx = q.ebx;
    frame->rcx = q.ecx;
    frame->rdx = q.edx;
}

// A hypervisor that denies SEV in the very leaves that announced it is not to be trusted.
bool sev_leaves_consistent(const cpuid_query& q) {
    if (q.leaf == CPUID_HIGHEST_EXTENDED_LEAF && q.eax < CPUID_LEAF_MEMORY_ENCRYPTION) return false;
    if (q.leaf == CPUID_LEAF_MEMORY_ENCRYPTION && (q.eax & CPUID_8000001F_EAX_SEV) == 0) return false;
    return true;
}

// ---- port I/O ---------------------------------------------------------------------------

struct port_access {
    u64 exit_info;
    unsigned element_bytes;
    bool in, string, rep;
};

bool has_rep_prefix(const decoded_instruction& insn) {
    for (int i = 0; i < 4 && insn.prefixes.bytes[i] != 0; ++i)
        if (insn.prefixes.bytes[i] == PREFIX_BYTE_REP || insn.prefixes.bytes[i] == PREFIX_BYTE_REPNE) return true;
    return false;
}

// The IOIO information of INS, OUTS, IN and OUT (opcodes 6C-6F, E4-E7, EC-EF); false for any
// other instruction.
bool describe_port_access(const vc_emulation_context& context, port_access* access) {
    const decoded_instruction& insn = context.instruction;
    if (insn.opcode.count != 1) return false;
    u8 opcode = insn.opcode.bytes[0];
    bool string = opcode >= 0x6c && opcode <= 0x6f;
    bool immediate_port = opcode >= 0xe4 && opcode <= 0xe7;
    bool dx_port = opcode >= 0xec && opcode <= 0xef;
    if (!string && !immediate_port && !dx_port) return false;
    access->string = string;
    access->in = (opcode & 2) == 0;
    access->element_bytes = (opcode & 1) == 0 ? 1 : insn.operand_bytes == 2 ? 2 : 4;
    access->rep = has_rep_prefix(insn);
    u16 port = immediate_port ? insn.immediate1.bytes[0] : u16(context.frame->rdx);

    u64 info = u64(port) << IOIO_PORT_SHIFT;
    if (access->in) info |= IOIO_TYPE_IN;
    if (string) info |= IOIO_STRING;
    if (access->rep) info |= IOIO_REP;
    info |= access->element_bytes == 1 ? IOIO_SIZE8 : access->element_bytes == 2 ? IOIO_SIZE16 : IOIO_SIZE32;
    if (insn.address_bytes == 2) info |= IOIO_ADDRESS16;
    if (insn.address_bytes == 4) info |= IOIO_ADDRESS32;
    if (insn.address_bytes == 8) info |= IOIO_ADDRESS64;
    if (string && !access->in) info |= IOIO_SEGMENT_DS << IOIO_SEGMENT_SHIFT;
    access->exit_info = info;
    return true;
}

bool emulate_port_value(ghcb_block* ghcb, vc_emulation_context* context, const port_access& access) {
    exception_frame* frame = context->frame;
    u64 mask = width_mask(access.element_bytes);
    ghcb_set_rax(ghcb, access.in ? 0 : frame->rax & mask);
    if (ghcb_exchange(ghcb, context, VMEXIT_IOIO, access.exit_info, 0) != GHCB_RESULT_OK) cannot_emulate();
    if (access.in) {
        if (!ghcb_rax_valid(ghcb)) cannot_emulate();
        frame->rax = merge_register(frame->rax, ghcb->rax, access.element_bytes);
    }
    return true;
}

// INS and OUTS move up to one shared buffer of elements per exchange. A REP form counts in RCX
// (ECX and ESI/EDI with a 32-bit address size); one that is not finished returns without
// stepping over the instruction, which then traps again for the next part. A count of zero
// moves nothing, as on the processor.
bool emulate_port_string(ghcb_block* ghcb, vc_emulation_context* context, const port_access& access) {
    exception_frame* frame = context->frame;
    bool wide = context->instruction.address_bytes == 8;
    auto address_sized = [wide](u64 value) { return wide ? value : u64(u32(value)); };
    u64 counter = access.rep ? address_sized(frame->rcx) : 1;
    if (counter == 0) return true;

    u64 s = access.element_bytes;
    u64 count = counter < sizeof(ghcb->shared_buffer) / s ? counter : sizeof(ghcb->shared_buffer) / s;
    bool backwards = (frame->rflags & RFLAGS_DF) != 0;
    u64& index = access.in ? frame->rdi : frame->rsi;
    u64 base = address_sized(index);
    auto element = [&](u64 i) { return phys_as<u8>(backwards ? base - i * s : base + i * s); };

    if (!access.in)
        for (u64 i = 0; i < count; ++i) memcpy(ghcb->shared_buffer + i * s, element(i), s);
    ghcb_set_sw_scratch(ghcb, reinterpret_cast<u64>(ghcb->shared_buffer));
    if (ghcb_exchange(ghcb, context, VMEXIT_IOIO, access.exit_info, count) != GHCB_RESULT_OK) cannot_emulate();
    if (access.in)
        for (u64 i = 0; i < count; ++i) memcpy(element(i), ghcb->shared_buffer + i * s, s);

    index = address_sized(backwards ? base - count * s : base + count * s);
    if (!access.rep) return true;
    counter -= count;
    frame->rcx = wide ? counter : u32(counter);
    return counter == 0;
}

bool emulate_port_io(ghcb_block* ghcb, vc_emulation_context* context) {
    port_access access;
    if (!describe_port_access(*context, &access)) cannot_emulate();
    return access.string ? emulate_port_string(ghcb, context, access) : emulate_port_value(ghcb, context, access);
}

// ---- CPUID and the time-stamp counter -----------------------------------------------------

// CPUID, RDTSC and RDTSCP write 32-bit values, so the upper halves of the registers are 0
// whatever the hypervisor puts into the GHCB's 64-bit fields.
bool emulate_cpuid(ghcb_block* ghcb, vc_emulation_context* context) {
    exception_frame* frame = context->frame;
    cpuid_query query = {.leaf = u32(frame->rax), .subleaf = u32(frame->rcx), .eax = 0, .ebx = 0, .ecx = 0, .edx = 0};
    int result = snp_cpuid_lookup(ghcb, context, &query);
    if (result == 0) {
        set_cpuid_registers(frame, query);
        return true;
    }
    if (result != -ERR_NOTSUPP) cannot_emulate();
    ghcb_set_rax(ghcb, frame->rax);
    ghcb_set_rcx(ghcb, frame->rcx);
    ghcb_set_xcr0(ghcb, cpuid_xcr0_for_hypervisor());
    if (ghcb_exchange(ghcb, context, VMEXIT_CPUID, 0, 0) != GHCB_RESULT_OK) cannot_emulate();
    if (!ghcb_rax_valid(ghcb) || !ghcb_rbx_valid(ghcb) || !ghcb_rcx_valid(ghcb) || !ghcb_rdx_valid(ghcb))
        cannot_emulate();
    frame->rax = u32(ghcb->rax);
    frame->rbx = u32(ghcb->rbx);
    frame->rcx = u32(ghcb->rcx);
    frame->rdx = u32(ghcb->rdx);
    return true;
}

bool emulate_time_stamp(ghcb_block* ghcb, vc_emulation_context* context, u64 exit_code) {
    exception_frame* frame = context->frame;
    bool with_aux = exit_code == VMEXIT_RDTSCP;
    if (ghcb_exchange(ghcb, context, exit_code, 0, 0) != GHCB_RESULT_OK) cannot_emulate();
    if (!ghcb_rax_valid(ghcb) || !ghcb_rdx_valid(ghcb) || (with_aux && !ghcb_rcx_valid(ghcb))) cannot_emulate();
    frame->rax = u32(ghcb->rax);
    frame->rdx = u32(ghcb->rdx);
    if (with_aux) frame->rcx = u32(ghcb->rcx);
    return true;
}

// True when the instruction is complete (the handler then steps over it).
bool dispatch(ghcb_block* ghcb, vc_emulation_context* context, u64 exit_code) {
    const decoded_instruction& insn = context->instruction;
    switch (exit_code) {
        case VMEXIT_IOIO: return emulate_port_io(ghcb, context);
        case VMEXIT_CPUID:
            if (insn.opcode.value != OPCODE_CPUID) cannot_emulate();
            return emulate_cpuid(ghcb, context);
        case VMEXIT_RDTSC:
            if (insn.opcode.value != OPCODE_RDTSC) cannot_emulate();
            return emulate_time_stamp(ghcb, context, exit_code);
        case VMEXIT_RDTSCP:
            if (insn.opcode.value != OPCODE_GROUP7 || insn.modrm.value != MODRM_RDTSCP) cannot_emulate();
            return emulate_time_stamp(ghcb, context, exit_code);
        default: cannot_emulate();
    }
}

}  // namespace

// The first table's handler runs before the image has a GHCB page: CPUID only, answered from
// the SNP CPUID table when one is installed, else register by register by the MSR protocol.
void vc_early_cpuid_handler(exception_frame* frame, u64 exit_code) {
    const u8* ip = phys_as<const u8>(frame->rip);
    if (exit_code != VMEXIT_CPUID || ip[0] != CPUID_BYTES[0] || ip[1] != CPUID_BYTES[1]) cannot_emulate();
    cpuid_query query = {.leaf = u32(frame->rax), .subleaf = u32(frame->rcx), .eax = 0, .ebx = 0, .ecx = 0, .edx = 0};
    int result = snp_cpuid_lookup(nullptr, nullptr, &query);
    if (result == -ERR_NOTSUPP) result = cpuid_by_msr_protocol(&query);
    if (result != 0) cannot_emulate();
    set_cpuid_registers(frame, query);
    if (!sev_leaves_consistent(query)) cannot_emulate();
    frame->rip += sizeof CPUID_BYTES;
}

void vc_ghcb_handler(exception_frame* frame, u64 exit_code) {
    if (active_ghcb == nullptr && !ghcb_prepare()) cannot_emulate();
    ghcb_block* ghcb = active_ghcb;
    ghcb_invalidate(ghcb);
    vc_emulation_context context;
    memset(&context, 0, sizeof context);
    context.frame = frame;
    if (exit_code >= VMEXIT_EXCEPTION_FIRST && exit_code <= VMEXIT_EXCEPTION_LAST) cannot_emulate();

    u8 code[DECODE_MAX_LENGTH];
    memcpy(code, phys_as<const u8>(frame->rip), sizeof code);
    if (decode_instruction(&context.instruction, code, sizeof code, DECODE_MODE_64) != 0) cannot_emulate();
    if (dispatch(ghcb, &context, exit_code)) frame->rip += context.instruction.length;
}

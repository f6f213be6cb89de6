// CPUID for SEV-ES and SEV-SNP guests: the hypervisor's answers by the GHCB MSR protocol or the
// GHCB page, and the SNP CPUID table with the fields it cannot know in advance.
#include "boot/coco/sev_cpuid.h"

#include "boot/coco/ghcb.h"
#include "boot/core/sev_status.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "include/image_layout.h"
#include "include/x86.h"

// sev_prepare_guest installs the table before the image copies itself; the #VC handlers of the
// copy answer from it, so the table and its limits live in copied data.
BOOT_SURVIVES_COPY constinit snp_cpuid_page snp_cpuid_copy = {};
BOOT_SURVIVES_COPY u32 snp_leaf_limit_basic = 0;
BOOT_SURVIVES_COPY u32 snp_leaf_limit_hypervisor = 0;
BOOT_SURVIVES_COPY u32 snp_leaf_limit_extended = 0;

namespace {

// The leaf ranges of CPUID (Intel SDM vol. 2, CPUID; AMD APM vol. 3, appendix E).
constexpr u32 CPUID_BASIC_FIRST = 0x00000000;
constexpr u32 CPUID_HYPERVISOR_FIRST = 0x40000000;
constexpr u32 CPUID_EXTENDED_FIRST = 0x80000000;

// The leaves the table lookup adjusts, their bits, and CR4's OSXSAVE and PKE come from
// include/x86.h. XSAVEC is the compacted form of XSAVE, XSAVES the compacted form with the
// supervisor states of XSS.

// XSAVE (Intel SDM vol. 1, 13.4): the legacy region and the header before the first extended
// component; XCR0 bit 0 (x87) and bit 1 (SSE) live in the legacy region.
constexpr u32 XSAVE_LEGACY_AND_HEADER_SIZE = 512 + 64;
constexpr u64 XFEATURES_LEGACY = 0x3;
constexpr u64 XFEATURE_X87 = 0x1;
constexpr u32 XCR_XFEATURE_ENABLED_MASK = 0;  // XCR0
constexpr u32 XSAVE_FIRST_EXTENDED_COMPONENT = 2;
constexpr u32 XSAVE_LAST_COMPONENT = 63;

// Leaves 0-63 whose answer depends on the subleaf: 0x4, 0x7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14,
// 0x17, 0x18, 0x1d, 0x1e, 0x1f and 0x24.
constexpr u64 SUBLEAF_INDEXED_BASIC_LEAVES = 0x10e195a890;

bool cr4_has(u64 bit) { return (hw_read_cr4() & bit) != 0; }

// The enabled XSAVE features: XCR0 when the operating system enabled XSAVE, else x87 alone.
u64 enabled_xfeatures() { return cr4_has(CR4_OSXSAVE) ? hw_xgetbv(XCR_XFEATURE_ENABLED_MASK) : XFEATURE_X87; }

u32 msr_protocol_register(u32 index, u32 leaf, bool* ok) {
    hw_wrmsr(MSR_GHCB, (u64(leaf) << 32) | (u64(index) << 30) | GHCBINFO_CPUID_REQUEST);
    hw_vmgexit();
    u64 reply = hw_rdmsr(MSR_GHCB);
    *ok = (reply & GHCBINFO_CODE_MASK) == GHCBINFO_CPUID_RESPONSE;
    return u32(reply >> 32);
}

void cpuid_by_ghcb(ghcb_block* ghcb, vc_emulation_context* context, cpuid_query* query) {
    ghcb_set_rax(ghcb, query->leaf);
    ghcb_set_rcx(ghcb, query->subleaf);
    ghcb_set_xcr0(ghcb, enabled_xfeatures());
    if (ghcb_exchange(ghcb, context, VMEXIT_CPUID, 0, 0) != GHCB_RESULT_OK || !ghcb_rax_valid(ghcb) ||
        !ghcb_rbx_valid(ghcb) || !ghcb_rcx_valid(ghcb) || !ghcb_rdx_valid(ghcb))
        ghcb_msr_terminate(STOP_HV_CPUID);
    query->eax = u32(ghcb->rax);
    query->ebx = u32(ghcb->rbx);
    query->ecx = u32(ghcb->rcx);
    query->edx = u32(ghcb->rdx);
}

// The first entry that answers the query: leaf equal, subleaf equal where the leaf is indexed,
// and for XSAVE subleaves 0 and 1 only the entry computed for XCR0 = x87 (SSE allowed) and no
// XSS, whose sizes the lookup then recomputes for the guest's own features.
const snp_cpuid_entry* find_entry(const cpuid_query& query) {
    bool indexed = cpuid_leaf_is_subleaf_indexed(query.leaf);
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
        if (e.leaf != query.leaf) continue;
        if (indexed && e.subleaf != query.subleaf) continue;
        if (e.leaf == CPUID_LEAF_XSAVE && e.subleaf <= 1 &&
            ((e.xcr0_input & ~u64(2)) != XFEATURE_X87 || e.xss_input != 0))
            continue;
        return &e;
    }
    return nullptr;
}

// An absent leaf within a range the table reports is answered with zeros plus the adjustments;
// beyond every limit it is answered with zeros alone.
bool within_reported_range(u32 leaf) {
    if (leaf <= snp_leaf_limit_basic) return true;
    if (leaf >= CPUID_HYPERVISOR_FIRST && leaf <= snp_leaf_limit_hypervisor) return true;
    return leaf >= CPUID_EXTENDED_FIRST && leaf <= snp_leaf_limit_extended;
}

cpuid_query hypervisor_answer(ghcb_block* ghcb, vc_emulation_context* context, u32 leaf, u32 subleaf) {
    cpuid_query answer = {.leaf = leaf, .subleaf = subleaf, .eax = 0, .ebx = 0, .ecx = 0, .edx = 0};
    cpuid_from_hypervisor(ghcb, context, &answer);
    return answer;
}

u32 take_bits(u32 value, u32 from, u32 mask) { return (value & ~mask) | (from & mask); }

// The XSAVE area size of leaf 0xd subleaf 0 (standard form: the end of the last enabled
// component) or 1 (compacted form: the sum of the enabled components), from the table's
// component entries. Every enabled extended feature needs its entry.
int xsave_area_size(cpuid_query* query) {
    u64 enabled = enabled_xfeatures();
    bool compacted = query->subleaf == 1;
    if (compacted) {
        if (query->eax & CPUID_D_1_EAX_XSAVES)
            enabled |= hw_rdmsr(MSR_IA32_XSS);
        else if ((query->eax & CPUID_D_1_EAX_XSAVEC) == 0)
            return -ERR_INVAL;
    }
    u32 size = XSAVE_LEGACY_AND_HEADER_SIZE;
    u64 seen = 0;
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
        if (e.leaf != CPUID_LEAF_XSAVE) continue;
        if (e.subleaf < XSAVE_FIRST_EXTENDED_COMPONENT || e.subleaf > XSAVE_LAST_COMPONENT) continue;
        u64 feature = u64(1) << e.subleaf;
        if ((enabled & feature) == 0 || (seen & feature) != 0) continue;
        seen |= feature;
        if (compacted) {
            size += e.eax;
        } else {
            u32 end = e.eax + e.ebx;
            if (end > size) size = end;
        }
    }
    if (seen != (enabled & ~XFEATURES_LEGACY) || size == 0) return -ERR_INVAL;
    query->ebx = size;
    return 0;
}

// The fields the table cannot hold: the processor's own APIC and topology identifiers (from
// the hypervisor) and the bits that follow the guest's CR4 and XSAVE configuration.
int adjust_table_answer(ghcb_block* ghcb, vc_emulation_context* context, cpuid_query* query) {
    switch (query->leaf) {
        case CPUID_LEAF_FEATURES: {
            cpuid_query hv = hypervisor_answer(ghcb, context, query->leaf, query->subleaf);
            query->ebx = take_bits(query->ebx, hv.ebx, CPUID_1_EBX_INITIAL_APIC_ID);
            query->edx = take_bits(query->edx, hv.edx, CPUID_1_EDX_APIC);
            if (cr4_has(CR4_OSXSAVE)) query->ecx |= CPUID_1_ECX_OSXSAVE;
            return 0;
        }
        case CPUID_LEAF_EXTENDED_FEATURES:
            query->ecx = take_bits(query->ecx, cr4_has(CR4_PKE) ? CPUID_7_ECX_OSPKE : 0, CPUID_7_ECX_OSPKE);
            return 0;
        case CPUID_LEAF_X2APIC_TOPOLOGY:
            query->edx = hypervisor_answer(ghcb, context, CPUID_LEAF_X2APIC_TOPOLOGY, 0).edx;
            return 0;
        case CPUID_LEAF_XSAVE:
            if (query->subleaf > 1) return 0;
            return xsave_area_size(query);
        case CPUID_LEAF_EXTENDED_APIC_ID: {
            cpuid_query hv = hypervisor_answer(ghcb, context, query->leaf, query->subleaf);
            query->eax = hv.eax;
            query->ebx = take_bits(query->ebx, hv.ebx, CPUID_8000001E_EBX_COMPUTE_UNIT_ID);
            query->ecx = take_bits(query->ecx, hv.ecx, CPUID_8000001E_ECX_NODE_ID);
            return 0;
        }
        default: return 0;
    }
}

}  // namespace

bool cpuid_leaf_is_subleaf_indexed(u32 leaf) {
    if (leaf == CPUID_LEAF_CACHE_TOPOLOGY) return true;
    return leaf < 64 && ((SUBLEAF_INDEXED_BASIC_LEAVES >> leaf) & 1) != 0;
}

int cpuid_by_msr_protocol(cpuid_query* query) {
    // The request value has no room for a subleaf.
    if (cpuid_leaf_is_subleaf_indexed(query->leaf) && query->subleaf != 0) return -ERR_INVAL;
    u32* registers[] = {&query->eax, &query->ebx, &query->ecx, &query->edx};
    for (u32 index = 0; index < 4; ++index) {
        bool ok;
        u32 value = msr_protocol_register(index, query->leaf, &ok);
        if (!ok) return -ERR_IO;
        *registers[index] = value;
    }
    return 0;
}

void cpuid_from_hypervisor(ghcb_block* ghcb, vc_emulation_context* context, cpuid_query* query) {
    if (ghcb != nullptr) return cpuid_by_ghcb(ghcb, context, query);
    if (cpuid_by_msr_protocol(query) != 0) ghcb_msr_terminate(STOP_HV_CPUID);
}

int snp_cpuid_lookup(ghcb_block* ghcb, vc_emulation_context* context, cpuid_query* query) {
    if (snp_cpuid_copy.count == 0) return -ERR_NOTSUPP;
    if (const snp_cpuid_entry* e = find_entry(*query)) {
        query->eax = e->eax;
        query->ebx = e->ebx;
        query->ecx = e->ecx;
        query->edx = e->edx;
    } else {
        query->eax = query->ebx = query->ecx = query->edx = 0;
        if (!within_reported_range(query->leaf)) return 0;
    }
    return adjust_table_answer(ghcb, context, query);
}

u64 cpuid_xcr0_for_hypervisor() { return enabled_xfeatures(); }

// The copy holds 64 entries: a larger count is cut to them, so that no lookup reads past it.
void snp_cpuid_install(const snp_cpuid_page* firmware_table) {
    memcpy(&snp_cpuid_copy, firmware_table, sizeof snp_cpuid_copy);
    if (snp_cpuid_copy.count > SNP_CPUID_MAX_ENTRIES) snp_cpuid_copy.count = SNP_CPUID_MAX_ENTRIES;
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
        const snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
        if (e.leaf == CPUID_BASIC_FIRST) snp_leaf_limit_basic = e.eax;
        if (e.leaf == CPUID_HYPERVISOR_FIRST) snp_leaf_limit_hypervisor = e.eax;
        if (e.leaf == CPUID_EXTENDED_FIRST) snp_leaf_limit_extended = e.eax;
    }
}

void snp_cpuid_mark_svsm_present() {
    for (u32 i = 0; i < snp_cpuid_copy.count; ++i) {
        snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
        if (e.leaf == CPUID_LEAF_MEMORY_ENCRYPTION) e.eax |= CPUID_8000001F_EAX_SVSM_PRESENT;
    }
}

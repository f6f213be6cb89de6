// The SEV guest set-up and status: whether the image runs as an SEV, SEV-ES or SEV-SNP guest,
// the firmware's cc_blob with its CPUID table and secrets page, the guest's VMPL and SVSM, the
// GHCB protocol version, the hypervisor's SEV-SNP features and the encryption bit; around it
// the status queries of the EFI stub, the refusal of SEV-SNP features this system does not
// serve, and the identity-map steps that the kernel needs in an SEV-SNP guest.
#include "boot/coco/sev.h"

#include "boot/coco/ghcb.h"
#include "boot/coco/page_state.h"
#include "boot/coco/sev_cpuid.h"
#include "boot/coco/sev_entry32_layout.h"
#include "boot/core/console.h"
#include "boot/core/firmware_tables.h"
#include "boot/core/guest_seam.h"
#include "boot/core/sev_status.h"
#include "boot/hw/hw.h"
#include "include/cc_blob.h"
#include "include/image_layout.h"
#include "include/page_table.h"

static_assert(SEV_STATUS_MSR_NUMBER == MSR_SEV_STATUS && GHCB_MSR_NUMBER == MSR_GHCB);
static_assert(CPUID_SEV_LEAF == CPUID_LEAF_MEMORY_ENCRYPTION && CPUID_SEV_EAX_SEV == CPUID_8000001F_EAX_SEV);
static_assert(GHCB_MSR_CPUID_REQUEST == GHCBINFO_CPUID_REQUEST && GHCB_MSR_CPUID_RESPONSE == GHCBINFO_CPUID_RESPONSE);
static_assert(GHCB_MSR_TERMINATE_GENERAL == ghcb_termination_request(STOP_GENERAL.set, STOP_GENERAL.code));
static_assert(VC_EXIT_CPUID == VMEXIT_CPUID);

BOOT_SURVIVES_COPY u8 snp_presence_cached = 0;
volatile u64 cbit_check_word;

namespace {

constexpr u32 CPUID_HIGHEST_EXTENDED_LEAF = 0x80000000;
constexpr u32 SECRETS_PAGE_LENGTH = 4096;
constexpr u32 CPUID_TABLE_MIN_LENGTH = 4096;
constexpr u64 CC_BLOB_ADDRESS_LIMIT = u64(1) << 32;  // cc_blob_location holds 32 bits
constexpr u16 GHCB_PROTOCOL_MIN = 1;
constexpr u16 GHCB_PROTOCOL_MAX = 2;
constexpr u64 GHCB_TERMINATION_INFO_UNSUPPORTED = 0x20;  // reason set 0, code 2 (x 16)
constexpr u64 CR4_PGE = u64(1) << 7;                     // Intel SDM vol. 3, 2.5

// The two CPUID tests: a highest extended leaf above 0x8000001e, then the SEV bit of leaf
// 0x8000001f, whose EBX carries the encryption bit's position.
struct sev_cpuid_answer {
    bool reports_sev;
    u32 ebx;
};

sev_cpuid_answer cpuid_sev_test() {
    if (hw_cpuid(CPUID_HIGHEST_EXTENDED_LEAF, 0).eax < CPUID_LEAF_MEMORY_ENCRYPTION) return {false, 0};
    cpuid_result r = hw_cpuid(CPUID_LEAF_MEMORY_ENCRYPTION, 0);
    return {(r.eax & CPUID_8000001F_EAX_SEV) != 0, r.ebx};
}

// The firmware's configuration table, else the first NODE_CC_BLOB node (its u32 names the
// blob; 0 means none, whatever later nodes say). 0 when there is no blob.
u64 find_cc_blob(const boot_info_page& page) {
    u64 table;
    u32 count;
    if (firmware_config_table(&page, &table, &count) == 0) {
        u64 blob = firmware_table_by_guid(&page, table, count, CC_BLOB_TABLE_GUID);
        if (blob != 0) return blob;
    }
    const boot_data_node* node = boot_data_find(page, NODE_CC_BLOB);
    return node == nullptr ? 0 : load_unaligned<u32>(node->data);
}

void install_cpuid_table(const cc_blob& blob) {
    if (blob.cpuid_table_address == 0 || blob.cpuid_table_length < CPUID_TABLE_MIN_LENGTH)
        ghcb_msr_terminate(STOP_CPUID_TABLE);
    const snp_cpuid_page* table = phys_as<const snp_cpuid_page>(blob.cpuid_table_address);
    if (table->count == 0 || table->count > SNP_CPUID_MAX_ENTRIES) ghcb_msr_terminate(STOP_CPUID_TABLE);
    snp_cpuid_install(table);
}

// RMPADJUST succeeds only for a guest at VMPL0. Outside an SEV-SNP guest the instruction does
// not exist (#UD), so it is executed only when SEV_STATUS reports SEV-SNP.
bool runs_below_vmpl0() {
    return hw_rmpadjust(reinterpret_cast<u64>(&ghcb_static_page), RMPADJUST_PAGE_4K,
                        RMPADJUST_VMPL1_NO_PERMISSIONS) != 0;
}

// Below VMPL0 an SVSM validates pages on the guest's behalf: the secrets page names it.
void take_svsm_from_secrets_page(const cc_blob& blob) {
    if (blob.secrets_page_address == 0 || blob.secrets_page_length != SECRETS_PAGE_LENGTH)
        ghcb_msr_terminate(STOP_SECRETS_PAGE);
    const snp_secrets_page* secrets = phys_as<const snp_secrets_page>(blob.secrets_page_address);
    if (secrets->svsm_area_size == 0) ghcb_msr_terminate(STOP_SVSM_ABSENT);
    if (secrets->svsm_guest_vmpl == 0) ghcb_msr_terminate(STOP_SVSM_VMPL);
    svsm_vmpl = secrets->svsm_guest_vmpl;
    u64 area = secrets->svsm_calling_area;
    if ((area & PAGE_OFFSET_MASK) != 0) ghcb_msr_terminate(STOP_SVSM_CALLING_AREA);
    svsm_calling_area_address = area;
    active_svsm_calling_area = phys_as<svsm_calling_area>(area);
    snp_cpuid_mark_svsm_present();
}

// Checks the blob, installs its CPUID table, finds the SVSM when the guest is not at VMPL0 and
// records the blob for the kernel.
void take_cc_blob(boot_info_page* page, u64 address) {
    // The kernel finds the blob through 32 bits; one above 4 GiB could not be handed over.
    if (address >= CC_BLOB_ADDRESS_LIMIT) ghcb_msr_terminate(STOP_SNP_FEATURES);
    const cc_blob& blob = *phys_as<const cc_blob>(address);
    if (blob.magic != CC_BLOB_MAGIC) ghcb_msr_terminate(STOP_SNP_FEATURES);
    install_cpuid_table(blob);
    if ((hw_rdmsr(MSR_SEV_STATUS) & SEV_STATUS_SEV_SNP) != 0 && runs_below_vmpl0()) take_svsm_from_secrets_page(blob);
    page->cc_blob_location = u32(address);
}

// The GHCB protocol version: the highest both sides speak, from the hypervisor's range and
// this system's 1..2.
void negotiate_protocol_version() {
    hw_wrmsr(MSR_GHCB, GHCBINFO_SEV_INFORMATION_REQUEST);
    hw_vmgexit();
    u64 reply = hw_rdmsr(MSR_GHCB);
    u16 highest = u16(reply >> 48);
    u16 lowest = u16(reply >> 32);
    if ((reply & GHCBINFO_CODE_MASK) != GHCBINFO_SEV_INFORMATION || highest < GHCB_PROTOCOL_MIN ||
        lowest > GHCB_PROTOCOL_MAX)
        ghcb_msr_terminate(STOP_PROTOCOL_RANGE);
    ghcb_protocol_version = highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX;
}

u64 hypervisor_features() {
    hw_wrmsr(MSR_GHCB, GHCBINFO_HV_FEATURE_REQUEST);
    hw_vmgexit();
    u64 reply = hw_rdmsr(MSR_GHCB);
    if ((reply & GHCBINFO_CODE_MASK) != GHCBINFO_HV_FEATURE_RESPONSE) ghcb_msr_terminate(STOP_SNP_FEATURES);
    return reply >> 12;
}

void check_snp_features() {
    if (ghcb_protocol_version < 2) ghcb_msr_terminate(STOP_SNP_FEATURES);
    u64 features = hypervisor_features();
    if ((features & GHCB_HV_FEATURE_SNP) == 0) ghcb_msr_terminate(STOP_SNP_FEATURES);
    if (runs_below_vmpl0() && (svsm_vmpl == 0 || (features & GHCB_HV_FEATURE_MULTI_VMPL) == 0))
        ghcb_msr_terminate(STOP_NOT_VMPL0);
}

// The encryption bit must lie in a page-table entry's physical-address field, above bit 31 as
// the 32-bit entry requires too; any other position would encrypt nothing or set a flag bit.
u64 encryption_bit(u32 ebx) {
    u32 position = ebx & CPUID_SEV_EBX_CBIT_MASK;
    if (position < CBIT_POSITION_LOWEST || position > CBIT_POSITION_HIGHEST)
        boot_fatal("SEV: the encryption bit lies outside the physical address bits");
    return u64(1) << position;
}

}  // namespace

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

// Under SEV-ES and SEV-SNP each CPUID here traps and is answered by the #VC handler in force
// (the early handler in the unpacker, the firmware's in the EFI stub); after the cc_blob's
// table is installed the early handler answers from it.
void sev_prepare_guest(boot_info_page* page) {
    if (page != nullptr) page->cc_blob_location = 0;
    sev_cpuid_answer sev = cpuid_sev_test();
    if (!sev.reports_sev) return;

    bool blob_found = false;
    u64 blob = page != nullptr ? find_cc_blob(*page) : 0;
    if (blob != 0) {
        take_cc_blob(page, blob);
        sev = cpuid_sev_test();
        if (!sev.reports_sev) boot_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
        blob_found = true;
    } else {
        sev = cpuid_sev_test();
        if (!sev.reports_sev) return;
    }

    guest_sev_status = hw_rdmsr(MSR_SEV_STATUS);
    // An AMD host offers SEV without being a guest: nothing more to do.
    if ((guest_sev_status & SEV_STATUS_SEV) == 0) return;
    if (guest_sev_status & SEV_STATUS_SEV_ES) negotiate_protocol_version();
    if (guest_sev_status & SEV_STATUS_SEV_SNP) check_snp_features();
    else if (blob_found) boot_fatal("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    cbit_mask = encryption_bit(sev.ebx);
}

// Reached after the new page tables are loaded, so a GHCB page can be set up if none is. The
// termination goes through the GHCB so that the hypervisor learns which bits it was.
void snp_refuse_unsupported_features() {
    if (!snp_active()) return;
    u64 unsupported = guest_sev_status & ~SEV_STATUS_SUPPORTED_BITS;
    if (unsupported == 0) return;
    if (ghcb_protocol_version < 2) ghcb_msr_terminate(STOP_SNP_FEATURES);
    if (active_ghcb == nullptr && !ghcb_prepare()) ghcb_msr_terminate(STOP_SNP_FEATURES);
    ghcb_block* ghcb = active_ghcb;
    ghcb_invalidate(ghcb);
    ghcb_set_sw_exitcode(ghcb, NAE_TERMINATION_REQUEST);
    ghcb_set_sw_exitinfo1(ghcb, GHCB_TERMINATION_INFO_UNSUPPORTED);
    ghcb_set_sw_exitinfo2(ghcb, unsupported);
    hw_wrmsr(MSR_GHCB, reinterpret_cast<u64>(ghcb));
    hw_vmgexit();
    hw_halt_forever();
}

// The kernel reads the cc_blob and the firmware's CPUID table early, through these tables. A
// guest without a recorded blob has nothing to map.
u64 sev_finish_identity_maps(u64 top_table) {
    if (snp_active() && active_boot_info != nullptr && active_boot_info->cc_blob_location != 0) {
        u64 address = active_boot_info->cc_blob_location;
        identity_map_region(address, address + sizeof(cc_blob));
        const cc_blob& blob = *phys_as<const cc_blob>(address);
        identity_map_region(blob.cpuid_table_address, blob.cpuid_table_address + blob.cpuid_table_length);
    }
    return cbit_verify(top_table);
}

u64 cbit_verify(u64 top_table) {
    if (cbit_mask == 0 || guest_sev_status == 0) return top_table;
    // Clearing CR4.PGE flushes the global translations, so the read below walks top_table.
    u64 kept_cr4 = hw_read_cr4();
    hw_write_cr4(kept_cr4 & ~CR4_PGE);
    u64 value;
    while (!hw_rdrand64(&value)) {
    }
    cbit_check_word = value;
    u64 kept_cr3 = hw_read_cr3();
    hw_write_cr3(top_table);
    u64 seen = cbit_check_word;
    hw_write_cr3(kept_cr3);
    hw_write_cr4(kept_cr4);
    if (seen != value) hw_halt_on_unmapped_stack();
    return top_table;
}

// A scriptable AMD SEV guest machine for host tests, on top of the fake hardware layer: the
// processor's CPUID and SEV_STATUS for each guest kind, a hypervisor that answers the GHCB MSR
// protocol and VMGEXITs through a full GHCB page (port I/O, CPUID, RDTSC/RDTSCP, page-state
// changes, SVSM calls, termination), RMPADJUST and PVALIDATE, and a firmware cc_blob with its
// CPUID table and secrets page in synthetic physical memory below 4 GiB.
//
// Under SEV-ES and SEV-SNP every CPUID and every port access traps: the machine enters the #VC
// handler that the image's interrupt table names (the early or the GHCB handler) with a frame
// at a real CPUID, IN or OUT instruction, as the processor would; with no image handler
// installed (the EFI stub runs under the firmware's) the firmware's handler answers with the
// hypervisor's values. The hypervisor carries port accesses out on the attached devices.
//
// Every answer can be made to lie (the public fields below). A termination request is recorded
// in `terminated` and the guest's halt ends the code under test (fake::halted).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "boot/coco/ghcb.h"
#include "boot/coco/sev_cpuid.h"
#include "boot/core/exception_frame.h"
#include "boot/core/sev_status.h"
#include "include/boot_info.h"
#include "include/cc_blob.h"
#include "tests/fakes/fake_hw.h"

namespace fake {

enum class guest_kind { none, sev, sev_es, sev_snp, sev_snp_svsm };
constexpr guest_kind ALL_GUEST_KINDS[] = {guest_kind::none, guest_kind::sev, guest_kind::sev_es, guest_kind::sev_snp,
                                          guest_kind::sev_snp_svsm};
const char* guest_kind_name(guest_kind kind);

struct termination {
    u32 set, code;
    u64 info;           // SW_EXITINFO2 of a termination through the GHCB page, else 0
    bool through_ghcb;
    bool operator==(const termination&) const = default;
};

// One port access as the hypervisor saw it.
struct io_request {
    u16 port;
    unsigned size;  // element bytes
    bool in, string, rep;
    u64 exit_info, count;
    std::vector<u8> data;  // OUT: the bytes sent; IN: the bytes answered
};

struct sev_machine {
    // Synthetic physical memory of the firmware's records, below 4 GiB.
    static constexpr u64 BLOB_BASE = 0x7f000000;
    static constexpr u64 BLOB_ADDRESS = BLOB_BASE;
    static constexpr u64 CPUID_TABLE_ADDRESS = BLOB_BASE + 0x1000;
    static constexpr u64 SECRETS_ADDRESS = BLOB_BASE + 0x2000;
    static constexpr u64 CALLING_AREA_ADDRESS = BLOB_BASE + 0x3000;
    static constexpr u64 NODE_ADDRESS = BLOB_BASE + 0x4000;
    static constexpr u64 SYSTEM_TABLE_ADDRESS = BLOB_BASE + 0x5000;

    // Also clears the image's SEV state (status, encryption bit, GHCB, SVSM, CPUID table), as
    // the image starts with it; the destructor clears it again.
    explicit sev_machine(guest_kind kind);
    ~sev_machine();
    sev_machine(const sev_machine&) = delete;
    sev_machine& operator=(const sev_machine&) = delete;

    guest_kind kind;
    bool traps_cpuid() const { return kind != guest_kind::none && kind != guest_kind::sev; }
    bool snp() const { return kind == guest_kind::sev_snp || kind == guest_kind::sev_snp_svsm; }

    // ---- processor ----
    // The processor's CPUID answers (also what the hypervisor reports); leaf 0x8000001f carries
    // the SEV bit (not for kind none) and cbit_position.
    std::map<std::pair<u32, u32>, cpuid_result> cpuid;
    void set_cpuid(u32 leaf, u32 subleaf, cpuid_result r) { cpuid[{leaf, subleaf}] = r; }
    void set_cbit_position(u32 position);
    u64 sev_status() const { return current().msrs[MSR_SEV_STATUS]; }
    void set_sev_status(u64 value) { current().msrs[MSR_SEV_STATUS] = value; }
    // RMPADJUST: 0 at VMPL0 (the SEV-SNP kind), non-zero below it (the SVSM kind). Outside an
    // SEV-SNP guest the instruction does not exist: executing it fails the test.
    u32 rmpadjust_result;
    // PVALIDATE's EAX and carry flag; the pages validated (true) and rescinded (false).
    u32 pvalidate_result = 0;
    bool pvalidate_no_change = false;
    std::vector<std::pair<u64, bool>> pvalidated;
    // Reads of memory through tables that lack the encryption bit come back as ciphertext: the
    // encryption-bit checks see another value.
    bool encryption_bit_ignored = false;

    // ---- hypervisor: GHCB MSR protocol ----
    u16 protocol_min = 1, protocol_max = 2;
    u64 sev_information_code = GHCBINFO_SEV_INFORMATION;
    u64 hv_features = GHCB_HV_FEATURE_BITS_SNP_AND_MULTI_VMPL;
    u64 hv_feature_code = GHCBINFO_HV_FEATURE_RESPONSE;
    u64 cpuid_response_code = GHCBINFO_CPUID_RESPONSE;
    u64 cpuid_response_extra_bits = 0;   // set into bits 12-29 of every CPUID reply
    std::optional<u64> registration_reply;  // replaces the honest registration reply
    u64 page_state_error = 0;
    std::vector<u64> msr_requests;       // the GHCB MSR at every VMGEXIT
    std::vector<std::pair<u64, u64>> page_state_changes;  // (page, operation)
    u64 registered_ghcb = 0;

    // ---- hypervisor: the GHCB page ----
    u64 exit_info1_answer = 0;           // the result the hypervisor writes (0 = done)
    u64 exit_info2_answer = 0;
    bool withhold_valid_bits = false;    // returns values without marking them valid
    u64 upper_half_noise = 0;            // set in the upper halves of 32-bit results
    std::deque<u64> port_in_values;      // answers of IN, one per element; then the device's, or 0
    std::vector<io_request> io;
    std::vector<u64> ghcb_exits;         // SW_EXITCODE of every GHCB request
    u64 tsc = 0x1122334455667788;
    u32 tsc_aux = 7;
    u64 svsm_result = 0;

    std::optional<termination> terminated;
    long handler_calls = 0;              // #VC exceptions delivered to the image's handlers

    // ---- the firmware's cc_blob ----
    struct firmware_records {
        alignas(4096) u8 blob_page[4096];
        alignas(4096) u8 cpuid_table[4096];
        alignas(4096) u8 secrets[4096];
        alignas(4096) u8 calling_area[4096];
        alignas(4096) u8 node[4096];
        alignas(4096) u8 system_table[4096];
    };
    std::unique_ptr<firmware_records> records = std::make_unique<firmware_records>();
    cc_blob& blob() { return *reinterpret_cast<cc_blob*>(records->blob_page); }
    snp_cpuid_page& cpuid_table() { return *reinterpret_cast<snp_cpuid_page*>(records->cpuid_table); }
    // Fills the blob, the secrets page (an SVSM at VMPL 2 for the SVSM kind) and a CPUID table
    // of every leaf the processor answers, and names the blob in a NODE_CC_BLOB node.
    void publish_cc_blob(boot_info_page* page);
    // Names address as the cc_blob in a 64-bit firmware's configuration table instead (the
    // page's firmware handoff then names that firmware's system table).
    void publish_cc_blob_table(boot_info_page* page, u64 address);

    static constexpr u64 GHCB_HV_FEATURE_BITS_SNP_AND_MULTI_VMPL = 0x21;

private:
    cpuid_result processor_cpuid(u32 leaf, u32 subleaf);
    cpuid_result trapped_cpuid(u32 leaf, u32 subleaf);
    bool trapped_port(u16 port, int width, bool in, u32* value);
    using vc_handler = void (*)(exception_frame*, u64);
    vc_handler installed_handler() const;
    void deliver(vc_handler handler, exception_frame* frame, u64 exit_code);
    bool has_device(u16 port) const;
    void vmgexit();
    void msr_protocol(u64 request);
    void ghcb_request(u64 address);
    void ghcb_port_io(ghcb_block* ghcb);
    u64 svsm_call(u8* call_pending);
    static void forget_records_window();
    bool in_handler = false;
};

}  // namespace fake

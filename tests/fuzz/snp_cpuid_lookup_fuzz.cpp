// The SNP CPUID table lookup on arbitrary firmware tables (1 to 64 entries, as the set-up
// accepts them), queries and guest states (CR4, XCR0, XSS). The hypervisor answers every MSR
// protocol request; the lookup must answer or refuse without reading outside the copy, and a
// successful leaf-0xd subleaf-0 answer (standard form) within the basic limit must be at least the legacy area and header.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>

#include "boot/coco/ghcb.h"
#include "boot/coco/sev_cpuid.h"
#include "tests/fakes/fake_hw.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    FuzzedDataProvider input(data, size);
    fake::reset();
    fake::machine& m = fake::current();
    u64 cr4 = input.ConsumeIntegral<u64>();
    m.control_registers[4] = cr4;
    m.xcrs[0] = input.ConsumeIntegral<u64>();
    m.msrs[0xda0] = input.ConsumeIntegral<u64>();
    u32 hypervisor_value = input.ConsumeIntegral<u32>();
    m.vmgexit = [&m, hypervisor_value] {
        u64 request = m.msrs[MSR_GHCB];
        if ((request & GHCBINFO_CODE_MASK) != GHCBINFO_CPUID_REQUEST) std::abort();
        m.msrs[MSR_GHCB] = u64(hypervisor_value ^ u32(request >> 30)) << 32 | GHCBINFO_CPUID_RESPONSE;
    };
    cpuid_query query = {};
    query.leaf = input.ConsumeBool() ? input.ConsumeIntegral<u32>() : input.ConsumeIntegralInRange<u32>(0, 0x20);
    query.subleaf = input.ConsumeIntegralInRange<u32>(0, 3);

    static snp_cpuid_page table;
    std::memset(&table, 0, sizeof table);
    std::vector<u8> bytes = input.ConsumeRemainingBytes<u8>();
    if (!bytes.empty()) std::memcpy(&table.entries, bytes.data(), std::min(bytes.size(), sizeof table.entries));
    table.count = u32(std::min<size_t>(SNP_CPUID_MAX_ENTRIES, 1 + bytes.size() / sizeof(snp_cpuid_entry)));
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    snp_leaf_limit_basic = snp_leaf_limit_hypervisor = snp_leaf_limit_extended = 0;
    snp_cpuid_install(&table);

    int result = snp_cpuid_lookup(nullptr, nullptr, &query);
    if (result != 0 && result != -ERR_INVAL) std::abort();
    if (result == 0 && query.leaf == 0xd && query.subleaf == 0 && 0xd <= snp_leaf_limit_basic && query.ebx < 576)
        std::abort();
    return 0;
}

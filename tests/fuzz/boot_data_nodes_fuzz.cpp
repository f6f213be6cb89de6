// boot_data_node chains as a loader may hand them over: up to 16 nodes whose next pointers lead
// to other nodes, to themselves, back into the chain (loops) or to 0, with input-chosen types.
// The walkers must end (libFuzzer's timeout catches one that does not): the lookup by type, the
// firmware-table replacement lookup that uses it, and appending a node. After the append the
// chain must be finite, end with the new node and keep every node that was reachable.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "boot/core/firmware_tables.h"
#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"

namespace {

constexpr u64 NODE_BASE = 0x7000000;
constexpr u64 NODE_STRIDE = 0x1000;
constexpr int MAX_NODES = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::reset();
    fake::current().identity_fallback = false;
    int count = in.ConsumeIntegralInRange<int>(0, MAX_NODES);
    // One more node than the chain uses: the one appended.
    static u8 storage[MAX_NODES + 1][sizeof(boot_data_node) + 24];
    auto pa_of = [](int i) { return NODE_BASE + u64(i) * NODE_STRIDE; };
    auto node = [&](int i) { return reinterpret_cast<boot_data_node*>(storage[i]); };
    for (int i = 0; i <= count; i++) {
        std::memset(storage[i], 0, sizeof storage[i]);
        fake::current().map_phys(pa_of(i), storage[i], sizeof storage[i]);
    }
    static boot_info_page page;
    page = {};
    page.hdr.boot_data_head = count > 0 && in.ConsumeBool() ? pa_of(in.ConsumeIntegralInRange<int>(0, count - 1)) : 0;
    for (int i = 0; i < count; i++) {
        int next = in.ConsumeIntegralInRange<int>(-1, count - 1);
        node(i)->next = next < 0 ? 0 : pa_of(next);
        node(i)->type = in.ConsumeIntegralInRange<u32>(0, 5);
        node(i)->length = 8;
        u64 replacement = in.ConsumeIntegral<u64>();
        std::memcpy(node(i)->data + NODE_FIRMWARE_TABLES_ADDRESS_OFFSET, &replacement, sizeof replacement);
    }

    // Nodes reachable from the head before the append (at most count of them).
    std::set<u64> reachable;
    for (u64 at = page.hdr.boot_data_head; at != 0 && !reachable.count(at); at = boot_data_node_at(at)->next)
        reachable.insert(at);

    u32 wanted = in.ConsumeIntegralInRange<u32>(0, 5);
    boot_data_node* found = boot_data_find(page, wanted);
    if (found != nullptr) {
        bool known = false;
        for (int i = 0; i < count; i++) known |= node(i) == found && reachable.count(pa_of(i));
        if (!known || found->type != wanted) std::abort();
    }

    // The replacement lookup reads only the first firmware-table node; its system table is a
    // small buffer, so a walk that went anywhere else would be refused.
    static u8 system_table[0x78];
    std::memset(system_table, 0, sizeof system_table);
    fake::current().map_phys(0x7f000000, system_table, sizeof system_table);
    page.firmware.firmware_signature = FIRMWARE_SIGNATURE_64;
    page.firmware.system_table_low = 0x7f000000;
    u64 table = 0;
    u32 entries = 0;
    (void)firmware_config_table(&page, &table, &entries);

    u64 added = pa_of(count);
    boot_data_append(&page, added);
    std::set<u64> after;
    u64 last = 0;
    for (u64 at = page.hdr.boot_data_head; at != 0; at = boot_data_node_at(at)->next) {
        if (!after.insert(at).second) std::abort();  // still a loop
        last = at;
    }
    if (last != added) std::abort();
    for (u64 pa : reachable)
        if (!after.count(pa)) std::abort();
    return 0;
}

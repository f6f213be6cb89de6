// sanitise_boot_info against the page's keep-list, and the boot_data_node chain walk and append.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <cstring>
#include <vector>

#include "include/boot_info.h"
#include "tests/fakes/fake_hw.h"

namespace {

// The kept ranges as the page format lists them, written out independently of the header's
// field offsets so that a field placed at the wrong offset fails here.
struct spec_range {
    u32 offset, length;
};
constexpr spec_range kept_ranges[] = {
    {0x000, 64}, {0x040, 20}, {0x058, 8},  {0x060, 16}, {0x080, 16},   {0x090, 16}, {0x0a0, 16},
    {0x0b0, 16}, {0x1c0, 32}, {0x1e0, 4},  {0x1e4, 4},  {0x1e8, 1},    {0x1e9, 1},  {0x1ea, 1},
    {0x290, 64}, {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};

bool kept(u32 offset) {
    for (const spec_range& r : kept_ranges)
        if (offset >= r.offset && offset < r.offset + r.length) return true;
    return false;
}

// A page in which every byte is non-zero and differs from its neighbours.
boot_info_page patterned_page(u8 sentinel) {
    boot_info_page page;
    auto* bytes = reinterpret_cast<u8*>(&page);
    for (u32 i = 0; i < sizeof(page); i++) bytes[i] = u8(i * 7 % 255 + 1);
    page.sanitise_sentinel = sentinel;
    return page;
}

TEST(SanitiseBootInfo, SentinelZeroLeavesEveryByte) {
    boot_info_page page = patterned_page(0);
    const boot_info_page before = page;
    boot_info_page scratch;
    std::memset(&scratch, 0xcc, sizeof(scratch));
    sanitise_boot_info(&page, &scratch);
    EXPECT_EQ(0, std::memcmp(&page, &before, sizeof(page)));
}

TEST(SanitiseBootInfo, SentinelSetKeepsExactlyTheKeptRanges) {
    EXPECT_EQ(std::size(boot_page_keep_list), std::size(kept_ranges));
    for (u8 sentinel : {u8(0xff), u8(0x01)}) {
        boot_info_page page = patterned_page(sentinel);
        const boot_info_page before = page;
        boot_info_page scratch;
        std::memset(&scratch, 0xcc, sizeof(scratch));  // stale scratch must not leak through
        sanitise_boot_info(&page, &scratch);

        auto* after = reinterpret_cast<const u8*>(&page);
        auto* original = reinterpret_cast<const u8*>(&before);
        for (u32 i = 0; i < sizeof(page); i++) {
            if (kept(i))
                ASSERT_EQ(original[i], after[i]) << "kept byte at 0x" << std::hex << i;
            else
                ASSERT_EQ(0, after[i]) << "byte at 0x" << std::hex << i << " not cleared";
        }
        EXPECT_EQ(0u, page.sanitise_sentinel);
        EXPECT_EQ(0u, u64(page.rsdp_physical_address));
        EXPECT_EQ(0u, u64(page.initrd_address_high));
        EXPECT_EQ(0u, u64(page.initrd_size_high));
        EXPECT_EQ(0u, u64(page.cmdline_address_high));
        EXPECT_EQ(0u, page.keyboard_shift_state);
        for (u8 b : page.display_edid) ASSERT_EQ(0, b);
        // The header's copy survives whole, with the loader's fields.
        EXPECT_EQ(0, std::memcmp(&page.hdr, &before.hdr, sizeof(loader_header)));
        EXPECT_EQ(u32(before.cc_blob_location), u32(page.cc_blob_location));
    }
}

TEST(SanitiseBootInfo, SecondRunChangesNothing) {
    boot_info_page page = patterned_page(0xff);
    boot_info_page scratch;
    sanitise_boot_info(&page, &scratch);
    const boot_info_page once = page;
    std::memset(&scratch, 0xcc, sizeof(scratch));
    sanitise_boot_info(&page, &scratch);
    EXPECT_EQ(0, std::memcmp(&page, &once, sizeof(page)));
}

// Nodes live at synthetic physical addresses mapped onto host buffers, so a walk that used a
// physical address as a host pointer would be refused by the fake.
class BootDataChain : public ::testing::Test {
protected:
    static constexpr u64 NODE_PA[] = {0x7000000, 0x7100000, 0x7200000};
    alignas(8) u8 storage[3][sizeof(boot_data_node) + 32] = {};
    boot_info_page page = {};

    boot_data_node& node(int i) { return *reinterpret_cast<boot_data_node*>(storage[i]); }

    void SetUp() override {
        fake::reset();
        fake::current().identity_fallback = false;
        for (int i = 0; i < 3; i++) {
            fake::current().map_phys(NODE_PA[i], storage[i], sizeof(storage[i]));
            node(i).next = 0xdeadbeef;  // stale value the append must clear
            node(i).type = NODE_PCI_ROM + u32(i);
            node(i).length = 8;
        }
    }
};

TEST_F(BootDataChain, EmptyChainHasNoNodes) {
    EXPECT_EQ(nullptr, boot_data_first(page));
    EXPECT_EQ(nullptr, boot_data_find(page, NODE_PCI_ROM));
}

TEST_F(BootDataChain, OneNodeWithNextZero) {
    page.hdr.boot_data_head = NODE_PA[0];
    node(0).next = 0;
    boot_data_node* first = boot_data_first(page);
    ASSERT_EQ(&node(0), first);
    EXPECT_EQ(nullptr, boot_data_next(*first));
    EXPECT_EQ(first, boot_data_find(page, NODE_PCI_ROM));
    EXPECT_EQ(nullptr, boot_data_find(page, NODE_CC_BLOB));
}

TEST_F(BootDataChain, AppendLinksAtTheEndInOrder) {
    for (u64 pa : NODE_PA) boot_data_append(&page, pa);
    EXPECT_EQ(NODE_PA[0], u64(page.hdr.boot_data_head));
    EXPECT_EQ(NODE_PA[1], u64(node(0).next));
    EXPECT_EQ(NODE_PA[2], u64(node(1).next));
    EXPECT_EQ(0u, u64(node(2).next));

    std::vector<u32> types;
    for (boot_data_node* n = boot_data_first(page); n; n = boot_data_next(*n)) types.push_back(n->type);
    EXPECT_EQ((std::vector<u32>{NODE_PCI_ROM, NODE_PCI_ROM + 1, NODE_PCI_ROM + 2}), types);
    // The first node of a type decides, later ones are not looked at.
    node(2).type = NODE_PCI_ROM + 1;
    EXPECT_EQ(&node(1), boot_data_find(page, NODE_PCI_ROM + 1));
}

// A loader may link the chain into a loop: a walk visits every node at least once and ends, and
// a chain without a loop is visited once per node, in order.
TEST_F(BootDataChain, WalksEndOnLoopsAndVisitEveryNode) {
    struct walk_case {
        const char* name;
        u64 next[3];  // each node's next
        size_t nodes;  // distinct nodes reachable from node 0
        bool loops;
    } cases[] = {
        {.name = "plain chain", .next = {NODE_PA[1], NODE_PA[2], 0}, .nodes = 3, .loops = false},
        {.name = "self loop", .next = {NODE_PA[0], 0, 0}, .nodes = 1, .loops = true},
        {.name = "loop of three", .next = {NODE_PA[1], NODE_PA[2], NODE_PA[0]}, .nodes = 3, .loops = true},
        {.name = "tail into a loop", .next = {NODE_PA[1], NODE_PA[2], NODE_PA[1]}, .nodes = 3, .loops = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; i++) node(i).next = c.next[i];
        page.hdr.boot_data_head = NODE_PA[0];
        std::vector<u64> visited;
        for (boot_data_walk walk = boot_data_walk_start(page); walk.node != 0; boot_data_walk_advance(&walk)) {
            visited.push_back(walk.node);
            ASSERT_LT(visited.size(), 64u) << "the walk does not end";
        }
        std::vector<u64> distinct(visited);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_EQ(distinct.size(), c.nodes);
        if (!c.loops) EXPECT_EQ(visited, (std::vector<u64>{NODE_PA[0], NODE_PA[1], NODE_PA[2]}));
        EXPECT_EQ(boot_data_find(page, NODE_CC_BLOB), nullptr);
    }
}

// A loader's chain that loops: appending ends (it used to follow the loop for ever), the new
// node ends the chain and every node of the loop stays in it.
TEST_F(BootDataChain, AppendToALoopedChainEndsTheLoopAndKeepsEveryNode) {
    struct loop_case {
        const char* name;
        std::vector<int> next;  // node 0's and node 1's next, as node indexes
    } cases[] = {
        {.name = "back to the head", .next = {1, 0}},
        {.name = "a node to itself", .next = {1, 1}},
        {.name = "the head to itself", .next = {0}},
    };
    for (const loop_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        page.hdr.boot_data_head = NODE_PA[0];
        for (size_t i = 0; i < c.next.size(); i++) node(int(i)).next = NODE_PA[c.next[i]];
        boot_data_append(&page, NODE_PA[2]);
        std::vector<u64> chain;
        for (u64 pa = page.hdr.boot_data_head; pa != 0 && chain.size() < 8; pa = boot_data_node_at(pa)->next) chain.push_back(pa);
        std::vector<u64> expected(NODE_PA, NODE_PA + c.next.size());
        expected.push_back(NODE_PA[2]);
        EXPECT_EQ(chain, expected);
    }
}

}  // namespace

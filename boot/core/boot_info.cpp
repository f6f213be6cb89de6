// Sanitising of the boot information page and the boot_data_node chain that hangs from it.
#include "include/boot_info.h"

#include "boot/core/string.h"
#include "boot/hw/hw.h"

// A sentinel of 0 leaves the page untouched. Otherwise only the ranges in boot_page_keep_list
// survive, each at its old offset, and the rest of the page becomes 0.
void sanitise_boot_info(boot_info_page* page, boot_info_page* scratch) {
    if (page->sanitise_sentinel == 0)
        return;
    auto* from = reinterpret_cast<const u8*>(page);
    auto* to = reinterpret_cast<u8*>(scratch);
    memset(to, 0, sizeof(boot_info_page));
    for (const keep_range& range : boot_page_keep_list)
        memcpy(to + range.offset, from + range.offset, range.length);
    // The page is overwritten only after all kept ranges have been read from it, so scratch must
    // not overlap page.
    memcpy(page, scratch, sizeof(boot_info_page));
}

boot_data_node* boot_data_node_at(u64 pa) {
    return pa ? phys_as<boot_data_node>(pa) : nullptr;
}

boot_data_node* boot_data_first(const boot_info_page& page) {
    return boot_data_node_at(page.hdr.boot_data_head);
}

boot_data_node* boot_data_next(const boot_data_node& node) {
    return boot_data_node_at(node.next);
}

boot_data_walk boot_data_walk_start(const boot_info_page& page) {
    u64 head = page.hdr.boot_data_head;
    return {head, head, 0, 1};
}

// Loops are noticed by meeting mark, which is moved to the current node after 1, 2, 4, ... steps.
// With nodes A, B, C, D and D leading back to B, the walk yields A, B, C, D, B, C and stops before
// D, then the mark. Nodes on a loop can therefore come up more than once.
void boot_data_walk_advance(boot_data_walk* walk) {
    u64 next = boot_data_node_at(walk->node)->next;
    if (next == 0 || next == walk->mark) {
        walk->node = 0;
        return;
    }
    walk->node = next;
    if (++walk->steps == walk->period) {
        walk->mark = next;
        walk->period *= 2;
        walk->steps = 0;
    }
}

boot_data_node* boot_data_find(const boot_info_page& page, u32 type) {
    for (boot_data_walk walk = boot_data_walk_start(page); walk.node != 0; boot_data_walk_advance(&walk)) {
        boot_data_node* node = boot_data_node_at(walk.node);
        if (node->type == type)
            return node;
    }
    return nullptr;
}

u64 boot_data_last(const boot_info_page& page) {
    boot_data_walk walk = boot_data_walk_start(page);
    if (walk.node == 0) return 0;
    u64 at = walk.node;
    for (; walk.node != 0; boot_data_walk_advance(&walk)) at = walk.node;
    u64 next = boot_data_node_at(at)->next;
    if (next == 0) return at;
    // A loop, and at lies on it: its length first, then its first node (two walkers from the
    // head, one that many nodes ahead, meet there); the last node is the one before it.
    u64 length = 1;
    for (u64 n = next; n != at; n = boot_data_node_at(n)->next) ++length;
    u64 behind = page.hdr.boot_data_head, ahead = behind;
    for (u64 i = 0; i < length; ++i) ahead = boot_data_node_at(ahead)->next;
    while (behind != ahead) {
        behind = boot_data_node_at(behind)->next;
        ahead = boot_data_node_at(ahead)->next;
    }
    // In that chain at is C, length is 3 and the walkers meet at B; two more steps reach D, whose
    // next closes the loop.
    u64 last = behind;
    for (u64 i = 1; i < length; ++i) last = boot_data_node_at(last)->next;
    return last;
}

// The last node is looked up before the new one is linked. If the chain loops, overwriting that
// node's next also cuts the loop open, and no node is lost.
void boot_data_append(boot_info_page* page, u64 node_pa) {
    u64 last = boot_data_last(*page);
    boot_data_node_at(node_pa)->next = 0;
    if (last == 0)
        page->hdr.boot_data_head = node_pa;
    else
        boot_data_node_at(last)->next = node_pa;
}

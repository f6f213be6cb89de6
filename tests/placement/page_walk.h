// Test helpers for page tables: synthetic physical memory for table pages and an independent
// walker that reads entries the way the processor does.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot/core/console.h"
#include "boot/hw/hw.h"
#include "tests/fakes/fake_hw.h"

namespace page_walk {

// Physical-address bits of an entry, written out here rather than taken from the code.
constexpr u64 ADDRESS_BITS = 0x000ffffffffff000;

// One level of a walk: the table it read and the entry it found there.
struct step {
    int level;
    u64 table;
    u32 index;
    u64 entry;
};

// The walk of address from top (levels = 4 or 5) down to the entry that maps it (a present
// entry with the size bit at levels 2 or 3, or the level-1 entry), or to the first non-present
// entry. address_mask strips the encryption bit from table addresses.
inline std::vector<step> walk(u64 top, u64 address, int levels, u64 address_mask = ADDRESS_BITS) {
    std::vector<step> steps;
    u64 table = top;
    for (int level = levels; level >= 1; --level) {
        u32 index = u32(address >> (12 + 9 * (level - 1))) & 511;
        u64 entry = phys_as<u64>(table)[index];
        steps.push_back({level, table, index, entry});
        if (!(entry & 1)) break;
        if (level <= 3 && level >= 2 && (entry & 0x80)) break;
        table = entry & address_mask;
    }
    return steps;
}

// The leaf entry that maps address, or 0 when the walk ends at a non-present entry.
inline u64 leaf(u64 top, u64 address, int levels, u64 address_mask = ADDRESS_BITS) {
    auto steps = walk(top, address, levels, address_mask);
    const step& last = steps.back();
    if (!(last.entry & 1)) return 0;
    return last.entry;
}

// True when address is identity-mapped by a 2 MiB leaf.
inline bool identity_2m(u64 top, u64 address, int levels, u64 address_mask = ADDRESS_BITS) {
    auto steps = walk(top, address, levels, address_mask);
    const step& last = steps.back();
    return last.level == 2 && (last.entry & 0x81) == 0x81 &&
           (last.entry & address_mask & ~u64(0x1fffff)) == (address & ~u64(0x1fffff));
}

// A block of 4 KiB pages at a synthetic physical address, reached through the fake's windows.
struct phys_pages {
    u64 pa;
    std::vector<u8> bytes;
    phys_pages(u64 base, u64 pages) : pa(base), bytes(pages * 4096, 0) {
        fake::current().map_phys(pa, bytes.data(), bytes.size());
    }
    ~phys_pages() {
        auto& windows = fake::current().phys_windows;
        for (auto it = windows.begin(); it != windows.end(); ++it)
            if (it->host == bytes.data()) {
                windows.erase(it);
                break;
            }
    }
    phys_pages(const phys_pages&) = delete;
    phys_pages& operator=(const phys_pages&) = delete;
    u64* table(u64 page_index) { return reinterpret_cast<u64*>(bytes.data() + page_index * 4096); }
};

// A fake UART on the first serial port that captures boot_print output.
struct serial_capture {
    fake::uart uart;
    serial_capture() {
        fake::current().attach(SERIAL_PORT_FIRST, 8, &uart);
        console = {};
        serial_port_init(SERIAL_PORT_FIRST, 115200);
    }
    ~serial_capture() { console = {}; }
    const std::string& text() const { return uart.sent; }
};

}  // namespace page_walk

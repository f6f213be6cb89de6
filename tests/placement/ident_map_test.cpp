// The identity-map builder: entry formats per level, 4- and 5-level geometry, existing entries
// kept, pool accounting and exhaustion, 4 KiB splits for attribute changes, and the set-up of
// the relocated image's maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/paging_mode.h"
#include "tests/fakes/fake_hw.h"
#include "tests/placement/page_walk.h"

namespace {

using page_walk::phys_pages;

// The pool lies away from the leaves that the attribute tests map at 0x600000 and 0x40200000, so
// their page buffers do not overlap it.
constexpr u64 POOL_PA = 0x7000000;
// Bit 47 is inside the address field of an entry. The test addresses leave it clear, so finding it
// in an entry means that the flags put it there.
constexpr u64 CBIT = u64(1) << 47;
constexpr u64 FULL_MASK = 0x000fffffffffffff;
const std::string IDENT_FAILURE_TEXT = "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted";

// These globals outlive a test, and both the mapping code and the fixtures use them. They are
// reset before and after each test so that no test inherits another's paging mode, encryption bit
// or pool.
void reset_globals() {
    five_level_paging = 0;
    cbit_mask = 0;
    guest_sev_status = 0;
    phys_addr_mask = FULL_MASK;
    ident_top_table = 0;
    ident_map = {};
    table_pool = {};
    ident_map_limit = 0;
    active_boot_info = nullptr;
}

struct IdentMap : ::testing::Test {
    void SetUp() override {
        fake::reset();
        fake::current().identity_fallback = false;
        reset_globals();
    }
    void TearDown() override { reset_globals(); }

    // The encryption bit as build_identity_maps leaves it: in the flags, out of the address mask.
    static void use_cbit(u64 cbit) {
        cbit_mask = cbit;
        // The bit has to leave the mask, or a table address read back from an entry would still
        // contain bit 47 and lead to the wrong memory.
        phys_addr_mask = FULL_MASK & ~cbit;
    }

    // A pool of pages at POOL_PA; the first page becomes the top-level table.
    struct tables {
        // Members are initialised in the order they are declared, and top is taken from the pool,
        // so memory and pool must come before it. params keeps a pointer to this object's own
        // pool, so a copy of the structure would still allocate from the original.
        phys_pages memory;
        table_page_pool pool;
        ident_map_params params;
        u64 top;
        tables(u64 pages, u64 cbit)
            : memory(POOL_PA, pages),
              pool{POOL_PA, pages * 4096, 0},
              params{table_pool_alloc, &pool, cbit | 0x1e3, cbit | 0x63},
              top(table_pool_alloc(&pool)) {}
        // The constructor has already taken one page for the top table. With three pages used the
        // result is 2.
        u64 pages_used() const { return pool.used / 4096 - 1; }  // beyond the top table
        // Allocates from this object's pool, even after install has copied that pool to the global
        // one. Mappings made here do not show in table_pool.used.
        int map(u64 start, u64 end) { return kernel_ident_mapping_init(&params, top, start, end); }
        // Makes these tables the ones in use, as build_identity_maps leaves them.
        void install() {
            ident_map = params;
            table_pool = pool;
            // The copied parameters still point at the local pool. They are redirected to the
            // global copy so that later splits and mappings are charged to table_pool, which the
            // tests then inspect.
            ident_map.alloc_context = &table_pool;
            ident_top_table = top;
            fake::current().control_registers[3] = top;
        }
    };
};

// ---- Entry formats and geometry ---------------------------------------------------------

struct geometry_case {
    const char* name;
    int levels;
    u64 address;
    std::vector<u32> indices;  // top level first
};

// Each index is placed at its own level's bit position, 9 bits apart. The low part 0x1234 is an
// offset inside the 2 MiB leaf and has to vanish from the leaf entry.
const geometry_case geometry_cases[] = {
    {.name = "4-level", .levels = 4, .address = (u64(5) << 39) | (u64(7) << 30) | (u64(9) << 21) | 0x1234,
     .indices = {5, 7, 9}},
    {.name = "5-level", .levels = 5,
     .address = (u64(3) << 48) | (u64(5) << 39) | (u64(7) << 30) | (u64(9) << 21) | 0x1234,
     .indices = {3, 5, 7, 9}},
};

TEST_F(IdentMap, EntryFlagsAndIndicesPerLevel) {
    for (const geometry_case& c : geometry_cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::current().identity_fallback = false;
        // fake::reset does not touch this global, so each row sets it, for 4 levels as well as for
        // 5.
        five_level_paging = c.levels == 5;
        tables t(8, CBIT);
        // A one-byte range needs exactly one leaf, so the pages used are the tables on a single
        // path.
        ASSERT_EQ(0, t.map(c.address, c.address + 1));
        // The top table is not counted and the leaf sits in the page directory, which leaves
        // levels - 2 new tables: 2 for four levels and 3 for five.
        EXPECT_EQ(u64(c.levels - 2), t.pages_used());

        // The walk masks the encryption bit out of each entry before following it. The bit is then
        // checked separately in the raw entries.
        auto steps = page_walk::walk(t.top, c.address, c.levels, page_walk::ADDRESS_BITS & ~CBIT);
        ASSERT_EQ(steps.size(), c.indices.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            const auto& s = steps[i];
            SCOPED_TRACE("level " + std::to_string(s.level));
            EXPECT_EQ(s.index, c.indices[i]);
            EXPECT_EQ(s.entry & PTE_NO_EXECUTE, 0u) << "no entry forbids execution";
            EXPECT_EQ(s.entry & CBIT, CBIT) << "every entry carries the encryption bit";
            // Level 2 holds the leaf, with the address rounded down to 2 MiB. The levels above
            // hold table entries, which carry other flags.
            if (s.level == 2) {
                EXPECT_EQ(s.entry, (c.address & ~u64(0x1fffff)) | CBIT | 0x1e3);
                EXPECT_TRUE(s.entry & PTE_GLOBAL);
            } else {
                EXPECT_EQ(s.entry & 0xfff, 0x63u);
                EXPECT_FALSE(s.entry & PTE_GLOBAL);
                EXPECT_EQ((s.entry & PTE_IDENT_MAP_MADE) != 0, s.level >= 4) << "bit 58 marks the two top levels only";
            }
        }
    }
}

// Leaves cover start rounded down to 2 MiB through the leaf holding end - 1.
struct range_case {
    u64 start, end;
    // Addresses to probe after the mapping. The unmapped ones lie just past the last leaf and
    // catch a range that was rounded one leaf too far.
    std::vector<u64> mapped, unmapped;
};

// In the third row end - 1 is 0x200000, the first byte of the second leaf, so two bytes around the
// boundary take two leaves. In the second row end - 1 is 0x1fffff and one leaf is enough.
const range_case range_cases[] = {
    {.start = 0x1000, .end = 0x2000, .mapped = {0x0, 0x1fffff}, .unmapped = {0x200000}},
    {.start = 0, .end = 0x200000, .mapped = {0x0}, .unmapped = {0x200000}},
    {.start = 0x1fffff, .end = 0x200001, .mapped = {0x0, 0x200000}, .unmapped = {0x400000}},
    // Across a 1 GiB and a 512 GiB boundary: new tables on both sides.
    {.start = 0x3fe00000, .end = 0x40200000, .mapped = {0x3fe00000, 0x40000000}, .unmapped = {0x40200000}},
    {.start = (u64(512) << 30) - 0x200000, .end = (u64(512) << 30) + 1,
     .mapped = {(u64(512) << 30) - 1, u64(512) << 30}, .unmapped = {(u64(512) << 30) + 0x200000}},
};

TEST_F(IdentMap, RangeIsRoundedOutToWholeLeaves) {
    for (const range_case& c : range_cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << "-" << c.end);
        // Every row gets fresh tables. The row across 512 GiB needs the most: the top table, two
        // 3rd-level tables and two page directories.
        tables t(16, 0);
        ASSERT_EQ(0, t.map(c.start, c.end));
        for (u64 a : c.mapped) EXPECT_TRUE(page_walk::identity_2m(t.top, a, 4)) << std::hex << a;
        for (u64 a : c.unmapped) EXPECT_EQ(0u, page_walk::leaf(t.top, a, 4)) << std::hex << a;
    }
}

// ---- Existing entries -------------------------------------------------------------------

TEST_F(IdentMap, ExistingEntriesAreNeverReplaced) {
    tables t(16, 0);
    ASSERT_EQ(0, t.map(0, 0x200000));
    // Follows the first mapping down by hand, so that the test can plant entries directly in the
    // 3rd-level table and the page directory.
    u64* l3 = phys_as<u64>(phys_as<u64>(t.top)[0] & page_walk::ADDRESS_BITS);
    u64* pd = phys_as<u64>(l3[0] & page_walk::ADDRESS_BITS);
    // The two values without the present bit show that an entry counts as taken when it is not
    // zero, and not just when it is present.
    const u64 kept[] = {
        0x12345000 | 0x3,                // a 4 KiB page table
        0x100,                           // not present, global bit set
        0x80,                            // not present, size bit set
        (u64(4) << 21) | 0x83,           // a leaf with other attributes
    };
    for (int i = 0; i < 4; ++i) pd[1 + i] = kept[i];
    l3[1] = (u64(1) << 30) | 0x83;       // a 1 GiB page
    // The last page of the 16 stands in for a loader's table. The mappings in this test take pages
    // from the front of the pool and do not get that far.
    phys_as<u64>(t.top)[1] = (POOL_PA + 15 * 4096) | 0x3;  // a loader's 4th-level entry
    const u64 loader_l4 = phys_as<u64>(t.top)[1];
    const u64 used = t.pages_used();

    // Covers directory entries 0 to 5. Entry 0 is already mapped and entries 1 to 4 hold the
    // planted values, so entry 5 is the one left to fill.
    ASSERT_EQ(0, t.map(0, 6 * 0x200000));
    // The planted 1 GiB page already covers this whole range, so no page directory may be
    // allocated below it.
    ASSERT_EQ(0, t.map(u64(1) << 30, u64(2) << 30));
    EXPECT_EQ(used, t.pages_used()) << "nothing new needed a table";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pd[1 + i], kept[i]) << "entry " << 1 + i;
    EXPECT_EQ(pd[5], (u64(5) << 21) | 0x1e3);
    EXPECT_EQ(l3[1], (u64(1) << 30) | 0x83);

    // A present upper-level entry is descended into as it is, whoever made it.
    ASSERT_EQ(0, t.map(u64(512) << 30, (u64(512) << 30) + 1));
    EXPECT_EQ(phys_as<u64>(t.top)[1], loader_l4);
    EXPECT_TRUE(page_walk::identity_2m(t.top, u64(512) << 30, 4));
}

TEST_F(IdentMap, AlreadyMappedRangeCostsNoPages) {
    tables t(16, 0);
    ASSERT_EQ(0, t.map(0, u64(4) << 30));
    EXPECT_EQ(5u, t.pages_used()) << "one 3rd-level table and four page directories";
    // An unaligned range inside the 4 GiB already mapped: rounding it out must not lead to new
    // tables.
    ASSERT_EQ(0, t.map(0x123456, 0xfedcba98));
    ASSERT_EQ(0, t.map(0, u64(4) << 30));
    EXPECT_EQ(5u, t.pages_used());
}

// ---- Pool exhaustion --------------------------------------------------------------------

TEST_F(IdentMap, PoolExhaustionKeepsWhatWasWrittenAndLinksNoHalfTable) {
    tables t(4, 0);  // top, 3rd level, one page directory, one spare page
    ASSERT_EQ(0, t.map(0, 0x200000));
    // The 3rd-level table exists already, so this takes one page, for the second page directory.
    ASSERT_EQ(0, t.map(u64(1) << 30, (u64(1) << 30) + 1));  // the last page
    EXPECT_EQ(t.pool.used, t.pool.size);
    EXPECT_EQ(0u, table_pool_alloc(&t.pool));

    // The first call lacks a page directory and the second a 3rd-level table. The second would
    // have to be linked into the top table, so entry 1 there is checked to be still 0.
    EXPECT_EQ(-ERR_NOMEM, t.map(u64(2) << 30, (u64(2) << 30) + 1));
    EXPECT_EQ(-ERR_NOMEM, t.map(u64(512) << 30, (u64(512) << 30) + 1));
    EXPECT_EQ(0u, phys_as<u64>(t.top)[1]) << "no entry names an unfilled table";
    EXPECT_TRUE(page_walk::identity_2m(t.top, 0, 4));
    EXPECT_TRUE(page_walk::identity_2m(t.top, u64(1) << 30, 4));
}

TEST_F(IdentMap, RegionMappingHaltsWhenThePoolIsEmpty) {
    // Three pages are just enough for the top table, one 3rd-level table and one page directory.
    tables t(3, 0);
    t.install();
    ASSERT_EQ(0, t.map(0, 0x200000));
    // install copied the pool when just the top page was taken, so the global copy still counts
    // two pages as free. The mapping above used up the local pool, and pointing the parameters
    // back at it makes the next allocation fail.
    ident_map.alloc_context = &t.pool;  // now full
    page_walk::serial_capture serial;

    identity_map_region(0x200000, 0x200000);    // empty: nothing to map, nothing taken
    identity_map_region(0x1ff000, 0x201000);    // rounded out to two leaves, both in place
    EXPECT_TRUE(page_walk::identity_2m(t.top, 0x200000, 4));
    EXPECT_EQ("", serial.text());

    // An address at 1 GiB needs a second page directory, which the pool cannot supply. The failure
    // must stop the machine and not return to the caller.
    EXPECT_THROW(identity_map_region(u64(1) << 30, (u64(1) << 30) + 1), fake::halted);
    EXPECT_EQ(IDENT_FAILURE_TEXT, serial.text());
}

// ---- Attribute changes of single pages ----------------------------------------------------

TEST_F(IdentMap, SplittingA2MiBLeafKeepsTheOther511Pages) {
    constexpr u64 LEAF = 0x40200000;
    constexpr u64 TARGET = LEAF + 5 * 4096;
    for (int levels : {4, 5}) {
        SCOPED_TRACE(levels);
        fake::reset();
        fake::current().identity_fallback = false;
        five_level_paging = levels == 5;
        use_cbit(CBIT);
        tables t(8, CBIT);
        // Just the page being changed gets memory. The other 511 pages of the leaf exist as
        // entries alone.
        phys_pages target(TARGET, 1);
        t.install();
        // Maps through the installed globals, so that the pages come from table_pool and the count
        // taken next is the right starting point.
        ASSERT_EQ(0, kernel_ident_mapping_init(&ident_map, ident_top_table, LEAF, LEAF + 1));
        const u64 used = table_pool.used;

        // The address is 0x10 bytes into the page. The change applies to the whole page, and the
        // flush below has to start at the page boundary.
        ASSERT_EQ(0, mark_page_unencrypted(TARGET + 0x10));
        EXPECT_EQ(used + 4096, table_pool.used) << "one page for the 4 KiB table";
        auto steps = page_walk::walk(ident_top_table, TARGET, levels, page_walk::ADDRESS_BITS & ~CBIT);
        ASSERT_EQ(1, steps.back().level);
        // The entry that was the 2 MiB leaf now points to the 4 KiB table, so it must carry the
        // table flags and keep the encryption bit.
        EXPECT_EQ(steps[steps.size() - 2].entry & 0xfff, 0x63u);
        EXPECT_EQ(steps[steps.size() - 2].entry & CBIT, CBIT);
        const u64* pte = phys_as<u64>(steps.back().table);
        for (u32 i = 0; i < 512; ++i) {
            // The attributes are those of the old leaf without the size bit: 0x1e3 less 0x80 is
            // 0x163. Entry 5 becomes 0x40205000 | 0x163 without the encryption bit, and the others
            // keep it.
            u64 expected = (LEAF + u64(i) * 4096) | 0x163 | (i == 5 ? 0 : CBIT);
            ASSERT_EQ(pte[i], expected) << "entry " << i;
        }
        // The page's cache lines were written back, after a fence, before the bit changed.
        EXPECT_EQ(1, fake::current().mfences);
        // 64 lines of 64 bytes make up the 4096 bytes of the page, so no neighbouring page is
        // flushed.
        ASSERT_EQ(64u, fake::current().clflush_addresses.size());
        for (u32 i = 0; i < 64; ++i) EXPECT_EQ(fake::current().clflush_addresses[i], TARGET + i * 64);

        // The page has its own entry now: changing it back takes no page.
        ASSERT_EQ(0, mark_page_encrypted(TARGET));
        EXPECT_EQ(used + 4096, table_pool.used);
        EXPECT_EQ(pte[5], (LEAF + 5 * 4096) | 0x163 | CBIT);
    }
}

TEST_F(IdentMap, MarkingAbsentWithoutEncryptionNeitherFlushesNorSplitsTwice) {
    constexpr u64 LEAF = 0x600000;
    tables t(8, 0);
    phys_pages target(LEAF, 512);
    t.install();
    ASSERT_EQ(0, kernel_ident_mapping_init(&ident_map, ident_top_table, LEAF, LEAF + 1));

    // The first call splits the leaf. The second finds the 4 KiB table in place and must change
    // its entry without taking another page.
    ASSERT_EQ(0, mark_page_absent(LEAF + 0x3000));
    ASSERT_EQ(0, mark_page_absent(LEAF + 0x4000));
    EXPECT_EQ(0, fake::current().mfences);
    EXPECT_TRUE(fake::current().clflush_addresses.empty());
    EXPECT_EQ(0u, page_walk::leaf(ident_top_table, LEAF + 0x3000, 4));
    EXPECT_EQ(0u, page_walk::leaf(ident_top_table, LEAF + 0x4000, 4));
    EXPECT_EQ(page_walk::leaf(ident_top_table, LEAF + 0x5000, 4), (LEAF + 0x5000) | 0x163);
    EXPECT_EQ(table_pool.used, 4u * 4096) << "top, 3rd level, directory, one 4 KiB table";
}

TEST_F(IdentMap, SplitWithoutAPoolPageChangesNothing) {
    constexpr u64 LEAF = 0x600000;
    // Mapping one leaf uses all three pages, so the split has none left for its 4 KiB table.
    tables t(3, CBIT);
    use_cbit(CBIT);
    phys_pages target(LEAF, 1);
    t.install();
    ASSERT_EQ(0, kernel_ident_mapping_init(&ident_map, ident_top_table, LEAF, LEAF + 1));
    const u64 before = page_walk::leaf(ident_top_table, LEAF, 4, page_walk::ADDRESS_BITS & ~CBIT);

    EXPECT_EQ(-ERR_NOMEM, mark_page_unencrypted(LEAF));
    EXPECT_EQ(before, page_walk::leaf(ident_top_table, LEAF, 4, page_walk::ADDRESS_BITS & ~CBIT));
    // The allocation fails before any cache work, so the page is still mapped as before and the
    // caller gets the error.
    EXPECT_EQ(0, fake::current().mfences);
}

// ---- build_identity_maps ----------------------------------------------------------------

// The image's maps are built on host addresses: page_table_area, _head, the page, the command
// line and the nodes are host objects, reached through the fake's identity fallback.
struct BuildIdentityMaps : ::testing::Test {
    // The alignment is needed because the address goes into control register 3 and into table
    // entries, whose low 12 bits are not part of the address.
    struct alignas(4096) table_page {
        u64 entries[512];
    };
    boot_info_page page{};
    std::string cmdline = "console=ttyS0 no5lvl";
    table_page loader_top{};
    table_page spare{};
    // Each node has a 16-byte header followed by its data. The larger one takes 16 + 40 = 56 bytes
    // and fits in its 64.
    alignas(16) u8 node_memory[2][64]{};
    boot_data_node* node(int i) { return reinterpret_cast<boot_data_node*>(node_memory[i]); }
    u64 node_pa(int i) { return reinterpret_cast<u64>(node_memory[i]); }

    void SetUp() override {
        fake::reset();
        reset_globals();
        // A processor with 48 physical-address bits.
        fake::current().set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
        // The low byte is the number of physical address bits: 0x30 is 48. The leaf set just
        // before announces that this one exists.
        fake::current().set_cpuid(0x80000008, 0, {0x3030, 0, 0, 0});
        page.hdr.cmdline_address = u32(reinterpret_cast<u64>(cmdline.c_str()));
        page.cmdline_address_high = u32(reinterpret_cast<u64>(cmdline.c_str()) >> 32);
        // Node 1 keeps a next value of 0, which ends the list. Walking it means reading node 0
        // before the address of node 1 is known.
        node(0)->next = node_pa(1);
        node(0)->type = NODE_CC_BLOB;
        node(0)->length = 4;
        node(1)->type = NODE_PCI_ROM;
        node(1)->length = 40;
        page.hdr.boot_data_head = node_pa(0);
        // Recognisable contents, so that a write to the loader's table shows up when it is
        // compared with its copy.
        loader_top.entries[0] = 0x5000 | 0x7;
        loader_top.entries[7] = 0xdead000 | 0x7;
        // Non-zero garbage would be taken for existing entries if the pool were used without being
        // cleared first.
        std::memset(page_table_area, 0xee, PAGE_TABLE_AREA_BYTES);  // stale pool contents
    }
    void TearDown() override { reset_globals(); }

    u64 area() const { return reinterpret_cast<u64>(page_table_area); }
    int levels() const { return five_level_paging ? 5 : 4; }

    // Every range the unpacker touches before the fault handler could map it.
    void expect_boot_ranges_mapped(u64 mask = page_walk::ADDRESS_BITS) {
        u64 head = reinterpret_cast<u64>(_head);
        u64 cmd = reinterpret_cast<u64>(cmdline.c_str());
        // The first and last byte of each range: the image, the 4096-byte page, 2048 bytes of
        // command line, and each node's header with its data. Testing both ends covers ranges that
        // cross a 2 MiB boundary.
        const u64 addresses[] = {head, reinterpret_cast<u64>(image_end) - 1, reinterpret_cast<u64>(&page),
                                 reinterpret_cast<u64>(&page) + 4095, cmd, cmd + 2047,
                                 node_pa(0), node_pa(0) + 16 + 4 - 1, node_pa(1), node_pa(1) + 16 + 40 - 1};
        for (u64 a : addresses) EXPECT_TRUE(page_walk::identity_2m(ident_top_table, a, levels(), mask)) << std::hex << a;
    }

    // The 32-bit entry's 4 GiB identity map in the first six pages of the pool.
    void build_entry_tables() {
        u64* e = reinterpret_cast<u64*>(page_table_area);
        std::memset(page_table_area, 0, 6 * 4096);
        e[0] = (area() + 0x1000) | 0x7;
        // Word 512 starts the second page, whose four entries name pages 2 to 5. Word 1024 starts
        // the first of these directories, and their 2048 leaves of 2 MiB add up to 4 GiB.
        for (u64 i = 0; i < 4; ++i) e[512 + i] = (area() + 0x2000 + i * 0x1000) | 0x7;
        for (u64 i = 0; i < 2048; ++i) e[1024 + i] = (i << 21) | 0x183;
    }
};

TEST_F(BuildIdentityMaps, LoaderTablesAreReplacedByFreshOnes) {
    // The low bits 0x18 are control bits and not part of the table address, so they have to be
    // masked off before the address is compared or used.
    fake::current().control_registers[3] = reinterpret_cast<u64>(&loader_top) | 0x18;
    const table_page loader_before = loader_top;

    build_identity_maps(&page);

    EXPECT_EQ(ident_top_table, area());
    EXPECT_EQ(fake::current().control_registers[3], area());
    EXPECT_EQ(table_pool.base, area());
    EXPECT_EQ(table_pool.size, 0x20000u);
    EXPECT_EQ(active_boot_info, &page);
    EXPECT_EQ(ident_map_limit, u64(1) << 47) << "48 physical bits, bounded by the 4-level lower half";
    EXPECT_EQ(0, std::memcmp(&loader_top, &loader_before, sizeof loader_top)) << "the loader's tables are left alone";
    expect_boot_ranges_mapped();
    // Pages never handed out were cleared with the pool.
    for (u64 off = table_pool.used; off < table_pool.size; ++off) ASSERT_EQ(page_table_area[off], 0) << off;
}

TEST_F(BuildIdentityMaps, EntryTablesAreExtendedIn4And5LevelMode) {
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "5-level" : "4-level");
        reset_globals();
        five_level_paging = five;
        build_entry_tables();
        // With 5 levels the spare page is the top table and its first entry leads to the entry
        // code's 4-level table at the start of the area.
        spare.entries[0] = area() | 0x67;  // what the switch to 5 levels leaves
        u64 top = five ? reinterpret_cast<u64>(&spare) : area();
        fake::current().control_registers[3] = top;
        std::vector<u64> entry_tables(reinterpret_cast<u64*>(page_table_area),
                                      reinterpret_cast<u64*>(page_table_area) + 6 * 512);

        build_identity_maps(&page);

        EXPECT_EQ(ident_top_table, top);
        EXPECT_EQ(fake::current().control_registers[3], top);
        // The six pages of entry tables stay in use, so the pool starts behind them and shrinks
        // from 0x20000 to 0x1a000 bytes.
        EXPECT_EQ(table_pool.base, area() + 0x6000);
        EXPECT_EQ(table_pool.size, 0x1a000u);
        const u64* e = reinterpret_cast<const u64*>(page_table_area);
        EXPECT_EQ(e[0], entry_tables[0]);
        // Words 1 to 511 are left out because they belong to the 4-level top table, where mapping
        // the host's own addresses may add entries.
        for (u64 i = 512; i < 6 * 512; ++i) ASSERT_EQ(e[i], entry_tables[i]) << "entry-table word " << i;
        EXPECT_TRUE(page_walk::identity_2m(top, 0xfffff000, levels()));
        expect_boot_ranges_mapped();
    }
}

TEST_F(BuildIdentityMaps, EncryptionBitLeavesTheAddressMaskAndEntersEveryEntry) {
    cbit_mask = CBIT;
    fake::current().control_registers[3] = reinterpret_cast<u64>(&loader_top);
    build_identity_maps(&page);
    EXPECT_EQ(phys_addr_mask, FULL_MASK & ~CBIT);
    EXPECT_EQ(ident_map.leaf_flags, CBIT | 0x1e3);
    EXPECT_EQ(ident_map.table_flags, CBIT | 0x63);
    // The probe needs the mask without the encryption bit, or the bit would be taken for part of
    // each table's address.
    expect_boot_ranges_mapped(page_walk::ADDRESS_BITS & ~CBIT);
    u64 head = reinterpret_cast<u64>(_head);
    EXPECT_EQ(page_walk::leaf(ident_top_table, head, 4, page_walk::ADDRESS_BITS & ~CBIT) & CBIT, CBIT);
}

TEST_F(BuildIdentityMaps, NoCommandLineMapsTheFirst2MiB) {
    // Both halves of the address are 0, so the range treated as the command line starts at address
    // 0 and is rounded out to the first 2 MiB leaf.
    page.hdr.cmdline_address = 0;
    page.cmdline_address_high = 0;
    page.hdr.boot_data_head = 0;
    fake::current().control_registers[3] = reinterpret_cast<u64>(&loader_top);
    build_identity_maps(&page);
    EXPECT_TRUE(page_walk::identity_2m(ident_top_table, 0, 4));
}

}  // namespace

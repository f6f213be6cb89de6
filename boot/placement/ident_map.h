// The identity-mapped page tables the unpacker and the kernel run on (virtual = physical).
// build_identity_maps sets them up once; the page-fault handler extends them 2 MiB at a time;
// the confidential-guest code maps regions and changes single 4 KiB pages' attributes.
// Tables are reached only through hw_phys_ptr, so host tests build and walk real tables.
#pragma once

#include "boot/core/guest_seam.h"
#include "boot/placement/paging_mode.h"
#include "include/boot_info.h"
#include "include/image_layout.h"
#include "include/page_table.h"
#include "include/types.h"

// Table pages handed out from a fixed area, never returned.
struct table_page_pool {
    u64 base;  // physical address
    u64 size;  // bytes
    u64 used;  // bytes handed out
};

// Where new table pages come from and which flags new entries get.
struct ident_map_params {
    // Address of a zeroed 4 KiB page, or 0 when none is left.
    u64 (*alloc_table_page)(void* alloc_context);
    void* alloc_context;
    u64 leaf_flags;   // 2 MiB leaves
    u64 table_flags;  // entries that name a table
};

// Leaf and table flags before the encryption bit is added.
constexpr u64 IDENT_LEAF_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY | PTE_PAGE_SIZE | PTE_GLOBAL;
constexpr u64 IDENT_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY;
static_assert(IDENT_LEAF_FLAGS == 0x1e3 && IDENT_TABLE_FLAGS == 0x63);
// A page-directory entry with any of these is a mapping (or reserved for one): never replaced.
constexpr u64 IDENT_PD_ENTRY_IN_USE = PTE_PRESENT | PTE_PAGE_SIZE | PTE_GLOBAL;

// The identity-map page pool is the image's page_table_area (include/image_layout.h): 32 pages
// outside the zero-initialised data that the relocated entry code clears, so the 32-bit entry's
// tables in its first six pages survive until they are extended here.
constexpr u64 ENTRY_PAGE_TABLES_SIZE = ENTRY_PAGE_TABLE_PAGES * PAGE_TABLE_BYTES;

extern ident_map_params ident_map;
extern table_page_pool table_pool;
// Physical address of the top-level table in use.
extern u64 ident_top_table;

// End of the physical range the identity maps can reach: 2^MAXPHYADDR, and no further than the
// lower canonical half of the paging depth in force. 0 until build_identity_maps sets it (no
// bound yet). Firmware-table walkers and the page-fault handler refuse addresses beyond it.
extern u64 ident_map_limit;

// [pa, pa + size) is non-empty, does not wrap and lies below ident_map_limit (when it is set).
inline bool phys_range_reachable(u64 pa, u64 size) {
    if (size == 0 || pa + size < pa) return false;
    return ident_map_limit == 0 || pa + size <= ident_map_limit;
}

// The reachable end for the running processor and paging depth.
u64 ident_map_reachable_end();

constexpr const char* IDENT_MAP_FAILED = "Error: kernel_ident_mapping_init() failed\n";

// The table address an entry names.
inline u64 entry_table_address(u64 entry) { return entry & phys_addr_mask & ~PAGE_OFFSET_MASK; }

// base + used, and 4096 more used, while the pool has room; 0 otherwise.
u64 table_pool_alloc(void* pool);

// Maps [start, end) with 2 MiB leaves into the tables under top (5-level when five_level_paging
// is set): from start rounded down to 2 MiB to the leaf that holds end - 1. Present entries are
// never replaced; every new table is filled before the entry naming it is written. 0, or
// -ERR_NOMEM when a table page was needed and none was left.
[[nodiscard]] int kernel_ident_mapping_init(const ident_map_params* params, u64 top, u64 start, u64 end);

// identity_map_region, which the SEV-SNP close of the set-up uses too, is declared in
// boot/core/guest_seam.h.

// Gives the 4 KiB page holding address its own entry (splitting a 2 MiB leaf) and sets and
// clears bits of it; for the encryption bit also flushes the page's cache lines and changes
// its SEV-SNP page state. 0, or -ERR_NOMEM (nothing changed) when a split found no page.
[[nodiscard]] int set_clear_page_flags(u64 address, u64 set, u64 clear);
// mark_page_unencrypted, mark_page_encrypted and mark_page_absent (boot/core/guest_seam.h)
// are this operation for the GHCB page.

// Builds the identity maps of the relocated image (the image, the page, the command line and
// every boot_data_node), loads them and ends in the SEV-SNP feature check. Halts on failure.
extern "C" void build_identity_maps(boot_info_page* page);

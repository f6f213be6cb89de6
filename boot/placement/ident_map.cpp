// Identity-mapped page tables on the image's fixed page pool.
#include "boot/placement/ident_map.h"

#include "boot/core/cmdline.h"
#include "boot/core/console.h"
#include "boot/core/guest_seam.h"
#include "boot/core/sev_status.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "boot/placement/paging_mode.h"

u64 phys_addr_mask = PTE_PHYS_ADDR_BITS;
u64 ident_map_limit;
ident_map_params ident_map;
table_page_pool table_pool;
u64 ident_top_table;

namespace {

// The line size of CLFLUSH is taken as fixed, not asked of the processor.
constexpr u64 CACHE_LINE_BYTES = 64;
constexpr u64 CMDLINE_MAPPED_BYTES = 2048;

u64* table_entries(u64 table) { return phys_as<u64>(table); }

int top_level() { return five_level_paging ? 5 : 4; }

// The end of the piece of [addr, end) that one entry of a level of the given span covers. The
// boundary may wrap to 0 at the top of the address space; it then lies beyond end.
u64 piece_end(u64 addr, u64 span, u64 end) {
    u64 boundary = align_down(addr, span) + span;
    return boundary - 1 < end - 1 ? boundary : end;
}

void map_leaves(const ident_map_params* params, u64 directory, u64 start, u64 end) {
    u64* entries = table_entries(directory);
    for (u64 addr = align_down(start, SZ_2M); addr < end; addr += SZ_2M) {
        u64& entry = entries[level_index(addr, 2)];
        if ((entry & IDENT_PD_ENTRY_IN_USE) == 0) entry = addr | params->leaf_flags;
        if (addr + SZ_2M < addr) break;  // the last leaf of the address space
    }
}

// Maps [start, end) below the table of the given level (5, 4, 3 name tables; 2 holds leaves).
int map_level(const ident_map_params* params, u64 table, int level, u64 start, u64 end) {
    if (level == 2) {
        map_leaves(params, table, start, end);
        return 0;
    }
    u64* entries = table_entries(table);
    for (u64 addr = start, next; addr < end; addr = next) {
        next = piece_end(addr, level_span(level), end);
        u64& entry = entries[level_index(addr, level)];
        if (level == 3 && (entry & PTE_PAGE_SIZE)) continue;  // a 1 GiB page covers the piece
        if (entry & PTE_PRESENT) {
            if (int r = map_level(params, entry_table_address(entry), level - 1, addr, next)) return r;
            continue;
        }
        u64 page = params->alloc_table_page(params->alloc_context);
        if (page == 0) return -ERR_NOMEM;
        if (int r = map_level(params, page, level - 1, addr, next)) return r;
        entry = page | params->table_flags | (level >= 4 ? PTE_IDENT_MAP_MADE : 0);
    }
    return 0;
}

void reload_cr3() { hw_write_cr3(hw_read_cr3()); }

// The page directory that holds address, walked from entry 0 of the top-level table (every
// caller passes a page of the image, below 512 GiB).
u64 page_directory_of(u64 address) {
    u64 third = entry_table_address(table_entries(ident_top_table)[0]);
    if (five_level_paging) third = entry_table_address(table_entries(third)[level_index(address, 4)]);
    return entry_table_address(table_entries(third)[level_index(address, 3)]);
}

void flush_page_caches(u64 page) {
    hw_mfence();
    for (u64 line = page; line < page + SZ_4K; line += CACHE_LINE_BYTES) hw_clflush(line);
}

// The first part of build_identity_maps: the pool's operation and the entry flags.
void prepare_params() {
    ident_map.alloc_table_page = table_pool_alloc;
    ident_map.alloc_context = &table_pool;
    table_pool.used = 0;
    ident_map.table_flags = cbit_mask | IDENT_TABLE_FLAGS;
    ident_map.leaf_flags = cbit_mask | IDENT_LEAF_FLAGS;
    phys_addr_mask &= ~cbit_mask;
}

// The top-level table: the 32-bit entry's tables extended when they are in force, else fresh ones.
void choose_top_table() {
    u64 top = hw_read_cr3() & phys_addr_mask & ~PAGE_OFFSET_MASK;
    u64 probe = five_level_paging ? entry_table_address(table_entries(top)[0]) : top;
    u64 area = reinterpret_cast<u64>(page_table_area);
    if (probe == area) {
        table_pool.base = area + ENTRY_PAGE_TABLES_SIZE;
        table_pool.size = PAGE_TABLE_AREA_BYTES - ENTRY_PAGE_TABLES_SIZE;
        memset(phys_as<u8>(table_pool.base), 0, table_pool.size);
        ident_top_table = top;
    } else {
        table_pool.base = area;
        table_pool.size = PAGE_TABLE_AREA_BYTES;
        memset(phys_as<u8>(table_pool.base), 0, table_pool.size);
        ident_top_table = table_pool_alloc(&table_pool);
    }
}

// What the unpacker touches before the page-fault handler could map it.
void map_boot_ranges(boot_info_page* page) {
    identity_map_region(reinterpret_cast<u64>(_head), reinterpret_cast<u64>(image_end));
    active_boot_info = page;
    u64 page_address = reinterpret_cast<u64>(page);
    identity_map_region(page_address, page_address + sizeof(boot_info_page));
    u64 cmdline = boot_cmdline_address();
    identity_map_region(cmdline, cmdline + CMDLINE_MAPPED_BYTES);
    for (boot_data_walk walk = boot_data_walk_start(*page); walk.node != 0; boot_data_walk_advance(&walk)) {
        const boot_data_node* record = phys_as<const boot_data_node>(walk.node);
        identity_map_region(walk.node, walk.node + sizeof(boot_data_node) + record->length);
    }
}

}  // namespace

u64 table_pool_alloc(void* context) {
    auto* pool = static_cast<table_page_pool*>(context);
    if (pool->used >= pool->size) return 0;
    u64 page = pool->base + pool->used;
    pool->used += PAGE_TABLE_BYTES;
    return page;
}

int kernel_ident_mapping_init(const ident_map_params* params, u64 top, u64 start, u64 end) {
    return map_level(params, top, top_level(), start, end);
}

void identity_map_region(u64 start, u64 end) {
    start = align_down(start, SZ_2M);
    end = align_up(end, SZ_2M);
    if (start >= end) return;
    if (kernel_ident_mapping_init(&ident_map, ident_top_table, start, end) != 0) boot_fatal(IDENT_MAP_FAILED);
}

int set_clear_page_flags(u64 address, u64 set, u64 clear) {
    // A missing mapping is made by the page-fault handler now, not in the middle of the walk.
    (void)*static_cast<volatile u64*>(hw_phys_ptr(address));

    u64* directory = table_entries(page_directory_of(address));
    u64& directory_entry = directory[level_index(address, 2)];
    u64 table;
    if (directory_entry & PTE_PAGE_SIZE) {
        table = ident_map.alloc_table_page(ident_map.alloc_context);
        if (table == 0) return -ERR_NOMEM;
        // The 512 pages keep the leaf's flags, without the size bit.
        u64 leaf = align_down(address, SZ_2M);
        u64* entries = table_entries(table);
        for (u32 i = 0; i < PAGE_TABLE_ENTRIES; ++i)
            entries[i] = (leaf + u64(i) * SZ_4K) | (ident_map.leaf_flags & ~PTE_PAGE_SIZE);
        directory_entry = table | ident_map.table_flags;
        reload_cr3();
    } else {
        table = entry_table_address(directory_entry);
    }
    u64& entry = table_entries(table)[level_index(address, 1)];
    u64 page = align_down(address, SZ_4K);

    if ((set | clear) & cbit_mask) {
        flush_page_caches(page);
        if (clear != 0) snp_page_to_shared(page);
    }
    entry = (entry | set) & ~clear;
    if (set & cbit_mask) snp_page_to_private(page);
    reload_cr3();
    return 0;
}

int mark_page_unencrypted(u64 address) { return set_clear_page_flags(address, 0, cbit_mask); }
int mark_page_encrypted(u64 address) { return set_clear_page_flags(address, cbit_mask, 0); }
int mark_page_absent(u64 address) { return set_clear_page_flags(address, 0, PTE_PRESENT); }

// Address sizes (Intel SDM vol. 2, CPUID leaf 80000008H; AMD APM vol. 3, appendix E.4.7):
// EAX[7:0] is MAXPHYADDR, the number of physical-address bits; a processor without the leaf
// has 36.
constexpr u32 CPUID_LEAF_EXTENDED_MAX = 0x80000000;
constexpr u32 CPUID_LEAF_ADDRESS_SIZES = 0x80000008;
constexpr u32 CPUID_80000008_EAX_PHYSICAL_BITS = 0xff;
constexpr u32 CPUID_DEFAULT_PHYSICAL_BITS = 36;

u64 ident_map_reachable_end() {
    u32 physical_bits = CPUID_DEFAULT_PHYSICAL_BITS;
    if (hw_cpuid(CPUID_LEAF_EXTENDED_MAX, 0).eax >= CPUID_LEAF_ADDRESS_SIZES) {
        u32 reported = hw_cpuid(CPUID_LEAF_ADDRESS_SIZES, 0).eax & CPUID_80000008_EAX_PHYSICAL_BITS;
        if (reported != 0) physical_bits = reported;
    }
    // Identity-mapped addresses are virtual too: the lower canonical half bounds them.
    u32 virtual_bits = five_level_paging ? 56 : 47;
    u32 bits = physical_bits < virtual_bits ? physical_bits : virtual_bits;
    return u64(1) << bits;
}

void build_identity_maps(boot_info_page* page) {
    ident_map_limit = ident_map_reachable_end();
    prepare_params();
    choose_top_table();
    map_boot_ranges(page);
    ident_top_table = sev_finish_identity_maps(ident_top_table);
    hw_write_cr3(ident_top_table);
    snp_refuse_unsupported_features();
}

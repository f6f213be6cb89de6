// The stub's memory services: configuration tables, the memory map snapshot, page allocation
// below a limit and the randomised kernel allocation.
#include "efi_stub/efi_memory.h"

#include "boot/core/firmware_tables.h"
#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_services.h"

namespace {

constexpr u64 LIMIT_32BIT = 0xffffffff;

u64 pages_for(u64 size) { return size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0); }

// The highest address the firmware can hand out: 32-bit firmware stores its addresses in 32
// bits.
u64 firmware_address_limit() { return efi_firmware_address_limit(); }


// Makes the record ready for GetMemoryMap: all of the buffer is offered, and on 32-bit firmware,
// which writes only the low halves of the two UINTN outputs, their high halves read as 0.
void prepare_map_read(efi_memory_map_snapshot* map) {
    map->memory_map_size = map->buffer_size;
    if (!efi_firmware_is_64bit()) {
        map->descriptor_size &= LIMIT_32BIT;
        map->map_key &= LIMIT_32BIT;
    }
}

EFI_STATUS read_map_into(efi_memory_map_snapshot* map) {
    return efi_bs_get_memory_map(&map->memory_map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors),
                                 &map->map_key, &map->descriptor_size, &map->descriptor_version);
}

// ---- efi_random_alloc steps ------------------------------------------------------------

struct slot_request {
    u64 rounded_size;
    u64 alignment;
    u32 shift;
    u64 lowest_address;
    u64 highest_address;
};

bool is_allocation_candidate(const EFI_MEMORY_DESCRIPTOR& d) {
    if (d.Type != EfiConventionalMemory) return false;
    if (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
    if (efi_keep_soft_reserved() && (d.Attribute & EFI_MEMORY_SP)) return false;
    return true;
}

u64 first_slot_address(const EFI_MEMORY_DESCRIPTOR& d, const slot_request& request) {
    u64 start = d.PhysicalStart > request.lowest_address ? d.PhysicalStart : request.lowest_address;
    return align_up(start, request.alignment);
}

// Aligned places for the allocation that lie wholly inside the descriptor and the window.
// A descriptor of no pages, or one whose end would lie beyond 2^64, describes no memory the
// slots could be counted in (its last byte would wrap round).
bool describes_memory(const EFI_MEMORY_DESCRIPTOR& d) {
    if (d.NumberOfPages == 0) return false;
    // The bytes from PhysicalStart to the top of the address space are room + 1.
    u64 room = ~u64(0) - d.PhysicalStart;
    u64 pages_that_fit = room / EFI_PAGE_SIZE + (room % EFI_PAGE_SIZE == EFI_PAGE_SIZE - 1);
    return d.NumberOfPages <= pages_that_fit;
}

u64 count_slots(const EFI_MEMORY_DESCRIPTOR& d, const slot_request& request) {
    if (!is_allocation_candidate(d) || !describes_memory(d)) return 0;
    u64 region_end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - 1;
    if (region_end > request.highest_address) region_end = request.highest_address;
    if (region_end < request.rounded_size) return 0;
    u64 first = first_slot_address(d, request);
    // The alignment wrapped past 2^64 (from the descriptor's start or from a lowest address
    // near the top).
    if (first < d.PhysicalStart || first < request.lowest_address) return 0;
    u64 last = align_down(region_end - request.rounded_size + 1, request.alignment);
    if (last < first) return 0;
    return ((last - first) >> request.shift) + 1;
}

u32 log2_of(u64 power_of_two) {
    u32 shift = 0;
    while ((u64(1) << shift) < power_of_two) shift++;
    return shift;
}

}  // namespace

void* efi_lookup_config_table(const EFI_GUID& guid) {
    u64 table = config_table_lookup(u32(efi_config_table_count()), guid, [](u32 i, EFI_GUID* entry_guid) {
        return u64(reinterpret_cast<uptr>(efi_config_table_entry(i, entry_guid)));
    });
    return reinterpret_cast<void*>(uptr(table));
}

EFI_STATUS efi_read_memory_map(efi_memory_map_snapshot** map_out, bool install) {
    EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

    u64 probe_size = 0, probe_key = 0, probe_descriptor_size = 0;
    u32 probe_version = 0;
    if (efi_bs_get_memory_map(&probe_size, nullptr, &probe_key, &probe_descriptor_size, &probe_version) !=
        EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    u64 buffer_size = probe_size + EFI_MEMORY_MAP_SPARE_DESCRIPTORS * probe_descriptor_size;

    void* buffer = nullptr;
    EFI_STATUS status = efi_bs_allocate_pool(pool_type, sizeof(efi_memory_map_snapshot) + buffer_size, &buffer);
    if (status != EFI_SUCCESS) return status;
    auto* map = static_cast<efi_memory_map_snapshot*>(buffer);

    if (install) {
        status = efi_bs_install_configuration_table(MEMORY_MAP_TABLE_GUID, map);
        if (status != EFI_SUCCESS) {
            efi_bs_free_pool(map);
            return status;
        }
    }

    map->buffer_size = buffer_size;
    map->descriptor_size = 0;
    map->map_key = 0;
    prepare_map_read(map);
    status = read_map_into(map);
    if (status != EFI_SUCCESS) {
        if (install) (void)efi_bs_install_configuration_table(MEMORY_MAP_TABLE_GUID, nullptr);
        efi_bs_free_pool(map);
        return status;
    }
    *map_out = map;
    return EFI_SUCCESS;
}

EFI_STATUS efi_reread_memory_map(efi_memory_map_snapshot* map) {
    prepare_map_read(map);
    return read_map_into(map);
}

EFI_STATUS efi_allocate_pages_below(u64 size, u64* address, u64 highest_address) {
    u64 limit = highest_address < firmware_address_limit() ? highest_address : firmware_address_limit();
    // The last byte of the highest whole page at or below the limit; all ones stays all ones.
    u64 max_address = align_down(limit + 1, EFI_PAGE_SIZE) - 1;
    EFI_STATUS status = efi_bs_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &max_address);
    if (status == EFI_SUCCESS) *address = max_address;
    return status;
}

void efi_free_pages(u64 size, u64 address) {
    if (size == 0) return;
    (void)efi_bs_free_pages(address, pages_for(size));
}

EFI_STATUS efi_random_alloc(u64 size, u64 alignment, u64* address, u32 random, EFI_MEMORY_TYPE memory_type,
                            u64 lowest_address, u64 highest_address) {
    efi_memory_map_snapshot* map = nullptr;
    EFI_STATUS status = efi_read_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    slot_request request{};
    request.alignment = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
    request.shift = log2_of(request.alignment);
    request.lowest_address = lowest_address == 0 ? request.alignment : lowest_address;
    request.highest_address = highest_address;
    request.rounded_size = align_up(size, EFI_PAGE_SIZE);

    // First pass: the slot count of each descriptor, kept in VirtualStart of this private map.
    u64 count = efi_memory_map_count(*map);
    u64 total = 0, reliable_total = 0;
    for (u64 i = 0; i < count; i++) {
        EFI_MEMORY_DESCRIPTOR* d = efi_memory_map_descriptor(map, i);
        d->VirtualStart = count_slots(*d, request);
        total += d->VirtualStart;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += d->VirtualStart;
    }
    bool reliable_only = reliable_total != 0;
    if (reliable_only) total = reliable_total;

    // Second pass: walk to the chosen slot and ask for exactly that place.
    status = EFI_OUT_OF_RESOURCES;
    u64 target = (total * random) >> 32;
    for (u64 i = 0; total != 0 && i < count; i++) {
        EFI_MEMORY_DESCRIPTOR* d = efi_memory_map_descriptor(map, i);
        if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        if (target >= d->VirtualStart) {
            target -= d->VirtualStart;
            continue;
        }
        u64 chosen = first_slot_address(*d, request) + target * request.alignment;
        status = efi_bs_allocate_pages(AllocateAddress, memory_type, request.rounded_size / EFI_PAGE_SIZE, &chosen);
        if (status == EFI_SUCCESS) *address = chosen;
        break;
    }
    efi_bs_free_pool(map);
    return status;
}

// The stub's memory services while the boot services run: configuration-table lookup, the
// firmware memory map read into a record of the stub's own, page allocation below a limit,
// page freeing and the randomised allocation that places the kernel. Firmware statuses are
// passed back unchanged unless a function says otherwise.
#pragma once

#include "include/efi/kernel_tables.h"
#include "include/efi/tables.h"
#include "include/types.h"

// Descriptors of room added to every map buffer beyond the size the firmware first reports:
// the allocation of the buffer itself, and the table change that installs it, may split
// descriptors before the map is read into it.
constexpr u32 EFI_MEMORY_MAP_SPARE_DESCRIPTORS = 32;

// EFI_MEMORY_DESCRIPTOR.Attribute (UEFI 2.10, section 7.2): memory the platform may remove
// while the system runs; the kernel is never placed there.
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

// Descriptors in the map. A stride of 0 (no firmware reports it, but it would divide by zero)
// counts as an empty map.
inline u64 efi_memory_map_count(const efi_memory_map_snapshot& map) {
    return map.descriptor_size == 0 ? 0 : map.memory_map_size / map.descriptor_size;
}
inline EFI_MEMORY_DESCRIPTOR* efi_memory_map_descriptor(efi_memory_map_snapshot* map, u64 index) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors + index * map->descriptor_size);
}

// VendorTable of the first configuration table whose VendorGuid equals guid, or null. Reads
// the IA32 layout (20-byte entries, 32-bit pointers) on 32-bit firmware.
void* efi_lookup_config_table(const EFI_GUID& guid);

// Reads the firmware memory map into a new snapshot (pool memory of type EfiLoaderData, or
// EfiACPIReclaimMemory when install is set: then the snapshot is installed under
// MEMORY_MAP_TABLE_GUID before the map is read, so that the map already shows it). On success
// *map is the caller's to free (FreePool). A size probe that does not answer
// EFI_BUFFER_TOO_SMALL gives EFI_LOAD_ERROR; on every failure nothing stays allocated or
// installed.
[[nodiscard]] EFI_STATUS efi_read_memory_map(efi_memory_map_snapshot** map, bool install);

// Reads the map again into the same snapshot, with all of its buffer_size offered and nothing
// allocated (for a retry of ExitBootServices after the map changed).
[[nodiscard]] EFI_STATUS efi_reread_memory_map(efi_memory_map_snapshot* map);

// Allocates size bytes (rounded up to 4 KiB) of EfiLoaderData pages ending at or below
// highest_address (and below 4 GiB on 32-bit firmware). *address changes only on success.
[[nodiscard]] EFI_STATUS efi_allocate_pages_below(u64 size, u64* address, u64 highest_address);

// Frees the pages of an allocation of size bytes at address; size 0 frees nothing. The
// firmware's answer is not looked at.
void efi_free_pages(u64 size, u64 address);

// Allocates size bytes (rounded up to 4 KiB) of memory_type at a random alignment-aligned
// address within [lowest_address, highest_address], chosen evenly among every such slot of
// free memory (EfiConventionalMemory that is not hot-pluggable, nor soft-reserved while
// efi_keep_soft_reserved() holds), from the more-reliable memory alone when the map has any
// slot there. random picks the slot: 0 the first in map order, 0xffffffff the last. One
// allocation call is made at the chosen slot; its failure is not retried elsewhere. No slot:
// EFI_OUT_OF_RESOURCES. alignment is a power of two; below 4096 it counts as 4096; a
// lowest_address of 0 counts as the alignment.
[[nodiscard]] EFI_STATUS efi_random_alloc(u64 size, u64 alignment, u64* address, u32 random,
                                          EFI_MEMORY_TYPE memory_type, u64 lowest_address, u64 highest_address);

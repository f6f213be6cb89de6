// Creation of the unaccepted-memory table. The table is pool memory of type EfiACPIReclaimMemory
// and stays installed for the kernel, which finds in it what is still unaccepted.
#include "efi_stub/efi_unaccepted.h"

#include "boot/coco/accept.h"
#include "boot/core/string.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_services.h"

namespace {

// An installed table is reused; otherwise one pass over the memory map finds the lowest and
// highest unaccepted addresses, and a zeroed bitmap sized for that window is installed with the
// firmware. active_unaccepted_table holds the result, and a new table is published there only once
// installation has succeeded.
constexpr u64 UNIT_MASK = UNACCEPTED_UNIT_BYTES - 1;
// One bitmap byte covers eight 2 MiB units.
constexpr u32 BYTE_SPAN_SHIFT = 24;
constexpr u64 BYTE_SPAN = u64(1) << BYTE_SPAN_SHIFT;

}  // namespace

EFI_STATUS efi_unaccepted_table_create(u32 count, efi_memory_map_snapshot* map) {
    active_unaccepted_table = static_cast<unaccepted_memory_table*>(efi_lookup_config_table(UNACCEPTED_MEMORY_TABLE_GUID));
    if (active_unaccepted_table) {
        if (active_unaccepted_table->version == UNACCEPTED_MEMORY_TABLE_VERSION) return EFI_SUCCESS;
        efi_log(EFI_LOG_ERR "ERROR: Unknown version of unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }

    // One window spans all unaccepted ranges, so gaps between them get bits too; high still 0
    // after the loop means no descriptor matched.
    u64 low = ~u64(0), high = 0;
    for (u32 i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR* d = efi_memory_map_descriptor(map, i);
        if (d->Type != EfiUnacceptedMemoryType) continue;
        u64 end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
        if (d->PhysicalStart < low) low = d->PhysicalStart;
        if (end > high) high = end;
    }
    if (high == 0) return EFI_SUCCESS;

    u64 base = low & ~UNIT_MASK;
    // Index of the byte holding the last unit, plus one. For low 0x100300000 and high 0x102500000,
    // base is 0x100200000 and the sum 0x33fffff, giving 3 bytes for 18 units.
    u64 bitmap_bytes = (((high - 1) | UNIT_MASK) - base + BYTE_SPAN) >> BYTE_SPAN_SHIFT;

    void* buffer = nullptr;  // 32-bit firmware writes only the low half
    EFI_STATUS status =
        efi_bs_allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_bytes, &buffer);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    auto* table = static_cast<unaccepted_memory_table*>(buffer);
    table->version = UNACCEPTED_MEMORY_TABLE_VERSION;
    table->unit_bytes = UNACCEPTED_UNIT_BYTES;
    table->base_address = base;
    table->bitmap_bytes = bitmap_bytes;
    // Pool memory arrives with undefined contents, and a stray set bit would record a unit nobody
    // marked.
    memset(table->bitmap, 0, bitmap_bytes);

    status = efi_bs_install_configuration_table(UNACCEPTED_MEMORY_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        // active_unaccepted_table is still null here, so freeing leaves no dangling pointer.
        efi_bs_free_pool(table);
        efi_log(EFI_LOG_ERR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    active_unaccepted_table = table;
    return EFI_SUCCESS;
}

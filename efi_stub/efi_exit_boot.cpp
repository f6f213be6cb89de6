// exit_boot: leaving the boot services with one retry, the firmware hand-off block and the
// conversion of the final memory map into the boot information page's memory table.
#include "efi_stub/efi_exit_boot.h"

#include "boot/coco/accept.h"
#include "boot/hw/hw.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_pci.h"
#include "efi_stub/efi_services.h"
#include "efi_stub/efi_unaccepted.h"

namespace {

constexpr u64 E820_RECORD_BYTES = sizeof(e820_record);
constexpr u32 NO_RECORD = 0;  // EFI types above EfiUnacceptedMemoryType

// e820_record type of each EFI memory type; RAM-like types become RANGE_SPECIFIC_PURPOSE
// instead when soft-reserved (memory_record_type).
constexpr u32 E820_TYPE_OF_EFI_TYPE[EfiMaxMemoryType] = {
    /* EfiReservedMemoryType      */ AddressRangeReserved,
    /* EfiLoaderCode              */ AddressRangeMemory,
    /* EfiLoaderData              */ AddressRangeMemory,
    /* EfiBootServicesCode        */ AddressRangeMemory,
    /* EfiBootServicesData        */ AddressRangeMemory,
    /* EfiRuntimeServicesCode     */ AddressRangeReserved,
    /* EfiRuntimeServicesData     */ AddressRangeReserved,
    /* EfiConventionalMemory      */ AddressRangeMemory,
    /* EfiUnusableMemory          */ AddressRangeUnusable,
    /* EfiACPIReclaimMemory       */ AddressRangeACPI,
    /* EfiACPIMemoryNVS           */ AddressRangeNVS,
    /* EfiMemoryMappedIO          */ AddressRangeReserved,
    /* EfiMemoryMappedIOPortSpace */ AddressRangeReserved,
    /* EfiPalCode                 */ AddressRangeReserved,
    /* EfiPersistentMemory        */ AddressRangePersistentMemory,
    /* EfiUnacceptedMemoryType    */ AddressRangeMemory,
};

// The types that the kernel may use as RAM once the boot services are gone, and that the
// firmware may mark soft-reserved (EFI_MEMORY_SP).
bool is_soft_reservable(u32 type) {
    return type == EfiLoaderCode || type == EfiLoaderData || type == EfiBootServicesCode ||
           type == EfiBootServicesData || type == EfiConventionalMemory;
}

u32 memory_record_type(const EFI_MEMORY_DESCRIPTOR& d) {
    if (d.Type >= EfiMaxMemoryType) return NO_RECORD;
    if (is_soft_reservable(d.Type) && efi_keep_soft_reserved() && (d.Attribute & EFI_MEMORY_SP))
        return RANGE_SPECIFIC_PURPOSE;
    return E820_TYPE_OF_EFI_TYPE[d.Type];
}

// Room for the records that the page's table cannot hold, sized for the map just read plus
// the spare descriptors that the final map may have gained.
EFI_STATUS allocate_memory_table_extension(u64 descriptor_count, boot_data_node** extension, u64* bytes) {
    *extension = nullptr;
    *bytes = 0;
    if (descriptor_count <= MEMORY_TABLE_EXTENSION_THRESHOLD) return EFI_SUCCESS;
    u64 size = (descriptor_count - MEMORY_TABLE_EXTENSION_THRESHOLD) * E820_RECORD_BYTES + sizeof(boot_data_node);
    void* buffer = nullptr;
    EFI_STATUS status = efi_bs_allocate_pool(EfiLoaderData, size, &buffer);
    if (status != EFI_SUCCESS) return status;
    *extension = static_cast<boot_data_node*>(buffer);
    *bytes = size;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS efi_record_memory_map(efi_memory_map_snapshot* map, exit_boot_context* context) {
    firmware_handoff* handoff = context->handoff;
    u64 system_table = reinterpret_cast<uptr>(efi_system_table);
    u64 descriptors = reinterpret_cast<uptr>(map->descriptors);
    handoff->firmware_signature = efi_firmware_is_64bit() ? FIRMWARE_SIGNATURE_64 : FIRMWARE_SIGNATURE_32;
    handoff->system_table_low = u32(system_table);
    handoff->system_table_high = u32(system_table >> 32);
    handoff->map_descriptor_size = u32(map->descriptor_size);
    handoff->map_descriptor_version = map->descriptor_version;
    handoff->memory_map_low = u32(descriptors);
    handoff->memory_map_high = u32(descriptors >> 32);
    handoff->memory_map_bytes = u32(map->memory_map_size);
    return EFI_SUCCESS;
}

EFI_STATUS efi_leave_boot_services(EFI_HANDLE image_handle, exit_boot_context* context,
                                   efi_exit_boot_callback callback) {
    if (efi_disable_pci_dma) efi_disable_pci_bus_mastering();

    efi_memory_map_snapshot* map = nullptr;
    EFI_STATUS status = efi_read_memory_map(&map, true);
    if (status != EFI_SUCCESS) return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        (void)efi_bs_install_configuration_table(MEMORY_MAP_TABLE_GUID, nullptr);
        efi_bs_free_pool(map);
        return status;
    }

    // From the first ExitBootServices call on, the firmware may have torn its boot services
    // down, whatever the call answered: only GetMemoryMap and ExitBootServices may follow, and a
    // failure can no longer be reported through the firmware.
    status = efi_bs_exit_boot_services(image_handle, map->map_key);
    if (status == EFI_SUCCESS) return EFI_SUCCESS;
    if (status != EFI_INVALID_PARAMETER) efi_halt_after_exit_boot_services();

    // The map changed between the read and the call (an event allocated or freed memory):
    // read it once more into the same snapshot, which must not allocate anything itself.
    if (efi_reread_memory_map(map) != EFI_SUCCESS) efi_halt_after_exit_boot_services();
    if (callback(map, context) != EFI_SUCCESS) efi_halt_after_exit_boot_services();
    if (efi_bs_exit_boot_services(image_handle, map->map_key) != EFI_SUCCESS) efi_halt_after_exit_boot_services();
    return EFI_SUCCESS;
}

void efi_halt_after_exit_boot_services() { hw_halt_forever(); }

namespace {

// The conversion's walk over the map that the hand-off block names: contiguous ranges of one
// record type merge, the first MEMORY_TABLE_CAPACITY records go into the page's table and the
// rest into the extension, which must have room for every descriptor still to come once the
// page's table is full. With write false it only checks that the records fit (nothing is
// written, no memory is accepted), so the conversion after ExitBootServices is known to
// succeed before that call is made. EFI_BUFFER_TOO_SMALL when they do not fit.
EFI_STATUS walk_memory_table(boot_info_page* boot_info, boot_data_node* extension, u64 extension_bytes, bool write,
                             u32* record_count) {
    const firmware_handoff& handoff = boot_info->firmware;
    u32 stride = handoff.map_descriptor_size;
    u32 n = stride == 0 ? 0 : handoff.memory_map_bytes / stride;
    u64 descriptors = u64(handoff.memory_map_high) << 32 | handoff.memory_map_low;

    u32 records = 0;
    e820_record last{};
    e820_record* previous = nullptr;  // the slot of last, when writing
    e820_record* destination = &boot_info->memory_table[0];
    for (u32 i = 0; i < n; i++) {
        const auto* d = phys_as<const EFI_MEMORY_DESCRIPTOR>(descriptors + u64(i) * stride);
        u32 type = memory_record_type(*d);
        if (type == NO_RECORD) continue;
        u64 size = d->NumberOfPages * EFI_PAGE_SIZE;
        // Unaccepted memory is reported as RAM: what the bitmap cannot record is accepted now,
        // the rest is marked for the kernel.
        if (write && d->Type == EfiUnacceptedMemoryType)
            efi_defer_range_acceptance(d->PhysicalStart, d->PhysicalStart + size);

        if (records != 0 && last.type == type && last.start + last.size == d->PhysicalStart) {
            last.size += size;
            if (write) previous->size = last.size;
            continue;
        }
        if (records == MEMORY_TABLE_CAPACITY) {
            if (!extension || extension_bytes < u64(n - i) * E820_RECORD_BYTES + sizeof(boot_data_node))
                return EFI_BUFFER_TOO_SMALL;
            destination = reinterpret_cast<e820_record*>(extension->data);
        }
        last = e820_record{d->PhysicalStart, size, type};
        if (write) {
            *destination = last;
            previous = destination;
        }
        records++;
        destination++;
    }
    *record_count = records;
    return EFI_SUCCESS;
}

// The callback exit_boot leaves the boot services with: the hand-off block is filled from the
// map about to be handed over, and the memory table is checked to hold it.
EFI_STATUS record_and_check_memory_map(efi_memory_map_snapshot* map, exit_boot_context* context) {
    (void)efi_record_memory_map(map, context);
    u32 records = 0;
    return walk_memory_table(context->boot_info, context->extension, context->extension_bytes, false, &records);
}

}  // namespace

EFI_STATUS efi_build_memory_table(boot_info_page* boot_info, boot_data_node* extension, u64 extension_bytes) {
    boot_info->extended_memory_kib = EFI_EXTENDED_MEMORY_KIB;
    u32 records = 0;
    EFI_STATUS status = walk_memory_table(boot_info, extension, extension_bytes, true, &records);
    if (status != EFI_SUCCESS) return status;

    if (records > MEMORY_TABLE_CAPACITY) {
        extension->next = 0;
        extension->type = NODE_MEMORY_TABLE_EXTENSION;
        extension->length = u32((records - MEMORY_TABLE_CAPACITY) * E820_RECORD_BYTES);
        boot_data_append(boot_info, reinterpret_cast<uptr>(extension));
        records = MEMORY_TABLE_CAPACITY;
    }
    boot_info->memory_table_count = u8(records);
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot(EFI_HANDLE image_handle, boot_info_page* boot_info) {
    efi_memory_map_snapshot* map = nullptr;
    EFI_STATUS status = efi_read_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    boot_data_node* extension = nullptr;
    u64 extension_bytes = 0;
    status = allocate_memory_table_extension(efi_memory_map_count(*map), &extension, &extension_bytes);
    if (status != EFI_SUCCESS) {
        efi_bs_free_pool(map);
        return status;
    }

    status = efi_unaccepted_table_create(u32(efi_memory_map_count(*map)), map);
    efi_bs_free_pool(map);
    if (status == EFI_SUCCESS) {
        exit_boot_context context{boot_info, &boot_info->firmware, extension, extension_bytes};
        status = efi_leave_boot_services(image_handle, &context, record_and_check_memory_map);
    }
    // Still in the boot services: the extension is given back with the failure.
    if (status != EFI_SUCCESS) {
        if (extension) efi_bs_free_pool(extension);
        return status;
    }

    // The walk was checked on this very map before ExitBootServices: the conversion cannot run
    // out of room, and would have nobody to report to if it did.
    if (efi_build_memory_table(boot_info, extension, extension_bytes) != EFI_SUCCESS)
        efi_halt_after_exit_boot_services();
    return EFI_SUCCESS;
}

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

    status = efi_bs_exit_boot_services(image_handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed between the read and the call (an event allocated or freed memory):
    // read it once more into the same snapshot, which must not allocate anything itself.
    status = efi_reread_memory_map(map);
    if (status != EFI_SUCCESS) return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;
    return efi_bs_exit_boot_services(image_handle, map->map_key);
}

EFI_STATUS efi_build_memory_table(boot_info_page* boot_info, boot_data_node* extension, u64 extension_bytes) {
    boot_info->extended_memory_kib = EFI_EXTENDED_MEMORY_KIB;

    const firmware_handoff& handoff = boot_info->firmware;
    u32 stride = handoff.map_descriptor_size;
    u32 n = stride == 0 ? 0 : handoff.memory_map_bytes / stride;
    u64 descriptors = u64(handoff.memory_map_high) << 32 | handoff.memory_map_low;

    u32 records = 0;
    e820_record* previous = nullptr;
    e820_record* destination = &boot_info->memory_table[0];
    for (u32 i = 0; i < n; i++) {
        const auto* d = phys_as<const EFI_MEMORY_DESCRIPTOR>(descriptors + u64(i) * stride);
        u32 type = memory_record_type(*d);
        if (type == NO_RECORD) continue;
        u64 size = d->NumberOfPages * EFI_PAGE_SIZE;
        // Unaccepted memory is reported as RAM: what the bitmap cannot record is accepted now,
        // the rest is marked for the kernel.
        if (d->Type == EfiUnacceptedMemoryType) efi_defer_range_acceptance(d->PhysicalStart, d->PhysicalStart + size);

        if (previous && previous->type == type && previous->start + previous->size == d->PhysicalStart) {
            previous->size += size;
            continue;
        }
        if (records == MEMORY_TABLE_CAPACITY) {
            if (!extension || extension_bytes < u64(n - i) * E820_RECORD_BYTES + sizeof(boot_data_node))
                return EFI_BUFFER_TOO_SMALL;
            destination = reinterpret_cast<e820_record*>(extension->data);
        }
        *destination = e820_record{d->PhysicalStart, size, type};
        previous = destination;
        records++;
        destination++;
    }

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
    if (status != EFI_SUCCESS) return status;

    exit_boot_context context{boot_info, &boot_info->firmware};
    status = efi_leave_boot_services(image_handle, &context, efi_record_memory_map);
    if (status != EFI_SUCCESS) return status;

    return efi_build_memory_table(boot_info, extension, extension_bytes);
}

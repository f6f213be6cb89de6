// SMBIOS lookups and the Apple firmware steps.
#include "efi_stub/efi_smbios_apple.h"

#include "boot/core/string.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_services.h"

const char apple_set_os_models[APPLE_SET_OS_MODEL_COUNT][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

namespace {

// The handle GetNext starts the search from: the reserved one means "from the first record".
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_START = SMBIOS_HANDLE_PI_RESERVED;

}  // namespace

const EFI_SMBIOS_TABLE_HEADER* efi_smbios_find_record(u8 type) {
    void* interface = nullptr;
    if (efi_bs_locate_protocol(EFI_SMBIOS_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) return nullptr;
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_START;
    EFI_SMBIOS_TYPE filter = type;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    if (efi_smbios_get_next(static_cast<EFI_SMBIOS_PROTOCOL*>(interface), &handle, &filter, &record, nullptr) !=
        EFI_SUCCESS)
        return nullptr;
    return record;
}

const char* efi_smbios_string(const EFI_SMBIOS_TABLE_HEADER* record, const u8* number) {
    if (!record || *number == 0) return nullptr;
    const char* p = reinterpret_cast<const char*>(record) + record->Length;
    for (u32 i = 1; i < *number; i++) {
        u64 length = strlen(p);
        if (length == 0) return nullptr;  // the empty string ends the set
        p += length + 1;
    }
    // A number one past the last string lands on the set's terminating empty string: that
    // names no string either.
    return *p ? p : nullptr;
}

namespace {

apple_properties_protocol* locate_apple_properties() {
    void* interface = nullptr;
    if (efi_bs_locate_protocol(APPLE_DEVICE_PROPERTIES_GUID, nullptr, &interface) != EFI_SUCCESS) return nullptr;
    return static_cast<apple_properties_protocol*>(interface);
}

}  // namespace

void efi_retrieve_apple_properties(boot_info_page* page) {
    apple_properties_protocol* properties = locate_apple_properties();
    if (!properties) return;
    if (efi_apple_properties_version(properties) != APPLE_PROPERTIES_VERSION) {
        efi_log(EFI_LOG_ERR "ERROR: Unsupported properties proto version\n");
        return;
    }
    u32 size = 0;
    (void)efi_apple_properties_get_all(properties, nullptr, &size);
    if (size == 0) return;
    // The properties may grow between the calls: the copy is retried until it fits.
    boot_data_node* node;
    u32 allocated;
    EFI_STATUS status;
    do {
        void* memory = nullptr;
        if (efi_bs_allocate_pool(EfiLoaderData, u64(size) + sizeof(boot_data_node), &memory) != EFI_SUCCESS) {
            efi_log(EFI_LOG_ERR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        node = static_cast<boot_data_node*>(memory);
        allocated = size;
        status = efi_apple_properties_get_all(properties, node->data, &size);
        if (status == EFI_BUFFER_TOO_SMALL) (void)efi_bs_free_pool(node);
    } while (status == EFI_BUFFER_TOO_SMALL);
    node->next = 0;
    node->type = NODE_APPLE_PROPERTIES;
    // A failing call may report more than it was given room for; the node never claims bytes
    // beyond its allocation.
    node->length = size <= allocated ? size : allocated;
    boot_data_append(page, u64(reinterpret_cast<uptr>(node)));
}

void efi_apple_set_os_quirk() {
    const EFI_SMBIOS_TABLE_HEADER* record = efi_smbios_find_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (!record) return;
    const u8* number = reinterpret_cast<const u8*>(record) + SMBIOS_SYSTEM_PRODUCT_NAME_OFFSET;
    const char* name = efi_smbios_string(record, number);
    if (!name) return;
    bool listed = false;
    for (const char* model : apple_set_os_models)
        if (strcmp(name, model) == 0) listed = true;
    if (!listed) return;
    void* interface = nullptr;
    if (efi_bs_locate_protocol(APPLE_SET_OS_GUID, nullptr, &interface) != EFI_SUCCESS) return;
    auto* set_os = static_cast<apple_set_os_protocol*>(interface);
    if (efi_apple_set_os_version_word(set_os) >= 2 && efi_apple_set_os_vendor(set_os, "Apple Inc.") != EFI_SUCCESS)
        efi_log(EFI_LOG_ERR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (efi_apple_set_os_version_word(set_os) >= 1 && efi_apple_set_os_version(set_os, "Mac OS X 10.9") != EFI_SUCCESS)
        efi_log(EFI_LOG_ERR "ERROR: Failed to set OS version via apple_set_os\n");
}

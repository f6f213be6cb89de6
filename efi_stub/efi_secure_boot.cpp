// Secure Boot state and memory-overwrite request (efi_secure_boot.h).
#include "efi_stub/efi_secure_boot.h"

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_services.h"
#include "include/boot_info.h"

namespace {

// The shim loader's run-time copy of its "validation disabled" state; only a volatile copy
// (one the shim made in this boot) is believed.
constexpr CHAR16 MOK_SB_STATE_NAME[] = u"MokSBStateRT";
constexpr u8 MOK_SB_STATE_VALIDATION_DISABLED = 1;

constexpr CHAR16 MEMORY_OVERWRITE_NAME[] = u"MemoryOverwriteRequestControl";
constexpr u8 MEMORY_OVERWRITE_CLEAR = 1;  // clear memory on the next boot after a reset
constexpr u32 MEMORY_OVERWRITE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// One byte-sized variable into *value; the status of the read.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, u32* attributes, u8* value) {
    u64 size = sizeof *value;
    return efi_get_variable(name, vendor, attributes, &size, value);
}

// Whether the shim loader says it runs with validation disabled.
bool shim_validation_disabled() {
    u8 state = 0;
    u32 attributes = 0;
    if (read_byte_variable(MOK_SB_STATE_NAME, SHIM_LOCK_GUID, &attributes, &state) != EFI_SUCCESS) return false;
    return !(attributes & EFI_VARIABLE_NON_VOLATILE) && state == MOK_SB_STATE_VALIDATION_DISABLED;
}

}  // namespace

EFI_STATUS efi_get_variable(const CHAR16* name, const EFI_GUID& vendor, u32* attributes, u64* data_size, void* data) {
    return efi_rt_get_variable(name, vendor, attributes, data_size, data);
}

u8 efi_secure_boot_state() {
    u8 secure_boot = 0;
    EFI_STATUS status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }
    u8 setup_mode = 0;  // stays 0 when the read fails
    (void)read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;
    if (shim_validation_disabled()) return SECURE_BOOT_DISABLED;
    efi_log(EFI_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

void efi_request_memory_overwrite() {
    u64 size = 0;
    EFI_STATUS status = efi_get_variable(MEMORY_OVERWRITE_NAME, MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr);
    if (status == EFI_NOT_FOUND) return;  // the platform does not offer the request
    u8 value = MEMORY_OVERWRITE_CLEAR;
    (void)efi_rt_set_variable(MEMORY_OVERWRITE_NAME, MEMORY_ONLY_RESET_CONTROL_GUID, MEMORY_OVERWRITE_ATTRIBUTES,
                              sizeof value, &value);
}

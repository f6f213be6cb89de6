// The Secure Boot state the kernel is told about, and the memory-overwrite request that asks
// the firmware to clear memory after a reset without an orderly shutdown. Both come from UEFI
// variables; no failure here stops the boot.
#pragma once

#include "include/efi/base.h"
#include "include/types.h"

// One GetVariable call (attributes may be null).
EFI_STATUS efi_get_variable(const CHAR16* name, const EFI_GUID& vendor, u32* attributes, u64* data_size, void* data);

// SECURE_BOOT_DISABLED, SECURE_BOOT_ENABLED or, when "SecureBoot" cannot be read for a reason
// other than its absence, SECURE_BOOT_UNKNOWN (include/boot_info.h). At most one message.
u8 efi_secure_boot_state();

// Sets "MemoryOverwriteRequestControl" to 1 when the platform has that variable.
void efi_request_memory_overwrite();

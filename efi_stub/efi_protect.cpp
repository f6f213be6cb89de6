// Kernel memory protection through the memory-attribute protocol or the DXE services table.
#include "efi_stub/efi_protect.h"

#include "efi_stub/efi_console.h"
#include "efi_stub/efi_services.h"

namespace {

constexpr u64 PROTECT_GRANULE = SZ_4K;

EFI_STATUS protect_with_attribute_protocol(u64 base, u64 length) {
    EFI_STATUS status = efi_memattr_set(efi_memory_attribute, base, length, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
        return status;
    }
    status = efi_memattr_clear(efi_memory_attribute, base, length, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    return EFI_SUCCESS;
}

// Walks the memory-space descriptors from the unaligned start to the unaligned end; each
// set-back is limited to the page-widened range [base, end). Failures end the walk quietly
// (a descriptor that cannot be read) or with a warning; neither fails the caller.
void unprotect_with_dxe_services(u64 start, u64 size, u64 base, u64 end) {
    for (u64 a = start; a < start + size;) {
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
        if (efi_dxe_get_memory_space_descriptor(a, &descriptor) != EFI_SUCCESS) return;
        u64 next = descriptor.BaseAddress + descriptor.Length;
        if (descriptor.GcdMemoryType == EfiGcdMemoryTypeSystemMemory &&
            (descriptor.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            u64 s = descriptor.BaseAddress > base ? descriptor.BaseAddress : base;
            u64 e = next < end ? next : end;
            EFI_STATUS status = efi_dxe_set_memory_space_attributes(s, e - s, EFI_MEMORY_WB);
            if (status != EFI_SUCCESS) {
                efi_log(EFI_LOG_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", s, e, status);
                return;
            }
        }
        // A descriptor that does not reach past a would repeat forever.
        if (next <= a) return;
        a = next;
    }
}

}  // namespace

EFI_STATUS efi_protect_code_range(u64 start, u64 size) {
    u64 base = align_down(start, PROTECT_GRANULE);
    u64 end = align_up(start + size, PROTECT_GRANULE);
    if (efi_memory_attribute) return protect_with_attribute_protocol(base, end - base);
    if (efi_dxe_services) unprotect_with_dxe_services(start, size, base, end);
    return EFI_SUCCESS;
}

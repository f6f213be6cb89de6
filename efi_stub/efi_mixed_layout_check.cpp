// Compile-time agreement of the mixed-mode assembly's layouts with the C++ records.
#include "efi_stub/efi_mixed_layout.h"

#include "efi_stub/efi_services.h"
#include "include/boot_info.h"
#include "include/long_mode_abi.h"

namespace {

// efi_firmware32_context as efi_mixed.S lays it out.
struct efi_firmware32_context_layout {
    // Byte arrays keep each 10-byte slot free of padding: a u32 base declared after a u16 limit
    // would move to offset 4. The fields then fall naturally at 10, 20, 22, 24 and so on, without
    // a packed attribute.
    u8 gdt_descriptor[10];
    u8 idt_descriptor[10];
    u16 code_selector;
    u16 data_selector;
    u32 stack_pointer;
    u32 image_handle;
    u32 system_table;
    u32 boot_info_address;
};
static_assert(offsetof(efi_firmware32_context_layout, idt_descriptor) == FW32_IDT_DESCRIPTOR);
static_assert(offsetof(efi_firmware32_context_layout, code_selector) == FW32_CODE_SELECTOR);
static_assert(offsetof(efi_firmware32_context_layout, data_selector) == FW32_DATA_SELECTOR);
static_assert(offsetof(efi_firmware32_context_layout, stack_pointer) == FW32_STACK_POINTER);
static_assert(offsetof(efi_firmware32_context_layout, image_handle) == FW32_IMAGE_HANDLE);
static_assert(offsetof(efi_firmware32_context_layout, system_table) == FW32_SYSTEM_TABLE);
static_assert(offsetof(efi_firmware32_context_layout, boot_info_address) == FW32_BOOT_INFO_ADDRESS);
// Catches a field appended after boot_info_address, which the offset checks would miss: 36 + 4 =
// 40.
static_assert(sizeof(efi_firmware32_context_layout) == FW32_CONTEXT_BYTES);

static_assert(sizeof(efi_arguments32) == CALL32_ARGUMENT_BYTES);
// In 64-bit mode SGDT and SIDT each store 10 bytes, a 2-byte limit and an 8-byte base, so the GDTR
// image ends at 42, below 48.
static_assert(CALL32_STUB_GDTR >= CALL32_ARGUMENT_BYTES && CALL32_STUB_IDTR >= CALL32_STUB_GDTR + 10);
static_assert(CALL32_FRAME_BYTES >= CALL32_STUB_IDTR + 10 && CALL32_FRAME_BYTES % 16 == 0);

static_assert(FW32_TEMPORARY_PAGE_BYTES == sizeof(boot_info_page));
static_assert(BOOT_INFO_UNPACK_AREA_SIZE + 4 <= FW32_TEMPORARY_PAGE_BYTES);
// The error flag must move from bit 31 to bit 63, leaving code 3 in the low bits.
static_assert(efi_widen_status32(EFI_UNSUPPORTED_32) == EFI_UNSUPPORTED);

}  // namespace

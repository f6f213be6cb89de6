// The stub's 64-bit starts (see efi_entry.h).
#include "efi_stub/efi_entry.h"

#include "boot/core/string.h"
#include "boot/hw/hw.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_main.h"
#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_services.h"
#include "include/image_layout.h"
#include "include/loader_header.h"

namespace {

constexpr u64 BOOT_INFO_BYTES = sizeof(boot_info_page);
// The boot information page may lie anywhere the firmware's width can reach.
constexpr u64 ANY_ADDRESS = ~u64(0);

// The fields a page of the stub's own carries; every other byte stays 0 (no loader header
// field is copied from the image).
void fill_stub_page(boot_info_page* page) {
    memset(page, 0, BOOT_INFO_BYTES);
    page->hdr.loader_kind = LOADER_KIND_EFI_STUB;
    page->hdr.passthrough_1f2 = 1;
    page->hdr.video_mode_request = VIDEO_REQUEST_STANDARD;
    page->hdr.initrd_address_limit = INITRD_ADDRESS_LIMIT;
}

// What every report needs, written afresh by the 64-bit handover start: a loader that copies
// the image as a file (OVMF's own loader among them) may have copied it short, and the
// initialised data it lost would otherwise silence the console (a threshold of 0) or send every
// firmware call down the 32-bit route (a width of 0). The PE entry needs neither: the
// firmware's image loader places every section or refuses the image, and on 32-bit firmware
// the mixed-mode entry has set the width already.
void settle_reporting_state() {
    firmware_is_64bit = 1;
    efi_log_threshold = EFI_LOG_THRESHOLD_DEFAULT;
}

}  // namespace

void efi_application_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
    efi_system_table = system_table;
    if (efi_system_table_header().Signature != EFI_SYSTEM_TABLE_SIGNATURE) efi_exit(image, EFI_INVALID_PARAMETER);

    efi_loaded_image = nullptr;
    EFI_STATUS status = efi_bs_handle_protocol(image, EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                               reinterpret_cast<void**>(&efi_loaded_image));
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_exit(image, status);
    }

    u64 page_address = 0;
    status = efi_allocate_pages_below(BOOT_INFO_BYTES, &page_address, ANY_ADDRESS);
    if (status != EFI_SUCCESS) efi_exit(image, status);
    auto* page = phys_as<boot_info_page>(page_address);
    fill_stub_page(page);
    efi_start_owned = {};
    efi_start_owned.page_address = page_address;
    efi_start_owned.page_bytes = BOOT_INFO_BYTES;

    int cmdline_length = 0;
    char* cmdline = efi_convert_cmdline(efi_loaded_image, &cmdline_length);
    if (!cmdline) {
        efi_release_start_allocations();
        efi_exit(image, EFI_OUT_OF_RESOURCES);
    }
    efi_start_owned.cmdline = cmdline;
    u64 cmdline_address = reinterpret_cast<uptr>(cmdline);
    page->hdr.cmdline_address = u32(cmdline_address);
    page->cmdline_address_high = u32(cmdline_address >> 32);

    efi_stub_entry(image, system_table, page);
}

void efi_handover_start(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, boot_info_page* page) {
    // The whole zero-initialised data, stub globals and the unpacker's state alike; the
    // loader's page is left as it is.
    memset(image_zero_start, 0, size_t(image_zero_end - image_zero_start));
    settle_reporting_state();
    efi_stub_entry(image, system_table, page);
}

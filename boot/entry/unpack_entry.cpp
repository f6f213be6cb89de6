// The unpack entry of the legacy paths: between the relocated entry code and the kernel proper.
// It brings up the unpacker's runtime, has the kernel placed, checks the placement, accepts the
// destination when the firmware left memory unaccepted, unpacks the payload and returns the
// address at which the kernel proper is entered.
#include "boot/entry/unpack_entry.h"

#include "boot/coco/accept.h"
#include "boot/coco/tdx.h"
#include "boot/core/cmdline.h"
#include "boot/core/console.h"
#include "boot/core/unpack.h"
#include "boot/placement/acpi.h"
#include "boot/placement/idt.h"
#include "boot/placement/kaslr.h"
#include "boot/placement/placement_check.h"
#include "include/boot_info.h"
#include "include/loader_header.h"
#include "include/x86.h"

namespace {

// sanitise_boot_info's work page.
boot_info_page sanitise_scratch;

// The first "mem_encrypt=on" requests memory encryption when it comes after the first
// "mem_encrypt=off" (or there is none). Both lookups answer 1 + the offset of the first match
// (0 when absent, -1 without a command line), so a later "on" compares greater. The flag is only
// ever set here: the loader's own request stands otherwise.
void note_memory_encryption_request(boot_info_page* page) {
    int on = cmdline_has_option("mem_encrypt=on");
    int off = cmdline_has_option("mem_encrypt=off");
    if (on > off) page->hdr.extended_loader_flags |= EXT_FLAG_MEM_ENCRYPT;
}

void screen_from_page(const boot_info_page* page) {
    const screen_description& s = page->screen;
    if (s.video_mode == VIDEO_MODE_MONOCHROME) {
        console.screen_memory = VGA_MONO_TEXT_MEMORY;
        console.crt_index_port = VGA_MONO_CRT_INDEX_PORT;
    } else {
        console.screen_memory = VGA_COLOUR_TEXT_MEMORY;
        console.crt_index_port = VGA_COLOUR_CRT_INDEX_PORT;
    }
    console.screen_lines = s.text_lines;
    console.screen_columns = s.text_columns;
}

void report_ignored_nmis() {
    if (ignored_nmi_count == 0) return;
    boot_print("Spurious early NMIs ignored: ");
    boot_print_number(u64(i64(ignored_nmi_count)), 10, 1);
    boot_print("\n");
}

}  // namespace

void unpack_console_setup(boot_info_page* page) {
    active_boot_info = page;
    sanitise_boot_info(page, &sanitise_scratch);
    screen_from_page(page);
    port_io_install_defaults();
    tdx_guest_probe();
    serial_console_setup();
}

u64 unpack_kernel(boot_info_page* page, u64 output) {
    page->hdr.loader_flags &= u8(~LOADER_FLAG_RANDOMISED);
    active_boot_info = page;
    u64 virtual_base = KERNEL_LOAD_ADDRESS;

    note_memory_encryption_request(page);
    unpack_console_setup(page);
    page->rsdp_physical_address = acpi_locate_rsdp(page);
    unpack_heap_setup();

    u64 buffer_size = kernel_buffer_size(payload_unpacked_size);
    kaslr_place_kernel(page, reinterpret_cast<uptr>(payload_data), &output, buffer_size, &virtual_base);
    check_kernel_placement(output, virtual_base, buffer_size, reinterpret_cast<uptr>(unpack_heap_storage));

    if (unaccepted_table_locate(page)) accept_pending_range(output, buffer_size);
    u64 entry_offset = unpack_payload(output, virtual_base, boot_fatal);
    boot_idt_teardown();
    report_ignored_nmis();
    return output + entry_offset;
}

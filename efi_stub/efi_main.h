// The stub's main routine: every firmware start of the image passes through efi_stub_entry,
// which checks the firmware, reads the options, places and unpacks the kernel, gathers what
// the firmware offers, leaves the boot services and jumps into the kernel.
#pragma once

#include "include/boot_info.h"
#include "include/efi/tables.h"
#include "include/types.h"

// Kernel constants of the EFI path (the buffer size rule is kernel_buffer_size, shared with
// the legacy unpack entry).
constexpr u64 KERNEL_TEXT_SIZE = 0x1a00000;      // the kernel's code, protected after unpacking
constexpr u64 KERNEL_ALIGNMENT = 0x200000;       // physical allocation and virtual base
constexpr u64 KERNEL_VIRTUAL_WINDOW = 0x3f000000;  // span above KERNEL_LOAD_ADDRESS for the base

// Options after which the firmware's memory map does not tell where the kernel may go, so the
// physical slot is not randomised: NUL-padded texts of 14 bytes, in this order.
constexpr u32 KASLR_BLOCKING_OPTION_COUNT = 3;
extern const char kaslr_blocking_options[KASLR_BLOCKING_OPTION_COUNT][14];
// The entry of kaslr_blocking_options found on the command line, or null.
extern const char* kaslr_blocking_option;

// Returns to the firmware through its Exit service (no exit data); should Exit come back, the
// processor stops for good.
[[noreturn]] void efi_exit(EFI_HANDLE image, EFI_STATUS status);

// The unpacker's decompress_error_fn on the EFI path: reports the message as a warning and
// returns, so that unpack_payload hands its failure back to efi_stub_entry.
void efi_report_unpack_failure(const char* message);

// What the stub allocated for the start under way, given back before a failed start returns to
// the firmware: the kernel buffer, and on the PE entry's road the boot information page and
// the command line that efi_application_entry made (a loader's page and command line stay the
// loader's). Zero-initialised data; efi_stub_entry sets the kernel's part itself.
struct efi_start_allocations {
    u64 kernel_address;
    u64 kernel_bytes;    // 0: no kernel buffer
    u64 page_address;
    u64 page_bytes;      // 0: the page is not the stub's
    void* cmdline;       // null: the command line is not the stub's
};
extern efi_start_allocations efi_start_owned;

// Frees everything efi_start_owned names and clears it.
void efi_release_start_allocations();

// Never returns: enters the kernel, or ends the image through efi_exit with a status.
extern "C" [[noreturn]] void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, boot_info_page* page);

// The steps of efi_stub_entry that decide something, for the host tests.
// The first entry of kaslr_blocking_options whose first occurrence in cmdline starts the
// line or follows a space; null when none does (or cmdline is null).
const char* find_kaslr_blocking_option(const char* cmdline);
// The virtual base that the high half of seed picks in the kernel's window.
u64 efi_virtual_base_from_seed(u64 seed);
// True for firmware whose memory map cannot be trusted for a random physical slot: revision at
// most 2.0 and vendor exactly "American Megatrends".
bool efi_firmware_is_old_ami(const EFI_SYSTEM_TABLE* system_table);

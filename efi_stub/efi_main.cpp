// The stub's main routine (see efi_main.h): one named step after another, in their fixed order.
#include "efi_stub/efi_main.h"

#include "boot/coco/sev.h"
#include "boot/core/cmdline.h"
#include "boot/core/string.h"
#include "boot/core/unpack.h"
#include "boot/hw/hw.h"
#include "boot/placement/placement_check.h"
#include "boot/placement/random.h"
#include "efi_stub/efi_console.h"
#include "efi_stub/efi_exit_boot.h"
#include "efi_stub/efi_graphics.h"
#include "efi_stub/efi_initrd.h"
#include "efi_stub/efi_measure.h"
#include "efi_stub/efi_memory.h"
#include "efi_stub/efi_options.h"
#include "efi_stub/efi_paging.h"
#include "efi_stub/efi_pci.h"
#include "efi_stub/efi_protect.h"
#include "efi_stub/efi_secure_boot.h"
#include "efi_stub/efi_seed.h"
#include "efi_stub/efi_services.h"
#include "efi_stub/efi_smbios_apple.h"
#include "include/image_end_marker.h"
#include "include/loader_header.h"

const char kaslr_blocking_options[KASLR_BLOCKING_OPTION_COUNT][14] = {"mem=", "memmap=", "hugepages="};
const char* kaslr_blocking_option;
efi_start_allocations efi_start_owned;

namespace {

// Highest revision of the old AMI firmware whose memory map is not trusted (UEFI 2.0).
constexpr u32 OLD_AMI_MAX_REVISION = 0x20000;
constexpr char16_t AMI_VENDOR[] = u"American Megatrends";
constexpr char16_t APPLE_VENDOR[] = u"Apple";
constexpr u64 ANY_ADDRESS = ~u64(0);
constexpr u64 BELOW_4G = 0xffffffff;

// The failure path of every step after the first checks: the step printed its own message.
// What the start allocated is given back first, so that the closing message is the last thing
// before Exit.
[[noreturn]] void fail(EFI_HANDLE image, EFI_STATUS status) {
    efi_release_start_allocations();
    efi_log(EFI_LOG_ERR "ERROR: efi_stub_entry() failed!\n");
    efi_exit(image, status);
}

// The firmware's vendor text equals vendor, its terminating NUL included. Compared unit by
// unit up to the first difference: a shorter firmware text is not read beyond its end.
bool vendor_is(const EFI_SYSTEM_TABLE* system_table, const char16_t* vendor) {
    const CHAR16* text = efi_firmware_vendor(system_table);
    if (!text) return false;
    for (u32 i = 0;; ++i) {
        if (text[i] != vendor[i]) return false;
        if (vendor[i] == 0) return true;
    }
}

char* command_line_of(const boot_info_page* page) {
    u64 address = u64(page->cmdline_address_high) << 32 | page->hdr.cmdline_address;
    return address ? phys_as<char>(address) : nullptr;
}

// What the kernel protection (and the trampoline set-up before the options)
// reads: the DXE services table, when its signature holds, and the memory-attribute protocol.
void locate_protection_interfaces() {
    efi_dxe_services = static_cast<EFI_DXE_SERVICES*>(efi_lookup_config_table(DXE_SERVICES_TABLE_GUID));
    if (efi_dxe_services && efi_table_signature(efi_dxe_services) != DXE_SERVICES_SIGNATURE) {
        efi_log(EFI_LOG_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
        efi_dxe_services = nullptr;
    }
    efi_memory_attribute = nullptr;
    (void)efi_bs_locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                 reinterpret_cast<void**>(&efi_memory_attribute));
}

// Where the kernel goes, as randomise_placement decides it.
struct kernel_placement {
    u64 virtual_base = KERNEL_LOAD_ADDRESS;
    u32 physical_random = 0;
};

// A seed from the firmware's RNG (when it has one) and boot_random_u64; its high half
// picks the virtual base, its low half the physical slot unless the firmware or the command
// line rule that out.
kernel_placement randomise_placement(boot_info_page* page) {
    kernel_placement placement;
    if (efi_nokaslr) return placement;
    u64 seed = 0;
    (void)efi_get_random_bytes(sizeof seed, &seed);
    seed ^= boot_random_u64("EFI");
    placement.virtual_base = efi_virtual_base_from_seed(seed);
    placement.physical_random = u32(seed);
    if (efi_firmware_is_old_ami(efi_system_table)) {
        efi_log(EFI_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        placement.physical_random = 0;
    } else if (kaslr_blocking_option) {
        efi_log(EFI_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                kaslr_blocking_option);
        placement.physical_random = 0;
    }
    page->hdr.loader_flags |= LOADER_FLAG_RANDOMISED;
    return placement;
}

// The allocation, the kernel unpacked straight into it, its text protected.
// Returns the kernel's entry address. Each failure says what went wrong first (the allocation
// here, the unpacker and the protection in their own reports), then all end as a failed
// decompression.
u64 place_and_unpack_kernel(EFI_HANDLE image, const kernel_placement& placement) {
    u64 buffer_size = kernel_buffer_size(payload_unpacked_size);
    u64 kernel_address = 0;
    EFI_STATUS status = efi_random_alloc(buffer_size, KERNEL_ALIGNMENT, &kernel_address, placement.physical_random,
                                         EfiLoaderCode, KERNEL_LOAD_ADDRESS, efi_firmware_address_limit());
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: Failed to allocate 0x%llx bytes for the kernel (aligned to 0x%llx, at or above "
                            "0x%llx): 0x%llx\n",
                (unsigned long long)buffer_size, (unsigned long long)KERNEL_ALIGNMENT,
                (unsigned long long)KERNEL_LOAD_ADDRESS, (unsigned long long)status);
    } else {
        efi_start_owned.kernel_address = kernel_address;
        efi_start_owned.kernel_bytes = buffer_size;
        u64 entry_offset = unpack_payload(kernel_address, placement.virtual_base, efi_report_unpack_failure);
        if (entry_offset == UNPACK_FAILED) {
            status = EFI_LOAD_ERROR;
        } else {
            status = efi_protect_code_range(kernel_address, KERNEL_TEXT_SIZE);
            if (status == EFI_SUCCESS) return kernel_address + entry_offset;
        }
    }
    efi_log(EFI_LOG_ERR "ERROR: Failed to decompress kernel\n");
    fail(image, status);
}

// The initrd's place and size go into the page only when one was loaded.
EFI_STATUS load_initrd(boot_info_page* page) {
    initrd_table* table = nullptr;
    EFI_STATUS status = efi_load_initrd(efi_loaded_image, page->hdr.initrd_address_limit, ANY_ADDRESS, &table);
    if (status != EFI_SUCCESS) return status;
    if (table && table->size != 0) {
        page->hdr.initrd_address = u32(table->base);
        page->initrd_address_high = u32(table->base >> 32);
        page->hdr.initrd_size = u32(table->size);
        page->initrd_size_high = u32(table->size >> 32);
    }
    return EFI_SUCCESS;
}

// What the firmware offers besides memory; none of them fails the start.
void gather_firmware_offers(boot_info_page* page) {
    if (page->secure_boot_state == SECURE_BOOT_UNSET) page->secure_boot_state = efi_secure_boot_state();
    efi_request_memory_overwrite();
    (void)efi_install_seed_table();
    efi_install_event_log();
    efi_setup_graphics(page);
    efi_collect_pci_roms(page);
    if (vendor_is(efi_system_table, APPLE_VENDOR)) {
        efi_retrieve_apple_properties(page);
        if (efi_firmware_is_64bit()) efi_apple_set_os_quirk();
    }
    memory_acceptance_protocol* acceptance = nullptr;
    if (efi_bs_locate_protocol(MEMORY_ACCEPTANCE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&acceptance)) ==
            EFI_SUCCESS &&
        acceptance && efi_allow_unaccepted_memory(acceptance) != EFI_SUCCESS)
        efi_log(EFI_LOG_ERR "ERROR: Memory acceptance protocol failed\n");
}

}  // namespace

void efi_exit(EFI_HANDLE image, EFI_STATUS status) {
    (void)efi_bs_exit(image, status, 0, nullptr);
    hw_halt_forever();
}

void efi_report_unpack_failure(const char* message) {
    efi_log(EFI_LOG_WARN "WARNING: Decompression failed: %s\n", message);
}

void efi_release_start_allocations() {
    efi_free_pages(efi_start_owned.kernel_bytes, efi_start_owned.kernel_address);
    if (efi_start_owned.cmdline) (void)efi_bs_free_pool(efi_start_owned.cmdline);
    efi_free_pages(efi_start_owned.page_bytes, efi_start_owned.page_address);
    efi_start_owned = {};
}

const char* find_kaslr_blocking_option(const char* cmdline) {
    if (!cmdline) return nullptr;
    for (const char* option : kaslr_blocking_options) {
        const char* found = strstr(cmdline, option);
        if (!found) continue;
        if (found == cmdline || (char_class_table[u8(found[-1])] & CHAR_CLASS_SPACE)) return option;
    }
    return nullptr;
}

u64 efi_virtual_base_from_seed(u64 seed) {
    u64 offset = ((KERNEL_VIRTUAL_WINDOW - KERNEL_MIN_BUFFER_SIZE) * (seed >> 32)) >> 32;
    return align_down(KERNEL_LOAD_ADDRESS + offset, KERNEL_ALIGNMENT);
}

bool efi_firmware_is_old_ami(const EFI_SYSTEM_TABLE* system_table) {
    return efi_system_table_header(system_table).Revision <= OLD_AMI_MAX_REVISION && vendor_is(system_table, AMI_VENDOR);
}

void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, boot_info_page* page) {
    active_boot_info = page;
    efi_system_table = system_table;
    efi_start_owned.kernel_bytes = 0;
    if (efi_system_table_header(system_table).Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit(image, EFI_INVALID_PARAMETER);
    // A loader that loaded the image short (a truncated file copied as it is) lost the file's
    // last bytes, and with them initialised data nothing after this point may trust.
    if (image_end_marker[0] != IMAGE_END_MARKER_LOW || image_end_marker[1] != IMAGE_END_MARKER_HIGH) {
        efi_log(EFI_LOG_ERR "ERROR: The image was loaded short: its last bytes are missing\n");
        efi_release_start_allocations();
        efi_exit(image, EFI_LOAD_ERROR);
    }
    u64 unsupported = sev_status_unsupported_bits(sev_status_query());
    if (unsupported != 0) {
        efi_log(EFI_LOG_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", (unsigned long long)unsupported);
        efi_release_start_allocations();
        efi_exit(image, EFI_UNSUPPORTED);
    }

    locate_protection_interfaces();
    EFI_STATUS status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: efi_setup_5level_paging() failed!\n");
        fail(image, status);
    }

    char* cmdline = command_line_of(page);
    kaslr_blocking_option = find_kaslr_blocking_option(cmdline);
    if (cmdline) {
        status = efi_parse_options(cmdline);
        if (status != EFI_SUCCESS) {
            efi_log(EFI_LOG_ERR "ERROR: Failed to parse options\n");
            fail(image, status);
        }
    }
    if (efi_mem_encrypt > 0) page->hdr.extended_loader_flags |= EXT_FLAG_MEM_ENCRYPT;

    kernel_placement placement = randomise_placement(page);
    u64 kernel_entry = place_and_unpack_kernel(image, placement);

    status = load_initrd(page);
    if (status != EFI_SUCCESS) fail(image, status);
    gather_firmware_offers(page);

    // exit_boot returns a failure only while the boot services still exist; once it has
    // called ExitBootServices it either succeeds or halts.
    status = exit_boot(image, page);
    if (status != EFI_SUCCESS) {
        efi_log(EFI_LOG_ERR "ERROR: exit_boot() failed!\n");
        fail(image, status);
    }
    sev_prepare_guest(page);
    efi_switch_paging_mode();
    hw_enter_kernel(kernel_entry, reinterpret_cast<uptr>(page));
}

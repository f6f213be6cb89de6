// The stub's one layer of firmware calls. Every boot service, runtime service and protocol
// function the stub uses has one small wrapper here, and no other stub file calls a firmware
// function pointer itself. Today every wrapper calls through the 64-bit tables (UEFI X64
// layout and calling convention). On 32-bit firmware (firmware_is_64bit == 0, mixed mode) the
// wrappers are where the 32-bit route goes: the IA32 table layout, every argument as a u32 and
// the status widened from bit 31 to bit 63. That route is not built yet, so with 32-bit
// firmware every wrapper answers EFI_UNSUPPORTED without calling anything.
//
// The wrappers pass the firmware's status back unchanged and add no checks of their own.
#pragma once

#include "include/efi/apple.h"
#include "include/efi/console.h"
#include "include/efi/file.h"
#include "include/efi/graphics.h"
#include "include/efi/image.h"
#include "include/efi/measure.h"
#include "include/efi/memory_protocols.h"
#include "include/efi/pci.h"
#include "include/efi/rng.h"
#include "include/efi/smbios.h"
#include "include/types.h"

extern "C" {
// 1 when the firmware is 64-bit and is called directly; 0 on 32-bit firmware (written only by
// the mixed-mode entry). Defined by the entry code next to the descriptor table.
extern u8 firmware_is_64bit;
}

// The stub's firmware globals. They live in zero-initialised data: the handover entries clear
// it, the PE entry finds it zeroed by the firmware's image loader.
extern EFI_SYSTEM_TABLE* efi_system_table;             // set first by every entry
extern EFI_LOADED_IMAGE_PROTOCOL* efi_loaded_image;    // PE entry only; null on handover paths
extern EFI_DXE_SERVICES* efi_dxe_services;             // null when absent or its signature is wrong
extern EFI_MEMORY_ATTRIBUTE_PROTOCOL* efi_memory_attribute;  // null without the protocol

// What a wrapper answers while the 32-bit route does not exist.
constexpr EFI_STATUS EFI_NO_FIRMWARE32_ROUTE = EFI_UNSUPPORTED;

// Boot services (through efi_system_table->BootServices).
EFI_STATUS efi_bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, u64 pages, u64* address);
EFI_STATUS efi_bs_free_pages(u64 address, u64 pages);
EFI_STATUS efi_bs_get_memory_map(u64* map_size, EFI_MEMORY_DESCRIPTOR* map, u64* map_key, u64* descriptor_size,
                                 u32* descriptor_version);
EFI_STATUS efi_bs_allocate_pool(EFI_MEMORY_TYPE pool_type, u64 size, void** buffer);
EFI_STATUS efi_bs_free_pool(void* buffer);
EFI_STATUS efi_bs_create_event(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function, void* notify_context,
                               EFI_EVENT* event);
EFI_STATUS efi_bs_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time);
EFI_STATUS efi_bs_wait_for_event(u64 number_of_events, EFI_EVENT* events, u64* index);
EFI_STATUS efi_bs_close_event(EFI_EVENT event);
EFI_STATUS efi_bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void** interface);
EFI_STATUS efi_bs_locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void* search_key,
                                u64* buffer_size, EFI_HANDLE* buffer);
EFI_STATUS efi_bs_locate_device_path(const EFI_GUID& protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                     EFI_HANDLE* device);
EFI_STATUS efi_bs_install_configuration_table(const EFI_GUID& guid, void* table);
EFI_STATUS efi_bs_exit(EFI_HANDLE image_handle, EFI_STATUS exit_status, u64 exit_data_size, CHAR16* exit_data);
EFI_STATUS efi_bs_exit_boot_services(EFI_HANDLE image_handle, u64 map_key);
EFI_STATUS efi_bs_stall(u64 microseconds);
EFI_STATUS efi_bs_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver_image, EFI_HANDLE child);
EFI_STATUS efi_bs_locate_protocol(const EFI_GUID& protocol, void* registration, void** interface);

// Runtime services (through efi_system_table->RuntimeServices).
EFI_STATUS efi_rt_get_variable(const CHAR16* name, const EFI_GUID& vendor, u32* attributes, u64* data_size,
                               void* data);
EFI_STATUS efi_rt_set_variable(const CHAR16* name, const EFI_GUID& vendor, u32 attributes, u64 data_size,
                               const void* data);

// Text console (the system table's ConOut and ConIn).
EFI_STATUS efi_text_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out, const CHAR16* text);
EFI_STATUS efi_text_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in, EFI_INPUT_KEY* key);

// Device paths, files and LoadFile2.
EFI_DEVICE_PATH_PROTOCOL* efi_device_path_from_text(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* protocol, const CHAR16* text);
EFI_STATUS efi_fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs, EFI_FILE_PROTOCOL** root);
EFI_STATUS efi_file_open(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL** opened, const CHAR16* name, u64 open_mode,
                         u64 attributes);
EFI_STATUS efi_file_close(EFI_FILE_PROTOCOL* file);
EFI_STATUS efi_file_read(EFI_FILE_PROTOCOL* file, u64* size, void* buffer);
EFI_STATUS efi_file_get_info(EFI_FILE_PROTOCOL* file, const EFI_GUID& information_type, u64* size, void* buffer);
EFI_STATUS efi_load_file2(EFI_LOAD_FILE2_PROTOCOL* protocol, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy,
                          u64* size, void* buffer);

// Graphics.
EFI_STATUS efi_gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode, u64* size_of_info,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
EFI_STATUS efi_gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode);
EFI_STATUS efi_uga_get_mode(EFI_UGA_DRAW_PROTOCOL* uga, u32* width, u32* height, u32* depth, u32* refresh_rate);

// PCI I/O.
EFI_STATUS efi_pci_io_read(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, u64 count,
                           void* buffer);
EFI_STATUS efi_pci_io_write(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, u64 count,
                            void* buffer);
EFI_STATUS efi_pci_io_get_location(EFI_PCI_IO_PROTOCOL* pci, u64* segment, u64* bus, u64* device, u64* function);

// Random numbers, memory attributes and the DXE services table (efi_dxe_services).
EFI_STATUS efi_rng_get_rng(EFI_RNG_PROTOCOL* rng, const EFI_RNG_ALGORITHM* algorithm, u64 length, u8* value);
EFI_STATUS efi_memattr_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length, u64 attributes);
EFI_STATUS efi_memattr_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length, u64 attributes);
EFI_STATUS efi_dxe_get_memory_space_descriptor(u64 address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
EFI_STATUS efi_dxe_set_memory_space_attributes(u64 base, u64 length, u64 attributes);

// Measurement (TCG2 and confidential-computing measurement protocols).
EFI_STATUS efi_tcg2_get_event_log(EFI_TCG2_PROTOCOL* tcg2, u32 format, u64* location, u64* last_entry,
                                  BOOLEAN* truncated);
EFI_STATUS efi_tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL* tcg2, u64 flags, u64 data, u64 data_size,
                                          EFI_TCG2_EVENT* event);
EFI_STATUS efi_cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 format, u64* location, u64* last_entry,
                                BOOLEAN* truncated);
EFI_STATUS efi_cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL* cc, u64 flags, u64 data, u64 data_size,
                                        EFI_TCG2_EVENT* event);
EFI_STATUS efi_cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 pcr_index, u32* mr_index);

// SMBIOS, Apple firmware and memory acceptance.
EFI_STATUS efi_smbios_get_next(EFI_SMBIOS_PROTOCOL* smbios, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                               EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer);
EFI_STATUS efi_apple_properties_get_all(apple_properties_protocol* protocol, void* buffer, u32* size);
EFI_STATUS efi_apple_set_os_version(apple_set_os_protocol* protocol, const char* version);
EFI_STATUS efi_apple_set_os_vendor(apple_set_os_protocol* protocol, const char* vendor);
EFI_STATUS efi_allow_unaccepted_memory(memory_acceptance_protocol* protocol);

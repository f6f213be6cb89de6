// The firmware-call layer: one wrapper per firmware function the stub uses (efi_services.h).
// Each one tests the firmware's word size first, so that the 32-bit route of mixed mode can be
// added here without touching any caller.
#include "efi_stub/efi_services.h"

EFI_SYSTEM_TABLE* efi_system_table;
EFI_LOADED_IMAGE_PROTOCOL* efi_loaded_image;
EFI_DXE_SERVICES* efi_dxe_services;
EFI_MEMORY_ATTRIBUTE_PROTOCOL* efi_memory_attribute;

namespace {

bool firmware_route_64() { return firmware_is_64bit != 0; }
EFI_BOOT_SERVICES* boot_services() { return efi_system_table->BootServices; }
EFI_RUNTIME_SERVICES* runtime_services() { return efi_system_table->RuntimeServices; }

}  // namespace

EFI_STATUS efi_bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, u64 pages, u64* address) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->AllocatePages(type, memory_type, pages, address);
}

EFI_STATUS efi_bs_free_pages(u64 address, u64 pages) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->FreePages(address, pages);
}

EFI_STATUS efi_bs_get_memory_map(u64* map_size, EFI_MEMORY_DESCRIPTOR* map, u64* map_key, u64* descriptor_size,
                                 u32* descriptor_version) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->GetMemoryMap(map_size, map, map_key, descriptor_size, descriptor_version);
}

EFI_STATUS efi_bs_allocate_pool(EFI_MEMORY_TYPE pool_type, u64 size, void** buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->AllocatePool(pool_type, size, buffer);
}

EFI_STATUS efi_bs_free_pool(void* buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->FreePool(buffer);
}

EFI_STATUS efi_bs_create_event(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function, void* notify_context,
                               EFI_EVENT* event) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->CreateEvent(type, notify_tpl, notify_function, notify_context, event);
}

EFI_STATUS efi_bs_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->SetTimer(event, type, trigger_time);
}

EFI_STATUS efi_bs_wait_for_event(u64 number_of_events, EFI_EVENT* events, u64* index) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->WaitForEvent(number_of_events, events, index);
}

EFI_STATUS efi_bs_close_event(EFI_EVENT event) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->CloseEvent(event);
}

EFI_STATUS efi_bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void** interface) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->HandleProtocol(handle, &protocol, interface);
}

EFI_STATUS efi_bs_locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void* search_key,
                                u64* buffer_size, EFI_HANDLE* buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->LocateHandle(search_type, protocol, search_key, buffer_size, buffer);
}

EFI_STATUS efi_bs_locate_device_path(const EFI_GUID& protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                     EFI_HANDLE* device) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->LocateDevicePath(&protocol, device_path, device);
}

EFI_STATUS efi_bs_install_configuration_table(const EFI_GUID& guid, void* table) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->InstallConfigurationTable(&guid, table);
}

EFI_STATUS efi_bs_exit(EFI_HANDLE image_handle, EFI_STATUS exit_status, u64 exit_data_size, CHAR16* exit_data) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->Exit(image_handle, exit_status, exit_data_size, exit_data);
}

EFI_STATUS efi_bs_exit_boot_services(EFI_HANDLE image_handle, u64 map_key) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->ExitBootServices(image_handle, map_key);
}

EFI_STATUS efi_bs_stall(u64 microseconds) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->Stall(microseconds);
}

EFI_STATUS efi_bs_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver_image, EFI_HANDLE child) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->DisconnectController(controller, driver_image, child);
}

EFI_STATUS efi_bs_locate_protocol(const EFI_GUID& protocol, void* registration, void** interface) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return boot_services()->LocateProtocol(&protocol, registration, interface);
}

EFI_STATUS efi_rt_get_variable(const CHAR16* name, const EFI_GUID& vendor, u32* attributes, u64* data_size,
                               void* data) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return runtime_services()->GetVariable(name, &vendor, attributes, data_size, data);
}

EFI_STATUS efi_rt_set_variable(const CHAR16* name, const EFI_GUID& vendor, u32 attributes, u64 data_size,
                               const void* data) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return runtime_services()->SetVariable(name, &vendor, attributes, data_size, data);
}

EFI_STATUS efi_text_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out, const CHAR16* text) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return con_out->OutputString(con_out, text);
}

EFI_STATUS efi_text_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in, EFI_INPUT_KEY* key) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return con_in->ReadKeyStroke(con_in, key);
}

EFI_DEVICE_PATH_PROTOCOL* efi_device_path_from_text(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* protocol, const CHAR16* text) {
    if (!firmware_route_64()) return nullptr;
    return protocol->ConvertTextToDevicePath(text);
}

EFI_STATUS efi_fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs, EFI_FILE_PROTOCOL** root) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return fs->OpenVolume(fs, root);
}

EFI_STATUS efi_file_open(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL** opened, const CHAR16* name, u64 open_mode,
                         u64 attributes) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return file->Open(file, opened, name, open_mode, attributes);
}

EFI_STATUS efi_file_close(EFI_FILE_PROTOCOL* file) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return file->Close(file);
}

EFI_STATUS efi_file_read(EFI_FILE_PROTOCOL* file, u64* size, void* buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return file->Read(file, size, buffer);
}

EFI_STATUS efi_file_get_info(EFI_FILE_PROTOCOL* file, const EFI_GUID& information_type, u64* size, void* buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return file->GetInfo(file, &information_type, size, buffer);
}

EFI_STATUS efi_load_file2(EFI_LOAD_FILE2_PROTOCOL* protocol, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy,
                          u64* size, void* buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return protocol->LoadFile(protocol, path, boot_policy, size, buffer);
}

EFI_STATUS efi_gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode, u64* size_of_info,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return gop->QueryMode(gop, mode, size_of_info, info);
}

EFI_STATUS efi_gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return gop->SetMode(gop, mode);
}

EFI_STATUS efi_uga_get_mode(EFI_UGA_DRAW_PROTOCOL* uga, u32* width, u32* height, u32* depth, u32* refresh_rate) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return uga->GetMode(uga, width, height, depth, refresh_rate);
}

EFI_STATUS efi_pci_io_read(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, u64 count,
                           void* buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return pci->Pci.Read(pci, width, offset, count, buffer);
}

EFI_STATUS efi_pci_io_write(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, u64 count,
                            void* buffer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return pci->Pci.Write(pci, width, offset, count, buffer);
}

EFI_STATUS efi_pci_io_get_location(EFI_PCI_IO_PROTOCOL* pci, u64* segment, u64* bus, u64* device, u64* function) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return pci->GetLocation(pci, segment, bus, device, function);
}

EFI_STATUS efi_rng_get_rng(EFI_RNG_PROTOCOL* rng, const EFI_RNG_ALGORITHM* algorithm, u64 length, u8* value) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return rng->GetRNG(rng, algorithm, length, value);
}

EFI_STATUS efi_memattr_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length, u64 attributes) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return protocol->SetMemoryAttributes(protocol, base, length, attributes);
}

EFI_STATUS efi_memattr_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length, u64 attributes) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return protocol->ClearMemoryAttributes(protocol, base, length, attributes);
}

EFI_STATUS efi_dxe_get_memory_space_descriptor(u64 address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return efi_dxe_services->GetMemorySpaceDescriptor(address, descriptor);
}

EFI_STATUS efi_dxe_set_memory_space_attributes(u64 base, u64 length, u64 attributes) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return efi_dxe_services->SetMemorySpaceAttributes(base, length, attributes);
}

EFI_STATUS efi_tcg2_get_event_log(EFI_TCG2_PROTOCOL* tcg2, u32 format, u64* location, u64* last_entry,
                                  BOOLEAN* truncated) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return tcg2->GetEventLog(tcg2, format, location, last_entry, truncated);
}

EFI_STATUS efi_tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL* tcg2, u64 flags, u64 data, u64 data_size,
                                          EFI_TCG2_EVENT* event) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return tcg2->HashLogExtendEvent(tcg2, flags, data, data_size, event);
}

EFI_STATUS efi_cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 format, u64* location, u64* last_entry,
                                BOOLEAN* truncated) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return cc->GetEventLog(cc, format, location, last_entry, truncated);
}

EFI_STATUS efi_cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL* cc, u64 flags, u64 data, u64 data_size,
                                        EFI_TCG2_EVENT* event) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return cc->HashLogExtendEvent(cc, flags, data, data_size, event);
}

EFI_STATUS efi_cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 pcr_index, u32* mr_index) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return cc->MapPcrToMrIndex(cc, pcr_index, mr_index);
}

EFI_STATUS efi_smbios_get_next(EFI_SMBIOS_PROTOCOL* smbios, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                               EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return smbios->GetNext(smbios, handle, type, record, producer);
}

EFI_STATUS efi_apple_properties_get_all(apple_properties_protocol* protocol, void* buffer, u32* size) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return protocol->get_all(protocol, buffer, size);
}

EFI_STATUS efi_apple_set_os_version(apple_set_os_protocol* protocol, const char* version) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return protocol->set_os_version(version);
}

EFI_STATUS efi_apple_set_os_vendor(apple_set_os_protocol* protocol, const char* vendor) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return protocol->set_os_vendor(vendor);
}

EFI_STATUS efi_allow_unaccepted_memory(memory_acceptance_protocol* protocol) {
    if (!firmware_route_64()) return EFI_NO_FIRMWARE32_ROUTE;
    return protocol->allow_unaccepted_memory(protocol);
}

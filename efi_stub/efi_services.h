// The stub's one layer of firmware calls and firmware reads. Every boot service, runtime
// service and protocol function the stub uses is one table slot here, and every read of a
// firmware-owned record (system table, loaded image, GOP mode, PCI I/O, handle buffers) is one
// reader here; no other stub file calls a firmware function pointer, follows a pointer into a
// firmware record whose layout depends on the firmware's width, or looks at firmware_is_64bit.
//
// Both widths take one call routine, efi_call, keyed on a slot's two offsets:
//  - 64-bit firmware: the function pointer at the X64 offset, called directly (UEFI X64
//    convention);
//  - 32-bit firmware (mixed mode): the u32 function address at the IA32 offset, called through
//    efi_call_firmware32 with every argument as one u32 slot (a value that is 64 bits wide on
//    IA32 too takes two, low half first), and the 32-bit status widened from bit 31 to bit 63.
//    A UINTN or pointer that the firmware stores through an argument is 4 bytes there: the
//    call clears the high half of each such output first, so the stub's 64-bit variable reads
//    the firmware's value.
// Statuses come back unchanged; the layer adds no checks of its own beyond refusing a
// 32-bit call it cannot express (a pointer or UINTN above 4 GiB: EFI_INVALID_PARAMETER).
#pragma once

#include "boot/hw/hw.h"
#include "include/efi/apple.h"
#include "include/efi/console.h"
#include "include/efi/file.h"
#include "include/efi/graphics.h"
#include "include/efi/ia32.h"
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

// ---- The mixed-mode call contract --------------------------------------------------------

// A 32-bit firmware call's stack arguments: eight u32 slots, as the 32-bit callee reads them.
constexpr u32 EFI_ARGUMENT_SLOTS32 = 8;
struct efi_arguments32 {
    u32 slot[EFI_ARGUMENT_SLOTS32];
};
static_assert(sizeof(efi_arguments32) == 32);

extern "C" {
// The round trip through 32-bit protected mode (efi_mixed.S; a host stand-in in the tests):
// calls the 32-bit function with the eight slots as its stack arguments and answers its
// 32-bit result in the low half.
u64 efi_call_firmware32(u32 function, const efi_arguments32* arguments);
}

// A 32-bit status as the stub's 64-bit EFI_STATUS: bit 31 moves to bit 63.
constexpr EFI_STATUS efi_widen_status32(u32 status) {
    return u64(status & 0x7fffffffu) | u64(status >> 31) << 63;
}

// A 64-bit status passed to 32-bit firmware: the OR of its halves, which moves bit 63 to 31.
constexpr u32 efi_narrow_status32(EFI_STATUS status) { return u32(status) | u32(status >> 32); }

// Slots a call of count arguments takes when the arguments in wide (bit i = argument i) are
// 64 bits wide on IA32.
constexpr u32 efi_argument_slots32(u32 wide, u32 count) {
    u32 slots = 0;
    for (u32 i = 0; i < count; i++) slots += (wide >> i & 1) ? 2 : 1;
    return slots;
}

// Lays count argument values out as 32-bit stack slots: a wide argument as (low, high), a
// status argument narrowed, every other one as its low half. False (nothing usable in out)
// when the call needs more than eight slots or a narrow argument does not fit in 32 bits.
constexpr bool efi_pack_arguments32(u32 wide, u32 status, const u64* values, u32 count, efi_arguments32* out) {
    if (efi_argument_slots32(wide, count) > EFI_ARGUMENT_SLOTS32) return false;
    for (u32& s : out->slot) s = 0;
    u32 next = 0;
    for (u32 i = 0; i < count; i++) {
        u64 v = values[i];
        if (wide >> i & 1) {
            out->slot[next++] = u32(v);
            out->slot[next++] = u32(v >> 32);
        } else if (status >> i & 1) {
            out->slot[next++] = efi_narrow_status32(v);
        } else {
            if (v > 0xffffffffu) return false;
            out->slot[next++] = u32(v);
        }
    }
    return true;
}

// ---- Slots and the call routine ------------------------------------------------------------

// A firmware function's place: its byte offset in the table or protocol instance in the X64
// and in the IA32 layout, and what the 32-bit route must know of its arguments (bit i =
// argument i): wide32, 64 bits on IA32 too; status32, an EFI_STATUS (a UINTN on IA32);
// half32, a pointer to a UINTN or pointer that IA32 firmware stores in 32 bits.
constexpr u16 EFI_SLOT_ABSENT32 = 0xffff;  // the function does not exist on 32-bit firmware
template <typename Fn>
struct efi_slot {
    using function = Fn;
    u16 offset64;
    u16 offset32;
    u8 wide32 = 0;
    u8 status32 = 0;
    u8 half32 = 0;
};

template <typename Fn>
struct efi_function_traits;
template <typename R, typename... P>
struct efi_function_traits<R(EFIAPI*)(P...)> {
    using result = R;
    static constexpr u32 count = sizeof...(P);
};

template <typename T>
constexpr bool efi_is_pointer = false;
template <typename T>
constexpr bool efi_is_pointer<T*> = true;

template <typename P, typename A>
constexpr u64 efi_argument_value(A argument) {
    P value = argument;
    if constexpr (efi_is_pointer<P>) {
        return u64(reinterpret_cast<uptr>(value));
    } else {
        return u64(value);
    }
}

// The 32-bit route's argument values in the function's parameter types.
template <typename Fn>
struct efi_argument_values;
template <typename R, typename... P>
struct efi_argument_values<R(EFIAPI*)(P...)> {
    template <typename... A>
    static void fill(u64* out, A... arguments) {
        u32 i = 0;
        ((out[i++] = efi_argument_value<P>(arguments)), ...);
    }
};

inline bool efi_route_64() { return firmware_is_64bit != 0; }

// Firmware memory at an address the firmware handed out (the stub runs identity-mapped under
// the boot services; the physical-memory seam lets host tests place it).
inline void* efi_firmware_pointer(u64 address) { return hw_phys_ptr(address); }

// The 32-bit route of a call, out of line so that each call site only lays out its values:
// packs the count argument values as the slot's wide32 and status32 say, clears the high half
// of each output that half32 marks, and calls the u32 function address at offset32 in the
// table. False, with nothing called, when the values do not fit in the eight slots.
bool efi_call_route32(u64 table, u16 offset32, u8 wide32, u8 status32, u8 half32, const u64* values,
                      u32 count, u32* result);

template <auto Slot, typename... A>
[[nodiscard]] auto efi_call(u64 table, A... arguments) {
    using Fn = typename decltype(Slot)::function;
    using R = typename efi_function_traits<Fn>::result;
    static_assert(efi_function_traits<Fn>::count == sizeof...(A), "a firmware call passes every argument");
    static_assert(efi_argument_slots32(Slot.wide32, sizeof...(A)) <= EFI_ARGUMENT_SLOTS32,
                  "a 32-bit firmware call has eight argument slots");
    if (efi_route_64()) {
        Fn function;
        __builtin_memcpy(&function, efi_firmware_pointer(table + Slot.offset64), sizeof function);
        return function(arguments...);
    }
    R refused{};
    if constexpr (__is_same(R, EFI_STATUS)) refused = EFI_UNSUPPORTED;
    if (Slot.offset32 == EFI_SLOT_ABSENT32) return refused;
    u64 values[sizeof...(A) + 1] = {};
    efi_argument_values<Fn>::fill(values, arguments...);
    u32 result = 0;
    if (!efi_call_route32(table, Slot.offset32, Slot.wide32, Slot.status32, Slot.half32, values,
                          sizeof...(A), &result)) {
        if constexpr (__is_same(R, EFI_STATUS)) refused = EFI_INVALID_PARAMETER;
        return refused;
    }
    if constexpr (__is_same(R, EFI_STATUS)) {
        return efi_widen_status32(result);
    } else {
        return reinterpret_cast<R>(uptr(result));
    }
}

// ---- Readers of firmware-owned records -------------------------------------------------------

// The firmware's width, for the steps whose behaviour depends on it.
bool efi_firmware_is_64bit();
// The highest address the firmware hands out: 32-bit firmware stores addresses in 32 bits.
u64 efi_firmware_address_limit();

// A pointer or UINTN field of a firmware record at its X64 or IA32 offset, zero-extended.
u64 efi_read_field(const void* record, u16 offset64, u16 offset32);

// The system table (efi_system_table) in either layout. The header is the same in both.
EFI_TABLE_HEADER efi_system_table_header(const EFI_SYSTEM_TABLE* system_table = efi_system_table);
const CHAR16* efi_firmware_vendor(const EFI_SYSTEM_TABLE* system_table = efi_system_table);
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* efi_con_out();
EFI_SIMPLE_TEXT_INPUT_PROTOCOL* efi_con_in();
u64 efi_boot_services_address();
u64 efi_runtime_services_address();
// Configuration tables: the count, and entry i's GUID and table address (widened).
u64 efi_config_table_count();
void* efi_config_table_entry(u64 index, EFI_GUID* guid);

// The signature in the header of a firmware table (DXE services): the same in both layouts.
u64 efi_table_signature(const void* table);

// The key event of a text input protocol.
EFI_EVENT efi_con_in_wait_event(const EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in);

// The loaded image's fields in the X64 record shape, whichever layout the firmware uses.
EFI_LOADED_IMAGE_PROTOCOL efi_loaded_image_fields(const EFI_LOADED_IMAGE_PROTOCOL* image);

// A GOP's current mode record in the X64 shape (Info points to the firmware's mode
// information, which has one layout for both widths).
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE efi_gop_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop);

// A PCI I/O instance's option ROM.
struct efi_pci_rom {
    u64 size;
    void* image;
};
efi_pci_rom efi_pci_io_rom(const EFI_PCI_IO_PROTOCOL* pci);

// The version words of the Apple protocols.
u64 efi_apple_properties_version(const apple_properties_protocol* protocol);
u64 efi_apple_set_os_version_word(const apple_set_os_protocol* protocol);

// ---- The calls ---------------------------------------------------------------------------------
// Every result is [[nodiscard]] but those of the releases (FreePages, FreePool, CloseEvent),
// which clean-up paths drop: nothing is left to do when a release fails.
// Buffers of handles (LocateHandle) hold 8-byte handles on both widths: on 32-bit firmware the
// call asks for half the room and widens the firmware's 4-byte handles in place.

// Boot services (through the system table's BootServices).
[[nodiscard]] EFI_STATUS efi_bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, u64 pages,
                                               u64* address);
EFI_STATUS efi_bs_free_pages(u64 address, u64 pages);
[[nodiscard]] EFI_STATUS efi_bs_get_memory_map(u64* map_size, EFI_MEMORY_DESCRIPTOR* map, u64* map_key,
                                               u64* descriptor_size, u32* descriptor_version);
[[nodiscard]] EFI_STATUS efi_bs_allocate_pool(EFI_MEMORY_TYPE pool_type, u64 size, void** buffer);
EFI_STATUS efi_bs_free_pool(void* buffer);
[[nodiscard]] EFI_STATUS efi_bs_create_event(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                             void* notify_context, EFI_EVENT* event);
[[nodiscard]] EFI_STATUS efi_bs_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time);
[[nodiscard]] EFI_STATUS efi_bs_wait_for_event(u64 number_of_events, EFI_EVENT* events, u64* index);
EFI_STATUS efi_bs_close_event(EFI_EVENT event);
[[nodiscard]] EFI_STATUS efi_bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void** interface);
[[nodiscard]] EFI_STATUS efi_bs_locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                              void* search_key, u64* buffer_size, EFI_HANDLE* buffer);
[[nodiscard]] EFI_STATUS efi_bs_locate_device_path(const EFI_GUID& protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                                   EFI_HANDLE* device);
[[nodiscard]] EFI_STATUS efi_bs_install_configuration_table(const EFI_GUID& guid, void* table);
[[nodiscard]] EFI_STATUS efi_bs_exit(EFI_HANDLE image_handle, EFI_STATUS exit_status, u64 exit_data_size,
                                     CHAR16* exit_data);
[[nodiscard]] EFI_STATUS efi_bs_exit_boot_services(EFI_HANDLE image_handle, u64 map_key);
[[nodiscard]] EFI_STATUS efi_bs_stall(u64 microseconds);
[[nodiscard]] EFI_STATUS efi_bs_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver_image,
                                                      EFI_HANDLE child);
[[nodiscard]] EFI_STATUS efi_bs_locate_protocol(const EFI_GUID& protocol, void* registration, void** interface);

// Runtime services (through the system table's RuntimeServices).
[[nodiscard]] EFI_STATUS efi_rt_get_variable(const CHAR16* name, const EFI_GUID& vendor, u32* attributes,
                                             u64* data_size, void* data);
[[nodiscard]] EFI_STATUS efi_rt_set_variable(const CHAR16* name, const EFI_GUID& vendor, u32 attributes,
                                             u64 data_size, const void* data);

// Text console (the system table's ConOut and ConIn).
[[nodiscard]] EFI_STATUS efi_text_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out, const CHAR16* text);
[[nodiscard]] EFI_STATUS efi_text_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in, EFI_INPUT_KEY* key);

// Device paths, files and LoadFile2.
[[nodiscard]] EFI_DEVICE_PATH_PROTOCOL* efi_device_path_from_text(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* protocol,
                                                                  const CHAR16* text);
[[nodiscard]] EFI_STATUS efi_fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs, EFI_FILE_PROTOCOL** root);
[[nodiscard]] EFI_STATUS efi_file_open(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL** opened, const CHAR16* name,
                                       u64 open_mode, u64 attributes);
[[nodiscard]] EFI_STATUS efi_file_close(EFI_FILE_PROTOCOL* file);
[[nodiscard]] EFI_STATUS efi_file_read(EFI_FILE_PROTOCOL* file, u64* size, void* buffer);
[[nodiscard]] EFI_STATUS efi_file_get_info(EFI_FILE_PROTOCOL* file, const EFI_GUID& information_type, u64* size,
                                           void* buffer);
[[nodiscard]] EFI_STATUS efi_load_file2(EFI_LOAD_FILE2_PROTOCOL* protocol, EFI_DEVICE_PATH_PROTOCOL* path,
                                        BOOLEAN boot_policy, u64* size, void* buffer);

// Graphics.
[[nodiscard]] EFI_STATUS efi_gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode, u64* size_of_info,
                                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
[[nodiscard]] EFI_STATUS efi_gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode);
[[nodiscard]] EFI_STATUS efi_uga_get_mode(EFI_UGA_DRAW_PROTOCOL* uga, u32* width, u32* height, u32* depth,
                                          u32* refresh_rate);

// PCI I/O.
[[nodiscard]] EFI_STATUS efi_pci_io_read(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset,
                                         u64 count, void* buffer);
[[nodiscard]] EFI_STATUS efi_pci_io_write(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset,
                                          u64 count, void* buffer);
[[nodiscard]] EFI_STATUS efi_pci_io_get_location(EFI_PCI_IO_PROTOCOL* pci, u64* segment, u64* bus, u64* device,
                                                 u64* function);

// Random numbers, memory attributes and the DXE services table (efi_dxe_services).
[[nodiscard]] EFI_STATUS efi_rng_get_rng(EFI_RNG_PROTOCOL* rng, const EFI_RNG_ALGORITHM* algorithm, u64 length,
                                         u8* value);
[[nodiscard]] EFI_STATUS efi_memattr_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length,
                                         u64 attributes);
[[nodiscard]] EFI_STATUS efi_memattr_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length,
                                           u64 attributes);
[[nodiscard]] EFI_STATUS efi_dxe_get_memory_space_descriptor(u64 address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
[[nodiscard]] EFI_STATUS efi_dxe_set_memory_space_attributes(u64 base, u64 length, u64 attributes);

// Measurement (TCG2 and confidential-computing measurement protocols).
[[nodiscard]] EFI_STATUS efi_tcg2_get_event_log(EFI_TCG2_PROTOCOL* tcg2, u32 format, u64* location, u64* last_entry,
                                                BOOLEAN* truncated);
[[nodiscard]] EFI_STATUS efi_tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL* tcg2, u64 flags, u64 data, u64 data_size,
                                                        EFI_TCG2_EVENT* event);
[[nodiscard]] EFI_STATUS efi_cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 format, u64* location,
                                              u64* last_entry, BOOLEAN* truncated);
[[nodiscard]] EFI_STATUS efi_cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL* cc, u64 flags, u64 data,
                                                      u64 data_size, EFI_TCG2_EVENT* event);
[[nodiscard]] EFI_STATUS efi_cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 pcr_index, u32* mr_index);

// SMBIOS, Apple firmware and memory acceptance. The OS-announcement protocol exists only on
// 64-bit firmware: on 32-bit firmware its calls answer EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS efi_smbios_get_next(EFI_SMBIOS_PROTOCOL* smbios, EFI_SMBIOS_HANDLE* handle,
                                             EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record,
                                             EFI_HANDLE* producer);
[[nodiscard]] EFI_STATUS efi_apple_properties_get_all(apple_properties_protocol* protocol, void* buffer, u32* size);
[[nodiscard]] EFI_STATUS efi_apple_set_os_version(apple_set_os_protocol* protocol, const char* version);
[[nodiscard]] EFI_STATUS efi_apple_set_os_vendor(apple_set_os_protocol* protocol, const char* vendor);
[[nodiscard]] EFI_STATUS efi_allow_unaccepted_memory(memory_acceptance_protocol* protocol);

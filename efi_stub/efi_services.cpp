// The firmware-call layer (efi_services.h): the slots of every firmware function the stub
// calls, the readers of firmware records in both layouts, and the few calls whose 32-bit
// route needs more than the generic one.
#include "efi_stub/efi_services.h"

// Must be set before the first boot or runtime service call, because boot_services() and
// runtime_services() read the table addresses through it on each call. The type describes the
// 64-bit layout, so on 32-bit firmware its fields have to be read with efi_read_field and not
// through the pointer.
EFI_SYSTEM_TABLE* efi_system_table;
EFI_LOADED_IMAGE_PROTOCOL* efi_loaded_image;
// The two efi_dxe_ wrappers take this table from here and not as a parameter, so their callers
// have to check it for null first, as efi_protect_code_range does.
EFI_DXE_SERVICES* efi_dxe_services;
EFI_MEMORY_ATTRIBUTE_PROTOCOL* efi_memory_attribute;

namespace {

constexpr u64 LIMIT_32BIT = 0xffffffff;

// A slot in one of the UEFI tables or protocols: its offsets in both layouts, by name.
#define EFI_SLOT(X64, IA32, FIELD, ...)                                                                   \
    efi_slot<decltype(X64::FIELD)> { offsetof(X64, FIELD), offsetof(IA32, FIELD) __VA_OPT__(, ) __VA_ARGS__ }
// The masks are optional: __VA_OPT__ adds the comma only when some are given, so a slot without
// masks names just its two offsets.
#define BS_SLOT(FIELD, ...) EFI_SLOT(EFI_BOOT_SERVICES, EFI_BOOT_SERVICES_32, FIELD __VA_OPT__(, ) __VA_ARGS__)
#define RT_SLOT(FIELD, ...) EFI_SLOT(EFI_RUNTIME_SERVICES, EFI_RUNTIME_SERVICES_32, FIELD __VA_OPT__(, ) __VA_ARGS__)

// Argument masks: bit i stands for argument i.
constexpr u8 arg(u32 i) { return u8(1u << i); }

// wide32, status32, half32 in that order (efi_slot).
constexpr auto BS_ALLOCATE_PAGES = BS_SLOT(AllocatePages);
// The physical address is 64 bits wide on both firmware widths but passed by value, so on the
// 32-bit route it takes two 4-byte slots: 2 + 1 = 3 for the call.
constexpr auto BS_FREE_PAGES = BS_SLOT(FreePages, arg(0));
// Map size, map key and descriptor size are UINTN outputs, which 32-bit firmware stores in 4
// bytes. The descriptor version, argument 4, is a u32 on both sides and stays out of the mask,
// which comes to 0x0d.
constexpr auto BS_GET_MEMORY_MAP = BS_SLOT(GetMemoryMap, 0, 0, u8(arg(0) | arg(2) | arg(3)));
constexpr auto BS_ALLOCATE_POOL = BS_SLOT(AllocatePool, 0, 0, arg(2));
constexpr auto BS_FREE_POOL = BS_SLOT(FreePool);
constexpr auto BS_CREATE_EVENT = BS_SLOT(CreateEvent, 0, 0, arg(4));
// The trigger time is a 64-bit count of 100 ns units passed by value; one slot would cut off
// delays beyond about 429 seconds.
constexpr auto BS_SET_TIMER = BS_SLOT(SetTimer, arg(2));
constexpr auto BS_WAIT_FOR_EVENT = BS_SLOT(WaitForEvent, 0, 0, arg(2));
constexpr auto BS_CLOSE_EVENT = BS_SLOT(CloseEvent);
constexpr auto BS_HANDLE_PROTOCOL = BS_SLOT(HandleProtocol, 0, 0, arg(2));
// Covers the buffer size only. The handle array, argument 4, also has narrower elements on 32-bit
// firmware, and efi_bs_locate_handle widens those itself.
constexpr auto BS_LOCATE_HANDLE = BS_SLOT(LocateHandle, 0, 0, arg(3));
// The device path pointer is both input and output. Clearing its high half before the call does no
// harm, since an address that 32-bit firmware can use has a high half of 0 anyway.
constexpr auto BS_LOCATE_DEVICE_PATH = BS_SLOT(LocateDevicePath, 0, 0, u8(arg(1) | arg(2)));
constexpr auto BS_INSTALL_CONFIGURATION_TABLE = BS_SLOT(InstallConfigurationTable);
// The exit status is the one status passed as an argument. Error codes carry their flag in the top
// bit of a UINTN, which is bit 63 for the stub but bit 31 for 32-bit firmware, so plain truncation
// would turn an error into a harmless-looking number.
constexpr auto BS_EXIT = BS_SLOT(Exit, 0, arg(1));
constexpr auto BS_EXIT_BOOT_SERVICES = BS_SLOT(ExitBootServices);
constexpr auto BS_STALL = BS_SLOT(Stall);
constexpr auto BS_DISCONNECT_CONTROLLER = BS_SLOT(DisconnectController);
constexpr auto BS_LOCATE_PROTOCOL = BS_SLOT(LocateProtocol, 0, 0, arg(2));

// Only the data size is a UINTN output; the attributes, argument 2, are 32 bits wide in both
// layouts.
constexpr auto RT_GET_VARIABLE = RT_SLOT(GetVariable, 0, 0, arg(3));
constexpr auto RT_SET_VARIABLE = RT_SLOT(SetVariable);

constexpr auto TEXT_OUTPUT_STRING =
    EFI_SLOT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32, OutputString);
constexpr auto TEXT_READ_KEY_STROKE =
    EFI_SLOT(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32, ReadKeyStroke);
constexpr auto DEVICE_PATH_FROM_TEXT =
    EFI_SLOT(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_32, ConvertTextToDevicePath);
constexpr auto FS_OPEN_VOLUME =
    EFI_SLOT(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_32, OpenVolume, 0, 0, arg(1));
// Open mode and attributes are 64-bit values and the opened file is a pointer output, so the
// 32-bit call uses 1 + 1 + 1 + 2 + 2 = 7 slots.
constexpr auto FILE_OPEN = EFI_SLOT(EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL_32, Open, u8(arg(3) | arg(4)), 0, arg(1));
constexpr auto FILE_CLOSE = EFI_SLOT(EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL_32, Close);
constexpr auto FILE_READ = EFI_SLOT(EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL_32, Read, 0, 0, arg(1));
constexpr auto FILE_GET_INFO = EFI_SLOT(EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL_32, GetInfo, 0, 0, arg(2));
constexpr auto LOAD_FILE2 = EFI_SLOT(EFI_LOAD_FILE2_PROTOCOL, EFI_LOAD_FILE2_PROTOCOL_32, LoadFile, 0, 0, arg(3));
constexpr auto GOP_QUERY_MODE = EFI_SLOT(EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_GRAPHICS_OUTPUT_PROTOCOL_32, QueryMode,
                                         0, 0, u8(arg(2) | arg(3)));
constexpr auto GOP_SET_MODE = EFI_SLOT(EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_GRAPHICS_OUTPUT_PROTOCOL_32, SetMode);
// The four outputs are u32 on both firmware widths, so no mask is needed.
constexpr auto UGA_GET_MODE = EFI_SLOT(EFI_UGA_DRAW_PROTOCOL, EFI_UGA_DRAW_PROTOCOL_32, GetMode);
// Written out by hand because the layouts differ in shape: the 64-bit structure nests Read inside
// its Pci member, so two offsets are added, while the 32-bit one has a flat PciRead field.
constexpr auto PCI_IO_READ = efi_slot<decltype(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS::Read)>{
    offsetof(EFI_PCI_IO_PROTOCOL, Pci) + offsetof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Read),
    offsetof(EFI_PCI_IO_PROTOCOL_32, PciRead)};
constexpr auto PCI_IO_WRITE = efi_slot<decltype(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS::Write)>{
    offsetof(EFI_PCI_IO_PROTOCOL, Pci) + offsetof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Write),
    offsetof(EFI_PCI_IO_PROTOCOL_32, PciWrite)};
// Segment, bus, device and function are UINTN outputs, so bits 1 to 4 are set, giving 0x1e.
constexpr auto PCI_IO_GET_LOCATION = EFI_SLOT(EFI_PCI_IO_PROTOCOL, EFI_PCI_IO_PROTOCOL_32, GetLocation, 0, 0,
                                              u8(arg(1) | arg(2) | arg(3) | arg(4)));
constexpr auto RNG_GET_RNG = EFI_SLOT(EFI_RNG_PROTOCOL, EFI_RNG_PROTOCOL_32, GetRNG);
// Base, length and attributes are 64-bit values, so with the protocol pointer the 32-bit call
// takes 1 + 3 * 2 = 7 slots.
constexpr auto MEMATTR_SET = EFI_SLOT(EFI_MEMORY_ATTRIBUTE_PROTOCOL, EFI_MEMORY_ATTRIBUTE_PROTOCOL_32,
                                      SetMemoryAttributes, u8(arg(1) | arg(2) | arg(3)));
constexpr auto MEMATTR_CLEAR = EFI_SLOT(EFI_MEMORY_ATTRIBUTE_PROTOCOL, EFI_MEMORY_ATTRIBUTE_PROTOCOL_32,
                                        ClearMemoryAttributes, u8(arg(1) | arg(2) | arg(3)));
// DXE services are plain table functions without a leading self pointer, so the numbering starts
// at the address itself.
constexpr auto DXE_GET_MEMORY_SPACE_DESCRIPTOR =
    EFI_SLOT(EFI_DXE_SERVICES, EFI_DXE_SERVICES_32, GetMemorySpaceDescriptor, arg(0));
constexpr auto DXE_SET_MEMORY_SPACE_ATTRIBUTES =
    EFI_SLOT(EFI_DXE_SERVICES, EFI_DXE_SERVICES_32, SetMemorySpaceAttributes, u8(arg(0) | arg(1) | arg(2)));
// Log location and last entry are 64-bit physical addresses even on 32-bit firmware, which
// therefore fills the stub's variables completely; no half32 bit is set.
constexpr auto TCG2_GET_EVENT_LOG = EFI_SLOT(EFI_TCG2_PROTOCOL, EFI_TCG2_PROTOCOL_32, GetEventLog);
constexpr auto TCG2_HASH_LOG_EXTEND_EVENT =
    EFI_SLOT(EFI_TCG2_PROTOCOL, EFI_TCG2_PROTOCOL_32, HashLogExtendEvent, u8(arg(1) | arg(2) | arg(3)));
constexpr auto CC_GET_EVENT_LOG = EFI_SLOT(EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL_32, GetEventLog);
constexpr auto CC_HASH_LOG_EXTEND_EVENT = EFI_SLOT(EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL_32,
                                                   HashLogExtendEvent, u8(arg(1) | arg(2) | arg(3)));
constexpr auto CC_MAP_PCR_TO_MR_INDEX =
    EFI_SLOT(EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL_32, MapPcrToMrIndex);
// Record and producer are pointer outputs. The handle and type arguments point to small fixed-size
// values, and clearing bytes 4 to 7 behind those would overwrite the caller's neighbouring data,
// so they must stay out of the mask.
constexpr auto SMBIOS_GET_NEXT =
    EFI_SLOT(EFI_SMBIOS_PROTOCOL, EFI_SMBIOS_PROTOCOL_32, GetNext, 0, 0, u8(arg(3) | arg(4)));
constexpr auto APPLE_PROPERTIES_GET_ALL = EFI_SLOT(apple_properties_protocol, apple_properties_protocol_32, get_all);
// EFI_SLOT_ABSENT32 stands in for the 32-bit offset, as this protocol has no 32-bit layout here.
constexpr auto APPLE_SET_OS_VERSION = efi_slot<decltype(apple_set_os_protocol::set_os_version)>{
    offsetof(apple_set_os_protocol, set_os_version), EFI_SLOT_ABSENT32};
constexpr auto APPLE_SET_OS_VENDOR = efi_slot<decltype(apple_set_os_protocol::set_os_vendor)>{
    offsetof(apple_set_os_protocol, set_os_vendor), EFI_SLOT_ABSENT32};
constexpr auto ALLOW_UNACCEPTED_MEMORY =
    EFI_SLOT(memory_acceptance_protocol, memory_acceptance_protocol_32, allow_unaccepted_memory);

// The largest call the stub makes fills all eight slots: (self, flags, data, size, event).
static_assert(efi_argument_slots32(TCG2_HASH_LOG_EXTEND_EVENT.wide32, 5) == EFI_ARGUMENT_SLOTS32);

// Expands to two arguments, the 64-bit and then the 32-bit offset, in the order efi_read_field
// expects.
#define ST_FIELD(FIELD) offsetof(EFI_SYSTEM_TABLE, FIELD), offsetof(EFI_SYSTEM_TABLE_32, FIELD)

u64 address_of(const void* pointer) { return u64(reinterpret_cast<uptr>(pointer)); }
// Turns an address read from a firmware record into a pointer. Address 0 is handled apart and
// becomes nullptr, so that an empty field still compares as null for the callers.
template <typename T>
T* pointer_at(u64 address) {
    return address == 0 ? nullptr : static_cast<T*>(efi_firmware_pointer(address));
}

// Read anew from the system table for each call, so there is no cached copy to keep in step with
// efi_system_table.
u64 boot_services() { return efi_boot_services_address(); }
u64 runtime_services() { return efi_runtime_services_address(); }

}  // namespace

// Carries out a call on 32-bit firmware: packs the values into 4-byte slots, prepares the outputs,
// fetches the function address and calls it. A false result means the arguments could not be
// packed; the firmware was then not called and *result is untouched. True says only that the call
// was made, and the firmware's own answer is in *result.
bool efi_call_route32(u64 table, u16 offset32, u8 wide32, u8 status32, u8 half32, const u64* values,
                      u32 count, u32* result) {
    efi_arguments32 packed;
    // Packing comes before the outputs are touched, so a refused call leaves the caller's
    // variables as they were.
    if (!efi_pack_arguments32(wide32, status32, values, count, &packed)) return false;
    // An output that 32-bit firmware stores in 4 bytes leaves the stub's 8-byte variable
    // with its high half cleared, not with what it held before.
    for (u32 i = 0; i < count; i++) {
        // A null value is an optional output the caller left out, and there is nothing to clear.
        if (!(half32 >> i & 1) || values[i] == 0) continue;
        u8* output = static_cast<u8*>(efi_firmware_pointer(values[i]));
        // Bytes 4 to 7 are the high half on little-endian x86. The low half must survive, because
        // in/out arguments such as a buffer size carry their input there: a stale
        // 0xffffffff00000018 becomes 0x18, which the firmware may then replace.
        for (u32 b = 4; b < 8; b++) output[b] = 0;
    }
    // Function pointers in a 32-bit table are 4 bytes long; reading 8 would mix in the next table
    // entry.
    u32 function32 = 0;
    __builtin_memcpy(&function32, efi_firmware_pointer(table + offset32), sizeof function32);
    *result = u32(efi_call_firmware32(function32, &packed));
    return true;
}

bool efi_firmware_is_64bit() { return efi_route_64(); }
// The limit is the last reachable address, not the first unreachable one.
u64 efi_firmware_address_limit() { return efi_route_64() ? ~u64(0) : LIMIT_32BIT; }

// Reads a field that is as wide as the firmware's pointers (a pointer or a UINTN) and zero-extends
// it to 64 bits. It must not be used for fields with a fixed width: a u64 field would lose its
// upper half on 32-bit firmware, and a u32 field would pick up its neighbour on 64-bit firmware.
// Copying bytes avoids any demand on the record's alignment.
u64 efi_read_field(const void* record, u16 offset64, u16 offset32) {
    const u8* bytes = static_cast<const u8*>(record);
    if (efi_route_64()) {
        u64 value;
        __builtin_memcpy(&value, bytes + offset64, sizeof value);
        return value;
    }
    u32 value;
    __builtin_memcpy(&value, bytes + offset32, sizeof value);
    return value;
}

// The table header consists of fixed-width fields and is the same in both layouts, so this needs
// no route check.
EFI_TABLE_HEADER efi_system_table_header(const EFI_SYSTEM_TABLE* system_table) {
    EFI_TABLE_HEADER header;
    __builtin_memcpy(&header, system_table, sizeof header);
    return header;
}

// Copies a whole header to get at the signature, so the table must have at least that many
// readable bytes.
u64 efi_table_signature(const void* table) {
    EFI_TABLE_HEADER header;
    __builtin_memcpy(&header, table, sizeof header);
    return header.Signature;
}

// Works on the table passed in, not on efi_system_table, and so can be used before that is set.
const CHAR16* efi_firmware_vendor(const EFI_SYSTEM_TABLE* system_table) {
    return pointer_at<const CHAR16>(efi_read_field(system_table, ST_FIELD(FirmwareVendor)));
}
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* efi_con_out() {
    return pointer_at<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(efi_read_field(efi_system_table, ST_FIELD(ConOut)));
}
EFI_SIMPLE_TEXT_INPUT_PROTOCOL* efi_con_in() {
    return pointer_at<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(efi_read_field(efi_system_table, ST_FIELD(ConIn)));
}
u64 efi_boot_services_address() { return efi_read_field(efi_system_table, ST_FIELD(BootServices)); }
u64 efi_runtime_services_address() { return efi_read_field(efi_system_table, ST_FIELD(RuntimeServices)); }
u64 efi_config_table_count() { return efi_read_field(efi_system_table, ST_FIELD(NumberOfTableEntries)); }

// Stores the entry's GUID in *guid and returns its table, or null when the entry holds address 0.
// The index is not checked and must be below efi_config_table_count().
void* efi_config_table_entry(u64 index, EFI_GUID* guid) {
    u64 base = efi_read_field(efi_system_table, ST_FIELD(ConfigurationTable));
    // Entries are 24 bytes on 64-bit firmware (a 16-byte GUID and an 8-byte pointer) but 20 on
    // 32-bit, so index 2 lies at base + 48 or base + 40.
    u64 stride = efi_route_64() ? sizeof(EFI_CONFIGURATION_TABLE) : sizeof(EFI_CONFIGURATION_TABLE_32);
    const void* entry = efi_firmware_pointer(base + index * stride);
    __builtin_memcpy(guid, entry, sizeof *guid);
    return pointer_at<void>(efi_read_field(entry, offsetof(EFI_CONFIGURATION_TABLE, VendorTable),
                                           offsetof(EFI_CONFIGURATION_TABLE_32, VendorTable)));
}

EFI_EVENT efi_con_in_wait_event(const EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in) {
    return pointer_at<void>(efi_read_field(con_in, offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey),
                                           offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32, WaitForKey)));
}

// Returns a copy in the 64-bit layout on either firmware, so callers can use the fields directly.
// Changes made to the copy do not reach the firmware's record.
EFI_LOADED_IMAGE_PROTOCOL efi_loaded_image_fields(const EFI_LOADED_IMAGE_PROTOCOL* image) {
    EFI_LOADED_IMAGE_PROTOCOL fields;
    if (efi_route_64()) {
        __builtin_memcpy(&fields, image, sizeof fields);
        return fields;
    }
    EFI_LOADED_IMAGE_PROTOCOL_32 narrow;
    __builtin_memcpy(&narrow, image, sizeof narrow);
    // Members that are not copied below read as zero and not as leftover stack contents.
    fields = {};
    fields.Revision = narrow.Revision;
    fields.ParentHandle = pointer_at<void>(narrow.ParentHandle);
    fields.SystemTable = pointer_at<EFI_SYSTEM_TABLE>(narrow.SystemTable);
    fields.DeviceHandle = pointer_at<void>(narrow.DeviceHandle);
    fields.FilePath = pointer_at<EFI_DEVICE_PATH_PROTOCOL>(narrow.FilePath);
    fields.LoadOptionsSize = narrow.LoadOptionsSize;
    fields.LoadOptions = pointer_at<void>(narrow.LoadOptions);
    fields.ImageBase = pointer_at<void>(narrow.ImageBase);
    fields.ImageSize = narrow.ImageSize;
    fields.ImageCodeType = narrow.ImageCodeType;
    fields.ImageDataType = narrow.ImageDataType;
    return fields;
}

// Takes two steps, because the protocol holds only a pointer to the mode record. The result is a
// snapshot, so after a mode change through efi_gop_set_mode it has to be fetched again.
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE efi_gop_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    u64 mode_address = efi_read_field(gop, offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode),
                                      offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_32, Mode));
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    if (efi_route_64()) {
        __builtin_memcpy(&mode, efi_firmware_pointer(mode_address), sizeof mode);
        return mode;
    }
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32 narrow;
    __builtin_memcpy(&narrow, efi_firmware_pointer(mode_address), sizeof narrow);
    mode.MaxMode = narrow.MaxMode;
    mode.Mode = narrow.Mode;
    // Just the pointer needs widening: the structure behind it is made of 32-bit fields and has
    // the same layout on both firmware widths.
    mode.Info = pointer_at<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>(narrow.Info);
    mode.SizeOfInfo = narrow.SizeOfInfo;
    // A 64-bit physical address in both layouts, kept as a number and not turned into a pointer.
    mode.FrameBufferBase = narrow.FrameBufferBase;
    mode.FrameBufferSize = narrow.FrameBufferSize;
    return mode;
}

efi_pci_rom efi_pci_io_rom(const EFI_PCI_IO_PROTOCOL* pci) {
    const u8* bytes = reinterpret_cast<const u8*>(pci);
    u64 size;
    // RomSize has 64 bits in both layouts and only its offset differs. efi_read_field would take 4
    // bytes on the 32-bit route, so the size is copied here directly, while the image pointer
    // below can use it.
    __builtin_memcpy(&size, bytes + (efi_route_64() ? offsetof(EFI_PCI_IO_PROTOCOL, RomSize)
                                                    : offsetof(EFI_PCI_IO_PROTOCOL_32, RomSize)),
                     sizeof size);
    u64 image = efi_read_field(pci, offsetof(EFI_PCI_IO_PROTOCOL, RomImage), offsetof(EFI_PCI_IO_PROTOCOL_32, RomImage));
    return {size, pointer_at<void>(image)};
}

u64 efi_apple_properties_version(const apple_properties_protocol* protocol) {
    return efi_read_field(protocol, offsetof(apple_properties_protocol, version),
                          offsetof(apple_properties_protocol_32, version));
}

// Reads the first 8 bytes of the protocol whatever the route is, in keeping with its slots, which
// exist for 64-bit firmware alone.
u64 efi_apple_set_os_version_word(const apple_set_os_protocol* protocol) {
    u64 version;
    __builtin_memcpy(&version, protocol, sizeof version);
    return version;
}

// ---- Boot services -----------------------------------------------------------------------------

EFI_STATUS efi_bs_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, u64 pages, u64* address) {
    // The table address locates the function and is not itself an argument: mask bits count from
    // the value after it, here type. The address variable is 64 bits wide on both firmware widths,
    // so it needs no mask.
    return efi_call<BS_ALLOCATE_PAGES>(boot_services(), type, memory_type, pages, address);
}

EFI_STATUS efi_bs_free_pages(u64 address, u64 pages) {
    return efi_call<BS_FREE_PAGES>(boot_services(), address, pages);
}

// With too small a buffer the firmware answers EFI_BUFFER_TOO_SMALL and stores the needed size in
// *map_size. Descriptors must be stepped through by *descriptor_size, which may exceed the size of
// the structure, and *map_key is what efi_bs_exit_boot_services needs.
EFI_STATUS efi_bs_get_memory_map(u64* map_size, EFI_MEMORY_DESCRIPTOR* map, u64* map_key, u64* descriptor_size,
                                 u32* descriptor_version) {
    return efi_call<BS_GET_MEMORY_MAP>(boot_services(), map_size, map, map_key, descriptor_size, descriptor_version);
}

EFI_STATUS efi_bs_allocate_pool(EFI_MEMORY_TYPE pool_type, u64 size, void** buffer) {
    return efi_call<BS_ALLOCATE_POOL>(boot_services(), pool_type, size, buffer);
}

EFI_STATUS efi_bs_free_pool(void* buffer) { return efi_call<BS_FREE_POOL>(boot_services(), buffer); }

EFI_STATUS efi_bs_create_event(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function, void* notify_context,
                               EFI_EVENT* event) {
    return efi_call<BS_CREATE_EVENT>(boot_services(), type, notify_tpl, notify_function, notify_context, event);
}

EFI_STATUS efi_bs_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time) {
    return efi_call<BS_SET_TIMER>(boot_services(), event, type, trigger_time);
}

// On 32-bit firmware the event array holds 4-byte events: the caller's array is narrowed in
// place for the call and widened again after it (the stub's own variables are what 32-bit
// firmware can reach).
EFI_STATUS efi_bs_wait_for_event(u64 number_of_events, EFI_EVENT* events, u64* index) {
    if (efi_route_64()) return efi_call<BS_WAIT_FOR_EVENT>(boot_services(), number_of_events, events, index);
    // Narrowing in place runs upwards: entry i is written to bytes 4i to 4i + 3, which never reach
    // an event that is still to be read. Cutting to 32 bits loses nothing, since the events came
    // from 32-bit firmware.
    u32* narrow = reinterpret_cast<u32*>(events);
    for (u64 i = 0; i < number_of_events; i++) narrow[i] = u32(reinterpret_cast<uptr>(events[i]));
    EFI_STATUS status = efi_call<BS_WAIT_FOR_EVENT>(boot_services(), number_of_events, events, index);
    // Widening has to run downwards. Going upwards, writing events[0] would fill bytes 0 to 7 and
    // destroy narrow[1] in bytes 4 to 7 before it was read. This happens whatever the status, so
    // the caller gets its array back even after a failure.
    for (u64 i = number_of_events; i-- > 0;) events[i] = pointer_at<void>(narrow[i]);
    return status;
}

EFI_STATUS efi_bs_close_event(EFI_EVENT event) { return efi_call<BS_CLOSE_EVENT>(boot_services(), event); }

EFI_STATUS efi_bs_handle_protocol(EFI_HANDLE handle, const EFI_GUID& protocol, void** interface) {
    return efi_call<BS_HANDLE_PROTOCOL>(boot_services(), handle, &protocol, interface);
}

EFI_STATUS efi_bs_locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void* search_key,
                                u64* buffer_size, EFI_HANDLE* buffer) {
    if (efi_route_64())
        return efi_call<BS_LOCATE_HANDLE>(boot_services(), search_type, protocol, search_key, buffer_size, buffer);
    // The firmware sees room for as many 4-byte handles as the buffer has 8-byte ones and
    // answers in 4-byte handles; the stub sees 8-byte handles and their size.
    *buffer_size /= 2;
    // A caller's 24-byte buffer, room for 3 handles, is announced as 12 bytes, again room for 3.
    EFI_STATUS status =
        efi_call<BS_LOCATE_HANDLE>(boot_services(), search_type, protocol, search_key, buffer_size, buffer);
    // Converted on failure too, because a size probe ends in EFI_BUFFER_TOO_SMALL and its answer
    // is what the caller allocates: 12 bytes from the firmware are 3 handles and become 24.
    u64 narrow_count = *buffer_size / sizeof(u32);
    *buffer_size = narrow_count * sizeof(EFI_HANDLE);
    // Handles are present only after success, and a probe has no buffer to widen.
    if (status == EFI_SUCCESS && buffer) {
        const u32* narrow = reinterpret_cast<const u32*>(buffer);
        // Runs from the last handle down, for the same reason as in efi_bs_wait_for_event: an
        // 8-byte write must not cover 4-byte handles that are still unread.
        for (u64 i = narrow_count; i-- > 0;) buffer[i] = pointer_at<void>(narrow[i]);
    }
    return status;
}

// On success *device_path is moved to the part of the path that the found device did not match, so
// a caller that needs the original start must keep its own copy.
EFI_STATUS efi_bs_locate_device_path(const EFI_GUID& protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                     EFI_HANDLE* device) {
    return efi_call<BS_LOCATE_DEVICE_PATH>(boot_services(), &protocol, device_path, device);
}

EFI_STATUS efi_bs_install_configuration_table(const EFI_GUID& guid, void* table) {
    return efi_call<BS_INSTALL_CONFIGURATION_TABLE>(boot_services(), &guid, table);
}

EFI_STATUS efi_bs_exit(EFI_HANDLE image_handle, EFI_STATUS exit_status, u64 exit_data_size, CHAR16* exit_data) {
    return efi_call<BS_EXIT>(boot_services(), image_handle, exit_status, exit_data_size, exit_data);
}

// The key must belong to the current memory map. An allocation made after the map was read can
// make it stale, and the call then fails until the map is fetched again. After success the boot
// service wrappers must not be used.
EFI_STATUS efi_bs_exit_boot_services(EFI_HANDLE image_handle, u64 map_key) {
    return efi_call<BS_EXIT_BOOT_SERVICES>(boot_services(), image_handle, map_key);
}

EFI_STATUS efi_bs_stall(u64 microseconds) { return efi_call<BS_STALL>(boot_services(), microseconds); }

// Null for both driver_image and child detaches every driver that manages the controller, which is
// how the PCI code calls it.
EFI_STATUS efi_bs_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver_image, EFI_HANDLE child) {
    return efi_call<BS_DISCONNECT_CONTROLLER>(boot_services(), controller, driver_image, child);
}

EFI_STATUS efi_bs_locate_protocol(const EFI_GUID& protocol, void* registration, void** interface) {
    return efi_call<BS_LOCATE_PROTOCOL>(boot_services(), &protocol, registration, interface);
}

// ---- Runtime services ------------------------------------------------------------------------

EFI_STATUS efi_rt_get_variable(const CHAR16* name, const EFI_GUID& vendor, u32* attributes, u64* data_size,
                               void* data) {
    // *data_size is the capacity on entry and the variable's size on return. Size 0 with null data
    // therefore works as a probe, as the seed code uses it.
    return efi_call<RT_GET_VARIABLE>(runtime_services(), name, &vendor, attributes, data_size, data);
}

// A data size of 0 deletes the variable, which is how the seed code removes a seed once it has
// been read.
EFI_STATUS efi_rt_set_variable(const CHAR16* name, const EFI_GUID& vendor, u32 attributes, u64 data_size,
                               const void* data) {
    return efi_call<RT_SET_VARIABLE>(runtime_services(), name, &vendor, attributes, data_size, data);
}

// ---- Protocols -----------------------------------------------------------------------------------

EFI_STATUS efi_text_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out, const CHAR16* text) {
    // The protocol pointer appears twice: as the address whose slot holds the function, and as the
    // self argument the function expects. Mask bit 0 therefore stands for self in the protocol
    // slots that have one.
    return efi_call<TEXT_OUTPUT_STRING>(address_of(con_out), con_out, text);
}

EFI_STATUS efi_text_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in, EFI_INPUT_KEY* key) {
    // Does not wait for a key; the event from efi_con_in_wait_event serves for that.
    return efi_call<TEXT_READ_KEY_STROKE>(address_of(con_in), con_in, key);
}

EFI_DEVICE_PATH_PROTOCOL* efi_device_path_from_text(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* protocol, const CHAR16* text) {
    // This function takes no self argument and returns a pointer instead of a status, so failure
    // shows as null.
    return efi_call<DEVICE_PATH_FROM_TEXT>(address_of(protocol), text);
}

EFI_STATUS efi_fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs, EFI_FILE_PROTOCOL** root) {
    return efi_call<FS_OPEN_VOLUME>(address_of(fs), fs, root);
}

EFI_STATUS efi_file_open(EFI_FILE_PROTOCOL* file, EFI_FILE_PROTOCOL** opened, const CHAR16* name, u64 open_mode,
                         u64 attributes) {
    return efi_call<FILE_OPEN>(address_of(file), file, opened, name, open_mode, attributes);
}

EFI_STATUS efi_file_close(EFI_FILE_PROTOCOL* file) { return efi_call<FILE_CLOSE>(address_of(file), file); }

EFI_STATUS efi_file_read(EFI_FILE_PROTOCOL* file, u64* size, void* buffer) {
    // *size is the room in buffer on entry and the number of bytes read on return; 0 marks the end
    // of the file.
    return efi_call<FILE_READ>(address_of(file), file, size, buffer);
}

EFI_STATUS efi_file_get_info(EFI_FILE_PROTOCOL* file, const EFI_GUID& information_type, u64* size, void* buffer) {
    return efi_call<FILE_GET_INFO>(address_of(file), file, &information_type, size, buffer);
}

EFI_STATUS efi_load_file2(EFI_LOAD_FILE2_PROTOCOL* protocol, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy,
                          u64* size, void* buffer) {
    return efi_call<LOAD_FILE2>(address_of(protocol), protocol, path, boot_policy, size, buffer);
}

EFI_STATUS efi_gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode, u64* size_of_info,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    // The firmware allocates *info from pool, and the caller has to free it.
    return efi_call<GOP_QUERY_MODE>(address_of(gop), gop, mode, size_of_info, info);
}

EFI_STATUS efi_gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, u32 mode) {
    return efi_call<GOP_SET_MODE>(address_of(gop), gop, mode);
}

EFI_STATUS efi_uga_get_mode(EFI_UGA_DRAW_PROTOCOL* uga, u32* width, u32* height, u32* depth, u32* refresh_rate) {
    return efi_call<UGA_GET_MODE>(address_of(uga), uga, width, height, depth, refresh_rate);
}

EFI_STATUS efi_pci_io_read(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, u64 count,
                           void* buffer) {
    // The count is in units of width, not in bytes: EfiPciIoWidthUint16 with count 1 transfers 2
    // bytes, so buffer must hold count times the width.
    return efi_call<PCI_IO_READ>(address_of(pci), pci, width, offset, count, buffer);
}

EFI_STATUS efi_pci_io_write(EFI_PCI_IO_PROTOCOL* pci, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, u64 count,
                            void* buffer) {
    return efi_call<PCI_IO_WRITE>(address_of(pci), pci, width, offset, count, buffer);
}

EFI_STATUS efi_pci_io_get_location(EFI_PCI_IO_PROTOCOL* pci, u64* segment, u64* bus, u64* device, u64* function) {
    return efi_call<PCI_IO_GET_LOCATION>(address_of(pci), pci, segment, bus, device, function);
}

EFI_STATUS efi_rng_get_rng(EFI_RNG_PROTOCOL* rng, const EFI_RNG_ALGORITHM* algorithm, u64 length, u8* value) {
    // A null algorithm selects the firmware's default one.
    return efi_call<RNG_GET_RNG>(address_of(rng), rng, algorithm, length, value);
}

EFI_STATUS efi_memattr_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length, u64 attributes) {
    return efi_call<MEMATTR_SET>(address_of(protocol), protocol, base, length, attributes);
}

EFI_STATUS efi_memattr_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol, u64 base, u64 length, u64 attributes) {
    return efi_call<MEMATTR_CLEAR>(address_of(protocol), protocol, base, length, attributes);
}

EFI_STATUS efi_dxe_get_memory_space_descriptor(u64 address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
    // No self argument is passed, so the table address serves only to find the function.
    return efi_call<DXE_GET_MEMORY_SPACE_DESCRIPTOR>(address_of(efi_dxe_services), address, descriptor);
}

EFI_STATUS efi_dxe_set_memory_space_attributes(u64 base, u64 length, u64 attributes) {
    return efi_call<DXE_SET_MEMORY_SPACE_ATTRIBUTES>(address_of(efi_dxe_services), base, length, attributes);
}

EFI_STATUS efi_tcg2_get_event_log(EFI_TCG2_PROTOCOL* tcg2, u32 format, u64* location, u64* last_entry,
                                  BOOLEAN* truncated) {
    return efi_call<TCG2_GET_EVENT_LOG>(address_of(tcg2), tcg2, format, location, last_entry, truncated);
}

EFI_STATUS efi_tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL* tcg2, u64 flags, u64 data, u64 data_size,
                                          EFI_TCG2_EVENT* event) {
    return efi_call<TCG2_HASH_LOG_EXTEND_EVENT>(address_of(tcg2), tcg2, flags, data, data_size, event);
}

EFI_STATUS efi_cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 format, u64* location, u64* last_entry,
                                BOOLEAN* truncated) {
    return efi_call<CC_GET_EVENT_LOG>(address_of(cc), cc, format, location, last_entry, truncated);
}

EFI_STATUS efi_cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL* cc, u64 flags, u64 data, u64 data_size,
                                        EFI_TCG2_EVENT* event) {
    // Shares the event type with the TCG2 call and fills the same eight slots on the 32-bit route:
    // 1 + 3 * 2 + 1.
    return efi_call<CC_HASH_LOG_EXTEND_EVENT>(address_of(cc), cc, flags, data, data_size, event);
}

EFI_STATUS efi_cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL* cc, u32 pcr_index, u32* mr_index) {
    return efi_call<CC_MAP_PCR_TO_MR_INDEX>(address_of(cc), cc, pcr_index, mr_index);
}

EFI_STATUS efi_smbios_get_next(EFI_SMBIOS_PROTOCOL* smbios, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                               EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
    // *handle is both input and output: the firmware replaces it with the handle of the record it
    // returns, so passing the same variable again continues the walk.
    return efi_call<SMBIOS_GET_NEXT>(address_of(smbios), smbios, handle, type, record, producer);
}

EFI_STATUS efi_apple_properties_get_all(apple_properties_protocol* protocol, void* buffer, u32* size) {
    return efi_call<APPLE_PROPERTIES_GET_ALL>(address_of(protocol), protocol, buffer, size);
}

EFI_STATUS efi_apple_set_os_version(apple_set_os_protocol* protocol, const char* version) {
    // Only the string is passed, without the protocol as self, unlike
    // efi_apple_properties_get_all.
    return efi_call<APPLE_SET_OS_VERSION>(address_of(protocol), version);
}

EFI_STATUS efi_apple_set_os_vendor(apple_set_os_protocol* protocol, const char* vendor) {
    return efi_call<APPLE_SET_OS_VENDOR>(address_of(protocol), vendor);
}

EFI_STATUS efi_allow_unaccepted_memory(memory_acceptance_protocol* protocol) {
    return efi_call<ALLOW_UNACCEPTED_MEMORY>(address_of(protocol), protocol);
}

// Fake graphics, PCI I/O, SMBIOS and Apple protocols (fake_efi_periph.h).
#include "tests/fakes/fake_efi_periph.h"

#include <cstring>
#include <memory>

#include "tests/fakes/fake_hw.h"

namespace fake {
namespace {

// Every list is a deque because emplace_back on a deque leaves existing elements in place. The
// make_ functions return references into these lists, and protocol pointers refer to the same
// objects, so a container that moved its elements would leave both dangling.
struct periph_instances {
    std::deque<efi_gop> gops;
    std::deque<efi_uga> ugas;
    std::deque<efi_pci_function> pcis;
    std::deque<efi_smbios> smbioses;
    std::deque<efi_apple_properties> properties;
    std::deque<efi_apple_set_os> set_oses;
};

// The holder is created on first use and never deleted, so instances stay reachable even while
// other static objects are being destroyed. periph_reset replaces its contents, not the holder.
periph_instances& instances() {
    static periph_instances* all = new periph_instances;
    return *all;
}


// --- graphics -----------------------------------------------------------------------------

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode, UINTN* size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    FAKE_PROTOCOL_CALL("QueryMode");
    // The cast is valid only because protocol is the first member, so both structs start at the
    // same address. The other protocol functions here rely on the same layout.
    auto* gop = reinterpret_cast<efi_gop*>(self);
    if (size == nullptr || info == nullptr || mode >= gop->modes.size()) return EFI_INVALID_PARAMETER;
    // Tested after the range check, so a mode listed in query_fails but beyond the mode list
    // answers EFI_INVALID_PARAMETER, not EFI_DEVICE_ERROR.
    if (gop->query_fails.count(mode)) return EFI_DEVICE_ERROR;
    void* copy = nullptr;
    // The copy comes from the fake's own AllocatePool, so ownership passes to the caller, who has
    // to free it. If the allocation fails, its status is passed on and neither output is written.
    EFI_STATUS status = efi().boot_services.AllocatePool(EfiBootServicesData, sizeof(**info), &copy);
    if (status != EFI_SUCCESS) return status;
    std::memcpy(copy, &gop->modes[mode], sizeof(**info));
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(copy);
    *size = sizeof(**info);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode) {
    FAKE_PROTOCOL_CALL("SetMode");
    auto* gop = reinterpret_cast<efi_gop*>(self);
    // Recorded before any check, so set_modes also holds the attempts that fail.
    gop->set_modes.push_back(mode);
    // A configured failure wins over the range check and leaves the current mode unchanged.
    if (gop->set_mode_status != EFI_SUCCESS) return gop->set_mode_status;
    if (mode >= gop->modes.size()) return EFI_UNSUPPORTED;
    // The number and the record change together. Mode.Info already points at current, so
    // overwriting that record is enough for a caller holding the pointer to see the new mode.
    gop->mode.Mode = mode;
    gop->current = gop->modes[mode];
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI uga_get_mode(EFI_UGA_DRAW_PROTOCOL* self, u32* width, u32* height, u32* depth, u32* refresh) {
    FAKE_PROTOCOL_CALL("GetMode");
    auto* uga = reinterpret_cast<efi_uga*>(self);
    if (!width || !height || !depth || !refresh) return EFI_INVALID_PARAMETER;
    // On failure none of the four outputs is written. On success only the width and height come
    // from the instance; depth and refresh rate are fixed.
    if (uga->status != EFI_SUCCESS) return uga->status;
    *width = uga->width;
    *height = uga->height;
    *depth = 32;
    *refresh = 60;
    return EFI_SUCCESS;
}

// --- PCI I/O ------------------------------------------------------------------------------

// Configuration accesses of the stub are single 16-bit registers inside the header.
bool config_access_ok(EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, UINTN count, void* buffer) {
    // Offsets count bytes, so 62 is the last one accepted: 63 is odd and 64 lies past the 32
    // registers. This check also keeps the config[offset / 2] accesses of the callers in bounds.
    if (width != EfiPciIoWidthUint16 || count != 1 || offset % 2 || offset >= 64 || !buffer) {
        refuse("PCI configuration access other than one aligned 16-bit register");
        return false;
    }
    return true;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, UINTN count,
                           void* buffer) {
    FAKE_PROTOCOL_CALL("Pci.Read");
    auto* pci = reinterpret_cast<efi_pci_function*>(self);
    if (!config_access_ok(width, offset, count, buffer)) return EFI_INVALID_PARAMETER;
    // The set is keyed by byte offset, as the caller passes it, not by index into config.
    if (pci->read_fails.count(offset)) return EFI_DEVICE_ERROR;
    // Halving the byte offset gives the array index: offset 0x0a reads config[5].
    std::memcpy(buffer, &pci->config[offset / 2], 2);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset, UINTN count,
                            void* buffer) {
    FAKE_PROTOCOL_CALL("Pci.Write");
    auto* pci = reinterpret_cast<efi_pci_function*>(self);
    if (!config_access_ok(width, offset, count, buffer)) return EFI_INVALID_PARAMETER;
    // A configured failure returns before the store, so neither config nor writes changes.
    if (pci->write_status != EFI_SUCCESS) return pci->write_status;
    std::memcpy(&pci->config[offset / 2], buffer, 2);
    // The value is taken back from config because buffer is untyped; it is the 16 bits just
    // stored.
    pci->writes.push_back({offset, pci->config[offset / 2]});
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                   UINTN* function) {
    FAKE_PROTOCOL_CALL("GetLocation");
    auto* pci = reinterpret_cast<efi_pci_function*>(self);
    if (!segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
    if (pci->location_fails) return EFI_DEVICE_ERROR;
    *segment = pci->segment;
    *bus = pci->bus;
    *device = pci->device;
    *function = pci->function;
    return EFI_SUCCESS;
}

// --- SMBIOS -------------------------------------------------------------------------------

EFI_STATUS EFIAPI smbios_get_next(const EFI_SMBIOS_PROTOCOL* self, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                                  EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
    FAKE_PROTOCOL_CALL("GetNext");
    auto* smbios = reinterpret_cast<efi_smbios*>(const_cast<EFI_SMBIOS_PROTOCOL*>(self));
    if (!handle || !record) return EFI_INVALID_PARAMETER;
    if (producer) refuse("SMBIOS GetNext with a producer handle");
    // Handles equal record indices, so the search resumes one past the given handle: handle 2
    // starts at index 3, and the reserved value starts at 0. A handle at or past the last record
    // skips the loop and ends in EFI_NOT_FOUND.
    size_t start = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : size_t(*handle) + 1;
    for (size_t i = start; i < smbios->records.size(); i++) {
        auto* header = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(smbios->records[i].data());
        // A null type accepts the next record whatever its type.
        if (type && header->Type != *type) continue;
        *handle = header->Handle;
        *record = header;
        return EFI_SUCCESS;
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    // The handle now holds the reserved value again, so passing it back unchanged restarts the
    // search at the first record.
    return EFI_NOT_FOUND;
}

// --- Apple --------------------------------------------------------------------------------

EFI_STATUS EFIAPI apple_get_all(apple_properties_protocol* self, void* buffer, u32* size) {
    FAKE_PROTOCOL_CALL("GetAllProperties");
    auto* p = reinterpret_cast<efi_apple_properties*>(self);
    if (!size) return EFI_INVALID_PARAMETER;
    // Noted before the forced answers are considered, so those calls are counted too.
    p->buffer_sizes.push_back(buffer ? *size : 0);
    // A forced answer leaves data untouched; the call after it sees the entry this one would have
    // seen.
    if (!p->forced.empty()) {
        auto [status, reported] = p->forced.front();
        p->forced.pop_front();
        *size = reported;
        return status;
    }
    // Copied because the entry may be popped next. A size probe uses up an entry as well: with
    // data {A, B}, the probe reports the size of A and the following load sees B, as does every
    // later call. With no data the call behaves as if the entry had zero bytes.
    std::vector<u8> data = p->data.empty() ? std::vector<u8>() : p->data.front();
    if (p->data.size() > 1) p->data.pop_front();
    if (!buffer || *size < data.size()) {
        *size = u32(data.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, data.data(), data.size());
    *size = u32(data.size());
    return EFI_SUCCESS;
}

// The announcement functions receive no instance pointer, so calls go to the most recently made
// one. Callers turn the null result into EFI_UNSUPPORTED.
efi_apple_set_os* the_set_os() {
    if (instances().set_oses.empty()) {
        refuse("apple_set_os call without an instance");
        return nullptr;
    }
    return &instances().set_oses.back();
}

EFI_STATUS EFIAPI apple_set_os_vendor(const char* vendor) {
    FAKE_PROTOCOL_CALL("SetOsVendor");
    efi_apple_set_os* s = the_set_os();
    if (!s) return EFI_UNSUPPORTED;
    // The text is stored before the status is returned, so a call set to fail still appears in
    // calls. vendor must be a non-null, terminated string.
    s->calls.push_back(std::string("vendor=") + vendor);
    return s->vendor_status;
}

EFI_STATUS EFIAPI apple_set_os_version(const char* version) {
    FAKE_PROTOCOL_CALL("SetOsVersion");
    efi_apple_set_os* s = the_set_os();
    if (!s) return EFI_UNSUPPORTED;
    s->calls.push_back(std::string("version=") + version);
    return s->version_status;
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(u32 width, u32 height, u32 format, EFI_PIXEL_BITMASK masks,
                                              u32 pixels_per_scan_line) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(format);
    info.PixelInformation = masks;
    // Zero means no padding: a width of 800 with 0 gives 800 pixels per scan line, while 832 is
    // kept as given.
    info.PixelsPerScanLine = pixels_per_scan_line ? pixels_per_scan_line : width;
    return info;
}

efi_gop& make_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, u32 current, u64 base) {
    efi_gop& gop = instances().gops.emplace_back();
    gop.protocol = {};
    gop.protocol.QueryMode = gop_query_mode;
    gop.protocol.SetMode = gop_set_mode;
    // Mode and, below, Info point into this same object. A copy of an efi_gop would still point at
    // the original, so tests must keep the returned reference.
    gop.protocol.Mode = &gop.mode;
    gop.modes = std::move(modes);
    gop.mode = {};
    // Counted from the member, since the parameter has already been moved from.
    gop.mode.MaxMode = u32(gop.modes.size());
    gop.mode.Mode = current;
    // A current outside the list is allowed: Mode keeps that number while the record is all zeros.
    gop.current = current < gop.modes.size() ? gop.modes[current] : EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{};
    gop.mode.Info = &gop.current;
    gop.mode.SizeOfInfo = sizeof(gop.current);
    gop.mode.FrameBufferBase = base;
    return gop;
}

efi_uga& make_uga(u32 width, u32 height, EFI_STATUS status) {
    efi_uga& uga = instances().ugas.emplace_back();
    uga.protocol = {};
    uga.protocol.GetMode = uga_get_mode;
    uga.width = width;
    uga.height = height;
    uga.status = status;
    return uga;
}

void efi_pci_function::set_rom(std::vector<u8> bytes) {
    // The bytes are moved in before size and pointer are taken, so both describe the stored
    // vector. Changing rom directly afterwards can leave RomImage stale; call set_rom again
    // instead.
    rom = std::move(bytes);
    protocol.RomSize = rom.size();
    protocol.RomImage = rom.data();
}

efi_pci_function& make_pci_function(u16 vendor, u16 device_id, u16 class_word, u64 bus, u64 device, u64 function,
                                    u64 segment) {
    efi_pci_function& pci = instances().pcis.emplace_back();
    pci.protocol = {};
    pci.protocol.Pci.Read = pci_read;
    pci.protocol.Pci.Write = pci_write;
    pci.protocol.GetLocation = pci_get_location;
    // reg writes straight into config, so these initial values do not show up in writes.
    pci.reg(0x00) = vendor;
    pci.reg(0x02) = device_id;
    pci.reg(0x0a) = class_word;
    pci.segment = segment;
    pci.bus = bus;
    pci.device = device;
    pci.function = function;
    return pci;
}

void efi_smbios::add(u8 type, std::vector<u8> formatted, const std::vector<std::string>& strings) {
    // The header is type, length, then a two-byte little-endian handle. The length covers the
    // header and formatted part but not the strings, so formatted may hold at most 251 bytes. Only
    // the low handle byte is filled, so handle and index agree for the first 256 records.
    std::vector<u8> record = {type, u8(4 + formatted.size()), u8(records.size()), 0};
    record.insert(record.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
        record.insert(record.end(), s.begin(), s.end());
        record.push_back(0);
    }
    // A string set ends with an empty string, and an empty set still takes two zero bytes. For
    // example, type 1 with formatted {1} and the string "AB" becomes 1, 5, 0, 0, 1, 'A', 'B', 0, 0
    // as the first record.
    if (strings.empty()) record.push_back(0);
    record.push_back(0);
    records.push_back(std::move(record));
}

efi_smbios& make_smbios() {
    efi_smbios& smbios = instances().smbioses.emplace_back();
    smbios.protocol = {};
    smbios.protocol.GetNext = smbios_get_next;
    smbios.protocol.MajorVersion = 3;
    return smbios;
}

efi_apple_properties& make_apple_properties(u64 version) {
    efi_apple_properties& p = instances().properties.emplace_back();
    p.protocol = {};
    p.protocol.version = version;
    p.protocol.get_all = apple_get_all;
    return p;
}

// Making a second instance redirects later announcement calls to it, because the_set_os picks the
// last one.
efi_apple_set_os& make_apple_set_os(u64 version) {
    efi_apple_set_os& s = instances().set_oses.emplace_back();
    s.protocol = {};
    s.protocol.version = version;
    s.protocol.set_os_version = apple_set_os_version;
    s.protocol.set_os_vendor = apple_set_os_vendor;
    return s;
}

void periph_reset() {
    periph_instances& all = instances();
    // Destroys all instances at once. References from the make_ functions and protocol pointers
    // still installed in the fake firmware become invalid, hence the pairing with efi_reset.
    all = periph_instances{};
}

}  // namespace fake

// Fake file, LoadFile2, device-path-from-text and measurement protocols (fake_efi_media.h).
#include "tests/fakes/fake_efi_media.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/fakes/fake_hw.h"

namespace fake {
namespace {

// Builds firmware protocol objects backed by plain containers, so a test can decide what the code
// under test reads, loads or measures and then look at what it asked for. The make_ functions
// append an object to a shared store, fill its function table and return a reference the test can
// configure. The callbacks turn the protocol pointer they receive back into that object, record
// the request in it and answer from its fields; text conversion, which receives no such pointer,
// goes through a global instead. reset_media empties the store, which ends the life of everything
// handed out before.
struct media_instances {
    std::deque<efi_volume> volumes;
    std::deque<efi_load_file2_provider> providers;
    std::deque<efi_path_from_text> texts;
    std::deque<efi_tcg2> tcg2s;
    std::deque<efi_cc_measurement> ccs;
    std::deque<std::vector<u8>> converted_paths;  // stay valid for the stub
};

// The store is allocated once and not deleted, so it still exists while other static objects are
// destroyed at exit. Deques matter here: appending to one leaves references to earlier elements
// valid.
media_instances& instances() {
    static media_instances* all = new media_instances;
    return *all;
}


// --- files --------------------------------------------------------------------------------

efi_open_file* file_of(EFI_FILE_PROTOCOL* self) {
    // The cast works only while protocol sits at the very start of efi_open_file, since callers
    // hold the address of that member.
    auto* file = reinterpret_cast<efi_open_file*>(self);
    // Closed handles stay in the volume's deque, so a stale pointer still reaches a real object
    // and late use can be detected.
    if (!file->open) refuse("file protocol call on a closed handle");
    return file;
}

// Declared ahead because new_handle stores these addresses, while fake_file_open itself calls
// new_handle.
EFI_STATUS EFIAPI fake_file_open(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, u64, u64);
EFI_STATUS EFIAPI fake_file_close(EFI_FILE_PROTOCOL* self);
EFI_STATUS EFIAPI fake_file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer);
EFI_STATUS EFIAPI fake_file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer);

// An empty name marks the root directory; Open and Read both test for it. The handle belongs to
// the volume and is kept after Close.
efi_open_file& new_handle(efi_volume* volume, const std::u16string& name) {
    efi_open_file& file = volume->handles.emplace_back();
    file.protocol = {};
    file.protocol.Revision = 0x00010000;
    file.protocol.Open = fake_file_open;
    file.protocol.Close = fake_file_close;
    file.protocol.Read = fake_file_read;
    file.protocol.GetInfo = fake_file_get_info;
    file.volume = volume;
    file.name = name;
    return file;
}

EFI_STATUS EFIAPI fake_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    FAKE_PROTOCOL_CALL("OpenVolume");
    auto* volume = reinterpret_cast<efi_volume*>(self);
    *root = &new_handle(volume, u"").protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** opened, const CHAR16* name,
                                 u64 mode, u64 attributes) {
    FAKE_PROTOCOL_CALL("Open");
    efi_open_file* dir = file_of(self);
    // Only the root has an empty name, so names are always looked up from the top of the volume.
    if (!dir->name.empty()) refuse("Open relative to a file rather than the root");
    if (mode != EFI_FILE_MODE_READ || attributes != 0) refuse("Open for anything but reading");
    std::u16string text(name);
    // Recorded before the lookup, so attempts to open absent files show up too.
    dir->volume->opened.push_back(text);
    // The match is exact: case and separators must equal the key in files. On a miss, *opened is
    // left untouched.
    if (!dir->volume->files.count(text)) return EFI_NOT_FOUND;
    *opened = &new_handle(dir->volume, text).protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_file_close(EFI_FILE_PROTOCOL* self) {
    efi().calls.push_back("Close");
    // Going through file_of means a second Close of the same handle is refused as well.
    file_of(self)->open = false;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
    FAKE_PROTOCOL_CALL("Read");
    efi_open_file* file = file_of(self);
    if (file->name.empty()) refuse("Read of a directory");
    // Keeps the size the caller asked for, before *size is overwritten with the count delivered.
    file->volume->read_requests.push_back(*size);
    auto failure = file->volume->read_failures.find(file->name);
    // A configured failure leaves the position, the buffer and *size unchanged.
    if (failure != file->volume->read_failures.end()) return failure->second;
    const std::vector<u8>& bytes = file->volume->files[file->name];
    // The smallest of request, remaining bytes and read_limit wins. With a 1000-byte file, a limit
    // of 400 and requests of 1000, successive reads give 400, 400, 200 and then 0, which signals
    // end of file with success.
    u64 count = std::min({*size, u64(bytes.size()) - file->position, file->volume->read_limit});
    std::memcpy(buffer, bytes.data() + file->position, count);
    file->position += count;
    *size = count;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer) {
    FAKE_PROTOCOL_CALL("GetInfo");
    efi_open_file* file = file_of(self);
    if (std::memcmp(type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0) refuse("GetInfo of another information type");
    // The name is stored behind the structure with its terminator, so a three-character name adds
    // (3 + 1) * 2 = 8 bytes.
    u64 needed = sizeof(EFI_FILE_INFO) + (file->name.size() + 1) * sizeof(CHAR16);
    // Callers can probe with a size of zero, learn the needed size and call again; the buffer is
    // not touched on this path.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    std::memset(info, 0, needed);
    info->Size = needed;
    info->FileSize = file->volume->files[file->name].size();
    // Rounds up to whole 512-byte blocks: 513 becomes 1024, 512 stays 512 and 0 stays 0.
    info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
    std::memcpy(info->FileName, file->name.c_str(), (file->name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
}

// --- LoadFile2 and device paths -----------------------------------------------------------

EFI_STATUS EFIAPI fake_load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy,
                                 UINTN* size, void* buffer) {
    FAKE_PROTOCOL_CALL("LoadFile");
    auto* provider = reinterpret_cast<efi_load_file2_provider*>(self);
    provider->paths.push_back(path);
    if (boot_policy != 0) refuse("LoadFile2 with BootPolicy TRUE");
    // A null or short buffer counts as a size probe. The status is configurable, so a test can
    // make the probe itself fail.
    if (buffer == nullptr || *size < provider->data.size()) {
        *size = provider->data.size();
        return provider->probe_status;
    }
    // All the data is copied even when loaded_size reports another length. With 10 bytes of data
    // and loaded_size 6, the buffer gets 10 bytes but *size says 6; a negative loaded_size reports
    // the true length.
    std::memcpy(buffer, provider->data.data(), provider->data.size());
    *size = provider->loaded_size >= 0 ? u64(provider->loaded_size) : provider->data.size();
    return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI fake_text_to_node(const CHAR16*) {
    refuse("ConvertTextToDeviceNode");
    return nullptr;
}

// ConvertTextToDevicePath has no self argument, so the callback finds its object here. The latest
// make_path_from_text call wins.
efi_path_from_text* current_text_protocol;

EFI_DEVICE_PATH_PROTOCOL* EFIAPI fake_text_to_path(const CHAR16* text) {
    efi().calls.push_back("ConvertTextToDevicePath");
    efi_path_from_text* p = current_text_protocol;
    std::u16string key(text);
    p->converted.push_back(key);
    auto it = p->paths.find(key);
    if (it == p->paths.end()) return nullptr;
    // Each conversion returns its own copy, so a caller changing the path does not alter the
    // configured one. The copy lives until reset_media.
    std::vector<u8>& copy = instances().converted_paths.emplace_back(it->second);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data());
}

// --- measurement --------------------------------------------------------------------------

EFI_STATUS measure(efi_measurer& m, u64 flags, u64 data, u64 size, EFI_TCG2_EVENT* event) {
    // Size covers the whole event, header included. Copying it lets the caller free or reuse the
    // event afterwards, whereas data is kept as a bare address and not read.
    std::vector<u8> record(event->Size);
    std::memcpy(record.data(), event, event->Size);
    // Stored even when hash_status is a failure, so tests can see attempts that were turned down.
    m.measurements.push_back({flags, data, size, record});
    return m.hash_status;
}

EFI_STATUS event_log(efi_measurer& m, u32 format, u64* location, u64* last, BOOLEAN* truncated) {
    auto it = m.logs.find(format);
    // A format without a configured log leaves the outputs unwritten. A configured one fills them
    // even if its status is an error.
    if (it == m.logs.end()) return EFI_INVALID_PARAMETER;
    *location = it->second.location;
    *last = it->second.last_entry;
    *truncated = 0;
    return it->second.status;
}

EFI_STATUS EFIAPI fake_tcg2_get_event_log(EFI_TCG2_PROTOCOL* self, u32 format, u64* location, u64* last,
                                          BOOLEAN* truncated) {
    FAKE_PROTOCOL_CALL("GetEventLog");
    return event_log(reinterpret_cast<efi_tcg2*>(self)->m, format, location, last, truncated);
}

EFI_STATUS EFIAPI fake_tcg2_hash(EFI_TCG2_PROTOCOL* self, u64 flags, u64 data, u64 size, EFI_TCG2_EVENT* event) {
    FAKE_PROTOCOL_CALL("HashLogExtendEvent");
    return measure(reinterpret_cast<efi_tcg2*>(self)->m, flags, data, size, event);
}

EFI_STATUS EFIAPI fake_cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL* self, u32 format, u64* location, u64* last,
                                        BOOLEAN* truncated) {
    FAKE_PROTOCOL_CALL("GetEventLog");
    return event_log(reinterpret_cast<efi_cc_measurement*>(self)->m, format, location, last, truncated);
}

EFI_STATUS EFIAPI fake_cc_hash(EFI_CC_MEASUREMENT_PROTOCOL* self, u64 flags, u64 data, u64 size,
                               EFI_TCG2_EVENT* event) {
    FAKE_PROTOCOL_CALL("HashLogExtendEvent");
    return measure(reinterpret_cast<efi_cc_measurement*>(self)->m, flags, data, size, event);
}

EFI_STATUS EFIAPI fake_cc_map(EFI_CC_MEASUREMENT_PROTOCOL* self, u32 pcr, u32* mr_index) {
    FAKE_PROTOCOL_CALL("MapPcrToMrIndex");
    // Only PCR 9 has a mapping; any other index fails without writing *mr_index.
    if (pcr != 9) return EFI_INVALID_PARAMETER;
    *mr_index = reinterpret_cast<efi_cc_measurement*>(self)->mr_index;
    return EFI_SUCCESS;
}

}  // namespace

// Handles are never removed from the deque, so its size would count closed ones too. Zero here
// means every opened handle, the root included, was closed.
long efi_volume::open_count() const {
    return std::count_if(handles.begin(), handles.end(), [](const efi_open_file& f) { return f.open; });
}

efi_volume& make_volume() {
    efi_volume& v = instances().volumes.emplace_back();
    v.protocol = {.Revision = 0x00010000, .OpenVolume = fake_open_volume};
    return v;
}

efi_load_file2_provider& make_load_file2_provider() {
    efi_load_file2_provider& p = instances().providers.emplace_back();
    p.protocol.LoadFile = fake_load_file;
    return p;
}

efi_path_from_text& make_path_from_text() {
    efi_path_from_text& p = instances().texts.emplace_back();
    p.protocol.ConvertTextToDeviceNode = fake_text_to_node;
    p.protocol.ConvertTextToDevicePath = fake_text_to_path;
    current_text_protocol = &p;
    return p;
}

efi_tcg2& make_tcg2() {
    efi_tcg2& t = instances().tcg2s.emplace_back();
    t.protocol = {};
    t.protocol.GetEventLog = fake_tcg2_get_event_log;
    t.protocol.HashLogExtendEvent = fake_tcg2_hash;
    return t;
}

efi_cc_measurement& make_cc_measurement() {
    efi_cc_measurement& c = instances().ccs.emplace_back();
    c.protocol = {};
    c.protocol.GetEventLog = fake_cc_get_event_log;
    c.protocol.HashLogExtendEvent = fake_cc_hash;
    c.protocol.MapPcrToMrIndex = fake_cc_map;
    return c;
}

// Every reference from a make_ function, open handle and converted path dangles after this. The
// text pointer is cleared too, as its target is gone.
void reset_media() {
    instances() = media_instances{};
    current_text_protocol = nullptr;
}

std::vector<u8> device_path_node(u8 type, u8 sub_type, const std::vector<u8>& payload) {
    // The length includes the 4-byte header and is stored low byte first. A 300-byte payload gives
    // 304, or 0x130, stored as 0x30, 0x01. The field has 16 bits, so the payload must not exceed
    // 65531 bytes.
    u64 length = payload.size() + 4;
    std::vector<u8> node = {type, sub_type, u8(length), u8(length >> 8)};
    node.insert(node.end(), payload.begin(), payload.end());
    return node;
}

std::vector<u8> file_path_node(const std::u16string& text) {
    // The terminator is part of the payload: a one-character text takes 4 bytes, making an 8-byte
    // node.
    std::vector<u8> payload((text.size() + 1) * sizeof(CHAR16));
    std::memcpy(payload.data(), text.c_str(), payload.size());
    return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

// Has no payload, so it is just the 4-byte header. Append it after the last node to finish a path.
std::vector<u8> end_of_path() { return device_path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

}  // namespace fake

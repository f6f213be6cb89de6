// The fake firmware's IA32 view (fake_efi.h, efi_reset(efi_width::ia32)): its system table,
// boot and runtime services and text console laid out as 32-bit firmware lays them out, in
// memory below 4 GiB, with every function slot a small 32-bit "address" that the stand-in for
// efi_call_firmware32 dispatches. Each dispatch takes the eight 32-bit stack slots apart as
// the IA32 calling convention lays them out, written here independently of the stub's own
// slot descriptions so that the two check each other, calls the 64-bit fake service and
// stores back what 32-bit firmware would: UINTN and pointer outputs in 4 bytes, handles in
// 4 bytes, the status narrowed to 32 bits.
//
// Handles and events of the fake live in host memory above 4 GiB: the view hands the stub a
// 32-bit token for each and maps it back when the stub passes it in. Memory the stub reads
// (pool, pages, tables, the vendor text) lies below 4 GiB. HandleProtocol and LocateProtocol
// answer an IA32 instance for the protocols the view knows (loaded image, RNG, memory
// attribute, file system and the files it opens, LoadFile2, device-path-from-text, TCG2 and
// CC measurement, GOP, UGA, PCI I/O, SMBIOS, Apple device properties; and the DXE services
// table), built below 4 GiB over the
// test's 64-bit instance. Device paths are copied below 4 GiB as they stand; the data of a
// loaded image, a GOP's mode and a PCI function's ROM are copied afresh whenever the stub
// asks for the instance (and a GOP's mode after each SetMode).
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "include/efi/file.h"
#include "include/efi/graphics.h"
#include "include/efi/measure.h"
#include "include/efi/pci.h"
#include "include/efi/smbios.h"
#include "tests/fakes/fake_efi.h"
#include "tests/fakes/fake_firmware32.h"
#include "tests/fakes/fake_hw.h"

namespace fake {
namespace {

constexpr u64 ARENA_BYTES = 1 << 20;
constexpr u32 TABLE_CAPACITY = 64;
constexpr u32 FIRST_FUNCTION = 0x1000;

struct ia32_view {
    u8* arena = nullptr;
    u64 used = 0;
    EFI_SYSTEM_TABLE_32* st = nullptr;
    EFI_BOOT_SERVICES_32* bs = nullptr;
    EFI_RUNTIME_SERVICES_32* rt = nullptr;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32* con_out = nullptr;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32* con_in = nullptr;
    EFI_CONFIGURATION_TABLE_32* tables = nullptr;
    std::map<u32, std::function<u32(const efi_arguments32&)>> functions;
    std::map<void*, u32> tokens;
    std::map<u32, void*> pointers;
    std::map<std::pair<std::string, void*>, u32> mirrors;  // (GUID, 64-bit instance) -> IA32 one

    ~ia32_view() {
        if (arena) munmap(arena, ARENA_BYTES);
    }
    void* take(u64 bytes) {
        u64 at = (used + 15) & ~u64(15);
        if (at + bytes > ARENA_BYTES) {
            refuse("fake IA32 firmware: arena exhausted");
            return arena;
        }
        used = at + bytes;
        return arena + at;
    }
};

std::unique_ptr<ia32_view> view;

u32 low_address(const void* p) { return u32(reinterpret_cast<uptr>(p)); }
void* at32(u32 address) { return reinterpret_cast<void*>(uptr(address)); }

// A pointer of the fake as 32-bit firmware hands it out, and back.
u32 to32(void* p) {
    uptr v = reinterpret_cast<uptr>(p);
    if (v <= 0xffffffffu) return u32(v);
    auto it = view->tokens.find(p);
    if (it != view->tokens.end()) return it->second;
    u32 token = low_address(view->take(8));
    view->tokens[p] = token;
    view->pointers[token] = p;
    return token;
}
void* to64(u32 v) {
    auto it = view->pointers.find(v);
    return it != view->pointers.end() ? it->second : at32(v);
}

u32 file_mirror(void* file);

// Argument kinds: n = one slot (a value, or a pointer passed as it is), w = a 64-bit value in
// two slots, s = an EFI_STATUS (a UINTN), o = pointer to a UINTN output, p = pointer to a
// pointer output, f = pointer to a file protocol output (answered with its IA32 instance),
// S = the protocol instance itself.
template <typename P>
P argument(const char* kinds, u32 i, const efi_arguments32& a, u32& slot, u64* temps, u32* outputs, void* self) {
    char kind = kinds[i];
    if constexpr (std::is_pointer_v<P>) {
        if (kind == 'S') {
            slot++;
            return reinterpret_cast<P>(self);
        }
        u32 v = a.slot[slot++];
        if (kind == 'o' || kind == 'p' || kind == 'f') {
            outputs[i] = v;
            if (v == 0) return nullptr;
            u32 value;
            std::memcpy(&value, at32(v), 4);
            temps[i] = kind == 'o' ? value : u64(reinterpret_cast<uptr>(to64(value)));
            return reinterpret_cast<P>(&temps[i]);
        }
        return reinterpret_cast<P>(to64(v));
    } else {
        if (kind == 'w') {
            u64 v = a.slot[slot] | u64(a.slot[slot + 1]) << 32;
            slot += 2;
            return P(v);
        }
        if (kind == 's') return P(efi_widen_status32(a.slot[slot++]));
        return P(a.slot[slot++]);
    }
}

template <typename Fn>
struct adapter;
template <typename... P>
struct adapter<EFI_STATUS(EFIAPI*)(P...)> {
    using Fn = EFI_STATUS(EFIAPI*)(P...);
    static u32 call(Fn fn, const char* kinds, const efi_arguments32& a, void* self) {
        static_assert(sizeof...(P) > 0);
        u64 temps[sizeof...(P)] = {};
        u32 outputs[sizeof...(P)] = {};
        u32 slot = 0, i = 0;
        std::tuple<P...> arguments{argument<P>(kinds, i++, a, slot, temps, outputs, self)...};
        EFI_STATUS status = std::apply(fn, arguments);
        for (u32 k = 0; k < sizeof...(P); k++) {
            if ((kinds[k] != 'o' && kinds[k] != 'p' && kinds[k] != 'f') || outputs[k] == 0) continue;
            void* pointer = reinterpret_cast<void*>(uptr(temps[k]));
            u32 value = kinds[k] == 'o' ? u32(temps[k]) : kinds[k] == 'f' ? file_mirror(pointer) : to32(pointer);
            std::memcpy(at32(outputs[k]), &value, 4);
        }
        return efi_narrow_status32(status);
    }
};

// A function slot: its 32-bit address, dispatched to the 64-bit fake service in the 64-bit
// slot at the time of the call (a test may replace it after efi_reset).
template <typename Fn>
u32 route(Fn* slot, const char* kinds, void* self = nullptr) {
    u32 address = FIRST_FUNCTION + 0x10 * u32(view->functions.size());
    view->functions[address] = [slot, kinds, self](const efi_arguments32& a) {
        return adapter<Fn>::call(*slot, kinds, a, self);
    };
    return address;
}

// A function slot answered by fn itself (a call that is not a plain service of the fake).
u32 route_custom(std::function<u32(const efi_arguments32&)> fn) {
    u32 address = FIRST_FUNCTION + 0x10 * u32(view->functions.size());
    view->functions[address] = std::move(fn);
    return address;
}

// A device path copied below 4 GiB, its nodes up to and with the end of the entire path (or
// up to and with the header of a node shorter than its header).
u32 path_copy(const void* path) {
    if (path == nullptr) return 0;
    if (reinterpret_cast<uptr>(path) <= 0xffffffffu) return low_address(path);
    const u8* bytes = static_cast<const u8*>(path);
    u64 length = 0;
    for (;;) {
        u16 node = u16(bytes[length + 2] | bytes[length + 3] << 8);
        bool end = bytes[length] == 0x7f && bytes[length + 1] == 0xff;
        if (node < 4) {
            // A malformed node a test made on purpose: its header ends what can be walked.
            length += 4;
            break;
        }
        length += node;
        if (end) break;
    }
    // The copy stands for itself: what the fake answers about it (LocateDevicePath's remaining
    // path) points into the copy, where the stub can read it.
    void* copy = view->take(length);
    std::memcpy(copy, path, length);
    return low_address(copy);
}

// A GOP's mode and its current mode's information, copied into the IA32 instance as they
// stand.
void gop_mode_copy(const EFI_GRAPHICS_OUTPUT_PROTOCOL* x, EFI_GRAPHICS_OUTPUT_PROTOCOL_32* m) {
    if (x->Mode == nullptr) {
        m->Mode = 0;
        return;
    }
    auto* mode = m->Mode ? static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32*>(at32(m->Mode))
                         : static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32*>(
                               view->take(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE_32)));
    mode->MaxMode = x->Mode->MaxMode;
    mode->Mode = x->Mode->Mode;
    mode->SizeOfInfo = u32(x->Mode->SizeOfInfo);
    mode->FrameBufferBase = x->Mode->FrameBufferBase;
    mode->FrameBufferSize = u32(x->Mode->FrameBufferSize);
    mode->Info = 0;
    if (x->Mode->Info != nullptr) {
        void* info = view->take(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
        std::memcpy(info, x->Mode->Info, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
        mode->Info = low_address(info);
    }
    m->Mode = low_address(mode);
}

// An SMBIOS record copied below 4 GiB: its formatted part and its string set up to the two
// NULs that end it.
u32 smbios_record_copy(const EFI_SMBIOS_TABLE_HEADER* record) {
    if (record == nullptr) return 0;
    if (reinterpret_cast<uptr>(record) <= 0xffffffffu) return low_address(record);
    const u8* bytes = reinterpret_cast<const u8*>(record);
    u64 length = record->Length;
    while (!(bytes[length] == 0 && bytes[length + 1] == 0)) length++;
    length += 2;
    void* copy = view->take(length);
    std::memcpy(copy, record, length);
    return low_address(copy);
}

// An open file's IA32 instance, one per file of the fake.
u32 file_mirror(void* interface) {
    if (interface == nullptr) return 0;
    auto key = std::make_pair(std::string("file"), interface);
    auto it = view->mirrors.find(key);
    if (it != view->mirrors.end()) return it->second;
    auto* x = static_cast<EFI_FILE_PROTOCOL*>(interface);
    auto* m = static_cast<EFI_FILE_PROTOCOL_32*>(view->take(sizeof(EFI_FILE_PROTOCOL_32)));
    *m = {};
    m->Revision = x->Revision;
    if (x->Open) m->Open = route(&x->Open, "Sfnww", x);
    if (x->Close) m->Close = route(&x->Close, "S", x);
    if (x->Read) m->Read = route(&x->Read, "Son", x);
    if (x->GetInfo) m->GetInfo = route(&x->GetInfo, "Snon", x);
    view->mirrors[key] = low_address(m);
    view->pointers[low_address(m)] = interface;
    return low_address(m);
}

// A protocol instance as 32-bit firmware hands it out: for the protocols the view knows, an
// IA32 instance below 4 GiB whose functions reach the 64-bit instance's; any other interface
// as it is (a test's opaque value).
u32 mirror(const EFI_GUID& guid, void* interface) {
    if (interface == nullptr) return 0;
    auto key = std::make_pair(guid_key(guid), interface);
    auto it = view->mirrors.find(key);
    bool cached = it != view->mirrors.end();
    bool refreshed = std::memcmp(&guid, &EFI_LOADED_IMAGE_PROTOCOL_GUID, sizeof guid) == 0 ||
                     std::memcmp(&guid, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof guid) == 0 ||
                     std::memcmp(&guid, &EFI_PCI_IO_PROTOCOL_GUID, sizeof guid) == 0;
    if (cached && !refreshed) return it->second;
    u32 address = 0;
    if (std::memcmp(&guid, &EFI_RNG_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_RNG_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_RNG_PROTOCOL_32*>(view->take(sizeof(EFI_RNG_PROTOCOL_32)));
        m->GetRNG = route(&x->GetRNG, "Snnn", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL_32*>(view->take(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL_32)));
        m->SetMemoryAttributes = route(&x->SetMemoryAttributes, "Swww", x);
        m->ClearMemoryAttributes = route(&x->ClearMemoryAttributes, "Swww", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &DXE_SERVICES_TABLE_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_DXE_SERVICES*>(interface);
        auto* m = static_cast<EFI_DXE_SERVICES_32*>(view->take(sizeof(EFI_DXE_SERVICES_32)));
        m->Hdr = x->Hdr;
        m->GetMemorySpaceDescriptor = route(&x->GetMemorySpaceDescriptor, "wn");
        m->SetMemorySpaceAttributes = route(&x->SetMemorySpaceAttributes, "www");
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_32*>(view->take(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_32)));
        m->Revision = x->Revision;
        m->OpenVolume = route(&x->OpenVolume, "Sf", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_LOAD_FILE2_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_LOAD_FILE2_PROTOCOL_32*>(view->take(sizeof(EFI_LOAD_FILE2_PROTOCOL_32)));
        m->LoadFile = route(&x->LoadFile, "Snnon", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, sizeof guid) == 0) {
        // Answers a pointer, not a status: the path it makes, copied below 4 GiB.
        auto* x = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_32*>(
            view->take(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_32)));
        m->ConvertTextToDevicePath = route_custom([x](const efi_arguments32& a) {
            return path_copy(x->ConvertTextToDevicePath(static_cast<const CHAR16*>(at32(a.slot[0]))));
        });
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_DEVICE_PATH_PROTOCOL_GUID, sizeof guid) == 0) {
        return path_copy(interface);
    } else if (std::memcmp(&guid, &EFI_TCG2_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_TCG2_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_TCG2_PROTOCOL_32*>(view->take(sizeof(EFI_TCG2_PROTOCOL_32)));
        *m = {};
        if (x->GetEventLog) m->GetEventLog = route(&x->GetEventLog, "Snnnn", x);
        if (x->HashLogExtendEvent) m->HashLogExtendEvent = route(&x->HashLogExtendEvent, "Swwwn", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_CC_MEASUREMENT_PROTOCOL_32*>(view->take(sizeof(EFI_CC_MEASUREMENT_PROTOCOL_32)));
        *m = {};
        if (x->GetEventLog) m->GetEventLog = route(&x->GetEventLog, "Snnnn", x);
        if (x->HashLogExtendEvent) m->HashLogExtendEvent = route(&x->HashLogExtendEvent, "Swwwn", x);
        if (x->MapPcrToMrIndex) m->MapPcrToMrIndex = route(&x->MapPcrToMrIndex, "Snn", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
        EFI_GRAPHICS_OUTPUT_PROTOCOL_32* m;
        if (cached) {
            m = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_32*>(at32(it->second));
        } else {
            m = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_32*>(view->take(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_32)));
            *m = {};
            if (x->QueryMode) m->QueryMode = route(&x->QueryMode, "Snop", x);
            if (x->SetMode)
                m->SetMode = route_custom([x, m](const efi_arguments32& a) {
                    u32 status = adapter<decltype(x->SetMode)>::call(x->SetMode, "Sn", a, x);
                    gop_mode_copy(x, m);
                    return status;
                });
        }
        gop_mode_copy(x, m);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_UGA_DRAW_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_UGA_DRAW_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_UGA_DRAW_PROTOCOL_32*>(view->take(sizeof(EFI_UGA_DRAW_PROTOCOL_32)));
        *m = {};
        if (x->GetMode) m->GetMode = route(&x->GetMode, "Snnnn", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_PCI_IO_PROTOCOL_GUID, sizeof guid) == 0) {
        auto* x = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
        EFI_PCI_IO_PROTOCOL_32* m;
        if (cached) {
            m = static_cast<EFI_PCI_IO_PROTOCOL_32*>(at32(it->second));
        } else {
            m = static_cast<EFI_PCI_IO_PROTOCOL_32*>(view->take(sizeof(EFI_PCI_IO_PROTOCOL_32)));
            *m = {};
            if (x->Pci.Read) m->PciRead = route(&x->Pci.Read, "Snnnn", x);
            if (x->Pci.Write) m->PciWrite = route(&x->Pci.Write, "Snnnn", x);
            if (x->GetLocation) m->GetLocation = route(&x->GetLocation, "Soooo", x);
        }
        m->RomSize = x->RomSize;
        m->RomImage = 0;
        if (x->RomImage != nullptr) {
            void* rom = x->RomImage;
            // Beside the arena, released with the firmware; at most the 16 MiB the stub may
            // capture (a test's larger RomSize need not be backed by bytes).
            if (reinterpret_cast<uptr>(rom) > 0xffffffffu)
                rom = efi().low_copy(x->RomImage, std::min<u64>(x->RomSize, u64(16) << 20));
            m->RomImage = low_address(rom);
        }
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_SMBIOS_PROTOCOL_GUID, sizeof guid) == 0) {
        // GetNext answers a record pointer: the record is copied below 4 GiB.
        auto* x = static_cast<EFI_SMBIOS_PROTOCOL*>(interface);
        auto* m = static_cast<EFI_SMBIOS_PROTOCOL_32*>(view->take(sizeof(EFI_SMBIOS_PROTOCOL_32)));
        *m = {};
        m->MajorVersion = x->MajorVersion;
        m->MinorVersion = x->MinorVersion;
        m->GetNext = route_custom([x](const efi_arguments32& a) {
            EFI_SMBIOS_TABLE_HEADER* record = nullptr;
            EFI_STATUS status = x->GetNext(x, static_cast<EFI_SMBIOS_HANDLE*>(at32(a.slot[1])),
                                           static_cast<EFI_SMBIOS_TYPE*>(at32(a.slot[2])),
                                           a.slot[3] ? &record : nullptr,
                                           a.slot[4] ? static_cast<EFI_HANDLE*>(at32(a.slot[4])) : nullptr);
            if (a.slot[3]) {
                u32 copy = status == EFI_SUCCESS ? smbios_record_copy(record) : 0;
                std::memcpy(at32(a.slot[3]), &copy, 4);
            }
            return efi_narrow_status32(status);
        });
        address = low_address(m);
    } else if (std::memcmp(&guid, &APPLE_DEVICE_PROPERTIES_GUID, sizeof guid) == 0) {
        auto* x = static_cast<apple_properties_protocol*>(interface);
        auto* m = static_cast<apple_properties_protocol_32*>(view->take(sizeof(apple_properties_protocol_32)));
        *m = {};
        m->version = u32(x->version);
        if (x->get_all) m->get_all = route(&x->get_all, "Snn", x);
        address = low_address(m);
    } else if (std::memcmp(&guid, &EFI_LOADED_IMAGE_PROTOCOL_GUID, sizeof guid) == 0) {
        // Data only, copied as it stands when the stub asks for it.
        auto* x = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
        auto* m = it != view->mirrors.end()
                      ? static_cast<EFI_LOADED_IMAGE_PROTOCOL_32*>(at32(it->second))
                      : static_cast<EFI_LOADED_IMAGE_PROTOCOL_32*>(view->take(sizeof(EFI_LOADED_IMAGE_PROTOCOL_32)));
        *m = {};
        m->Revision = x->Revision;
        m->ParentHandle = to32(x->ParentHandle);
        m->SystemTable = low_address(view->st);
        m->DeviceHandle = to32(x->DeviceHandle);
        m->FilePath = path_copy(x->FilePath);
        m->LoadOptionsSize = x->LoadOptionsSize;
        if (x->LoadOptions != nullptr && x->LoadOptionsSize != 0) {
            void* options = view->take(x->LoadOptionsSize);
            std::memcpy(options, x->LoadOptions, x->LoadOptionsSize);
            m->LoadOptions = low_address(options);
        }
        m->ImageBase = to32(x->ImageBase);
        m->ImageSize = x->ImageSize;
        m->ImageCodeType = x->ImageCodeType;
        m->ImageDataType = x->ImageDataType;
        address = low_address(m);
    } else {
        return to32(interface);
    }
    view->mirrors[key] = address;
    view->pointers[address] = interface;
    return address;
}

// HandleProtocol and LocateProtocol answer the IA32 instance.
u32 handle_protocol32(efi_firmware& f, const efi_arguments32& a) {
    void* interface = nullptr;
    const auto* guid = static_cast<const EFI_GUID*>(at32(a.slot[1]));
    EFI_STATUS status = f.boot_services.HandleProtocol(to64(a.slot[0]), guid, a.slot[2] ? &interface : nullptr);
    if (a.slot[2] && status == EFI_SUCCESS) {
        u32 m = mirror(*guid, interface);
        std::memcpy(at32(a.slot[2]), &m, 4);
    }
    return efi_narrow_status32(status);
}
u32 locate_protocol32(efi_firmware& f, const efi_arguments32& a) {
    void* interface = nullptr;
    const auto* guid = static_cast<const EFI_GUID*>(at32(a.slot[0]));
    EFI_STATUS status = f.boot_services.LocateProtocol(guid, to64(a.slot[1]), a.slot[2] ? &interface : nullptr);
    if (a.slot[2]) {
        u32 m = status == EFI_SUCCESS ? mirror(*guid, interface) : 0;
        std::memcpy(at32(a.slot[2]), &m, 4);
    }
    return efi_narrow_status32(status);
}

// LocateHandle answers in 4-byte handles, sized in 4-byte units.
u32 locate_handle32(efi_firmware& f, const efi_arguments32& a) {
    u32 size32;
    std::memcpy(&size32, at32(a.slot[3]), 4);
    u64 size = u64(size32) / 4 * sizeof(EFI_HANDLE);
    std::vector<EFI_HANDLE> handles(size / sizeof(EFI_HANDLE) + 1);
    EFI_STATUS status = f.boot_services.LocateHandle(EFI_LOCATE_SEARCH_TYPE(a.slot[0]),
                                                     static_cast<const EFI_GUID*>(at32(a.slot[1])), at32(a.slot[2]),
                                                     &size, a.slot[4] ? handles.data() : nullptr);
    u32 count = u32(size / sizeof(EFI_HANDLE));
    size32 = count * 4;
    std::memcpy(at32(a.slot[3]), &size32, 4);
    if (status == EFI_SUCCESS)
        for (u32 i = 0; i < count; i++) {
            u32 h = to32(handles[i]);
            std::memcpy(static_cast<u8*>(at32(a.slot[4])) + 4 * i, &h, 4);
        }
    return efi_narrow_status32(status);
}

// WaitForEvent takes an array of 4-byte events.
u32 wait_for_event32(efi_firmware& f, const efi_arguments32& a) {
    std::vector<EFI_EVENT> events(a.slot[0] + 1);
    for (u32 i = 0; i < a.slot[0]; i++) {
        u32 e;
        std::memcpy(&e, static_cast<u8*>(at32(a.slot[1])) + 4 * i, 4);
        events[i] = to64(e);
    }
    UINTN index = 0;
    EFI_STATUS status = f.boot_services.WaitForEvent(a.slot[0], events.data(), &index);
    u32 index32 = u32(index);
    if (a.slot[2]) std::memcpy(at32(a.slot[2]), &index32, 4);
    return efi_narrow_status32(status);
}

void build_view(efi_firmware& f) {
    view = std::make_unique<ia32_view>();
    void* m = mmap(nullptr, ARENA_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) {
        refuse("fake IA32 firmware: no memory below 4 GiB");
        return;
    }
    view->arena = static_cast<u8*>(m);
    auto* st = view->st = static_cast<EFI_SYSTEM_TABLE_32*>(view->take(sizeof(EFI_SYSTEM_TABLE_32)));
    auto* bs = view->bs = static_cast<EFI_BOOT_SERVICES_32*>(view->take(sizeof(EFI_BOOT_SERVICES_32)));
    auto* rt = view->rt = static_cast<EFI_RUNTIME_SERVICES_32*>(view->take(sizeof(EFI_RUNTIME_SERVICES_32)));
    view->con_out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32*>(view->take(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32)));
    view->con_in = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32*>(view->take(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32)));
    view->tables = static_cast<EFI_CONFIGURATION_TABLE_32*>(view->take(TABLE_CAPACITY * sizeof(EFI_CONFIGURATION_TABLE_32)));

    st->Hdr = f.system_table.Hdr;
    st->Hdr.HeaderSize = sizeof *st;
    st->FirmwareRevision = f.system_table.FirmwareRevision;
    st->ConIn = low_address(view->con_in);
    st->ConOut = st->StdErr = low_address(view->con_out);
    st->BootServices = low_address(bs);
    st->RuntimeServices = low_address(rt);
    bs->Hdr = f.boot_services.Hdr;
    bs->Hdr.HeaderSize = sizeof *bs;
    rt->Hdr = f.runtime_services.Hdr;
    rt->Hdr.HeaderSize = sizeof *rt;

    // Every slot the 64-bit fake implements; the others stay 0 and are refused.
    EFI_BOOT_SERVICES& x = f.boot_services;
    bs->AllocatePages = route(&x.AllocatePages, "nnnn");
    bs->FreePages = route(&x.FreePages, "wn");
    bs->GetMemoryMap = route(&x.GetMemoryMap, "onoon");
    bs->AllocatePool = route(&x.AllocatePool, "nnp");
    bs->FreePool = route(&x.FreePool, "n");
    bs->CreateEvent = route(&x.CreateEvent, "nnnnp");
    bs->SetTimer = route(&x.SetTimer, "nnw");
    bs->CloseEvent = route(&x.CloseEvent, "n");
    bs->HandleProtocol = FIRST_FUNCTION + 0x10 * u32(view->functions.size());
    view->functions[bs->HandleProtocol] = [&f](const efi_arguments32& a) { return handle_protocol32(f, a); };
    bs->LocateDevicePath = route(&x.LocateDevicePath, "npp");
    bs->InstallConfigurationTable = route(&x.InstallConfigurationTable, "nn");
    bs->Exit = route(&x.Exit, "nsnn");
    bs->ExitBootServices = route(&x.ExitBootServices, "nn");
    bs->Stall = route(&x.Stall, "n");
    bs->DisconnectController = route(&x.DisconnectController, "nnn");
    bs->LocateProtocol = FIRST_FUNCTION + 0x10 * u32(view->functions.size());
    view->functions[bs->LocateProtocol] = [&f](const efi_arguments32& a) { return locate_protocol32(f, a); };
    bs->LocateHandle = FIRST_FUNCTION + 0x10 * u32(view->functions.size());
    view->functions[bs->LocateHandle] = [&f](const efi_arguments32& a) { return locate_handle32(f, a); };
    bs->WaitForEvent = FIRST_FUNCTION + 0x10 * u32(view->functions.size());
    view->functions[bs->WaitForEvent] = [&f](const efi_arguments32& a) { return wait_for_event32(f, a); };
    rt->GetVariable = route(&f.runtime_services.GetVariable, "nnnon");
    rt->SetVariable = route(&f.runtime_services.SetVariable, "nnnnn");
    view->con_out->OutputString = route(&f.con_out.OutputString, "Sn", &f.con_out);
    view->con_in->ReadKeyStroke = route(&f.con_in.ReadKeyStroke, "Sn", &f.con_in);
    view->con_in->WaitForKey = to32(f.con_in.WaitForKey);

    efi_ia32_publish(f);
    set_firmware32_handler([](u32 function, const efi_arguments32& a) -> u32 {
        auto it = view->functions.find(function);
        if (it == view->functions.end()) {
            refuse("fake IA32 firmware: call of an unset slot " + std::to_string(function));
            return 0x80000003u;
        }
        return it->second(a);
    });
    efi_system_table = reinterpret_cast<EFI_SYSTEM_TABLE*>(st);
    firmware_is_64bit = 0;
}

}  // namespace

void efi_ia32_publish(efi_firmware& f) {
    if (!view || !view->st) return;
    if (f.tables.size() > TABLE_CAPACITY) refuse("fake IA32 firmware: too many configuration tables");
    u32 count = 0;
    for (const EFI_CONFIGURATION_TABLE& t : f.tables) {
        if (count == TABLE_CAPACITY) break;
        if (reinterpret_cast<uptr>(t.VendorTable) > 0xffffffffu)
            refuse("fake IA32 firmware: a configuration table above 4 GiB");
        view->tables[count++] = {t.VendorGuid, u32(reinterpret_cast<uptr>(t.VendorTable))};
    }
    // A damaged signature, or a console the test took away (a firmware without a keyboard,
    // say), is seen here too.
    view->st->Hdr.Signature = f.system_table.Hdr.Signature;
    view->st->ConIn = f.system_table.ConIn ? low_address(view->con_in) : 0;
    view->st->ConOut = view->st->StdErr = f.system_table.ConOut ? low_address(view->con_out) : 0;
    view->st->NumberOfTableEntries = count;
    view->st->ConfigurationTable = count ? low_address(view->tables) : 0;
    u64 units = f.vendor.size() + 1;
    auto* vendor = static_cast<CHAR16*>(view->take(units * sizeof(CHAR16)));
    std::memcpy(vendor, f.vendor.c_str(), units * sizeof(CHAR16));
    view->st->FirmwareVendor = low_address(vendor);
}

void efi_ia32_attach(efi_firmware& f) { build_view(f); }

EFI_HANDLE efi_stub_handle(EFI_HANDLE handle) { return view ? at32(to32(handle)) : handle; }

void* efi_stub_interface(const EFI_GUID& guid, void* interface) {
    return view ? at32(mirror(guid, interface)) : interface;
}

void efi_ia32_detach() {
    if (view) set_firmware32_handler(nullptr);
    view.reset();
}

}  // namespace fake

// The fake 64-bit UEFI firmware (fake_efi.h).
#include "tests/fakes/fake_efi.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "efi_stub/efi_services.h"
#include "tests/fakes/fake_hw.h"

// Stands in for the entry code's byte (boot/entry/entry.S): the fake firmware is 64-bit.
extern "C" u8 firmware_is_64bit = 1;

namespace fake {
namespace {

std::unique_ptr<efi_firmware> current_firmware;

efi_firmware& fw() {
    // The first use creates a 64-bit firmware, so a test that needs no special set-up can skip
    // efi_reset. The reference is valid until the next efi_reset, which replaces the object.
    if (!current_firmware) efi_reset();
    return *current_firmware;
}


// Once ExitBootServices has been called, whether it succeeded or not, the firmware may have
// torn its boot services down: only GetMemoryMap and ExitBootServices itself may follow (and
// the runtime services). Everything else is refused.
bool allowed_after_exit_boot_services(const std::string& service) {
    return service == "GetMemoryMap" || service == "ExitBootServices" || service == "GetVariable" ||
           service == "SetVariable";
}

bool boot_services_gone(const char* service) {
    // True means the service has been reported and must not do its work. After ExitBootServices
    // was called, Stall gives true while GetMemoryMap gives false, which leaves the caller able to
    // fetch a new map and try again.
    if (!fw().exit_boot_services_called || allowed_after_exit_boot_services(service)) return false;
    refuse(std::string("firmware call ") + service + " after ExitBootServices was called");
    return true;
}

// Service prologue: records, refuses what may not follow ExitBootServices and applies a
// scripted answer.
#define FAKE_BOOT_SERVICE(name)                                              \
    do {                                                                     \
        EFI_STATUS scripted_status;                                          \
        if (scripted_answer(name, &scripted_status)) return scripted_status; \
    } while (0)

// A function for every slot that no fake implements: it refuses the call.
template <size_t N>
struct slot_name {
    // The characters are held in the object itself because a string literal cannot be a template
    // argument. The constructor is implicit, so that a literal written as the argument converts
    // and N is deduced from it.
    char text[N];
    constexpr slot_name(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <typename F, slot_name name>
struct refused;

// This takes the slot's function pointer type apart, so call has exactly the signature the slot
// needs. The slot name is part of the type, which gives each slot its own function and lets the
// report name the service without any stored state.
template <typename R, typename... A, slot_name name>
struct refused<R(EFIAPI*)(A...), name> {
    static R EFIAPI call(A...) {
        refuse(std::string("firmware call ") + name.text);
        // Slots that return void get no return statement; the others return EFI_UNSUPPORTED
        // converted to their own return type.
        if constexpr (!std::is_void_v<R>) return R(EFI_UNSUPPORTED);
    }
};

#define REFUSE_SLOT(table, slot) (table).slot = refused<decltype((table).slot), #slot>::call

bool same_guid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// --- memory -------------------------------------------------------------------------------

bool inside_conventional(const efi_firmware& f, u64 start, u64 count) {
    // The range must fit in one descriptor. A request that spans two adjacent conventional
    // descriptors is turned down even though all its pages are free.
    u64 end = start + count * EFI_PAGE_SIZE;
    for (const EFI_MEMORY_DESCRIPTOR& d : f.memory_map) {
        u64 d_end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        if (d.Type == EfiConventionalMemory && start >= d.PhysicalStart && end <= d_end) return true;
    }
    return false;
}

// Gives [start, start + count pages) the type, splitting the descriptor that holds it.
void retype(efi_firmware& f, u64 start, u64 count, u32 type) {
    u64 end = start + count * EFI_PAGE_SIZE;
    for (size_t i = 0; i < f.memory_map.size(); i++) {
        // The descriptor is copied because the vector is changed below. For 16 pages at 0x100000,
        // retyping 2 pages at 0x104000 gives three parts: 4 pages before, the 2 retyped, and 10
        // from 0x106000. A part that would be empty is left out. Neighbours of equal type are not
        // merged again, so the map can stay longer after the pages are freed.
        EFI_MEMORY_DESCRIPTOR d = f.memory_map[i];
        u64 d_end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        if (start < d.PhysicalStart || end > d_end) continue;
        std::vector<EFI_MEMORY_DESCRIPTOR> parts;
        if (start > d.PhysicalStart) {
            EFI_MEMORY_DESCRIPTOR low = d;
            low.NumberOfPages = (start - d.PhysicalStart) / EFI_PAGE_SIZE;
            parts.push_back(low);
        }
        EFI_MEMORY_DESCRIPTOR mid = d;
        mid.Type = type;
        mid.PhysicalStart = start;
        mid.NumberOfPages = count;
        parts.push_back(mid);
        if (end < d_end) {
            EFI_MEMORY_DESCRIPTOR high = d;
            high.PhysicalStart = end;
            high.NumberOfPages = (d_end - end) / EFI_PAGE_SIZE;
            parts.push_back(high);
        }
        // The parts go in where the old descriptor stood, which keeps the order of the map.
        f.memory_map.erase(f.memory_map.begin() + long(i));
        f.memory_map.insert(f.memory_map.begin() + long(i), parts.begin(), parts.end());
        return;
    }
}

void* host_pages(efi_firmware& f, u64 count, u64 max_address) {
    u64 bytes = count * EFI_PAGE_SIZE;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    // MAP_32BIT places a mapping in the first 2 GiB, so a limit below that is refused at once. For
    // higher limits the flag helps and the check after mmap decides. With no limit and no IA32
    // view, the kernel may choose any address.
    if (max_address < 0x7fffffff) return nullptr;
    if (max_address < ~0ull || f.ia32) flags |= MAP_32BIT;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (u64(uptr(p)) + bytes - 1 > max_address) {
        munmap(p, bytes);
        return nullptr;
    }
    // The fill makes code that relies on zeroed pages fail in the same way on each run. The
    // mapping belongs to host_pages until the firmware is destroyed; FreePages does not unmap it,
    // so a later allocation cannot be given the same address.
    std::memset(p, 0xcc, bytes);
    f.host_pages.push_back({p, bytes});
    return p;
}

EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN count,
                                      EFI_PHYSICAL_ADDRESS* memory) {
    FAKE_BOOT_SERVICE("AllocatePages");
    efi_firmware& f = fw();
    if (memory == nullptr || count == 0) return EFI_INVALID_PARAMETER;
    // A fixed address is taken from the scripted memory map, and no host memory is mapped for it
    // here. The other two types map real host pages, which do not appear in memory_map. The last
    // field of the page record keeps the two kinds apart for FreePages.
    if (type == AllocateAddress) {
        u64 start = *memory;
        if (start % EFI_PAGE_SIZE != 0) return EFI_NOT_FOUND;
        // Both ranges are half-open, so neighbours may touch: a block of 2 pages at 0x1000 ends at
        // 0x3000, and a request starting at 0x3000 passes.
        for (const efi_page_block& b : f.pages)
            if (start < b.address + b.pages * EFI_PAGE_SIZE && b.address < start + count * EFI_PAGE_SIZE)
                return EFI_NOT_FOUND;
        if (!inside_conventional(f, start, count)) return EFI_NOT_FOUND;
        retype(f, start, count, memory_type);
        f.pages.push_back({start, count, memory_type, true});
    } else if (type == AllocateAnyPages || type == AllocateMaxAddress) {
        void* p = host_pages(f, count, type == AllocateMaxAddress ? *memory : ~0ull);
        if (p == nullptr) return EFI_OUT_OF_RESOURCES;
        *memory = u64(uptr(p));
        f.pages.push_back({*memory, count, memory_type, false});
    } else {
        return EFI_INVALID_PARAMETER;
    }
    // A successful allocation makes earlier map keys stale, including one that left memory_map
    // unchanged. The caller must fetch the map again before ExitBootServices.
    f.map_key++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
    FAKE_BOOT_SERVICE("FreePages");
    efi_firmware& f = fw();
    for (auto it = f.pages.begin(); it != f.pages.end(); ++it) {
        // A block is found by its exact start address and must be freed whole; freeing part of an
        // allocation, or from its middle, is reported. Only carved blocks go back to conventional
        // memory in the map.
        if (it->address != memory) continue;
        if (it->pages != count) {
            refuse("FreePages with a page count that differs from the allocation");
            return EFI_INVALID_PARAMETER;
        }
        if (it->carved) retype(f, memory, count, EfiConventionalMemory);
        f.pages.erase(it);
        f.map_key++;
        return EFI_SUCCESS;
    }
    refuse("FreePages of memory that was not allocated");
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_get_memory_map(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                      UINTN* descriptor_size, u32* descriptor_version) {
    FAKE_BOOT_SERVICE("GetMemoryMap");
    efi_firmware& f = fw();
    if (map_size == nullptr) return EFI_INVALID_PARAMETER;
    // The size and version outputs are filled before the size test, so a caller can probe with a
    // size of 0 and a null map and learn how much to allocate. The key is given only together with
    // a complete map.
    u64 needed = f.memory_map.size() * f.descriptor_size;
    if (descriptor_size) *descriptor_size = f.descriptor_size;
    if (descriptor_version) *descriptor_version = f.descriptor_version;
    if (*map_size < needed) {
        *map_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr || map_key == nullptr) return EFI_INVALID_PARAMETER;
    auto* out = reinterpret_cast<u8*>(map);
    // Entries are descriptor_size apart, which a test can set larger than the structure: with 48,
    // entry 2 starts at byte 96. The padding is zeroed, and callers must step by the reported size
    // instead of sizeof.
    for (size_t i = 0; i < f.memory_map.size(); i++) {
        std::memset(out + i * f.descriptor_size, 0, f.descriptor_size);
        std::memcpy(out + i * f.descriptor_size, &f.memory_map[i], std::min<u64>(sizeof(EFI_MEMORY_DESCRIPTOR), f.descriptor_size));
    }
    *map_size = needed;
    *map_key = f.map_key;
    return EFI_SUCCESS;
}

// Pool behind the IA32 view lies below 4 GiB, as 32-bit firmware's does.
u64 low_pool_bytes(u64 size) { return (size + EFI_PAGE_SIZE) & ~(EFI_PAGE_SIZE - 1); }
void* low_pool_block(u64 size) {
    // low_pool_bytes adds a whole page before rounding down, so a size of 0 still maps something:
    // 0 and 100 give 4096 bytes, and 4096 gives 8192. Freeing must pass the originally requested
    // size through the same function.
    void* p = mmap(nullptr, low_pool_bytes(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer) {
    FAKE_BOOT_SERVICE("AllocatePool");
    efi_firmware& f = fw();
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (size > (u64(1) << 32)) return EFI_OUT_OF_RESOURCES;
    // A request for 0 bytes still gets a block of its own, so the address can serve as a key in
    // pool. Which allocator is used depends on ia32, and FreePool and the destructor make the same
    // choice, so the flag must not change while blocks are live.
    void* p = f.ia32 ? low_pool_block(size) : std::malloc(size ? size : 1);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(p, 0xcc, size);
    f.pool[p] = {size, pool_type};
    f.map_key++;
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_free_pool(void* buffer) {
    FAKE_BOOT_SERVICE("FreePool");
    efi_firmware& f = fw();
    auto it = f.pool.find(buffer);
    if (it == f.pool.end()) {
        refuse("FreePool of a buffer that is not pool memory");
        return EFI_INVALID_PARAMETER;
    }
    if (f.ia32)
        munmap(buffer, low_pool_bytes(it->second.size));
    else
        std::free(buffer);
    f.pool.erase(it);
    f.map_key++;
    return EFI_SUCCESS;
}

// --- events and time ----------------------------------------------------------------------

EFI_STATUS EFIAPI fake_create_event(u32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void*, EFI_EVENT* event) {
    FAKE_BOOT_SERVICE("CreateEvent");
    efi_firmware& f = fw();
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    // Without a way to run callbacks, accepting a notify function would leave the caller waiting
    // for something that cannot happen.
    if (notify != nullptr) {
        refuse("CreateEvent with a notify function (the fake runs none)");
        return EFI_UNSUPPORTED;
    }
    auto* e = new u8;  // a distinct address for the handle
    f.events[e] = {type};
    *event = e;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time) {
    FAKE_BOOT_SERVICE("SetTimer");
    auto it = fw().events.find(event);
    // An event must have been created with EVT_TIMER to take a timer. ConIn's key event is not in
    // the events map, so it is rejected here too.
    if (it == fw().events.end() || !(it->second.type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
    it->second.timer_set = type != TimerCancel;
    it->second.trigger_time = trigger_time;
    return EFI_SUCCESS;
}

// A key event is signalled while keys are queued; a set timer is signalled (it is taken to
// expire at once, after any key). With nothing signalled the wait could never end: refused.
EFI_STATUS EFIAPI fake_wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
    FAKE_BOOT_SERVICE("WaitForEvent");
    efi_firmware& f = fw();
    if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
    // Keys are looked for in a pass of their own, so that a queued key wins over a timer listed
    // before it: for {timer, key} with a key waiting, the index is 1. The key stays queued until
    // ReadKeyStroke takes it.
    for (UINTN i = 0; i < count; i++) {
        if (events[i] == f.con_in.WaitForKey && !f.keys.empty()) {
            *index = i;
            return EFI_SUCCESS;
        }
    }
    for (UINTN i = 0; i < count; i++) {
        auto it = f.events.find(events[i]);
        if (it != f.events.end() && it->second.timer_set) {
            // A timer signals once for each SetTimer, whatever delay type was given; waiting on it
            // again needs a new SetTimer.
            it->second.timer_set = false;
            *index = i;
            return EFI_SUCCESS;
        }
    }
    refuse("WaitForEvent with no event that could ever be signalled");
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fake_close_event(EFI_EVENT event) {
    FAKE_BOOT_SERVICE("CloseEvent");
    efi_firmware& f = fw();
    auto it = f.events.find(event);
    if (it == f.events.end()) {
        refuse("CloseEvent of an event that is not open");
        return EFI_INVALID_PARAMETER;
    }
    delete static_cast<u8*>(it->first);
    f.events.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_stall(UINTN microseconds) {
    FAKE_BOOT_SERVICE("Stall");
    // No time passes; the total is kept for the test to inspect.
    fw().stalled_microseconds += microseconds;
    return EFI_SUCCESS;
}

// --- protocols ----------------------------------------------------------------------------

efi_firmware::handle_record* find_handle(EFI_HANDLE handle) {
    // A handle is the address of its record. Comparing addresses instead of casting means that an
    // unknown or made-up handle gives null without being dereferenced.
    for (auto& h : fw().handles)
        if (&h == handle) return &h;
    return nullptr;
}

void* find_protocol(efi_firmware::handle_record& h, const EFI_GUID& guid, bool* found) {
    // Presence is reported through found and not through the pointer, because an interface may be
    // installed as null and still count as present.
    for (auto& [g, interface] : h.protocols) {
        if (same_guid(g, guid)) {
            *found = true;
            return interface;
        }
    }
    *found = false;
    return nullptr;
}

EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
    FAKE_BOOT_SERVICE("HandleProtocol");
    if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    efi_firmware::handle_record* h = find_handle(handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    bool found;
    void* p = find_protocol(*h, *protocol, &found);
    if (!found) return EFI_UNSUPPORTED;
    *interface = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_protocol(const EFI_GUID* protocol, void*, void** interface) {
    FAKE_BOOT_SERVICE("LocateProtocol");
    if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& h : fw().handles) {
        bool found;
        void* p = find_protocol(h, *protocol, &found);
        if (found) {
            *interface = p;
            return EFI_SUCCESS;
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol, void*,
                                     UINTN* buffer_size, EFI_HANDLE* buffer) {
    FAKE_BOOT_SERVICE("LocateHandle");
    if (buffer_size == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    // Handles are returned in the order they were created. AllHandles also includes handles
    // without any protocol, such as the image handle as efi_reset leaves it.
    for (auto& h : fw().handles) {
        bool has = true;
        if (search_type == ByProtocol) {
            if (protocol == nullptr) return EFI_INVALID_PARAMETER;
            find_protocol(h, *protocol, &has);
        } else if (search_type != AllHandles) {
            refuse("LocateHandle by register notify");
            return EFI_UNSUPPORTED;
        }
        if (has) found.push_back(&h);
    }
    if (found.empty()) return EFI_NOT_FOUND;
    u64 needed = found.size() * sizeof(EFI_HANDLE);
    if (*buffer_size < needed) {
        *buffer_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, found.data(), needed);
    *buffer_size = needed;
    return EFI_SUCCESS;
}

u16 node_length(const EFI_DEVICE_PATH_PROTOCOL* node) { return u16(node->Length[0] | node->Length[1] << 8); }
bool is_end_node(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type == END_DEVICE_PATH_TYPE; }

// Bytes of path that the handle's whole device path matches node by node, or -1.
long device_path_match(const EFI_DEVICE_PATH_PROTOCOL* handle_path, const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto* a = reinterpret_cast<const u8*>(handle_path);
    auto* b = reinterpret_cast<const u8*>(path);
    // The handle's path must be a prefix of the other one. For nodes of 12 and 6 bytes followed by
    // an end node the result is 18, as the end node is not counted. A handle path holding just an
    // end node matches anything with 0, which is why failure is -1.
    long matched = 0;
    for (;;) {
        auto* na = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(a + matched);
        auto* nb = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b + matched);
        if (is_end_node(na)) return matched;
        // A node shorter than its 4-byte header is rejected, as a length of 0 would keep the loop
        // at the same place for ever.
        if (is_end_node(nb) || node_length(na) != node_length(nb) || node_length(na) < 4) return -1;
        if (std::memcmp(na, nb, node_length(na)) != 0) return -1;
        matched += node_length(na);
    }
}

EFI_STATUS EFIAPI fake_locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                          EFI_HANDLE* device) {
    FAKE_BOOT_SERVICE("LocateDevicePath");
    if (protocol == nullptr || device_path == nullptr || *device_path == nullptr || device == nullptr)
        return EFI_INVALID_PARAMETER;
    long best = -1;
    EFI_HANDLE best_handle = nullptr;
    for (auto& h : fw().handles) {
        bool has, has_path;
        find_protocol(h, *protocol, &has);
        auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, &has_path));
        if (!has || !has_path || path == nullptr) continue;
        long m = device_path_match(path, *device_path);
        // The longest match wins, and on a tie the handle created first stays. Starting from -1
        // lets a match of 0 bytes count. On success the caller's pointer is moved past the matched
        // nodes, to the part of the path that the device does not cover.
        if (m > best) {
            best = m;
            best_handle = &h;
        }
    }
    if (best < 0) return EFI_NOT_FOUND;
    *device = best_handle;
    *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<u8*>(*device_path) + best);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE) {
    FAKE_BOOT_SERVICE("DisconnectController");
    fw().disconnected.push_back({controller, driver});
    return EFI_SUCCESS;
}

// --- configuration tables, Exit, ExitBootServices -----------------------------------------

void publish_tables(efi_firmware& f) {
    // This has to run after each change to tables: the vector may have moved its storage, and the
    // system table holds a raw pointer and a count. The IA32 view is then published again as well.
    f.system_table.ConfigurationTable = f.tables.empty() ? nullptr : f.tables.data();
    f.system_table.NumberOfTableEntries = f.tables.size();
    if (f.ia32) efi_ia32_publish(f);
}

EFI_STATUS EFIAPI fake_install_configuration_table(const EFI_GUID* guid, void* table) {
    FAKE_BOOT_SERVICE("InstallConfigurationTable");
    efi_firmware& f = fw();
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    for (auto it = f.tables.begin(); it != f.tables.end(); ++it) {
        if (!same_guid(it->VendorGuid, *guid)) continue;
        // A null table removes the entry with this GUID, and any other pointer replaces it in
        // place, so this service adds no second entry for a GUID.
        if (table == nullptr)
            f.tables.erase(it);
        else
            it->VendorTable = table;
        publish_tables(f);
        return EFI_SUCCESS;
    }
    if (table == nullptr) return EFI_NOT_FOUND;
    f.tables.push_back({*guid, table});
    publish_tables(f);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_exit(EFI_HANDLE image, EFI_STATUS status, UINTN, CHAR16*) {
    // Exit records itself instead of using the prologue, so a scripted answer cannot make it
    // return. A late call is reported but still ends in the throw, which carries control back to
    // the test as Exit must not return to its caller.
    fw().calls.push_back("Exit");
    (void)boot_services_gone("Exit");
    fw().exited = true;
    fw().exit_status = status;
    throw efi_exited{image, status};
}

EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE, UINTN map_key) {
    FAKE_BOOT_SERVICE("ExitBootServices");
    efi_firmware& f = fw();
    // The key is recorded even when it is stale, so a test can check the retry: a first call with
    // an old key fails, the caller fetches the map again, and the second call passes with the
    // current key. The prologue has already marked the call as made, so the restriction on other
    // services holds after a failure too.
    f.exit_boot_services_keys.push_back(map_key);
    if (map_key != f.map_key) return EFI_INVALID_PARAMETER;
    f.boot_services_exited = true;
    return EFI_SUCCESS;
}

// --- runtime services ---------------------------------------------------------------------

std::pair<std::u16string, std::string> variable_key(const CHAR16* name, const EFI_GUID& vendor) {
    return {std::u16string(name), guid_key(vendor)};
}

EFI_STATUS EFIAPI fake_get_variable(const CHAR16* name, const EFI_GUID* vendor, u32* attributes, UINTN* data_size,
                                    void* data) {
    FAKE_PROTOCOL_CALL("GetVariable");
    if (name == nullptr || vendor == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
    auto it = fw().variables.find(variable_key(name, *vendor));
    if (it == fw().variables.end()) return EFI_NOT_FOUND;
    const efi_variable& v = it->second;
    // A buffer that is too small gets the needed size and no data, and attributes are left
    // unwritten. Callers can therefore ask with a size of 0 first.
    if (*data_size < v.data.size()) {
        *data_size = v.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(data, v.data.data(), v.data.size());
    *data_size = v.data.size();
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_variable(const CHAR16* name, const EFI_GUID* vendor, u32 attributes, UINTN data_size,
                                    const void* data) {
    FAKE_PROTOCOL_CALL("SetVariable");
    if (name == nullptr || vendor == nullptr || (data_size != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
    auto key = variable_key(name, *vendor);
    auto& vars = fw().variables;
    // A size of 0 or attributes of 0 deletes the variable, and deleting one that does not exist is
    // an error. Any other call replaces both data and attributes; nothing is appended.
    if (data_size == 0 || attributes == 0) {
        auto it = vars.find(key);
        if (it == vars.end()) return EFI_NOT_FOUND;
        vars.erase(it);
        return EFI_SUCCESS;
    }
    auto* bytes = static_cast<const u8*>(data);
    vars[key] = {attributes, std::vector<u8>(bytes, bytes + data_size)};
    return EFI_SUCCESS;
}

// --- text console -------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text) {
    FAKE_PROTOCOL_CALL("OutputString");
    efi_firmware& f = fw();
    // Another instance is reported, but the text is still recorded. It is recorded before
    // output_status is returned too, so a test that scripts a failing console can see what was
    // attempted.
    if (self != &f.con_out) refuse("OutputString on another protocol instance");
    if (text == nullptr) return EFI_INVALID_PARAMETER;
    f.output_calls.emplace_back(text);
    return f.output_status;
}

EFI_STATUS EFIAPI fake_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
    FAKE_PROTOCOL_CALL("ReadKeyStroke");
    efi_firmware& f = fw();
    if (f.keys.empty()) return EFI_NOT_READY;
    *key = f.keys.front();
    f.keys.pop_front();
    return EFI_SUCCESS;
}

// It lives outside the events map, so CloseEvent on it is reported as an event that is not open.
u8 wait_for_key_event;  // the address is ConIn's WaitForKey event

// Slots without a fake get a function that reports the service's name, where a null pointer would
// just crash the test. The tables point at each other inside f, so f must stay at its address once
// this has run.
void install_services(efi_firmware& f) {
    EFI_BOOT_SERVICES& bs = f.boot_services;
    bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    bs.Hdr.Revision = 0x0002004b;
    bs.Hdr.HeaderSize = sizeof bs;
    REFUSE_SLOT(bs, RaiseTPL);
    REFUSE_SLOT(bs, RestoreTPL);
    bs.AllocatePages = fake_allocate_pages;
    bs.FreePages = fake_free_pages;
    bs.GetMemoryMap = fake_get_memory_map;
    bs.AllocatePool = fake_allocate_pool;
    bs.FreePool = fake_free_pool;
    bs.CreateEvent = fake_create_event;
    bs.SetTimer = fake_set_timer;
    bs.WaitForEvent = fake_wait_for_event;
    REFUSE_SLOT(bs, SignalEvent);
    bs.CloseEvent = fake_close_event;
    REFUSE_SLOT(bs, CheckEvent);
    REFUSE_SLOT(bs, InstallProtocolInterface);
    REFUSE_SLOT(bs, ReinstallProtocolInterface);
    REFUSE_SLOT(bs, UninstallProtocolInterface);
    bs.HandleProtocol = fake_handle_protocol;
    REFUSE_SLOT(bs, RegisterProtocolNotify);
    bs.LocateHandle = fake_locate_handle;
    bs.LocateDevicePath = fake_locate_device_path;
    bs.InstallConfigurationTable = fake_install_configuration_table;
    REFUSE_SLOT(bs, LoadImage);
    REFUSE_SLOT(bs, StartImage);
    bs.Exit = fake_exit;
    REFUSE_SLOT(bs, UnloadImage);
    bs.ExitBootServices = fake_exit_boot_services;
    REFUSE_SLOT(bs, GetNextMonotonicCount);
    bs.Stall = fake_stall;
    REFUSE_SLOT(bs, SetWatchdogTimer);
    REFUSE_SLOT(bs, ConnectController);
    bs.DisconnectController = fake_disconnect_controller;
    REFUSE_SLOT(bs, OpenProtocol);
    REFUSE_SLOT(bs, CloseProtocol);
    REFUSE_SLOT(bs, ProtocolsPerHandle);
    REFUSE_SLOT(bs, LocateHandleBuffer);
    bs.LocateProtocol = fake_locate_protocol;
    REFUSE_SLOT(bs, CalculateCrc32);
    REFUSE_SLOT(bs, CopyMem);
    REFUSE_SLOT(bs, SetMem);
    REFUSE_SLOT(bs, CreateEventEx);

    EFI_RUNTIME_SERVICES& rt = f.runtime_services;
    rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rt.Hdr.Revision = 0x0002004b;
    rt.Hdr.HeaderSize = sizeof rt;
    REFUSE_SLOT(rt, GetTime);
    REFUSE_SLOT(rt, SetTime);
    REFUSE_SLOT(rt, GetWakeupTime);
    REFUSE_SLOT(rt, SetWakeupTime);
    REFUSE_SLOT(rt, SetVirtualAddressMap);
    REFUSE_SLOT(rt, ConvertPointer);
    rt.GetVariable = fake_get_variable;
    REFUSE_SLOT(rt, GetNextVariableName);
    rt.SetVariable = fake_set_variable;
    REFUSE_SLOT(rt, GetNextHighMonotonicCount);
    REFUSE_SLOT(rt, ResetSystem);
    REFUSE_SLOT(rt, QueryVariableInfo);

    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL& out = f.con_out;
    REFUSE_SLOT(out, Reset);
    out.OutputString = fake_output_string;
    REFUSE_SLOT(out, TestString);
    REFUSE_SLOT(out, QueryMode);
    REFUSE_SLOT(out, SetMode);
    REFUSE_SLOT(out, SetAttribute);
    REFUSE_SLOT(out, ClearScreen);
    REFUSE_SLOT(out, SetCursorPosition);
    REFUSE_SLOT(out, EnableCursor);

    REFUSE_SLOT(f.con_in, Reset);
    f.con_in.ReadKeyStroke = fake_read_key_stroke;
    f.con_in.WaitForKey = &wait_for_key_event;

    EFI_SYSTEM_TABLE& st = f.system_table;
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.Hdr.Revision = 0x0002004b;  // 2.75
    st.Hdr.HeaderSize = sizeof st;
    st.FirmwareRevision = 0x10000;
    st.ConIn = &f.con_in;
    st.ConOut = &f.con_out;
    st.StdErr = &f.con_out;
    st.RuntimeServices = &f.runtime_services;
    st.BootServices = &f.boot_services;
    st.FirmwareVendor = f.vendor.data();
}


}  // namespace

long efi_firmware::count(const std::string& service) const { return std::count(calls.begin(), calls.end(), service); }

std::u16string efi_firmware::console_units() const {
    std::u16string all;
    for (const auto& c : output_calls) all += c;
    return all;
}

std::string efi_firmware::console_text() const {
    // Decoding starts from the joined output, so a surrogate pair split over two OutputString
    // calls still becomes one character.
    std::u16string units = console_units();
    std::string out;
    for (size_t i = 0; i < units.size(); i++) {
        u32 u = units[i];
        // Each half of a pair carries 10 bits above 0x10000: 0xd83d 0xde00 gives 0x10000 + (0x3d
        // << 10) + 0x200 = 0x1f600. The second unit is then skipped. A half without its partner
        // becomes the replacement character 0xfffd.
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
            append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            i++;
        } else if (u >= 0xd800 && u < 0xe000) {
            append_utf8(out, 0xfffd);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

void efi_firmware::add_memory(u64 start, u64 page_count, EFI_MEMORY_TYPE type, u64 attribute) {
    // The descriptor is added as given, at the end and with no check for overlap, and map_key does
    // not change, so a key fetched earlier still counts as current.
    memory_map.push_back({type, 0, start, 0, page_count, attribute});
}

void efi_firmware::install_table(const EFI_GUID& guid, void* table) {
    tables.push_back({guid, table});
    publish_tables(*this);
}

void* efi_firmware::table(const EFI_GUID& guid) const {
    for (const auto& t : tables)
        if (same_guid(t.VendorGuid, guid)) return t.VendorTable;
    return nullptr;
}

EFI_HANDLE efi_firmware::new_handle() {
    // The address of the new record is the handle, so the container must keep its elements in
    // place as it grows.
    handles.emplace_back();
    return &handles.back();
}

void efi_firmware::install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    // The handle is cast without a lookup, unlike in the services, so it must come from new_handle
    // of this firmware.
    static_cast<handle_record*>(handle)->protocols.push_back({guid, interface});
}

EFI_HANDLE efi_firmware::add_protocol(const EFI_GUID& guid, void* interface) {
    EFI_HANDLE h = new_handle();
    install(h, guid, interface);
    return h;
}

void efi_firmware::set_variable(const std::u16string& name, const EFI_GUID& vendor, u32 attributes, std::vector<u8> data) {
    variables[{name, guid_key(vendor)}] = {attributes, std::move(data)};
}

const efi_variable* efi_firmware::variable(const std::u16string& name, const EFI_GUID& vendor) const {
    auto it = variables.find({name, guid_key(vendor)});
    return it == variables.end() ? nullptr : &it->second;
}

void efi_firmware::set_vendor(const std::u16string& text) {
    vendor = text;
    system_table.FirmwareVendor = vendor.data();
    if (ia32) efi_ia32_publish(*this);
}

void* efi_firmware::low_copy(const void* data, u64 size) {
    // The size is rounded up to whole pages: 1 gives 4096 and 4096 stays 4096. A size of 0 stays
    // 0, hence the fallback to one page, as mmap rejects an empty mapping. The copy is released by
    // the destructor.
    u64 bytes = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
    void* p = mmap(nullptr, bytes ? bytes : EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) {
        refuse("fake firmware: no memory below 4 GiB for a copy");
        return nullptr;
    }
    host_pages.push_back({p, bytes ? bytes : EFI_PAGE_SIZE});
    if (size) std::memcpy(p, data, size);
    return p;
}

efi_firmware::~efi_firmware() {
    // Whatever the code under test did not free is released here. Pages allocated at a fixed
    // address need nothing, as they had no host memory behind them.
    for (auto& [p, size] : host_pages) munmap(p, size);
    for (auto& [p, block] : pool) {
        if (ia32)
            munmap(p, low_pool_bytes(block.size));
        else
            std::free(p);
    }
    for (auto& [e, event] : events) delete static_cast<u8*>(e);
}

// The raw 16 bytes serve as a map key, which gives GUIDs an ordering; the string is not printable
// text.
std::string guid_key(const EFI_GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), sizeof guid); }

efi_firmware& efi() { return fw(); }

efi_firmware& efi_reset(efi_width width) {
    // The IA32 view is detached while the old firmware still exists; the assignment after it
    // destroys that object along with its pages, pool and events. Pointers a test kept from the
    // earlier firmware are invalid from then on.
    efi_ia32_detach();
    current_firmware = std::make_unique<efi_firmware>();
    efi_firmware& f = *current_firmware;
    install_services(f);
    f.image_handle = f.new_handle();
    firmware_is_64bit = 1;
    efi_system_table = &f.system_table;
    efi_loaded_image = nullptr;
    efi_dxe_services = nullptr;
    efi_memory_attribute = nullptr;
    if (width == efi_width::ia32) {
        // The flag is set before any allocation is made through the services, so that all pool and
        // page memory of this firmware comes from the low range.
        f.ia32 = true;
        efi_ia32_attach(f);
    }
    return f;
}

bool scripted_answer(const char* service, EFI_STATUS* status) {
    efi_firmware& f = fw();
    // The call is recorded first, then the hook runs, so on_call can still change the script or
    // the memory map for this very call. A refusal after ExitBootServices comes before the script
    // and leaves its queued answers unused.
    f.calls.push_back(service);
    if (f.on_call) f.on_call(service);
    bool gone = boot_services_gone(service);
    // Even a call that a test scripted to fail has been made: from now on the services may be gone.
    if (std::strcmp(service, "ExitBootServices") == 0) f.exit_boot_services_called = true;
    if (gone) {
        *status = EFI_UNSUPPORTED;
        return true;
    }
    // Scripted answers are used up one per call, in order; when the queue is empty the fake does
    // its normal work. True tells the service to return the status at once, so its output
    // parameters stay untouched.
    auto it = f.scripted.find(service);
    if (it == f.scripted.end() || it->second.empty()) return false;
    *status = it->second.front();
    it->second.pop_front();
    return true;
}

void append_utf8(std::string& out, u32 cp) {
    // The value picks a length of one to four bytes, with 6 bits in each byte after the first:
    // 0x20ac becomes e2 82 ac. Surrogate values are not filtered here; console_text replaces them
    // beforehand.
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | cp >> 6);
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3f));
        out += char(0x80 | (cp >> 6 & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

}  // namespace fake

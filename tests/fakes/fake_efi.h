// A fake 64-bit UEFI firmware for host tests of the EFI stub. One efi_firmware holds a system
// table with boot and runtime services whose functions (UEFI calling convention) act on host
// state that the test scripts and then inspects:
//  - pages and pool from host memory, with a scripted memory map (AllocateAddress carves the
//    map, GetMemoryMap answers the size-0 probe and every MapKey change);
//  - configuration tables, a protocol database by handle and GUID (LocateHandle, HandleProtocol,
//    LocateProtocol, LocateDevicePath), variables, text output captured as UTF-16 and UTF-8,
//    key strokes, minimal events and timers, Stall;
//  - Exit records its status and throws fake::efi_exited, ending the test's control flow the
//    way fake::halted does for hw_halt_forever.
// A service that no test set up (any slot not listed above) is refused: it fails the test and
// answers EFI_UNSUPPORTED. So is every firmware call but GetMemoryMap, ExitBootServices and the
// runtime services once ExitBootServices was called, even when that call failed (Exit and the
// text console included).
// fail_next(name, status) makes the next call of a service answer status without acting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "include/efi/console.h"
#include "include/efi/image.h"

namespace fake {

// Thrown by the fake Exit boot service.
struct efi_exited {
    EFI_HANDLE image;
    EFI_STATUS status;
};

struct efi_variable {
    u32 attributes;
    std::vector<u8> data;
};

struct efi_page_block {
    u64 address;
    u64 pages;
    EFI_MEMORY_TYPE type;
    bool carved;  // AllocateAddress: taken out of the scripted memory map, not host memory
};

struct efi_pool_block {
    u64 size;
    EFI_MEMORY_TYPE type;
};

struct efi_event {
    u32 type;
    bool timer_set = false;
    u64 trigger_time = 0;
};

// The firmware's width as the stub sees it: the 64-bit fake itself, or the same fake behind
// tables in their IA32 layout below 4 GiB, called through the stand-in for the mixed-mode thunk
// (fake_efi32.cpp). Stub tests run on both as a parameterised fixture.
enum class efi_width { x64, ia32 };

struct efi_firmware {
    bool ia32 = false;  // behind the IA32 view: pool and pages below 4 GiB
    EFI_SYSTEM_TABLE system_table{};
    EFI_BOOT_SERVICES boot_services{};
    EFI_RUNTIME_SERVICES runtime_services{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
    EFI_HANDLE image_handle = nullptr;  // a handle of its own, for the running image

    // Every service call by name ("AllocatePool", "OutputString", ...), in order.
    std::vector<std::string> calls;
    // Scripted answers: the next call of the named service returns the status without acting.
    std::map<std::string, std::deque<EFI_STATUS>> scripted;
    void fail_next(const std::string& service, EFI_STATUS status) { scripted[service].push_back(status); }
    // Runs at the start of every service call, before a scripted answer: a test changes the
    // firmware's state there (the memory map growing under an event, say).
    std::function<void(const std::string& service)> on_call;
    long count(const std::string& service) const;

    // Text console: every OutputString call's units, and everything as UTF-8.
    std::vector<std::u16string> output_calls;
    std::u16string console_units() const;
    std::string console_text() const;  // UTF-8; a lone surrogate becomes U+FFFD
    EFI_STATUS output_status = EFI_SUCCESS;
    std::deque<EFI_INPUT_KEY> keys;    // ReadKeyStroke answers; WaitForKey is signalled while any

    // Memory. GetMemoryMap answers memory_map with the stride descriptor_size.
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
    u64 descriptor_size = 48;
    u32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    u64 map_key = 1;  // changes with every allocation and free
    std::vector<efi_page_block> pages;
    std::map<void*, efi_pool_block> pool;  // live pool blocks (filled with 0xcc when allocated)
    void add_memory(u64 start, u64 page_count, EFI_MEMORY_TYPE type, u64 attribute = EFI_MEMORY_WB);
    bool exit_boot_services_called = false;  // by any call, failed ones included
    bool boot_services_exited = false;        // by a successful call
    std::vector<u64> exit_boot_services_keys;  // the MapKey of every ExitBootServices call

    // Configuration tables, kept in system_table.ConfigurationTable.
    std::vector<EFI_CONFIGURATION_TABLE> tables;
    void install_table(const EFI_GUID& guid, void* table);
    void* table(const EFI_GUID& guid) const;

    // Protocol database: handles in creation order, each with its (GUID, interface) pairs. A
    // device path is the interface under EFI_DEVICE_PATH_PROTOCOL_GUID.
    struct handle_record {
        std::vector<std::pair<EFI_GUID, void*>> protocols;
    };
    std::deque<handle_record> handles;
    EFI_HANDLE new_handle();
    void install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    EFI_HANDLE add_protocol(const EFI_GUID& guid, void* interface);  // on a new handle
    std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> disconnected;     // (controller, driver)

    // Variables by (name, vendor GUID).
    std::map<std::pair<std::u16string, std::string>, efi_variable> variables;
    void set_variable(const std::u16string& name, const EFI_GUID& vendor, u32 attributes, std::vector<u8> data);
    const efi_variable* variable(const std::u16string& name, const EFI_GUID& vendor) const;

    // Events and time.
    std::map<EFI_EVENT, efi_event> events;  // open events
    u64 stalled_microseconds = 0;

    // Firmware identity: FirmwareVendor points into vendor.
    std::u16string vendor = u"Fake firmware";
    void set_vendor(const std::u16string& text);

    // Exit.
    bool exited = false;
    EFI_STATUS exit_status = 0;

    // Host memory handed out as pages (released by the next reset).
    std::vector<std::pair<void*, u64>> host_pages;
    // A copy of a test's bytes below 4 GiB, where firmware-owned data lies for 32-bit firmware
    // too (an event log, a configuration table); released by the next reset.
    void* low_copy(const void* data, u64 size);
    ~efi_firmware();
};

// The firmware the fake services act on. efi_reset() makes a fresh one, points the stub's
// efi_system_table at it (at its IA32 view for efi_width::ia32), sets firmware_is_64bit to 1
// (0 for the IA32 view) and clears efi_loaded_image, efi_dxe_services and efi_memory_attribute.
// Behind the IA32 view, whatever the stub hands the firmware must lie below 4 GiB, as in the
// image: such tests run on a stack below 4 GiB (low_stack_main.cpp) in a binary linked at a
// low address.
efi_firmware& efi();
efi_firmware& efi_reset(efi_width width = efi_width::x64);

// The IA32 view (fake_efi32.cpp): built over a firmware, refreshed when its tables or vendor
// change, dropped before the firmware goes.
void efi_ia32_attach(efi_firmware& f);
void efi_ia32_publish(efi_firmware& f);
void efi_ia32_detach();
// A handle or event of the fake as the stub holds it: itself, or its 32-bit token behind the
// IA32 view.
EFI_HANDLE efi_stub_handle(EFI_HANDLE handle);
// A protocol instance (or the DXE services table) of a test as the stub holds it: itself, or
// its IA32 instance behind the IA32 view.
void* efi_stub_interface(const EFI_GUID& guid, void* interface);
// The width's name in parameterised test names (an info of ::testing::TestParamInfo).
template <typename Info>
std::string efi_width_name(const Info& info) {
    return info.param == efi_width::ia32 ? "ia32" : "x64";
}

// The 16-byte key of a GUID in efi_firmware maps.
std::string guid_key(const EFI_GUID& guid);

// Records a call of service; true (and *status set) when efi_firmware::fail_next scripted an
// answer that replaces it. Every fake service and protocol function starts with this.
bool scripted_answer(const char* service, EFI_STATUS* status);

// Appends code point cp to out as UTF-8.
void append_utf8(std::string& out, u32 cp);

}  // namespace fake

// The first statement of a fake protocol function: a scripted answer returns at once.
#define FAKE_PROTOCOL_CALL(name)                                          \
    do {                                                                  \
        EFI_STATUS scripted_status;                                       \
        if (fake::scripted_answer(name, &scripted_status)) return scripted_status; \
    } while (0)

// Device protocols for the fake firmware (fake_efi.h) that the graphics, PCI and Apple tests
// install into its protocol database: graphics output (GOP), UGA draw, PCI I/O functions,
// SMBIOS, and the Apple device-properties and OS-announcement protocols. Each instance records
// what the stub asked of it; calls also go into efi().calls under their firmware names
// ("QueryMode", "SetMode", "GetMode", "Pci.Read", "Pci.Write", "GetLocation", "GetNext",
// "GetAllProperties", "SetOsVendor", "SetOsVersion") and honour efi().fail_next(name, status).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "include/boot_info.h"
#include "include/efi/apple.h"
#include "include/efi/graphics.h"
#include "include/efi/pci.h"
#include "include/efi/smbios.h"
#include "tests/fakes/fake_efi.h"

namespace fake {

// A GOP with a mode list. Mode.Info points at `current`, the record of mode Mode.Mode; QueryMode
// hands out a copy in firmware pool memory, so a copy the stub does not free stays visible in
// efi().pool.
struct efi_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the instance the stub holds
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current;
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    std::set<u32> query_fails;   // modes whose QueryMode answers EFI_DEVICE_ERROR
    EFI_STATUS set_mode_status = EFI_SUCCESS;
    std::vector<u32> set_modes;  // every SetMode argument
};
// A GOP whose MaxMode is modes.size(), in mode current, with the frame buffer at base.
efi_gop& make_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes, u32 current, u64 base = 0x80000000);

// One mode record: resolution, pixel format, masks (for PixelBitMask) and scan-line pixels
// (the width when 0).
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(u32 width, u32 height, u32 format = PixelBlueGreenRedReserved8BitPerColor,
                                              EFI_PIXEL_BITMASK masks = {}, u32 pixels_per_scan_line = 0);

struct efi_uga {
    EFI_UGA_DRAW_PROTOCOL protocol;  // first
    u32 width = 0, height = 0;
    EFI_STATUS status = EFI_SUCCESS;
};
efi_uga& make_uga(u32 width, u32 height, EFI_STATUS status = EFI_SUCCESS);

// One PCI function: 64 bytes of configuration space, its location and an optional ROM.
struct efi_pci_function {
    EFI_PCI_IO_PROTOCOL protocol;  // first
    u16 config[32] = {};
    u64 segment = 0, bus = 0, device = 0, function = 0;
    bool location_fails = false;
    std::set<u32> read_fails;  // configuration offsets whose Pci.Read fails
    EFI_STATUS write_status = EFI_SUCCESS;
    std::vector<std::pair<u32, u16>> writes;  // (offset, value) of every successful Pci.Write
    std::vector<u8> rom;                      // RomImage/RomSize point here when set by set_rom
    void set_rom(std::vector<u8> bytes);
    u16& reg(u32 offset) { return config[offset / 2]; }
};
efi_pci_function& make_pci_function(u16 vendor, u16 device_id, u16 class_word, u64 bus, u64 device = 0,
                                    u64 function = 0, u64 segment = 0);

// SMBIOS records (each the formatted part followed by its string set); GetNext finds the first
// of a type after the handle it is given (0xfffe: from the start). Handles are record indices.
struct efi_smbios {
    EFI_SMBIOS_PROTOCOL protocol;  // first
    std::deque<std::vector<u8>> records;
    void add(u8 type, std::vector<u8> formatted_after_header, const std::vector<std::string>& strings);
};
efi_smbios& make_smbios();

// Apple device properties. Each get-all call sees the next entry of `data` (the last one
// repeats): it copies it when the buffer is large enough, else reports its size with
// EFI_BUFFER_TOO_SMALL. An entry of `forced` replaces one call: the size it reports and the
// status, nothing copied.
struct efi_apple_properties {
    apple_properties_protocol protocol;  // first
    std::deque<std::vector<u8>> data;
    std::deque<std::pair<EFI_STATUS, u32>> forced;
    std::vector<u32> buffer_sizes;  // the size given to every call (0 for a null buffer)
};
efi_apple_properties& make_apple_properties(u64 version = 0x10000);

// The OS-announcement protocol (its functions take no instance: one per test).
struct efi_apple_set_os {
    apple_set_os_protocol protocol;  // first
    EFI_STATUS vendor_status = EFI_SUCCESS, version_status = EFI_SUCCESS;
    std::vector<std::string> calls;  // "vendor=<text>", "version=<text>" in order
};
efi_apple_set_os& make_apple_set_os(u64 version);

// Forgets every instance (the tests call it with efi_reset()).
void periph_reset();

// The fixture of the tests of the peripheral protocols (PCI option ROMs, SMBIOS and Apple
// quirks): a fresh fake firmware of the given width with fresh peripherals, a zeroed page to
// fill, and the firmware's console text without carriage returns.
class periph_firmware_test_on : public ::testing::Test {
protected:
    boot_info_page page{};

    explicit periph_firmware_test_on(efi_width width) {
        efi_reset(width);
        periph_reset();
    }
    static efi_firmware& fw() { return efi(); }
    static std::string console() {
        std::string text = fw().console_text();
        std::erase(text, '\r');
        return text;
    }
};

// The same on the 64-bit fake firmware.
class periph_firmware_test : public periph_firmware_test_on {
protected:
    periph_firmware_test() : periph_firmware_test_on(efi_width::x64) {}
};

}  // namespace fake

// A scripted video BIOS for the setup's host tests: int 0x10 (mode set and read, cursor, fonts,
// EGA information, display combination), the VESA BIOS Extension (controller and mode
// information, mode set, DAC width, protected-mode interface, DDC/EDID) and the VGA registers
// the setup reads and writes. It keeps the BIOS data area and the text screen in the machine's
// first MiB as a BIOS would. A service the script did not set up answers as an absent one does
// (registers unchanged), so the setup's own failure paths run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "boot/setup/setup.h"
#include "boot/setup/vbe.h"

namespace fake {

enum class adapter_kind { none, cga, ega, vga };

// A BIOS mode as the fake sets it: its text size (BIOS data area), whether the VGA registers
// then say "graphics", and the CRT cursor-location low byte it leaves.
struct bios_mode {
    u16 columns = 80;
    u8 rows = 25;
    bool graphics = false;
    bool graphics_controller_graphics = false;  // graphics-controller misc bit 0 only
    u8 cursor_low = 0;
};

// One VBE mode: its number in the list and its mode information block.
struct vbe_mode {
    u16 number;
    vbe_mode_info info;
};

struct bios_machine;

struct video_bios {
    bios_machine* machine = nullptr;  // the machine whose int 0x10 this answers
    u8* memory = nullptr;             // its first MiB
    adapter_kind adapter = adapter_kind::vga;
    u16 ega_info = 0x0003;  // BX of int 0x10 AH=0x12 BL=0x10 on an EGA or VGA
    // Plain BIOS modes that a set takes (others leave the mode as it was).
    std::map<u8, bios_mode> modes = {{0x03, {}}, {0x07, {}}};
    // A set of the key's mode leaves the value's mode instead (a BIOS that substitutes).
    std::map<u8, u8> sets_instead;
    u8 mode = 0x03;
    u8 page = 0;
    u16 cursor_shape = 0x0607;
    u8 cursor_row = 0, cursor_column = 0;
    u16 scan_lines = 400;       // of the text modes set from now on
    bool next_set_350 = false;  // int 0x10 AX=0x1201 BL=0x30 took effect

    // VBE. Without vbe the 0x4f functions are unknown (AX unchanged).
    bool vbe = false;
    u16 vbe_version = 0x0300;
    std::array<u8, 4> vbe_signature = {'V', 'E', 'S', 'A'};
    u32 vbe_capabilities = 0;
    u16 vbe_total_memory = 256;  // 16 MiB
    std::vector<u16> vbe_list;   // the mode numbers as the BIOS lists them
    bool vbe_list_terminated = true;
    // Where the list lies: in the BIOS's own memory at vbe_list_address (linear), or in the
    // caller's block after the fields the setup reads.
    bool vbe_list_in_block = false;
    u32 vbe_list_address = 0xc4000;
    std::vector<vbe_mode> vbe_modes;  // mode information by number (may include unlisted ones)
    std::set<u16> vbe_failing_sets;   // 0x4f02 answers failure for these modes
    bool vbe_dac_switches = true;     // 0x4f08 accepts an 8-bit DAC
    bool vbe_protected_interface = true;
    u16 vbe_pm_segment = 0xc000, vbe_pm_offset = 0x4321;
    bool ddc = false;
    std::array<u8, 128> edid = {};
    u16 vbe_mode_set = 0;  // BX of the last successful 0x4f02

    // VGA registers: CRT controller (behind 0x3d4 or 0x3b4), attribute and graphics controller
    // index registers, miscellaneous output.
    u8 misc_output = 0x67;
    std::array<u8, 256> crt = {};
    u8 crt_index = 0, attribute_index = 0, graphics_index = 0;

    // Called after every character of teletype output (a test's user who reads the screen).
    std::function<void(bios_machine&)> on_output;

    // What the setup asked for, in order: AX of every int 0x10, and the port writes.
    std::vector<u16> calls;
    struct port_write {
        u16 port;
        u16 value;
        int width;
        bool operator==(const port_write&) const = default;
    };
    std::vector<port_write> port_writes;

    void int10(const bios_registers& in, bios_registers& out);
    u8 in_byte(u16 port);
    void out_byte(u8 value, u16 port);
    void out_word(u16 value, u16 port);

    // The text screen and the BIOS data area as the setup reads them.
    u16 text_cell(int column, int row) const;
    void set_text_cell(int column, int row, u16 cell);
    u16 bda_columns() const;
    u8 bda_rows() const;
    u8 bda_font() const;
    // Puts the BIOS data area, screen and registers in the state of `mode` having been set.
    void apply_mode(u8 bios_mode_number);

    int vbe_calls(u16 ax) const;

private:
    void vbe_call(const bios_registers& in, bios_registers& out);
    void load_font(u8 height);
    u32 text_base() const { return mode == 7 ? 0xb0000 : 0xb8000; }
};

// The video BIOS of the running test's machine (fake::bios().video): a VGA without VBE until
// the test says otherwise.
video_bios& video();

// A VBE mode information block for a test (the fields the setup reads).
vbe_mode_info vbe_linear_mode(u16 width, u16 height, u8 bits, u8 model = 6);
vbe_mode_info vbe_text_mode(u16 columns, u16 rows);

}  // namespace fake

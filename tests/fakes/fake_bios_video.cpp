// int 0x10 of the fake BIOS (tests/fakes/fake_bios.h): the teletype output that every setup
// message takes, and the scripted video BIOS of fake_bios_video.h for everything else.
#include "tests/fakes/fake_bios_video.h"

#include <cstring>

#include "tests/fakes/fake_bios.h"

namespace fake {

namespace {

// These are linear addresses in the machine's memory, shared by the setup's own reads and the
// helpers below. The column count is a little-endian word, and the row byte holds the row count
// minus one.
constexpr u32 BDA_COLUMNS = 0x44a;
constexpr u32 BDA_ROWS = 0x484;
constexpr u32 BDA_FONT = 0x485;

u16 ax_of(const bios_registers& r) { return u16(r.eax); }
// The upper half of EAX is kept, as a 16-bit service would leave it: 0x12344f00 with v = 0x004f
// becomes 0x1234004f.
void set_ax(bios_registers& r, u16 v) { r.eax = (r.eax & 0xffff0000u) | v; }

}  // namespace

video_bios& video() { return bios().video; }

void bios_video_call(bios_machine& m, bios_registers& r) {
    video_bios& v = m.video;
    // The machine's screen fields are copied once, on its first int 0x10. A test must set them
    // before that call; later changes to them do not reach v. The memory pointer aims into the
    // machine's vector, so that vector must not be resized afterwards.
    if (!v.machine) {
        // First call on this machine: the screen as the test described it.
        v.machine = &m;
        v.memory = m.memory.data();
        v.mode = m.video_mode;
        v.page = m.video_page;
        v.cursor_row = m.cursor_row;
        v.cursor_column = m.cursor_column;
        if (v.bda_columns() == 0) v.memory[BDA_COLUMNS] = m.video_columns;
    }
    // Teletype output returns before int10, so it is not recorded in calls and does not move the
    // cursor. The character is stored before the callback runs, so on_output already sees it in
    // screen.
    if (high8(r.eax) == 0x0e) {
        m.screen.push_back(char(low8(r.eax)));
        if (v.on_output) v.on_output(m);
        return;
    }
    // The services read their inputs after they have begun to write results, so they get a
    // separate copy of the registers.
    bios_registers in = r;
    v.int10(in, r);
}

vbe_mode_info vbe_linear_mode(u16 width, u16 height, u8 bits, u8 model) {
    vbe_mode_info m = {};
    m.attributes = VBE_MODE_SUPPORTED | 0x02 | VBE_MODE_BIOS_OUTPUT | VBE_MODE_COLOUR | VBE_MODE_GRAPHICS |
                   VBE_MODE_LINEAR;
    m.x_resolution = width;
    m.y_resolution = height;
    m.bits_per_pixel = bits;
    // The depth is rounded up to whole bytes per pixel: 640 pixels at 15 bits take 640 * ((15 + 7)
    // / 8) = 1280 bytes a line.
    m.bytes_per_scan_line = u16(width * ((bits + 7) / 8));
    m.number_of_planes = 1;
    m.memory_model = model;
    m.number_of_image_pages = 3;
    m.phys_base_ptr = 0xfd000000;
    if (bits == 16) {
        u8 c[8] = {5, 11, 6, 5, 5, 0, 0, 0};
        std::memcpy(m.colour, c, 8);
    } else if (bits == 32) {
        u8 c[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        std::memcpy(m.colour, c, 8);
    }
    return m;
}

vbe_mode_info vbe_text_mode(u16 columns, u16 rows) {
    vbe_mode_info m = {};
    // The graphics bit stays clear, which makes VBE_SET_MODE treat the block as a text mode and
    // read the two resolutions as columns and rows. That path narrows the rows to a byte.
    m.attributes = VBE_MODE_SUPPORTED | VBE_MODE_BIOS_OUTPUT | VBE_MODE_COLOUR;
    m.x_resolution = columns;
    m.y_resolution = rows;
    return m;
}

u16 video_bios::text_cell(int column, int row) const {
    // A cell is two bytes, character then attribute, and the row stride comes from the BIOS data
    // area. At 80 columns in mode 3, column 5 of row 2 lies at 0xb8000 + (160 + 5) * 2 = 0xb814a.
    u32 at = text_base() + u32(row * bda_columns() + column) * 2;
    return u16(memory[at] | memory[at + 1] << 8);
}

void video_bios::set_text_cell(int column, int row, u16 cell) {
    u32 at = text_base() + u32(row * bda_columns() + column) * 2;
    memory[at] = u8(cell);
    memory[at + 1] = u8(cell >> 8);
}

u16 video_bios::bda_columns() const { return u16(memory[BDA_COLUMNS] | memory[BDA_COLUMNS + 1] << 8); }
u8 video_bios::bda_rows() const { return u8(memory[BDA_ROWS] + 1); }
u8 video_bios::bda_font() const { return memory[BDA_FONT]; }

int video_bios::vbe_calls(u16 ax) const {
    int n = 0;
    for (u16 c : calls) n += c == ax;
    return n;
}

void video_bios::apply_mode(u8 number) {
    // The number must already be a key of modes, since at() throws otherwise; int10 checks this
    // and the VBE path inserts its entry first. mode is assigned before the screen is cleared
    // because text_base() depends on it.
    const bios_mode& m = modes.at(number);
    mode = number;
    // The 350-line request is used up by one mode set, but scan_lines stays at 350 for the sets
    // after it.
    if (next_set_350) scan_lines = 350;
    next_set_350 = false;
    u8 font = scan_lines == 350 ? 14 : 16;
    memory[BDA_COLUMNS] = u8(m.columns);
    memory[BDA_COLUMNS + 1] = u8(m.columns >> 8);
    memory[BDA_ROWS] = u8(m.rows - 1);
    memory[BDA_FONT] = font;
    memory[BDA_FONT + 1] = 0;
    crt[0x0f] = m.cursor_low;
    cursor_row = cursor_column = 0;
    if (!m.graphics)  // the whole 32 KiB of text memory, as the rows may grow with a font
        for (int i = 0; i < 0x4000; ++i) {
            memory[text_base() + u32(i) * 2] = ' ';
            memory[text_base() + u32(i) * 2 + 1] = 7;
        }
}

void video_bios::load_font(u8 height) {
    memory[BDA_FONT] = height;
    // The row count follows from the font height: 400 scan lines with an 8-line font give 50 rows,
    // stored as 49, and 350 lines give 43, stored as 42. Text already on the screen is left alone.
    memory[BDA_ROWS] = u8(scan_lines / height - 1);
}

void video_bios::int10(const bios_registers& in, bios_registers& out) {
    out = in;
    u16 ax = ax_of(in);
    calls.push_back(ax);
    if (adapter == adapter_kind::none) return;  // no video BIOS: nothing answers
    u8 ah = u8(ax >> 8), al = u8(ax);
    switch (ah) {
    case 0x00: {
        // Bit 7 of AL is not part of the mode number. A substitution is looked up once and not
        // chained, and a mode missing from modes changes nothing.
        u8 wanted = al & 0x7f;
        if (sets_instead.count(wanted)) wanted = sets_instead.at(wanted);
        if (modes.count(wanted)) apply_mode(wanted);
        return;
    }
    case 0x01:
        cursor_shape = u16(in.ecx);
        return;
    case 0x02:
        cursor_row = u8(in.edx >> 8);
        cursor_column = u8(in.edx);
        return;
    case 0x03:
        out.ecx = cursor_shape;
        out.edx = u32(cursor_row) << 8 | cursor_column;
        return;
    case 0x0f:
        out.eax = u32(bda_columns() & 0xff) << 8 | mode;
        out.ebx = u32(page) << 8;
        return;
    case 0x11:
        if (adapter == adapter_kind::cga) return;
        if (al == 0x11) load_font(14);
        if (al == 0x12) load_font(8);
        return;
    case 0x12:
        if (adapter == adapter_kind::cga) return;
        if (u8(in.ebx) == 0x10) out.ebx = ega_info;
        if (u8(in.ebx) == 0x30 && al == 0x01) next_set_350 = true;
        return;
    case 0x1a:
        if (adapter == adapter_kind::vga && al == 0x00) {
            set_ax(out, 0x001a);
            out.ebx = 0x0008;
        }
        return;
    case 0x4f:
        if (vbe) vbe_call(in, out);
        return;
    default:
        return;
    }
}

void video_bios::vbe_call(const bios_registers& in, bios_registers& out) {
    // A low byte of 0x4f in the returned AX says the function exists, and a nonzero high byte says
    // it failed. Functions not handled here leave AX as it came, which the caller sees as no
    // support.
    u16 ax = ax_of(in);
    auto find = [&](u16 number) -> const vbe_mode* {
        for (const vbe_mode& m : vbe_modes)
            if (m.number == number) return &m;
        return nullptr;
    };
    switch (ax) {
    case VBE_CONTROLLER_INFO: {
        auto* block = reinterpret_cast<vbe_controller_info*>(service_pointer(*machine, in.es, in.edi));
        std::memcpy(block->signature, vbe_signature.data(), 4);
        block->version = vbe_version;
        block->capabilities = vbe_capabilities;
        block->total_memory = vbe_total_memory;
        std::vector<u16> list = vbe_list;
        if (vbe_list_terminated) list.push_back(VBE_MODE_LIST_END);
        if (vbe_list_in_block) {
            // After the fields the setup reads, up to the end of the 256-byte block.
            constexpr size_t first = 0x22;
            // With a 256-byte block there is room for (256 - 0x22) / 2 = 111 numbers, and the loop
            // drops what lies beyond.
            size_t room = (sizeof *block - first) / 2;
            u8* at = reinterpret_cast<u8*>(block) + first;
            // The setup reads the list through its segment: the block's bytes there too.
            u8* in_segment = machine->at(in.es, u16(in.edi + first));
            for (size_t i = 0; i < list.size() && i < room; ++i) {
                std::memcpy(at + i * 2, &list[i], 2);
                std::memcpy(in_segment + i * 2, &list[i], 2);
            }
            block->mode_list_segment = in.es;
            block->mode_list_offset = u16(in.edi + first);
        } else {
            for (size_t i = 0; i < list.size(); ++i) {
                u32 a = vbe_list_address + u32(i) * 2;
                if (a + 1 >= 0x100000) break;
                memory[a] = u8(list[i]);
                memory[a + 1] = u8(list[i] >> 8);
            }
            // The segment is rounded down to a 64 KiB boundary so that the remainder fits a 16-bit
            // offset: 0xc4000 becomes 0xc000:0x4000.
            block->mode_list_segment = u16((vbe_list_address >> 4) & 0xf000);
            block->mode_list_offset = u16(vbe_list_address - (u32(block->mode_list_segment) << 4));
        }
        set_ax(out, VBE_SUCCESS);
        return;
    }
    case VBE_MODE_INFO: {
        const vbe_mode* m = find(u16(in.ecx));
        if (!m) {
            set_ax(out, 0x014f);
            return;
        }
        std::memcpy(service_pointer(*machine, in.es, in.edi), &m->info, sizeof m->info);
        set_ax(out, VBE_SUCCESS);
        return;
    }
    case VBE_SET_MODE: {
        // Flag bits above the mode number are masked for the lookup, so 0x4118 finds mode 0x118,
        // while vbe_mode_set keeps the full BX for the test to check.
        u16 number = u16(in.ebx) & 0x1ff;
        if (!find(number) || vbe_failing_sets.count(number)) {
            set_ax(out, 0x014f);
            return;
        }
        vbe_mode_set = u16(in.ebx);
        const vbe_mode_info& info = find(number)->info;
        // A text mode borrows entry 0x7f of modes, replaced at each such set, and int 0x10 AH=0x0f
        // then reports 0x7f. A graphics mode leaves mode, the BIOS data area and the text screen
        // untouched.
        if (!(info.attributes & VBE_MODE_GRAPHICS)) {
            // A text mode: the BIOS data area and a cleared screen of its size.
            modes[0x7f] = {.columns = info.x_resolution, .rows = u8(info.y_resolution)};
            apply_mode(0x7f);
        }
        set_ax(out, VBE_SUCCESS);
        return;
    }
    case VBE_DAC_WIDTH:
        if (!vbe_dac_switches) {
            set_ax(out, 0x034f);
            return;
        }
        set_ax(out, VBE_SUCCESS);
        out.ebx = 8u << 8;
        return;
    case VBE_PROTECTED_INTERFACE:
        if (!vbe_protected_interface) {
            set_ax(out, 0x014f);
            return;
        }
        set_ax(out, VBE_SUCCESS);
        out.es = vbe_pm_segment;
        out.edi = vbe_pm_offset;
        return;
    case VBE_DDC:
        if (vbe_version < 0x0200 || !ddc) {
            set_ax(out, 0x014f);
            return;
        }
        if (u8(in.ebx) == 1) std::memcpy(service_pointer(*machine, in.es, in.edi), edid.data(), edid.size());
        set_ax(out, VBE_SUCCESS);
        return;
    default:
        return;
    }
}

u8 video_bios::in_byte(u16 port) {
    bool graphics = modes.count(mode) && modes.at(mode).graphics;
    // The two register reads can disagree on purpose: graphics shows in both 0x3c1 and 0x3cf,
    // whereas graphics_controller_graphics shows in 0x3cf alone.
    bool controller_graphics = graphics || (modes.count(mode) && modes.at(mode).graphics_controller_graphics);
    switch (port) {
    case 0x3cc:
        return misc_output;
    case 0x3d5:
    case 0x3b5:
        return crt[crt_index];
    case 0x3c1:
        return attribute_index == 0x10 ? u8(graphics ? 0x01 : 0x0c) : 0;
    case 0x3cf:
        return graphics_index == 0x06 ? u8(controller_graphics ? 0x05 : 0x0e) : 0;
    default:
        return 0xff;
    }
}

void video_bios::out_byte(u8 value, u16 port) {
    port_writes.push_back({port, value, 1});
    switch (port) {
    case 0x3c2:
        misc_output = value;
        break;
    case 0x3d4:
    case 0x3b4:
        crt_index = value;
        break;
    case 0x3d5:
    case 0x3b5:
        crt[crt_index] = value;
        break;
    case 0x3c0:
        // Each write to 0x3c0 is taken as an index; the alternation between index and data is not
        // modelled.
        attribute_index = value & 0x1f;
        break;
    case 0x3ce:
        graphics_index = value;
        break;
    default:
        break;
    }
}

void video_bios::out_word(u16 value, u16 port) {
    // A word write selects and stores in one step: 0x200f sent to 0x3d4 puts 0x20 in crt[0x0f]. It
    // is logged as one entry of width 2, which compares unequal to two byte writes.
    port_writes.push_back({port, value, 2});
    if (port == 0x3d4 || port == 0x3b4) {
        crt_index = u8(value);
        crt[crt_index] = u8(value >> 8);
    }
}

}  // namespace fake

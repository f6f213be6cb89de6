// The VESA card: text and linear-frame-buffer modes of a VESA BIOS Extension (VBE 1.2 or later),
// listed as ids 0x200 + the VBE mode number; and the display's EDID through VBE/DDC.
#include "boot/setup/vbe.h"
#include "boot/setup/video.h"
#include "boot/setup/video_calls.h"

vbe_controller_info vbe_info_buffer;
vbe_mode_info vbe_mode_buffer;

namespace {

constexpr u16 VESA_ID_BASE = 0x200;
constexpr u8 EDID_FILL = 0x13;
constexpr u8 PALETTE_DAC_DEFAULT_BITS = 6;
constexpr u8 PALETTE_DAC_WIDE_BITS = 8;
constexpr u8 PALETTE_DEPTH_LIMIT = 8;

// Text mode with BIOS output; or a colour graphics mode with a linear frame buffer.
constexpr u16 VBE_TEXT_ATTRIBUTES_MASK = VBE_MODE_SUPPORTED | VBE_MODE_BIOS_OUTPUT | VBE_MODE_GRAPHICS;
constexpr u16 VBE_TEXT_ATTRIBUTES = VBE_MODE_SUPPORTED | VBE_MODE_BIOS_OUTPUT;
constexpr u16 VBE_LINEAR_ATTRIBUTES = VBE_MODE_SUPPORTED | VBE_MODE_COLOUR | VBE_MODE_GRAPHICS | VBE_MODE_LINEAR;

bool vbe_text_mode(u16 attributes) { return (attributes & VBE_TEXT_ATTRIBUTES_MASK) == VBE_TEXT_ATTRIBUTES; }
bool vbe_linear_mode(u16 attributes) { return (attributes & VBE_LINEAR_ATTRIBUTES) == VBE_LINEAR_ATTRIBUTES; }

bool vbe_read_mode_info(u16 mode) {
    __builtin_memset(&vbe_mode_buffer, 0, sizeof vbe_mode_buffer);
    return video_int10(VBE_MODE_INFO, 0, mode, 0, setup_offset(&vbe_mode_buffer)) == VBE_SUCCESS;
}

bool vbe_read_controller_info() {
    if (video_int10(VBE_CONTROLLER_INFO, 0, 0, 0, setup_offset(&vbe_info_buffer)) != VBE_SUCCESS) return false;
    const u8* s = vbe_info_buffer.signature;
    return s[0] == 'V' && s[1] == 'E' && s[2] == 'S' && s[3] == 'A' && vbe_info_buffer.version > VBE_VERSION_1_1;
}

// Where the walk over the mode list must end: the BIOS may keep the list inside the block it
// filled (then it ends with the block) or anywhere in its own memory (then at the end of that
// segment). A list without its terminator thus ends there, never beyond.
u32 vbe_mode_list_end(u16 segment, u16 offset) {
    u16 block = setup_offset(&vbe_info_buffer);
    if (segment == setup_hw_segment() && offset >= block && offset - block < sizeof vbe_info_buffer)
        return u32(block) + sizeof vbe_info_buffer;
    return 0x10000;
}

}  // namespace

int vesa_card_probe() {
    video_heap_align();
    auto* modes = static_cast<video_mode_entry*>(setup_pointer(u16(setup_heap_next)));
    video_cards[VIDEO_CARD_VESA].modes = modes;
    if (!vbe_read_controller_info()) return 0;
    u16 segment = vbe_info_buffer.mode_list_segment;
    u32 end = vbe_mode_list_end(segment, vbe_info_buffer.mode_list_offset);
    int count = 0;
    for (u32 at = vbe_info_buffer.mode_list_offset; at + 2 <= end; at += 2) {
        u16 mode = video_far_read16(segment, u16(at));
        if (mode == VBE_MODE_LIST_END) break;
        if (video_heap_free() < i32(sizeof(video_mode_entry))) break;
        if (mode > VBE_MODE_LAST || !vbe_read_mode_info(mode)) continue;
        const vbe_mode_info& m = vbe_mode_buffer;
        u16 depth;
        if (vbe_text_mode(m.attributes))
            depth = 0;
        else if (vbe_linear_mode(m.attributes) && (m.memory_model & ~2) == VBE_MEMORY_PACKED_PIXEL &&
                 m.number_of_planes == 1)
            depth = m.bits_per_pixel;
        else
            continue;
        modes[count++] = {u16(mode + VESA_ID_BASE), m.x_resolution, m.y_resolution, depth};
        setup_heap_next += sizeof(video_mode_entry);
    }
    return count;
}

namespace {

static_assert(offsetof(screen_description, reserved_field_position) - offsetof(screen_description, red_mask_size) == 7);

void vesa_describe_frame_buffer() {
    const vbe_mode_info& m = vbe_mode_buffer;
    screen_description& s = video_screen();
    s.video_kind = VIDEO_KIND_VESA_LFB;
    s.mode_attributes = m.attributes;
    s.line_length = m.bytes_per_scan_line;
    s.frame_width = m.x_resolution;
    s.frame_height = m.y_resolution;
    s.frame_depth = m.bits_per_pixel;
    s.image_pages = m.number_of_image_pages;
    s.frame_base_low = m.phys_base_ptr;
    // Both records hold the eight colour bytes in the same order.
    __builtin_memcpy(&s.red_mask_size, m.colour, sizeof m.colour);
    s.frame_size = vbe_info_buffer.total_memory;
}

// A palette mode has no colour fields; what its consumer needs is the DAC's width, 6 bits unless
// the DAC switches to 8.
void vesa_describe_palette() {
    u8 dac = PALETTE_DAC_DEFAULT_BITS;
    if (vbe_info_buffer.capabilities & VBE_CAP_DAC_SWITCHABLE) {
        if (video_int10(VBE_DAC_WIDTH, PALETTE_DAC_WIDE_BITS << 8) == VBE_SUCCESS) dac = high8(video_answer.ebx);
    }
    screen_description& s = video_screen();
    s.red_mask_size = s.green_mask_size = s.blue_mask_size = s.reserved_mask_size = dac;
    s.red_field_position = s.green_field_position = s.blue_field_position = s.reserved_field_position = 0;
}

void vesa_describe_protected_interface() {
    if (video_int10(VBE_PROTECTED_INTERFACE) != VBE_SUCCESS) return;
    screen_description& s = video_screen();
    s.vbe_pm_segment = video_answer.es;
    s.vbe_pm_offset = u16(video_answer.edi);
}

}  // namespace

int vesa_card_set_mode(const video_mode_entry* entry) {
    u16 mode = u16(entry->id - VESA_ID_BASE);
    if (!vbe_read_mode_info(mode)) return -1;
    u16 attributes = vbe_mode_buffer.attributes;
    bool graphics;
    if (vbe_text_mode(attributes))
        graphics = false;
    else if (vbe_linear_mode(attributes))
        graphics = true;
    else
        return -1;
    if (video_int10(VBE_SET_MODE, graphics ? u16(mode | VBE_SET_MODE_LINEAR) : mode) != VBE_SUCCESS) return -1;
    graphics_mode_set = graphics ? 1 : 0;
    if (!graphics) {
        forced_columns = entry->columns;
        forced_rows = entry->rows;
        screen_restore_wanted = 1;
        return 0;
    }
    vesa_describe_frame_buffer();
    if (vbe_mode_buffer.bits_per_pixel <= PALETTE_DEPTH_LIMIT) vesa_describe_palette();
    vesa_describe_protected_interface();
    return 0;
}

void video_read_edid() {
    u8* edid = setup_boot_info.display_edid;
    __builtin_memset(edid, EDID_FILL, sizeof setup_boot_info.display_edid);
    if (vbe_info_buffer.version < VBE_VERSION_2_0) return;
    // DDC capabilities first (ES:DI must be 0000:0000), then block 0 from controller 0.
    bios_registers in;
    bios_registers_init(&in);
    in.eax = VBE_DDC;
    in.es = 0;
    bios_call(0x10, &in, &video_answer);
    if (u16(video_answer.eax) != VBE_SUCCESS) return;
    video_int10(VBE_DDC, 1, 0, 0, setup_offset(edid));
}

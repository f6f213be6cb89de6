// The VESA BIOS Extension's records as the setup reads them (VESA BIOS Extension Core Functions
// Standard, version 3.0: VbeInfoBlock of function 0x4f00, ModeInfoBlock of function 0x4f01).
#pragma once

#include <stddef.h>

#include "include/types.h"

// The controller information block. Without "VBE2" in the signature before the call a BIOS
// answers in 256 bytes, which is all the setup lets it have.
struct vbe_controller_info {
    u8 signature[4];        // "VESA"
    u16 version;            // BCD, 0x0300 for VBE 3.0
    u32 oem_string;         // far pointer
    u32 capabilities;       // VBE_CAP_*
    u16 mode_list_offset;   // far pointer to the u16 mode numbers, ended by VBE_MODE_LIST_END
    u16 mode_list_segment;
    u16 total_memory;       // 64 KiB units
    u8 rest[256 - 0x14];
} __attribute__((packed));
static_assert(sizeof(vbe_controller_info) == 256);
static_assert(offsetof(vbe_controller_info, capabilities) == 0x0a);
static_assert(offsetof(vbe_controller_info, mode_list_offset) == 0x0e);
static_assert(offsetof(vbe_controller_info, total_memory) == 0x12);

constexpr u32 VBE_CAP_DAC_SWITCHABLE = 0x1;  // the palette DAC can be switched to 8 bits
constexpr u16 VBE_MODE_LIST_END = 0xffff;

// The mode information block.
struct vbe_mode_info {
    u16 attributes;            // VBE_MODE_*
    u8 window_a, window_b;
    u16 granularity, window_size, segment_a, segment_b;
    u32 window_function;
    u16 bytes_per_scan_line;   // 0x10
    u16 x_resolution;          // 0x12
    u16 y_resolution;          // 0x14
    u8 x_char_size, y_char_size;
    u8 number_of_planes;       // 0x18
    u8 bits_per_pixel;         // 0x19
    u8 number_of_banks;
    u8 memory_model;           // 0x1b: VBE_MEMORY_*
    u8 bank_size;
    u8 number_of_image_pages;  // 0x1d
    u8 reserved_1e;
    // Direct-colour layout: red, green, blue and reserved mask size and field position.
    u8 colour[8];              // 0x1f
    u8 direct_colour_info;
    u32 phys_base_ptr;         // 0x28: the linear frame buffer
    u8 rest[256 - 0x2c];
} __attribute__((packed));
static_assert(sizeof(vbe_mode_info) == 256);
static_assert(offsetof(vbe_mode_info, bytes_per_scan_line) == 0x10);
static_assert(offsetof(vbe_mode_info, x_resolution) == 0x12);
static_assert(offsetof(vbe_mode_info, number_of_planes) == 0x18);
static_assert(offsetof(vbe_mode_info, memory_model) == 0x1b);
static_assert(offsetof(vbe_mode_info, number_of_image_pages) == 0x1d);
static_assert(offsetof(vbe_mode_info, colour) == 0x1f);
static_assert(offsetof(vbe_mode_info, phys_base_ptr) == 0x28);

// ModeAttributes bits.
constexpr u16 VBE_MODE_SUPPORTED = 0x01;
constexpr u16 VBE_MODE_BIOS_OUTPUT = 0x04;
constexpr u16 VBE_MODE_COLOUR = 0x08;
constexpr u16 VBE_MODE_GRAPHICS = 0x10;
constexpr u16 VBE_MODE_LINEAR = 0x80;

// MemoryModel values the setup offers.
constexpr u8 VBE_MEMORY_PACKED_PIXEL = 4;
constexpr u8 VBE_MEMORY_DIRECT_COLOUR = 6;

// Function numbers (AX) and the answer of a supported, successful call.
constexpr u16 VBE_CONTROLLER_INFO = 0x4f00;
constexpr u16 VBE_MODE_INFO = 0x4f01;
constexpr u16 VBE_SET_MODE = 0x4f02;
constexpr u16 VBE_DAC_WIDTH = 0x4f08;
constexpr u16 VBE_PROTECTED_INTERFACE = 0x4f0a;
constexpr u16 VBE_DDC = 0x4f15;
constexpr u16 VBE_SUCCESS = 0x004f;
constexpr u16 VBE_SET_MODE_LINEAR = 0x4000;  // BX bit 14 of function 0x4f02

// VBE version 2.0 brought DDC; 1.2 is the oldest the setup lists modes from.
constexpr u16 VBE_VERSION_2_0 = 0x0200;
constexpr u16 VBE_VERSION_1_1 = 0x0101;

constexpr u16 VBE_MODE_LAST = 0x1ff;  // the highest mode number a menu id can carry

// The setup's two blocks (zero-initialised data; the controller block is filled once by the
// VESA card's probe and read again by the EDID step).
extern vbe_controller_info vbe_info_buffer;
extern vbe_mode_info vbe_mode_buffer;

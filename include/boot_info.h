// The boot information page and the records that hang from it.
#pragma once

#include "include/types.h"

// Text screen or frame buffer, 64 bytes at page offset 0.
struct screen_description {
    u8 cursor_column;
    u8 cursor_row;
    u16 extended_memory_kib_short;
    u16 video_page;
    u8 video_mode;
    u8 text_columns;
    u8 screen_flags;
    u8 reserved_09;
    u16 ega_info;
    u8 reserved_0c[2];
    u8 text_lines;
    u8 video_kind;
    u16 font_height;
    u16 frame_width;
    u16 frame_height;
    u16 frame_depth;
    u32 frame_base_low;
    u32 frame_size;
    u8 reserved_20[4];
    u16 line_length;
    u8 red_mask_size;
    u8 red_field_position;
    u8 green_mask_size;
    u8 green_field_position;
    u8 blue_mask_size;
    u8 blue_field_position;
    u8 reserved_mask_size;
    u8 reserved_field_position;
    u16 vbe_pm_segment;
    u16 vbe_pm_offset;
    u16 image_pages;
    u16 mode_attributes;
    u32 capability_flags;
    u32 frame_base_high;
    u8 reserved_3e[2];
} __attribute__((packed));
static_assert(sizeof(screen_description) == 64);
static_assert(offsetof(screen_description, video_mode) == 0x06);
static_assert(offsetof(screen_description, text_columns) == 0x07);
static_assert(offsetof(screen_description, text_lines) == 0x0e);
static_assert(offsetof(screen_description, line_length) == 0x24);
static_assert(offsetof(screen_description, capability_flags) == 0x36);
static_assert(offsetof(screen_description, frame_base_high) == 0x3a);

constexpr u8 VIDEO_MODE_MONOCHROME = 7;

// The 4096-byte page of boot parameters. The remaining blocks are laid out with the loader
// header records.
struct boot_info_page {
    screen_description screen;
    u8 rest[4096 - 64];
} __attribute__((packed));
static_assert(sizeof(boot_info_page) == 4096);

// The one pointer to the page in use while the image runs.
extern boot_info_page* active_boot_info;

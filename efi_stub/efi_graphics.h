// The graphics step of the stub: picks the display the kernel inherits (the graphics output
// protocol, else the older UGA draw protocol), switches its mode as "video=efifb:" asks, and
// describes it in the boot information page's screen_description.
#pragma once

#include "include/boot_info.h"
#include "include/efi/console.h"
#include "include/efi/graphics.h"
#include "include/types.h"

constexpr u32 GRAPHICS_REQUEST_NONE = 0;        // keep the current mode
constexpr u32 GRAPHICS_REQUEST_MODE = 1;        // "mode=<n>"
constexpr u32 GRAPHICS_REQUEST_RESOLUTION = 2;  // "<w>x<h>[-rgb|-bgr|-<depth>]"
constexpr u32 GRAPHICS_REQUEST_AUTO = 3;        // "auto": the largest, then deepest mode
constexpr u32 GRAPHICS_REQUEST_LIST = 4;        // "list": show the modes, wait for a key

// The values equal the GOP PixelFormat values of the two 8-bit-per-colour layouts.
constexpr i32 PIXEL_ORDER_ANY = -1;
constexpr i32 PIXEL_ORDER_RGB = 0;
constexpr i32 PIXEL_ORDER_BGR = 1;

// The timeout of the key wait after the mode list, and the pause when no key can be read.
constexpr u64 KEY_WAIT_MICROSECONDS = 10000000;

// What "video=efifb:..." asked for; zero (GRAPHICS_REQUEST_NONE) without the option.
struct graphics_request {
    u32 request_kind;
    u32 mode_number;  // GRAPHICS_REQUEST_MODE
    u32 width;        // GRAPHICS_REQUEST_RESOLUTION
    u32 height;
    i32 pixel_order;  // PIXEL_ORDER_*
    u8 depth;         // bits per pixel, 0 = any
};
extern graphics_request efi_graphics_request;

// True when text begins with prefix.
bool starts_with(const char* text, const char* prefix);

// Updates efi_graphics_request from the option value after "efifb:"; later items override
// earlier ones, malformed items are skipped.
void efi_parse_graphics_option(const char* text);

// Bits per pixel of a GOP mode: 32 unless the format is PixelBitMask, where the span from the
// lowest to the highest bit of all four masks counts (0 for no bits at all).
u8 gop_pixel_depth(u32 pixel_format, const EFI_PIXEL_BITMASK& masks);
// Size and position of one colour mask (gaps inside it count); 0/0 for an empty mask.
void gop_colour_field(u32 mask, u8* size, u8* position);

// Waits up to timeout microseconds for a key on ConIn: EFI_SUCCESS with *key, EFI_TIMEOUT,
// EFI_UNSUPPORTED without ConIn, or the failing firmware status.
EFI_STATUS efi_wait_for_key(u64 timeout, EFI_INPUT_KEY* key);

// Chooses a GOP among the handles of the caller's size probe (buffer_size bytes), applies
// efi_graphics_request and fills page->screen. EFI_NOT_FOUND when no GOP has a usable pixel
// format; a failed allocation or lookup returns the firmware's status.
EFI_STATUS efi_setup_gop(boot_info_page* page, const EFI_GUID& gop_guid, u64 buffer_size);
// The UGA fallback: fills page->screen when a UGA reports a non-zero resolution.
void efi_setup_uga(boot_info_page* page);

// The whole graphics step: clears page->screen, then GOP, else UGA. Never fails.
void efi_setup_graphics(boot_info_page* page);

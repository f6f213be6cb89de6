// The graphics protocols.
#pragma once

#include "include/efi/base.h"

// Graphics output (section 12.9).
enum EFI_GRAPHICS_PIXEL_FORMAT : u32 {
    // The names give byte order in memory: here red is byte 0 of each 32-bit pixel, in the next
    // format blue is.
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    // No linear frame buffer exists in this format, so FrameBufferBase must not be used.
    PixelBltOnly = 3,
    // A bound for range checks, not a format.
    PixelFormatMax = 4,
};

// Meaningful only with PixelBitMask. A RedMask of 0x00ff0000, for example, means 8 bits of red
// starting at bit 16.
struct EFI_PIXEL_BITMASK {
    u32 RedMask;
    u32 GreenMask;
    u32 BlueMask;
    u32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    u32 Version;
    u32 HorizontalResolution;
    u32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The row stride in pixels, which may exceed HorizontalResolution: at 32 bits per pixel, 1366
    // visible pixels with 1376 per line give rows 5504 bytes apart.
    u32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    u32 MaxMode;
    u32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 0x18);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 0x28);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // The firmware allocates the record returned through info, and the caller releases it with
    // FreePool.
    EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number, UINTN* size_of_info,
                                  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
    EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number);
    // Left untyped; it only holds the slot that keeps Mode at 0x18.
    void* Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 0x18);

// EFI_UGA_DRAW_PROTOCOL (EFI 1.1 graphics, still offered by some firmware).
struct EFI_UGA_DRAW_PROTOCOL {
    // Reports geometry only: unlike the graphics output protocol, this one gives no frame buffer
    // address.
    EFI_STATUS(EFIAPI* GetMode)(EFI_UGA_DRAW_PROTOCOL* self, u32* horizontal_resolution, u32* vertical_resolution,
                                u32* color_depth, u32* refresh_rate);
    EFI_STATUS(EFIAPI* SetMode)(EFI_UGA_DRAW_PROTOCOL* self, u32 horizontal_resolution, u32 vertical_resolution,
                                u32 color_depth, u32 refresh_rate);
    void* Blt;
};

constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID EFI_UGA_DRAW_PROTOCOL_GUID = {0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};

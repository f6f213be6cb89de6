// Compile-time agreement of the entry assembly's constants with the C++ records.
#include "boot/entry/entry_layout.h"

#include "include/boot_info.h"
#include "include/loader_header.h"

// The register values the entries load, as the processor manuals give them.
static_assert(CR0_LONG_MODE_VALUE == 0x80050033 && CR4_KEEP_MASK == 0x1060);
static_assert(CPUID_1_EDX_REQUIRED == 0x07008169 && MISC_ENABLE_XD_DISABLE_HIGH == 0x4);

static_assert(BOOT_INFO_ENTRY_SCRATCH_END == offsetof(boot_info_page, entry_scratch) + 4);
static_assert(BOOT_INFO_OUTPUT_ALIGNMENT ==
              offsetof(boot_info_page, hdr) + offsetof(loader_header, output_alignment));
static_assert(BOOT_INFO_UNPACK_AREA_SIZE ==
              offsetof(boot_info_page, hdr) + offsetof(loader_header, unpack_area_size));
static_assert(BOOT_INFO_SCREEN_CURSOR_ROW == offsetof(boot_info_page, screen) + offsetof(screen_description, cursor_row));
static_assert(BOOT_INFO_SCREEN_VIDEO_MODE == offsetof(boot_info_page, screen) + offsetof(screen_description, video_mode));
static_assert(BOOT_INFO_SCREEN_TEXT_COLUMNS ==
              offsetof(boot_info_page, screen) + offsetof(screen_description, text_columns));
static_assert(BOOT_INFO_SCREEN_TEXT_LINES == offsetof(boot_info_page, screen) + offsetof(screen_description, text_lines));
static_assert(SCREEN_VIDEO_MODE_MONOCHROME == VIDEO_MODE_MONOCHROME);
static_assert(IMAGE_CODE_FILE_OFFSET == CODE_START_OFFSET);

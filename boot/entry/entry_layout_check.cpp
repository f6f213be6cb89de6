// Compile-time agreement of the entry assembly's constants with the C++ records.
#include "boot/entry/entry_layout.h"

#include "include/boot_info.h"
#include "include/loader_header.h"

static_assert(BOOT_INFO_ENTRY_SCRATCH_END == offsetof(boot_info_page, entry_scratch) + 4);
static_assert(BOOT_INFO_OUTPUT_ALIGNMENT ==
              offsetof(boot_info_page, hdr) + offsetof(loader_header, output_alignment));
static_assert(BOOT_INFO_UNPACK_AREA_SIZE ==
              offsetof(boot_info_page, hdr) + offsetof(loader_header, unpack_area_size));

// Compile-time agreement of the entry assembly's constants with the C++ records.
#include "boot/entry/entry_layout.h"

#include "include/boot_info.h"
#include "include/loader_header.h"

// The register values the entries load, as the processor manuals give them.
static_assert(CR0_LONG_MODE_VALUE == 0x80050033 && CR4_KEEP_MASK == 0x1060);
static_assert(CPUID_1_EDX_REQUIRED == 0x07008169 && MISC_ENABLE_XD_DISABLE_HIGH == 0x4);

// The constant is an end offset, four bytes past where entry_scratch begins, so moving the field
// breaks the build here.
static_assert(BOOT_INFO_ENTRY_SCRATCH_END == offsetof(boot_info_page, entry_scratch) + 4);
// The loader header is embedded in the page, so a page-relative offset is the sum of hdr's own
// offset and the field's offset within it.
static_assert(BOOT_INFO_OUTPUT_ALIGNMENT ==
              offsetof(boot_info_page, hdr) + offsetof(loader_header, output_alignment));
static_assert(BOOT_INFO_UNPACK_AREA_SIZE ==
              offsetof(boot_info_page, hdr) + offsetof(loader_header, unpack_area_size));
static_assert(BOOT_INFO_MEMORY_TABLE_COUNT == offsetof(boot_info_page, memory_table_count));
static_assert(BOOT_INFO_MEMORY_TABLE == offsetof(boot_info_page, memory_table));
static_assert(MEMORY_TABLE_RECORDS_MAX == MEMORY_TABLE_CAPACITY);
// Size alone would not catch two swapped fields of equal width, so each field's offset is compared
// too.
static_assert(E820_RECORD_BYTES == sizeof(e820_record) && E820_RECORD_START == offsetof(e820_record, start) &&
              E820_RECORD_SIZE == offsetof(e820_record, size) && E820_RECORD_TYPE == offsetof(e820_record, type));
// The same type value memory_table_covers accepts as usable memory.
static_assert(E820_TYPE_MEMORY == AddressRangeMemory);

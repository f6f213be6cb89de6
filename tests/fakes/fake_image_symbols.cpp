// Host stand-ins for what only the image's assembly and link provide: the early exception entry
// stubs (the interrupt-table code stores their addresses; host tests never enter them) and the
// memory layout of include/image_layout.h, laid out as the image's link lays it out (code start,
// copied part, zero-initialised data, page pool at _head + 0x1049000, spare page, end at
// _head + 0x106a000), so that code computing with these addresses sees the real distances.
#include "tests/fakes/fake_image_symbols.h"

#include "include/image_end_marker.h"
#include "include/image_layout.h"

extern "C" {
void page_fault_entry() {}
void nmi_entry() {}
void vc_early_entry() {}
void vc_ghcb_entry() {}
}

// The report stubs: only their addresses are used, one every EXCEPTION_REPORT_STUB_SIZE bytes.
asm(R"(
    .pushsection .text.fake_exception_report_entries, "ax", @progbits
    .balign 16
    .globl exception_report_entries
exception_report_entries:
    .skip 32 * 16, 0xcc
    .popsection
)");

// Symbols at fixed distances from one another can only be placed by the assembler.
asm(R"(
    .pushsection .bss.fake_image_layout, "aw", @nobits
    .balign 4096
    .globl _head, image_copy_end, image_zero_start, image_zero_end, boot_stack, boot_stack_top
    .globl page_table_area, spare_table_page, image_end
_head:
    .skip 0x1005000
image_copy_end:
image_zero_start:
boot_stack:
    .skip 0x4000
boot_stack_top:
    .skip 0x1048078 - 0x1009000
image_zero_end:
    .skip 0x1049000 - 0x1048078
page_table_area:
    .skip 0x20000
spare_table_page:
    .skip 0x1000
image_end:
    .popsection
)");

// The file's closing marker, whole (a test that plays a short load overwrites it and restores it).
asm(R"(
    .pushsection .data.fake_image_end_marker, "aw"
    .balign 8
    .globl image_end_marker
image_end_marker:
    .long 0x454d4924, 0x24444e45
    .popsection
)");
static_assert(IMAGE_END_MARKER_LOW == 0x454d4924 && IMAGE_END_MARKER_HIGH == 0x24444e45,
              "the fake marker above spells the image's");

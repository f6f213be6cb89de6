/* Link layout of the 16-bit setup: addresses are offsets in the setup segment, whose offset 0
 * is the start of the file (the boot sector). Inside the loaded setup sectors (up to 0x5000)
 * the image builder writes the loader header at 0x1f1-0x26b, the .compat table at
 * 0x4000-0x401f and the version text at 0x4500; the setup fills the rest:
 *   0x26c-0x3fff   the entry code right after the header, then all other code (.setup)
 *   0x4020-0x44ff  the VESA card's code, between the .compat table and the version text
 *                  (.setup_more)
 *   0x4540-0x4fff  the video menu's code, read-only data, initialised data, and
 *                  SETUP_SIGNATURE as their last four bytes (.setup_tail)
 * The zero-initialised data (the setup's boot_info_page, BIOS buffers, variables) lies beyond
 * the loaded sectors, from 0x5000, and with the heap and the stack inside the one 64 KiB
 * segment. build_image takes the flat binary of both parts from 0x26c on and writes its own
 * items over the gap between them. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(setup_entry)

SETUP_CODE_OFFSET = 0x26c;      /* first byte after the loader header */
SETUP_CODE_LIMIT = 0x4000;      /* the .compat table follows */
SETUP_MORE_OFFSET = 0x4020;     /* after the .compat table (32 bytes) */
SETUP_MORE_LIMIT = 0x4500;      /* the version text */
SETUP_DATA_OFFSET = 0x4540;     /* after the version text (0x4500, under 64 bytes) */
SETUP_LOADED_LIMIT = 0x5000;    /* end of the setup sectors */
SETUP_ZERO_START = 0x5000;      /* beyond the setup sectors */
SETUP_STACK_SIZE = 0x400;
SETUP_MIN_HEAP = 0x2000;        /* heap room that the video step's mode lists and screen save need */

SECTIONS
{
  . = SETUP_CODE_OFFSET;
  .setup : {
    setup_image_start = .;
    KEEP(*(.setup.entry))
    *(EXCLUDE_FILE(*video_vesa.cpp.o *video_menu.cpp.o) .text EXCLUDE_FILE(*video_vesa.cpp.o *video_menu.cpp.o) .text.*)
    setup_code_end = .;
  }

  .setup_more SETUP_MORE_OFFSET : {
    *video_vesa.cpp.o(.text .text.*)
    setup_more_end = .;
  }

  .setup_tail SETUP_DATA_OFFSET : {
    setup_data_start = .;
    *video_menu.cpp.o(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
    /* The last four bytes of the initialised data: the loader loaded everything before them. */
    setup_signature = .;
    LONG(0x5a5aaa55)
    setup_image_end = .;
  }

  .bss SETUP_ZERO_START (NOLOAD) : {
    setup_bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    setup_data_end = .;
  }

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note .note.* .comment .llvm_addrsig .init_array .ctors)
  }
}

ASSERT(setup_code_end <= SETUP_CODE_LIMIT, "setup code does not fit before the .compat table")
ASSERT(setup_more_end <= SETUP_MORE_LIMIT, "setup code does not fit before the version text")
ASSERT(setup_image_end <= SETUP_LOADED_LIMIT, "setup data and signature do not fit the setup sectors")
ASSERT(setup_data_end + SETUP_MIN_HEAP + SETUP_STACK_SIZE <= 0x10000,
       "zero-initialised data, heap and stack do not fit the 64 KiB setup segment")

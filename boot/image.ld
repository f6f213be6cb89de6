/* Link layout of the image's 32/64-bit part. Addresses are image offsets (PE RVAs, equal to
 * file offsets): the code starts right after the boot sector and the 39 setup sectors, which
 * tools/image/build_image writes around this link. The image runs wherever it is loaded, so
 * the code must be position-independent; tools/image/check_image refuses absolute
 * relocations, a GOT and any dynamic relocation.
 *
 * Memory from the code start (_head):
 *   [_head, image_copy_end)          code, payload, read-only and initialised data: the part
 *                                    that the entry code copies (IMAGE_COPY_SIZE)
 *   [image_zero_start, image_zero_end)  zero-initialised data, boot_stack first: cleared by the
 *                                    relocated tail in the copy (IMAGE_ZERO_SIZE)
 *   [page_table_area, +128 KiB)      identity-map page pool; its first six pages are the
 *                                    32-bit entry's page tables, which stay in use while the
 *                                    zero-initialised data is cleared, so the pool is not
 *                                    cleared with it
 *   [spare_table_page, +4 KiB)       last page: spare top-level table of the paging switch
 *   image_end = _head + IMAGE_RUN_SIZE
 */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(_head)

/* Roots of the section garbage collection besides the kept sections below. */
EXTERN(unpack_kernel efi_application_entry efi_compat_entry32 efi_handover_gate32
       efi_handover_gate64 boot_image_info)

IMAGE_CODE_START = 0x5000;            /* (setup_sector_count + 1) * 512 */
IMAGE_ENTRY_RESERVE = 0x2cc;          /* boot_entry_32 and boot_entry_64 (at +0x200) */
BOOT_STACK_SIZE = 0x4000;
PAGE_TABLE_AREA_SIZE = 0x20000;

SECTIONS
{
  . = IMAGE_CODE_START;

  .text : {
    _head = .;
    /* boot_entry_32 at the code start, boot_entry_64 0x200 further. Until the entry code is
     * linked in, its 0x2cc bytes stay reserved as int3 fill so that the payload keeps its
     * place. */
    KEEP(*(.head.text))
    . = (. == _head) ? _head + IMAGE_ENTRY_RESERVE : .;
    payload_offset_check = .;
    KEEP(*(.payload))
    . = ALIGN(64);
    /* The relocated tail and the processor check first, then everything else. */
    *(.text.relocated .text.relocated.*)
    *(.text.unlikely .text.unlikely.*)
    *(.text .text.*)
    text_end = .;
    . = ALIGN(8);
    KEEP(*(.rodata.image_info .rodata.payload_sizes))
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
    rodata_end = .;
    . = ALIGN(0x1000);
  } =0xcccccccc

  .data : {
    data_start = .;
    /* Initialised data, and the zero-valued state that code running before the self-copy
     * writes for the copy to read (BOOT_SURVIVES_COPY, include/image_layout.h). */
    *(.data.survives_copy .data.survives_copy.*)
    *(.data .data.*)
    data_end = .;
    /* The end marker closes the file: it ends on the FileAlignment boundary at which the file
     * ends, so a loader that loads less of the file than there is misses it. */
    . = ALIGN(8);
    . += (0x200 - ((. + 8) & 0x1ff)) & 0x1ff;
    KEEP(*(.image_end_marker))
  }
  /* The file ends at the next FileAlignment boundary; the rest of the page holds nothing, and
   * the copied part ends with that page. */
  image_file_end = ALIGN(0x200);
  . = ALIGN(0x1000);
  image_copy_end = .;

  .bss (NOLOAD) : {
    image_zero_start = .;
    boot_stack = .;
    . += BOOT_STACK_SIZE;
    boot_stack_top = .;
    *(.bss .bss.* COMMON)
    image_zero_end = .;
  }

  .page_tables (NOLOAD) : ALIGN(0x1000) {
    page_table_area = .;
    . += PAGE_TABLE_AREA_SIZE;
    spare_table_page = .;
    . += 0x1000;
    image_end = .;
  }

  /* Offsets from the code start, for the entry code (absolute values, not addresses). */
  IMAGE_RUN_SIZE = image_end - _head;
  IMAGE_COPY_SIZE = image_copy_end - _head;
  IMAGE_ZERO_OFFSET = image_zero_start - _head;
  IMAGE_ZERO_SIZE = image_zero_end - image_zero_start;
  BOOT_STACK_TOP_OFFSET = boot_stack_top - _head;
  PAGE_TABLE_AREA_OFFSET = page_table_area - _head;
  SPARE_TABLE_PAGE_OFFSET = spare_table_page - _head;
  /* Items the 32-bit entry reaches as its base + offset, before it has a stack of its own,
   * 64-bit addressing or runs in the copy. Each must be linked: an offset of 0 would send the
   * entry to the code start. */
  IMAGE_BOOT_GDT_OFFSET = boot_gdt - _head;
  IMAGE_GUEST_SEV_STATUS_OFFSET = guest_sev_status - _head;
  IMAGE_FIRMWARE_IS_64BIT_OFFSET = firmware_is_64bit - _head;
  IMAGE_EFI_MIXED_REENTRY64_OFFSET = efi_mixed_reentry64 - _head;
  IMAGE_IDT32_TABLE_OFFSET = idt32_table - _head;
  IMAGE_IDT32_DESCRIPTOR_OFFSET = idt32_descriptor - _head;
  IMAGE_VC32_CPUID_HANDLER_OFFSET = vc32_cpuid_handler - _head;
  IMAGE_CBIT_CHECK_WORD_OFFSET = cbit_check_word - _head;
  IMAGE_END_MARKER_OFFSET = image_end_marker - _head;

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note .note.* .comment .llvm_addrsig .linker-options)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
  }
}

/* No global constructors, no writable data between the code and the read-only data. */
ASSERT(SIZEOF(.init_array) == 0, "the image has no global constructors")
ASSERT(payload_offset_check == _head + IMAGE_ENTRY_RESERVE || DEFINED(boot_entry_64),
       "entry code linked without boot_entry_64")
ASSERT(!DEFINED(boot_entry_64) || boot_entry_64 == _head + 0x200,
       "boot_entry_64 must lie 0x200 after boot_entry_32")
ASSERT(!DEFINED(boot_entry_32) || boot_entry_32 == _head, "boot_entry_32 must start the code")
ASSERT(!DEFINED(image_end_marker) || image_end_marker + 8 == image_file_end,
       "the end marker must close the file")
ASSERT(!DEFINED(efi_handover_gate64) || efi_handover_gate64 == efi_handover_gate32 + 0x200,
       "efi_handover_gate64 must lie 0x200 after efi_handover_gate32")

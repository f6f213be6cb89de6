/* The demo kernel linked another way, for the image built around a kernel other than the
 * demo's (make image, tests/boot: boot.other_kernel): three loadable segments (code, read-only
 * data, data) instead of two, and a zero-initialised part of 24 MiB at the end of the last
 * one. Same link addresses and rules as kernel.ld: virtual 0xffffffff81000000 at physical
 * 0x1000000, p_align 2 MiB, physical addresses ascending with the file offsets. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_physical)

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
KERNEL_PHYSICAL_BASE = 0x1000000;
probe_absolute = 0x2a000;

PHDRS
{
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = KERNEL_VIRTUAL_BASE;
  .text : AT(ADDR(.text) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    kernel_start = .;
    *(.text.entry)
    *(.text .text.*)
  } :text

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    *(.rodata .rodata.*)
  } :rodata

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . += 0x1800000;
    . = ALIGN(16);
    __bss_end = .;
  } :data
  kernel_end = .;

  /DISCARD/ : { *(.eh_frame) *(.note .note.*) *(.interp) *(.dynamic) }
}

kernel_entry_physical = kernel_entry - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE;

/* The demo kernel as kernel.ld links it, followed by a third loadable segment of about 60 MB
 * of real machine code and data (the benchmark's kernel-like content, section .bulk), so that
 * the benchmark can count the instructions the image needs to start a kernel of that size.
 * The bulk lies after the kernel's own memory (kernel_end): nothing relocates or reads it. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_physical)

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
KERNEL_PHYSICAL_BASE = 0x1000000;
probe_absolute = 0x2a000;

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  bulk PT_LOAD FLAGS(4);
}

SECTIONS
{
  . = KERNEL_VIRTUAL_BASE;
  .text : AT(ADDR(.text) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    kernel_start = .;
    *(.text.entry)
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    *(.rodata .rodata.*)
  } :text

  . = ALIGN(0x1000);
  .data : AT(ADDR(.data) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :data
  kernel_end = .;

  . = ALIGN(0x200000);
  .bulk : AT(ADDR(.bulk) - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE) {
    *(.bulk)
  } :bulk

  /DISCARD/ : { *(.eh_frame) *(.note .note.*) *(.interp) *(.dynamic) }
}

kernel_entry_physical = kernel_entry - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE;

/* The demo kernel proper: linked for the top 2 GiB of the address space (virtual
 * 0xffffffff81000000) with physical load address 0x1000000, in two loadable segments whose
 * p_align is 2 MiB (set by -z max-page-size). The physical addresses ascend with the virtual
 * ones, so each segment's destination offset from the load address stays at or below its file
 * offset, as the unpacker requires. e_entry is the entry point's physical address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_physical)

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
KERNEL_PHYSICAL_BASE = 0x1000000;

/* An absolute symbol: it does not move with the kernel, so PC-relative fields that refer to it
 * need the inverse adjustment when the kernel is relocated, and absolute fields none. Small
 * enough for a PC-relative 32-bit field at the link address to reach it. */
probe_absolute = 0x2a000;

PHDRS
{
  text PT_LOAD FLAGS(5);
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

  /DISCARD/ : { *(.eh_frame) *(.note .note.*) *(.interp) *(.dynamic) }
}

kernel_entry_physical = kernel_entry - KERNEL_VIRTUAL_BASE + KERNEL_PHYSICAL_BASE;

ENTRY(_start)
SECTIONS
{
    . = 0x100000;
    loader_start = .;
    .text : { *(.multiboot) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    loader_end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}

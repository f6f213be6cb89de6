// A 32-bit multiboot (v1) test starter for the image's protected-mode entries. QEMU's -kernel
// loads it; the image arrives as its first module. mb_loader.cpp prepares the image and the
// boot information page; the routines here make the final jump.

#include "include/x86.h"

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003  // page-aligned modules, memory map

    .section .multiboot, "a"
    .align 4
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .code32
    .globl _start
_start:
    cli
    cld
    lgdt loader_gdt_pointer
    ljmp $0x08, $1f
1:  movl $0x10, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    movl $loader_stack_top, %esp
    pushl %ebx                  // multiboot information
    pushl %eax                  // multiboot magic
    call loader_main
2:  hlt
    jmp 2b

// enter_entry32(entry, page): flat 32-bit protected mode, paging off, ESI = page.
    .globl enter_entry32
enter_entry32:
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    jmp *%eax

// enter_entry64(entry, page, top_table, five_level, move_bytes): long mode with the given
// identity map; with move_bytes non-zero the image is first moved up by 4 GiB and entered there.
    .globl enter_entry64
enter_entry64:
    movl 20(%esp), %ebx         // move_bytes
    movl 4(%esp), %edi          // entry
    movl 8(%esp), %esi          // page
    movl 12(%esp), %eax         // top-level table
    movl 16(%esp), %edx         // five_level
    movl %eax, %cr3
    movl $CR4_PAE, %eax
    testl %edx, %edx
    jz 1f
    orl $CR4_LA57, %eax
1:  movl %eax, %cr4
    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr
    movl %cr0, %eax
    orl $(CR0_PG | CR0_PE), %eax
    movl %eax, %cr0
    ljmp $0x18, $2f
    .code64
2:  movl %edi, %edi
    movl %esi, %esi
    testl %ebx, %ebx
    jz 3f
    movq %rsi, %r8
    movabsq $0x100000000, %r9
    leaq (%rdi, %r9), %r10      // the entry in the moved image
    leaq -0x200(%rdi), %rsi     // the image starts 0x200 before boot_entry_64
    leaq (%rsi, %r9), %rdi
    leal 7(%ebx), %ecx
    shrl $3, %ecx
    rep movsq
    movq %r8, %rsi
    movq %r10, %rdi
3:  xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    jmp *%rdi
    .code32

    .data
    .align 16
loader_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff    // 0x08 code 32
    .quad 0x00cf92000000ffff    // 0x10 data
    .quad 0x00af9a000000ffff    // 0x18 code 64
loader_gdt_pointer:
    .word loader_gdt_pointer - loader_gdt - 1
    .long loader_gdt

    .bss
    .align 16
    .space 16384
loader_stack_top:

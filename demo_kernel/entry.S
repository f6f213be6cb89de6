// Entry of the demo kernel and the fixtures that carry each kind of relocated field.
//
// The boot image enters kernel_entry in 64-bit mode with memory identity-mapped, at whatever
// 2 MiB aligned physical address it placed the kernel, with RSI = boot information page. Until
// kernel_main has mapped the virtual base, everything here is reached RIP-relative; the absolute
// fields below hold relocated virtual addresses, compared first and then followed through that
// mapping.
#include "demo_kernel/probes.h"

    .section .text.entry, "ax", @progbits
    .globl kernel_entry
    .type kernel_entry, @function
kernel_entry:
    // The time stamp first of all (under QEMU's -icount it counts instructions: the
    // benchmark's boot figure ends here); kept in %r12 past the bss clearing.
    rdtsc
    shl     $32, %rdx
    or      %rax, %rdx
    mov     %rdx, %r12
    cld
    // The unpacker moves only the file part of each segment: bss holds whatever was there.
    // RSI (the boot information page) survives the clearing.
    lea     __bss_start(%rip), %rdi
    lea     __bss_end(%rip), %rcx
    sub     %rdi, %rcx
    xor     %eax, %eax
    rep stosb
    lea     kernel_stack_top(%rip), %rsp

    // kernel_main(boot information page, physical base, virtual base, entry time stamp). The
    // virtual base comes
    // from the relocated pointer to itself: its value minus its offset in the kernel.
    mov     %rsi, %rdi
    lea     kernel_start(%rip), %rsi
    lea     kernel_self_pointer(%rip), %rax
    mov     (%rax), %rdx
    sub     %rax, %rdx
    add     %rsi, %rdx
    mov     %r12, %rcx
    call    kernel_main
1:  cli
    hlt
    jmp     1b
    .size kernel_entry, . - kernel_entry

    .text
    // A probe target in code.
    .globl probe_text
    .type probe_text, @function
probe_text:
    ret
    .size probe_text, . - probe_text

    // probe_running_addresses(u64 out[PROBE_COUNT]): where the probe targets are now.
    .globl probe_running_addresses
    .type probe_running_addresses, @function
probe_running_addresses:
    lea     probe_text(%rip), %rax
    mov     %rax, 0(%rdi)
    lea     probe_rodata(%rip), %rax
    mov     %rax, 8(%rdi)
    lea     probe_data(%rip), %rax
    mov     %rax, 16(%rdi)
    lea     probe_bss(%rip), %rax
    mov     %rax, 24(%rdi)
    ret
    .size probe_running_addresses, . - probe_running_addresses

    // probe_inverse_code() -> what a PC-relative 32-bit field in code that refers to the
    // absolute symbol yields here.
    .globl probe_inverse_code
    .type probe_inverse_code, @function
probe_inverse_code:
    lea     probe_absolute(%rip), %rax
    ret
    .size probe_inverse_code, . - probe_inverse_code

    // probe_inverse_data() -> the same through a PC-relative 32-bit field in data.
    .globl probe_inverse_data
    .type probe_inverse_data, @function
probe_inverse_data:
    lea     probe_inverse_field(%rip), %rdx
    movslq  (%rdx), %rax
    add     %rdx, %rax
    ret
    .size probe_inverse_data, . - probe_inverse_data

    .section .rodata.probe, "a", @progbits
    .balign 8
    .globl probe_rodata
probe_rodata:
    .quad 0x6174616472

    .data
    .balign 8
    // 64-bit absolute fields: the kernel's pointer to itself and one pointer to each target.
    .globl kernel_self_pointer
kernel_self_pointer:
    .quad kernel_self_pointer
    .globl probe_pointers
probe_pointers:
    .quad probe_text, probe_rodata, probe_data, probe_bss

    // 32-bit sign-extended absolute fields in data, one for each target.
    .globl probe_words32
probe_words32:
    .reloc ., R_X86_64_32S, probe_text
    .long 0
    .reloc ., R_X86_64_32S, probe_rodata
    .long 0
    .reloc ., R_X86_64_32S, probe_data
    .long 0
    .reloc ., R_X86_64_32S, probe_bss
    .long 0

    // A PC-relative 32-bit field in data that refers to the absolute symbol.
probe_inverse_field:
    .long probe_absolute - .

    .globl probe_data
probe_data:
    .quad 0x61746164

    .bss
    .balign 16
    .globl probe_bss
probe_bss:
    .skip 16
kernel_stack:
    .skip 16384
kernel_stack_top:

    .section .note.GNU-stack, "", @progbits

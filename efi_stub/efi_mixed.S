// Mixed mode: the image started by 32-bit UEFI firmware, and the thunk through which the
// 64-bit stub calls that firmware.
//
// The ways in: efi_compat_entry32 (named by the .compat record; the firmware's IA32 entry
// convention) and efi_handover_gate32 (efi_gates.S; a 32-bit boot loader with its own boot
// information page) both continue in efi_entry32_common, which keeps what the firmware's
// environment needs (descriptor tables, selectors, stack, handle and system table) in
// efi_firmware32_context, clears firmware_is_64bit and enters boot_entry_32 with a temporary
// boot information page on the firmware's stack. boot_entry_32 builds its 4 GiB identity map
// inside the image's own memory (it does not raise this path's output address to 16 MiB) and,
// seeing firmware_is_64bit 0, continues in long mode at efi_mixed_reentry64, which resumes the
// stub on the firmware's stack.
//
// efi_call_firmware32 drops to 32-bit protected mode without paging for the duration of one
// firmware call, with the firmware's GDT, IDT and selectors in force, and comes back with the
// stub's. A trip through 32-bit mode leaves the upper halves of the general registers and all
// of R8-R15 undefined, so the thunk keeps every register the System V caller expects kept
// (RBX, RBP, R12-R15) and the stub's DS, ES and SS; FS and GS come back 0. It disables
// interrupts before it reloads the stub's tables, whatever the firmware did during the call.

#include "include/long_mode_abi.h"
#include "efi_stub/efi_mixed_layout.h"

    .section .data.efi_firmware32_context, "aw"
    .balign 16
    .globl efi_firmware32_context
    .type efi_firmware32_context, @object
efi_firmware32_context:
    .fill FW32_CONTEXT_BYTES, 1, 0
    .size efi_firmware32_context, . - efi_firmware32_context

    .section .text.efi_mixed, "ax", @progbits
    .code32

// IA32 UEFI entry: [esp + 4] = image handle, [esp + 8] = system table. Returns to the firmware
// (with the registers its convention keeps) only when the processor cannot run 64-bit code.
    .globl efi_compat_entry32
    .type efi_compat_entry32, @function
efi_compat_entry32:
    call cpu_check_long_mode
    testl %eax, %eax
    jz 1f
    movl $EFI_UNSUPPORTED_32, %eax
    ret
1:  movl 4(%esp), %ecx
    movl 8(%esp), %edx
    jmp efi_entry32_common
    .size efi_compat_entry32, . - efi_compat_entry32

// ECX = image handle, EDX = system table; efi_firmware32_context.boot_info_address already
// set (or 0). Never returns.
    .globl efi_entry32_common
    .type efi_entry32_common, @function
efi_entry32_common:
    call 1f
1:  popl %eax
    leal (efi_firmware32_context - 1b)(%eax), %ebx
    sgdt FW32_GDT_DESCRIPTOR(%ebx)
    sidt FW32_IDT_DESCRIPTOR(%ebx)
    movw %cs, FW32_CODE_SELECTOR(%ebx)
    movw %ds, FW32_DATA_SELECTOR(%ebx)
    movl %esp, FW32_STACK_POINTER(%ebx)
    movl %ecx, FW32_IMAGE_HANDLE(%ebx)
    movl %edx, FW32_SYSTEM_TABLE(%ebx)
    movb $0, (firmware_is_64bit - 1b)(%eax)

    // The temporary page: with these two values boot_entry_32's output address and copy base
    // are the image's own run address.
    subl $FW32_TEMPORARY_PAGE_BYTES, %esp
    movl $FW32_TEMPORARY_OUTPUT_ALIGNMENT, BOOT_INFO_OUTPUT_ALIGNMENT(%esp)
    movl $IMAGE_RUN_SIZE, BOOT_INFO_UNPACK_AREA_SIZE(%esp)
    movl %esp, %esi

    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    jmp boot_entry_32
    .size efi_entry32_common, . - efi_entry32_common

    .code64
// boot_entry_32's long-mode target on 32-bit firmware: interrupts off, boot_entry_32's
// identity map, its GDT and interrupt table. Never returns.
    .globl efi_mixed_reentry64
    .type efi_mixed_reentry64, @function
efi_mixed_reentry64:
    cld
    leaq efi_firmware32_context(%rip), %rax
    // The firmware's stack below the point where the 32-bit entry was called, aligned as the
    // 64-bit conventions expect before a call.
    movl FW32_STACK_POINTER(%rax), %esp
    andq $-16, %rsp
    movl FW32_IMAGE_HANDLE(%rax), %edi
    movl FW32_SYSTEM_TABLE(%rax), %esi
    movl FW32_BOOT_INFO_ADDRESS(%rax), %edx
    xorl %ebp, %ebp
    testl %edx, %edx
    jz 1f
    call efi_stub_entry
    jmp 2f
    // The .compat path enters the PE entry as 64-bit firmware would: RCX, RDX, 32 bytes of
    // shadow space and a return-address slot (RSP = 8 mod 16 at the entry).
1:  movq %rdi, %rcx
    movq %rsi, %rdx
    subq $0x28, %rsp
    jmp efi_application_entry
2:  hlt
    jmp 2b
    .size efi_mixed_reentry64, . - efi_mixed_reentry64

// u64 efi_call_firmware32(u32 function (EDI), const efi_arguments32* arguments (RSI)): the
// 32-bit result in EAX, zero-extended.
    .globl efi_call_firmware32
    .type efi_call_firmware32, @function
efi_call_firmware32:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movl %ds, %eax
    pushq %rax
    movl %es, %eax
    pushq %rax
    movl %ss, %eax
    pushq %rax
    subq $CALL32_FRAME_BYTES, %rsp      // RSP stays a multiple of 16
    movq 0(%rsi), %rax
    movq %rax, 0(%rsp)
    movq 8(%rsi), %rax
    movq %rax, 8(%rsp)
    movq 16(%rsi), %rax
    movq %rax, 16(%rsp)
    movq 24(%rsi), %rax
    movq %rax, 24(%rsp)
    sgdt CALL32_STUB_GDTR(%rsp)
    sidt CALL32_STUB_IDTR(%rsp)

    // Kept by the 32-bit callee (IA32 convention): EBX = function, then result; ESI = the
    // stub's CR3; EDI = the 64-bit return point. All lie below 4 GiB.
    movl %edi, %ebx
    movq %cr3, %rsi
    leaq 3f(%rip), %rdi
    leaq efi_firmware32_context(%rip), %rax
    movzwl FW32_DATA_SELECTOR(%rax), %edx
    movzwl FW32_CODE_SELECTOR(%rax), %ecx
    lidt FW32_IDT_DESCRIPTOR(%rax)
    lgdt FW32_GDT_DESCRIPTOR(%rax)
    pushq %rcx
    leaq 2f(%rip), %rcx
    pushq %rcx
    lretq

    .code32
2:  movl %edx, %ds
    movl %edx, %es
    movl %edx, %fs
    movl %edx, %gs
    movl %edx, %ss
    movl %esi, %cr3
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax              // leaves long mode
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr

    call *%ebx

    cli
    movl %eax, %ebx
    lgdt CALL32_STUB_GDTR(%esp)
    lidt CALL32_STUB_IDTR(%esp)
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl %esi, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    pushl $BOOT_CS64
    pushl %edi
    movl %cr0, %eax
    btsl $31, %eax                      // CR0.PG: back in long mode (compatibility)
    movl %eax, %cr0
    lret

    .code64
3:  movl %esp, %esp                     // the upper half of RSP is undefined after the trip
    movl %ebx, %eax
    addq $CALL32_FRAME_BYTES, %rsp
    popq %rcx
    movl %ecx, %ss
    popq %rcx
    movl %ecx, %es
    popq %rcx
    movl %ecx, %ds
    xorl %ecx, %ecx
    movl %ecx, %fs
    movl %ecx, %gs
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size efi_call_firmware32, . - efi_call_firmware32

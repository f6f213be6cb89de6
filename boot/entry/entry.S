// The image's 32-bit and 64-bit entries, the processor check and the relocated tail.
//
// All of it is position-independent: the entries find their own run-time address B (the
// address of boot_entry_32) and reach everything else as B + a link-time offset. Offsets of
// items outside this section come from the image's linker script as absolute symbols
// (*_OFFSET, IMAGE_*_SIZE), so they are constants, never addresses to relocate.
//
// Registers that survive the C calls of the 64-bit path (System V callee-saved):
//   %rbp = B (the running image), %r12 = output address, %r13 = copy base, %r15 = page.

#include "boot/coco/sev_entry32_layout.h"
#include "boot/entry/entry_layout.h"

    .section .head.text, "ax"
    .code32
    .globl boot_entry_32
    .type boot_entry_32, @function
boot_entry_32:
    cld
    cli
    // The page's entry_scratch slot takes the return address of the position-finding call.
    leal BOOT_INFO_ENTRY_SCRATCH_END(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - boot_entry_32), %ebp
    // A loader that loaded less than the whole file left no end marker: the GDT and everything
    // else in the data lie past what it loaded, so say so on the screen and stop before using
    // any of it.
    cmpl $IMAGE_END_MARKER_LOW, IMAGE_END_MARKER_OFFSET(%ebp)
    jne entry_report_short_load
    cmpl $IMAGE_END_MARKER_HIGH, (IMAGE_END_MARKER_OFFSET + 4)(%ebp)
    jne entry_report_short_load

    // The GDT's null slot doubles as its own pseudo-descriptor: write the GDT's run-time
    // address into the base field and load it from there.
    leal IMAGE_BOOT_GDT_OFFSET(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $BOOT_DS, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal BOOT_STACK_TOP_OFFSET(%ebp), %esp
    pushl $BOOT_CS32
    leal (2f - boot_entry_32)(%ebp), %eax
    pushl %eax
    lret
2:
    call vc32_install_idt
    call cpu_check_long_mode
    testl %eax, %eax
    jnz boot_halt_loop

    call entry32_output_and_copy_base      // %ebx = output, %edi = copy base

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4

    // The encryption bit lies in the high half of every entry, within its physical-address
    // field. With SEV active a position outside it cannot encrypt anything: stop rather than
    // build wrong tables.
    call cbit_position_query
    xorl %edx, %edx
    testl %eax, %eax
    jz 3f
    cmpl $CBIT_POSITION_LOWEST, %eax
    jb boot_halt_loop
    cmpl $CBIT_POSITION_HIGHEST, %eax
    ja boot_halt_loop
    leal -32(%eax), %ecx
    movl $1, %edx
    shll %cl, %edx
    movl $1, IMAGE_GUEST_SEV_STATUS_OFFSET(%ebp)
3:
    // Six pages in the loaded image's own zero-initialised memory: top level, one PDPT, four
    // page directories identity-mapping 0-4 GiB with 2 MiB pages. Nothing is written into the
    // unpack area before boot_entry_64 has checked it against what the loader placed.
    pushl %edi
    leal PAGE_TABLE_AREA_OFFSET(%ebp), %edi
    pushl %edi
    xorl %eax, %eax
    movl $(ENTRY_PAGE_TABLES_BYTES / 4), %ecx
    rep stosl
    popl %edi

    leal (0x1000 + PTE_ENTRY32_TABLE)(%edi), %eax      // top level entry 0 -> PDPT
    movl %eax, 0(%edi)
    movl %edx, 4(%edi)

    leal (0x1000)(%edi), %ebx                          // PDPT entries 0-3 -> directories
    leal (0x2000 + PTE_ENTRY32_TABLE)(%edi), %eax
    movl $4, %ecx
4:  movl %eax, 0(%ebx)
    movl %edx, 4(%ebx)
    addl $0x1000, %eax
    addl $8, %ebx
    subl $1, %ecx
    jnz 4b

    leal (0x2000)(%edi), %ebx                          // 2048 directory entries
    movl $PTE_ENTRY32_LARGE, %eax
    movl $2048, %ecx
5:  movl %eax, 0(%ebx)
    movl %edx, 4(%ebx)
    addl $0x200000, %eax
    addl $8, %ebx
    subl $1, %ecx
    jnz 5b

    movl %edi, %cr3
    popl %edi

    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr

    xorl %eax, %eax
    lldt %ax
    movl $BOOT_TSS, %eax
    ltr %ax

    call cbit32_verify

    // Continue at boot_entry_64, or in the EFI stub's mixed-mode re-entry on 32-bit firmware.
    leal 0x200(%ebp), %eax
    cmpb $0, IMAGE_FIRMWARE_IS_64BIT_OFFSET(%ebp)
    jne 6f
    leal IMAGE_EFI_MIXED_REENTRY64_OFFSET(%ebp), %eax
6:  pushl $BOOT_CS64
    pushl %eax
    movl $CR0_LONG_MODE_VALUE, %eax
    movl %eax, %cr0
    lret

    // boot_entry_64 lies 0x200 bytes after boot_entry_32, as loaders expect.
    .org 0x200, 0xcc
    .code64
    .globl boot_entry_64
    .type boot_entry_64, @function
boot_entry_64:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    leaq boot_entry_32(%rip), %rbp
    movq %rsi, %r15
    // As in boot_entry_32: nothing of a partly loaded image is used.
    cmpl $IMAGE_END_MARKER_LOW, IMAGE_END_MARKER_OFFSET(%rbp)
    jne entry_report_short_load
    cmpl $IMAGE_END_MARKER_HIGH, (IMAGE_END_MARKER_OFFSET + 4)(%rbp)
    jne entry_report_short_load

    // Output address and copy base, computed as the 32-bit entry does.
    movl BOOT_INFO_OUTPUT_ALIGNMENT(%r15), %eax
    leaq -1(%rbp, %rax), %r12
    negq %rax
    andq %rax, %r12
    movl $MIN_OUTPUT_ADDRESS, %eax
    cmpq %rax, %r12
    cmovbq %rax, %r12
    // unpack_area_size - IMAGE_RUN_SIZE in 32 bits, added to the whole output address: the
    // copy ends at output + unpack_area_size also when that lies above 4 GiB.
    movl BOOT_INFO_UNPACK_AREA_SIZE(%r15), %r13d
    subl $IMAGE_RUN_SIZE, %r13d
    addq %r12, %r13

    // Before anything is written above the loaded image, the unpack area must be memory and
    // hold nothing the loader placed: the check runs on the loaded image's own stack and halts
    // with a message when it is not so.
    leaq BOOT_STACK_TOP_OFFSET(%rbp), %rsp
    movq %r15, %rdi
    movq %r12, %rsi
    leaq IMAGE_RUN_SIZE(%r13), %rdx
    leaq IMAGE_ZERO_OFFSET(%rbp), %rcx
    leaq IMAGE_RUN_SIZE(%rbp), %r8
    call entry_check_unpack_area

    // The copy's stack lies above the bytes still to be copied.
    leaq BOOT_STACK_TOP_OFFSET(%r13), %rsp

    // The 32-bit road's page tables lay in the loaded image's own memory until the unpack area
    // was checked. They move into the copy's pool now, their table pointers with them, so that
    // everything after this point (the paging-mode switch, the identity-map builder, which
    // extends them) finds them where the copy's tables are.
    movq %cr3, %rax
    leaq PAGE_TABLE_AREA_OFFSET(%rbp), %rsi
    cmpq %rsi, %rax
    jne 2f
    leaq PAGE_TABLE_AREA_OFFSET(%r13), %rdi
    movl $(ENTRY_PAGE_TABLES_BYTES / 8), %ecx
    rep movsq
    leaq PAGE_TABLE_AREA_OFFSET(%r13), %rdi
    movq %r13, %rdx
    subq %rbp, %rdx
    addq %rdx, (%rdi)                                  // top level entry 0 -> PDPT
    addq %rdx, 0x1000(%rdi)                            // PDPT entries 0-3 -> directories
    addq %rdx, 0x1008(%rdi)
    addq %rdx, 0x1010(%rdi)
    addq %rdx, 0x1018(%rdi)
    movq %rdi, %cr3
2:

    leaq boot_gdt_pointer(%rip), %rax
    addq %rax, 2(%rax)
    lgdt (%rax)
    pushq $BOOT_CS64
    leaq 1f(%rip), %rax
    pushq %rax
    lretq
1:
    call boot_idt_install_early
    movq %r15, %rdi
    call sev_prepare_guest

    movq %cr4, %rax
    andl $CR4_KEEP_MASK, %eax
    movq %rax, %cr4

    movq %r15, %rdi
    leaq SPARE_TABLE_PAGE_OFFSET(%r13), %rsi
    call select_paging_mode

    pushq $0
    popfq

    // Copy the image to the copy base from the highest word down: the copy lies above the
    // source and may overlap it.
    movl $IMAGE_COPY_SIZE, %ecx
    shrl $3, %ecx
    leaq -8(%rbp, %rcx, 8), %rsi
    leaq -8(%r13, %rcx, 8), %rdi
    std
    rep movsq
    cld

    // The copy's GDT pointer names the copy's GDT.
    leaq boot_gdt_pointer(%rip), %rax
    subq %rbp, %rax
    addq %r13, %rax
    leaq (boot_gdt - boot_gdt_pointer)(%rax), %rdx
    movq %rdx, 2(%rax)
    lgdt (%rax)

    leaq boot_relocated_tail(%rip), %rax
    subq %rbp, %rax
    addq %r13, %rax
    jmp *%rax

// The short-load message, written without a stack (the 32-bit entry has none yet) and from the
// loaded code only: everything after these lines may be missing. The file size the link
// expects and the size of what was found loaded (up to the last non-zero byte below where the
// end marker should be) go onto the text screen the page describes, at the cursor's line; with
// no text screen there is nowhere to write. Then the processor halts.
//
// Entered with %ebp = B and %esi = the page from either entry: the same bytes run in 32-bit and
// 64-bit mode. In 64-bit mode their memory operands use the full registers, so the two bases
// (B and the page) are never changed and everything that moves is a 32-bit index, a size or
// the screen address, all below 4 GiB.
    .code32
entry_report_short_load:
    movl $(IMAGE_END_MARKER_OFFSET + 8), %ebx
1:  testl %ebx, %ebx
    jz 2f
    subl $1, %ebx
    cmpb $0, (%ebp, %ebx)
    je 1b
    addl $1, %ebx
2:  addl $IMAGE_CODE_FILE_OFFSET, %ebx                 // found
    movl $(IMAGE_CODE_FILE_OFFSET + IMAGE_END_MARKER_OFFSET + 8), %edx  // expected

    movzbl BOOT_INFO_SCREEN_TEXT_COLUMNS(%esi), %ecx
    testl %ecx, %ecx
    jz 9f
    movzbl BOOT_INFO_SCREEN_TEXT_LINES(%esi), %edi
    testl %edi, %edi
    jz 9f
    movzbl BOOT_INFO_SCREEN_CURSOR_ROW(%esi), %eax
    cmpl %edi, %eax
    jb 3f
    movl %edi, %eax
    subl $1, %eax
3:  imull %ecx, %eax
    addl %eax, %eax
    movl $VGA_COLOUR_TEXT_MEMORY, %edi
    cmpb $SCREEN_VIDEO_MODE_MONOCHROME, BOOT_INFO_SCREEN_VIDEO_MODE(%esi)
    jne 4f
    movl $VGA_MONO_TEXT_MEMORY, %edi
4:  addl %eax, %edi

    // The text's byte 1 stands for the expected size (%edx), byte 2 for the found one (%ebx);
    // a number is printed by rotating its register a full turn, a digit at a time.
    movl $(short_load_text - boot_entry_32), %ecx
5:  movzbl (%ebp, %ecx), %eax
    addl $1, %ecx
    testl %eax, %eax
    jz 9f
    movl $8, %esi                       // digits of a number
    cmpl $1, %eax
    je 6f
    cmpl $2, %eax
    je 7f
    movb $SCREEN_TEXT_ATTRIBUTE, %ah
    movw %ax, (%edi)
    addl $2, %edi
    jmp 5b
6:  roll $4, %edx
    movl %edx, %eax
    jmp 8f
7:  roll $4, %ebx
    movl %ebx, %eax
8:  andl $0xf, %eax
    addl $0x30, %eax                    // '0'
    cmpl $0x39, %eax                    // '9'
    jbe 10f
    addl $(0x61 - 0x3a), %eax           // 'a' after '9' + 1
10: movb $SCREEN_TEXT_ATTRIBUTE, %ah
    movw %ax, (%edi)
    addl $2, %edi
    subl $1, %esi
    jz 5b
    cmpb $1, -1(%ebp, %ecx)             // the number the text byte just read names
    je 6b
    jmp 7b
9:  hlt
    jmp 9b

short_load_text:
    .asciz "loaded short: expected 0x\001 bytes, found 0x\002"

// The relocated tail runs in the copy, on the copy's (empty) stack. The 32-bit helpers and the
// processor check follow it; they do not fit in the 0x200 bytes before boot_entry_64.
    .section .text.relocated, "ax"
    .code64
    .type boot_relocated_tail, @function
boot_relocated_tail:
    leaq image_zero_start(%rip), %rdi
    movl $IMAGE_ZERO_SIZE, %ecx
    xorl %eax, %eax
    rep stosb
    call boot_idt_install
    movq %r15, %rdi
    call build_identity_maps
    movq %r15, %rdi
    movq %r12, %rsi
    call unpack_kernel
    movq %r15, %rsi
    jmp *%rax

    // The 32-bit entry stops here, silently, when the processor cannot run the kernel.
    .globl boot_halt_loop
boot_halt_loop:
    hlt
    jmp boot_halt_loop

    .code32
// Output address and copy base from B (%ebp) and the page (%esi): %ebx = output address,
// %edi = copy base. Clobbers %eax.
entry32_output_and_copy_base:
    movl BOOT_INFO_OUTPUT_ALIGNMENT(%esi), %eax
    leal -1(%ebp, %eax), %ebx
    negl %eax
    andl %eax, %ebx
    // On 32-bit firmware the image runs where the firmware loaded it, and this path's page
    // tables must stay in the image's own memory: its output address is not raised.
    cmpb $0, IMAGE_FIRMWARE_IS_64BIT_OFFSET(%ebp)
    je 1f
    cmpl $MIN_OUTPUT_ADDRESS, %ebx
    jae 1f
    movl $MIN_OUTPUT_ADDRESS, %ebx
1:  movl %ebx, %edi
    addl BOOT_INFO_UNPACK_AREA_SIZE(%esi), %edi
    subl $IMAGE_RUN_SIZE, %edi
    ret

// cpu_check_long_mode: %eax = 0 when the processor can run the kernel, 1 when not.
// The same bytes run in 32-bit and 64-bit mode: only CPUID, RDMSR, WRMSR, flag operations and
// 32-bit register arithmetic (no INC/DEC, whose encodings are REX prefixes in 64-bit mode; the
// pushes and pops pair up in either width).
    .globl cpu_check_long_mode
    .type cpu_check_long_mode, @function
cpu_check_long_mode:
    pushf
    pushl %ebx
    pushl %ebp
    pushl $0
    popf
    xorl %ebp, %ebp                     // %ebp: bit 0 = AMD, bit 1 = HWCR fix-up tried

    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb .Lcheck_fail
    cmpl $0x68747541, %ebx              // "Auth"
    jne .Lcheck_intel
    cmpl $0x69746e65, %edx              // "enti"
    jne .Lcheck_intel
    cmpl $0x444d4163, %ecx              // "cAMD"
    jne .Lcheck_intel
    orl $1, %ebp
    jmp .Lcheck_features

.Lcheck_intel:
    cmpl $0x756e6547, %ebx              // "Genu"
    jne .Lcheck_features
    cmpl $0x49656e69, %edx              // "ineI"
    jne .Lcheck_features
    cmpl $0x6c65746e, %ecx              // "ntel"
    jne .Lcheck_features
    movl $CPUID_LEAF_FEATURES, %eax
    cpuid
    movl %eax, %ebx                     // family = bits 8-11 (+ bits 20-27 when 0xf)
    shrl $8, %ebx
    andl $0xf, %ebx
    movl %eax, %ecx
    shrl $20, %ecx
    andl $0xff, %ecx
    cmpl $0xf, %ebx
    jne 1f
    addl %ecx, %ebx
1:  cmpl $6, %ebx
    ja .Lcheck_xd
    jb .Lcheck_features
    movl %eax, %ecx                     // model = bits 4-7 | bits 16-19 << 4
    shrl $4, %ecx
    andl $0xf, %ecx
    shrl $12, %eax
    andl $0xf0, %eax
    orl %eax, %ecx
    cmpl $0xd, %ecx
    jb .Lcheck_features
.Lcheck_xd:
    // IA32_MISC_ENABLE bit 34 hides the no-execute capability.
    movl $MSR_IA32_MISC_ENABLE, %ecx
    rdmsr
    testl $MISC_ENABLE_XD_DISABLE_HIGH, %edx
    jz .Lcheck_features
    andl $~MISC_ENABLE_XD_DISABLE_HIGH, %edx
    wrmsr

.Lcheck_features:
    movl $CPUID_LEAF_FEATURES, %eax
    cpuid
    notl %edx
    andl $CPUID_1_EDX_REQUIRED, %edx
    andl $~(CPUID_1_EDX_SSE | CPUID_1_EDX_SSE2), %edx
    jnz .Lcheck_fail
    movl $CPUID_LEAF_MAX_EXTENDED, %eax
    cpuid
    cmpl $CPUID_LEAF_EXTENDED_PROCESSOR_INFO, %eax
    jb .Lcheck_fail
    movl $CPUID_LEAF_EXTENDED_PROCESSOR_INFO, %eax
    cpuid
    testl $CPUID_80000001_EDX_LM, %edx
    jz .Lcheck_fail

.Lcheck_sse:
    movl $CPUID_LEAF_FEATURES, %eax
    cpuid
    andl $(CPUID_1_EDX_SSE | CPUID_1_EDX_SSE2), %edx
    cmpl $(CPUID_1_EDX_SSE | CPUID_1_EDX_SSE2), %edx
    je .Lcheck_pass
    cmpl $1, %ebp                       // AMD, fix-up not yet tried
    jne .Lcheck_fail
    orl $2, %ebp
    // HWCR bit 15 disables SSE on some AMD processors.
    movl $MSR_AMD_HWCR, %ecx
    rdmsr
    andl $~HWCR_SSE_DISABLE, %eax
    wrmsr
    jmp .Lcheck_sse

.Lcheck_pass:
    xorl %eax, %eax
    jmp 1f
.Lcheck_fail:
    movl $1, %eax
1:  popl %ebp
    popl %ebx
    popf
    ret


// The descriptor table of both entries and its 64-bit pointer, in initialised data: the
// entries patch them before the image copies itself.
    .section .data.boot_gdt, "aw"
    .balign 16
    .globl boot_gdt_pointer
boot_gdt_pointer:
    .word BOOT_GDT_LIMIT
    .quad boot_gdt - boot_gdt_pointer
    .balign 16
    .globl boot_gdt
boot_gdt:
    .word BOOT_GDT_LIMIT                // null slot: the 32-bit entry's pseudo-descriptor
    .long 0
    .word 0
    .quad BOOT_GDT_CS32_DESCRIPTOR      // BOOT_CS32
    .quad BOOT_GDT_CS64_DESCRIPTOR      // BOOT_CS64
    .quad BOOT_GDT_DS_DESCRIPTOR        // BOOT_DS
    .quad BOOT_GDT_TSS_DESCRIPTOR       // BOOT_TSS: available TSS, base 0, limit 0
    .quad 0

// The file's last eight bytes (the linker script ends the file with this section): both
// entries compare them before they use anything beyond their own code.
    .section .image_end_marker, "aw"
    .globl image_end_marker
image_end_marker:
    .long IMAGE_END_MARKER_LOW
    .long IMAGE_END_MARKER_HIGH

    .section .data.boot_gdt, "aw"
// Where boot_entry_32 continues: 1 = boot_entry_64; the mixed-mode entry of 32-bit firmware
// writes 0 to continue in the EFI stub instead.
    .globl firmware_is_64bit
firmware_is_64bit:
    .byte 1

/* The setup's real-mode entry, its BIOS-call routine, the loader's mode-switch hook call and the
 * switch into 32-bit protected mode. Assembled as 16-bit code (and the 32-bit stub) and linked
 * at offsets of the setup segment (boot/setup/setup.ld). The C++ code calls these with the
 * convention of the setup's build (clang -m16 -mregparm=3): the first three arguments in EAX,
 * EDX and ECX, a 32-bit return address, EBX, ESI, EDI and EBP preserved. */

#define LOADER_FLAGS_OFFSET 0x211       /* loader_flags in the loaded header */
#define SETUP_HEAP_END_OFFSET 0x224     /* setup_heap_end */
#define LOADER_FLAG_HEAP_VALID 0x80
#define SETUP_STACK_SIZE 0x400
#define SETUP_SIGNATURE 0x5a5aaa55
#define SETUP_CODE_SELECTOR 0x10
#define SETUP_DATA_SELECTOR 0x18
#define SETUP_TSS_SELECTOR 0x20

	.code16
	.section .setup.entry, "ax"
	.globl setup_entry
	.type setup_entry, @function
/* Reached through the header's setup_jump at 0x200, with DS = the setup segment. */
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* The loader's stack is kept only when it lies in the setup segment; otherwise the top
	 * is the heap end (or the end of the zero-initialised data) plus SETUP_STACK_SIZE, and a
	 * sum beyond the segment gives 0. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	.Lstack_top_chosen
	movw	$setup_data_end, %dx
	testb	$LOADER_FLAG_HEAP_VALID, LOADER_FLAGS_OFFSET
	jz	.Lstack_add_reserve
	movw	SETUP_HEAP_END_OFFSET, %dx
.Lstack_add_reserve:
	addw	$SETUP_STACK_SIZE, %dx
	jnc	.Lstack_top_chosen
	xorw	%dx, %dx
.Lstack_top_chosen:
	andw	$~3, %dx
	jnz	.Lstack_top_aligned
	movw	$0xfffc, %dx
.Lstack_top_aligned:
	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS = DS: a far return to the next instruction. */
	pushw	%ax
	pushw	$.Lsegments_equal
	lretw
.Lsegments_equal:
	cmpl	$SETUP_SIGNATURE, setup_signature
	jne	.Lno_signature

	/* Clear the zero-initialised data in 4-byte units (the linker script aligns its end). */
	movw	$setup_bss_start, %di
	movw	$setup_data_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_main
	/* setup_main never returns. */
	jmp	.Lhalt

/* The loader did not load the whole setup: say so on the screen only (the serial console's
 * variables lie in the data that was not loaded), then halt. */
.Lno_signature:
	movw	$.Lno_signature_text, %si
.Lprint_next:
	lodsb
	testb	%al, %al
	jz	.Lhalt
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	.Lprint_next
.Lhalt:
	hlt
	jmp	.Lhalt
	.size setup_entry, . - setup_entry

.Lno_signature_text:
	.asciz	"\007No setup signature found...\r\n"

/* void bios_call(u8 interrupt, const bios_registers* in, bios_registers* out)
 * The INT instruction's operand is rewritten when the interrupt number changes; the short
 * jump after the store makes the processor fetch the changed instruction anew. */
	.text
	.globl bios_call
	.type bios_call, @function
bios_call:
	cmpb	%al, .Lint_instruction + 1
	je	.Lint_ready
	movb	%al, .Lint_instruction + 1
	jmp	.Lint_ready
.Lint_ready:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal
	/* 40 bytes saved; the input block (EDX) is copied below them and loaded from there. */
	subl	$44, %esp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
.Lint_instruction:
	int	$0x00
	/* The image of every register after the call, in the bios_registers layout. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	/* The output block: ECX as saved by the PUSHAD above the new image. */
	movl	44 + 24(%esp), %edi
	testl	%edi, %edi
	jz	.Lno_output
	movw	%sp, %si
	movw	$11, %cx
	rep movsl
.Lno_output:
	addl	$44, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size bios_call, . - bios_call

/* void setup_hw_far_call(u32 far_pointer): the loader's hook, entered by a far call and left
 * by a far return; it may change any register. */
	.globl setup_hw_far_call
	.type setup_hw_far_call, @function
setup_hw_far_call:
	movl	%eax, .Lhook_pointer
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	lcallw	*.Lhook_pointer
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	retl
	.size setup_hw_far_call, . - setup_hw_far_call

/* void setup_switch_to_32bit(u32 entry in EAX, u32 page in EDX)
 * EBX = the setup segment's linear base, added to the far jump's offset (linked as a segment
 * offset) and, in 32-bit code, to the stack pointer. */
	.globl setup_switch_to_32bit
	.type setup_switch_to_32bit, @function
setup_switch_to_32bit:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, .Lpm_jump_offset
	jmp	.Ljump_patched
.Ljump_patched:
	movw	$SETUP_DATA_SELECTOR, %cx
	movw	$SETUP_TSS_SELECTOR, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	/* ljmpl $SETUP_CODE_SELECTOR, $setup_pm32_stub (32-bit offset from 16-bit code). */
	.byte	0x66, 0xea
.Lpm_jump_offset:
	.long	setup_pm32_stub
	.word	SETUP_CODE_SELECTOR
	.size setup_switch_to_32bit, . - setup_switch_to_32bit

	.code32
	.type setup_pm32_stub, @function
setup_pm32_stub:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.size setup_pm32_stub, . - setup_pm32_stub
	.code16

	.data
	.balign 4
.Lhook_pointer:
	.long	0
/* The heap starts empty at the end of the zero-initialised data; setup_main sets its limit. */
	.globl setup_heap_next, setup_heap_limit
setup_heap_next:
	.long	setup_data_end
setup_heap_limit:
	.long	setup_data_end

	.section .note.GNU-stack, "", @progbits

/*
 * The first bytes of the image and the kernel entry.
 *
 * The boot loader places the image at 0x80101000. The first 0x400 bytes
 * stay zero: they are the room the exception vectors are later copied
 * into. A loader that starts at the first instruction finds the jump at
 * image_start; the ELF entry is boot_entry itself. Nothing here may touch
 * memory outside the image before the zero area is cleared, and a0-a3 must
 * survive until they are saved.
 */

#define CP0_CONTEXT	$4
#define CP0_STATUS	$12

#define ST0_CU0		0x10000000
#define ST0_LOW_BITS	0x1f		/* IE, EXL, ERL and the two mode bits */

#define THREAD_STACK_SIZE	8192
#define BOOT_STACK_OFFSET	(THREAD_STACK_SIZE - 32 - 184)
#define ARG_SAVE_AREA		16

	.set	noreorder
	.set	noat
	.set	mips32

	.section .head.text, "ax", @progbits
	.globl	image_base
image_base:
	.space	0x400

	.globl	image_start
	.type	image_start, @function
image_start:
	j	boot_entry
	 nop
	.size	image_start, . - image_start

	/* Image tools find the command-line text after this tag. */
	.globl	embedded_cmdline_area
	.type	embedded_cmdline_area, @object
embedded_cmdline_area:
	.ascii	"CMDLINE:"
	.size	embedded_cmdline_area, 8
	.globl	embedded_cmdline_text
	.type	embedded_cmdline_text, @object
embedded_cmdline_text:
	.space	1040
	.size	embedded_cmdline_text, 1040

	.section .boot.text, "ax", @progbits
	.globl	boot_entry
	.type	boot_entry, @function
	.ent	boot_entry
boot_entry:
	/* Kernel mode with CU0 set, exceptions and interrupts off. */
	mfc0	$8, CP0_STATUS
	lui	$9, %hi(ST0_CU0)
	or	$8, $8, $9
	ori	$8, $8, ST0_LOW_BITS
	xori	$8, $8, ST0_LOW_BITS
	mtc0	$8, CP0_STATUS
	ssnop
	ssnop
	ssnop

	/* Continue at the link address, whatever alias the loader used. */
	lui	$8, %hi(1f)
	addiu	$8, $8, %lo(1f)
	jr	$8
	 nop
1:
	/* Clear the zero area, its last word included. */
	lui	$8, %hi(zero_area_start)
	addiu	$8, $8, %lo(zero_area_start)
	lui	$9, %hi(zero_area_end)
	addiu	$9, $9, %lo(zero_area_end)
	beq	$8, $9, 3f
	 nop
2:	sw	$0, 0($8)
	addiu	$8, $8, 4
	bne	$8, $9, 2b
	 nop
3:
	lui	$8, %hi(fw_arg0)
	sw	$4, %lo(fw_arg0)($8)
	lui	$8, %hi(fw_arg1)
	sw	$5, %lo(fw_arg1)($8)
	lui	$8, %hi(fw_arg2)
	sw	$6, %lo(fw_arg2)($8)
	lui	$8, %hi(fw_arg3)
	sw	$7, %lo(fw_arg3)($8)

	mtc0	$0, CP0_CONTEXT

	/* gp: the first task's thread_stack_info at its block's base. */
	lui	$28, %hi(init_stack_block)
	addiu	$28, $28, %lo(init_stack_block)
	addiu	$29, $28, BOOT_STACK_OFFSET
	ssnop
	ssnop
	ssnop

	lui	$8, %hi(current_kernel_sp)
	sw	$29, %lo(current_kernel_sp)($8)
	addiu	$29, $29, -ARG_SAVE_AREA
	j	boot_main_sequence
	 nop
	.end	boot_entry
	.size	boot_entry, . - boot_entry

/*
 * A stand-in kernel that runs one static o32 program in user mode, so that
 * the test user space (crt0, the system-call stubs, the C library) can be
 * checked before the kernel can run programs. The program's ELF is linked
 * in between user_elf_start and user_elf_end; user_stub.cpp loads and maps
 * it (common/user_image.cpp) and serves a handful of system calls.
 *
 * Every exception lands in one handler: the registers go to stub_frame,
 * user_stub_exception (C++) looks at them, and the frame is restored.
 */
#define CP0_STATUS	$12
#define CP0_CAUSE	$13
#define CP0_EPC		$14
#define CP0_BADVADDR	$8

/* stub_frame: regs[0..31] at 4n, then epc 128, cause 132, badvaddr 136. */
#define FRAME_EPC	128
#define FRAME_CAUSE	132
#define FRAME_BADVADDR	136

	.set	noreorder
	.set	noat

	.text
	.globl	start
start:
	lui	$29, %hi(stub_stack_top)
	addiu	$29, $29, %lo(stub_stack_top)
	lui	$8, %hi(__bss_start)
	addiu	$8, $8, %lo(__bss_start)
	lui	$9, %hi(__bss_end)
	addiu	$9, $9, %lo(__bss_end)
1:	beq	$8, $9, 2f
	 nop
	sw	$0, 0($8)
	b	1b
	 addiu	$8, $8, 4
2:	jal	user_stub_main
	 nop
3:	b	3b
	 nop

/* Copied to 0x80000000 (refill) and 0x80000180 (general): jump to the
 * common handler through k0. */
	.globl	stub_vector, stub_vector_end
stub_vector:
	lui	$26, %hi(stub_exception)
	addiu	$26, $26, %lo(stub_exception)
	jr	$26
	 nop
stub_vector_end:

stub_exception:
	lui	$26, %hi(stub_frame)
	addiu	$26, $26, %lo(stub_frame)
	sw	$1, 4($26)
	sw	$2, 8($26)
	sw	$3, 12($26)
	sw	$4, 16($26)
	sw	$5, 20($26)
	sw	$6, 24($26)
	sw	$7, 28($26)
	sw	$8, 32($26)
	sw	$9, 36($26)
	sw	$10, 40($26)
	sw	$11, 44($26)
	sw	$12, 48($26)
	sw	$13, 52($26)
	sw	$14, 56($26)
	sw	$15, 60($26)
	sw	$16, 64($26)
	sw	$17, 68($26)
	sw	$18, 72($26)
	sw	$19, 76($26)
	sw	$20, 80($26)
	sw	$21, 84($26)
	sw	$22, 88($26)
	sw	$23, 92($26)
	sw	$24, 96($26)
	sw	$25, 100($26)
	sw	$28, 112($26)
	sw	$29, 116($26)
	sw	$30, 120($26)
	sw	$31, 124($26)
	mfc0	$8, CP0_EPC
	sw	$8, FRAME_EPC($26)
	mfc0	$8, CP0_CAUSE
	sw	$8, FRAME_CAUSE($26)
	mfc0	$8, CP0_BADVADDR
	sw	$8, FRAME_BADVADDR($26)
	lui	$29, %hi(stub_stack_top)
	addiu	$29, $29, %lo(stub_stack_top)
	move	$4, $26
	jal	user_stub_exception
	 addiu	$29, $29, -16
	lui	$26, %hi(stub_frame)
	addiu	$26, $26, %lo(stub_frame)
	lw	$8, FRAME_EPC($26)
	mtc0	$8, CP0_EPC
	lw	$1, 4($26)
	lw	$2, 8($26)
	lw	$3, 12($26)
	lw	$4, 16($26)
	lw	$5, 20($26)
	lw	$6, 24($26)
	lw	$7, 28($26)
	lw	$8, 32($26)
	lw	$9, 36($26)
	lw	$10, 40($26)
	lw	$11, 44($26)
	lw	$12, 48($26)
	lw	$13, 52($26)
	lw	$14, 56($26)
	lw	$15, 60($26)
	lw	$16, 64($26)
	lw	$17, 68($26)
	lw	$18, 72($26)
	lw	$19, 76($26)
	lw	$20, 80($26)
	lw	$21, 84($26)
	lw	$22, 88($26)
	lw	$23, 92($26)
	lw	$24, 96($26)
	lw	$25, 100($26)
	lw	$28, 112($26)
	lw	$29, 116($26)
	lw	$30, 120($26)
	lw	$31, 124($26)
	eret

/* stub_enter_user(entry, sp): user mode at entry with the given stack. */
	.globl	stub_enter_user
stub_enter_user:
	mtc0	$4, CP0_EPC
	move	$29, $5
	/* Status: user mode, EXL for the eret, interrupts off, BEV/ERL clear. */
	li	$8, 0x00000012
	mtc0	$8, CP0_STATUS
	ssnop
	ssnop
	ssnop
	move	$1, $0
	move	$2, $0
	move	$3, $0
	move	$4, $0
	move	$5, $0
	move	$6, $0
	move	$7, $0
	move	$31, $0
	eret

/* stub_clear_bev(): the vectors at 0x80000000 are ours now. */
	.globl	stub_clear_bev
stub_clear_bev:
	mfc0	$8, CP0_STATUS
	li	$9, ~0x00400004
	and	$8, $8, $9
	mtc0	$8, CP0_STATUS
	ssnop
	ssnop
	jr	$31
	 ssnop

	.bss
	.p2align 3
	.space	8192
stub_stack_top:
	.globl	stub_frame
stub_frame:
	.space	144

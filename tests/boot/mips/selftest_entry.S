/*
 * Test-kernel entries: the way into user mode through the kernel's own
 * return path, and a register soak for the interrupt entry.
 */
#include "../../../mips/entry_frame.h"

	.set	noreorder
	.text

/* selftest_return_to(frame): restore the frame and ERET, as every
 * exception return does. */
LEAF(selftest_return_to)
	move	$sp, $a0
	j	mips_ret_from_exception
	 nop
END(selftest_return_to)

/* selftest_start_kernel_thread(frame, fn, arg, prev): a new kernel thread's
 * first return, as the context switch leaves it: sp at its frame, the
 * function in s0, its argument in s1, the previous task in v0. */
LEAF(selftest_start_kernel_thread)
	move	$sp, $a0
	move	$s0, $a1
	move	$s1, $a2
	j	mips_ret_from_kernel_thread
	 move	$v0, $a3
END(selftest_start_kernel_thread)

/*
 * int selftest_register_soak(volatile int *flag): every register but k0,
 * k1, gp and sp holds its own pattern while this waits for *flag to become
 * non-zero (an interrupt handler sets it); returns how many patterns did
 * not survive.
 */
#define PATTERN(n)	(0x5a000000 + (n) * 0x010203)

LEAF(selftest_register_soak)
	.set	push
	.set	noat
	addiu	$sp, $sp, -48
	sw	$ra, 0($sp)
	sw	$s0, 4($sp)
	sw	$s1, 8($sp)
	sw	$s2, 12($sp)
	sw	$s3, 16($sp)
	sw	$s4, 20($sp)
	sw	$s5, 24($sp)
	sw	$s6, 28($sp)
	sw	$s7, 32($sp)
	sw	$fp, 36($sp)
	sw	$a0, 40($sp)
	li	$1, PATTERN(1)
	mthi	$1
	li	$1, PATTERN(40)
	mtlo	$1
	.irp	n, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31
	li	$\n, PATTERN(\n)
	.endr
1:	lw	$4, 0($4)		/* a0: the flag, then its value */
	bnez	$4, 2f
	 nop
	lw	$4, 40($sp)
	b	1b
	 nop
2:	/* count the registers that lost their pattern into a0 */
	move	$4, $zero
	.irp	n, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31
	li	$26, PATTERN(\n)
	beq	$26, $\n, 3f
	 nop
	addiu	$4, $4, 1
3:
	.endr
	mfhi	$5
	li	$26, PATTERN(1)
	beq	$26, $5, 4f
	 nop
	addiu	$4, $4, 1
4:	mflo	$5
	li	$26, PATTERN(40)
	beq	$26, $5, 5f
	 nop
	addiu	$4, $4, 1
5:	move	$2, $4
	lw	$ra, 0($sp)
	lw	$s0, 4($sp)
	lw	$s1, 8($sp)
	lw	$s2, 12($sp)
	lw	$s3, 16($sp)
	lw	$s4, 20($sp)
	lw	$s5, 24($sp)
	lw	$s6, 28($sp)
	lw	$s7, 32($sp)
	lw	$fp, 36($sp)
	jr	$ra
	 addiu	$sp, $sp, 48
	.set	pop
END(selftest_register_soak)

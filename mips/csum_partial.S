/*
 * The Internet checksum: a 32-bit one's-complement partial sum of a
 * buffer, and the copy-and-checksum entries of the network stack.
 *
 * The value added for each piece is fixed: a first odd byte shifted left
 * by 8, the halfword that aligns the pointer to 4, every whole word, and
 * the tail as (halfword << 16) | last byte; buffers under 8 bytes instead
 * add one unaligned word when 4 or more bytes remain, then the tail. With
 * an odd start the two bytes of each 16-bit half of the sum are swapped;
 * the initial sum is added last. One's-complement addition (end-around
 * carry) is associative, so the words are summed into the 64-bit HI:LO
 * accumulator with one MADDU each and the carries are folded in once.
 */
#include "entry_frame.h"

#define EFAULT	14

	.set	noreorder
	.set	noat
	.set	mips32
	.text

/* sum += \reg, 64 bits wide (t9 holds 1). */
	.macro	ADDW reg
	maddu	\reg, $t9
	.endm

/* u32 csum_partial(const void *buf, int len, u32 sum) */
LEAF(csum_partial)
	multu	$zero, $zero			/* HI:LO = 0 */
	li	$t9, 1
	sltiu	$t0, $a1, 8
	bnez	$t0, .Lcsum_small
	 move	$t8, $zero			/* odd start */

	andi	$t0, $a0, 1
	beqz	$t0, 1f
	 andi	$t0, $a0, 2
	lbu	$t1, 0($a0)
	li	$t8, 1
	addiu	$a0, $a0, 1
	addiu	$a1, $a1, -1
	sll	$t1, $t1, 8
	ADDW	$t1
	andi	$t0, $a0, 2
1:	beqz	$t0, 2f
	 srl	$t7, $a1, 5
	lhu	$t1, 0($a0)
	addiu	$a0, $a0, 2
	addiu	$a1, $a1, -2
	ADDW	$t1
	srl	$t7, $a1, 5

	/* 32-byte blocks, then words. */
2:	beqz	$t7, 4f
	 sll	$t7, $t7, 5
	addu	$t7, $a0, $t7
3:	lw	$t0, 0($a0)
	lw	$t1, 4($a0)
	lw	$t2, 8($a0)
	ADDW	$t0
	lw	$t3, 12($a0)
	ADDW	$t1
	lw	$t4, 16($a0)
	ADDW	$t2
	lw	$t5, 20($a0)
	ADDW	$t3
	lw	$t6, 24($a0)
	ADDW	$t4
	lw	$v1, 28($a0)
	ADDW	$t5
	ADDW	$t6
	addiu	$a0, $a0, 32
	bne	$a0, $t7, 3b
	 ADDW	$v1
4:	andi	$a1, $a1, 31
	sltiu	$t0, $a1, 4
	bnez	$t0, .Lcsum_tail
	 nop
5:	lw	$t0, 0($a0)
	addiu	$a1, $a1, -4
	addiu	$a0, $a0, 4
	sltiu	$t1, $a1, 4
	beqz	$t1, 5b
	 ADDW	$t0
	b	.Lcsum_tail
	 nop

	/* Under 8 bytes: no odd-start handling. */
.Lcsum_small:
	sltiu	$t0, $a1, 4
	bnez	$t0, .Lcsum_tail
	 nop
	lwr	$t0, 0($a0)
	lwl	$t0, 3($a0)
	addiu	$a0, $a0, 4
	addiu	$a1, $a1, -4
	ADDW	$t0

	/* 0 to 3 bytes left: (halfword << 16) | last byte. */
.Lcsum_tail:
	beqz	$a1, .Lcsum_fold
	 move	$t2, $zero
	andi	$t0, $a1, 2
	beqz	$t0, 6f
	 nop
	lbu	$t1, 0($a0)
	lbu	$t3, 1($a0)
	addiu	$a0, $a0, 2
	sll	$t3, $t3, 8
	or	$t1, $t1, $t3
	sll	$t2, $t1, 16
6:	andi	$t0, $a1, 1
	beqz	$t0, 7f
	 nop
	lbu	$t1, 0($a0)
	or	$t2, $t2, $t1
7:	ADDW	$t2

	/* Carries into the low word, end-around. */
.Lcsum_fold:
	mfhi	$t0
	mflo	$v0
	addu	$v0, $v0, $t0
	sltu	$t1, $v0, $t0
	beqz	$t8, 8f
	 addu	$v0, $v0, $t1
	/* Odd start: swap the bytes within each 16-bit half. */
	lui	$t1, 0x00ff
	ori	$t1, $t1, 0x00ff
	and	$t0, $v0, $t1
	sll	$t0, $t0, 8
	srl	$v0, $v0, 8
	and	$v0, $v0, $t1
	or	$v0, $v0, $t0
8:	addu	$v0, $v0, $a2
	sltu	$t1, $v0, $a2
	jr	$ra
	 addu	$v0, $v0, $t1
END(csum_partial)

/*
 * u32 csum_partial_copy_nocheck(const void *src, void *dst, int len,
 * u32 sum): the copy, then the sum of what was stored (byte lanes of the
 * destination).
 */
LEAF(csum_partial_copy_nocheck)
	addiu	$sp, $sp, -32
	sw	$ra, 28($sp)
	sw	$a1, 24($sp)
	sw	$a2, 20($sp)
	sw	$a3, 16($sp)
	move	$t0, $a0
	move	$a0, $a1
	jal	memcpy
	 move	$a1, $t0
	lw	$a0, 24($sp)
	lw	$a1, 20($sp)
	jal	csum_partial
	 lw	$a2, 16($sp)
	lw	$ra, 28($sp)
	jr	$ra
	 addiu	$sp, $sp, 32
END(csum_partial_copy_nocheck)

/*
 * u32 __csum_partial_copy_from_user(const void *src, void *dst, int len,
 * u32 sum, int *err), and the same entry as __csum_partial_copy_to_user
 * and __csum_partial_copy_kernel. A source fault zeroes the rest of the
 * destination, stores -EFAULT in *err and returns the sum of the bytes
 * copied; a destination fault stores -EFAULT and returns 0xffffffff. The
 * copy engine sets t9 when it stopped at an unreadable source byte.
 */
LEAF(__csum_partial_copy_from_user)
	.globl	__csum_partial_copy_to_user
	.globl	__csum_partial_copy_kernel
__csum_partial_copy_to_user:
__csum_partial_copy_kernel:
	addiu	$sp, $sp, -32
	sw	$ra, 28($sp)
	sw	$a1, 24($sp)
	sw	$a2, 20($sp)
	sw	$a3, 16($sp)
	move	$t0, $a0
	move	$a0, $a1
	move	$a1, $t0
	jal	__copy_user
	 move	$t9, $zero
	beqz	$a2, 2f
	 lw	$t0, 48($sp)			/* err */
	li	$t1, -EFAULT
	bnez	$t9, 1f
	 sw	$t1, 0($t0)
	lw	$ra, 28($sp)
	li	$v0, -1
	jr	$ra
	 addiu	$sp, $sp, 32
1:	lw	$t0, 20($sp)			/* the sum of the bytes copied */
	subu	$t0, $t0, $a2
	sw	$t0, 20($sp)
2:	lw	$a0, 24($sp)
	lw	$a1, 20($sp)
	jal	csum_partial
	 lw	$a2, 16($sp)
	lw	$ra, 28($sp)
	jr	$ra
	 addiu	$sp, $sp, 32
END(__csum_partial_copy_from_user)

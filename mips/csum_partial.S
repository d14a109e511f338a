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
 * The copy-and-checksum entries copy and sum in one pass over the bytes:
 * each word is loaded once, stored, and added with one MADDU. The pieces
 * added are those csum_partial adds for the destination (its byte lanes
 * and its alignment), so the sum is csum_partial's of what was stored, to
 * the bit. Under 8 bytes, and after any fault, the two-pass form below
 * run instead (copy, then csum_partial of the destination): a fault in the
 * one-pass loop restarts the whole call there from the arguments saved in
 * the caller's home slots, and the copy engine's fixups then decide how
 * far the copy gets and what is zeroed, as they always did.
 */

/* A load from the source, a store to the destination: either may fault. */
	.macro	CL insn, reg, off
.Lcl\@:	\insn	\reg, \off($a0)
	EX_ENTRY .Lcl\@, .Lcsum_copy_restart
	.endm
	.macro	CS insn, reg, off
.Lcs\@:	\insn	\reg, \off($a1)
	EX_ENTRY .Lcs\@, .Lcsum_copy_restart
	.endm

/* Eight words at off, from an aligned source: loaded, stored, summed. */
	.macro	CSUM_COPY_8 off
	.irp	r, 0, 1, 2, 3, 4, 5, 6, 7
	CL	lw, $t\r, \off + 4 * \r
	.endr
	.irp	r, 0, 1, 2, 3, 4, 5, 6, 7
	CS	sw, $t\r, \off + 4 * \r
	ADDW	$t\r
	.endr
	.endm

/* Thirty-two words at off (128 bytes): four steps of eight. */
	.macro	CSUM_COPY_32 off
	.irp	step, 0, 32, 64, 96
	CSUM_COPY_8 \off + \step
	.endr
	.endm

/* Four words at off from an unaligned source (a right/left pair each). */
	.macro	CSUM_COPY_4U off
	.irp	r, 0, 1, 2, 3
	CL	lwr, $t\r, \off + 4 * \r
	CL	lwl, $t\r, \off + 4 * \r + 3
	.endr
	.irp	r, 0, 1, 2, 3
	CS	sw, $t\r, \off + 4 * \r
	ADDW	$t\r
	.endr
	.endm

/*
 * u32 __csum_partial_copy_from_user(const void *src, void *dst, int len,
 * u32 sum, int *err), and the same entry as __csum_partial_copy_to_user
 * and __csum_partial_copy_kernel. A source fault zeroes the rest of the
 * destination, stores -EFAULT in *err and returns the sum of the bytes
 * copied; a destination fault stores -EFAULT and returns 0xffffffff. The
 * copy engine sets t9 when it stopped at an unreadable source byte.
 * csum_partial_copy_nocheck(src, dst, len, sum), kernel to kernel, is the
 * same entry too: *err is only reached after a fault.
 */
LEAF(__csum_partial_copy_from_user)
	.globl	__csum_partial_copy_to_user
	.globl	__csum_partial_copy_kernel
	.globl	csum_partial_copy_nocheck
__csum_partial_copy_to_user:
__csum_partial_copy_kernel:
csum_partial_copy_nocheck:
	sltiu	$t0, $a2, 8
	bnez	$t0, .Lcsum_copy_two_pass
	 nop

	/* One pass. a0 = source, a1 = destination, a2 = bytes left, a3 = the
	 * initial sum; t8 = odd destination start, t9 = 1 for ADDW, v1 = the
	 * source end of a loop or a step's length bit, t0-t7 the data. */
	sw	$a0, 0($sp)
	sw	$a1, 4($sp)
	sw	$a2, 8($sp)
	sw	$a3, 12($sp)
	multu	$zero, $zero
	li	$t9, 1
	andi	$t0, $a1, 1
	beqz	$t0, 1f
	 move	$t8, $zero
	CL	lbu, $t1, 0
	CS	sb, $t1, 0
	li	$t8, 1
	addiu	$a0, $a0, 1
	addiu	$a1, $a1, 1
	addiu	$a2, $a2, -1
	sll	$t1, $t1, 8
	ADDW	$t1
1:	andi	$t0, $a1, 2
	beqz	$t0, 2f
	 nop
	CL	lbu, $t1, 0
	CL	lbu, $t2, 1
	sll	$t2, $t2, 8
	or	$t1, $t1, $t2
	CS	sh, $t1, 0
	ADDW	$t1
	addiu	$a0, $a0, 2
	addiu	$a1, $a1, 2
	addiu	$a2, $a2, -2

	/* The destination is word-aligned, at least 5 bytes are left. */
2:	andi	$t0, $a0, 3
	bnez	$t0, .Lcsum_copy_unaligned
	 srl	$v1, $a2, 7
	beqz	$v1, 4f				/* under 128 bytes */
	 srl	$v1, $a2, 8
	beqz	$v1, 3f
	 sll	$v1, $v1, 8
	addu	$v1, $v1, $a0			/* source end of the 256-byte steps */
13:	CSUM_COPY_32 0
	CSUM_COPY_32 128
	addiu	$a0, $a0, 256
	bne	$a0, $v1, 13b
	 addiu	$a1, $a1, 256
3:	andi	$t0, $a2, 128
	beqz	$t0, 4f
	 addu	$a0, $a0, $t0			/* 128 more or none, addressed from their end */
	addu	$a1, $a1, $t0
	CSUM_COPY_32 -128
4:	andi	$t0, $a2, 64
	beqz	$t0, 1f
	 andi	$v1, $a2, 32			/* t0-t7 carry the data */
	CSUM_COPY_8 0
	CSUM_COPY_8 32
	addiu	$a0, $a0, 64
	addiu	$a1, $a1, 64
1:	beqz	$v1, 5f
	 andi	$a2, $a2, 31
	CSUM_COPY_8 0
	addiu	$a0, $a0, 32
	addiu	$a1, $a1, 32
5:	sltiu	$t0, $a2, 4
	bnez	$t0, .Lcsum_copy_tail
	 nop
6:	CL	lw, $t0, 0
	CS	sw, $t0, 0
	ADDW	$t0
	addiu	$a2, $a2, -4
	addiu	$a0, $a0, 4
	sltiu	$t0, $a2, 4
	beqz	$t0, 6b
	 addiu	$a1, $a1, 4
	b	.Lcsum_copy_tail
	 nop

	/* An unaligned source: 16 bytes a step, then words. */
.Lcsum_copy_unaligned:
	srl	$v1, $a2, 4
	beqz	$v1, 8f
	 sll	$v1, $v1, 4
	addu	$v1, $v1, $a0
7:	CSUM_COPY_4U 0
	addiu	$a0, $a0, 16
	bne	$a0, $v1, 7b
	 addiu	$a1, $a1, 16
8:	andi	$a2, $a2, 15
	sltiu	$t0, $a2, 4
	bnez	$t0, .Lcsum_copy_tail
	 nop
9:	CL	lwr, $t0, 0
	CL	lwl, $t0, 3
	CS	sw, $t0, 0
	ADDW	$t0
	addiu	$a2, $a2, -4
	addiu	$a0, $a0, 4
	sltiu	$t0, $a2, 4
	beqz	$t0, 9b
	 addiu	$a1, $a1, 4

	/* 0 to 3 bytes: (halfword << 16) | last byte, as csum_partial adds. */
.Lcsum_copy_tail:
	beqz	$a2, 11f
	 move	$t2, $zero
	andi	$t0, $a2, 2
	beqz	$t0, 10f
	 nop
	CL	lbu, $t1, 0
	CL	lbu, $t3, 1
	CS	sb, $t1, 0
	CS	sb, $t3, 1
	addiu	$a0, $a0, 2
	addiu	$a1, $a1, 2
	sll	$t3, $t3, 8
	or	$t1, $t1, $t3
	sll	$t2, $t1, 16
10:	andi	$t0, $a2, 1
	beqz	$t0, 12f
	 nop
	CL	lbu, $t1, 0
	CS	sb, $t1, 0
	or	$t2, $t2, $t1
12:	ADDW	$t2

	/* csum_partial's fold, with the initial sum where it expects it. */
11:	b	.Lcsum_fold
	 move	$a2, $a3

	/* A fault in the one pass: the whole call again, in two passes. */
.Lcsum_copy_restart:
	lw	$a0, 0($sp)
	lw	$a1, 4($sp)
	lw	$a2, 8($sp)
	lw	$a3, 12($sp)

.Lcsum_copy_two_pass:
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

/*
 * The block copy engine: memcpy, __copy_user (every copy between kernel
 * and user memory), __copy_user_inatomic, and memmove.
 *
 * a0 = destination, a1 = source, a2 = length. memcpy returns the
 * destination in v0; the user entries return the bytes not copied in a2.
 * Inside the engine a3 holds the source end and v1 is set when a source
 * fault must not zero the rest of the destination (the inatomic entry).
 * a0 and a1 always advance together, and at every instruction that may
 * fault they point at a pair of bytes not yet known to be copied, so a
 * fixup can finish from there:
 * - a load fault copies byte by byte from a0/a1 until a byte cannot be
 *   read: every readable byte before the first unreadable one is copied;
 *   the bytes left are returned, and zeroed in the destination unless v1;
 * - a store fault returns the bytes from the faulting store to the end.
 * A load fault also sets t9 (the copy-and-checksum entries tell the two
 * kinds apart by it). Registers other than these and t0-t9 are left
 * alone, so memcpy is also an ordinary function.
 */
#include "entry_frame.h"

	.set	noreorder
	.set	noat
	.set	mips32
	.text

/* An instruction that may fault on the source (load) or destination. */
	.macro	LD insn, reg, off, base=0
.Lld\@:	\insn	\reg, (\base + \off)($a1)
	EX_ENTRY .Lld\@, .Lload_fault
	.endm

/* A store at a0 + base + off; its fixup knows how far the copy got. */
	.macro	ST insn, reg, off, base=0
.Lst\@:	\insn	\reg, (\base + \off)($a0)
	EX_ENTRY .Lst\@, .Lstore_fault_\base\()_\off
	.endm

/* Eight aligned words from a1 + base to a0 + base, loads grouped first. */
	.macro	COPY_BLOCK base
	LD	lw, $t0, 0, \base
	LD	lw, $t1, 4, \base
	LD	lw, $t2, 8, \base
	LD	lw, $t3, 12, \base
	LD	lw, $t4, 16, \base
	LD	lw, $t5, 20, \base
	LD	lw, $t6, 24, \base
	LD	lw, $t7, 28, \base
	ST	sw, $t0, 0, \base
	ST	sw, $t1, 4, \base
	ST	sw, $t2, 8, \base
	ST	sw, $t3, 12, \base
	ST	sw, $t4, 16, \base
	ST	sw, $t5, 20, \base
	ST	sw, $t6, 24, \base
	ST	sw, $t7, 28, \base
	.endm

	.macro	COPY_HALF_BLOCK
	LD	lw, $t0, 0
	LD	lw, $t1, 4
	LD	lw, $t2, 8
	LD	lw, $t3, 12
	ST	sw, $t0, 0
	ST	sw, $t1, 4
	ST	sw, $t2, 8
	ST	sw, $t3, 12
	.endm

	.macro	COPY_WORD
	LD	lw, $t0, 0
	ST	sw, $t0, 0
	.endm

/* The same from an unaligned source: a right/left load pair per word. */
	.macro	COPY_UNALIGNED_4
	LD	lwr, $t0, 0
	LD	lwl, $t0, 3
	LD	lwr, $t1, 4
	LD	lwl, $t1, 7
	LD	lwr, $t2, 8
	LD	lwl, $t2, 11
	LD	lwr, $t3, 12
	LD	lwl, $t3, 15
	ST	sw, $t0, 0
	ST	sw, $t1, 4
	ST	sw, $t2, 8
	ST	sw, $t3, 12
	.endm

	.macro	COPY_UNALIGNED_1
	LD	lwr, $t0, 0
	LD	lwl, $t0, 3
	ST	sw, $t0, 0
	.endm

/*
 * memcpy of up to 16 bytes, whatever the alignment, without the engine's
 * alignment steps and size classes: whole unaligned words (a right/left
 * pair each) from both ends, so that 4 to 8 bytes are two words and 9 to
 * 16 four, overlapping in the middle; under 4 bytes the first, middle and
 * last byte. Every load comes before the first store. Most copies in the
 * kernel's hot paths are this short (a header field, a decompressor's
 * repeated match); longer ones go to the engine.
 */
LEAF(memcpy)
	sltiu	$t0, $a2, 17
	bnez	$t0, .Lshort
	 move	$v0, $a0
	/* Past the engine's own test for under 4 bytes: as many instructions
	   to the word steps as the engine's entry takes. */
	b	.Lcopy_words
	 addu	$a3, $a1, $a2
.Lshort:
	sltiu	$t0, $a2, 4
	bnez	$t0, .Lshort_bytes
	 addu	$t1, $a1, $a2			/* source end */
	sltiu	$t0, $a2, 9
	lwr	$t2, 0($a1)
	lwl	$t2, 3($a1)
	lwr	$t3, -4($t1)
	lwl	$t3, -1($t1)
	beqz	$t0, .Lshort_16
	 addu	$t4, $a0, $a2			/* destination end */
	swr	$t2, 0($a0)
	swl	$t2, 3($a0)
	swr	$t3, -4($t4)
	jr	$ra
	 swl	$t3, -1($t4)
	/* 9 to 16 bytes: the second word and the last but one as well. */
.Lshort_16:
	lwr	$t5, 4($a1)
	lwl	$t5, 7($a1)
	lwr	$t6, -8($t1)
	lwl	$t6, -5($t1)
	swr	$t2, 0($a0)
	swl	$t2, 3($a0)
	swr	$t5, 4($a0)
	swl	$t5, 7($a0)
	swr	$t6, -8($t4)
	swl	$t6, -5($t4)
	swr	$t3, -4($t4)
	jr	$ra
	 swl	$t3, -1($t4)
	/* 0 to 3 bytes: the first, the middle and the last (some the same). */
.Lshort_bytes:
	beqz	$a2, 1f
	 srl	$t0, $a2, 1
	addu	$t5, $a1, $t0
	lbu	$t2, 0($a1)
	lbu	$t3, 0($t5)
	lbu	$t6, -1($t1)
	addu	$t5, $a0, $t0
	addu	$t4, $a0, $a2
	sb	$t2, 0($a0)
	sb	$t3, 0($t5)
	sb	$t6, -1($t4)
1:	jr	$ra
	 nop
END(memcpy)

LEAF(__copy_user_inatomic)
	b	.Lcopy
	 li	$v1, 1
END(__copy_user_inatomic)

LEAF(__copy_user)
	move	$v1, $zero
.Lcopy:
	sltiu	$t0, $a2, 4
	bnez	$t0, .Lbytes
	 addu	$a3, $a1, $a2
.Lcopy_words:
	andi	$t1, $a0, 3
	beqz	$t1, .Ldst_aligned
	 li	$t2, 4

	/* Align the destination: one unaligned word, stored partially. */
	LD	lwr, $t0, 0
	LD	lwl, $t0, 3
	subu	$t2, $t2, $t1			/* 1 to 3 bytes */
	ST	swr, $t0, 0
	addu	$a1, $a1, $t2
	subu	$a2, $a2, $t2
	beqz	$a2, .Ldone
	 addu	$a0, $a0, $t2

.Ldst_aligned:
	andi	$t0, $a1, 3
	bnez	$t0, .Lsrc_unaligned
	 srl	$t8, $a2, 7
	/* Under 128 bytes straight to the small steps, at no cost over a
	   plain 128-byte loop's check. */
	beqz	$t8, .Lless128
	 srl	$t8, $a2, 10
	beqz	$t8, .Lless1024
	 sll	$t8, $t8, 10
	addu	$t8, $t8, $a1			/* end of the 1024-byte steps */

	/* Thirty-two 32-byte blocks per step: the step's own three
	   instructions come once every 1024 bytes. */
.Lloop1024:
	COPY_BLOCK 0
	COPY_BLOCK 32
	COPY_BLOCK 64
	COPY_BLOCK 96
	COPY_BLOCK 128
	COPY_BLOCK 160
	COPY_BLOCK 192
	COPY_BLOCK 224
	COPY_BLOCK 256
	COPY_BLOCK 288
	COPY_BLOCK 320
	COPY_BLOCK 352
	COPY_BLOCK 384
	COPY_BLOCK 416
	COPY_BLOCK 448
	COPY_BLOCK 480
	COPY_BLOCK 512
	COPY_BLOCK 544
	COPY_BLOCK 576
	COPY_BLOCK 608
	COPY_BLOCK 640
	COPY_BLOCK 672
	COPY_BLOCK 704
	COPY_BLOCK 736
	COPY_BLOCK 768
	COPY_BLOCK 800
	COPY_BLOCK 832
	COPY_BLOCK 864
	COPY_BLOCK 896
	COPY_BLOCK 928
	COPY_BLOCK 960
	COPY_BLOCK 992
	addiu	$a1, $a1, 1024
	bne	$a1, $t8, .Lloop1024
	 addiu	$a0, $a0, 1024

	/* Then 512 and 256 bytes as they are left. */
.Lless1024:
	andi	$t0, $a2, 512
	beqz	$t0, 1f
	 nop
	COPY_BLOCK 0
	COPY_BLOCK 32
	COPY_BLOCK 64
	COPY_BLOCK 96
	COPY_BLOCK 128
	COPY_BLOCK 160
	COPY_BLOCK 192
	COPY_BLOCK 224
	COPY_BLOCK 256
	COPY_BLOCK 288
	COPY_BLOCK 320
	COPY_BLOCK 352
	COPY_BLOCK 384
	COPY_BLOCK 416
	COPY_BLOCK 448
	COPY_BLOCK 480
	addiu	$a1, $a1, 512
	addiu	$a0, $a0, 512
1:	andi	$t0, $a2, 256
	beqz	$t0, 1f
	 nop
	COPY_BLOCK 0
	COPY_BLOCK 32
	COPY_BLOCK 64
	COPY_BLOCK 96
	COPY_BLOCK 128
	COPY_BLOCK 160
	COPY_BLOCK 192
	COPY_BLOCK 224
	addiu	$a1, $a1, 256
	addiu	$a0, $a0, 256
1:	andi	$t0, $a2, 128
	beqz	$t0, .Lless128
	 nop
	COPY_BLOCK 0
	COPY_BLOCK 32
	COPY_BLOCK 64
	COPY_BLOCK 96
	addiu	$a1, $a1, 128
	addiu	$a0, $a0, 128
.Lless128:
	andi	$t0, $a2, 64
	beqz	$t0, 1f
	 andi	$t8, $a2, 32			/* t0-t7 carry the data */
	COPY_BLOCK 0
	COPY_BLOCK 32
	addiu	$a1, $a1, 64
	addiu	$a0, $a0, 64
1:	beqz	$t8, 1f
	 andi	$t8, $a2, 16
	COPY_BLOCK 0
	addiu	$a1, $a1, 32
	addiu	$a0, $a0, 32
1:	beqz	$t8, 2f
	 andi	$a2, $a2, 15
	COPY_HALF_BLOCK
	addiu	$a1, $a1, 16
	addiu	$a0, $a0, 16
2:	sltiu	$t0, $a2, 4
	bnez	$t0, .Lbytes
	 nop
3:	COPY_WORD
	addiu	$a2, $a2, -4
	addiu	$a1, $a1, 4
	sltiu	$t0, $a2, 4
	beqz	$t0, 3b
	 addiu	$a0, $a0, 4
	beqz	$a2, .Ldone
	 li	$t1, 32

	/* The last 1 to 3 bytes from one full aligned source word (it cannot
	 * cross a page): shifted up so that SWL at the last byte stores them. */
	LD	lw, $t0, 0
	sll	$t2, $a2, 3
	subu	$t1, $t1, $t2
	sllv	$t0, $t0, $t1
	addu	$a0, $a0, $a2
	addiu	$a0, $a0, -1
	ST	swl, $t0, 0
	jr	$ra
	 move	$a2, $zero

	/* Unaligned source, aligned destination. */
.Lsrc_unaligned:
	sltiu	$t0, $a2, 16
	bnez	$t0, 2f
	 nop
1:	COPY_UNALIGNED_4
	addiu	$a2, $a2, -16
	addiu	$a1, $a1, 16
	sltiu	$t0, $a2, 16
	beqz	$t0, 1b
	 addiu	$a0, $a0, 16
2:	sltiu	$t0, $a2, 4
	bnez	$t0, .Lbytes
	 nop
3:	COPY_UNALIGNED_1
	addiu	$a2, $a2, -4
	addiu	$a1, $a1, 4
	sltiu	$t0, $a2, 4
	beqz	$t0, 3b
	 addiu	$a0, $a0, 4

.Lbytes:
	beqz	$a2, .Ldone
	 nop
1:	LD	lbu, $t0, 0
	ST	sb, $t0, 0
	addiu	$a2, $a2, -1
	addiu	$a1, $a1, 1
	bnez	$a2, 1b
	 addiu	$a0, $a0, 1
.Ldone:
	jr	$ra
	 move	$a2, $zero

	/* Store faults: the bytes from the faulting store to the end. */
	.irp	base, 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 960, 992
	.irp	off, 0, 4, 8, 12, 16, 20, 24, 28
.Lstore_fault_\base\()_\off:
	.if	\base + \off
	addiu	$a2, $a1, \base + \off
	subu	$a2, $a3, $a2
	.else
	subu	$a2, $a3, $a1
	.endif
	jr	$ra
	 nop
	.endr
	.endr
	/* A source fault: finish byte by byte up to the first unreadable byte. */
.Lload_fault:
1:	beq	$a1, $a3, .Ldone
	 nop
2:	lbu	$t0, 0($a1)
3:	sb	$t0, 0($a0)
	EX_ENTRY 2b, .Lwalk_stopped
	EX_ENTRY 3b, .Lstore_fault_0_0
	addiu	$a1, $a1, 1
	b	1b
	 addiu	$a0, $a0, 1
.Lwalk_stopped:
	li	$t9, 1				/* tells the checksum copy: a source fault */
	subu	$a2, $a3, $a1
	bnez	$v1, 5f
	 move	$t0, $a2
4:	beqz	$t0, 5f
	 nop
6:	sb	$zero, 0($a0)
	EX_ENTRY 6b, 5f
	addiu	$t0, $t0, -1
	b	4b
	 addiu	$a0, $a0, 1
5:	jr	$ra
	 nop
END(__copy_user)

/*
 * memmove: overlapping ranges byte by byte, backwards when the source lies
 * below the destination; others through the copy engine.
 */
LEAF(memmove)
	beqz	$a2, 3f
	 addu	$t0, $a0, $a2
	sltu	$t1, $a1, $t0			/* src < dst + n */
	beqz	$t1, memcpy
	 addu	$t2, $a1, $a2
	sltu	$t1, $a0, $t2			/* dst < src + n */
	beqz	$t1, memcpy
	 sltu	$t1, $a1, $a0
	beqz	$t1, 2f
	 move	$v0, $a0
	/* Backwards from the ends. */
1:	addiu	$t2, $t2, -1
	lbu	$t3, 0($t2)
	addiu	$t0, $t0, -1
	bne	$t0, $a0, 1b
	 sb	$t3, 0($t0)
	jr	$ra
	 nop
	/* Forwards. */
2:	lbu	$t3, 0($a1)
	addiu	$a1, $a1, 1
	sb	$t3, 0($a0)
	bne	$a1, $t2, 2b
	 addiu	$a0, $a0, 1
	jr	$ra
	 nop
3:	jr	$ra
	 move	$v0, $a0
END(memmove)

/*
 * Self-modifying code: stores over instructions that already ran (and so
 * sit in translated blocks) must be seen the next time they run, in the
 * block that does the store as in any other; a routine written to memory,
 * through the cached or the uncached segment, runs once it is flushed
 * from the instruction cache.
 */
#include "harness.inc"

#define ADDIU_S1(imm)	(0x26310000 | (imm))	/* addiu s1, s1, imm */
#define ADDIU_V0(imm)	(0x24420000 | (imm))	/* addiu v0, v0, imm */
#define JR_RA		0x03e00008

TEST_BEGIN
	/* Each round stores the next word of sm_words over the instruction
	 * at sm_patch, which follows the store in the same straight run. */
	la	$s2, sm_words
	li	$s0, 4
	li	$s1, 0
1:	lw	$t2, 0($s2)
	addiu	$s2, $s2, 4
	la	$t1, sm_patch
	sw	$t2, 0($t1)
sm_patch:
	addiu	$s1, $s1, 1
	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	nop
	CHECK_EQ $s1, 1 + 100 + 1 + 1000, "the rewritten next instruction runs"

	/* A store in a delay slot rewrites the instruction the branch
	 * goes to. */
	li	$s1, 0
	li	$s0, 2
	la	$t1, sm_target
	li	$t2, ADDIU_S1(10)
2:	b	sm_target
	sw	$t2, 0($t1)
sm_target:
	addiu	$s1, $s1, 1
	addiu	$s0, $s0, -1
	li	$t2, ADDIU_S1(20)
	bnez	$s0, 2b
	nop
	CHECK_EQ $s1, 10 + 20, "a delay slot rewrites the branch target"

	/* A routine written into data, flushed, called; rewritten, called. */
	la	$a0, sm_routine
	li	$t0, ADDIU_V0(7)
	sw	$t0, 0($a0)
	li	$t0, JR_RA
	sw	$t0, 4($a0)
	sw	$zero, 8($a0)
	cache	0x10, 0($a0)
	cache	0x10, 4($a0)
	cache	0x10, 8($a0)
	li	$v0, 0
	jalr	$a0
	nop
	CHECK_EQ $v0, 7, "a written routine runs"
	li	$t0, ADDIU_V0(50)
	sw	$t0, 0($a0)
	cache	0x10, 0($a0)
	jalr	$a0
	nop
	CHECK_EQ $v0, 57, "the routine rewritten runs anew"

	/* The same through the uncached segment: written at the kseg1
	 * alias, run at kseg0. */
	li	$t1, 0x20000000
	addu	$a1, $a0, $t1
	li	$t0, ADDIU_V0(100)
	sw	$t0, 0($a1)
	cache	0x10, 0($a0)
	jalr	$a0
	nop
	CHECK_EQ $v0, 157, "a routine written through kseg1 runs at kseg0"
TEST_END

	.data
	.align	2
sm_words:
	.word	ADDIU_S1(1), ADDIU_S1(100), ADDIU_S1(1), ADDIU_S1(1000)
	.align	4
sm_routine:
	.space	16

/*
 * Control transfer: every conditional branch, taken and not taken, with
 * its delay slot (always executed for the plain forms, executed only when
 * taken for the likely forms), the link value of the and-link forms (set
 * whether or not the branch is taken), j/jal/jr/jalr, and backward and
 * long branches.
 */
#include "harness.inc"

/*
 * BR insn, operands, a, b, taken, slot: a goes in t0, b in t1; the branch
 * is insn operands, target; taken and slot are the expected outcomes (1 or
 * 0): whether the target was reached and whether the delay slot ran.
 */
.macro BR insn, ops, a, b, taken, slot, name
	li	$t0, \a
	li	$t1, \b
	li	$t2, 0			/* delay slot ran */
	li	$t3, 0			/* target reached */
	\insn	\ops .Lbr_target\@
	addiu	$t2, $t2, 1
	b	.Lbr_join\@
	nop
.Lbr_target\@:
	li	$t3, 1
.Lbr_join\@:
	CHECK_EQ $t3, \taken, "\name: taken"
	CHECK_EQ $t2, \slot, "\name: delay slot"
.endm

/* Branch-and-link: as BR, and ra must hold the address after the slot. */
.macro BRL insn, a, taken, slot, name
	li	$t0, \a
	li	$t2, 0
	li	$t3, 0
	li	$ra, 0
	\insn	$t0, .Lbrl_target\@
	addiu	$t2, $t2, 1
.Lbrl_after\@:
	b	.Lbrl_join\@
	nop
.Lbrl_target\@:
	li	$t3, 1
.Lbrl_join\@:
	move	$t4, $ra
	CHECK_EQ $t3, \taken, "\name: taken"
	CHECK_EQ $t2, \slot, "\name: delay slot"
	CHECK_EQ $t4, .Lbrl_after\@, "\name: link"
.endm

TEST_BEGIN
	/* two-register branches */
	BR	beq, "$t0, $t1,", 5, 5, 1, 1, "beq equal"
	BR	beq, "$t0, $t1,", 5, 6, 0, 1, "beq unequal"
	BR	beq, "$t0, $t1,", 0x80000000, 0, 0, 1, "beq sign only"
	BR	bne, "$t0, $t1,", 5, 6, 1, 1, "bne unequal"
	BR	bne, "$t0, $t1,", 7, 7, 0, 1, "bne equal"
	BR	beql, "$t0, $t1,", 5, 5, 1, 1, "beql equal"
	BR	beql, "$t0, $t1,", 5, 6, 0, 0, "beql unequal"
	BR	bnel, "$t0, $t1,", 5, 6, 1, 1, "bnel unequal"
	BR	bnel, "$t0, $t1,", 7, 7, 0, 0, "bnel equal"

	/* compare-with-zero branches on negative, zero and positive */
	BR	blez, "$t0,", -1, 0, 1, 1, "blez -1"
	BR	blez, "$t0,", 0, 0, 1, 1, "blez 0"
	BR	blez, "$t0,", 1, 0, 0, 1, "blez 1"
	BR	blez, "$t0,", 0x80000000, 0, 1, 1, "blez min"
	BR	bgtz, "$t0,", -1, 0, 0, 1, "bgtz -1"
	BR	bgtz, "$t0,", 0, 0, 0, 1, "bgtz 0"
	BR	bgtz, "$t0,", 1, 0, 1, 1, "bgtz 1"
	BR	bgtz, "$t0,", 0x7fffffff, 0, 1, 1, "bgtz max"
	BR	bltz, "$t0,", -1, 0, 1, 1, "bltz -1"
	BR	bltz, "$t0,", 0, 0, 0, 1, "bltz 0"
	BR	bltz, "$t0,", 1, 0, 0, 1, "bltz 1"
	BR	bgez, "$t0,", -1, 0, 0, 1, "bgez -1"
	BR	bgez, "$t0,", 0, 0, 1, 1, "bgez 0"
	BR	bgez, "$t0,", 1, 0, 1, 1, "bgez 1"
	BR	blezl, "$t0,", -1, 0, 1, 1, "blezl -1"
	BR	blezl, "$t0,", 0, 0, 1, 1, "blezl 0"
	BR	blezl, "$t0,", 1, 0, 0, 0, "blezl 1"
	BR	bgtzl, "$t0,", -1, 0, 0, 0, "bgtzl -1"
	BR	bgtzl, "$t0,", 0, 0, 0, 0, "bgtzl 0"
	BR	bgtzl, "$t0,", 1, 0, 1, 1, "bgtzl 1"
	BR	bltzl, "$t0,", -1, 0, 1, 1, "bltzl -1"
	BR	bltzl, "$t0,", 0, 0, 0, 0, "bltzl 0"
	BR	bltzl, "$t0,", 1, 0, 0, 0, "bltzl 1"
	BR	bgezl, "$t0,", -1, 0, 0, 0, "bgezl -1"
	BR	bgezl, "$t0,", 0, 0, 1, 1, "bgezl 0"
	BR	bgezl, "$t0,", 1, 0, 1, 1, "bgezl 1"

	/* and-link forms link whether or not they branch */
	BRL	bltzal, -1, 1, 1, "bltzal -1"
	BRL	bltzal, 0, 0, 1, "bltzal 0"
	BRL	bltzal, 1, 0, 1, "bltzal 1"
	BRL	bgezal, -1, 0, 1, "bgezal -1"
	BRL	bgezal, 0, 1, 1, "bgezal 0"
	BRL	bgezal, 1, 1, 1, "bgezal 1"
	BRL	bltzall, -1, 1, 1, "bltzall -1"
	BRL	bltzall, 0, 0, 0, "bltzall 0"
	BRL	bgezall, -1, 0, 0, "bgezall -1"
	BRL	bgezall, 5, 1, 1, "bgezall 5"

	/* the delay slot sees the state before the branch resolved, and a
	 * delay-slot write to the branch's own register does not change it */
	li	$t0, 1
	li	$t3, 0
	beq	$t0, $zero, br_slot_target
	li	$t0, 0
	li	$t3, 1
br_slot_target:
	CHECK_EQ $t3, 1, "slot write does not redirect the branch"
	CHECK_EQ $t0, 0, "slot write lands"

	/* a jump register overwritten in the delay slot: the jump goes
	 * where the register pointed before */
	la	$t0, br_jr_slot_target
	li	$t3, 0
	jr	$t0
	li	$t0, 0
	li	$t3, 99
br_jr_slot_target:
	addiu	$t3, $t3, 1
	CHECK_EQ $t3, 1, "jr target read before its slot"
	la	$t9, br_leaf
	li	$t2, 0
	jalr	$t9
	move	$t9, $zero
	CHECK_EQ $t2, 10, "jalr target read before its slot"

	/* j and jal */
	li	$t2, 0
	j	br_j_target
	addiu	$t2, $t2, 1
	li	$t2, 99
br_j_target:
	CHECK_EQ $t2, 1, "j runs its delay slot"

	li	$t2, 0
	li	$ra, 0
	jal	br_leaf
	addiu	$t2, $t2, 1
br_jal_after:
	CHECK_EQ $t4, br_jal_after, "jal link value"
	CHECK_EQ $t2, 11, "jal delay slot then callee"

	/* jr and jalr with the default and an explicit link register */
	la	$t9, br_leaf
	li	$t2, 0
	jalr	$t9
	addiu	$t2, $t2, 1
br_jalr_after:
	CHECK_EQ $t4, br_jalr_after, "jalr link value"
	CHECK_EQ $t2, 11, "jalr delay slot then callee"

	la	$t9, br_leaf_s0
	li	$s0, 0
	li	$t2, 0
	jalr	$s0, $t9
	addiu	$t2, $t2, 1
br_jalr_s0_after:
	CHECK_EQ $t4, br_jalr_s0_after, "jalr s0 link value"
	CHECK_EQ $t2, 11, "jalr s0 delay slot"

	la	$t9, br_jr_target
	li	$t2, 0
	jr	$t9
	addiu	$t2, $t2, 1
	li	$t2, 99
br_jr_target:
	CHECK_EQ $t2, 1, "jr runs its delay slot"

	/* bal is bgezal zero: always taken, always links */
	li	$ra, 0
	bal	br_bal_target
	nop
br_bal_after:
	li	$t4, 0
br_bal_target:
	move	$t4, $ra
	CHECK_EQ $t4, br_bal_after, "bal links"

	/* a backward branch loop runs the exact count */
	li	$t0, 10
	li	$t2, 0
1:	addiu	$t2, $t2, 3
	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	CHECK_EQ $t2, 30, "backward loop count"

	/* branch offsets reach +-128 KiB */
	li	$t3, 0
	b	br_far_fwd
	nop
br_far_back:
	li	$t3, 2
	b	br_far_done
	nop
	.space	0x1ff00
br_far_fwd:
	addiu	$t3, $t3, 1
	CHECK_EQ $t3, 1, "far forward branch"
	b	br_far_back
	nop
br_far_done:
	CHECK_EQ $t3, 2, "far backward branch"

	/* a jump crosses to a target far away in the same 256 MiB region */
	li	$t3, 0
	j	br_far_jump
	nop
br_far_jump_back:
	CHECK_EQ $t3, 5, "j to a distant target"

TEST_END

br_leaf:
	move	$t4, $ra
	jr	$ra
	addiu	$t2, $t2, 10

br_leaf_s0:
	move	$t4, $s0
	jr	$s0
	addiu	$t2, $t2, 10

	.section .text.far, "ax"
	.space	0x40000
br_far_jump:
	li	$t3, 5
	j	br_far_jump_back
	nop

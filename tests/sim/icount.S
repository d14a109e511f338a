/*
 * The emulator's instruction counter (quarn-sim --icount): RDHWR rt, $30
 * reads the number of instructions executed before it, exactly, in
 * straight code, loops (translated after their first rounds) and delay
 * slots; the time the core sleeps in wait is not counted, while Count runs
 * on through it.
 */
#include "harness.inc"

.macro ICOUNT reg
	.set	push
	.set	mips32r2
	rdhwr	\reg, $30
	.set	pop
.endm

TEST_BEGIN
	ICOUNT	$s0
	ICOUNT	$s1
	subu	$t0, $s1, $s0
	CHECK_EQ $t0, 1, "two reads in a row are one instruction apart"

	ICOUNT	$s0
	.rept	10
	addiu	$t1, $t1, 1
	.endr
	ICOUNT	$s1
	subu	$t0, $s1, $s0
	CHECK_EQ $t0, 11, "ten instructions between two reads"

	/* li, then 1000 rounds of three: 3002 with the first read */
	.rept	3
	ICOUNT	$s0
	li	$t1, 1000
1:	addiu	$t1, $t1, -1
	bnez	$t1, 1b
	nop
	ICOUNT	$s1
	subu	$t0, $s1, $s0
	CHECK_EQ $t0, 3002, "a loop of 1000 rounds of three instructions"
	.endr

	/* a read in a delay slot */
	ICOUNT	$s0
	b	2f
	ICOUNT	$s1
	nop
2:	subu	$t0, $s1, $s0
	CHECK_EQ $t0, 2, "a read in the delay slot of the branch after a read"

	/* rt = $zero: nothing is written */
	li	$t0, 0
	ICOUNT	$zero
	CHECK_EQ $zero, 0, "a read into zero leaves it zero"

	/* wait: a long sleep until the timer costs the counter a handful of
	   instructions (the interrupt's handler), while Count moves 0x100000 */
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE
	mfc0	$s2, C0_COUNT
	li	$t0, 0x100000
	addu	$t0, $s2, $t0
	mtc0	$t0, C0_COMPARE
	STATUS_SET ST_IM(7) | ST_IE
	ICOUNT	$s0
	wait
	nop
	ICOUNT	$s1
	STATUS_CLEAR ST_IE | 0xff00
	mfc0	$s3, C0_COUNT
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE
	HV_LOAD	$t0, HV_IRQ_COUNT
	CHECK_EQ $t0, 1, "the wait ended with the timer interrupt"
	subu	$t0, $s3, $s2
	srl	$t0, $t0, 20
	sltiu	$t0, $t0, 1
	CHECK_EQ $t0, 0, "Count moved on through the wait"
	subu	$t0, $s1, $s0
	sltiu	$t0, $t0, 200
	CHECK_EQ $t0, 1, "the sleep in wait is not counted"
TEST_END

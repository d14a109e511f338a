/*
 * Coprocessor 0 as the CPU probe and the timer code see it: PRId, Config
 * and Config1, Status and Cause writable bits, the count/compare timer
 * (Count at half the instruction rate, Compare match raising IP7 and a
 * Compare write clearing it), interrupts through the interrupt vector
 * (Cause.IV) and the general vector, software interrupts, interrupts held
 * off by EXL, wait until the timer, and a watch-register match.
 */
#include "harness.inc"

/* Spin up to n iterations until the irq count is not zero. Clobbers t8, t9. */
.macro WAIT_IRQ n
	li	$t9, \n
.Lwi_loop\@:
	la	$t8, harness_vars
	lw	$t8, HV_IRQ_COUNT($t8)
	bnez	$t8, .Lwi_done\@
	nop
	addiu	$t9, $t9, -1
	bnez	$t9, .Lwi_loop\@
	nop
.Lwi_done\@:
.endm

.macro CLEAR_IRQ
	la	$t8, harness_vars
	sw	$zero, HV_IRQ_COUNT($t8)
	sw	$zero, HV_IRQ_CAUSE($t8)
	li	$t9, -1
	sw	$t9, HV_IRQ_VECTOR($t8)
.endm

TEST_BEGIN
	/* identification */
	mfc0	$t0, C0_PRID
	CHECK_EQ $t0, 0x0001800a, "PRId"
	mfc0	$t0, C0_CONFIG
	srl	$t1, $t0, 31
	CHECK_EQ $t1, 1, "Config.M"
	li	$t1, 0x0000ff80
	and	$t1, $t0, $t1
	CHECK_EQ $t1, 0x00000080, "Config BE 0, AT 0, AR 0, MT 1"
	/* the kseg0 cache attribute is writable */
	mfc0	$s0, C0_CONFIG
	li	$t1, ~7
	and	$t1, $s0, $t1
	ori	$t1, $t1, 2
	mtc0	$t1, C0_CONFIG
	HAZARD
	mfc0	$t2, C0_CONFIG
	andi	$t2, $t2, 7
	CHECK_EQ $t2, 2, "Config.K0 writable"
	mtc0	$s0, C0_CONFIG
	HAZARD

	.set	push
	.set	noat
	mfc0	$t0, C0_CONFIG, 1
	.set	pop
	li	$t1, ~0x12		/* PC and EP are the implementation's */
	and	$t1, $t0, $t1
	CHECK_EQ $t1, 0x1e5b0c88, "Config1"
	srl	$t1, $t0, 25
	andi	$t1, $t1, 0x3f
	addiu	$t1, $t1, 1
	CHECK_EQ $t1, 16, "Config1: TLB entries"
	andi	$t1, $t0, 1
	CHECK_EQ $t1, 0, "Config1: no FPU"
	andi	$t1, $t0, 8
	CHECK_EQ $t1, 8, "Config1: watch registers"
	/* the cache geometry as the cache probe computes it */
	srl	$t1, $t0, 22
	andi	$t1, $t1, 7
	addiu	$t1, $t1, 1
	andi	$t1, $t1, 7
	li	$t2, 32
	sllv	$t2, $t2, $t1		/* sets */
	srl	$t1, $t0, 19
	andi	$t1, $t1, 7
	li	$t3, 2
	sllv	$t3, $t3, $t1		/* line */
	srl	$t1, $t0, 16
	andi	$t1, $t1, 7
	addiu	$t1, $t1, 1		/* ways */
	mul	$t2, $t2, $t3
	mul	$t2, $t2, $t1
	CHECK_EQ $t2, 8192, "I-cache size"
	CHECK_EQ $t3, 16, "I-cache line"
	CHECK_EQ $t1, 4, "I-cache ways"
	srl	$t1, $t0, 13
	andi	$t1, $t1, 7
	addiu	$t1, $t1, 1
	andi	$t1, $t1, 7
	li	$t2, 32
	sllv	$t2, $t2, $t1
	srl	$t1, $t0, 10
	andi	$t1, $t1, 7
	li	$t3, 2
	sllv	$t3, $t3, $t1
	srl	$t1, $t0, 7
	andi	$t1, $t1, 7
	addiu	$t1, $t1, 1
	mul	$t2, $t2, $t3
	mul	$t2, $t2, $t1
	CHECK_EQ $t2, 2048, "D-cache size"
	CHECK_EQ $t3, 16, "D-cache line"
	CHECK_EQ $t1, 2, "D-cache ways"

	/* Status: the interrupt mask bits and CU0 are read/write */
	li	$t0, ST_CU0 | 0xff00
	mtc0	$t0, C0_STATUS
	HAZARD
	mfc0	$t1, C0_STATUS
	CHECK_EQ $t1, ST_CU0 | 0xff00, "Status IM and CU0 writable"
	li	$t0, ST_CU0
	mtc0	$t0, C0_STATUS
	HAZARD
	mfc0	$t1, C0_STATUS
	CHECK_EQ $t1, ST_CU0, "Status after clearing IM"

	/* Cause: only IP1..0 and IV are written by software */
	li	$t0, 0xffffffff
	mtc0	$t0, C0_CAUSE
	HAZARD
	mfc0	$t1, C0_CAUSE
	li	$t2, 0x00800300
	and	$t1, $t1, $t2
	CHECK_EQ $t1, 0x00800300, "Cause IV, IP1, IP0 writable"
	mfc0	$t1, C0_CAUSE
	andi	$t1, $t1, 0x7c
	CHECK_EQ $t1, 0, "Cause.ExcCode not writable"
	li	$t0, CAUSE_IV
	mtc0	$t0, C0_CAUSE
	HAZARD
	mfc0	$t1, C0_CAUSE
	andi	$t1, $t1, 0x0300
	CHECK_EQ $t1, 0, "Cause IP1, IP0 cleared"

	/* Count runs at half the instruction rate: 302 instructions retire
	 * from the first read to the second, so Count moves 151 +- 1 */
	mfc0	$s0, C0_COUNT
	li	$t0, 100
1:	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	mfc0	$s1, C0_COUNT
	subu	$t1, $s1, $s0
	addiu	$t1, $t1, -150
	sltiu	$t1, $t1, 3
	CHECK_EQ $t1, 1, "Count at half the instruction rate"
	mfc0	$s0, C0_COUNT
	li	$t0, 5000
1:	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	mfc0	$s1, C0_COUNT
	subu	$t1, $s1, $s0
	addiu	$t1, $t1, -7500
	sltiu	$t1, $t1, 3
	CHECK_EQ $t1, 1, "Count over 15002 instructions"

	/* Count is writable */
	li	$t0, 0x10000000
	mtc0	$t0, C0_COUNT
	mfc0	$t1, C0_COUNT
	subu	$t1, $t1, $t0
	sltiu	$t1, $t1, 3
	CHECK_EQ $t1, 1, "Count writable"

	/* Compare match raises IP7 (with interrupts off); a Compare write clears it */
	mtc0	$zero, C0_COUNT
	li	$t0, 200
	mtc0	$t0, C0_COMPARE
	HAZARD
	mfc0	$t1, C0_CAUSE
	srl	$t1, $t1, 15
	andi	$t1, $t1, 1
	CHECK_EQ $t1, 0, "IP7 clear before the match"
	li	$t0, 2000
1:	mfc0	$t1, C0_CAUSE
	andi	$t1, $t1, 0x8000
	bnez	$t1, 2f
	nop
	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
2:	mfc0	$t2, C0_COUNT
	srl	$t1, $t1, 15
	CHECK_EQ $t1, 1, "Compare match sets IP7"
	sltiu	$t2, $t2, 200
	CHECK_EQ $t2, 0, "IP7 no earlier than Count = Compare"
	mfc0	$t1, C0_CAUSE
	srl	$t1, $t1, 15
	andi	$t1, $t1, 1
	CHECK_EQ $t1, 1, "IP7 stays set"
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE
	HAZARD
	mfc0	$t1, C0_CAUSE
	srl	$t1, $t1, 15
	andi	$t1, $t1, 1
	CHECK_EQ $t1, 0, "Compare write clears IP7"
	mfc0	$t1, C0_COMPARE
	CHECK_EQ $t1, 200, "Compare reads back"

	/* the match across the wrap of Count */
	li	$t0, 0xfffffff0
	mtc0	$t0, C0_COUNT
	li	$t0, 8
	mtc0	$t0, C0_COMPARE
	HAZARD
	li	$t0, 200
1:	mfc0	$t1, C0_CAUSE
	andi	$t1, $t1, 0x8000
	bnez	$t1, 2f
	nop
	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
2:	mfc0	$t2, C0_COUNT
	srl	$t1, $t1, 15
	CHECK_EQ $t1, 1, "Compare match after Count wraps"
	sltiu	$t2, $t2, 100
	CHECK_EQ $t2, 1, "Count wrapped to a small value"
	mtc0	$t0, C0_COMPARE

	/* writing Count moves the next match */
	li	$t0, 100000
	mtc0	$t0, C0_COMPARE
	li	$t0, 99990
	mtc0	$t0, C0_COUNT
	HAZARD
	li	$t0, 200
1:	mfc0	$t1, C0_CAUSE
	andi	$t1, $t1, 0x8000
	bnez	$t1, 2f
	nop
	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
2:	srl	$t1, $t1, 15
	CHECK_EQ $t1, 1, "Count write brings the match near"
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE

	/* the timer interrupt through the interrupt vector (Cause.IV) */
	CLEAR_IRQ
	mfc0	$t0, C0_COUNT
	addiu	$t0, $t0, 100
	mtc0	$t0, C0_COMPARE
	STATUS_SET ST_IM(7) | ST_IE
	WAIT_IRQ 1000
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_HV HV_IRQ_COUNT, 1, "timer interrupt taken once"
	CHECK_HV HV_IRQ_VECTOR, VEC_INTERRUPT, "timer interrupt at 0x200 with IV"
	HV_LOAD	$t0, HV_IRQ_CAUSE
	andi	$t1, $t0, 0x8000
	CHECK_EQ $t1, 0x8000, "timer interrupt: Cause.IP7"
	andi	$t1, $t0, 0x7c
	CHECK_EQ $t1, 0, "timer interrupt: ExcCode 0"
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE

	/* and through the general vector without IV */
	mtc0	$zero, C0_CAUSE
	CLEAR_IRQ
	mfc0	$t0, C0_COUNT
	addiu	$t0, $t0, 100
	mtc0	$t0, C0_COMPARE
	STATUS_SET ST_IM(7) | ST_IE
	WAIT_IRQ 1000
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_HV HV_IRQ_COUNT, 1, "timer interrupt without IV"
	CHECK_HV HV_IRQ_VECTOR, VEC_GENERAL, "timer interrupt at 0x180 without IV"
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE
	li	$t0, CAUSE_IV
	mtc0	$t0, C0_CAUSE

	/* a masked line does not interrupt */
	CLEAR_IRQ
	mfc0	$t0, C0_COUNT
	addiu	$t0, $t0, 50
	mtc0	$t0, C0_COMPARE
	STATUS_SET ST_IM(6) | ST_IM(2) | ST_IE
	li	$t0, 500
1:	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_HV HV_IRQ_COUNT, 0, "masked timer does not interrupt"
	mfc0	$t1, C0_CAUSE
	andi	$t1, $t1, 0x8000
	CHECK_EQ $t1, 0x8000, "masked timer still pending"
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE

	/* software interrupts 0 and 1 */
	CLEAR_IRQ
	STATUS_SET ST_IM(0) | ST_IE
	li	$t0, CAUSE_IV | 0x100
	mtc0	$t0, C0_CAUSE
	WAIT_IRQ 100
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_HV HV_IRQ_COUNT, 1, "software interrupt 0"
	HV_LOAD	$t0, HV_IRQ_CAUSE
	andi	$t0, $t0, 0xff00
	CHECK_EQ $t0, 0x100, "software interrupt 0: Cause.IP"
	CLEAR_IRQ
	STATUS_SET ST_IM(1) | ST_IE
	li	$t0, CAUSE_IV | 0x200
	mtc0	$t0, C0_CAUSE
	WAIT_IRQ 100
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_HV HV_IRQ_COUNT, 1, "software interrupt 1"
	HV_LOAD	$t0, HV_IRQ_CAUSE
	andi	$t0, $t0, 0xff00
	CHECK_EQ $t0, 0x200, "software interrupt 1: Cause.IP"

	/* EXL holds interrupts off; clearing it lets the pending one in */
	CLEAR_IRQ
	STATUS_SET ST_EXL
	STATUS_SET ST_IM(1) | ST_IE
	li	$t0, 200
1:	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	HV_LOAD	$s0, HV_IRQ_COUNT
	STATUS_CLEAR ST_EXL
	WAIT_IRQ 100
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_EQ $s0, 0, "no interrupt while EXL is set"
	CHECK_HV HV_IRQ_COUNT, 1, "interrupt once EXL is clear"
	/* ERL too */
	CLEAR_IRQ
	STATUS_SET ST_ERL
	STATUS_SET ST_IM(1) | ST_IE
	li	$t0, 200
1:	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	HV_LOAD	$s0, HV_IRQ_COUNT
	STATUS_CLEAR ST_ERL
	WAIT_IRQ 100
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_EQ $s0, 0, "no interrupt while ERL is set"
	CHECK_HV HV_IRQ_COUNT, 1, "interrupt once ERL is clear"
	li	$t0, CAUSE_IV
	mtc0	$t0, C0_CAUSE

	/* wait sleeps until the timer; the interrupt returns after it */
	CLEAR_IRQ
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE		/* no stale IP7 */
	mfc0	$s0, C0_COUNT
	li	$t0, 0x100000
	addu	$s0, $s0, $t0
	mtc0	$s0, C0_COMPARE
	STATUS_SET ST_IM(7) | ST_IE
	wait
cp0_after_wait:
	nop
	STATUS_CLEAR ST_IE | 0xff00
	mfc0	$s1, C0_COUNT
	CHECK_HV HV_IRQ_COUNT, 1, "wait ends with the timer interrupt"
	CHECK_HV HV_IRQ_EPC, cp0_after_wait, "wait: EPC after the wait"
	subu	$t0, $s1, $s0
	srl	$t0, $t0, 31
	CHECK_EQ $t0, 0, "wait: Count has reached Compare"
	subu	$t0, $s1, $s0
	sltiu	$t0, $t0, 1000
	CHECK_EQ $t0, 1, "wait: Count just past Compare"
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE

	/*
	 * An interrupt may land on any instruction, delay slots included.
	 * Through a chain of taken branches, each with a counting slot, and
	 * for timer phases of 3 to 40 counts: when BD is set EPC must hold a
	 * branch, when it is clear the instruction before EPC must not be one
	 * (EPC never names a slot), and the chain must count exactly.
	 */
	li	$s5, 0			/* failed phases */
	li	$s6, 3			/* phase (a Compare that Count may already
					 * have reached when written is no match) */
cp0_chain_phase:
	CLEAR_IRQ
	li	$s0, 0
	li	$s1, 20
	mfc0	$t0, C0_COUNT
	addu	$t0, $t0, $s6
	mtc0	$t0, C0_COMPARE
	STATUS_SET ST_IM(7) | ST_IE
cp0_chain:
	beq	$zero, $zero, 1f
	addiu	$s0, $s0, 1
1:	beq	$zero, $zero, 1f
	addiu	$s0, $s0, 1
1:	bne	$s1, $zero, 1f
	addiu	$s0, $s0, 1
1:	beq	$zero, $zero, 1f
	addiu	$s0, $s0, 1
1:	bne	$s1, $zero, 1f
	addiu	$s0, $s0, 1
1:	beq	$zero, $zero, 1f
	addiu	$s0, $s0, 1
1:	beq	$zero, $zero, 1f
	addiu	$s0, $s0, 1
1:	beq	$zero, $zero, 1f
	addiu	$s0, $s0, 1
1:	addiu	$s1, $s1, -1
	bne	$s1, $zero, cp0_chain
	nop
	STATUS_CLEAR ST_IE | 0xff00
	mfc0	$t0, C0_COMPARE
	mtc0	$t0, C0_COMPARE
	/* keep what each phase saw, printed when a phase fails */
	la	$t7, cp0_chain_log
	sll	$t6, $s6, 4
	addu	$t7, $t7, $t6
	HV_LOAD	$t0, HV_IRQ_EPC
	sw	$t0, -16($t7)
	HV_LOAD	$t0, HV_IRQ_CAUSE
	sw	$t0, -12($t7)
	HV_LOAD	$t0, HV_IRQ_COUNT
	sw	$t0, -8($t7)
	sw	$s0, -4($t7)
	HV_LOAD	$t0, HV_IRQ_EPC
	HV_LOAD	$t1, HV_IRQ_CAUSE
	srl	$t1, $t1, 31
	beqz	$t1, 2f
	lw	$t2, 0($t0)		/* BD: EPC holds the branch */
	srl	$t2, $t2, 26
	addiu	$t2, $t2, -4
	b	3f
	sltiu	$t2, $t2, 2		/* beq or bne: fine */
2:	lw	$t2, -4($t0)		/* no BD: the one before is no branch */
	srl	$t2, $t2, 26
	addiu	$t2, $t2, -4
	sltiu	$t2, $t2, 2
	xori	$t2, $t2, 1
3:	xori	$t2, $t2, 1
	addu	$s5, $s5, $t2
	HV_LOAD	$t0, HV_IRQ_COUNT
	xori	$t0, $t0, 1
	sltu	$t0, $zero, $t0
	addu	$s5, $s5, $t0
	xori	$t0, $s0, 160
	sltu	$t0, $zero, $t0
	addu	$s5, $s5, $t0
	addiu	$s6, $s6, 1
	sltiu	$t0, $s6, 41
	bnez	$t0, cp0_chain_phase
	nop
	CHECK_EQ $s5, 0, "interrupts in delay slots: failed phases"
	beqz	$s5, 4f
	nop
	/* show what every phase saw: EPC, Cause, interrupts, slot count */
	PRINT	"phase EPC Cause irqs count:\n"
	la	$s0, cp0_chain_log + 2 * 16
	li	$s1, 38
1:	li	$s2, 4
2:	lw	$a0, 0($s0)
	jal	harness_puthex
	addiu	$s0, $s0, 4
	PRINT	" "
	addiu	$s2, $s2, -1
	bnez	$s2, 2b
	nop
	PRINT	"\n"
	addiu	$s1, $s1, -1
	bnez	$s1, 1b
	nop
4:

	/* a branch to itself with interrupts on is an idle loop, not a halt:
	 * the timer ends it (the hook resumes after the loop) */
	CLEAR_IRQ
	la	$t8, harness_vars
	la	$t9, cp0_idle_hook
	sw	$t9, HV_EXC_HOOK($t8)
	mfc0	$t0, C0_COUNT
	addiu	$t0, $t0, 2000
	mtc0	$t0, C0_COMPARE
	STATUS_SET ST_IM(7) | ST_IE
cp0_idle:
	b	cp0_idle
	nop
cp0_idle_out:
	la	$t8, harness_vars
	sw	$zero, HV_EXC_HOOK($t8)
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_HV HV_IRQ_COUNT, 1, "idle loop ended by the timer"

	/* watch registers: one pair, matching a doubleword by virtual address */
	la	$t0, cp0_watched
	li	$t4, 0x5555
	sw	$t4, 0($t0)
	sw	$t4, 4($t0)
	ori	$t1, $t0, 1		/* W */
	mtc0	$t1, C0_WATCHLO
	li	$t2, 0x40000000		/* G: any ASID */
	mtc0	$t2, C0_WATCHHI
	HAZARD
	mfc0	$t3, C0_WATCHLO
	xor	$t3, $t3, $t1
	CHECK_EQ $t3, 0, "WatchLo reads back"
	mfc0	$t3, C0_WATCHHI
	li	$t4, 0x40000000
	and	$t3, $t3, $t4
	CHECK_EQ $t3, 0x40000000, "WatchHi.G reads back"
	CLEAR_EXC
	la	$t0, cp0_watched
	lw	$t4, 0($t0)
	sw	$t4, 8($t0)
	CHECK_NO_EXC "load, and a store to the next doubleword, do not match W"
	li	$t4, 0x6666
	EXPECT_EXC cp0_watch1_resume
cp0_watch1_insn:
	sw	$t4, 4($t0)
	nop
cp0_watch1_resume:
	CHECK_EXC EXC_WATCH, "store matches the watch"
	CHECK_HV HV_EXC_EPC, cp0_watch1_insn, "store matches the watch: EPC"
	lw	$t4, 4($t0)
	CHECK_EQ $t4, 0x5555, "watched store not performed"
	ori	$t1, $t0, 2		/* R */
	mtc0	$t1, C0_WATCHLO
	HAZARD
	EXPECT_EXC cp0_watch2_resume
cp0_watch2_insn:
	lbu	$t4, 7($t0)
	nop
cp0_watch2_resume:
	CHECK_EXC EXC_WATCH, "load matches the watch"
	CHECK_HV HV_EXC_EPC, cp0_watch2_insn, "load matches the watch: EPC"
	mtc0	$zero, C0_WATCHLO
	HAZARD
	CLEAR_EXC
	lw	$t4, 0($t0)
	sw	$t4, 0($t0)
	CHECK_NO_EXC "watch off"

TEST_END

/* Ends the idle loop: counts the interrupt, acknowledges the timer and
 * resumes after the loop with interrupts off. */
cp0_idle_hook:
	lw	$k1, HV_IRQ_COUNT($k0)
	addiu	$k1, $k1, 1
	sw	$k1, HV_IRQ_COUNT($k0)
	mfc0	$k1, C0_COMPARE
	mtc0	$k1, C0_COMPARE
	la	$k1, cp0_idle_out
	mtc0	$k1, C0_EPC
	mfc0	$k1, C0_STATUS
	ori	$k1, $k1, ST_IE
	xori	$k1, $k1, ST_IE
	mtc0	$k1, C0_STATUS
	HAZARD
	eret
	nop

	.data
	.align	4
cp0_chain_log:
	.space	40 * 16
cp0_watched:
	.space	32

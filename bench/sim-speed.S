/*
 * Emulator speed benchmark: a long loop of ordinary instructions (ALU,
 * loads and stores, a data-dependent branch) for a known number of
 * iterations, then a reset. By default the loop runs in user mode from a
 * TLB-mapped code page on a TLB-mapped data page, as user programs do;
 * built with -DBENCH_KSEG0 it runs in kernel mode from kseg0.
 */
#include "harness.inc"

#ifndef ITERATIONS
#define ITERATIONS	48000000
#endif
/* 21 or 22 instructions an iteration */
#define UVA_CODE	0x00400000
#define UVA_DATA	0x00402000
#define PA_DATA		0x01000000

/* The loop; a0 = data, t0 = iterations; leaves the iteration count in s3. */
.macro BENCH_LOOP
	li	$s3, 0
	li	$s4, 0
	li	$t2, 0x9e3779b9
	li	$v1, 0
	sw	$t2, 0($a0)
	sw	$zero, 8($a0)
1:	lw	$t1, 0($a0)
	addu	$t2, $t2, $t1
	xor	$t3, $t2, $t0
	sll	$t4, $t3, 3
	srl	$t5, $t4, 2
	sw	$t5, 4($a0)
	lw	$t6, 8($a0)
	subu	$t7, $t6, $t5
	andi	$t7, $t7, 0xff
	or	$s1, $s1, $t7
	sltiu	$s2, $t7, 0x80
	beq	$s2, $zero, 2f
	addiu	$s3, $s3, 1
	addiu	$s4, $s4, 1
2:	sw	$s3, 12($a0)
	lbu	$v0, 13($a0)
	addu	$v1, $v1, $v0
	sh	$v1, 16($a0)
	sw	$t7, 8($a0)
	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
.endm

#ifndef BENCH_KSEG0
	.section .user_text, "ax"
user_base:
	BENCH_LOOP
	syscall
	nop
	.text
#endif

TEST_BEGIN
#ifdef BENCH_KSEG0
	la	$a0, bench_data
	li	$t0, ITERATIONS
	BENCH_LOOP
#else
	/* every TLB entry at its own kseg0 VPN2 (never matches), then the
	 * code pair and the data pair */
	TLB_CLEAR_ALL

	la	$t0, user_base
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	srl	$t0, $t0, 12
	sll	$t0, $t0, 6
	ori	$t1, $t0, 0x18 | 0x02		/* cacheable, valid */
	addiu	$t2, $t1, 1 << 6
	mtc0	$zero, C0_INDEX
	li	$t0, UVA_CODE | 1
	mtc0	$t0, C0_ENTRYHI
	mtc0	$t1, C0_ENTRYLO0
	mtc0	$t2, C0_ENTRYLO1
	HAZARD
	tlbwi
	li	$t0, 1
	mtc0	$t0, C0_INDEX
	li	$t0, UVA_DATA | 1
	mtc0	$t0, C0_ENTRYHI
	li	$t1, ((PA_DATA >> 12) << 6) | 0x18 | 0x04 | 0x02
	mtc0	$t1, C0_ENTRYLO0
	mtc0	$zero, C0_ENTRYLO1
	HAZARD
	tlbwi
	li	$t0, 1				/* ASID 1 */
	mtc0	$t0, C0_ENTRYHI
	HAZARD

	li	$a0, UVA_DATA
	li	$t0, ITERATIONS
	RUN_USER UVA_CODE, bench_user_done
bench_user_done:
	CHECK_EXC EXC_SYS, "user loop ends in syscall"
#endif
	CHECK_EQ $s3, ITERATIONS, "loop iterations"
TEST_END

	.data
	.align	4
bench_data:
	.space	64

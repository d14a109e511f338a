/*
 * Loads and stores: widths and sign extension (little-endian byte order),
 * the partial-word loads and stores in each alignment, misaligned accesses
 * (address errors with BadVAddr, nothing written), ll/sc, bus errors on
 * physical addresses without RAM or device, the kseg0/kseg1 aliases, and
 * the hint instructions (sync, pref, cache) that must not fault.
 */
#include "harness.inc"

/* rt := init; op rt, off(buf) on buf = 11 22 33 44; rt must be expect */
.macro TPL op, off, init, expect
	la	$t0, buf
	li	$t1, 0x44332211
	sw	$t1, 0($t0)
	li	$t2, \init
	\op	$t2, \off($t0)
	CHECK_EQ $t2, \expect, "\op at +\off"
.endm

/* buf word := 0x44332211; op rt (0xAABBCCDD), off(buf); the word must read expect */
.macro TPS op, off, expect
	la	$t0, buf
	li	$t1, 0x44332211
	sw	$t1, 0($t0)
	li	$t2, 0xaabbccdd
	\op	$t2, \off($t0)
	lw	$t3, 0($t0)
	CHECK_EQ $t3, \expect, "\op at +\off"
.endm

/* A misaligned load: AdEL, BadVAddr = the address, rt unchanged. */
.macro TMISL op, off
	la	$t0, buf
	li	$t2, 0x5a5a5a5a
	EXPECT_EXC .Lmisl_resume\@
.Lmisl_insn\@:
	\op	$t2, \off($t0)
	nop
.Lmisl_resume\@:
	CHECK_EXC EXC_ADEL, "\op +\off"
	CHECK_HV HV_EXC_EPC, .Lmisl_insn\@, "\op +\off: EPC"
	la	$t0, buf + \off
	HV_LOAD	$t1, HV_EXC_BADVADDR
	CHECK_EQ $t1, buf + \off, "\op +\off: BadVAddr"
	CHECK_EQ $t2, 0x5a5a5a5a, "\op +\off: rt unchanged"
.endm

/* A misaligned store: AdES, BadVAddr = the address, memory unchanged. */
.macro TMISS op, off
	la	$t0, buf
	li	$t1, 0x01020304
	sw	$t1, 0($t0)
	sw	$t1, 4($t0)
	li	$t2, 0xffffffff
	EXPECT_EXC .Lmiss_resume\@
.Lmiss_insn\@:
	\op	$t2, \off($t0)
	nop
.Lmiss_resume\@:
	CHECK_EXC EXC_ADES, "\op +\off"
	CHECK_HV HV_EXC_EPC, .Lmiss_insn\@, "\op +\off: EPC"
	CHECK_HV HV_EXC_BADVADDR, buf + \off, "\op +\off: BadVAddr"
	la	$t0, buf
	lw	$t1, 0($t0)
	CHECK_EQ $t1, 0x01020304, "\op +\off: word 0 unchanged"
	lw	$t1, 4($t0)
	CHECK_EQ $t1, 0x01020304, "\op +\off: word 1 unchanged"
.endm

/* A data access to addr raises a bus error (DBE) at the instruction. */
.macro TBUS op, addr
	li	$t0, \addr
	li	$t2, 0x77777777
	EXPECT_EXC .Lbus_resume\@
.Lbus_insn\@:
	\op	$t2, 0($t0)
	nop
.Lbus_resume\@:
	CHECK_EXC EXC_DBE, "\op \addr"
	CHECK_HV HV_EXC_EPC, .Lbus_insn\@, "\op \addr: EPC"
	CHECK_BD 0, "\op \addr: BD"
.endm

TEST_BEGIN
	/* widths and sign extension */
	la	$t0, buf
	li	$t1, 0x84838281
	sw	$t1, 0($t0)
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x84838281, "sw/lw"
	lb	$t2, 0($t0)
	CHECK_EQ $t2, 0xffffff81, "lb +0 sign-extends"
	lb	$t2, 3($t0)
	CHECK_EQ $t2, 0xffffff84, "lb +3"
	lbu	$t2, 1($t0)
	CHECK_EQ $t2, 0x82, "lbu +1"
	lbu	$t2, 3($t0)
	CHECK_EQ $t2, 0x84, "lbu +3"
	lh	$t2, 0($t0)
	CHECK_EQ $t2, 0xffff8281, "lh +0 sign-extends"
	lh	$t2, 2($t0)
	CHECK_EQ $t2, 0xffff8483, "lh +2"
	lhu	$t2, 2($t0)
	CHECK_EQ $t2, 0x8483, "lhu +2"
	li	$t1, 0x7f017f02
	sw	$t1, 0($t0)
	lb	$t2, 1($t0)
	CHECK_EQ $t2, 0x7f, "lb positive"
	lh	$t2, 2($t0)
	CHECK_EQ $t2, 0x7f01, "lh positive"

	/* byte and halfword stores merge into the word */
	li	$t1, 0
	sw	$t1, 0($t0)
	li	$t1, 0x123456aa
	sb	$t1, 0($t0)
	li	$t1, 0xbb
	sb	$t1, 2($t0)
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x00bb00aa, "sb +0, +2"
	li	$t1, 0xffffccdd
	sh	$t1, 2($t0)
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0xccdd00aa, "sh +2"
	li	$t1, 0x9988
	sh	$t1, 0($t0)
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0xccdd9988, "sh +0"
	li	$t1, 0xee
	sb	$t1, 3($t0)
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0xeedd9988, "sb +3"

	/* negative and large displacements */
	la	$t0, buf + 16
	li	$t1, 0x0badf00d
	sw	$t1, -4($t0)
	la	$t3, buf
	lw	$t2, 12($t3)
	CHECK_EQ $t2, 0x0badf00d, "sw -4(base)"
	la	$t0, buf - 0x7ff0
	lw	$t2, 0x7ffc($t0)
	CHECK_EQ $t2, 0x0badf00d, "lw 0x7ffc(base)"
	la	$t0, buf + 0x8000
	lw	$t2, -0x7ff4($t0)
	CHECK_EQ $t2, 0x0badf00d, "lw -0x7ff4(base)"

	/* loads are interlocked: the next instruction sees the value */
	la	$t0, buf
	li	$t1, 21
	sw	$t1, 0($t0)
	li	$t2, 0
	lw	$t2, 0($t0)
	addu	$t3, $t2, $t2
	CHECK_EQ $t3, 42, "no load delay slot"

	/* a load into zero is discarded */
	li	$t1, 0x55
	sw	$t1, 0($t0)
	lw	$zero, 0($t0)
	move	$t2, $zero
	CHECK_EQ $t2, 0, "lw into zero"

	/* lwl/lwr/swl/swr, little-endian, every alignment */
	TPL	lwl, 0, 0xaabbccdd, 0x11bbccdd
	TPL	lwl, 1, 0xaabbccdd, 0x2211ccdd
	TPL	lwl, 2, 0xaabbccdd, 0x332211dd
	TPL	lwl, 3, 0xaabbccdd, 0x44332211
	TPL	lwr, 0, 0xaabbccdd, 0x44332211
	TPL	lwr, 1, 0xaabbccdd, 0xaa443322
	TPL	lwr, 2, 0xaabbccdd, 0xaabb4433
	TPL	lwr, 3, 0xaabbccdd, 0xaabbcc44
	TPS	swl, 0, 0x443322aa
	TPS	swl, 1, 0x4433aabb
	TPS	swl, 2, 0x44aabbcc
	TPS	swl, 3, 0xaabbccdd
	TPS	swr, 0, 0xaabbccdd
	TPS	swr, 1, 0xbbccdd11
	TPS	swr, 2, 0xccdd2211
	TPS	swr, 3, 0xdd332211

	/* the lwr/lwl pair loads an unaligned word, swr/swl stores one */
	la	$t0, buf
	li	$t1, 0x03020100
	sw	$t1, 0($t0)
	li	$t1, 0x07060504
	sw	$t1, 4($t0)
	lwr	$t2, 1($t0)
	lwl	$t2, 4($t0)
	CHECK_EQ $t2, 0x04030201, "unaligned load at +1"
	lwr	$t2, 2($t0)
	lwl	$t2, 5($t0)
	CHECK_EQ $t2, 0x05040302, "unaligned load at +2"
	lwr	$t2, 3($t0)
	lwl	$t2, 6($t0)
	CHECK_EQ $t2, 0x06050403, "unaligned load at +3"
	li	$t1, 0xddccbbaa
	swr	$t1, 3($t0)
	swl	$t1, 6($t0)
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0xaa020100, "unaligned store at +3: word 0"
	lw	$t2, 4($t0)
	CHECK_EQ $t2, 0x07ddccbb, "unaligned store at +3: word 1"
	li	$t1, 0x44332211
	swr	$t1, 1($t0)
	swl	$t1, 4($t0)
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x33221100, "unaligned store at +1: word 0"
	lw	$t2, 4($t0)
	CHECK_EQ $t2, 0x07ddcc44, "unaligned store at +1: word 1"

	/* misaligned accesses */
	TMISL	lw, 1
	TMISL	lw, 2
	TMISL	lw, 3
	TMISL	lh, 1
	TMISL	lh, 3
	TMISL	lhu, 1
	TMISL	ll, 2
	TMISS	sw, 1
	TMISS	sw, 2
	TMISS	sw, 3
	TMISS	sh, 1
	TMISS	sh, 3
	TMISS	sc, 1

	/* ll/sc: a plain pair succeeds */
	la	$t0, buf
	li	$t1, 100
	sw	$t1, 0($t0)
	ll	$t2, 0($t0)
	addiu	$t3, $t2, 1
	sc	$t3, 0($t0)
	CHECK_EQ $t2, 100, "ll reads the word"
	CHECK_EQ $t3, 1, "sc succeeds"
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 101, "sc stored"

	/* an exception and its eret between ll and sc make sc fail */
	CLEAR_EXC
	ll	$t2, 0($t0)
	addiu	$t3, $t2, 1
	syscall
	sc	$t3, 0($t0)
	CHECK_EQ $t3, 0, "sc after eret fails"
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 101, "failed sc stores nothing"
	CHECK_EXC EXC_SYS, "syscall between ll and sc"

	/* and a retry after the failure succeeds */
	ll	$t2, 0($t0)
	addiu	$t3, $t2, 1
	sc	$t3, 0($t0)
	CHECK_EQ $t3, 1, "sc retry succeeds"
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 102, "sc retry stored"

	/* an sc with no ll before it since the last eret fails */
	CLEAR_EXC
	syscall
	li	$t3, 7
	sc	$t3, 0($t0)
	CHECK_EQ $t3, 0, "sc without ll fails"
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 102, "sc without ll stores nothing"

	/* ll/sc through the uncached alias too */
	la	$t0, buf
	cache	0x15, 0($t0)
	sync
	li	$t1, 0x20000000
	or	$t0, $t0, $t1		/* kseg0 -> kseg1 */
	ll	$t2, 0($t0)
	addiu	$t3, $t2, 1
	sc	$t3, 0($t0)
	CHECK_EQ $t3, 1, "uncached sc succeeds"
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 103, "uncached sc stored"

	/* kseg0 and kseg1 reach the same RAM */
	la	$t0, buf
	li	$t1, 0xc0ffee11
	sw	$t1, 8($t0)
	cache	0x15, 8($t0)
	sync
	li	$t1, 0x20000000
	or	$t3, $t0, $t1
	lw	$t2, 8($t3)
	CHECK_EQ $t2, 0xc0ffee11, "kseg1 alias of kseg0"
	li	$t1, 0x600dcafe
	sw	$t1, 8($t3)
	cache	0x11, 8($t0)		/* hit invalidate D: drop any stale line */
	lw	$t2, 8($t0)
	CHECK_EQ $t2, 0x600dcafe, "kseg0 sees a kseg1 store"

	/* the last word of the 32 MiB of RAM is there */
	CLEAR_EXC
	li	$t0, 0xA1FFFFFC
	li	$t1, 0x13131313
	sw	$t1, 0($t0)
	lw	$t2, 0($t0)
	CHECK_NO_EXC "last word of RAM"
	CHECK_EQ $t2, 0x13131313, "last word of RAM holds data"

	/* bus errors: nothing is behind these physical addresses */
	TBUS	lw, 0xB0000000
	TBUS	lbu, 0xB0000001
	TBUS	lh, 0x90000002
	TBUS	sw, 0xB0000000
	TBUS	sb, 0xB0000003
	TBUS	lw, 0xA2000000
	TBUS	sw, 0x82000000

	/* an instruction fetch from there is a bus error on fetch, at it */
	li	$t0, 0xB0000000
	EXPECT_EXC mem_ibe_resume
	jr	$t0
	nop
mem_ibe_resume:
	CHECK_EXC EXC_IBE, "fetch from 0xB0000000"
	CHECK_HV HV_EXC_EPC, 0xB0000000, "fetch from 0xB0000000: EPC"

	/* code written at run time runs once the caches have been told, and
	 * runs again as rewritten (no stale copy of the old instructions) */
	la	$t0, mem_code
	li	$t1, 0x24020001		/* addiu v0, zero, 1 */
	sw	$t1, 0($t0)
	li	$t1, 0x03e00008		/* jr ra */
	sw	$t1, 4($t0)
	sw	$zero, 8($t0)		/* nop */
	cache	0x15, 0($t0)
	sync
	cache	0x10, 0($t0)
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 1, "code written at run time"
	li	$t1, 0x24020002
	sw	$t1, 0($t0)
	cache	0x15, 0($t0)
	sync
	cache	0x10, 0($t0)
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 2, "code rewritten after it ran"
	/* rewritten through kseg1, fetched through kseg0 and kseg1 */
	li	$t1, 0x20000000
	or	$t2, $t0, $t1
	li	$t1, 0x24020003
	sw	$t1, 0($t2)
	cache	0x11, 0($t0)
	cache	0x10, 0($t0)
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 3, "code rewritten through kseg1"
	li	$v0, 0
	jalr	$t2
	nop
	CHECK_EQ $v0, 3, "code run from kseg1"
	/* a routine of the image itself runs from its kseg1 alias */
	la	$t0, mem_leaf
	li	$t1, 0x20000000
	or	$t0, $t0, $t1
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 0x1234, "image code from kseg1"

	/* hints never fault, even on addresses without memory */
	CLEAR_EXC
	la	$t0, buf
	sync
	pref	0, 0($t0)
	pref	1, 64($t0)
	li	$t1, 0xB0000000
	pref	0, 0($t1)
	cache	0x15, 0($t0)
	cache	0x11, 32($t0)
	cache	0x10, 0($t0)
	cache	0x01, 0($t0)		/* index write-back-invalidate D */
	cache	0x00, 0($t0)		/* index invalidate I */
	CHECK_NO_EXC "sync, pref and cache"

TEST_END

mem_leaf:
	jr	$ra
	li	$v0, 0x1234

	.data
	.align	4
mem_code:
	.space	16
	.align	4
	.align	4
	.space	32
buf:
	.space	64

/*
 * Synchronous exceptions and the return from them: syscall and break,
 * every trap instruction taken and not taken, overflow of add/addi/sub
 * (the destination keeps its value), exceptions in a delay slot (BD, EPC
 * at the branch, the branch re-executed after eret), an exception while
 * EXL is already set (EPC kept), eret through ErrorEPC, misaligned fetch,
 * reserved instructions (release-2 encodings included) and the
 * coprocessor-unusable exception with the unit in Cause.CE.
 */
#include "harness.inc"

/* TRAP insn, operands, a, b, taken: t0 = a, t1 = b */
.macro TRAP insn, ops, a, b, taken, name
	li	$t0, \a
	li	$t1, \b
	EXPECT_EXC .Ltrap_resume\@
.Ltrap_insn\@:
	\insn	\ops
	nop
.Ltrap_resume\@:
	HV_LOAD	$t9, HV_EXC_COUNT
	CHECK_EQ $t9, \taken, "\name: trapped"
	.if \taken
	CHECK_EXC EXC_TR, "\name"
	CHECK_HV HV_EXC_EPC, .Ltrap_insn\@, "\name: EPC"
	.endif
	CLEAR_EXC
.endm

/* OVF insn, operands, a, b: t0 = a, t1 = b; insn overflows into t2 */
.macro OVF insn, ops, a, b, name
	li	$t0, \a
	li	$t1, \b
	li	$t2, 0x0d0d0d0d
	EXPECT_EXC .Lovf_resume\@
.Lovf_insn\@:
	\insn	\ops
	nop
.Lovf_resume\@:
	CHECK_EXC EXC_OV, "\name"
	CHECK_HV HV_EXC_EPC, .Lovf_insn\@, "\name: EPC"
	CHECK_EQ $t2, 0x0d0d0d0d, "\name: destination unchanged"
.endm

/* RESERVED "insn", "name": insn (assembled as release 2) raises RI; t2,
 * the destination of every such insn here, keeps its value */
.macro RESERVED insn, name
	li	$t2, 0x0e0e0e0e
	.set	push
	.set	noat
	li	$at, 0x0f0f0f0f
	.set	pop
	EXPECT_EXC .Lri_resume\@
.Lri_insn\@:
	.set	push
	.set	mips32r2
	.set	noat
	\insn
	.set	pop
	nop
.Lri_resume\@:
	CHECK_EXC EXC_RI, "\name"
	CHECK_HV HV_EXC_EPC, .Lri_insn\@, "\name: EPC"
	CHECK_EQ $t2, 0x0e0e0e0e, "\name: destination unchanged"
.endm

/* CPU_UNUSABLE word, unit: the raw instruction raises CpU with CE = unit */
.macro CPU_UNUSABLE word, unit, name
	la	$t0, exc_scratch
	EXPECT_EXC .Lcpu_resume\@
.Lcpu_insn\@:
	.word	\word
	nop
.Lcpu_resume\@:
	CHECK_EXC EXC_CPU, "\name"
	CHECK_HV HV_EXC_EPC, .Lcpu_insn\@, "\name: EPC"
	HV_LOAD	$t9, HV_EXC_CAUSE
	srl	$t9, $t9, 28
	andi	$t9, $t9, 3
	CHECK_EQ $t9, \unit, "\name: CE"
.endm

TEST_BEGIN
	/* syscall: code 8, EPC at the instruction, EXL set while handling */
	EXPECT_EXC exc_sys_resume
exc_sys_insn:
	syscall
	nop
exc_sys_resume:
	CHECK_EXC EXC_SYS, "syscall"
	CHECK_HV HV_EXC_EPC, exc_sys_insn, "syscall: EPC"
	CHECK_BD 0, "syscall: BD"
	HV_LOAD	$t0, HV_EXC_STATUS
	andi	$t0, $t0, ST_EXL
	CHECK_EQ $t0, ST_EXL, "syscall: EXL set in the handler"
	HV_LOAD	$t0, HV_EXC_VECTOR
	CHECK_EQ $t0, VEC_GENERAL, "syscall: general vector"
	mfc0	$t0, C0_STATUS
	andi	$t0, $t0, ST_EXL
	CHECK_EQ $t0, 0, "eret clears EXL"

	/* syscall with a code field, and break */
	EXPECT_EXC exc_sys2_resume
	syscall	0x12345
	nop
exc_sys2_resume:
	CHECK_EXC EXC_SYS, "syscall 0x12345"
	EXPECT_EXC exc_bp_resume
exc_bp_insn:
	break	7
	nop
exc_bp_resume:
	CHECK_EXC EXC_BP, "break"
	CHECK_HV HV_EXC_EPC, exc_bp_insn, "break: EPC"

	/* a resume at EPC + 4 (the handler's default) runs on after syscall */
	CLEAR_EXC
	li	$t0, 1
	syscall
	addiu	$t0, $t0, 1
	CHECK_EQ $t0, 2, "execution continues after syscall"
	CHECK_EXC EXC_SYS, "unarmed syscall"

	/* traps, register forms */
	TRAP	teq, "$t0, $t1", 3, 3, 1, "teq equal"
	TRAP	teq, "$t0, $t1", 3, 4, 0, "teq unequal"
	TRAP	tne, "$t0, $t1", 3, 4, 1, "tne unequal"
	TRAP	tne, "$t0, $t1", 3, 3, 0, "tne equal"
	TRAP	tge, "$t0, $t1", 3, 3, 1, "tge equal"
	TRAP	tge, "$t0, $t1", -1, 1, 0, "tge -1, 1"
	TRAP	tge, "$t0, $t1", 1, -1, 1, "tge 1, -1"
	TRAP	tgeu, "$t0, $t1", -1, 1, 1, "tgeu -1, 1"
	TRAP	tgeu, "$t0, $t1", 1, -1, 0, "tgeu 1, -1"
	TRAP	tgeu, "$t0, $t1", 5, 5, 1, "tgeu equal"
	TRAP	tlt, "$t0, $t1", -1, 1, 1, "tlt -1, 1"
	TRAP	tlt, "$t0, $t1", 1, -1, 0, "tlt 1, -1"
	TRAP	tlt, "$t0, $t1", 2, 2, 0, "tlt equal"
	TRAP	tltu, "$t0, $t1", 1, -1, 1, "tltu 1, -1"
	TRAP	tltu, "$t0, $t1", -1, 1, 0, "tltu -1, 1"
	TRAP	tltu, "$t0, $t1", 2, 2, 0, "tltu equal"
	TRAP	teq, "$t0, $t1, 0x3ff", 9, 9, 1, "teq with code"

	/* traps, immediate forms (the immediate is sign-extended; the
	 * unsigned forms compare the extended value unsigned) */
	TRAP	teqi, "$t0, 5", 5, 0, 1, "teqi equal"
	TRAP	teqi, "$t0, -1", -1, 0, 1, "teqi -1"
	TRAP	teqi, "$t0, 5", 6, 0, 0, "teqi unequal"
	TRAP	tnei, "$t0, 5", 6, 0, 1, "tnei unequal"
	TRAP	tnei, "$t0, 5", 5, 0, 0, "tnei equal"
	TRAP	tgei, "$t0, -2", -1, 0, 1, "tgei -1, -2"
	TRAP	tgei, "$t0, 0", -1, 0, 0, "tgei -1, 0"
	TRAP	tgei, "$t0, 7", 7, 0, 1, "tgei equal"
	TRAP	tgeiu, "$t0, -2", -1, 0, 1, "tgeiu 0xffffffff, -2"
	TRAP	tgeiu, "$t0, -2", 5, 0, 0, "tgeiu 5, -2"
	TRAP	tgeiu, "$t0, 0", 0, 0, 1, "tgeiu 0, 0"
	TRAP	tlti, "$t0, 0", -1, 0, 1, "tlti -1, 0"
	TRAP	tlti, "$t0, -1", 0, 0, 0, "tlti 0, -1"
	TRAP	tlti, "$t0, 3", 3, 0, 0, "tlti equal"
	TRAP	tltiu, "$t0, -1", 5, 0, 1, "tltiu 5, -1"
	TRAP	tltiu, "$t0, 1", -1, 0, 0, "tltiu 0xffffffff, 1"
	TRAP	tltiu, "$t0, 1", 0, 0, 1, "tltiu 0, 1"

	/* arithmetic overflow leaves the destination alone */
	OVF	add, "$t2, $t0, $t1", 0x7fffffff, 1, "add max + 1"
	OVF	add, "$t2, $t0, $t1", 0x80000000, -1, "add min - 1"
	OVF	add, "$t2, $t0, $t1", 0x40000000, 0x40000000, "add 2^30 + 2^30"
	OVF	addi, "$t2, $t0, 1", 0x7fffffff, 0, "addi max + 1"
	OVF	addi, "$t2, $t0, -1", 0x80000000, 0, "addi min - 1"
	OVF	addi, "$t2, $t0, 0x7fff", 0x7fffff00, 0, "addi near max"
	OVF	sub, "$t2, $t0, $t1", 0x80000000, 1, "sub min - 1"
	OVF	sub, "$t2, $t0, $t1", 0x7fffffff, -1, "sub max - -1"
	OVF	sub, "$t2, $t0, $t1", 0, 0x80000000, "sub 0 - min"
	/* a trapping add whose destination is its own source keeps it */
	li	$t0, 0x7fffffff
	EXPECT_EXC exc_ovf_self_resume
	add	$t0, $t0, $t0
	nop
exc_ovf_self_resume:
	CHECK_EXC EXC_OV, "add rd = rs overflow"
	CHECK_EQ $t0, 0x7fffffff, "add rd = rs overflow: unchanged"
	/* the trap comes even when the destination is zero */
	li	$t0, 0x7fffffff
	EXPECT_EXC exc_ovf_zero_resume
	add	$zero, $t0, $t0
	nop
exc_ovf_zero_resume:
	CHECK_EXC EXC_OV, "add into zero overflows"

	/* the edges that do not overflow */
	CLEAR_EXC
	li	$t0, 0x7fffffff
	li	$t1, 0x80000000
	add	$t2, $t0, $t1
	addi	$t3, $t1, 0x7fff
	sub	$t4, $t1, $t1
	CHECK_NO_EXC "add/addi/sub without overflow"
	CHECK_EQ $t2, 0xffffffff, "add max + min"
	CHECK_EQ $t3, 0x80007fff, "addi min + 0x7fff"
	CHECK_EQ $t4, 0, "sub min - min"

	/* an exception in the delay slot of a taken branch */
	EXPECT_EXC exc_bd1_resume
exc_bd1_branch:
	beq	$zero, $zero, exc_bd1_resume
	syscall
	nop
exc_bd1_resume:
	CHECK_EXC EXC_SYS, "syscall in a delay slot"
	CHECK_BD 1, "syscall in a delay slot: BD"
	CHECK_HV HV_EXC_EPC, exc_bd1_branch, "syscall in a delay slot: EPC"

	/* ... of a branch not taken */
	EXPECT_EXC exc_bd2_resume
exc_bd2_branch:
	bne	$zero, $zero, exc_bd2_resume
	break
	nop
exc_bd2_resume:
	CHECK_EXC EXC_BP, "break in a not-taken delay slot"
	CHECK_BD 1, "break in a not-taken delay slot: BD"
	CHECK_HV HV_EXC_EPC, exc_bd2_branch, "break in a not-taken delay slot: EPC"

	/* ... of jr, an overflow; and of j, a misaligned load */
	la	$t3, exc_bd3_resume
	li	$t0, 0x7fffffff
	li	$t2, 0x31313131
	EXPECT_EXC exc_bd3_resume
exc_bd3_branch:
	jr	$t3
	add	$t2, $t0, $t0
	nop
exc_bd3_resume:
	CHECK_EXC EXC_OV, "overflow in the slot of jr"
	CHECK_BD 1, "overflow in the slot of jr: BD"
	CHECK_HV HV_EXC_EPC, exc_bd3_branch, "overflow in the slot of jr: EPC"
	CHECK_EQ $t2, 0x31313131, "overflow in the slot of jr: rd unchanged"

	la	$t0, exc_scratch
	EXPECT_EXC exc_bd4_resume
exc_bd4_branch:
	j	exc_bd4_resume
	lw	$t2, 2($t0)
	nop
exc_bd4_resume:
	CHECK_EXC EXC_ADEL, "misaligned load in the slot of j"
	CHECK_BD 1, "misaligned load in the slot of j: BD"
	CHECK_HV HV_EXC_EPC, exc_bd4_branch, "misaligned load in the slot of j: EPC"
	CHECK_HV HV_EXC_BADVADDR, exc_scratch + 2, "misaligned load in the slot of j: BadVAddr"

	/* a not-taken likely branch nullifies its slot: no exception */
	CLEAR_EXC
	li	$t0, 1
	beql	$t0, $zero, exc_bdl1_target
	break
	nop
exc_bdl1_target:
	CHECK_NO_EXC "break in a nullified slot"
	/* a taken one runs it: BD and EPC as for any branch */
	EXPECT_EXC exc_bdl2_resume
exc_bdl2_branch:
	bnel	$t0, $zero, exc_bdl2_resume
	break
	nop
exc_bdl2_resume:
	CHECK_EXC EXC_BP, "break in a taken likely slot"
	CHECK_BD 1, "break in a taken likely slot: BD"
	CHECK_HV HV_EXC_EPC, exc_bdl2_branch, "break in a taken likely slot: EPC"

	/* ... of jal: the link is written before the slot faults */
	li	$ra, 0
	EXPECT_EXC exc_bd5_resume
exc_bd5_branch:
	jal	exc_bd5_resume
	syscall
exc_bd5_after:
	nop
exc_bd5_resume:
	move	$t4, $ra
	CHECK_EXC EXC_SYS, "syscall in the slot of jal"
	CHECK_BD 1, "syscall in the slot of jal: BD"
	CHECK_HV HV_EXC_EPC, exc_bd5_branch, "syscall in the slot of jal: EPC"
	CHECK_EQ $t4, exc_bd5_after, "syscall in the slot of jal: link"

	/* eret to a branch runs the branch and its slot again: the hook
	 * returns to EPC unchanged with k1 = 5, so the trap in the slot
	 * fires only on the first pass */
	la	$t8, harness_vars
	sw	$zero, HV_EXC_COUNT($t8)
	la	$t9, exc_redo_hook
	sw	$t9, HV_EXC_HOOK($t8)
	li	$t2, 0
	li	$t3, 0
	li	$k1, 0
exc_redo_branch:
	beq	$zero, $zero, exc_redo_target
	teq	$k1, $zero
	li	$t3, 99
exc_redo_target:
	addiu	$t3, $t3, 1
	la	$t8, harness_vars
	sw	$zero, HV_EXC_HOOK($t8)
	CHECK_EXC EXC_TR, "trap in a slot, retried"
	CHECK_HV HV_EXC_EPC, exc_redo_branch, "trap in a slot, retried: EPC"
	CHECK_BD 1, "trap in a slot, retried: BD"
	CHECK_EQ $t3, 1, "retried branch reaches its target once"

	/* an exception while EXL is set keeps EPC (and goes to 0x180) */
	li	$t0, 0x1234abc0
	mtc0	$t0, C0_EPC
	STATUS_SET ST_EXL
	EXPECT_EXC exc_exl_resume
	syscall
	nop
exc_exl_resume:
	CHECK_EXC EXC_SYS, "syscall with EXL set"
	CHECK_HV HV_EXC_EPC, 0x1234abc0, "syscall with EXL set: EPC kept"
	CHECK_HV HV_EXC_VECTOR, VEC_GENERAL, "syscall with EXL set: general vector"
	mfc0	$t0, C0_STATUS
	andi	$t0, $t0, ST_EXL
	CHECK_EQ $t0, 0, "EXL clear after eret"

	/* eret with ERL set returns to ErrorEPC and clears ERL only */
	la	$t0, exc_erl_target
	mtc0	$t0, C0_ERROREPC
	la	$t0, exc_erl_wrong
	mtc0	$t0, C0_EPC
	STATUS_SET ST_ERL | ST_EXL
	li	$t6, 0
	eret
	addiu	$t6, $t6, 1		/* eret has no delay slot */
exc_erl_wrong:
	li	$t3, 1
	b	exc_erl_done
	nop
exc_erl_target:
	li	$t3, 2
exc_erl_done:
	mfc0	$t0, C0_STATUS
	andi	$t0, $t0, ST_ERL | ST_EXL
	CHECK_EQ $t3, 2, "eret with ERL goes to ErrorEPC"
	CHECK_EQ $t6, 0, "the instruction after eret does not run"
	CHECK_EQ $t0, ST_EXL, "eret with ERL clears ERL, keeps EXL"
	STATUS_CLEAR ST_EXL

	/* mtc0/mfc0 of EPC and ErrorEPC round-trip */
	li	$t0, 0x87654320
	mtc0	$t0, C0_EPC
	mfc0	$t1, C0_EPC
	CHECK_EQ $t1, 0x87654320, "EPC is writable"
	li	$t0, 0x80001230
	mtc0	$t0, C0_ERROREPC
	mfc0	$t1, C0_ERROREPC
	CHECK_EQ $t1, 0x80001230, "ErrorEPC is writable"

	/* a fetch from a misaligned address */
	la	$t0, exc_scratch_code + 2
	EXPECT_EXC exc_fetch_resume
	jr	$t0
	nop
exc_fetch_resume:
	CHECK_EXC EXC_ADEL, "misaligned fetch"
	CHECK_HV HV_EXC_EPC, exc_scratch_code + 2, "misaligned fetch: EPC"
	CHECK_HV HV_EXC_BADVADDR, exc_scratch_code + 2, "misaligned fetch: BadVAddr"
	CHECK_BD 0, "misaligned fetch: BD"

	/* reserved instructions, release-2 encodings among them */
	RESERVED "rdhwr $t2, $29", "rdhwr t2, 29"
	RESERVED "rdhwr $t2, $0", "rdhwr t2, 0"
	RESERVED "seb $t2, $at", "seb"
	RESERVED "seh $t2, $at", "seh"
	RESERVED "wsbh $t2, $at", "wsbh"
	RESERVED "ext $t2, $at, 0, 8", "ext"
	RESERVED "ins $t2, $at, 0, 8", "ins"
	RESERVED "di $t2", "di"
	RESERVED "ei $t2", "ei"
	RESERVED ".word 0xec0a0000", "opcode 0x3b"
	RESERVED ".word 0x70000010", "special2 function 0x10"
	RESERVED ".word 0x00000005", "special function 0x05"
	RESERVED ".word 0x04140000", "regimm rt 0x14"

	/* coprocessors 1 to 3 are unusable, and say which */
	CPU_UNUSABLE 0x44024000, 1, "mfc1 v0, f8"
	CPU_UNUSABLE 0x44824000, 1, "mtc1 v0, f8"
	CPU_UNUSABLE 0x4442f800, 1, "cfc1 v0, 31"
	CPU_UNUSABLE 0xc5000000, 1, "lwc1 f0, 0(t0)"
	CPU_UNUSABLE 0xe5000000, 1, "swc1 f0, 0(t0)"
	CPU_UNUSABLE 0xd5000000, 1, "ldc1 f0, 0(t0)"
	CPU_UNUSABLE 0xf5000000, 1, "sdc1 f0, 0(t0)"
	CPU_UNUSABLE 0x46000000, 1, "add.s f0, f0, f0"
	CPU_UNUSABLE 0x45000000, 1, "bc1f"
	CPU_UNUSABLE 0x01205001, 1, "movf t2, t1, fcc0"
	CPU_UNUSABLE 0x48020800, 2, "mfc2 v0, 1"
	CPU_UNUSABLE 0x48820800, 2, "mtc2 v0, 1"
	CPU_UNUSABLE 0xc9000000, 2, "lwc2 0, 0(t0)"
	CPU_UNUSABLE 0xe9000000, 2, "swc2 0, 0(t0)"
	CPU_UNUSABLE 0x4a000000, 2, "cop2 function"
	CPU_UNUSABLE 0x4c020800, 3, "mfc3 v0, 1"

TEST_END

/* Redo hook: record the exception, return to EPC itself with k1 = 5. */
exc_redo_hook:
	HOOK_RECORD
	li	$k1, 5
	eret
	nop

	.align	4
exc_scratch_code:
	nop
	nop
	nop
	nop

	.data
	.align	4
exc_scratch:
	.space	32

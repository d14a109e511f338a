/*
 * The register frame and thread_stack_info as the entry code sees them:
 * fixed byte offsets, and the macros that save and restore the register
 * groups. Included by the processor layer's assembler files; the C++ side
 * checks every offset against the records in thread_info.h.
 *
 * Until the save has moved sp onto the kernel stack and rewritten Status,
 * k0 and k1 are the only registers the entry code may touch.
 */
#pragma once

/* exception_register_frame */
#define PT_ARG4		16	/* argument area words 4-7: system-call args 5-8 */
#define PT_ARG5		20
#define PT_ARG6		24
#define PT_ARG7		28
#define PT_R0		32
#define PT_R(n)		(32 + 4 * (n))
#define PT_STATUS	160
#define PT_HI		164
#define PT_LO		168
#define PT_BVADDR	172
#define PT_CAUSE	176
#define PT_EPC		180
#define PT_SIZE		184

/* thread_stack_info */
#define TI_TASK		0
#define TI_FLAGS	4
#define TI_TP_VALUE	8
#define TI_CPU		12
#define TI_PRE_COUNT	16
#define TI_ADDR_LIMIT	24
#define TI_REGS		28
#define TI_SYSCALL	32

#define THREAD_SIZE	8192
#define THREAD_MASK	(THREAD_SIZE - 1)

/* Thread flags the entry code tests. */
#define TIF_SIGPENDING_BIT	1
#define TIF_NEED_RESCHED_BIT	2
#define _TIF_NEED_RESCHED	0x00000004
#define _TIF_WORK_MASK		0x00000026	/* signal, reschedule, notify resume */
#define _TIF_WORK_SYSCALL_ENTRY	0x84080018
#define _TIF_WORK_SYSCALL_EXIT	0x84080008
#define _TIF_ALLWORK_MASK	0x8408002e
/*
 * Of the system-call work bits only the trace bit is ever set (audit,
 * secure computing, tick-less accounting and the tracepoint do not exist
 * in this system), and it is the sign bit: the entry and exit code test
 * the work mask with andi and the trace bit with bltz.
 */
#define TIF_SYSCALL_TRACE_BIT	31

/* Status and Cause bits. */
#define ST0_IE		0x00000001
#define ST0_EXL		0x00000002
#define ST0_ERL		0x00000004
#define ST0_KSU		0x00000018
#define ST0_UM		0x00000010
#define ST0_IM		0x0000ff00
#define ST0_CU0		0x10000000
#define CAUSE_BD	0x80000000
#define CAUSE_EXCCODE	0x0000007c

#define O32_SYSCALL_BASE	4000
#define O32_SYSCALL_COUNT	357

#ifdef __ASSEMBLER__

#define CP0_INDEX	$0
#define CP0_ENTRYLO0	$2
#define CP0_ENTRYLO1	$3
#define CP0_CONTEXT	$4
#define CP0_PAGEMASK	$5
#define CP0_WIRED	$6
#define CP0_HWRENA	$7
#define CP0_BADVADDR	$8
#define CP0_COUNT	$9
#define CP0_ENTRYHI	$10
#define CP0_COMPARE	$11
#define CP0_STATUS	$12
#define CP0_CAUSE	$13
#define CP0_EPC		$14
#define CP0_PRID	$15
#define CP0_WATCHLO	$18
#define CP0_WATCHHI	$19
#define CP0_DEBUG	$23
#define CP0_DEPC	$24
#define CP0_ERROREPC	$30
#define CP0_DESAVE	$31

/* A routine callable from C++ (leaf or not: the entry code never unwinds). */
#define LEAF(name)			\
	.globl	name;			\
	.type	name, @function;	\
	.ent	name;			\
name:

#define END(name)			\
	.end	name;			\
	.size	name, . - name

/*
 * Base group: regs[0] (as 0), v0, v1, a0-a3, t9, gp, sp, ra, Status,
 * Cause and EPC (plus epc_step: the system-call entry steps past the
 * syscall instruction here). A kernel-mode entry (CU0 set: the kernel
 * always runs with it, user mode never) stacks the frame below the current
 * sp; an entry from user mode puts it below current_kernel_sp. Afterwards
 * gp points at the thread_stack_info of the stack block the frame lies in,
 * and k0 still holds the entry Status until an exception can strike again.
 * Entries reached through the general vector find Status in k0 already
 * (status_in_k0 = 1); the others (the default) read it first. The system-call entry writes
 * regs[0] itself (r0_later). The user-mode choice of the frame is the short
 * way unless kernel_common makes it the kernel-mode one (the interrupt
 * entry, whose interrupts mostly strike the kernel's idle wait).
 */
	.macro	SAVE_SOME epc_step=0, status_in_k0=0, r0_later=0, kernel_common=0
	.set	push
	.set	noat
	.set	noreorder
	.if	!\status_in_k0
	mfc0	$k0, CP0_STATUS
	.endif
	sll	$k1, $k0, 3		/* CU0 into the sign bit */
	.if	\kernel_common
	bltz	$k1, 8f			/* from kernel mode, the common case */
	 move	$k1, $sp
	lui	$k1, %hi(current_kernel_sp)
	.else
	bgez	$k1, 7f			/* from user mode, the common case */
	 lui	$k1, %hi(current_kernel_sp)
	b	8f
	 move	$k1, $sp
	.endif
7:	lw	$k1, %lo(current_kernel_sp)($k1)
8:	addiu	$k1, $k1, -PT_SIZE
	sw	$sp, PT_R(29)($k1)
	move	$sp, $k1
	sw	$k0, PT_STATUS($sp)
	sw	$v1, PT_R(3)($sp)
	.if	!\r0_later
	sw	$zero, PT_R0($sp)
	.endif
	sw	$v0, PT_R(2)($sp)
	mfc0	$v1, CP0_CAUSE
	sw	$a0, PT_R(4)($sp)
	sw	$v1, PT_CAUSE($sp)
	mfc0	$v1, CP0_EPC
	sw	$a1, PT_R(5)($sp)
	sw	$a2, PT_R(6)($sp)
	.if	\epc_step
	addiu	$v1, $v1, \epc_step
	.endif
	sw	$v1, PT_EPC($sp)
	sw	$a3, PT_R(7)($sp)
	sw	$t9, PT_R(25)($sp)
	sw	$gp, PT_R(28)($sp)
	sw	$ra, PT_R(31)($sp)
	ori	$gp, $sp, THREAD_MASK
	xori	$gp, $gp, THREAD_MASK
	.set	pop
	.endm

	.macro	SAVE_AT
	.set	push
	.set	noat
	sw	$1, PT_R(1)($sp)
	.set	pop
	.endm

/* Temporary group: at, t0-t8, hi and lo (at is saved by SAVE_AT). */
	.macro	SAVE_TEMP
	mfhi	$v1
	sw	$t0, PT_R(8)($sp)
	sw	$t1, PT_R(9)($sp)
	sw	$v1, PT_HI($sp)
	mflo	$v1
	sw	$t2, PT_R(10)($sp)
	sw	$t3, PT_R(11)($sp)
	sw	$v1, PT_LO($sp)
	sw	$t4, PT_R(12)($sp)
	sw	$t5, PT_R(13)($sp)
	sw	$t6, PT_R(14)($sp)
	sw	$t7, PT_R(15)($sp)
	sw	$t8, PT_R(24)($sp)
	.endm

/* Static group: s0-s7 and fp. */
	.macro	SAVE_STATIC
	sw	$s0, PT_R(16)($sp)
	sw	$s1, PT_R(17)($sp)
	sw	$s2, PT_R(18)($sp)
	sw	$s3, PT_R(19)($sp)
	sw	$s4, PT_R(20)($sp)
	sw	$s5, PT_R(21)($sp)
	sw	$s6, PT_R(22)($sp)
	sw	$s7, PT_R(23)($sp)
	sw	$fp, PT_R(30)($sp)
	.endm

	.macro	SAVE_ALL status_in_k0=0, kernel_common=0
	SAVE_SOME 0, \status_in_k0, 0, \kernel_common
	SAVE_AT
	SAVE_TEMP
	SAVE_STATIC
	.endm

	.macro	RESTORE_AT
	.set	push
	.set	noat
	lw	$1, PT_R(1)($sp)
	.set	pop
	.endm

	.macro	RESTORE_TEMP
	lw	$t8, PT_LO($sp)
	lw	$t0, PT_R(8)($sp)
	lw	$t1, PT_R(9)($sp)
	mtlo	$t8
	lw	$t8, PT_HI($sp)
	lw	$t2, PT_R(10)($sp)
	lw	$t3, PT_R(11)($sp)
	mthi	$t8
	lw	$t4, PT_R(12)($sp)
	lw	$t5, PT_R(13)($sp)
	lw	$t6, PT_R(14)($sp)
	lw	$t7, PT_R(15)($sp)
	lw	$t8, PT_R(24)($sp)
	.endm

	.macro	RESTORE_STATIC
	lw	$s0, PT_R(16)($sp)
	lw	$s1, PT_R(17)($sp)
	lw	$s2, PT_R(18)($sp)
	lw	$s3, PT_R(19)($sp)
	lw	$s4, PT_R(20)($sp)
	lw	$s5, PT_R(21)($sp)
	lw	$s6, PT_R(22)($sp)
	lw	$s7, PT_R(23)($sp)
	lw	$fp, PT_R(30)($sp)
	.endm

/*
 * Base group back, sp last; the caller ends with ERET. Every caller comes
 * with interrupts masked (IE clear, or EXL or debug mode set) and in
 * kernel mode, so nothing strikes while sp still points at the frame. The
 * new Status is the saved one with the live interrupt-mask byte, so a
 * line masked while in the kernel stays masked. Its EXL (set in every
 * saved Status) keeps the processor in kernel mode until the ERET.
 */
	.macro	RESTORE_SOME
	.set	push
	.set	noat
	.set	noreorder
	mfc0	$a0, CP0_STATUS
	RESTORE_STATUS_AND_EPC $a0, $v0, $v1
	lw	$v0, PT_R(2)($sp)
	lw	$a3, PT_R(7)($sp)
	RESTORE_SOME_REGS
	.set	pop
	.endm

/* live holds the live Status (interrupts masked, kernel mode): the saved
 * Status with live's mask byte, and the EPC. */
	.macro	RESTORE_STATUS_AND_EPC live, tmp1, tmp2
	lw	\tmp1, PT_STATUS($sp)
	xor	\tmp2, \tmp1, \live
	andi	\tmp2, \tmp2, ST0_IM
	xor	\tmp1, \tmp1, \tmp2
	mtc0	\tmp1, CP0_STATUS
	lw	\tmp2, PT_EPC($sp)
	mtc0	\tmp2, CP0_EPC
	.endm

/* The base registers but v0 and a3, sp last. */
	.macro	RESTORE_SOME_REGS
	lw	$ra, PT_R(31)($sp)
	lw	$gp, PT_R(28)($sp)
	lw	$t9, PT_R(25)($sp)
	lw	$a2, PT_R(6)($sp)
	lw	$a1, PT_R(5)($sp)
	lw	$a0, PT_R(4)($sp)
	lw	$v1, PT_R(3)($sp)
	lw	$sp, PT_R(29)($sp)
	.endm

	.macro	RESTORE_ALL
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	RESTORE_SOME
	.endm

/*
 * Interrupt state after the save: always kernel mode with CU0 set and EXL,
 * ERL and KSU clear, then interrupts off, on, or as the interrupted
 * context had them (only EXL masked them so far). From the register given
 * when it holds Status already (the entry Status in k0), else read anew.
 */
	.macro	KERNEL_STATUS set, flip, from
	.ifb	\from
	mfc0	$t0, CP0_STATUS
	.endif
	li	$t1, ST0_CU0 | \set
	.ifb	\from
	or	$t0, $t0, $t1
	.else
	or	$t0, \from, $t1
	.endif
	xori	$t0, $t0, \flip
	mtc0	$t0, CP0_STATUS
	.endm

	.macro	CLI from
	KERNEL_STATUS 0x1f, 0x1f, \from
	.endm

	.macro	STI
	KERNEL_STATUS 0x1f, 0x1e
	.endm

	.macro	KMODE
	KERNEL_STATUS 0x1e, 0x1e
	.endm

/* Interrupts off in the kernel's own context (no CU0 or mode change). */
	.macro	LOCAL_IRQ_DISABLE
	mfc0	$t0, CP0_STATUS
	ori	$t0, $t0, 1
	xori	$t0, $t0, 1
	mtc0	$t0, CP0_STATUS
	.endm

	.macro	NO_IRQ_CHANGE
	.endm

/*
 * The entry routine mips_handle_<name> of one cause: full save, the bad
 * virtual address when the handler needs it, the interrupt state, an
 * optional "Got ... at <epc>" report (format text), then the handler
 * with the frame as argument and mips_ret_from_exception as return.
 */
	.macro	BUILD_HANDLER name, handler, irqmode, badvaddr=0, report=0
	.p2align 5
LEAF(mips_handle_\name)
	SAVE_ALL 1
	.if	\badvaddr
	mfc0	$t0, CP0_BADVADDR
	sw	$t0, PT_BVADDR($sp)
	.endif
	\irqmode
	.ifnc	\report, 0
	lui	$a0, %hi(\report)
	addiu	$a0, $a0, %lo(\report)
	jal	mips_report_entry
	 lw	$a1, PT_EPC($sp)
	.endif
	move	$a0, $sp
	lui	$ra, %hi(mips_ret_from_exception)
	addiu	$ra, $ra, %lo(mips_ret_from_exception)
	j	\handler
	 nop
END(mips_handle_\name)
	.endm

/* One exception-table entry: insn may fault, execution resumes at fixup. */
	.macro	EX_ENTRY insn, fixup
	.section .ex_table, "a"
	.p2align 2
	.word	\insn, \fixup
	.previous
	.endm

#endif /* __ASSEMBLER__ */

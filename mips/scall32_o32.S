/*
 * o32 system calls: the cause-8 entry, the indirect call and the fork and
 * clone entry wrappers.
 *
 * A user program passes the number in v0, arguments 1-4 in a0-a3 and 5-8
 * in the words at its sp + 16 ... + 28, and gets the result in v0 with a3
 * = 0, or the positive error number with a3 = 1. Only the base register
 * group is saved on the fast path; s0-s7 and fp survive in the registers
 * because every handler preserves them.
 */
#include "entry_frame.h"

#define ENOSYS	89
#define EFAULT	14

	.set	noreorder
	.set	mips32
	.text

/*
 * The handler's result v0 into the frame, then out through exit:
 * -1133 ... -1 is an error (v0 = the positive number, a3 = 1, and the call
 * number as restart marker in regs[0]); everything else, also -1134 and
 * below (such as a kernel address), is a successful result.
 */
	.macro	SYSCALL_RESULT exit
	sltiu	$t0, $v0, -1133
	beqz	$t0, 1f
	 lw	$t1, PT_R(2)($sp)
	sw	$v0, PT_R(2)($sp)
	b	\exit
	 sw	$zero, PT_R(7)($sp)
1:	negu	$v0, $v0
	li	$t0, 1
	sw	$t1, PT_R0($sp)
	sw	$v0, PT_R(2)($sp)
	b	\exit
	 sw	$t0, PT_R(7)($sp)
	.endm

/* An error without a handler: v0 = errno, a3 = 1, no restart marker. */
	.macro	SYSCALL_ERROR errno, exit
	li	$v0, \errno
	li	$t0, 1
	sw	$zero, PT_R0($sp)
	sw	$v0, PT_R(2)($sp)
	b	\exit
	 sw	$t0, PT_R(7)($sp)
	.endm

	.p2align 5
LEAF(mips_handle_sys)
	SAVE_SOME 4, 1, 1		/* past the syscall instruction: never in a delay slot */
	/* Kernel mode, CU0, interrupts on: k0 is the entry Status, unchanged since. */
	li	$t1, ST0_CU0 | 0x1f
	or	$t0, $k0, $t1
	xori	$t0, $t0, 0x1e
	mtc0	$t0, CP0_STATUS
	addiu	$t2, $v0, -O32_SYSCALL_BASE
	sltiu	$t0, $t2, O32_SYSCALL_COUNT	/* numbers below 4000 wrap high */
	beqz	$t0, illegal_syscall
	 lw	$t3, TI_ADDR_LIMIT($gp)
	sll	$t2, $t2, 2
	lui	$t4, %hi(mips_o32_syscall_table)
	addu	$t4, $t4, $t2
	lw	$t2, %lo(mips_o32_syscall_table)($t4)	/* every slot is filled */

	/*
	 * Arguments 5-8. The four words must lie below the address limit
	 * (their end, sp + 32, must have none of its bits), and each load has
	 * a fixup that fails the call with EFAULT.
	 */
	lw	$t0, PT_R(29)($sp)
	addiu	$t4, $t0, 32
	and	$t4, $t4, $t3
	bltz	$t4, bad_stack
	 lw	$t9, TI_FLAGS($gp)
1:	lw	$t5, 16($t0)
2:	lw	$t6, 20($t0)
3:	lw	$t7, 24($t0)
4:	lw	$t8, 28($t0)
	EX_ENTRY 1b, bad_stack
	EX_ENTRY 2b, bad_stack
	EX_ENTRY 3b, bad_stack
	EX_ENTRY 4b, bad_stack
	sw	$t5, PT_ARG4($sp)
	sw	$t6, PT_ARG5($sp)
	/* Entry work: of its bits (audit, secure computing, tick-less
	 * accounting, tracepoint, trace) only the trace bit, the sign bit,
	 * exists in this system. */
	bltz	$t9, syscall_trace_entry
	 sw	$t7, PT_ARG6($sp)
	jalr	$t2
	 sw	$t8, PT_ARG7($sp)

	/*
	 * The result stays in v0 with a3 = 0; -1133 ... -1 is an error. The
	 * frame's v0, a3 and regs[26] (a3 at entry, for a restart) are
	 * written only when the way out has work, which reads them.
	 */
	sltiu	$t0, $v0, -1133
	beqz	$t0, syscall_error
	 move	$a3, $zero
syscall_exit_fast:
	/*
	 * The user Status goes in at once, the live mask byte kept: its EXL
	 * masks interrupts from here on and keeps the kernel mode, and only
	 * the kernel stack is touched until the ERET.
	 */
	mfc0	$t0, CP0_STATUS
	lw	$t3, PT_STATUS($sp)
	xor	$t2, $t3, $t0
	andi	$t2, $t2, ST0_IM
	xor	$t3, $t3, $t2
	mtc0	$t3, CP0_STATUS
	lw	$t1, TI_FLAGS($gp)
	andi	$t2, $t1, _TIF_WORK_MASK
	bnez	$t2, syscall_exit_fast_work
	 lw	$t2, PT_EPC($sp)
	bltz	$t1, syscall_exit_fast_work	/* the trace bit: an exit stop */
	 mtc0	$t2, CP0_EPC		/* the work path sets EPC again from the frame */
	RESTORE_SOME_REGS
	eret

	/* An error: the positive number, a3 = 1, the call number as restart
	 * marker in regs[0]. */
syscall_error:
	lw	$t1, PT_R(2)($sp)
	negu	$v0, $v0
	li	$a3, 1
	b	syscall_exit_fast
	 sw	$t1, PT_R0($sp)

	/*
	 * Work on the way out needs the full frame, and the kernel Status
	 * with interrupts off (t0 is the live one). regs[0] is 0 unless the
	 * call failed. Then mips_syscall_exit_work's dispatch, with the
	 * saved Status (its mode bits) in t3 and the flags in t1.
	 */
syscall_exit_fast_work:
	ori	$t0, $t0, 0x1f
	xori	$t0, $t0, 0x1f
	mtc0	$t0, CP0_STATUS
	bnez	$a3, 1f
	 lw	$t2, PT_R(7)($sp)
	sw	$zero, PT_R0($sp)
	/*
	 * Only a reschedule due on the way to user mode, no exit stop: the
	 * static group stays in its registers (schedule preserves them, as
	 * every handler does), and the base group comes back, as from a
	 * call that slept. Work found after the switch stores the static
	 * group first.
	 */
1:	sw	$v0, PT_R(2)($sp)
	andi	$t4, $t1, _TIF_WORK_MASK
	xori	$t4, $t4, _TIF_NEED_RESCHED
	sw	$a3, PT_R(7)($sp)
	bnez	$t4, 2f
	 sw	$t2, PT_R(26)($sp)
	bltz	$t1, 2f
	 andi	$t5, $t3, ST0_UM
	beqz	$t5, 2f
	 nop
	jal	__schedule
	 nop
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($gp)
	andi	$t0, $a2, _TIF_WORK_MASK
	bnez	$t0, 3f
	 nop
	RESTORE_SOME
	eret
3:	SAVE_STATIC
	b	mips_work_pending
	 nop
2:	SAVE_STATIC
	andi	$t3, $t3, ST0_UM
	beqz	$t3, mips_restore_all	/* a call from kernel mode: no return work */
	 move	$a2, $t1
	bgez	$a2, mips_work_resched_tested	/* no exit stop: only the return work */
	 andi	$t0, $a2, _TIF_NEED_RESCHED
	b	mips_syscall_exit_trace
	 nop

illegal_syscall:
	SYSCALL_ERROR ENOSYS, mips_syscall_exit_partial

bad_stack:
	SYSCALL_ERROR EFAULT, mips_syscall_exit_partial

	/*
	 * A tracer wants entry and exit stops. It sees the full frame and may
	 * change the arguments, so they are reloaded from the frame, and the
	 * handler is looked up again from the frame's number.
	 */
syscall_trace_entry:
	sw	$a3, PT_R(26)($sp)
	sw	$zero, PT_R0($sp)
	SAVE_STATIC
	lw	$a1, PT_R(2)($sp)
	li	$t0, O32_SYSCALL_BASE
	bne	$a1, $t0, 1f
	 move	$a0, $sp
	lw	$a1, PT_R(4)($sp)	/* the indirect call: its real number */
1:	jal	mips_syscall_trace_enter
	 nop
	bltz	$v0, 2f
	 nop
	RESTORE_STATIC
	lw	$t2, PT_R(2)($sp)
	addiu	$t2, $t2, -O32_SYSCALL_BASE
	sltiu	$t0, $t2, O32_SYSCALL_COUNT
	beqz	$t0, 3f
	 sll	$t2, $t2, 2
	lui	$t3, %hi(mips_o32_syscall_table)
	addu	$t3, $t3, $t2
	lw	$t2, %lo(mips_o32_syscall_table)($t3)
	beqz	$t2, 3f
	 nop
	lw	$a0, PT_R(4)($sp)
	lw	$a1, PT_R(5)($sp)
	lw	$a2, PT_R(6)($sp)
	jalr	$t2
	 lw	$a3, PT_R(7)($sp)
	SYSCALL_RESULT mips_syscall_exit
3:	SYSCALL_ERROR ENOSYS, mips_syscall_exit
2:	b	mips_syscall_exit
	 nop
END(mips_handle_sys)

/*
 * syscall(number, ...): the real call with its arguments shifted down by
 * one. The real number goes into the frame's v0 slot, so that a restart
 * re-enters the target call directly, and the shifted a0-a3 into the
 * frame, for handlers that read their arguments from it. Runs with sp at
 * the frame (it is called by mips_handle_sys) and returns through the
 * target handler to mips_handle_sys's result code.
 */
LEAF(mips_sys_syscall)
	addiu	$t2, $a0, -O32_SYSCALL_BASE
	sltiu	$t0, $t2, O32_SYSCALL_COUNT
	beqz	$t0, 1f
	 sll	$t2, $t2, 2
	beqz	$t2, 1f			/* syscall(4000, ...) */
	 lui	$t3, %hi(mips_o32_syscall_table)
	addu	$t3, $t3, $t2
	lw	$t2, %lo(mips_o32_syscall_table)($t3)
	beqz	$t2, 1f
	 sw	$a0, PT_R(2)($sp)
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	lw	$a3, PT_ARG4($sp)
	lw	$t4, PT_ARG5($sp)
	lw	$t5, PT_ARG6($sp)
	lw	$t6, PT_ARG7($sp)
	sw	$t4, PT_ARG4($sp)
	sw	$t5, PT_ARG5($sp)
	sw	$t6, PT_ARG6($sp)
	sw	$a0, PT_R(4)($sp)
	sw	$a1, PT_R(5)($sp)
	sw	$a2, PT_R(6)($sp)
	sw	$a3, PT_R(7)($sp)
	jr	$t2
	 sw	$a3, PT_R(26)($sp)
1:	jr	$ra
	 li	$v0, -ENOSYS
END(mips_sys_syscall)

LEAF(mips_sys_ni_syscall)
	jr	$ra
	 li	$v0, -ENOSYS
END(mips_sys_ni_syscall)

/*
 * fork and clone: the child's frame is a copy of the parent's, so it must
 * hold the static group too. sp is the frame here.
 */
LEAF(mips_sys_fork_entry)
	SAVE_STATIC
	j	syscall_fork
	 nop
END(mips_sys_fork_entry)

LEAF(mips_sys_clone_entry)
	SAVE_STATIC
	j	syscall_clone
	 nop
END(mips_sys_clone_entry)

/*
 * The way out of the kernel: the return points every entry routine and
 * every new task comes back through, and the user-return work loop. The
 * interrupt's own return point, mips_ret_from_irq, follows its entry
 * (genex.S), whose call returns to it.
 *
 * Returning to kernel mode never reschedules: kernel code is not
 * preempted, so an interrupt that struck in the kernel goes straight back.
 * Returning to user mode loops while the return work bits (signal pending,
 * reschedule needed, notify resume) are set; interrupts are disabled
 * before each test of the flags and stay disabled through the restore, so
 * a bit that an interrupt sets between the test and the ERET cannot be
 * missed.
 */
#include "entry_frame.h"

	.set	noreorder
	.set	mips32
	.text

LEAF(mips_ret_from_exception)
	LOCAL_IRQ_DISABLE
	/* Interrupts stay off from here to the ERET. */
	.globl	mips_resume_check
mips_resume_check:
	lw	$t0, PT_STATUS($sp)
	andi	$t0, $t0, ST0_UM
	beqz	$t0, mips_restore_all
	 lw	$a2, TI_FLAGS($gp)	/* a kernel-mode return reloads a2 from the frame */
1:	andi	$t0, $a2, _TIF_WORK_MASK
	/* Entered here with t0 = the work bits of the flags in a2. */
	.globl	mips_resume_work_test
mips_resume_work_test:
	bnez	$t0, mips_work_pending
	/* The restore's first load (lo into t8) is the delay slot: the work
	 * path does not need t8. */
	.globl	mips_restore_all
mips_restore_all:
	RESTORE_ALL
	eret

/* The way back to user mode from a context that may have interrupts on. */
	.globl	mips_resume_userspace
mips_resume_userspace:
	LOCAL_IRQ_DISABLE
	b	1b
	 lw	$a2, TI_FLAGS($gp)

/* Entered with interrupts off and the flags in a2, some work bit set. */
	.globl	mips_work_pending
mips_work_pending:
	andi	$t0, $a2, _TIF_NEED_RESCHED
	/* Entered here with t0 = the reschedule bit of the flags. */
	.globl	mips_work_resched_tested
mips_work_resched_tested:
	beqz	$t0, mips_work_notifysig
	 move	$a0, $sp		/* the notify call's frame; the switch ignores it */
mips_work_resched:
	jal	__schedule
	 nop
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($gp)
	andi	$t0, $a2, _TIF_WORK_MASK
	beqz	$t0, mips_restore_all
	 andi	$t0, $a2, _TIF_NEED_RESCHED
	bnez	$t0, mips_work_resched
	 move	$a0, $sp
mips_work_notifysig:
	jal	mips_do_notify_resume	/* (frame, 0, flags) */
	 move	$a1, $zero
	/* The notify work may have turned interrupts on. */
	b	mips_ret_from_exception
	 nop
END(mips_ret_from_exception)

/* System-call return with a full frame. */
LEAF(mips_syscall_exit)
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($gp)
	andi	$t0, $a2, _TIF_WORK_MASK
	bnez	$t0, mips_syscall_exit_work
	 nop
	bgez	$a2, mips_restore_all	/* no trace stop either */
	 nop
	b	mips_syscall_exit_work
	 nop
END(mips_syscall_exit)

/*
 * System-call return of a frame that holds only the base group: with no
 * work pending only that group comes back. Work needs the full frame, so
 * the static group is stored first (the temporary registers are not
 * preserved across a system call).
 */
LEAF(mips_syscall_exit_partial)
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($gp)
	andi	$t0, $a2, _TIF_WORK_MASK
	bnez	$t0, 1f
	 nop
	bltz	$a2, 1f
	 nop
	RESTORE_SOME
	eret
1:	SAVE_STATIC
	/* Interrupts off, the flags in a2. */
	.globl	mips_syscall_exit_work
mips_syscall_exit_work:
	lw	$t0, PT_STATUS($sp)
	andi	$t0, $t0, ST0_UM
	beqz	$t0, mips_restore_all
	 nop
	bgez	$a2, mips_work_resched_tested	/* no exit stop: only the return work */
	 andi	$t0, $a2, _TIF_NEED_RESCHED
	/* The exit stop of a traced call, then the return work. */
	.globl	mips_syscall_exit_trace
mips_syscall_exit_trace:
	mfc0	$t0, CP0_STATUS
	ori	$t0, $t0, ST0_IE
	mtc0	$t0, CP0_STATUS
	jal	mips_syscall_trace_leave
	 move	$a0, $sp
	b	mips_resume_userspace
	 nop
END(mips_syscall_exit_partial)

/*
 * Start points of new tasks, placed in their saved return address: the
 * context switch returns here with the previous task in v0.
 */
LEAF(mips_ret_from_fork)
	jal	sched_tail_after_fork
	 move	$a0, $v0
	b	mips_syscall_exit
	 nop
END(mips_ret_from_fork)

/* s0 holds the thread function and s1 its argument. If the function
 * returns after the thread has executed a user program, go to user mode;
 * a thread that is still a kernel thread ends in
 * mips_kernel_thread_returned (its frame holds no user state). */
LEAF(mips_ret_from_kernel_thread)
	jal	sched_tail_after_fork
	 move	$a0, $v0
	jalr	$s0
	 move	$a0, $s1
	jal	mips_kernel_thread_returned
	 move	$a0, $v0
	b	mips_syscall_exit
	 nop
END(mips_ret_from_kernel_thread)

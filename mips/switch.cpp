// The register switch between two tasks. To the scheduler it is a plain
// call that returns in the next task, with the task that ran before on
// that stack as its result.
#include "setup.h"
#include "traps.h"
#include "task.h"

namespace quarn {

namespace {

constexpr unsigned long CP0_STATUS_CU1 = 0x20000000;
// Where a task's saved user Status lies: in the frame of its entry from
// user mode, at the top of its stack block.
constexpr unsigned long USER_FRAME_STATUS =
	THREAD_STACK_SIZE - THREAD_STACK_TOP_RESERVE - EXCEPTION_FRAME_SIZE +
	offsetof(exception_register_frame, cp0_status);

}  // namespace

// Called by the scheduler with interrupts disabled. Saves prev's Status,
// s0-s7, sp, fp and ra; loads next's; points gp and current_kernel_sp at
// next's stack block; takes the interrupt mask and IE from the live Status
// (a line masked while next was away stays masked). Nothing may interrupt
// between loading gp and writing Status.
//
// An FP-save mode other than 0 also drops CU1 from prev's saved user
// Status, so that its next FPU use traps and restores lazily; this
// processor has no FPU, so there is never FPU state to save.
extern "C" __attribute__((naked)) task_struct *mips_switch_to_thread(task_struct *, task_struct *,
								     thread_stack_info *, int)
{
	asm volatile(
		".set push\n\t"
		".set noreorder\n\t"
		".set noat\n\t"
		"mfc0	$t3, $12\n\t"
		"sw	$t3, %[status]($a0)\n\t"
		"sw	$s0, %[s]+0($a0)\n\t"
		"sw	$s1, %[s]+4($a0)\n\t"
		"sw	$s2, %[s]+8($a0)\n\t"
		"sw	$s3, %[s]+12($a0)\n\t"
		"sw	$s4, %[s]+16($a0)\n\t"
		"sw	$s5, %[s]+20($a0)\n\t"
		"sw	$s6, %[s]+24($a0)\n\t"
		"sw	$s7, %[s]+28($a0)\n\t"
		"sw	$sp, %[sp]($a0)\n\t"
		"sw	$fp, %[fp]($a0)\n\t"
		"sw	$ra, %[ra]($a0)\n\t"

		// gp moves to next in the delay slot: the FP-save block does
		// not use it.
		"beqz	$a3, 1f\n\t"
		" move	$gp, $a2\n\t"
		"lw	$t0, %[stack]($a0)\n\t"
		"lw	$t1, %[frame_status]($t0)\n\t"
		"lui	$t2, %[cu1_high]\n\t"
		"nor	$t2, $t2, $zero\n\t"
		"and	$t1, $t1, $t2\n\t"
		"sw	$t1, %[frame_status]($t0)\n"
		"1:\n\t"

		"lw	$s0, %[s]+0($a1)\n\t"
		"lw	$s1, %[s]+4($a1)\n\t"
		"lw	$s2, %[s]+8($a1)\n\t"
		"lw	$s3, %[s]+12($a1)\n\t"
		"lw	$s4, %[s]+16($a1)\n\t"
		"lw	$s5, %[s]+20($a1)\n\t"
		"lw	$s6, %[s]+24($a1)\n\t"
		"lw	$s7, %[s]+28($a1)\n\t"
		"lw	$sp, %[sp]($a1)\n\t"
		"lw	$fp, %[fp]($a1)\n\t"
		"lw	$ra, %[ra]($a1)\n\t"

		"addiu	$t0, $gp, %[kernel_sp]\n\t"
		"lui	$t1, %%hi(current_kernel_sp)\n\t"
		"sw	$t0, %%lo(current_kernel_sp)($t1)\n\t"

		// t3 still holds the live Status (nothing has written it since):
		// next's saved Status with IM and IE from t3.
		"lw	$t2, %[status]($a1)\n\t"
		"xor	$t0, $t2, $t3\n\t"
		"andi	$t0, $t0, 0xff01\n\t"
		"xor	$t2, $t2, $t0\n\t"
		"mtc0	$t2, $12\n\t"
		"jr	$ra\n\t"
		" move	$v0, $a0\n\t"
		".set pop"
		:
		: [status] "i"(offsetof(task_struct, thread) + offsetof(mips_switch_record, cp0_status)),
		  [s] "i"(offsetof(task_struct, thread) + offsetof(mips_switch_record, s)),
		  [sp] "i"(offsetof(task_struct, thread) + offsetof(mips_switch_record, sp)),
		  [fp] "i"(offsetof(task_struct, thread) + offsetof(mips_switch_record, fp)),
		  [ra] "i"(offsetof(task_struct, thread) + offsetof(mips_switch_record, ra)),
		  [stack] "i"(offsetof(task_struct, stack)),
		  [frame_status] "i"(USER_FRAME_STATUS),
		  [cu1_high] "i"(CP0_STATUS_CU1 >> 16),
		  [kernel_sp] "i"(THREAD_STACK_SIZE - THREAD_STACK_TOP_RESERVE));
}

// The architecture's part of finishing a switch, before interrupts are
// enabled again: this core has no user-local register; watch points are
// loaded when the new task has some. Out of line: the switch step calls it
// only for a task with watch points, and keeps no register for it.
[[gnu::noinline]] void mips_finish_arch_switch(task_struct *next)
{
	if (test_tsk_thread_flag(next, TIF_LOAD_WATCH))
		mips_watch_registers_install();
}

}  // namespace quarn

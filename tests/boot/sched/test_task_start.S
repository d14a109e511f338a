/*
 * Where a test task first resumes after its first switch: the switch
 * returns here with the previous task in v0, s0 holds the function and s1
 * its argument. A function that returns ends the task.
 */
	.set	noreorder
	.text
	.globl	selftest_ret_from_kernel_thread
	.type	selftest_ret_from_kernel_thread, @function
selftest_ret_from_kernel_thread:
	jal	sched_tail_after_fork
	 move	$a0, $v0
	jalr	$s0
	 move	$a0, $s1
	jal	selftest_task_exit
	 move	$a0, $v0
1:	b	1b
	 nop
	.size	selftest_ret_from_kernel_thread, . - selftest_ret_from_kernel_thread

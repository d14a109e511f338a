/*
 * long thread_clone(flags, stack_top, ptid, tls, ctid, fn, arg): clone with
 * a new stack. The child finds fn and arg at its new sp, runs fn(arg) and
 * exits the thread with its result; the parent gets the id, or -errno.
 * ctid is the fifth argument, already where the kernel reads it (the
 * caller's sp + 16).
 */
	.set	noreorder
	.text
	.globl	thread_clone
	.type	thread_clone, @function
thread_clone:
	lw	$t0, 20($sp)		/* fn */
	lw	$t1, 24($sp)		/* arg */
	addiu	$a1, $a1, -16
	sw	$t0, 0($a1)
	sw	$t1, 4($a1)
	li	$v0, 4120
	syscall
	bnez	$a3, 1f
	 nop
	beqz	$v0, 2f
	 nop
	jr	$ra
	 nop
1:	jr	$ra
	 subu	$v0, $zero, $v0
2:	lw	$t9, 0($sp)
	jalr	$t9
	 lw	$a0, 4($sp)
	move	$a0, $v0
	li	$v0, 4001
	syscall
3:	b	3b
	 nop
	.size	thread_clone, . - thread_clone

/*
 * long fuzz_call(nr, a, b, c, d, e, f): one system call with six arguments
 * (the fifth and sixth on the stack, where o32 wants them); the result, or
 * -errno. A new process or thread that the call made (a zero result of
 * fork, clone or vfork) exits at once without touching memory: it may run
 * on a stack the caller picked at random (it leaves through a stack of its
 * own). The number stays in s0 across the call for that test.
 */
	.set	noreorder
	.text
	.globl	fuzz_call
	.type	fuzz_call, @function
fuzz_call:
	lw	$t0, 16($sp)
	lw	$t1, 20($sp)
	lw	$t3, 24($sp)
	addiu	$sp, $sp, -32
	sw	$s0, 28($sp)
	move	$s0, $a0
	sw	$t1, 16($sp)
	sw	$t3, 20($sp)
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	move	$a3, $t0
	syscall
	bnez	$a3, 2f
	 nop
	bnez	$v0, 1f
	 li	$t3, 4002
	beq	$s0, $t3, 3f
	 li	$t3, 4120
	beq	$s0, $t3, 3f
	 li	$t3, 4190
	beq	$s0, $t3, 3f
	 nop
1:	lw	$s0, 28($sp)
	jr	$ra
	 addiu	$sp, $sp, 32
2:	lw	$s0, 28($sp)
	subu	$v0, $zero, $v0
	jr	$ra
	 addiu	$sp, $sp, 32
	/* The entry reads the stack-argument slots even for exit: use a stack
	 * that is known to be mapped. */
3:	la	$sp, fuzz_exit_stack + 64
	move	$a0, $zero
	li	$v0, 4001
	syscall
	li	$v0, 4246
	syscall
4:	b	4b
	 nop
	.size	fuzz_call, . - fuzz_call

	.bss
	.p2align 3
fuzz_exit_stack:
	.space	64

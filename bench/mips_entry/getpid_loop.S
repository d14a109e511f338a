/*
 * The user side of the getpid benchmark: 1000 getpid() calls, then the
 * same loop with a no-op in place of the syscall instruction, each timed
 * by a mark call (4036) that the benchmark kernel serves. The kernel
 * restarts the machine at the third mark.
 */
	.set	noreorder
	.text
	.globl	getpid_loop
	.type	getpid_loop, @function
getpid_loop:
	li	$v0, 4036
	syscall
	li	$s0, 1000
1:	li	$v0, 4020
	syscall
	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	 nop
	li	$v0, 4036
	syscall
	li	$s0, 1000
2:	li	$v0, 4020
	nop
	addiu	$s0, $s0, -1
	bnez	$s0, 2b
	 nop
	li	$v0, 4036
	syscall
3:	b	3b
	 nop

/*
 * unsigned long getpid_loop(unsigned long rounds, int call): the
 * instructions that `rounds` rounds of a getpid() call take (call != 0),
 * or of the same loop with a no-op in place of the syscall instruction,
 * counted by the emulator's instruction counter.
 */
	.set	noreorder
	.text
	.globl	getpid_loop
	.type	getpid_loop, @function
getpid_loop:
	addiu	$sp, $sp, -8
	sw	$s0, 0($sp)
	sw	$s1, 4($sp)
	move	$s0, $a0
	.set	push
	.set	mips32r2
	rdhwr	$s1, $30
	.set	pop
	beqz	$a1, 2f
	nop
1:	li	$v0, 4020
	syscall
	addiu	$s0, $s0, -1
	bnez	$s0, 1b
	nop
	b	3f
	nop
2:	li	$v0, 4020
	nop
	addiu	$s0, $s0, -1
	bnez	$s0, 2b
	nop
	b	3f
	nop
3:	.set	push
	.set	mips32r2
	rdhwr	$v0, $30
	.set	pop
	subu	$v0, $v0, $s1
	lw	$s0, 0($sp)
	lw	$s1, 4($sp)
	jr	$ra
	addiu	$sp, $sp, 8
	.size	getpid_loop, . - getpid_loop

/*
 * A program interpreter for the exec tests, position-independent: it
 * finds AT_ENTRY in the auxiliary vector above the environment and jumps
 * there with the stack as the kernel built it, as a dynamic linker with
 * nothing to link would.
 */
	.set	noreorder
	.text
	.globl	_start
_start:
	move	$t0, $sp
	lw	$t1, 0($t0)
	sll	$t1, $t1, 2
	addu	$t0, $t0, $t1
	addiu	$t0, $t0, 8
1:	lw	$t2, 0($t0)
	bnez	$t2, 1b
	 addiu	$t0, $t0, 4
2:	lw	$t2, 0($t0)
	lw	$t3, 4($t0)
	beqz	$t2, 3f
	 addiu	$t0, $t0, 8
	li	$t4, 9
	bne	$t2, $t4, 2b
	 nop
	jr	$t3
	 nop
3:	li	$a0, 127
	li	$v0, 4246
	syscall

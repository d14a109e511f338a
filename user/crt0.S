/*
 * Process entry of the test programs. The kernel starts a program with sp
 * at its argument block: argc, argv[0..argc-1], NULL, envp[..], NULL, then
 * the auxiliary vector. main gets argc, argv and envp; its result is the
 * exit status.
 */
	.set	noreorder
	.text
	.globl	_start
	.type	_start, @function
	.ent	_start
_start:
	move	$fp, $0			/* the outermost frame */
	move	$ra, $0
	lw	$4, 0($sp)		/* argc */
	addiu	$5, $sp, 4		/* argv */
	sll	$6, $4, 2
	addu	$6, $6, $5
	addiu	$6, $6, 4		/* envp: past argv's NULL */
	lui	$8, %hi(environ)
	sw	$6, %lo(environ)($8)
	li	$8, -8
	and	$sp, $sp, $8		/* o32: 8-byte aligned ... */
	addiu	$sp, $sp, -16		/* ... with the callee's argument area */
	jal	main
	 nop
	jal	exit
	 move	$4, $2
1:	b	1b			/* exit does not return */
	 nop
	.end	_start
	.size	_start, . - _start

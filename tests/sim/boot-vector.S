/* Faults before any vector is installed: with Status.BEV still set from
 * reset the exception goes to the boot vector, which ends the run. */
	.set	noreorder
	.section .text.start, "ax"
	.globl	_start
_start:
	li	$t0, 0x80100001
	lw	$t1, 0($t0)		/* misaligned: address error */
	nop
1:	b	1b
	nop

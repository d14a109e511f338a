/*
 * A bare program for the board tests: prints its arguments and a greeting
 * over the UART (polling THRE), stores a marker word, and resets the SoC.
 * With "echo" as its first argument it then echoes received bytes until
 * a '.' arrives (receive interrupts enabled in IER, polled through LSR).
 * It always checks the UART's interrupt path: with group 3 bit 0 unmasked
 * and THRI enabled, Cause.IP5 must be pending (marker[2]), and gone once
 * IIR has been read (marker[3]).
 */
	.set	noreorder
	.text
	.globl	_start
_start:
	nop
	.org	0x400
	.globl	hello_main
hello_main:
	lui	$s0, 0xB805		/* UART at 0xB8058000 */
	ori	$s0, $s0, 0x8000
	move	$s1, $a0		/* argc */
	move	$s2, $a1		/* argv */
	la	$a0, greeting
	bal	puts
	nop
1:	beqz	$s1, 2f
	nop
	lw	$a0, 0($s2)
	bal	puts
	nop
	la	$a0, newline
	bal	puts
	nop
	addiu	$s2, $s2, 4
	b	1b
	addiu	$s1, $s1, -1
2:	lbu	$t0, 0x14($s0)		/* LSR: wait for the transmitter to drain */
	andi	$t0, $t0, 0x40
	beqz	$t0, 2b
	nop
	lui	$t3, 0xB803		/* group 3 mask register */
	ori	$t3, $t3, 0x802C
	lui	$t0, 3
	ori	$t0, $t0, 0xFFFE
	sw	$t0, 0($t3)		/* unmask bit 0: the UART */
	li	$t0, 2
	sb	$t0, 4($s0)		/* IER = THRI */
	mfc0	$t0, $13
	andi	$t0, $t0, 0x7C00
	la	$t4, marker
	sw	$t0, 8($t4)
	lbu	$t0, 8($s0)		/* IIR: acknowledges THRE */
	mfc0	$t0, $13
	andi	$t0, $t0, 0x7C00
	sw	$t0, 12($t4)
	sb	$zero, 4($s0)		/* IER = 0 */
	lw	$t0, 0($a1)		/* argv[0]: "echo"? */
	beqz	$t0, 6f
	nop
	lbu	$t1, 0($t0)
	li	$t2, 'e'
	bne	$t1, $t2, 6f
	nop
	li	$t0, 1			/* IER: receive data available */
	sb	$t0, 4($s0)
5:	lbu	$t0, 0x14($s0)		/* LSR */
	andi	$t0, $t0, 1		/* DR */
	beqz	$t0, 5b
	nop
	lbu	$t1, 0($s0)		/* RBR */
	li	$t2, '.'
	beq	$t1, $t2, 6f
	nop
7:	lbu	$t0, 0x14($s0)
	andi	$t0, $t0, 0x20
	beqz	$t0, 7b
	nop
	b	5b
	sb	$t1, 0($s0)
6:	la	$t0, marker
	li	$t1, 0x600dc0de
	sw	$t1, 0($t0)
	sw	$s1, 4($t0)
	/* Wait until the line is idle, then reset. */
3:	lbu	$t0, 0x14($s0)		/* LSR */
	andi	$t0, $t0, 0x40		/* TEMT */
	beqz	$t0, 3b
	nop
	.globl	do_reset
do_reset:
	lui	$t0, 0xB800
	ori	$t0, $t0, 0x8000
	lui	$t1, 0x8000
	ori	$t1, $t1, 1
	sw	$t1, 0($t0)
4:	b	4b
	nop

/* puts(a0): send a zero-terminated string; clobbers t0-t2, a0. */
	.globl	puts
puts:
1:	lbu	$t1, 0($a0)
	beqz	$t1, 3f
	nop
2:	lbu	$t0, 0x14($s0)		/* LSR */
	andi	$t0, $t0, 0x20		/* THRE */
	beqz	$t0, 2b
	nop
	sb	$t1, 0($s0)		/* THR */
	b	1b
	addiu	$a0, $a0, 1
3:	jr	$ra
	nop

	.data
	.globl	marker
	.align	2
marker:	.word	0, 0, 0, 0
greeting:
	.asciz	"hello from the board\r\n"
newline:
	.asciz	"\r\n"

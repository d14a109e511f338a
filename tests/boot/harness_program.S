/*
 * A stand-in for a kernel, for the boot-test harness's own tests: print the
 * text selected by HARNESS_TEXT over the serial port, then restart (or halt
 * with HARNESS_HALT). The emulator starts it at its first instruction.
 */
#define UART_THR	0xb8058000
#define UART_LSR	0xb8058014
#define LSR_THRE	0x20
#define LSR_TEMT	0x40
#define RESET_REG	0xb8008000

	.set	noreorder
	.text
	.globl	start
start:
	lui	$8, %hi(text)
	addiu	$8, $8, %lo(text)
	lui	$9, 0xb805
1:	lbu	$10, 0($8)
	beq	$10, $0, 3f
	 nop
2:	lw	$11, 0x8014($9)		/* LSR */
	andi	$11, $11, LSR_THRE
	beq	$11, $0, 2b
	 nop
	sw	$10, 0x8000($9)		/* THR */
	b	1b
	 addiu	$8, $8, 1
3:	lw	$11, 0x8014($9)		/* all sent before the machine stops */
	andi	$11, $11, LSR_TEMT
	beq	$11, $0, 3b
	 nop
#ifdef HARNESS_HALT
4:	b	4b
	 nop
#else
	lui	$9, 0xb800
	lui	$10, 0x8000
	ori	$10, $10, 1
	sw	$10, 0x8000($9)		/* reset register */
5:	b	5b
	 nop
#endif

	.section .rodata
text:
	.asciz	HARNESS_TEXT

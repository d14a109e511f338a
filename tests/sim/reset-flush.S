/*
 * A reset written while the UART still holds bytes: the shift register and
 * the transmit FIFO reach the serial line before the run ends. The tally
 * is printed as usual but the reset follows its last byte at once, without
 * the wait for TEMT, so the run passes only if the whole tally line
 * arrives.
 */
#include "harness.inc"

TEST_BEGIN
	.set	push
	.set	noreorder
	li	$t0, UART_BASE
	li	$t1, 0x07		/* FIFOs on and empty */
	sb	$t1, UART_FCR($t0)
	/* transmitter empty before the burst */
1:	lbu	$t1, UART_LSR($t0)
	andi	$t1, $t1, 0x40
	beqz	$t1, 1b
	nop

	/* A transmit burst as the driver writes one: 16 bytes on THRE. */
	la	$t2, burst
2:	lbu	$t1, 0($t2)
	beqz	$t1, 3f
	addiu	$t2, $t2, 1
	b	2b
	sb	$t1, UART_THR($t0)
3:	lbu	$t1, UART_LSR($t0)
	andi	$t1, $t1, 0x60
	CHECK_EQ $t1, 0, "burst queued: neither THRE nor TEMT"

	/* The tally, then the reset at once. */
	la	$t3, harness_vars
	lw	$a0, HV_PASS($t3)
	jal	harness_putdec
	nop
	la	$a0, harness_s_passed
	jal	harness_puts
	nop
	lw	$a0, HV_FAIL($t3)
	jal	harness_putdec
	nop
	la	$a0, harness_s_failed
	jal	harness_puts
	nop
	li	$t0, RESET_REG
	li	$t1, 0x80000001
	sw	$t1, 0($t0)
4:	b	4b
	nop
	.set	pop

	.section .rodata, "a"
burst:	.asciz	"queued 16 bytes\n"

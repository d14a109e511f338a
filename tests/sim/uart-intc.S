/*
 * The 16550A UART as the 8250 probe and driver use it, and its interrupt
 * through interrupt-controller group 3 (source 0, CPU line IP5): the
 * existence, loopback, FIFO, EFR, NS16550A, TI16750 and XScale tests of
 * the type probe (a plain 16550A answers each as such), the divisor
 * latch, loopback data, the receive FIFO depth, the THRE and RDA
 * interrupts with their IIR codes, masking in the group mask register.
 *
 * While loopback is on, nothing may be printed (the text would loop back
 * into the receiver), so those steps record into uart_res and are
 * checked afterwards.
 */
#include "harness.inc"

/* Read UART register off into reg. Clobbers t8. */
.macro URD reg, off
	li	$t8, UART_BASE
	lbu	\reg, \off($t8)
.endm

/* Write value to UART register off. Clobbers t8, t9. */
.macro UWR off, value
	li	$t8, UART_BASE
	li	$t9, \value
	sb	$t9, \off($t8)
.endm

/* Record reg into uart_res slot n. Clobbers t8. */
.macro REC n, reg
	la	$t8, uart_res
	sw	\reg, (\n) * 4($t8)
.endm

/* Check uart_res slot n. Clobbers t8, t9. */
/* Wait until the transmitter is empty (TEMT): what the checks printed
 * must be gone before loopback or the THRE interrupt is switched on. */
.macro DRAIN
	WAIT_LSR 0x40, 1000000
.endm

.macro CHECK_REC n, value, name
	la	$t8, uart_res
	lw	$t9, (\n) * 4($t8)
	CHECK_EQ $t9, \value, "\name"
.endm

/* Spin until (LSR & bits) != 0, at most n polls. Clobbers t8, t9. */
.macro WAIT_LSR bits, n
	li	$t9, \n
.Lwl_loop\@:
	li	$t8, UART_BASE
	lbu	$t8, UART_LSR($t8)
	andi	$t8, $t8, \bits
	bnez	$t8, .Lwl_done\@
	nop
	addiu	$t9, $t9, -1
	bnez	$t9, .Lwl_loop\@
	nop
.Lwl_done\@:
.endm

/* Read the group-3 pending bit 0 into reg. Clobbers t8. */
.macro G3PEND reg
	li	$t8, INTC_GROUP(3)
	lw	\reg, INTC_PEND($t8)
	andi	\reg, \reg, 1
.endm

/* Cause.IP5 into reg (0 or 1). */
.macro IP5 reg
	mfc0	\reg, C0_CAUSE
	srl	\reg, \reg, 13
	andi	\reg, \reg, 1
.endm

.macro G3MASK value
	li	$t8, INTC_GROUP(3)
	li	$t9, \value
	sw	$t9, INTC_MASK($t8)
.endm

TEST_BEGIN
	/* mask everything in group 3 while probing */
	G3MASK	0xffffffff

	/* line status of an idle transmitter */
	WAIT_LSR 0x40, 100000
	URD	$t0, UART_LSR
	CHECK_EQ $t0, 0x60, "LSR idle: THRE and TEMT only"

	/* scratch register */
	UWR	UART_SCR, 0xa5
	URD	$t0, UART_SCR
	CHECK_EQ $t0, 0xa5, "SCR holds 0xa5"
	UWR	UART_SCR, 0x5a
	URD	$t0, UART_SCR
	CHECK_EQ $t0, 0x5a, "SCR holds 0x5a"

	/* existence: IER's low four bits are read/write; UUE is not there */
	UWR	UART_IER, 0
	URD	$t0, UART_IER
	andi	$t0, $t0, 0x0f
	CHECK_EQ $t0, 0, "IER cleared"
	UWR	UART_IER, 0x0f
	URD	$t0, UART_IER
	andi	$t0, $t0, 0x0f
	CHECK_EQ $t0, 0x0f, "IER 0x0f"
	UWR	UART_IER, 0x40
	URD	$t0, UART_IER
	andi	$t0, $t0, 0x40
	CHECK_EQ $t0, 0, "IER has no unit-enable bit (not XScale)"
	UWR	UART_IER, 0

	/* line control reads back */
	UWR	UART_LCR, 0xbf
	URD	$t0, UART_LCR
	CHECK_EQ $t0, 0xbf, "LCR 0xbf reads back"
	UWR	UART_LCR, 0x03
	URD	$t0, UART_LCR
	CHECK_EQ $t0, 0x03, "LCR 0x03 reads back"

	/* modem control loopback: the outputs come back as modem status */
	DRAIN
	URD	$s7, UART_MCR
	UWR	UART_MCR, 0x1a
	URD	$t0, UART_MCR
	REC	0, $t0
	URD	$t0, UART_MSR
	andi	$t0, $t0, 0xf0
	REC	1, $t0
	UWR	UART_MCR, 0x1f
	URD	$t0, UART_MSR
	andi	$t0, $t0, 0xf0
	REC	2, $t0
	UWR	UART_MCR, 0x10
	URD	$t0, UART_MSR
	andi	$t0, $t0, 0xf0
	REC	3, $t0
	li	$t8, UART_BASE
	sb	$s7, UART_MCR($t8)
	CHECK_REC 0, 0x1a, "MCR 0x1a reads back"
	CHECK_REC 1, 0x90, "loopback MCR 0x1a: MSR DCD and CTS"
	CHECK_REC 2, 0xf0, "loopback MCR 0x1f: MSR DCD, RI, DSR, CTS"
	CHECK_REC 3, 0x00, "loopback MCR 0x10: MSR all clear"

	/* FIFOs: the probe's sequence, then IIR's top bits say 16550A */
	UWR	UART_LCR, 0xbf
	UWR	UART_EFR, 0
	UWR	UART_LCR, 0
	UWR	UART_FCR, 0x01
	URD	$t0, UART_IIR
	srl	$t1, $t0, 6
	CHECK_EQ $t1, 3, "IIR >> 6 with the FIFO enabled"
	CHECK_EQ $t0, 0xc1, "IIR: FIFO, no interrupt pending"
	UWR	UART_FCR, 0x00
	URD	$t0, UART_IIR
	CHECK_EQ $t0, 0x01, "IIR with the FIFO disabled"
	UWR	UART_FCR, 0x07
	UWR	UART_FCR, 0x01

	/* no EFR: register 2 still reads IIR with LCR 0x80 and 0xbf */
	UWR	UART_LCR, 0x80
	URD	$t0, UART_IIR
	CHECK_EQ $t0, 0xc1, "register 2 with LCR 0x80 is IIR"
	UWR	UART_LCR, 0xbf
	URD	$t0, UART_IIR
	CHECK_EQ $t0, 0xc1, "register 2 with LCR 0xbf is IIR"
	UWR	UART_LCR, 0

	/* not an NS16550A: register 2 with LCR 0xe0 does not follow loopback */
	DRAIN
	URD	$s7, UART_MCR
	UWR	UART_LCR, 0xe0
	URD	$t0, UART_IIR
	REC	4, $t0
	UWR	UART_LCR, 0
	li	$t8, UART_BASE
	xori	$t9, $s7, 0x10
	sb	$t9, UART_MCR($t8)
	UWR	UART_LCR, 0xe0
	URD	$t0, UART_IIR
	REC	5, $t0
	UWR	UART_LCR, 0
	li	$t8, UART_BASE
	sb	$s7, UART_MCR($t8)
	CHECK_REC 4, 0xc1, "register 2 with LCR 0xe0"
	CHECK_REC 5, 0xc1, "register 2 with LCR 0xe0, loopback toggled"

	/* not a TI16750: the 64-byte FIFO bit never shows in IIR */
	UWR	UART_LCR, 0
	UWR	UART_FCR, 0x21
	URD	$t0, UART_IIR
	srl	$t0, $t0, 5
	UWR	UART_FCR, 0x01
	UWR	UART_LCR, 0x80
	UWR	UART_FCR, 0x21
	URD	$t1, UART_IIR
	srl	$t1, $t1, 5
	UWR	UART_FCR, 0x01
	UWR	UART_LCR, 0
	CHECK_EQ $t0, 6, "IIR >> 5 after FCR 0x21"
	CHECK_EQ $t1, 6, "IIR >> 5 after FCR 0x21 with DLAB"

	/* divisor latch */
	UWR	UART_LCR, 0x80
	URD	$s5, UART_DLL
	URD	$s6, UART_DLM
	UWR	UART_DLL, 0x34
	UWR	UART_DLM, 0x12
	URD	$t0, UART_DLL
	URD	$t1, UART_DLM
	UWR	UART_LCR, 0x03
	URD	$t2, UART_IER
	UWR	UART_LCR, 0x80
	li	$t8, UART_BASE
	sb	$s5, UART_DLL($t8)
	sb	$s6, UART_DLM($t8)
	UWR	UART_LCR, 0x03
	CHECK_EQ $t0, 0x34, "DLL reads back"
	CHECK_EQ $t1, 0x12, "DLM reads back"
	CHECK_EQ $t2, 0, "IER is back without DLAB"

	/* loopback data */
	DRAIN
	URD	$s7, UART_MCR
	UWR	UART_MCR, 0x1b
	UWR	UART_FCR, 0x07
	UWR	UART_FCR, 0x01
	UWR	UART_THR, 0x41
	WAIT_LSR 0x01, 1000000
	URD	$t0, UART_LSR
	andi	$t0, $t0, 0x01
	REC	6, $t0
	URD	$t0, UART_RBR
	REC	7, $t0
	URD	$t0, UART_LSR
	andi	$t0, $t0, 0x01
	REC	8, $t0
	/* two bytes queue in order */
	UWR	UART_THR, 0x5a
	UWR	UART_THR, 0xa5
	WAIT_LSR 0x40, 1000000
	URD	$t0, UART_RBR
	REC	9, $t0
	URD	$t0, UART_RBR
	REC	10, $t0
	URD	$t0, UART_LSR
	andi	$t0, $t0, 0x01
	REC	11, $t0
	li	$t8, UART_BASE
	sb	$s7, UART_MCR($t8)
	CHECK_REC 6, 1, "loopback: data ready"
	CHECK_REC 7, 0x41, "loopback: byte received"
	CHECK_REC 8, 0, "loopback: data ready clears"
	CHECK_REC 9, 0x5a, "loopback: first of two"
	CHECK_REC 10, 0xa5, "loopback: second of two"
	CHECK_REC 11, 0, "loopback: drained"

	/* receive FIFO depth, measured as the driver does: 256 bytes sent in
	 * loopback at divisor 1, then count what can be read */
	DRAIN
	URD	$s7, UART_MCR
	UWR	UART_LCR, 0x80
	URD	$s5, UART_DLL
	URD	$s6, UART_DLM
	UWR	UART_DLL, 1
	UWR	UART_DLM, 0
	UWR	UART_LCR, 0x03
	UWR	UART_FCR, 0x07
	UWR	UART_MCR, 0x10
	li	$t0, 0
	li	$t8, UART_BASE
1:	sb	$t0, UART_THR($t8)
	addiu	$t0, $t0, 1
	sltiu	$t1, $t0, 256
	bnez	$t1, 1b
	nop
	/* a plain delay: polling LSR would read (and clear) the overrun */
	li	$t0, 200000
1:	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	URD	$t0, UART_LSR
	REC	12, $t0
	li	$t1, 0
1:	URD	$t0, UART_LSR
	andi	$t0, $t0, 1
	beqz	$t0, 2f
	nop
	URD	$t0, UART_RBR
	addiu	$t1, $t1, 1
	sltiu	$t0, $t1, 256
	bnez	$t0, 1b
	nop
2:	REC	13, $t1
	URD	$t0, UART_LSR
	REC	14, $t0
	li	$t8, UART_BASE
	sb	$s7, UART_MCR($t8)
	UWR	UART_LCR, 0x80
	li	$t8, UART_BASE
	sb	$s5, UART_DLL($t8)
	sb	$s6, UART_DLM($t8)
	UWR	UART_LCR, 0x03
	UWR	UART_FCR, 0x07
	UWR	UART_FCR, 0x01
	CHECK_REC 13, 16, "receive FIFO holds 16 bytes"
	la	$t8, uart_res
	lw	$t0, 12 * 4($t8)
	andi	$t0, $t0, 0x03
	CHECK_EQ $t0, 0x03, "LSR after the burst: data ready, overrun"
	la	$t8, uart_res
	lw	$t0, 14 * 4($t8)
	andi	$t0, $t0, 0x03
	CHECK_EQ $t0, 0, "LSR after draining: overrun read clears it"

	/* THRE interrupt through group 3, polled with interrupts off */
	DRAIN
	UWR	UART_IER, 0
	IP5	$t0
	CHECK_EQ $t0, 0, "IP5 clear with IER 0"
	G3MASK	0xfffffffe
	li	$t8, INTC_GROUP(3)
	lw	$t0, INTC_MASK($t8)
	andi	$t0, $t0, 1
	CHECK_EQ $t0, 0, "group 3 mask bit 0 clears"
	DRAIN
	URD	$s7, UART_MCR
	UWR	UART_MCR, 0x0b		/* OUT2 gates the line on PC-style boards */
	UWR	UART_IER, 0x02
	HAZARD
	IP5	$t0
	REC	15, $t0
	G3PEND	$t0
	REC	16, $t0
	G3MASK	0xffffffff
	HAZARD
	IP5	$t0
	REC	17, $t0
	G3PEND	$t0
	REC	18, $t0
	G3MASK	0xfffffffe
	HAZARD
	IP5	$t0
	REC	19, $t0
	CHECK_REC 15, 1, "THRE interrupt: IP5"
	CHECK_REC 16, 1, "THRE interrupt: group 3 pending bit 0"
	CHECK_REC 17, 0, "group 3 masked: IP5 drops"
	CHECK_REC 18, 1, "group 3 masked: still pending"
	CHECK_REC 19, 1, "group 3 unmasked: IP5 again"

	/* taken through the interrupt vector */
	la	$t8, harness_vars
	sw	$zero, HV_IRQ_COUNT($t8)
	STATUS_SET ST_IM(5) | ST_IE
	li	$t0, 100
1:	addiu	$t0, $t0, -1
	bnez	$t0, 1b
	nop
	STATUS_CLEAR ST_IE | 0xff00
	CHECK_HV HV_IRQ_COUNT, 1, "UART interrupt taken"
	CHECK_HV HV_IRQ_VECTOR, VEC_INTERRUPT, "UART interrupt vector"
	HV_LOAD	$t0, HV_IRQ_CAUSE
	andi	$t0, $t0, 0xfc00
	CHECK_EQ $t0, 0x2000, "UART interrupt: Cause IP5 only"

	/* IIR names THRE; reading it clears the THRE interrupt */
	URD	$t0, UART_IIR
	CHECK_EQ $t0, 0xc2, "IIR: THRE interrupt"
	URD	$t0, UART_IIR
	CHECK_EQ $t0, 0xc1, "IIR read cleared THRE"
	IP5	$t0
	CHECK_EQ $t0, 0, "IP5 clear after the IIR read"
	G3PEND	$t0
	CHECK_EQ $t0, 0, "group 3 pending clear after the IIR read"

	/* receive data and THRE: RDA first, then THRE after RBR is read */
	DRAIN
	UWR	UART_MCR, 0x1b
	UWR	UART_IER, 0x03
	UWR	UART_THR, 0x77
	WAIT_LSR 0x01, 1000000
	WAIT_LSR 0x40, 1000000
	URD	$t0, UART_IIR
	REC	20, $t0
	IP5	$t0
	REC	21, $t0
	URD	$t0, UART_RBR
	REC	22, $t0
	URD	$t0, UART_IIR
	REC	23, $t0
	URD	$t0, UART_IIR
	REC	24, $t0
	IP5	$t0
	REC	25, $t0
	/* RDA alone */
	UWR	UART_IER, 0x01
	UWR	UART_THR, 0x78
	WAIT_LSR 0x01, 1000000
	URD	$t0, UART_IIR
	REC	26, $t0
	IP5	$t0
	REC	27, $t0
	G3PEND	$t0
	REC	28, $t0
	URD	$t0, UART_RBR
	URD	$t0, UART_IIR
	REC	29, $t0
	IP5	$t0
	REC	30, $t0
	UWR	UART_IER, 0
	li	$t8, UART_BASE
	sb	$s7, UART_MCR($t8)
	G3MASK	0xffffffff
	CHECK_REC 20, 0xc4, "IIR: receive data first"
	CHECK_REC 21, 1, "receive data: IP5"
	CHECK_REC 22, 0x77, "receive data: byte"
	CHECK_REC 23, 0xc2, "IIR: THRE after the byte is read"
	CHECK_REC 24, 0xc1, "IIR: nothing after THRE is read"
	CHECK_REC 25, 0, "IP5 clear when nothing is pending"
	CHECK_REC 26, 0xc4, "RDA alone: IIR"
	CHECK_REC 27, 1, "RDA alone: IP5"
	CHECK_REC 28, 1, "RDA alone: group 3 pending"
	CHECK_REC 29, 0xc1, "RDA alone: cleared by the RBR read"
	CHECK_REC 30, 0, "RDA alone: IP5 clear"

	/* other groups' mask registers are there too */
	li	$t8, INTC_GROUP(1)
	li	$t0, 0x00001fff
	sw	$t0, INTC_MASK($t8)
	lw	$t1, INTC_MASK($t8)
	andi	$t1, $t1, 0x1fff
	CHECK_EQ $t1, 0x1fff, "group 1 mask reads back"
	li	$t8, INTC_GROUP(4)
	li	$t0, 0xffffffff
	sw	$t0, INTC_MASK($t8)
	lw	$t1, INTC_MASK($t8)
	CHECK_EQ $t1, 0xffffffff, "group 4 mask reads back"
	CLEAR_EXC
	li	$t8, INTC_GROUP(0)
	lw	$t1, INTC_PEND($t8)
	lw	$t1, INTC_TEST($t8)
	CHECK_NO_EXC "group registers answer"

TEST_END

	.data
	.align	4
uart_res:
	.space	4 * 40

/*
 * Test-only exception plumbing for the processor-layer self-tests: a general
 * vector that dispatches on the cause code through test_exception_handlers
 * (the TLB fast paths and a report of anything unexpected).
 */
	.set	noreorder
	.set	noat
	.set	mips32

	.text
	.globl	test_general_vector
	.globl	test_general_vector_end
test_general_vector:
	mfc0	$26, $13
	andi	$26, $26, 0x7c
	lui	$27, %hi(test_exception_handlers)
	addu	$27, $27, $26
	lw	$27, %lo(test_exception_handlers)($27)
	jr	$27
	 nop
test_general_vector_end:

	.globl	test_unexpected_exception
test_unexpected_exception:
	lui	$26, %hi(test_seen_cause)
	mfc0	$27, $13
	sw	$27, %lo(test_seen_cause)($26)
	lui	$26, %hi(test_seen_epc)
	mfc0	$27, $14
	sw	$27, %lo(test_seen_epc)($26)
	lui	$26, %hi(test_seen_badvaddr)
	mfc0	$27, $8
	sw	$27, %lo(test_seen_badvaddr)($26)
	j	test_report_unexpected
	 nop

/*
 * Test-only exception plumbing for the processor-layer self-test: a general
 * vector that dispatches on the cause code through test_exception_handlers,
 * an entry that reports any exception the test did not expect, and fault
 * entries that count a fault the fast paths hand on and skip the faulting
 * instruction (standing in until the real page-fault entry is linked).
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

	.macro	counting_fault_entry name, counter
	.weak	\name
	.type	\name, @function
\name:
	lui	$26, %hi(\counter)
	lw	$27, %lo(\counter)($26)
	addiu	$27, $27, 1
	sw	$27, %lo(\counter)($26)
	lui	$26, %hi(test_fault_address)
	mfc0	$27, $8
	sw	$27, %lo(test_fault_address)($26)
	mfc0	$26, $14
	addiu	$26, $26, 4
	mtc0	$26, $14
	nop
	nop
	eret
	.size	\name, . - \name
	.endm

	counting_fault_entry mips_tlb_fault_entry_read, test_read_faults
	counting_fault_entry mips_tlb_fault_entry_write, test_write_faults

/*
 * The entry of the boot benchmark's /init: its first instruction reads
 * the emulator's instruction counter (the instructions since reset), then
 * the usual start follows.
 */
	.set	noreorder
	.text
	.globl	bench_entry
	.type	bench_entry, @function
bench_entry:
	.set	push
	.set	mips32r2
	rdhwr	$t0, $30
	.set	pop
	lui	$t1, %hi(boot_instructions)
	j	_start
	sw	$t0, %lo(boot_instructions)($t1)
	.size	bench_entry, . - bench_entry

	.bss
	.globl	boot_instructions
	.p2align 2
boot_instructions:
	.space	4

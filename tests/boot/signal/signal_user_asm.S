/*
 * Register-level helpers of the signal tests: a handler that records the
 * registers it was entered with, a kill that records the stack pointer it
 * was made from, and a kill whose handler may move the resume point.
 */
	.set	noreorder
	.text

/* The registers a handler starts with: a0, a1, a2, sp, ra. */
	.globl	capture_handler
	.type	capture_handler, @function
capture_handler:
	lui	$t0, %hi(captured)
	addiu	$t0, $t0, %lo(captured)
	sw	$a0, 0($t0)
	sw	$a1, 4($t0)
	sw	$a2, 8($t0)
	sw	$sp, 12($t0)
	jr	$ra
	 sw	$ra, 16($t0)
	.size	capture_handler, . - capture_handler

/* long kill_from_here(pid, signal): kill, the caller's sp noted first. */
	.globl	kill_from_here
	.type	kill_from_here, @function
kill_from_here:
	lui	$t0, %hi(kill_sp)
	sw	$sp, %lo(kill_sp)($t0)
	li	$v0, 4037
	syscall
	jr	$ra
	 nop
	.size	kill_from_here, . - kill_from_here

/*
 * long kill_and_land(pid, signal): 0 when the call returns where it was
 * made, 1 when the handler moved the saved pc to kill_landing.
 */
	.globl	kill_and_land
	.type	kill_and_land, @function
kill_and_land:
	li	$v0, 4037
	syscall
	jr	$ra
	 li	$v0, 0
	.globl	kill_landing
kill_landing:
	jr	$ra
	 li	$v0, 1
	.size	kill_and_land, . - kill_and_land

/*
 * void raw_syscall3(n, a, b, c): a call with three arguments (the fourth
 * is 0); raw_result gets v0 and a3 as the kernel left them.
 */
	.globl	raw_syscall3
	.type	raw_syscall3, @function
raw_syscall3:
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	move	$a3, $zero
	syscall
	lui	$t0, %hi(raw_result)
	addiu	$t0, $t0, %lo(raw_result)
	sw	$v0, 0($t0)
	jr	$ra
	 sw	$a3, 4($t0)
	.size	raw_syscall3, . - raw_syscall3

/* long fault_load(addr): a load that may fault; a handler skips it. */
	.globl	fault_load
	.type	fault_load, @function
	.globl	fault_load_insn
fault_load:
	move	$v0, $zero
fault_load_insn:
	lw	$v0, 0($a0)
	jr	$ra
	 nop
	.size	fault_load, . - fault_load

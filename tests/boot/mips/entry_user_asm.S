/*
 * Instruction sequences the C test program cannot write: raw system calls
 * with chosen registers, traps, and the signal catcher of the test kernel.
 */
	.set	noreorder
	.set	noat
	.text

#define LEAF(name) .globl name; .type name, @function; .ent name; name:
#define END(name) .end name; .size name, . - name

/*
 * long raw_syscall8(long number, const long args[8], long *error_flag):
 * v0 = number, a0-a3 = args 0-3, args 4-7 in this caller's argument area
 * at sp + 16 ... + 28; returns v0 and stores a3.
 */
LEAF(raw_syscall8)
	addiu	$sp, $sp, -32
	sw	$a2, 0($sp)
	lw	$t1, 16($a1)
	sw	$t1, 16($sp)
	lw	$t1, 20($a1)
	sw	$t1, 20($sp)
	lw	$t1, 24($a1)
	sw	$t1, 24($sp)
	lw	$t1, 28($a1)
	sw	$t1, 28($sp)
	move	$v0, $a0
	move	$t0, $a1
	lw	$a0, 0($t0)
	lw	$a1, 4($t0)
	lw	$a2, 8($t0)
	lw	$a3, 12($t0)
	syscall
	lw	$t0, 0($sp)
	sw	$a3, 0($t0)
	jr	$ra
	 addiu	$sp, $sp, 32
END(raw_syscall8)

/* long syscall_with_sp(long number, unsigned long sp, long *error_flag):
 * the call made with the given stack pointer. */
LEAF(syscall_with_sp)
	addiu	$sp, $sp, -8
	sw	$s0, 0($sp)
	sw	$a2, 4($sp)
	move	$s0, $sp
	move	$v0, $a0
	move	$sp, $a1
	syscall
	move	$sp, $s0
	lw	$t0, 4($sp)
	sw	$a3, 0($t0)
	lw	$s0, 0($sp)
	jr	$ra
	 addiu	$sp, $sp, 8
END(syscall_with_sp)

/* unsigned long read_thread_pointer(void): RDHWR $3, $29. */
LEAF(read_thread_pointer)
	.word	0x7c03e83b
	jr	$ra
	 move	$v0, $v1
END(read_thread_pointer)

/* unsigned long rdhwr_count(void): RDHWR $2, $2 (the cycle counter). */
LEAF(rdhwr_count)
	.word	0x7c02103b
	jr	$ra
	 nop
END(rdhwr_count)

/* unsigned long rdhwr_reg5(unsigned long v): RDHWR $2, $5 leaves v. */
LEAF(rdhwr_reg5)
	move	$v0, $a0
	.word	0x7c02283b
	jr	$ra
	 nop
END(rdhwr_reg5)

/*
 * int delay_slot_load(const void *p, unsigned long *value, int take): a
 * misaligned LW in the delay slot of a BNE that is taken when take is
 * non-zero; returns 1 when execution continued at the branch target, 2
 * when it fell through to the instruction after the delay slot.
 */
LEAF(delay_slot_load)
	bne	$a2, $zero, 1f
	 lw	$t0, 0($a0)
	sw	$t0, 0($a1)
	jr	$ra
	 li	$v0, 2
1:	sw	$t0, 0($a1)
	jr	$ra
	 li	$v0, 1
END(delay_slot_load)

LEAF(do_break7)
	break	7
	jr	$ra
	 nop
END(do_break7)

LEAF(do_break12)
	break	12
	jr	$ra
	 nop
END(do_break12)

LEAF(do_teq6)
	teq	$zero, $zero, 6
	jr	$ra
	 nop
END(do_teq6)

LEAF(do_add_overflow)
	lui	$t0, 0x7fff
	ori	$t0, $t0, 0xffff
	li	$t1, 1
	add	$v0, $t0, $t1
	jr	$ra
	 nop
END(do_add_overflow)

/* MFC1 $2, $f0: no FPU */
LEAF(do_cop1)
	.word	0x44020000
	jr	$ra
	 nop
END(do_cop1)

/* An aligned load from the kernel's first address. */
LEAF(do_kernel_load)
	lui	$t0, 0x8000
	lw	$v0, 0($t0)
	jr	$ra
	 nop
END(do_kernel_load)

/* A misaligned store halfword to an unmapped user address. */
LEAF(do_unmapped_sh)
	lui	$t0, 0x1000
	ori	$t0, $t0, 1
	.globl	unmapped_sh_insn
unmapped_sh_insn:
	sh	$zero, 0($t0)
	jr	$ra
	 nop
END(do_unmapped_sh)

/* A misaligned load word of p: what the program sees with and without
 * emulation. */
LEAF(do_misaligned_lw)
	.globl	misaligned_lw_insn
misaligned_lw_insn:
	lw	$v0, 0($a0)
	jr	$ra
	 nop
END(do_misaligned_lw)

/*
 * int catch_signal(void (*fn)(void), struct caught *record): runs fn; a
 * signal forced meanwhile makes the test kernel fill the record and
 * resume at catch_resume with v0 = the signal and a0 = the buffer.
 * Returns the signal, or 0 when fn returned normally.
 */
	.data
	.p2align 2
catch_buffer:
	.space	48
	.text
LEAF(catch_signal)
	lui	$t0, %hi(catch_buffer)
	addiu	$t0, $t0, %lo(catch_buffer)
	lui	$t1, %hi(catch_resume)
	addiu	$t1, $t1, %lo(catch_resume)
	sw	$t1, 0($t0)
	sw	$s0, 4($t0)
	sw	$s1, 8($t0)
	sw	$s2, 12($t0)
	sw	$s3, 16($t0)
	sw	$s4, 20($t0)
	sw	$s5, 24($t0)
	sw	$s6, 28($t0)
	sw	$s7, 32($t0)
	sw	$fp, 36($t0)
	sw	$sp, 40($t0)
	sw	$ra, 44($t0)
	move	$s0, $a0
	move	$a0, $t0
	li	$v0, 4017		/* arm: (buffer, record) */
	syscall
	jalr	$s0
	 nop
	move	$a0, $zero
	move	$a1, $zero
	li	$v0, 4017		/* disarm */
	syscall
	lui	$a0, %hi(catch_buffer)
	addiu	$a0, $a0, %lo(catch_buffer)
	move	$v0, $zero
catch_resume:
	lw	$s0, 4($a0)
	lw	$s1, 8($a0)
	lw	$s2, 12($a0)
	lw	$s3, 16($a0)
	lw	$s4, 20($a0)
	lw	$s5, 24($a0)
	lw	$s6, 28($a0)
	lw	$s7, 32($a0)
	lw	$fp, 36($a0)
	lw	$sp, 40($a0)
	lw	$ra, 44($a0)
	jr	$ra
	 nop
END(catch_signal)

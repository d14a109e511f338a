/*
 * Exception entry: the vector templates copied to the exception base, and
 * the entry routines that mips_exception_handlers sends each cause code to.
 * Every entry saves an exception_register_frame (entry_frame.h), sets the
 * interrupt state its cause asks for and calls its handler routine with
 * the frame as the only argument, the frame's address as sp and
 * mips_ret_from_exception (interrupts: mips_ret_from_irq) as the return
 * address.
 */
#include "entry_frame.h"

	.set	noreorder
	.set	mips32
	.text

/*
 * Copied to base + 0x180. Only k0 and k1 are free: the cause code times
 * four indexes the handler table, and nothing else is touched. The jump's
 * delay slot reads Status into k0, where the entry routines' save expects
 * it (others use k0 as scratch).
 */
	.p2align 2
LEAF(mips_general_vector_template)
	.set	push
	.set	noat
	mfc0	$k1, CP0_CAUSE
	andi	$k1, $k1, CAUSE_EXCCODE
	lui	$k0, %hi(mips_exception_handlers)
	addu	$k0, $k0, $k1
	lw	$k0, %lo(mips_exception_handlers)($k0)
	jr	$k0
	 mfc0	$k0, CP0_STATUS
	.set	pop
END(mips_general_vector_template)
	.globl	mips_general_vector_template_end
mips_general_vector_template_end:

/* Copied to base + 0x200 until the interrupt entry is installed there: a
 * branch to itself wherever it lands. */
LEAF(mips_interrupt_vector_template)
1:	b	1b
	 nop
END(mips_interrupt_vector_template)

/*
 * The wait of the idle routine. An interrupt that arrives anywhere in this
 * 32-byte block resumes at its start (mips_handle_int_rollback), so the
 * reschedule test runs again after every interrupt and a wake-up raised by
 * an interrupt handler is never slept through. At most eight instructions.
 */
	.p2align 5
LEAF(mips_wait_with_rollback)
	lw	$t0, TI_FLAGS($gp)
	andi	$t0, $t0, _TIF_NEED_RESCHED
	bnez	$t0, 1f
	 nop
	wait
1:	jr	$ra
	 nop
END(mips_wait_with_rollback)

/*
 * Interrupts (cause code 0). mips_handle_int reads Status into k0 for the
 * save; mips_handle_int_rollback, the entry when the idle routine waits
 * with roll-back, first rolls an interrupted wait back to its start, and
 * reads Status in its branch's delay slot, on both ways.
 * s0 keeps the previous current-frame pointer for mips_ret_from_irq.
 */
	.p2align 5
LEAF(mips_handle_int)
	b	mips_handle_int_status
	 mfc0	$k0, CP0_STATUS
END(mips_handle_int)

LEAF(mips_handle_int_rollback)
	.set	push
	.set	noat
	mfc0	$k1, CP0_EPC
	lui	$k0, %hi(mips_wait_with_rollback)
	ori	$k1, $k1, 0x1f
	xori	$k1, $k1, 0x1f
	addiu	$k0, $k0, %lo(mips_wait_with_rollback)
	bne	$k1, $k0, mips_handle_int_status
	 mfc0	$k0, CP0_STATUS
	mtc0	$k1, CP0_EPC
	.set	pop
	/* Full save, then interrupts off from the entry Status (still in k0). */
mips_handle_int_status:
	SAVE_ALL 1, 1		/* mostly the idle task's wait, in kernel mode */
	CLI	$k0
	lw	$s0, TI_REGS($gp)
	/* The call's return address is mips_ret_from_irq, right after it. */
	jal	rb532_irq_dispatch
	 sw	$sp, TI_REGS($gp)
END(mips_handle_int_rollback)

/* After an interrupt: the dispatcher returns with interrupts still off.
 * The common check of mips_resume_check is written out here, so that the
 * usual return to kernel mode goes straight to the restore, with the
 * previous frame pointer put back in the branch's delay slot; a return to
 * user mode loads the flags into a2 and joins the work test there. */
LEAF(mips_ret_from_irq)
	lw	$t0, PT_STATUS($sp)
	andi	$t0, $t0, ST0_UM
	beqz	$t0, mips_restore_all
	 sw	$s0, TI_REGS($gp)
	lw	$a2, TI_FLAGS($gp)
	b	mips_resume_work_test
	 andi	$t0, $a2, _TIF_WORK_MASK
END(mips_ret_from_irq)

/* One entry routine per cause (BUILD_HANDLER, entry_frame.h): what it
 * saves, the interrupt state it sets, the handler it calls. */
	BUILD_HANDLER adel, mips_do_address_error, KMODE, 1
	BUILD_HANDLER ades, mips_do_address_error, KMODE, 1
	BUILD_HANDLER ibe, mips_do_bus_error, CLI
	BUILD_HANDLER dbe, mips_do_bus_error, CLI
	BUILD_HANDLER bp, mips_do_breakpoint, STI
	BUILD_HANDLER ri, mips_do_reserved_insn, STI
	BUILD_HANDLER cpu, do_cpu, STI
	BUILD_HANDLER ov, mips_do_overflow, STI
	BUILD_HANDLER tr, mips_do_trap_insn, STI
	BUILD_HANDLER ftlb, mips_do_ftlb, NO_IRQ_CHANGE
	BUILD_HANDLER msa, mips_do_msa, STI
	BUILD_HANDLER mdmx, mips_do_mdmx, STI
	BUILD_HANDLER watch, mips_do_watch, CLI
	BUILD_HANDLER dsp, mips_do_dsp, STI

/* The handler gets the MSA control/status value as its second argument;
 * no processor of this board has one, so it is 0. */
	.p2align 5
LEAF(mips_handle_msa_fpe)
	SAVE_ALL 1
	CLI
	move	$a0, $sp
	move	$a1, $zero
	lui	$ra, %hi(mips_ret_from_exception)
	addiu	$ra, $ra, %lo(mips_ret_from_exception)
	j	do_msa_fpe
	 nop
END(mips_handle_msa_fpe)

/* Machine checks and reserved causes print where they struck before the
 * handler reports and panics. */
	BUILD_HANDLER mcheck, mips_do_machine_check, CLI, 0, mips_got_mcheck_text
	BUILD_HANDLER reserved, mips_do_reserved_exception, STI, 0, mips_got_reserved_text

/*
 * Reserved instruction, fast path for the thread-pointer read that every
 * TLS access of a user program makes: RDHWR $3, $29 is answered with only
 * k0 and k1 and without a frame. The instruction word is read without a
 * fixup: it was fetched a moment ago. Anything else, or an EPC inside a
 * branch delay slot (the word at EPC is then the branch), takes the full
 * reserved-instruction path.
 */
	.p2align 5
LEAF(mips_handle_rdhwr_fast)
	.set	push
	.set	noat
	mfc0	$k1, CP0_EPC
	andi	$k0, $k1, 1
	bnez	$k0, 1f
	 lui	$k0, 0x7c03
	lw	$k1, 0($k1)
	ori	$k0, $k0, 0xe83b
	bne	$k0, $k1, 1f
	 mfc0	$k1, CP0_EPC
	addiu	$k1, $k1, 4
	mtc0	$k1, CP0_EPC
	lui	$k1, %hi(current_kernel_sp)
	lw	$k1, %lo(current_kernel_sp)($k1)
	ori	$k1, $k1, THREAD_MASK
	xori	$k1, $k1, THREAD_MASK
	lw	$v1, TI_TP_VALUE($k1)
	eret
	/* The full path expects the entry Status in k0, as from the vector. */
1:	j	mips_handle_ri
	 mfc0	$k0, CP0_STATUS
	.set	pop
END(mips_handle_rdhwr_fast)

/*
 * EJTAG debug exception, reached only through a vector that a board's
 * EJTAG hook installs. k0 goes to DESAVE, k1 to mips_ejtag_save_word.
 */
	.p2align 5
LEAF(mips_ejtag_debug_entry)
	.set	push
	.set	noat
	mtc0	$k0, CP0_DESAVE
	mfc0	$k0, CP0_DEBUG
	sll	$k0, $k0, 30		/* DBp into the sign bit */
	bgez	$k0, 1f
	 lui	$k0, %hi(mips_ejtag_save_word)
	sw	$k1, %lo(mips_ejtag_save_word)($k0)
	SAVE_ALL 0
	move	$a0, $sp
	jal	mips_ejtag_exception_handler
	 nop
	RESTORE_ALL
	lui	$k0, %hi(mips_ejtag_save_word)
	lw	$k1, %lo(mips_ejtag_save_word)($k0)
1:	mfc0	$k0, CP0_DESAVE
	deret
	.set	pop
END(mips_ejtag_debug_entry)

/* NMI, reached only through a vector that a board's NMI hook installs. The
 * handler reports and does not return. */
	.p2align 5
LEAF(mips_nmi_entry)
	.set	push
	.set	noat
	mfc0	$k0, CP0_STATUS
	ori	$k0, $k0, ST0_EXL
	lui	$k1, 0xffbf
	ori	$k1, $k1, 0xfffb	/* clear BEV (bit 22) and ERL */
	and	$k0, $k0, $k1
	mtc0	$k0, CP0_STATUS
	.set	pop
	SAVE_ALL 0
	move	$a0, $sp
	jal	mips_nmi_exception_handler
	 nop
1:	b	1b
	 nop
END(mips_nmi_entry)

	.section .rodata
mips_got_mcheck_text:
	.asciz	"Got mcheck at %08lx\n"
mips_got_reserved_text:
	.asciz	"Got reserved at %08lx\n"

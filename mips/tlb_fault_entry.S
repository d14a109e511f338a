/*
 * The page-fault entries the generated TLB fast paths jump to when a miss
 * cannot be resolved in place. k0 and k1 are free, everything else is the
 * interrupted context's; Status still has EXL set.
 */
#include "entry_frame.h"

	.set	noreorder
	.set	noat

/*
 * Full save, the bad address into the frame (before interrupts may come
 * back and a nested miss rewrites BadVAddr), kernel mode with the
 * interrupt enable as it was, then do_page_fault(frame, write, address)
 * returning to the common exception return.
 */
	.macro	TLB_FAULT_ENTRY name, write
	.p2align 5
LEAF(\name)
	SAVE_ALL
	mfc0	$a2, CP0_BADVADDR
	sw	$a2, PT_BVADDR($sp)
	KMODE
	move	$a0, $sp
	li	$a1, \write
	lui	$ra, %hi(mips_ret_from_exception)
	addiu	$ra, $ra, %lo(mips_ret_from_exception)
	j	do_page_fault
	 nop
END(\name)
	.endm

	.text
	TLB_FAULT_ENTRY mips_tlb_fault_entry_read, 0
	TLB_FAULT_ENTRY mips_tlb_fault_entry_write, 1

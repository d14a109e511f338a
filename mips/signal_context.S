/*
 * The register part of a signal context: pc, the 32 general registers, hi
 * and lo, each a 64-bit little-endian field with the register in the low
 * word. Straight runs of loads and stores, every user access covered by an
 * exception-table entry; the caller has checked the whole frame against
 * the address limit.
 */
#include "entry_frame.h"

#define EFAULT	14

/* sigcontext offsets: pc, regs[0..31], used-FPU flag, hi, lo; its size. */
#define SC_PC	8
#define SC_REGS	16
#define SC_MDHI	552
#define SC_MDLO	560
#define SC_USED_MATH	540
#define SC_SIZE	592

	.set	noreorder
	.set	mips32
	.text

/* One 64-bit field from a frame word: the word, then a zero high word. */
	.macro	STORE_FIELD frame_off, sc_off
	lw	$t0, \frame_off($a0)
1:	sw	$t0, \sc_off($a1)
2:	sw	$zero, (\sc_off + 4)($a1)
	EX_ENTRY 1b, 9f
	EX_ENTRY 2b, 9f
	.endm

/* The low word of a 64-bit field into a frame word. */
	.macro	LOAD_FIELD frame_off, sc_off
1:	lw	$t0, \sc_off($a1)
	sw	$t0, \frame_off($a0)
	EX_ENTRY 1b, 9f
	.endm

/*
 * int mips_sigcontext_store(const exception_register_frame *regs, u32 sc,
 * const kernel_sigset *mask, u32 used_math): 0 or -EFAULT. regs[0] is the
 * restart marker, not a register: it is written as 0. A mask (when not
 * null) goes right after the context: both frames keep it there.
 */
LEAF(mips_sigcontext_store)
1:	sw	$a3, SC_USED_MATH($a1)
	EX_ENTRY 1b, 9f
	beqz	$a2, 2f
	 nop
	.irp	w, 0, 4, 8, 12
	lw	$t0, \w($a2)
1:	sw	$t0, (SC_SIZE + \w)($a1)
	EX_ENTRY 1b, 9f
	.endr
2:
	STORE_FIELD PT_EPC, SC_PC
1:	sw	$zero, SC_REGS($a1)
2:	sw	$zero, (SC_REGS + 4)($a1)
	EX_ENTRY 1b, 9f
	EX_ENTRY 2b, 9f
	.irp	n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
	STORE_FIELD PT_R(\n), (SC_REGS + 8 * \n)
	.endr
	STORE_FIELD PT_HI, SC_MDHI
	STORE_FIELD PT_LO, SC_MDLO
	jr	$ra
	 move	$v0, $zero
9:	jr	$ra
	 li	$v0, -EFAULT
END(mips_sigcontext_store)

/*
 * int mips_sigcontext_load(exception_register_frame *regs, u32 sc): pc,
 * regs[1..31], hi and lo from the context; 0 or -EFAULT (the frame may
 * then be partly rewritten).
 */
LEAF(mips_sigcontext_load)
	LOAD_FIELD PT_EPC, SC_PC
	.irp	n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
	LOAD_FIELD PT_R(\n), (SC_REGS + 8 * \n)
	.endr
	LOAD_FIELD PT_HI, SC_MDHI
	LOAD_FIELD PT_LO, SC_MDLO
	jr	$ra
	 move	$v0, $zero
9:	jr	$ra
	 li	$v0, -EFAULT
END(mips_sigcontext_load)

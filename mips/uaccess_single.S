/*
 * Single fault-protected accesses to user memory, called from C++ with
 * the address already checked: int __get_user_N(value *, addr) and
 * int __put_user_N(value, addr) return 0, or -EFAULT when the access
 * faulted (the fault path resumes at the fixup through the exception
 * table). A failed load leaves 0 in *value.
 */
#include "entry_frame.h"

#define EFAULT	14

	.set	noreorder
	.set	mips32
	.text

	.macro	GET_USER name, load, store
LEAF(\name)
1:	\load	$t0, 0($a1)
	EX_ENTRY 1b, 9f
	\store	$t0, 0($a0)
	jr	$ra
	 move	$v0, $zero
9:	\store	$zero, 0($a0)
	jr	$ra
	 li	$v0, -EFAULT
END(\name)
	.endm

	GET_USER __get_user_1, lbu, sb
	GET_USER __get_user_2, lhu, sh
	GET_USER __get_user_4, lw, sw

LEAF(__get_user_8)
1:	lw	$t0, 0($a1)
2:	lw	$t1, 4($a1)
	EX_ENTRY 1b, 9f
	EX_ENTRY 2b, 9f
	sw	$t0, 0($a0)
	sw	$t1, 4($a0)
	jr	$ra
	 move	$v0, $zero
9:	sw	$zero, 0($a0)
	sw	$zero, 4($a0)
	jr	$ra
	 li	$v0, -EFAULT
END(__get_user_8)

	.macro	PUT_USER name, store
LEAF(\name)
1:	\store	$a0, 0($a1)
	EX_ENTRY 1b, 9f
	jr	$ra
	 move	$v0, $zero
9:	jr	$ra
	 li	$v0, -EFAULT
END(\name)
	.endm

	PUT_USER __put_user_1, sb
	PUT_USER __put_user_2, sh
	PUT_USER __put_user_4, sw

/* __put_user_8(u64 value, addr): value in a0/a1 (o32 pairs), addr in a2. */
LEAF(__put_user_8)
1:	sw	$a0, 0($a2)
2:	sw	$a1, 4($a2)
	EX_ENTRY 1b, 9f
	EX_ENTRY 2b, 9f
	jr	$ra
	 move	$v0, $zero
9:	jr	$ra
	 li	$v0, -EFAULT
END(__put_user_8)

/*
 * A word at any alignment, with the left/right pair (little-endian: the
 * right part from the address, the left part from address + 3). Used by
 * the emulation of misaligned LW and SW.
 */
LEAF(__get_user_unaligned_4)
1:	lwr	$t0, 0($a1)
2:	lwl	$t0, 3($a1)
	EX_ENTRY 1b, 9f
	EX_ENTRY 2b, 9f
	sw	$t0, 0($a0)
	jr	$ra
	 move	$v0, $zero
9:	sw	$zero, 0($a0)
	jr	$ra
	 li	$v0, -EFAULT
END(__get_user_unaligned_4)

LEAF(__put_user_unaligned_4)
1:	swr	$a0, 0($a1)
2:	swl	$a0, 3($a1)
	EX_ENTRY 1b, 9f
	EX_ENTRY 2b, 9f
	jr	$ra
	 move	$v0, $zero
9:	jr	$ra
	 li	$v0, -EFAULT
END(__put_user_unaligned_4)

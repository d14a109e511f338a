/*
 * int futex_atomic_cmpxchg_inatomic(u32 *current, addr, expected, value):
 * the user word at addr becomes value if it holds expected, by a
 * load-linked/store-conditional loop; *current gets what it held. 0, or
 * -EFAULT when the word faulted (the caller has page faults disabled and
 * the address checked; the fixup comes through the exception table).
 */
#include "entry_frame.h"

#define EFAULT	14

	.set	noreorder
	.set	mips32
	.text

LEAF(futex_atomic_cmpxchg_inatomic)
1:	ll	$t0, 0($a1)
	bne	$t0, $a2, 3f
	 move	$t1, $a3
2:	sc	$t1, 0($a1)
	beqz	$t1, 1b
	 nop
3:	sw	$t0, 0($a0)
	jr	$ra
	 move	$v0, $zero
9:	jr	$ra
	 li	$v0, -EFAULT
	EX_ENTRY 1b, 9b
	EX_ENTRY 2b, 9b
END(futex_atomic_cmpxchg_inatomic)

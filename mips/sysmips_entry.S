/*
 * sysmips: its entry wrapper and the atomic-set primitive. The atomic set
 * returns through the full-frame exit, so the wrapper stores the static
 * group first: every register but v0 and a3 then comes back as it was.
 */
#include "entry_frame.h"

#define EFAULT	14

	.set	noreorder
	.set	mips32
	.text

LEAF(mips_sys_sysmips_entry)
	SAVE_STATIC
	j	syscall_sysmips
	 nop
END(mips_sys_sysmips_entry)

/* mips_syscall_return_frame(frame): the full-frame exit of that frame. */
LEAF(mips_syscall_return_frame)
	move	$sp, $a0
	j	mips_syscall_exit
	 nop
END(mips_syscall_return_frame)

/*
 * int mips_user_atomic_set(u32 addr, u32 value, u32 *old): retried while
 * the store-conditional fails; a fault on the word gives -EFAULT.
 */
LEAF(mips_user_atomic_set)
1:	ll	$t0, 0($a0)
	move	$t1, $a1
2:	sc	$t1, 0($a0)
	beqz	$t1, 1b
	 nop
	sw	$t0, 0($a2)
	jr	$ra
	 move	$v0, $zero
3:	jr	$ra
	 li	$v0, -EFAULT
	EX_ENTRY 1b, 3b
	EX_ENTRY 2b, 3b
END(mips_user_atomic_set)

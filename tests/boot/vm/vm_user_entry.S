/*
 * vm_return_to(frame): restore the frame and ERET, as every exception
 * return does; how the vm_user test kernel enters user mode.
 */
#include "../../../mips/entry_frame.h"

	.set	noreorder
	.text
LEAF(vm_return_to)
	move	$sp, $a0
	j	mips_ret_from_exception
	 nop
END(vm_return_to)

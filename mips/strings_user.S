/*
 * Strings in user memory: length, bounded length and bounded copy. The
 * kernel names of each routine are the same routine (with the kernel's
 * address limit the check passes everything); the _nocheck entries skip
 * the address check. Every load has a fixup.
 */
#include "entry_frame.h"

#define EFAULT	14

	.set	noreorder
	.set	noat
	.set	mips32
	.text

/* s has a bit of the thread's address limit: the string is out of range. */
	.macro	CHECK_ADDRESS reg, bad
	lw	$t0, TI_ADDR_LIMIT($gp)
	and	$t0, $t0, \reg
	bnez	$t0, \bad
	 nop
	.endm

/*
 * long __strlen_user_asm(const char *s): the offset of the NUL plus one, or
 * 0 on a bad pointer or a fault.
 */
LEAF(__strlen_user_asm)
	.globl	__strlen_kernel_asm
__strlen_kernel_asm:
	CHECK_ADDRESS $a0, .Lstr_zero
	move	$v0, $a0
1:	lbu	$t0, 0($v0)
	EX_ENTRY 1b, .Lstr_zero
	bnez	$t0, 1b
	 addiu	$v0, $v0, 1
	jr	$ra
	 subu	$v0, $v0, $a0
.Lstr_zero:
	jr	$ra
	 move	$v0, $zero
END(__strlen_user_asm)

/*
 * long __strnlen_user_asm(const char *s, long limit): with a NUL at
 * offset k < limit, k + 1; with none in limit bytes, limit + 1; 0 on a bad
 * pointer or a fault.
 */
LEAF(__strnlen_user_asm)
	.globl	__strnlen_kernel_asm
__strnlen_kernel_asm:
	CHECK_ADDRESS $a0, .Lstr_zero
	.globl	__strnlen_user_nocheck_asm
	.globl	__strnlen_kernel_nocheck_asm
__strnlen_user_nocheck_asm:
__strnlen_kernel_nocheck_asm:
	move	$v0, $a0
	addu	$a1, $a0, $a1			/* where the walk stops */
1:	beq	$v0, $a1, 2f
	 nop
3:	lbu	$t0, 0($v0)
	EX_ENTRY 3b, .Lstr_zero
	bnez	$t0, 1b
	 addiu	$v0, $v0, 1
	jr	$ra
	 subu	$v0, $v0, $a0
2:	subu	$v0, $v0, $a0			/* no NUL: limit + 1 */
	jr	$ra
	 addiu	$v0, $v0, 1
END(__strnlen_user_asm)

/*
 * long __strncpy_from_user_asm(char *dst, const char *src, long limit):
 * the bytes copied without the NUL; -EFAULT on a bad pointer, a fault, or
 * a string that runs from user into kernel addresses. limit >= 1; with no
 * NUL among the first limit bytes, limit bytes are copied without one.
 */
LEAF(__strncpy_from_user_asm)
	.globl	__strncpy_from_kernel_asm
__strncpy_from_kernel_asm:
	CHECK_ADDRESS $a1, .Lstr_efault
	.globl	__strncpy_from_user_nocheck_asm
	.globl	__strncpy_from_kernel_nocheck_asm
__strncpy_from_user_nocheck_asm:
__strncpy_from_kernel_nocheck_asm:
	move	$v0, $zero
1:	addu	$t1, $a1, $v0
2:	lbu	$t0, 0($t1)
	EX_ENTRY 2b, .Lstr_efault
	addu	$t2, $a0, $v0
	beqz	$t0, 3f
	 sb	$t0, 0($t2)
	addiu	$v0, $v0, 1
	bne	$v0, $a2, 1b
	 nop
	addu	$t1, $a1, $v0
3:	xor	$t1, $t1, $a1			/* did it cross into the kernel half? */
	bltz	$t1, .Lstr_efault
	 nop
	jr	$ra
	 nop
.Lstr_efault:
	jr	$ra
	 li	$v0, -EFAULT
END(__strncpy_from_user_asm)

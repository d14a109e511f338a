/*
 * The fill engine: memset, and __bzero, which also clears user memory.
 *
 * a0 = destination, a1 = the fill word (the byte in all four lanes),
 * a2 = length. memset returns the destination in v0; __bzero returns the
 * bytes not stored in a2. The fixups change no register but a2: a store
 * that faults leaves the count of the bytes from it to the end.
 *
 * The 64-byte steps and the 0-15 leftover words share one unrolled block
 * of sixteen stores at a0: the leftovers jump into its tail with a0 moved
 * down so that its last store hits the last word. In both uses t1 is the
 * end of the region the block is filling and t2 the bytes after it.
 */
#include "entry_frame.h"

	.set	noreorder
	.set	noat
	.set	mips32
	.text

	.macro	FILL_ST insn, off, fixup
.Lfs\@:	\insn	$a1, \off($a0)
	EX_ENTRY .Lfs\@, \fixup
	.endm

LEAF(memset)
	move	$v0, $a0
	beqz	$a1, __bzero			/* zero needs no replication */
	 andi	$a1, $a1, 0xff
	sll	$t0, $a1, 8
	or	$a1, $a1, $t0
	sll	$t0, $a1, 16
	or	$a1, $a1, $t0
	/* fall through */
END(memset)

LEAF(__bzero)
	sltiu	$t0, $a2, 4
	bnez	$t0, .Lfill_bytes
	 andi	$t0, $a0, 3
	beqz	$t0, .Lfill_aligned
	 li	$t3, 4
	/* One partial store up to the word boundary. */
	FILL_ST	swr, 0, .Lfill_fault_none
	subu	$t3, $t3, $t0
	addu	$a0, $a0, $t3
	subu	$a2, $a2, $t3

.Lfill_aligned:
	move	$t5, $zero			/* in the 64-byte steps */
	srl	$t1, $a2, 6
	sll	$t1, $t1, 6
	andi	$t2, $a2, 63
	beqz	$t1, .Lfill_tail
	 addu	$t1, $a0, $t1
.Lfill_block:
	.irp	off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
	FILL_ST	sw, \off, .Lfill_fault_\off
	.endr
.Lfill_block_end:
	addiu	$a0, $a0, 64
	bne	$a0, $t1, .Lfill_block
	 nop
	bnez	$t5, .Lfill_last
	 nop

.Lfill_tail:
	srl	$t3, $t2, 2
	beqz	$t3, .Lfill_last
	 sll	$t3, $t3, 2			/* bytes in whole words */
	addu	$t1, $a0, $t3			/* end of the word tail */
	addiu	$a0, $t1, -64
	andi	$t2, $t2, 3
	li	$t5, 1
	lui	$t4, %hi(.Lfill_block_end)
	addiu	$t4, $t4, %lo(.Lfill_block_end)
	subu	$t4, $t4, $t3
	jr	$t4
	 nop

	/* The last 1 to 3 bytes: one partial store ending at the last byte. */
.Lfill_last:
	beqz	$t2, .Lfill_done
	 addu	$t0, $a0, $t2
	addiu	$a0, $t0, -1
	FILL_ST	swl, 0, .Lfill_fault_last
.Lfill_done:
	jr	$ra
	 move	$a2, $zero

	/* Fewer than 4 bytes: one at a time. */
.Lfill_bytes:
	beqz	$a2, .Lfill_done
	 nop
1:	FILL_ST	sb, 0, .Lfill_fault_none
	addiu	$a2, $a2, -1
	bnez	$a2, 1b
	 addiu	$a0, $a0, 1
	jr	$ra
	 nop

	/* A store of the block at a0 + off faulted. */
	.irp	off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
.Lfill_fault_\off:
	subu	$a2, $t1, $a0
	addiu	$a2, $a2, -\off
	jr	$ra
	 addu	$a2, $a2, $t2
	.endr
.Lfill_fault_last:
	jr	$ra
	 move	$a2, $t2
	/* a2 already counts every byte from the faulting one on. */
.Lfill_fault_none:
	jr	$ra
	 nop
END(__bzero)

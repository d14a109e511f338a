/*
 * Room in the image's text for the code written at boot: the TLB fast
 * paths, the page-directory loader, clear_page and copy_page. Until its
 * code is written each area starts with a jump to itself, so an early call
 * hangs where a debugger can see it instead of running off into zeros.
 */
	.set	noreorder
	.set	noat
	.set	mips32

	.macro	generated_area name, bytes
	.text
	.balign	16
	.globl	\name
	.type	\name, @function
\name:
1:	j	1b
	 nop
	.space	\bytes - 8
	.size	\name, . - \name
	.endm

	generated_area tlbmiss_handler_setup_pgd, 72
	generated_area tlb_load_fastpath, 512
	generated_area tlb_store_fastpath, 512
	generated_area tlb_modify_fastpath, 512
	generated_area clear_page, 296
	generated_area copy_page, 1352

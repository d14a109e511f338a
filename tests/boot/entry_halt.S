/*
 * The entry test's kernel: it stops where the kernel entry hands over, so
 * the registers the test reads are the entry's own, whatever the start
 * routine grows into. Linked with --wrap=boot_main_sequence. The loop
 * touches no register and leaves Status as the entry set it.
 */
	.set	noreorder

	.text
	.globl	__wrap_boot_main_sequence
	.type	__wrap_boot_main_sequence, @function
__wrap_boot_main_sequence:
1:	b	1b
	 nop
	.word	entry_test_last_word		/* keeps the word in the link */
	.size	__wrap_boot_main_sequence, . - __wrap_boot_main_sequence

	/* Linked last, so it is the zero area's last word: the entry must
	 * clear it although nothing stores into it afterwards. */
	.section .bss.entry_test_last_word, "aw", @nobits
	.globl	entry_test_last_word
	.type	entry_test_last_word, @object
	.p2align 2
entry_test_last_word:
	.space	4
	.size	entry_test_last_word, 4

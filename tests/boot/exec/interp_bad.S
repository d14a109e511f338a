/* An interpreter that is no ELF file: the exec fails with ELIBBAD. */
	.section .interp, "a"
	.asciz	"/tmp/notelf"

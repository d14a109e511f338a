/* An interpreter that is a relocatable object: refused after the point of
 * no return, so the process dies of SIGSEGV. */
	.section .interp, "a"
	.asciz	"/tmp/relinterp"

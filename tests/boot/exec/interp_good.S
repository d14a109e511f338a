/* The program interpreter the exec test's interpreted program names. */
	.section .interp, "a"
	.asciz	"/bin/exec_interp"

.set noreorder
.global dlsym
.hidden __dlsym
.type dlsym,@function
dlsym:
	move $6, $ra
	addiu $sp, $sp, -16
	sw $ra, 12($sp)
	jal __dlsym
	nop
	lw $ra, 12($sp)
	jr $ra
	addiu $sp, $sp, 16

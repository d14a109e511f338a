.set noreorder

.global pipe
.type   pipe,@function
pipe:
	li $2, 4042
	syscall
	beq $7, $0, 1f
	nop
	j __syscall_ret
	subu $4, $0, $2
1:	sw $2, 0($4)
	sw $3, 4($4)
	move $2, $0
	jr $ra
	nop

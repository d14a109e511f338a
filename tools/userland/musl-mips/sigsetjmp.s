.set noreorder

.global sigsetjmp
.global __sigsetjmp
.type sigsetjmp,@function
.type __sigsetjmp,@function
sigsetjmp:
__sigsetjmp:
	beq $5, $0, 1f
	nop

	sw $ra, 104($4)
	sw $16, 104+4+16($4)

	jal setjmp
	move $16, $4

	move $5, $2
	move $4, $16
	lw $ra, 104($4)
	lw $16, 104+4+16($4)

.hidden __sigsetjmp_tail
	j __sigsetjmp_tail
	nop

1:	j setjmp
	nop

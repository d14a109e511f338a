/* The TLB writes of user_image.cpp. */
#define CP0_INDEX	$0
#define CP0_ENTRYLO0	$2
#define CP0_ENTRYLO1	$3
#define CP0_PAGEMASK	$5
#define CP0_WIRED	$6
#define CP0_ENTRYHI	$10

	.set	noreorder
	.text

/* user_image_tlb_write(index, entryhi, entrylo0, entrylo1, pagemask on the stack) */
	.globl	user_image_tlb_write
user_image_tlb_write:
	lw	$8, 16($29)
	mtc0	$4, CP0_INDEX
	mtc0	$5, CP0_ENTRYHI
	mtc0	$6, CP0_ENTRYLO0
	mtc0	$7, CP0_ENTRYLO1
	mtc0	$8, CP0_PAGEMASK
	ssnop
	ssnop
	tlbwi
	ssnop
	ssnop
	jr	$31
	 nop

/* user_image_set_wired(n) */
	.globl	user_image_set_wired
user_image_set_wired:
	jr	$31
	 mtc0	$4, CP0_WIRED

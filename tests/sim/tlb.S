/*
 * The TLB and the mapped segments: tlbp/tlbr/tlbwi/tlbwr, Wired and
 * Random, translation of both pages of a pair (4 KiB and 16 KiB pages),
 * ASID matching and global entries, the refill vector (EXL clear) versus
 * the general vector (EXL set, or an entry that matched), TLB invalid and
 * TLB modified, Context/EntryHi/BadVAddr after a miss, a refill handler
 * that loads the entry through Context, kseg2, and user mode: kuseg
 * mapped code and data, address errors on kernel addresses, coprocessor 0
 * unusable, and the refill vector for a user miss.
 *
 * Physical pages 0x01000000-0x0100ffff are the test's own; they are
 * mapped uncached so that the kseg1 alias sees every store at once.
 */
#include "harness.inc"

#define PA_PAGE(n)	(0x01000000 + (n) * 0x1000)
#define KSEG1(pa)	((pa) | 0xA0000000)
#define PFN(n)		(0x1000 + (n))
#define LO_G		0x01
#define LO_V		0x02
#define LO_D		0x04
#define LO_UNC		0x10		/* C = 2, uncached */
#define LO_CACHED	0x18		/* C = 3, cacheable */
#define ELO(pfn, flags)	(((pfn) << 6) | (flags))
#define UVA_CODE	0x10000000	/* where the user snippets are mapped */
#define UVA(sym)	(UVA_CODE + ((sym) - user_base))

/* Write TLB entry idx. Clobbers t8. */
.macro TLB_WRITE idx, hi, lo0, lo1
	li	$t8, \idx
	mtc0	$t8, C0_INDEX
	li	$t8, \hi
	mtc0	$t8, C0_ENTRYHI
	li	$t8, \lo0
	mtc0	$t8, C0_ENTRYLO0
	li	$t8, \lo1
	mtc0	$t8, C0_ENTRYLO1
	HAZARD
	tlbwi
	HAZARD
.endm

/* Set the current ASID (EntryHi, VPN2 0). Clobbers t8. */
.macro SET_ASID asid
	li	$t8, \asid
	mtc0	$t8, C0_ENTRYHI
	HAZARD
.endm

/* Probe for hi; leaves Index in reg. Clobbers t8. */
.macro PROBE reg, hi
	li	$t8, \hi
	mtc0	$t8, C0_ENTRYHI
	HAZARD
	tlbp
	HAZARD
	mfc0	\reg, C0_INDEX
.endm

/* A data access at vaddr that must fault with code at vector vec;
 * BadVAddr is vaddr and EPC the instruction. */
.macro TFAULT op, vaddr, code, vec, name
	li	$t0, \vaddr
	li	$t2, 0x12121212
	EXPECT_EXC .Ltf_resume\@
.Ltf_insn\@:
	\op	$t2, 0($t0)
	nop
.Ltf_resume\@:
	CHECK_EXC \code, "\name"
	CHECK_HV HV_EXC_VECTOR, \vec, "\name: vector"
	CHECK_HV HV_EXC_BADVADDR, \vaddr, "\name: BadVAddr"
	CHECK_HV HV_EXC_EPC, .Ltf_insn\@, "\name: EPC"
.endm

/* User snippets: run in user mode from UVA_CODE; each ends in an exception.
 * They come before their users so that UVA() is a constant when used. */
	.section .user_text, "ax"
user_base:
u_load_store:
	lw	$t2, 0($t0)
	addiu	$t2, $t2, 1
	sw	$t2, 4($t0)
u_load_store_sys:
	syscall
	nop
u_load:
	lw	$t2, 0($t0)
	nop
	syscall
u_store:
	sw	$t2, 0($t0)
	nop
	syscall
u_jump:
	jr	$t0
	nop
	syscall
u_mfc0:
	mfc0	$t2, C0_PRID
u_mfc0_sys:
	syscall
	nop
u_tlbwi:
	tlbwi
	syscall
	nop
u_eret:
	eret
	syscall
	nop
u_cache:
	cache	0x15, 0($t0)
	syscall
	nop
	.space	4096 - 0x60
u_break:
	/* the second page of the pair */
	break
	syscall
	nop

	.text

TEST_BEGIN
	/* every entry starts at a distinct kseg0 VPN2, which never matches */
	TLB_CLEAR_ALL

	/* the CP0 TLB registers keep only their defined bits */
	li	$t0, 0xffffffff
	mtc0	$t0, C0_ENTRYHI
	mtc0	$t0, C0_ENTRYLO0
	mtc0	$t0, C0_PAGEMASK
	HAZARD
	mfc0	$t1, C0_ENTRYHI
	mfc0	$t2, C0_ENTRYLO0
	mfc0	$t3, C0_PAGEMASK
	CHECK_EQ $t1, 0xffffe0ff, "EntryHi writable bits"
	/* 32-bit physical addresses: PFN is bits 25..6; pages of 4 KiB to
	 * 16 MiB: mask bits 24..13 */
	CHECK_EQ $t2, 0x03ffffff, "EntryLo0 writable bits"
	CHECK_EQ $t3, 0x01ffe000, "PageMask writable bits"
	mtc0	$zero, C0_PAGEMASK
	li	$t0, 15
	mtc0	$t0, C0_INDEX
	mfc0	$t1, C0_INDEX
	CHECK_EQ $t1, 15, "Index holds 15"
	li	$t0, 0x7f800000
	mtc0	$t0, C0_CONTEXT
	mfc0	$t1, C0_CONTEXT
	li	$t2, 0xff800000
	and	$t1, $t1, $t2
	CHECK_EQ $t1, 0x7f800000, "Context PTEBase writable"

	/* tlbp misses */
	PROBE	$t0, 0x00400001
	srl	$t0, $t0, 31
	CHECK_EQ $t0, 1, "tlbp miss sets Index.P"

	/* tlbwi then tlbp and tlbr */
	TLB_WRITE 3, 0x00400001, ELO(PFN(0), LO_UNC | LO_D | LO_V), ELO(PFN(1), LO_UNC | LO_D | LO_V)
	PROBE	$t0, 0x00400001
	CHECK_EQ $t0, 3, "tlbp finds entry 3"
	PROBE	$t0, 0x00401001
	CHECK_EQ $t0, 3, "tlbp ignores the even/odd bit"
	PROBE	$t0, 0x00400002
	srl	$t0, $t0, 31
	CHECK_EQ $t0, 1, "tlbp with another ASID misses"
	mtc0	$zero, C0_ENTRYHI
	mtc0	$zero, C0_ENTRYLO0
	mtc0	$zero, C0_ENTRYLO1
	li	$t0, 0x6000
	mtc0	$t0, C0_PAGEMASK
	li	$t0, 3
	mtc0	$t0, C0_INDEX
	HAZARD
	tlbr
	HAZARD
	mfc0	$t0, C0_ENTRYHI
	mfc0	$t1, C0_ENTRYLO0
	mfc0	$t2, C0_ENTRYLO1
	mfc0	$t3, C0_PAGEMASK
	CHECK_EQ $t0, 0x00400001, "tlbr EntryHi"
	CHECK_EQ $t1, ELO(PFN(0), LO_UNC | LO_D | LO_V), "tlbr EntryLo0"
	CHECK_EQ $t2, ELO(PFN(1), LO_UNC | LO_D | LO_V), "tlbr EntryLo1"
	CHECK_EQ $t3, 0, "tlbr PageMask"

	/* translation of the even and the odd page */
	SET_ASID 1
	li	$t0, KSEG1(PA_PAGE(0)) + 0x10
	li	$t1, 0xa0a0a0a0
	sw	$t1, 0($t0)
	li	$t0, 0x00400010
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0xa0a0a0a0, "mapped load, even page"
	li	$t0, 0x00401020
	li	$t1, 0xb1b1b1b1
	sw	$t1, 0($t0)
	li	$t0, KSEG1(PA_PAGE(1)) + 0x20
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0xb1b1b1b1, "mapped store, odd page"
	li	$t0, 0x00401ffc
	li	$t1, 0xc2c2c2c2
	sw	$t1, 0($t0)
	li	$t0, KSEG1(PA_PAGE(1)) + 0xffc
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0xc2c2c2c2, "mapped store, last word of the odd page"

	/* another ASID misses: refill vector (EXL clear), TLBL / TLBS */
	SET_ASID 2
	TFAULT	lw, 0x00400010, EXC_TLBL, VEC_REFILL, "load, ASID mismatch"
	CHECK_HV HV_EXC_ENTRYHI, 0x00400002, "load, ASID mismatch: EntryHi"
	CHECK_HV HV_EXC_CONTEXT, 0x7f802000, "load, ASID mismatch: Context"
	SET_ASID 2
	TFAULT	sw, 0x00401234, EXC_TLBS, VEC_REFILL, "store, ASID mismatch"
	CHECK_HV HV_EXC_ENTRYHI, 0x00400002, "store, ASID mismatch: EntryHi"
	SET_ASID 2
	TFAULT	lbu, 0x7ffff001, EXC_TLBL, VEC_REFILL, "load, no entry"
	CHECK_HV HV_EXC_ENTRYHI, 0x7fffe002, "load, no entry: EntryHi"
	CHECK_HV HV_EXC_CONTEXT, 0x7f800000 | ((0x7ffff001 >> 13) << 4), "load, no entry: Context"

	/* a global entry matches every ASID */
	TLB_WRITE 4, 0x00800007, ELO(PFN(2), LO_UNC | LO_D | LO_V | LO_G), ELO(PFN(3), LO_UNC | LO_D | LO_V | LO_G)
	SET_ASID 2
	CLEAR_EXC
	li	$t0, KSEG1(PA_PAGE(2)) + 0x40
	li	$t1, 0xd3d3d3d3
	sw	$t1, 0($t0)
	li	$t0, 0x00800040
	lw	$t2, 0($t0)
	CHECK_NO_EXC "global entry, other ASID"
	CHECK_EQ $t2, 0xd3d3d3d3, "global entry, other ASID: data"
	PROBE	$t0, 0x00800005
	CHECK_EQ $t0, 4, "tlbp finds a global entry under any ASID"
	li	$t0, 4
	mtc0	$t0, C0_INDEX
	HAZARD
	tlbr
	HAZARD
	mfc0	$t1, C0_ENTRYLO0
	mfc0	$t2, C0_ENTRYLO1
	andi	$t1, $t1, LO_G
	andi	$t2, $t2, LO_G
	CHECK_EQ $t1, 1, "tlbr global: EntryLo0.G"
	CHECK_EQ $t2, 1, "tlbr global: EntryLo1.G"

	/* G counts only when set in both halves */
	TLB_WRITE 5, 0x00a00007, ELO(PFN(2), LO_UNC | LO_D | LO_V | LO_G), ELO(PFN(3), LO_UNC | LO_D | LO_V)
	li	$t0, 5
	mtc0	$t0, C0_INDEX
	HAZARD
	tlbr
	HAZARD
	mfc0	$t1, C0_ENTRYLO0
	andi	$t1, $t1, LO_G
	CHECK_EQ $t1, 0, "tlbr half-global: EntryLo0.G"
	SET_ASID 2
	TFAULT	lw, 0x00a00000, EXC_TLBL, VEC_REFILL, "half-global entry, other ASID"
	SET_ASID 7
	CLEAR_EXC
	li	$t0, 0x00a00040
	lw	$t2, 0($t0)
	CHECK_NO_EXC "half-global entry, own ASID"
	CHECK_EQ $t2, 0xd3d3d3d3, "half-global entry, own ASID: data"

	/* an entry that matches but is invalid: general vector, TLBL/TLBS */
	TLB_WRITE 6, 0x00c00002, ELO(PFN(4), LO_UNC | LO_V), ELO(PFN(5), LO_UNC | LO_D)
	SET_ASID 2
	TFAULT	lw, 0x00c01008, EXC_TLBL, VEC_GENERAL, "load, invalid entry"
	CHECK_HV HV_EXC_ENTRYHI, 0x00c00002, "load, invalid entry: EntryHi"
	SET_ASID 2
	TFAULT	sw, 0x00c0100c, EXC_TLBS, VEC_GENERAL, "store, invalid entry"

	/* valid but clean: loads work, stores raise TLB modified */
	SET_ASID 2
	CLEAR_EXC
	li	$t0, KSEG1(PA_PAGE(4))
	li	$t1, 0xe4e4e4e4
	sw	$t1, 0($t0)
	li	$t0, 0x00c00000
	lw	$t2, 0($t0)
	CHECK_NO_EXC "load, clean page"
	CHECK_EQ $t2, 0xe4e4e4e4, "load, clean page: data"
	li	$t0, KSEG1(PA_PAGE(4)) + 0x10
	sw	$zero, 0($t0)
	TFAULT	sw, 0x00c00010, EXC_MOD, VEC_GENERAL, "store, clean page"
	CHECK_HV HV_EXC_ENTRYHI, 0x00c00002, "store, clean page: EntryHi"
	CHECK_HV HV_EXC_CONTEXT, 0x7f806000, "store, clean page: Context"
	TFAULT	sb, 0x00c00013, EXC_MOD, VEC_GENERAL, "byte store, clean page"
	li	$t0, KSEG1(PA_PAGE(4)) + 0x10
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0, "store to a clean page wrote nothing"

	/* a miss while EXL is set goes to the general vector, EPC kept */
	li	$t0, 0x0badc0d0
	mtc0	$t0, C0_EPC
	SET_ASID 2
	STATUS_SET ST_EXL
	li	$t0, 0x00e00000
	EXPECT_EXC tlb_exl_resume
	lw	$t2, 0($t0)
	nop
tlb_exl_resume:
	CHECK_EXC EXC_TLBL, "miss with EXL set"
	CHECK_HV HV_EXC_VECTOR, VEC_GENERAL, "miss with EXL set: general vector"
	CHECK_HV HV_EXC_EPC, 0x0badc0d0, "miss with EXL set: EPC kept"
	CHECK_HV HV_EXC_BADVADDR, 0x00e00000, "miss with EXL set: BadVAddr"

	/* an instruction fetch that misses */
	SET_ASID 2
	li	$t0, 0x00e04000
	EXPECT_EXC tlb_fetch_resume
	jr	$t0
	nop
tlb_fetch_resume:
	CHECK_EXC EXC_TLBL, "fetch miss"
	CHECK_HV HV_EXC_VECTOR, VEC_REFILL, "fetch miss: refill vector"
	CHECK_HV HV_EXC_EPC, 0x00e04000, "fetch miss: EPC"
	CHECK_HV HV_EXC_BADVADDR, 0x00e04000, "fetch miss: BadVAddr"

	/* kseg2 is mapped in kernel mode */
	TLB_WRITE 7, 0xc0000002, ELO(PFN(6), LO_UNC | LO_D | LO_V), ELO(PFN(7), LO_UNC | LO_D | LO_V)
	SET_ASID 2
	CLEAR_EXC
	li	$t0, 0xc0001100
	li	$t1, 0xf5f5f5f5
	sw	$t1, 0($t0)
	li	$t0, KSEG1(PA_PAGE(7)) + 0x100
	lw	$t2, 0($t0)
	CHECK_NO_EXC "kseg2 mapped store"
	CHECK_EQ $t2, 0xf5f5f5f5, "kseg2 mapped store: data"
	TFAULT	lw, 0xc0200000, EXC_TLBL, VEC_REFILL, "kseg2 miss"

	/* 16 KiB pages */
	li	$t0, 0x6000
	mtc0	$t0, C0_PAGEMASK
	TLB_WRITE 8, 0x01000002, ELO(PFN(8), LO_UNC | LO_D | LO_V), ELO(PFN(12), LO_UNC | LO_D | LO_V)
	mtc0	$zero, C0_PAGEMASK
	SET_ASID 2
	CLEAR_EXC
	li	$t0, 0x01003004
	li	$t1, 0x16161616
	sw	$t1, 0($t0)
	li	$t0, 0x01007ffc
	li	$t1, 0x17171717
	sw	$t1, 0($t0)
	li	$t0, 0x01004008
	li	$t1, 0x18181818
	sw	$t1, 0($t0)
	CHECK_NO_EXC "16 KiB pages"
	li	$t0, KSEG1(PA_PAGE(8)) + 0x3004
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x16161616, "16 KiB even page, offset 0x3004"
	li	$t0, KSEG1(PA_PAGE(12)) + 0x3ffc
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x17171717, "16 KiB odd page, offset 0x3ffc"
	li	$t0, KSEG1(PA_PAGE(12)) + 0x0008
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x18181818, "16 KiB odd page, offset 0x0008"
	li	$t0, 8
	mtc0	$t0, C0_INDEX
	HAZARD
	tlbr
	HAZARD
	mfc0	$t1, C0_PAGEMASK
	CHECK_EQ $t1, 0x6000, "tlbr PageMask of a 16 KiB entry"
	mtc0	$zero, C0_PAGEMASK

	/* Wired and Random: tlbwr only picks entries from Wired to 15 */
	li	$t0, 9
	mtc0	$t0, C0_WIRED
	HAZARD
	li	$s0, 0			/* samples out of range */
	li	$s1, 0			/* samples unlike the first */
	mfc0	$s2, C0_RANDOM
	li	$s3, 40
1:	mfc0	$t0, C0_RANDOM
	sltiu	$t1, $t0, 9
	addu	$s0, $s0, $t1
	sltiu	$t1, $t0, 16
	xori	$t1, $t1, 1
	addu	$s0, $s0, $t1
	xor	$t1, $t0, $s2
	sltu	$t1, $zero, $t1
	addu	$s1, $s1, $t1
	addiu	$s3, $s3, -1
	bnez	$s3, 1b
	addu	$zero, $zero, $zero
	CHECK_EQ $s0, 0, "Random within Wired..15"
	sltu	$s1, $zero, $s1
	CHECK_EQ $s1, 1, "Random changes"

	li	$s0, 0			/* tlbwr below Wired */
	li	$s3, 24
	li	$s4, 0x02000002		/* VPN2 of this round */
1:	mtc0	$s4, C0_ENTRYHI
	li	$t0, ELO(PFN(9), LO_UNC | LO_V)
	mtc0	$t0, C0_ENTRYLO0
	mtc0	$t0, C0_ENTRYLO1
	HAZARD
	tlbwr
	HAZARD
	tlbp
	HAZARD
	mfc0	$t0, C0_INDEX
	sltiu	$t1, $t0, 9		/* a wired index */
	srl	$t2, $t0, 31		/* or a miss */
	or	$t1, $t1, $t2
	addu	$s0, $s0, $t1
	li	$t0, 0x2000
	addu	$s4, $s4, $t0
	addiu	$s3, $s3, -1
	bnez	$s3, 1b
	nop
	CHECK_EQ $s0, 0, "tlbwr writes Wired..15 and tlbp finds it"
	PROBE	$t0, 0x00400001
	CHECK_EQ $t0, 3, "wired entry 3 survives tlbwr"
	PROBE	$t0, 0x01000002
	CHECK_EQ $t0, 8, "wired entry 8 survives tlbwr"
	mtc0	$zero, C0_WIRED
	HAZARD

	/* a refill handler that loads the pair through Context */
	li	$t0, 0x81800000
	mtc0	$t0, C0_CONTEXT
	li	$t0, 0x81800000 + (0x00600000 >> 13) * 16
	li	$t1, ELO(PFN(10), LO_UNC | LO_D | LO_V)
	sw	$t1, 0($t0)
	li	$t1, ELO(PFN(11), LO_UNC | LO_D | LO_V)
	sw	$t1, 4($t0)
	la	$t8, harness_vars
	sw	$zero, HV_EXC_COUNT($t8)
	la	$t9, tlb_refill_hook
	sw	$t9, HV_EXC_HOOK($t8)
	SET_ASID 2
	li	$t0, 0x00601008
	li	$t1, 0x19191919
	sw	$t1, 0($t0)
	lw	$t2, 0($t0)
	la	$t8, harness_vars
	sw	$zero, HV_EXC_HOOK($t8)
	CHECK_HV HV_EXC_COUNT, 1, "refill handler ran once"
	CHECK_EQ $t2, 0x19191919, "refilled mapping: load"
	li	$t0, KSEG1(PA_PAGE(11)) + 0x008
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x19191919, "refilled mapping: odd page data"

	/* a delay slot on the next page: its fetch fails on the slot's
	 * address, reported at the branch with BD */
	li	$t0, KSEG1(PA_PAGE(15)) + 0xff8
	sw	$zero, 0($t0)		/* nop */
	li	$t1, 0x1000fc00		/* b 0x00500000 */
	sw	$t1, 4($t0)
	TLB_WRITE 11, 0x00500002, ELO(PFN(15), LO_UNC | LO_V), ELO(PFN(15), LO_UNC)
	SET_ASID 2
	li	$t0, 0x00500ff8
	EXPECT_EXC tlb_slot_fetch_resume
	jr	$t0
	nop
tlb_slot_fetch_resume:
	CHECK_EXC EXC_TLBL, "slot fetch on an invalid page"
	CHECK_HV HV_EXC_VECTOR, VEC_GENERAL, "slot fetch on an invalid page: vector"
	CHECK_BD 1, "slot fetch on an invalid page: BD"
	CHECK_HV HV_EXC_EPC, 0x00500ffc, "slot fetch on an invalid page: EPC"
	CHECK_HV HV_EXC_BADVADDR, 0x00501000, "slot fetch on an invalid page: BadVAddr"

	/* a refill for a load in a delay slot: after the handler the branch
	 * runs again and the load completes */
	li	$t0, 0x81800000 + (0x00700000 >> 13) * 16
	li	$t1, ELO(PFN(10), LO_UNC | LO_D | LO_V)
	sw	$t1, 0($t0)
	sw	$t1, 4($t0)
	li	$t0, KSEG1(PA_PAGE(10)) + 0x24
	li	$t1, 0x2a2a2a2a
	sw	$t1, 0($t0)
	la	$t8, harness_vars
	sw	$zero, HV_EXC_COUNT($t8)
	la	$t9, tlb_refill_hook
	sw	$t9, HV_EXC_HOOK($t8)
	SET_ASID 2
	li	$t0, 0x00700024
	li	$t2, 0
	li	$t3, 0
tlb_slot_refill_branch:
	beq	$zero, $zero, tlb_slot_refill_target
	lw	$t2, 0($t0)
	li	$t3, 99
tlb_slot_refill_target:
	addiu	$t3, $t3, 1
	la	$t8, harness_vars
	sw	$zero, HV_EXC_HOOK($t8)
	CHECK_HV HV_EXC_COUNT, 1, "refill in a delay slot: handler ran once"
	CHECK_HV HV_EXC_EPC, tlb_slot_refill_branch, "refill in a delay slot: EPC"
	CHECK_BD 1, "refill in a delay slot: BD"
	CHECK_EQ $t2, 0x2a2a2a2a, "refill in a delay slot: load completed"
	CHECK_EQ $t3, 1, "refill in a delay slot: branch taken once"

	/* Wired = 15 leaves Random nothing but 15 */
	li	$t0, 15
	mtc0	$t0, C0_WIRED
	HAZARD
	li	$s0, 0
	li	$s3, 10
1:	mfc0	$t0, C0_RANDOM
	xori	$t0, $t0, 15
	sltu	$t0, $zero, $t0
	addu	$s0, $s0, $t0
	addiu	$s3, $s3, -1
	bnez	$s3, 1b
	nop
	mtc0	$zero, C0_WIRED
	HAZARD
	CHECK_EQ $s0, 0, "Wired 15: Random is 15"

	/* with ERL set, kuseg is unmapped: it reaches physical memory */
	la	$t0, tlb_scratch_data
	li	$t1, 0x5e5e5e5e
	sw	$t1, 0($t0)
	cache	0x15, 0($t0)
	sync
	li	$t1, 0x1fffffff
	and	$t3, $t0, $t1		/* its physical address */
	STATUS_SET ST_ERL
	lw	$t2, 0($t3)
	STATUS_CLEAR ST_ERL
	CHECK_EQ $t2, 0x5e5e5e5e, "ERL: kuseg is physical memory"

	/* an address error outranks the TLB miss of the same access */
	SET_ASID 2
	TFAULT	lw, 0x00e00001, EXC_ADEL, VEC_GENERAL, "misaligned load, no entry"
	SET_ASID 2
	TFAULT	sh, 0x00e00003, EXC_ADES, VEC_GENERAL, "misaligned store, no entry"

	/* remapping a virtual page: the next access goes to the new frame */
	li	$t0, KSEG1(PA_PAGE(2)) + 0x80
	li	$t1, 0x0a0a0a0a
	sw	$t1, 0($t0)
	li	$t0, KSEG1(PA_PAGE(3)) + 0x80
	li	$t1, 0x0b0b0b0b
	sw	$t1, 0($t0)
	TLB_WRITE 12, 0x00b00002, ELO(PFN(2), LO_UNC | LO_D | LO_V), 0
	SET_ASID 2
	li	$t0, 0x00b00080
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x0a0a0a0a, "load before the remap"
	TLB_WRITE 12, 0x00b00002, ELO(PFN(3), LO_UNC | LO_D | LO_V), 0
	SET_ASID 2
	li	$t0, 0x00b00080
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x0b0b0b0b, "load after the remap"
	/* the same page under two ASIDs, one frame each */
	TLB_WRITE 13, 0x00b00003, ELO(PFN(2), LO_UNC | LO_D | LO_V), 0
	SET_ASID 3
	li	$t0, 0x00b00080
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x0a0a0a0a, "ASID 3 sees its frame"
	SET_ASID 2
	li	$t0, 0x00b00080
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 0x0b0b0b0b, "ASID 2 sees its frame"

	/* code fetched through a mapping follows a remap and an ASID change */
	li	$t0, KSEG1(PA_PAGE(4)) + 0x100
	li	$t1, 0x03e00008		/* jr ra */
	sw	$t1, 0($t0)
	li	$t1, 0x24020004		/* addiu v0, zero, 4 (slot) */
	sw	$t1, 4($t0)
	li	$t0, KSEG1(PA_PAGE(5)) + 0x100
	li	$t1, 0x03e00008
	sw	$t1, 0($t0)
	li	$t1, 0x24020005		/* addiu v0, zero, 5 */
	sw	$t1, 4($t0)
	TLB_WRITE 12, 0x00b00002, ELO(PFN(4), LO_UNC | LO_V), 0
	SET_ASID 2
	li	$t0, 0x00b00100
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 4, "mapped code"
	TLB_WRITE 12, 0x00b00002, ELO(PFN(5), LO_UNC | LO_V), 0
	SET_ASID 2
	li	$t0, 0x00b00100
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 5, "mapped code after the remap"
	TLB_WRITE 13, 0x00b00003, ELO(PFN(4), LO_UNC | LO_V), 0
	SET_ASID 3
	li	$t0, 0x00b00100
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 4, "mapped code under ASID 3"
	SET_ASID 2
	li	$t0, 0x00b00100
	li	$v0, 0
	jalr	$t0
	nop
	CHECK_EQ $v0, 5, "mapped code under ASID 2 again"
	/* kernel code run from kseg2 */
	la	$t0, user_base
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	srl	$t0, $t0, 12
	sll	$t0, $t0, 6
	ori	$t1, $t0, LO_CACHED | LO_V
	li	$t0, 14
	mtc0	$t0, C0_INDEX
	li	$t0, 0xc0100002
	mtc0	$t0, C0_ENTRYHI
	mtc0	$t1, C0_ENTRYLO0
	mtc0	$zero, C0_ENTRYLO1
	HAZARD
	tlbwi
	HAZARD
	SET_ASID 2
	li	$t2, 0
	lui	$t0, %hi(0xc0100000 + (u_mfc0 - user_base))
	addiu	$t0, $t0, %lo(0xc0100000 + (u_mfc0 - user_base))
	EXPECT_EXC tlb_kseg2_code_resume
	jr	$t0
	nop
tlb_kseg2_code_resume:
	CHECK_EXC EXC_SYS, "kernel code in kseg2"
	CHECK_EQ $t2, 0x0001800a, "kernel code in kseg2 ran"
	CHECK_HV HV_EXC_EPC, 0xc0100000 + (u_mfc0_sys - user_base), "kernel code in kseg2: EPC"

	/* user mode: code at UVA_CODE (ASID 2), data global at 0x20000000 */
	la	$t0, user_base
	li	$t1, 0x1fffffff
	and	$t0, $t0, $t1
	srl	$t0, $t0, 12
	sll	$t0, $t0, 6
	ori	$t1, $t0, LO_CACHED | LO_V
	addiu	$t2, $t1, 1 << 6
	li	$t0, 9
	mtc0	$t0, C0_INDEX
	li	$t0, UVA_CODE | 2
	mtc0	$t0, C0_ENTRYHI
	mtc0	$t1, C0_ENTRYLO0
	mtc0	$t2, C0_ENTRYLO1
	HAZARD
	tlbwi
	HAZARD
	TLB_WRITE 10, 0x20000000, ELO(PFN(13), LO_UNC | LO_D | LO_V | LO_G), ELO(PFN(14), LO_UNC | LO_D | LO_V | LO_G)
	li	$t0, KSEG1(PA_PAGE(13))
	li	$t1, 41
	sw	$t1, 0($t0)
	sw	$zero, 4($t0)
	STATUS_CLEAR ST_CU0
	SET_ASID 2

	li	$t0, 0x20000000
	RUN_USER UVA(u_load_store), tlb_u1_resume
tlb_u1_resume:
	CHECK_EXC EXC_SYS, "user syscall"
	CHECK_HV HV_EXC_EPC, UVA(u_load_store_sys), "user syscall: EPC"
	HV_LOAD	$t0, HV_EXC_STATUS
	andi	$t0, $t0, 0x1a
	CHECK_EQ $t0, ST_KSU_USER | ST_EXL, "user syscall: Status KSU user, EXL"
	mfc0	$t0, C0_STATUS
	andi	$t0, $t0, 0x1a
	CHECK_EQ $t0, 0, "back in kernel mode"
	CHECK_EQ $t2, 42, "user load/add"
	li	$t0, KSEG1(PA_PAGE(13)) + 4
	lw	$t2, 0($t0)
	CHECK_EQ $t2, 42, "user store"

	SET_ASID 2
	li	$t0, 0x80000000
	RUN_USER UVA(u_load), tlb_u2_resume
tlb_u2_resume:
	CHECK_EXC EXC_ADEL, "user load from kseg0"
	CHECK_HV HV_EXC_BADVADDR, 0x80000000, "user load from kseg0: BadVAddr"
	CHECK_HV HV_EXC_EPC, UVA(u_load), "user load from kseg0: EPC"

	SET_ASID 2
	li	$t0, 0xa0000010
	RUN_USER UVA(u_store), tlb_u3_resume
tlb_u3_resume:
	CHECK_EXC EXC_ADES, "user store to kseg1"
	CHECK_HV HV_EXC_BADVADDR, 0xa0000010, "user store to kseg1: BadVAddr"

	SET_ASID 2
	li	$t0, 0xc0001100
	RUN_USER UVA(u_load), tlb_u4_resume
tlb_u4_resume:
	CHECK_EXC EXC_ADEL, "user load from kseg2"
	CHECK_HV HV_EXC_BADVADDR, 0xc0001100, "user load from kseg2: BadVAddr"

	SET_ASID 2
	la	$t0, tlb_scratch_code
	RUN_USER UVA(u_jump), tlb_u5_resume
tlb_u5_resume:
	CHECK_EXC EXC_ADEL, "user fetch from kseg0"
	CHECK_HV HV_EXC_EPC, tlb_scratch_code, "user fetch from kseg0: EPC"
	CHECK_HV HV_EXC_BADVADDR, tlb_scratch_code, "user fetch from kseg0: BadVAddr"

	SET_ASID 2
	RUN_USER UVA(u_mfc0), tlb_u6_resume
tlb_u6_resume:
	CHECK_EXC EXC_CPU, "user mfc0"
	HV_LOAD	$t0, HV_EXC_CAUSE
	srl	$t0, $t0, 28
	andi	$t0, $t0, 3
	CHECK_EQ $t0, 0, "user mfc0: CE"
	CHECK_HV HV_EXC_EPC, UVA(u_mfc0), "user mfc0: EPC"

	SET_ASID 2
	RUN_USER UVA(u_tlbwi), tlb_u7_resume
tlb_u7_resume:
	CHECK_EXC EXC_CPU, "user tlbwi"
	SET_ASID 2
	RUN_USER UVA(u_eret), tlb_u8_resume
tlb_u8_resume:
	CHECK_EXC EXC_CPU, "user eret"
	SET_ASID 2
	la	$t0, tlb_scratch_data
	RUN_USER UVA(u_cache), tlb_u9_resume
tlb_u9_resume:
	CHECK_EXC EXC_CPU, "user cache"

	SET_ASID 2
	li	$t0, 0x30000004
	RUN_USER UVA(u_load), tlb_u10_resume
tlb_u10_resume:
	CHECK_EXC EXC_TLBL, "user miss"
	CHECK_HV HV_EXC_VECTOR, VEC_REFILL, "user miss: refill vector"
	CHECK_HV HV_EXC_BADVADDR, 0x30000004, "user miss: BadVAddr"

	SET_ASID 2
	RUN_USER UVA(u_break), tlb_u11_resume
tlb_u11_resume:
	CHECK_EXC EXC_BP, "user break"

	/* with CU0 set, user mode may use coprocessor 0 */
	STATUS_SET ST_CU0
	SET_ASID 2
	li	$t2, 0
	RUN_USER UVA(u_mfc0), tlb_u12_resume
tlb_u12_resume:
	CHECK_EXC EXC_SYS, "user mfc0 with CU0"
	CHECK_EQ $t2, 0x0001800a, "user mfc0 with CU0 reads PRId"

	/* user code in the other page of the pair runs, with another ASID
	 * its mapping misses */
	SET_ASID 3
	RUN_USER UVA(u_break), tlb_u13_resume
tlb_u13_resume:
	CHECK_EXC EXC_TLBL, "user fetch, ASID mismatch"
	CHECK_HV HV_EXC_EPC, UVA(u_break), "user fetch, ASID mismatch: EPC"
	CHECK_HV HV_EXC_VECTOR, VEC_REFILL, "user fetch, ASID mismatch: vector"

TEST_END

/* Refill: the PTE pair is at the address in Context. */
tlb_refill_hook:
	HOOK_RECORD
	mfc0	$k1, C0_CONTEXT
	lw	$k0, 0($k1)
	mtc0	$k0, C0_ENTRYLO0
	lw	$k0, 4($k1)
	mtc0	$k0, C0_ENTRYLO1
	HAZARD
	tlbwr
	HAZARD
	eret
	nop

	.align	4
tlb_scratch_code:
	nop
	nop

	.data
	.align	4
tlb_scratch_data:
	.space	32

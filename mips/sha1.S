/*
 * One SHA-1 compression of sixteen message words (the values the byte
 * form reads big-endian) into a five-word digest:
 *
 *	void sha_transform_words(u32 *digest, const u32 *words)
 *	void sha_transform_split(u32 *digest, const u32 *head, const u32 *tail)
 *	u32 sha_transform_fixed_word1(const sha_fixed_tail *fixed, const u32 *head)
 *	void sha_transform_fixed_word1_pair(const sha_fixed_tail *fixed, const u32 *heads, u32 *word1)
 *
 * The split form takes the block's first four words from head and the
 * other twelve from tail (a block whose last twelve words are a fixed
 * key is never copied together); the words form is the split form with
 * tail = words + 4.
 *
 * The board's own form of lib/digest_sha1.cpp's: the 16-word schedule
 * ring lives in t0-t7 and s0-s7, the working words in v0, v1, a2, a3 and
 * t8, the round constant in a1, t9 and at are the temporaries, so no
 * round loads or stores anything (~1,460 instructions a block; compiled,
 * the ring spills). The working words rotate by renaming: round t takes
 * them five-cyclically shifted by t, so nothing is moved between rounds.
 * MIPS32r1 has no rotate instruction: each rotation is three.
 *
 * The fixed-tail form (a block whose last twelve words and state are a
 * key, see digest.h) starts from what sha_fixed_tail_prepare worked out:
 * rounds 0-4 take only their head-dependent terms, rounds 5-15 one word
 * each (constant plus message word) loaded into the ring slot that
 * schedule word 16 + t takes later, schedule words 16-31 start from their
 * fixed part and take only their head-dependent terms; the result is the
 * state's word 1, final after round 78, so round 79, the last schedule
 * word and the other four words are left out.
 */
#include "entry_frame.h"

	.set	noat
	.set	mips32
	.text

/* \dst = \src rotated left by \n (\dst may be \src; clobbers at). */
	.macro	ROL dst, src, n
	sll	$at, \src, \n
	srl	\dst, \src, 32 - \n
	or	\dst, \dst, $at
	.endm

/* e += rol(a, 5) + t9 + K + w; b = rol(b, 30): the end of every round,
   t9 holding its function of b, c and d. */
	.macro	FINISH a, b, e, w
	addu	\e, \e, $t9
	ROL	$t9, \a, 5
	addu	\e, \e, $a1
	addu	\e, \e, \w
	addu	\e, \e, $t9
	ROL	\b, \b, 30
	.endm

/* Rounds 0-19: d ^ (b & (c ^ d)). */
	.macro	CHOOSE a, b, c, d, e, w
	xor	$t9, \c, \d
	and	$t9, $t9, \b
	xor	$t9, $t9, \d
	FINISH	\a, \b, \e, \w
	.endm

/* FINISH with K + w given as one word p (rounds 5-15 of the fixed-tail
   form). */
	.macro	FINISHP a, b, e, p
	addu	\e, \e, $t9
	ROL	$t9, \a, 5
	addu	\e, \e, \p
	addu	\e, \e, $t9
	ROL	\b, \b, 30
	.endm

/* CHOOSE with K + w loaded from \off(a0) into \p. */
	.macro	CHOOSEP a, b, c, d, e, p, off
	lw	\p, \off($a0)
	xor	$t9, \c, \d
	and	$t9, $t9, \b
	xor	$t9, $t9, \d
	FINISHP	\a, \b, \e, \p
	.endm

/* Rounds 20-39 and 60-79: b ^ c ^ d. */
	.macro	PARITY a, b, c, d, e, w
	xor	$t9, \b, \c
	xor	$t9, $t9, \d
	FINISH	\a, \b, \e, \w
	.endm

/* Round 78 of the fixed-tail form: its b is never read again. */
	.macro	PARITY_NOROT a, b, c, d, e, w
	xor	$t9, \b, \c
	xor	$t9, $t9, \d
	addu	\e, \e, $t9
	ROL	$t9, \a, 5
	addu	\e, \e, $a1
	addu	\e, \e, \w
	addu	\e, \e, $t9
	.endm

/* Rounds 40-59: (b & c) | (d & (b | c)). */
	.macro	MAJORITY a, b, c, d, e, w
	or	$t9, \b, \c
	and	$t9, $t9, \d
	and	$at, \b, \c
	or	$t9, $t9, $at
	FINISH	\a, \b, \e, \w
	.endm

/* The schedule: w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1),
   the ring slot of w[t - 16] taking it. */
	.macro	MIX w, w3, w8, w14
	xor	$t9, \w3, \w8
	xor	$t9, $t9, \w14
	xor	\w, \w, $t9
	ROL	\w, \w, 1
	.endm

/* Schedule words 20-31 of the fixed-tail form: \w = rol(fixed part at
   \off(a0) ^ the ring words \x, 1). */
	.macro	MIXF w, off, x:vararg
	lw	\w, \off($a0)
	.irp	r, \x
	xor	\w, \w, \r
	.endr
	ROL	\w, \w, 1
	.endm

/* Words 16-19: the same, \w holding head word t - 16 already (and at
   most one more ring word in \x). */
	.macro	MIXH w, off, x
	lw	$t9, \off($a0)
	.ifnb	\x
	xor	$t9, $t9, \x
	.endif
	xor	\w, \w, $t9
	ROL	\w, \w, 1
	.endm

/* Rounds 32-77, where both forms agree: the schedule from the ring alone. */
	.macro	ROUNDS_32_TO_77
	MIX	$t0, $s5, $s0, $t2
	PARITY	$a3, $t8, $v0, $v1, $a2, $t0
	MIX	$t1, $s6, $s1, $t3
	PARITY	$a2, $a3, $t8, $v0, $v1, $t1
	MIX	$t2, $s7, $s2, $t4
	PARITY	$v1, $a2, $a3, $t8, $v0, $t2
	MIX	$t3, $t0, $s3, $t5
	PARITY	$v0, $v1, $a2, $a3, $t8, $t3
	MIX	$t4, $t1, $s4, $t6
	PARITY	$t8, $v0, $v1, $a2, $a3, $t4
	MIX	$t5, $t2, $s5, $t7
	PARITY	$a3, $t8, $v0, $v1, $a2, $t5
	MIX	$t6, $t3, $s6, $s0
	PARITY	$a2, $a3, $t8, $v0, $v1, $t6
	MIX	$t7, $t4, $s7, $s1
	PARITY	$v1, $a2, $a3, $t8, $v0, $t7
	li	$a1, 0x8F1BBCDC
	MIX	$s0, $t5, $t0, $s2
	MAJORITY	$v0, $v1, $a2, $a3, $t8, $s0
	MIX	$s1, $t6, $t1, $s3
	MAJORITY	$t8, $v0, $v1, $a2, $a3, $s1
	MIX	$s2, $t7, $t2, $s4
	MAJORITY	$a3, $t8, $v0, $v1, $a2, $s2
	MIX	$s3, $s0, $t3, $s5
	MAJORITY	$a2, $a3, $t8, $v0, $v1, $s3
	MIX	$s4, $s1, $t4, $s6
	MAJORITY	$v1, $a2, $a3, $t8, $v0, $s4
	MIX	$s5, $s2, $t5, $s7
	MAJORITY	$v0, $v1, $a2, $a3, $t8, $s5
	MIX	$s6, $s3, $t6, $t0
	MAJORITY	$t8, $v0, $v1, $a2, $a3, $s6
	MIX	$s7, $s4, $t7, $t1
	MAJORITY	$a3, $t8, $v0, $v1, $a2, $s7
	MIX	$t0, $s5, $s0, $t2
	MAJORITY	$a2, $a3, $t8, $v0, $v1, $t0
	MIX	$t1, $s6, $s1, $t3
	MAJORITY	$v1, $a2, $a3, $t8, $v0, $t1
	MIX	$t2, $s7, $s2, $t4
	MAJORITY	$v0, $v1, $a2, $a3, $t8, $t2
	MIX	$t3, $t0, $s3, $t5
	MAJORITY	$t8, $v0, $v1, $a2, $a3, $t3
	MIX	$t4, $t1, $s4, $t6
	MAJORITY	$a3, $t8, $v0, $v1, $a2, $t4
	MIX	$t5, $t2, $s5, $t7
	MAJORITY	$a2, $a3, $t8, $v0, $v1, $t5
	MIX	$t6, $t3, $s6, $s0
	MAJORITY	$v1, $a2, $a3, $t8, $v0, $t6
	MIX	$t7, $t4, $s7, $s1
	MAJORITY	$v0, $v1, $a2, $a3, $t8, $t7
	MIX	$s0, $t5, $t0, $s2
	MAJORITY	$t8, $v0, $v1, $a2, $a3, $s0
	MIX	$s1, $t6, $t1, $s3
	MAJORITY	$a3, $t8, $v0, $v1, $a2, $s1
	MIX	$s2, $t7, $t2, $s4
	MAJORITY	$a2, $a3, $t8, $v0, $v1, $s2
	MIX	$s3, $s0, $t3, $s5
	MAJORITY	$v1, $a2, $a3, $t8, $v0, $s3
	li	$a1, 0xCA62C1D6
	MIX	$s4, $s1, $t4, $s6
	PARITY	$v0, $v1, $a2, $a3, $t8, $s4
	MIX	$s5, $s2, $t5, $s7
	PARITY	$t8, $v0, $v1, $a2, $a3, $s5
	MIX	$s6, $s3, $t6, $t0
	PARITY	$a3, $t8, $v0, $v1, $a2, $s6
	MIX	$s7, $s4, $t7, $t1
	PARITY	$a2, $a3, $t8, $v0, $v1, $s7
	MIX	$t0, $s5, $s0, $t2
	PARITY	$v1, $a2, $a3, $t8, $v0, $t0
	MIX	$t1, $s6, $s1, $t3
	PARITY	$v0, $v1, $a2, $a3, $t8, $t1
	MIX	$t2, $s7, $s2, $t4
	PARITY	$t8, $v0, $v1, $a2, $a3, $t2
	MIX	$t3, $t0, $s3, $t5
	PARITY	$a3, $t8, $v0, $v1, $a2, $t3
	MIX	$t4, $t1, $s4, $t6
	PARITY	$a2, $a3, $t8, $v0, $v1, $t4
	MIX	$t5, $t2, $s5, $t7
	PARITY	$v1, $a2, $a3, $t8, $v0, $t5
	MIX	$t6, $t3, $s6, $s0
	PARITY	$v0, $v1, $a2, $a3, $t8, $t6
	MIX	$t7, $t4, $s7, $s1
	PARITY	$t8, $v0, $v1, $a2, $a3, $t7
	MIX	$s0, $t5, $t0, $s2
	PARITY	$a3, $t8, $v0, $v1, $a2, $s0
	MIX	$s1, $t6, $t1, $s3
	PARITY	$a2, $a3, $t8, $v0, $v1, $s1
	MIX	$s2, $t7, $t2, $s4
	PARITY	$v1, $a2, $a3, $t8, $v0, $s2
	MIX	$s3, $s0, $t3, $s5
	PARITY	$v0, $v1, $a2, $a3, $t8, $s3
	MIX	$s4, $s1, $t4, $s6
	PARITY	$t8, $v0, $v1, $a2, $a3, $s4
	MIX	$s5, $s2, $t5, $s7
	PARITY	$a3, $t8, $v0, $v1, $a2, $s5
	.endm

/* The callee-saved half of the ring. */
	.macro	SAVE_S frame=32
	addiu	$sp, $sp, -\frame
	.irp	r, 0, 1, 2, 3, 4, 5, 6, 7
	sw	$s\r, \r * 4($sp)
	.endr
	.endm

	.macro	RESTORE_S frame=32
	.irp	r, 0, 1, 2, 3, 4, 5, 6, 7
	lw	$s\r, \r * 4($sp)
	.endr
	addiu	$sp, $sp, \frame
	.endm

LEAF(_ZN5quarn19sha_transform_wordsEPjPKj)
	addiu	$a2, $a1, 16
	.globl	_ZN5quarn19sha_transform_splitEPjPKjS2_
	.type	_ZN5quarn19sha_transform_splitEPjPKjS2_, @function
_ZN5quarn19sha_transform_splitEPjPKjS2_:
	SAVE_S
	lw	$t0, 0($a1)
	lw	$t1, 4($a1)
	lw	$t2, 8($a1)
	lw	$t3, 12($a1)
	lw	$t4, 0($a2)
	lw	$t5, 4($a2)
	lw	$t6, 8($a2)
	lw	$t7, 12($a2)
	lw	$s0, 16($a2)
	lw	$s1, 20($a2)
	lw	$s2, 24($a2)
	lw	$s3, 28($a2)
	lw	$s4, 32($a2)
	lw	$s5, 36($a2)
	lw	$s6, 40($a2)
	lw	$s7, 44($a2)
	lw	$v0, 0($a0)
	lw	$v1, 4($a0)
	lw	$a2, 8($a0)
	lw	$a3, 12($a0)
	lw	$t8, 16($a0)

	li	$a1, 0x5A827999
	CHOOSE	$v0, $v1, $a2, $a3, $t8, $t0
	CHOOSE	$t8, $v0, $v1, $a2, $a3, $t1
	CHOOSE	$a3, $t8, $v0, $v1, $a2, $t2
	CHOOSE	$a2, $a3, $t8, $v0, $v1, $t3
	CHOOSE	$v1, $a2, $a3, $t8, $v0, $t4
	CHOOSE	$v0, $v1, $a2, $a3, $t8, $t5
	CHOOSE	$t8, $v0, $v1, $a2, $a3, $t6
	CHOOSE	$a3, $t8, $v0, $v1, $a2, $t7
	CHOOSE	$a2, $a3, $t8, $v0, $v1, $s0
	CHOOSE	$v1, $a2, $a3, $t8, $v0, $s1
	CHOOSE	$v0, $v1, $a2, $a3, $t8, $s2
	CHOOSE	$t8, $v0, $v1, $a2, $a3, $s3
	CHOOSE	$a3, $t8, $v0, $v1, $a2, $s4
	CHOOSE	$a2, $a3, $t8, $v0, $v1, $s5
	CHOOSE	$v1, $a2, $a3, $t8, $v0, $s6
	CHOOSE	$v0, $v1, $a2, $a3, $t8, $s7
	MIX	$t0, $s5, $s0, $t2
	CHOOSE	$t8, $v0, $v1, $a2, $a3, $t0
	MIX	$t1, $s6, $s1, $t3
	CHOOSE	$a3, $t8, $v0, $v1, $a2, $t1
	MIX	$t2, $s7, $s2, $t4
	CHOOSE	$a2, $a3, $t8, $v0, $v1, $t2
	MIX	$t3, $t0, $s3, $t5
	CHOOSE	$v1, $a2, $a3, $t8, $v0, $t3
	li	$a1, 0x6ED9EBA1
	MIX	$t4, $t1, $s4, $t6
	PARITY	$v0, $v1, $a2, $a3, $t8, $t4
	MIX	$t5, $t2, $s5, $t7
	PARITY	$t8, $v0, $v1, $a2, $a3, $t5
	MIX	$t6, $t3, $s6, $s0
	PARITY	$a3, $t8, $v0, $v1, $a2, $t6
	MIX	$t7, $t4, $s7, $s1
	PARITY	$a2, $a3, $t8, $v0, $v1, $t7
	MIX	$s0, $t5, $t0, $s2
	PARITY	$v1, $a2, $a3, $t8, $v0, $s0
	MIX	$s1, $t6, $t1, $s3
	PARITY	$v0, $v1, $a2, $a3, $t8, $s1
	MIX	$s2, $t7, $t2, $s4
	PARITY	$t8, $v0, $v1, $a2, $a3, $s2
	MIX	$s3, $s0, $t3, $s5
	PARITY	$a3, $t8, $v0, $v1, $a2, $s3
	MIX	$s4, $s1, $t4, $s6
	PARITY	$a2, $a3, $t8, $v0, $v1, $s4
	MIX	$s5, $s2, $t5, $s7
	PARITY	$v1, $a2, $a3, $t8, $v0, $s5
	MIX	$s6, $s3, $t6, $t0
	PARITY	$v0, $v1, $a2, $a3, $t8, $s6
	MIX	$s7, $s4, $t7, $t1
	PARITY	$t8, $v0, $v1, $a2, $a3, $s7
	ROUNDS_32_TO_77
	MIX	$s6, $s3, $t6, $t0
	PARITY	$a2, $a3, $t8, $v0, $v1, $s6
	MIX	$s7, $s4, $t7, $t1
	PARITY	$v1, $a2, $a3, $t8, $v0, $s7

	lw	$t9, 0($a0)
	addu	$v0, $v0, $t9
	sw	$v0, 0($a0)
	lw	$t9, 4($a0)
	addu	$v1, $v1, $t9
	sw	$v1, 4($a0)
	lw	$t9, 8($a0)
	addu	$a2, $a2, $t9
	sw	$a2, 8($a0)
	lw	$t9, 12($a0)
	addu	$a3, $a3, $t9
	sw	$a3, 12($a0)
	lw	$t9, 16($a0)
	addu	$t8, $t8, $t9
	sw	$t8, 16($a0)
	RESTORE_S
	jr	$ra
END(_ZN5quarn19sha_transform_wordsEPjPKj)

/* The fixed record's words (digest.h) as byte offsets. */
#define FIXED_R0	0
#define FIXED_R1	4
#define FIXED_R2_MIX	8
#define FIXED_R2_ROT_B	12
#define FIXED_R2	16
#define FIXED_R3_ROT_A	20
#define FIXED_R3	24
#define FIXED_R4	28
#define FIXED_WORD1	140

/* One call or two share the register saves: the body (a0 the record,
   which it leaves as it is, a1 the head, v0 the word) runs with s0-s7
   saved by its entry. */
LEAF(_ZN5quarn25sha_transform_fixed_word1EPKNS_14sha_fixed_tailEPKj)
	SAVE_S	40
	sw	$ra, 32($sp)
	jal	fixed_word1_body
	lw	$ra, 32($sp)
	RESTORE_S 40
	jr	$ra
END(_ZN5quarn25sha_transform_fixed_word1EPKNS_14sha_fixed_tailEPKj)

#define SHA_FIXED_TAIL_BYTES	144

LEAF(_ZN5quarn30sha_transform_fixed_word1_pairEPKNS_14sha_fixed_tailEPKjPj)
	SAVE_S	48
	sw	$ra, 32($sp)
	sw	$a1, 36($sp)
	sw	$a2, 40($sp)
	jal	fixed_word1_body
	lw	$a2, 40($sp)
	sw	$v0, 0($a2)
	addiu	$a0, $a0, SHA_FIXED_TAIL_BYTES
	lw	$a1, 36($sp)
	addiu	$a1, $a1, 16
	jal	fixed_word1_body
	lw	$a2, 40($sp)
	sw	$v0, 4($a2)
	lw	$ra, 32($sp)
	RESTORE_S 48
	jr	$ra
END(_ZN5quarn30sha_transform_fixed_word1_pairEPKNS_14sha_fixed_tailEPKjPj)

	.type	fixed_word1_body, @function
fixed_word1_body:
	lw	$t0, 0($a1)
	lw	$t1, 4($a1)
	lw	$t2, 8($a1)
	lw	$t3, 12($a1)

	/* Round 0: t8 = T0. */
	lw	$t8, FIXED_R0($a0)
	addu	$t8, $t8, $t0
	/* Round 1: a3 = T1 = rol(T0, 5) + fixed + w1. */
	ROL	$t9, $t8, 5
	lw	$a3, FIXED_R1($a0)
	addu	$a3, $a3, $t9
	addu	$a3, $a3, $t1
	/* Round 2: a2 = T2, its function rol(b0, 30) ^ (T0 & mix); t8 = rol(T0, 30). */
	lw	$t9, FIXED_R2_MIX($a0)
	and	$t9, $t9, $t8
	lw	$at, FIXED_R2_ROT_B($a0)
	xor	$t9, $t9, $at
	lw	$a2, FIXED_R2($a0)
	FINISHP	$a3, $t8, $a2, $t2
	/* Round 3: v1 = T3, d being rol(a0, 30) (v0); a3 = rol(T1, 30). */
	lw	$v0, FIXED_R3_ROT_A($a0)
	xor	$t9, $t8, $v0
	and	$t9, $t9, $a3
	xor	$t9, $t9, $v0
	lw	$v1, FIXED_R3($a0)
	FINISHP	$a2, $a3, $v1, $t3
	/* Round 4: v0 = T4; a2 = rol(T2, 30). From here the words are where
	   the full form has them. */
	xor	$t9, $a3, $t8
	and	$t9, $t9, $a2
	xor	$t9, $t9, $t8
	lw	$v0, FIXED_R4($a0)
	addu	$v0, $v0, $t9
	ROL	$t9, $v1, 5
	addu	$v0, $v0, $t9
	ROL	$a2, $a2, 30

	CHOOSEP	$v0, $v1, $a2, $a3, $t8, $t5, 32
	CHOOSEP	$t8, $v0, $v1, $a2, $a3, $t6, 36
	CHOOSEP	$a3, $t8, $v0, $v1, $a2, $t7, 40
	CHOOSEP	$a2, $a3, $t8, $v0, $v1, $s0, 44
	CHOOSEP	$v1, $a2, $a3, $t8, $v0, $s1, 48
	CHOOSEP	$v0, $v1, $a2, $a3, $t8, $s2, 52
	CHOOSEP	$t8, $v0, $v1, $a2, $a3, $s3, 56
	CHOOSEP	$a3, $t8, $v0, $v1, $a2, $s4, 60
	CHOOSEP	$a2, $a3, $t8, $v0, $v1, $s5, 64
	CHOOSEP	$v1, $a2, $a3, $t8, $v0, $s6, 68
	CHOOSEP	$v0, $v1, $a2, $a3, $t8, $s7, 72
	li	$a1, 0x5A827999
	MIXH	$t0, 76, $t2
	CHOOSE	$t8, $v0, $v1, $a2, $a3, $t0
	MIXH	$t1, 80, $t3
	CHOOSE	$a3, $t8, $v0, $v1, $a2, $t1
	MIXH	$t2, 84
	CHOOSE	$a2, $a3, $t8, $v0, $v1, $t2
	MIXH	$t3, 88, $t0
	CHOOSE	$v1, $a2, $a3, $t8, $v0, $t3
	li	$a1, 0x6ED9EBA1
	MIXF	$t4, 92, $t1
	PARITY	$v0, $v1, $a2, $a3, $t8, $t4
	MIXF	$t5, 96, $t2
	PARITY	$t8, $v0, $v1, $a2, $a3, $t5
	MIXF	$t6, 100, $t3
	PARITY	$a3, $t8, $v0, $v1, $a2, $t6
	MIXF	$t7, 104, $t4
	PARITY	$a2, $a3, $t8, $v0, $v1, $t7
	MIXF	$s0, 108, $t5, $t0
	PARITY	$v1, $a2, $a3, $t8, $v0, $s0
	MIXF	$s1, 112, $t6, $t1
	PARITY	$v0, $v1, $a2, $a3, $t8, $s1
	MIXF	$s2, 116, $t7, $t2
	PARITY	$t8, $v0, $v1, $a2, $a3, $s2
	MIXF	$s3, 120, $s0, $t3
	PARITY	$a3, $t8, $v0, $v1, $a2, $s3
	MIXF	$s4, 124, $s1, $t4
	PARITY	$a2, $a3, $t8, $v0, $v1, $s4
	MIXF	$s5, 128, $s2, $t5
	PARITY	$v1, $a2, $a3, $t8, $v0, $s5
	MIXF	$s6, 132, $s3, $t6, $t0
	PARITY	$v0, $v1, $a2, $a3, $t8, $s6
	MIXF	$s7, 136, $s4, $t7, $t1
	PARITY	$t8, $v0, $v1, $a2, $a3, $s7
	ROUNDS_32_TO_77
	MIX	$s6, $s3, $t6, $t0
	PARITY_NOROT	$a2, $a3, $t8, $v0, $v1, $s6


	lw	$t9, FIXED_WORD1($a0)
	addu	$v0, $v1, $t9
	jr	$ra
	.size	fixed_word1_body, . - fixed_word1_body

// The on-flash forms of a chunk's tags and their codes: YAFFS2 packed tags
// (16 bytes, in the spare area with a 12-byte code or in-band at the end
// of the page without one) and YAFFS1 packed tags (8 bytes, and a page
// status byte in the 9-byte form) with their 12-bit code. Words are in the
// CPU's byte order, little-endian on the board.
#pragma once

#include "yaffs_guts.h"

namespace quarn {

// ---- YAFFS2 -------------------------------------------------------------------------------

struct yaffs_packed_tags2_tags_only {
	u32 seq_number;
	u32 obj_word;
	u32 chunk_word;
	u32 n_bytes_word;
};
static_assert(sizeof(yaffs_packed_tags2_tags_only) == 16, "16 packed bytes");

// The code over the 16 packed bytes.
struct yaffs_ecc_other {
	u8 col_parity;	// six significant bits
	u8 unused[3];
	u32 line_parity;
	u32 line_parity_prime;
};
static_assert(sizeof(yaffs_ecc_other) == 12, "a 12-byte code");

struct yaffs_packed_tags2 {
	yaffs_packed_tags2_tags_only t;
	yaffs_ecc_other ecc;
};
static_assert(sizeof(yaffs_packed_tags2) == 28, "28 bytes with the code");

// Bits of the chunk word and the object word in the extra-header form.
constexpr u32 YAFFS_EXTRA_HEADER_INFO_FLAG = 0x80000000;
constexpr u32 YAFFS_EXTRA_SHRINK_FLAG = 0x40000000;
constexpr u32 YAFFS_EXTRA_SHADOWS_FLAG = 0x20000000;
constexpr u32 YAFFS_EXTRA_ID_MASK = 0x0FFFFFFF;
constexpr u32 YAFFS_EXTRA_OBJECT_TYPE_SHIFT = 28;

void yaffs2_pack_tags(yaffs_packed_tags2_tags_only *pt, const yaffs_tags *t);
void yaffs2_pack_tags_ecc(yaffs_packed_tags2 *pt, const yaffs_tags *t, int tags_ecc);
void yaffs2_unpack_tags(yaffs_tags *t, const yaffs_packed_tags2_tags_only *pt);
void yaffs2_unpack_tags_ecc(yaffs_tags *t, yaffs_packed_tags2 *pt, int tags_ecc);

void yaffs_ecc_calc_tags(const u8 *data, unsigned int n_bytes, yaffs_ecc_other *ecc);
// 0 no error, 1 corrected (data or stored code), -1 uncorrectable.
int yaffs_ecc_correct_tags(u8 *data, unsigned int n_bytes, yaffs_ecc_other *read_ecc,
			   const yaffs_ecc_other *test_ecc);

// ---- YAFFS1 -------------------------------------------------------------------------------

// Word 0: chunk id (20 bits), serial (2), low 10 bits of the byte count;
// word 1: object id (18 bits), the 12-bit code, the live flag, a zero bit.
struct yaffs_packed_tags1 {
	u32 word[2];
};
constexpr u32 YAFFS1_ECC_SHIFT = 18;
constexpr u32 YAFFS1_ECC_MASK = 0xFFFu << YAFFS1_ECC_SHIFT;
constexpr u32 YAFFS1_LIVE_FLAG = 1u << 30;
// The spare bytes of a deleted chunk, programmed over its tags.
constexpr u32 YAFFS1_DELETED_WORD1 = 0xBFFFFFFF;

void yaffs1_pack_tags(yaffs_packed_tags1 *pt, const yaffs_tags *t);
void yaffs1_calc_tags_ecc(yaffs_packed_tags1 *pt);
// 0 no error, 1 one bit corrected, of the tags or of the code (the code
// stored afresh), -1 uncorrectable.
int yaffs1_check_tags_ecc(yaffs_packed_tags1 *pt);
void yaffs1_unpack_tags(yaffs_tags *t, const yaffs_packed_tags1 *pt);
// The live tags a word with two bits wrong (or one of the code's) may have
// been: every form within two bit flips of pt whose code checks, whose
// zero bit is 0 and whose live flag is set; at most max into out, and the
// number found (which may exceed max).
int yaffs1_tags_candidates(const yaffs_packed_tags1 *pt, yaffs_packed_tags1 *out, int max);

}  // namespace quarn

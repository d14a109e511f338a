// YAFFS1 packed tags: 8 bytes in the spare area of a 512-byte page with a
// 12-bit code of their own (the XOR of k + 1 over every set bit k).
#include "string.h"
#include "yaffs_tags.h"

namespace quarn {

void yaffs1_pack_tags(yaffs_packed_tags1 *pt, const yaffs_tags *t)
{
	pt->word[0] = (t->chunk_id & 0xFFFFF) | (t->serial & 3) << 20 | (t->n_bytes & 0x3FF) << 22;
	pt->word[1] = (t->obj_id & 0x3FFFF) | YAFFS1_LIVE_FLAG;
}

namespace {

// The code of each byte of the tags alone, by its place: the XOR of k + 1
// over the set bits k of that byte (k counted from bit 0 of byte 0); the
// code of the tags is the XOR of their bytes' codes.
struct byte_codes {
	u8 c[8][256];
};

constexpr byte_codes make_byte_codes()
{
	byte_codes t = {};
	for (u32 i = 0; i < 8; i++)
		for (u32 v = 0; v < 256; v++) {
			u32 code = 0;
			for (u32 j = 0; j < 8; j++)
				if ((v >> j) & 1)
					code ^= 8 * i + j + 1;
			t.c[i][v] = static_cast<u8>(code);
		}
	return t;
}

constexpr byte_codes codes = make_byte_codes();

u32 tags1_code(const yaffs_packed_tags1 *pt)
{
	u32 w0 = pt->word[0];
	u32 w1 = pt->word[1] & ~YAFFS1_ECC_MASK;
	return static_cast<u32>(codes.c[0][w0 & 0xFF] ^ codes.c[1][(w0 >> 8) & 0xFF] ^ codes.c[2][(w0 >> 16) & 0xFF] ^
				codes.c[3][w0 >> 24] ^ codes.c[4][w1 & 0xFF] ^ codes.c[5][(w1 >> 8) & 0xFF] ^
				codes.c[6][(w1 >> 16) & 0xFF] ^ codes.c[7][w1 >> 24]);
}

}  // namespace

void yaffs1_calc_tags_ecc(yaffs_packed_tags1 *pt)
{
	pt->word[1] = (pt->word[1] & ~YAFFS1_ECC_MASK) | tags1_code(pt) << YAFFS1_ECC_SHIFT;
}

int yaffs1_check_tags_ecc(yaffs_packed_tags1 *pt)
{
	u32 stored = (pt->word[1] & YAFFS1_ECC_MASK) >> YAFFS1_ECC_SHIFT;
	u32 d = stored ^ tags1_code(pt);
	if (!d)
		return 0;
	if (d <= 64) {
		u32 bit = d - 1;
		pt->word[bit / 32] ^= 1u << (bit % 32);
		yaffs1_calc_tags_ecc(pt);
		return 1;
	}
	// One flipped bit of the stored code worth 128 or more: no data bit
	// has such a code, nor do two of them or a data bit with another of
	// the code's, so the tags stand and only the code is wrong.
	if (!(d & (d - 1))) {
		yaffs1_calc_tags_ecc(pt);
		return 1;
	}
	return -1;
}

int yaffs1_tags_candidates(const yaffs_packed_tags1 *pt, yaffs_packed_tags1 *out, int max)
{
	int found = 0;
	auto consider = [&](const yaffs_packed_tags1 &w) {
		u32 stored = (w.word[1] & YAFFS1_ECC_MASK) >> YAFFS1_ECC_SHIFT;
		if (stored != tags1_code(&w) || (w.word[1] & 0x80000000u) || !(w.word[1] & YAFFS1_LIVE_FLAG))
			return;
		if (found < max)
			out[found] = w;
		found++;
	};
	for (u32 i = 0; i < 64; i++) {
		yaffs_packed_tags1 one = *pt;
		one.word[i / 32] ^= 1u << (i % 32);
		consider(one);
		for (u32 j = i + 1; j < 64; j++) {
			yaffs_packed_tags1 two = one;
			two.word[j / 32] ^= 1u << (j % 32);
			consider(two);
		}
	}
	return found;
}

void yaffs1_unpack_tags(yaffs_tags *t, const yaffs_packed_tags1 *pt)
{
	// Field by field, not through a cleared record: a scan decodes the tags
	// of every chunk it meets.
	static_assert(__builtin_offsetof(yaffs_tags, extra_equiv_id) + sizeof(u32) + alignof(yaffs_tags) > sizeof(yaffs_tags),
		      "the last field of the record is the last one set here");
	t->chunk_used = 1;
	t->obj_id = pt->word[1] & 0x3FFFF;
	t->chunk_id = pt->word[0] & 0xFFFFF;
	t->n_bytes = pt->word[0] >> 22;
	t->ecc_result = YAFFS_ECC_RESULT_UNKNOWN;
	t->block_bad = 0;
	t->is_deleted = (pt->word[1] & YAFFS1_LIVE_FLAG) ? 0 : 1;
	t->serial = (pt->word[0] >> 20) & 3;
	t->seq_number = 0;
	t->has_extra = 0;
	t->extra_parent_id = 0;
	t->extra_is_shrink = 0;
	t->extra_shadows = 0;
	t->extra_obj_type = 0;
	t->extra_file_size = 0;
	t->extra_equiv_id = 0;
}

}  // namespace quarn

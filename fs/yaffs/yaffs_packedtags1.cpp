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

// Bit j of the code is the parity of the set bits k whose k + 1 has bit j
// set: one mask per code bit and word (k + 1 is at most 64: seven bits).
struct code_masks {
	u32 m[7][2];
};

constexpr code_masks make_code_masks()
{
	code_masks c = {};
	for (u32 k = 0; k < 64; k++)
		for (u32 j = 0; j < 7; j++)
			if (((k + 1) >> j) & 1)
				c.m[j][k / 32] |= 1u << (k % 32);
	return c;
}

constexpr code_masks masks = make_code_masks();

u32 tags1_code(const yaffs_packed_tags1 *pt)
{
	u32 w0 = pt->word[0];
	u32 w1 = pt->word[1] & ~YAFFS1_ECC_MASK;
	u32 code = 0;
	for (u32 j = 0; j < 7; j++)
		code |= static_cast<u32>(__builtin_parity((w0 & masks.m[j][0]) ^ (w1 & masks.m[j][1]))) << j;
	return code;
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
	return -1;
}

void yaffs1_unpack_tags(yaffs_tags *t, const yaffs_packed_tags1 *pt)
{
	memset(t, 0, sizeof(*t));
	t->chunk_used = 1;
	t->chunk_id = pt->word[0] & 0xFFFFF;
	t->serial = (pt->word[0] >> 20) & 3;
	t->n_bytes = pt->word[0] >> 22;
	t->obj_id = pt->word[1] & 0x3FFFF;
	t->is_deleted = (pt->word[1] & YAFFS1_LIVE_FLAG) ? 0 : 1;
}

}  // namespace quarn

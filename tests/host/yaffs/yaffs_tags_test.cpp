// The on-flash forms of the tags: YAFFS2 packing with the extra-header
// form, the 12-byte code over it, YAFFS1 packing with its 12-bit code and
// the deletion marks.
#include <cstring>

#include "yaffs_fixture.h"
#include "yaffs_tags.h"

namespace yaffs_test {
namespace {

// Zero-initialising leaves has_extra, serial and is_deleted at 0, so tags built here pack in the
// plain form unless the caller sets more.
yaffs_tags data_tags(u32 obj, u32 chunk, u32 bytes, u32 seq)
{
	yaffs_tags t = {};
	t.chunk_used = 1;
	t.obj_id = obj;
	t.chunk_id = chunk;
	t.n_bytes = bytes;
	t.seq_number = seq;
	return t;
}

// Chunk id 0 is what header tags carry, so the row's numbers go into the extra_* fields and
// n_bytes stays 0. The equiv argument matters for hard links alone, hence its default.
yaffs_tags header_tags(u32 obj, u32 type, u32 parent, s64 size, u32 equiv = 0)
{
	yaffs_tags t = data_tags(obj, 0, 0, 0x1234);
	t.has_extra = 1;
	t.extra_obj_type = type;
	t.extra_parent_id = parent;
	t.extra_file_size = size;
	t.extra_equiv_id = equiv;
	return t;
}

TEST(YaffsTags2, DataTagsRoundTrip)
{
	// Without extra fields the packed words are the bare numbers: no type in the top of obj_word
	// and no flags in chunk_word.
	yaffs_tags t = data_tags(300, 17, 2048, 0x1001), back;
	yaffs_packed_tags2_tags_only pt;
	yaffs2_pack_tags(&pt, &t);
	EXPECT_EQ(pt.seq_number, 0x1001u);
	EXPECT_EQ(pt.obj_word, 300u);
	EXPECT_EQ(pt.chunk_word, 17u);
	EXPECT_EQ(pt.n_bytes_word, 2048u);
	yaffs2_unpack_tags(&back, &pt);
	EXPECT_EQ(back.chunk_used, 1u);
	EXPECT_EQ(back.obj_id, 300u);
	EXPECT_EQ(back.chunk_id, 17u);
	EXPECT_EQ(back.n_bytes, 2048u);
	EXPECT_EQ(back.seq_number, 0x1001u);
	EXPECT_EQ(back.has_extra, 0u);
	EXPECT_EQ(back.ecc_result, YAFFS_ECC_RESULT_UNKNOWN) << "the plain unpacking checks nothing";
}

TEST(YaffsTags2, ExtraHeaderForm)
{
	// Whether a header takes the extra form depends on the file size: 0x7FFFFFFF does, 3 GiB
	// (0xC0000000) does not, although that value would still fit an unsigned 32-bit word.
	struct row {
		yaffs_tags t;
		bool extra;
		u32 n_bytes_word;
		const char *what;
	} rows[] = {
		{header_tags(300, YAFFS_OBJECT_TYPE_FILE, 1, 0x7FFFFFFF), true, 0x7FFFFFFF, "a file of 0x7FFFFFFF bytes"},
		{header_tags(300, YAFFS_OBJECT_TYPE_FILE, 1, 3ll << 30), false, 0, "a 3 GiB file: the plain form"},
		{header_tags(301, YAFFS_OBJECT_TYPE_DIRECTORY, 2, 0), true, 0, "a directory"},
		{header_tags(302, YAFFS_OBJECT_TYPE_HARDLINK, 1, 0, 300), true, 300, "a hard link names its target"},
		{header_tags(303, YAFFS_OBJECT_TYPE_SYMLINK, 1, 99), true, 0, "a symbolic link has no size"},
	};
	for (const row &r : rows) {
		yaffs_tags t = r.t, back;
		// Both flags are set in every row so that the three top bits of chunk_word are expected
		// set together in the extra form. Parent 2 then gives 0xE0000002.
		t.extra_is_shrink = 1;
		t.extra_shadows = 1;
		yaffs_packed_tags2_tags_only pt;
		yaffs2_pack_tags(&pt, &t);
		yaffs2_unpack_tags(&back, &pt);
		EXPECT_EQ(back.obj_id, t.obj_id) << r.what;
		EXPECT_EQ(back.chunk_id, 0u) << r.what;
		EXPECT_EQ(back.has_extra, r.extra ? 1u : 0u) << r.what;
		// The plain form keeps the object id and chunk id 0 but has no room for the parent, type
		// or flags, so the checks below do not apply to it.
		if (!r.extra) {
			EXPECT_EQ(pt.chunk_word, 0u) << r.what;
			continue;
		}
		EXPECT_EQ(pt.chunk_word, 0xE0000000u | t.extra_parent_id) << r.what;
		// The type shares obj_word with the object id, in the top four bits. Unpacking has to mask
		// it off, or obj_id above would not come back as 300.
		EXPECT_EQ(pt.obj_word >> 28, t.extra_obj_type) << r.what;
		// One word serves three purposes: the size for a file, the target's id for a hard link,
		// and 0 otherwise. The symbolic link shows this, since its size of 99 is dropped.
		EXPECT_EQ(pt.n_bytes_word, r.n_bytes_word) << r.what;
		EXPECT_EQ(back.extra_obj_type, t.extra_obj_type) << r.what;
		EXPECT_EQ(back.extra_parent_id, t.extra_parent_id) << r.what;
		EXPECT_EQ(back.extra_is_shrink, 1u) << r.what;
		EXPECT_EQ(back.extra_shadows, 1u) << r.what;
		// n_bytes_word holds a size or a target here, and must not leak out as the chunk's byte
		// count.
		EXPECT_EQ(back.n_bytes, 0u) << r.what;
		// For a hard link the word is 300, the target. Reading it as a size would give the link a
		// false length, so the size has to be 0.
		if (t.extra_obj_type == YAFFS_OBJECT_TYPE_HARDLINK) {
			EXPECT_EQ(back.extra_equiv_id, 300u) << r.what;
			EXPECT_EQ(back.extra_file_size, 0) << r.what;
		} else {
			EXPECT_EQ(back.extra_file_size, static_cast<s64>(r.n_bytes_word)) << r.what;
		}
	}
}

TEST(YaffsTags2, ErasedPagesAreBlankWhateverTheirCode)
{
	yaffs_packed_tags2 pt;
	// Erased NAND reads as all ones, so this is what a page that was never programmed looks like.
	memset(&pt, 0xFF, sizeof(pt));
	yaffs_tags t;
	yaffs2_unpack_tags_ecc(&t, &pt, 1);
	EXPECT_EQ(t.chunk_used, 0u);
	EXPECT_EQ(t.ecc_result, YAFFS_ECC_RESULT_NO_ERROR);
	// This code does not belong to sixteen 0xFF bytes. The result must still be no error, so the
	// blank test has to come ahead of the comparison with the code.
	pt.ecc.line_parity = 0x12345678;
	pt.ecc.col_parity = 0;
	yaffs2_unpack_tags_ecc(&t, &pt, 1);
	EXPECT_EQ(t.ecc_result, YAFFS_ECC_RESULT_NO_ERROR) << "no code check for an erased page";
}

// Every single flip in the 16 bytes and in the meaningful code bits is
// corrected; every double flip in the 16 bytes is refused.
TEST(YaffsTags2, CodeCorrectsOneFlipAndRefusesTwo)
{
	yaffs_tags t = header_tags(0x1234, YAFFS_OBJECT_TYPE_FILE, 77, 123456);
	yaffs_packed_tags2 good;
	yaffs2_pack_tags_ecc(&good, &t, 1);

	for (int bit = 0; bit < 128; bit++) {
		yaffs_packed_tags2 pt = good;
		// The bit number runs through the 16 bytes in memory order: bit 37 is bit 5 of byte 4.
		reinterpret_cast<u8 *>(&pt.t)[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
		yaffs_tags back;
		yaffs2_unpack_tags_ecc(&back, &pt, 1);
		// Bits 0-31 are the sequence number. A flip that made it 0xFFFFFFFF would turn the tags
		// into those of an erased page, for which no correction is expected.
		if (bit < 32 && (good.t.seq_number ^ (1u << bit)) == 0xFFFFFFFF)
			continue;
		EXPECT_EQ(back.ecc_result, YAFFS_ECC_RESULT_FIXED) << "bit " << bit;
		// The repair is made in the packed structure itself, not just in the unpacked copy, so a
		// caller's buffer changes under it.
		EXPECT_EQ(memcmp(&pt.t, &good.t, sizeof(pt.t)), 0) << "bit " << bit;
		EXPECT_EQ(back.extra_file_size, 123456) << "bit " << bit;
	}
	// The code: 6 column bits, 32 line bits, 32 complement bits.
	for (int bit = 0; bit < 70; bit++) {
		yaffs_packed_tags2 pt = good;
		// Numbers 0-5 fall in col_parity, 6-37 in line_parity and 38-69 in line_parity_prime, so
		// number 40 is bit 2 of the last.
		if (bit < 6)
			pt.ecc.col_parity ^= static_cast<u8>(1u << bit);
		else if (bit < 38)
			pt.ecc.line_parity ^= 1u << (bit - 6);
		else
			pt.ecc.line_parity_prime ^= 1u << (bit - 38);
		yaffs_tags back;
		yaffs2_unpack_tags_ecc(&back, &pt, 1);
		EXPECT_EQ(back.ecc_result, YAFFS_ECC_RESULT_FIXED) << "code bit " << bit;
		// The comparison covers the code as well as the tags: a damaged code is replaced by a
		// correct one while the tags stay as they were.
		EXPECT_EQ(memcmp(&pt, &good, sizeof(pt)), 0) << "the code is taken afresh, code bit " << bit;
	}
	int refused = 0, pairs = 0;
	for (int a = 0; a < 128; a++) {
		// The step of 3 keeps the run short: 2752 of the 8128 possible pairs are tried. As b
		// starts from a + 1, the positions it visits shift with a.
		for (int b = a + 1; b < 128; b += 3) {
			yaffs_packed_tags2 pt = good;
			u8 *bytes = reinterpret_cast<u8 *>(&pt.t);
			bytes[a / 8] ^= static_cast<u8>(1u << (a % 8));
			bytes[b / 8] ^= static_cast<u8>(1u << (b % 8));
			yaffs_tags back;
			yaffs2_unpack_tags_ecc(&back, &pt, 1);
			pairs++;
			refused += back.ecc_result == YAFFS_ECC_RESULT_UNFIXED;
			// A wrong "fixed" is the dangerous outcome, because altered tags would pass as good
			// ones, so it is reported with its bits. The count after the loops also rules out a
			// double flip passing as no error.
			EXPECT_NE(back.ecc_result, YAFFS_ECC_RESULT_FIXED) << "bits " << a << ", " << b;
		}
	}
	EXPECT_EQ(refused, pairs);

	yaffs_packed_tags2 plain = good;
	// Bit 0 of the object id turns 0x1234 into 0x1235. With the last argument 0 the damaged id
	// comes through unrepaired.
	plain.t.obj_word ^= 1;
	yaffs_tags back;
	yaffs2_unpack_tags_ecc(&back, &plain, 0);
	EXPECT_EQ(back.ecc_result, YAFFS_ECC_RESULT_NO_ERROR) << "tags ECC off: nothing checked";
	EXPECT_EQ(back.obj_id, 0x1235u);
}

TEST(YaffsTags2, UncorrectableTagsStillDecode)
{
	yaffs_tags t = data_tags(500, 3, 100, 0x2000);
	yaffs_packed_tags2 pt;
	yaffs2_pack_tags_ecc(&pt, &t, 1);
	// 0x300 is two bits, 8 and 9, so the damage is beyond repair. The chunk id then reads 0x303,
	// which shows that the words are decoded as found and the caller must look at ecc_result.
	pt.t.chunk_word ^= 0x300;
	yaffs_tags back;
	yaffs2_unpack_tags_ecc(&back, &pt, 1);
	EXPECT_EQ(back.ecc_result, YAFFS_ECC_RESULT_UNFIXED);
	EXPECT_EQ(back.obj_id, 500u) << "the fields come with result 3";
	EXPECT_EQ(back.chunk_id, 3u ^ 0x300u);
}

TEST(YaffsTags1, PackingAndTheTwelveBitCode)
{
	// The values fit their packed fields: 18 bits for the object id, 20 for the chunk id and 10
	// for the byte count.
	yaffs_tags t = data_tags(0x2ABCD, 0x5432, 512, 0);
	t.serial = 2;
	yaffs_packed_tags1 good;
	yaffs1_pack_tags(&good, &t);
	// The code is computed from the packed words, so packing has to come first. It goes into bits
	// 18-29 of word 1.
	yaffs1_calc_tags_ecc(&good);
	EXPECT_EQ(good.word[0] & 0xFFFFF, 0x5432u);
	EXPECT_EQ((good.word[0] >> 20) & 3, 2u);
	EXPECT_EQ(good.word[0] >> 22, 512u);
	EXPECT_EQ(good.word[1] & 0x3FFFF, 0x2ABCDu);
	EXPECT_EQ(good.word[1] >> 30, 1u) << "live, bit 31 clear";

	yaffs_packed_tags1 pt = good;
	EXPECT_EQ(yaffs1_check_tags_ecc(&pt), 0);
	// Any one flipped bit of the fields (the code's own bits aside).
	for (int bit = 0; bit < 64; bit++) {
		// These are bits 50-61 of the pair of words, where the code itself lies.
		if (bit >= 18 + 32 && bit < 30 + 32)
			continue;
		pt = good;
		pt.word[bit / 32] ^= 1u << (bit % 32);
		EXPECT_EQ(yaffs1_check_tags_ecc(&pt), 1) << "bit " << bit;
		EXPECT_EQ(memcmp(&pt, &good, sizeof(pt)), 0) << "bit " << bit;
	}
	// Any one flipped bit of the code worth 128 or more: the code is
	// wrong, the tags stand (those below name a data bit).
	for (int bit = 7; bit < 12; bit++) {
		pt = good;
		// Code bit 7 is bit 25 of word 1, and code bit 11 is bit 29.
		pt.word[1] ^= 1u << (18 + bit);
		EXPECT_EQ(yaffs1_check_tags_ecc(&pt), 1) << "code bit " << bit;
		EXPECT_EQ(memcmp(&pt, &good, sizeof(pt)), 0) << "code bit " << bit;
	}
	pt = good;
	pt.word[1] ^= 3u << (18 + 8);  // two code bits: 768, no one bit
	EXPECT_EQ(yaffs1_check_tags_ecc(&pt), -1);
	// Two flipped bits the code sees: the forms they may have been
	// include the written one, and all check.
	pt = good;
	pt.word[0] ^= 1u;
	// Bit 31 of word 1 is clear in live tags, so one of the two flips hits a bit that every
	// candidate must have restored.
	pt.word[1] ^= 1u << 31;
	EXPECT_EQ(yaffs1_check_tags_ecc(&pt), -1);
	yaffs_packed_tags1 forms[64];
	int n = yaffs1_tags_candidates(&pt, forms, 64);
	EXPECT_GE(n, 1);
	bool written = false;
	// The second bound keeps the reads inside forms even if the count returned were larger than
	// the array.
	for (int i = 0; i < n && i < 64; i++) {
		written |= !memcmp(&forms[i], &good, sizeof(good));
		// The check can repair its argument in place, so it works on a copy and the candidate
		// stays as it was returned.
		yaffs_packed_tags1 check = forms[i];
		EXPECT_EQ(yaffs1_check_tags_ecc(&check), 0) << i;
		EXPECT_EQ(forms[i].word[1] >> 30, 1u) << "live, bit 31 clear";
	}
	EXPECT_TRUE(written);
	yaffs_tags back;
	yaffs1_unpack_tags(&back, &good);
	EXPECT_EQ(back.obj_id, 0x2ABCDu);
	EXPECT_EQ(back.chunk_id, 0x5432u);
	EXPECT_EQ(back.serial, 2u);
	EXPECT_EQ(back.n_bytes, 512u);
	EXPECT_EQ(back.is_deleted, 0u);
}

}  // namespace
}  // namespace yaffs_test

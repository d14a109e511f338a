// YAFFS2 packed tags: the 16 bytes of a chunk's tags, with the attributes
// of an object header folded into them (the extra-header form) so that a
// mount can build the object without reading the page, and the 28-byte
// form with its code.
#include "string.h"
#include "yaffs_tags.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

void dump_packed(const yaffs_packed_tags2_tags_only *pt)
{
	yaffs_trace(YAFFS_TRACE_MTD, "packed tags obj %d chunk %d byte %d seq %d", pt->obj_word, pt->chunk_word,
		    pt->n_bytes_word, pt->seq_number);
}

void dump_tags(const yaffs_tags *t)
{
	yaffs_trace(YAFFS_TRACE_MTD,
		    "ext.tags eccres %d blkbad %d chused %d obj %d chunk%d byte %d del %d ser %d seq %d",
		    t->ecc_result, t->block_bad, t->chunk_used, t->obj_id, t->chunk_id, t->n_bytes, t->is_deleted,
		    t->serial, t->seq_number);
}

// A header's attributes fit the words unless it is a file of 2 GiB or more.
inline bool extra_form_fits(const yaffs_tags *t)
{
	return t->extra_obj_type != YAFFS_OBJECT_TYPE_FILE ||
	       (t->extra_file_size >= 0 && t->extra_file_size <= 0x7FFFFFFF);
}

}  // namespace

void yaffs2_pack_tags(yaffs_packed_tags2_tags_only *pt, const yaffs_tags *t)
{
	pt->seq_number = t->seq_number;
	pt->obj_word = t->obj_id;
	pt->chunk_word = t->chunk_id;
	pt->n_bytes_word = t->n_bytes;
	if (t->chunk_id == 0 && t->has_extra && extra_form_fits(t)) {
		pt->chunk_word = YAFFS_EXTRA_HEADER_INFO_FLAG | t->extra_parent_id;
		if (t->extra_is_shrink)
			pt->chunk_word |= YAFFS_EXTRA_SHRINK_FLAG;
		if (t->extra_shadows)
			pt->chunk_word |= YAFFS_EXTRA_SHADOWS_FLAG;
		pt->obj_word = (t->obj_id & YAFFS_EXTRA_ID_MASK) | t->extra_obj_type << YAFFS_EXTRA_OBJECT_TYPE_SHIFT;
		if (t->extra_obj_type == YAFFS_OBJECT_TYPE_HARDLINK)
			pt->n_bytes_word = t->extra_equiv_id;
		else if (t->extra_obj_type == YAFFS_OBJECT_TYPE_FILE)
			pt->n_bytes_word = static_cast<u32>(t->extra_file_size);
		else
			pt->n_bytes_word = 0;
	}
	dump_packed(pt);
	dump_tags(t);
}

void yaffs2_pack_tags_ecc(yaffs_packed_tags2 *pt, const yaffs_tags *t, int tags_ecc)
{
	yaffs2_pack_tags(&pt->t, t);
	if (tags_ecc)
		yaffs_ecc_calc_tags(reinterpret_cast<const u8 *>(&pt->t), sizeof(pt->t), &pt->ecc);
}

void yaffs2_unpack_tags(yaffs_tags *t, const yaffs_packed_tags2_tags_only *pt)
{
	memset(t, 0, sizeof(*t));
	if (pt->seq_number == YAFFS_SEQUENCE_ERASED)
		return;
	t->chunk_used = 1;
	t->seq_number = pt->seq_number;
	t->obj_id = pt->obj_word;
	t->chunk_id = pt->chunk_word;
	t->n_bytes = pt->n_bytes_word;
	if (pt->chunk_word & YAFFS_EXTRA_HEADER_INFO_FLAG) {
		t->chunk_id = 0;
		t->n_bytes = 0;
		t->has_extra = 1;
		t->extra_parent_id = pt->chunk_word & YAFFS_EXTRA_ID_MASK;
		t->extra_is_shrink = (pt->chunk_word & YAFFS_EXTRA_SHRINK_FLAG) ? 1 : 0;
		t->extra_shadows = (pt->chunk_word & YAFFS_EXTRA_SHADOWS_FLAG) ? 1 : 0;
		t->obj_id = pt->obj_word & YAFFS_EXTRA_ID_MASK;
		t->extra_obj_type = pt->obj_word >> YAFFS_EXTRA_OBJECT_TYPE_SHIFT;
		if (t->extra_obj_type == YAFFS_OBJECT_TYPE_HARDLINK)
			t->extra_equiv_id = pt->n_bytes_word;
		else
			t->extra_file_size = pt->n_bytes_word;
	}
	dump_packed(pt);
	dump_tags(t);
}

void yaffs2_unpack_tags_ecc(yaffs_tags *t, yaffs_packed_tags2 *pt, int tags_ecc)
{
	yaffs_ecc_result result = YAFFS_ECC_RESULT_NO_ERROR;
	// An erased page carries no code: whatever its code bytes hold.
	if (pt->t.seq_number != YAFFS_SEQUENCE_ERASED && tags_ecc) {
		yaffs_ecc_other ecc;
		u8 *bytes = reinterpret_cast<u8 *>(&pt->t);
		yaffs_ecc_calc_tags(bytes, sizeof(pt->t), &ecc);
		switch (yaffs_ecc_correct_tags(bytes, sizeof(pt->t), &pt->ecc, &ecc)) {
		case 0:
			result = YAFFS_ECC_RESULT_NO_ERROR;
			break;
		case 1:
			result = YAFFS_ECC_RESULT_FIXED;
			break;
		case -1:
			result = YAFFS_ECC_RESULT_UNFIXED;
			break;
		default:
			result = YAFFS_ECC_RESULT_UNKNOWN;
		}
	}
	yaffs2_unpack_tags(t, &pt->t);
	t->ecc_result = result;
}

}  // namespace quarn

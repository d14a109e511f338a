// The YAFFS1 tag handler: 8-byte tags (9 with the page status byte) in the
// spare area of a 512-byte page; deletion in place by programming the
// live flag or the status byte to zero; and the default tag handlers of
// both modes.
#include "string.h"
#include "yaffs_nand.h"
#include "yaffs_tags.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

constexpr int TAGS1_BYTES = 8;
constexpr int TAGS1_STATUS_BYTE = 8;
// A status byte with fewer set bits than this says "deleted": the
// majority of its eight bits decides, so single flipped bits cannot turn
// a live chunk into a deleted one or back.
constexpr int STATUS_DELETED_BELOW = 4;

inline int stored_tags_size(const yaffs_dev *dev) { return dev->tags_9bytes ? TAGS1_BYTES + 1 : TAGS1_BYTES; }

// A YAFFS1 driver may leave the bad-block slots empty: its blocks are good.
inline bool block_is_bad(yaffs_dev *dev, int block)
{
	return dev->drv.check_bad && dev->drv.check_bad(dev, block) != YAFFS_OK;
}

bool all_ff(const u8 *bytes, int n)
{
	int i = 0;
	for (; i + 4 <= n; i += 4) {
		u32 w;
		memcpy(&w, bytes + i, 4);
		if (w != 0xFFFFFFFF)
			return false;
	}
	for (; i < n; i++)
		if (bytes[i] != 0xFF)
			return false;
	return true;
}

}  // namespace

int yaffs_tags_compat_write(yaffs_dev *dev, int nand_chunk, const u8 *data, const yaffs_tags *tags)
{
	u8 spare[TAGS1_BYTES + 1];
	yaffs_packed_tags1 pt;
	if (tags->is_deleted) {
		// Programming only clears bits: these leave the tags as they were
		// apart from the live flag (8 bytes) or the status byte (9 bytes).
		pt.word[0] = 0xFFFFFFFF;
		pt.word[1] = dev->tags_9bytes ? 0xFFFFFFFF : YAFFS1_DELETED_WORD1;
		spare[TAGS1_STATUS_BYTE] = 0x00;
	} else {
		yaffs1_pack_tags(&pt, tags);
		yaffs1_calc_tags_ecc(&pt);
		spare[TAGS1_STATUS_BYTE] = 0xFF;
	}
	memcpy(spare, &pt, TAGS1_BYTES);
	return dev->drv.write_chunk(dev, nand_chunk, data, data ? static_cast<int>(dev->chunk_data_bytes) : 0, spare,
				    stored_tags_size(dev));
}

namespace {

// Whether a chunk's spare bytes mark it deleted; its packed tags into pt,
// the live flag set again as their code was computed with it.
bool spare_deleted(const yaffs_dev *dev, const u8 *spare, yaffs_packed_tags1 *pt)
{
	memcpy(pt, spare, TAGS1_BYTES);
	if (dev->tags_9bytes)
		return __builtin_popcount(spare[TAGS1_STATUS_BYTE]) < STATUS_DELETED_BELOW;
	bool deleted = !(pt->word[1] & YAFFS1_LIVE_FLAG);
	pt->word[1] |= YAFFS1_LIVE_FLAG;
	return deleted;
}

// The tags in a chunk's spare bytes, read with the given result.
int decode_spare(yaffs_dev *dev, int nand_chunk, const u8 *spare, yaffs_ecc_result ecc, yaffs_tags *tags)
{
	if (ecc != YAFFS_ECC_RESULT_NO_ERROR && ecc != YAFFS_ECC_RESULT_FIXED) {
		memset(tags, 0, sizeof(*tags));
		tags->ecc_result = YAFFS_ECC_RESULT_UNFIXED;
		tags->block_bad = block_is_bad(dev, nand_chunk / dev->chunks_per_block);
		return YAFFS_FAIL;
	}
	if (all_ff(spare, TAGS1_BYTES)) {
		memset(tags, 0, sizeof(*tags));
		tags->ecc_result = YAFFS_ECC_RESULT_NO_ERROR;
		return YAFFS_OK;
	}
	yaffs_packed_tags1 pt;
	int deleted = spare_deleted(dev, spare, &pt);
	switch (yaffs1_check_tags_ecc(&pt)) {
	case 0:
		break;
	case 1:
		dev->n_tags_ecc_fixed++;
		if (ecc == YAFFS_ECC_RESULT_NO_ERROR)
			ecc = YAFFS_ECC_RESULT_FIXED;
		break;
	default:
		dev->n_tags_ecc_unfixed++;
		// A deleted chunk's tags are of no use to anyone.
		if (!deleted)
			yaffs_trace(YAFFS_TRACE_ERROR, "chunk %d has unreadable tags", yaffs_chunk_named(dev, nand_chunk));
		memset(tags, 0, sizeof(*tags));
		tags->ecc_result = YAFFS_ECC_RESULT_UNFIXED;
		return YAFFS_FAIL;
	}
	yaffs1_unpack_tags(tags, &pt);
	tags->is_deleted = deleted;
	tags->ecc_result = ecc;
	return YAFFS_OK;
}

}  // namespace

int yaffs_tags_compat_read(yaffs_dev *dev, int nand_chunk, u8 *data, yaffs_tags *tags)
{
	u8 spare[TAGS1_BYTES + 1];
	memset(spare, 0xFF, sizeof(spare));
	yaffs_ecc_result ecc = YAFFS_ECC_RESULT_NO_ERROR;
	int result = dev->drv.read_chunk(dev, nand_chunk, data, data ? static_cast<int>(dev->chunk_total_bytes) : 0,
					 spare, stored_tags_size(dev), &ecc);
	if (!tags)
		return result;
	return decode_spare(dev, nand_chunk, spare, ecc, tags);
}

int yaffs_tags_compat_candidates(yaffs_dev *dev, int nand_chunk, yaffs_tags *out)
{
	u8 spare[TAGS1_BYTES + 1];
	memset(spare, 0xFF, sizeof(spare));
	yaffs_ecc_result ecc;
	if (dev->drv.read_chunk(dev, nand_chunk, nullptr, 0, spare, stored_tags_size(dev), &ecc) != YAFFS_OK)
		return 0;
	yaffs_packed_tags1 pt;
	if (spare_deleted(dev, spare, &pt))
		return 0;
	yaffs_packed_tags1 forms[YAFFS_TAG_CANDIDATES_MOST];
	int n = yaffs1_tags_candidates(&pt, forms, YAFFS_TAG_CANDIDATES_MOST);
	for (int i = 0; i < n && i < YAFFS_TAG_CANDIDATES_MOST; i++) {
		yaffs1_unpack_tags(&out[i], &forms[i]);
		out[i].ecc_result = YAFFS_ECC_RESULT_UNFIXED;
	}
	return n;
}

int yaffs_tags_compat_read_block(yaffs_dev *dev, int block, yaffs_tags *tags)
{
	constexpr int MAX_CHUNKS = 64;
	int per = stored_tags_size(dev);
	u8 spares[MAX_CHUNKS * (TAGS1_BYTES + 1)];
	if (!dev->drv.read_spares || dev->chunks_per_block > MAX_CHUNKS)
		return YAFFS_FAIL;
	memset(spares, 0xFF, sizeof(spares));
	int first = block * dev->chunks_per_block;
	if (dev->drv.read_spares(dev, first, dev->chunks_per_block, spares, per) != YAFFS_OK)
		return YAFFS_FAIL;
	for (int c = 0; c < dev->chunks_per_block; c++)
		decode_spare(dev, first + c, spares + c * per, YAFFS_ECC_RESULT_NO_ERROR, &tags[c]);
	return YAFFS_OK;
}

int yaffs_tags_compat_query_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq_number)
{
	yaffs_trace(YAFFS_TRACE_MTD, "%s %d", "yaffs_tags_compat_query_block", yaffs_block_named(dev, block));
	*seq_number = 0;
	if (block_is_bad(dev, block)) {
		*state = YAFFS_BLOCK_STATE_DEAD;
		return YAFFS_FAIL;
	}
	yaffs_tags t;
	yaffs_tags_compat_read(dev, block * dev->chunks_per_block, nullptr, &t);
	if (t.ecc_result != YAFFS_ECC_RESULT_NO_ERROR) {
		// Reported, but the scan still looks at the block.
		yaffs_trace(YAFFS_TRACE_MTD, "block %d is marked bad", yaffs_block_named(dev, block));
		*state = YAFFS_BLOCK_STATE_SCANNING;
	} else if (t.chunk_used) {
		*state = YAFFS_BLOCK_STATE_SCANNING;
	} else {
		*state = YAFFS_BLOCK_STATE_EMPTY;
	}
	yaffs_trace(YAFFS_TRACE_MTD, "block query returns seq %u state %d", *seq_number, *state);
	return YAFFS_OK;
}

namespace {

int tags_mark_bad(yaffs_dev *dev, int block) { return dev->drv.mark_bad ? dev->drv.mark_bad(dev, block) : YAFFS_FAIL; }

}  // namespace

void yaffs_tags_install_defaults(yaffs_dev *dev)
{
	yaffs_tags_ops &t = dev->tagger;
	if (dev->yaffs2_mode) {
		if (!t.write_chunk)
			t.write_chunk = yaffs_tags_marshall_write;
		if (!t.read_chunk)
			t.read_chunk = yaffs_tags_marshall_read;
		if (!t.query_block)
			t.query_block = yaffs_tags_marshall_query_block;
	} else {
		if (!t.write_chunk)
			t.write_chunk = yaffs_tags_compat_write;
		if (!t.read_chunk)
			t.read_chunk = yaffs_tags_compat_read;
		if (!t.query_block)
			t.query_block = yaffs_tags_compat_query_block;
		if (!t.read_block_tags)
			t.read_block_tags = yaffs_tags_compat_read_block;
		// The candidates are of this handler's spare layout.
		if (!t.read_tag_candidates && t.read_chunk == yaffs_tags_compat_read)
			t.read_tag_candidates = yaffs_tags_compat_candidates;
	}
	if (!t.mark_bad)
		t.mark_bad = tags_mark_bad;
}

}  // namespace quarn

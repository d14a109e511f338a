// The YAFFS2 tag handler: packed tags in the spare area, with or without
// their code, or in-band in the last 16 bytes of the page; the block query
// from the tags of a block's first chunk.
#include "string.h"
#include "yaffs_nand.h"
#include "yaffs_tags.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

inline int stored_tags_size(const yaffs_dev *dev)
{
	return dev->tags_ecc_off ? static_cast<int>(sizeof(yaffs_packed_tags2_tags_only))
				 : static_cast<int>(sizeof(yaffs_packed_tags2));
}

}  // namespace

int yaffs_tags_marshall_write(yaffs_dev *dev, int nand_chunk, const u8 *data, const yaffs_tags *tags)
{
	yaffs_trace(YAFFS_TRACE_MTD, "yaffs_tags_marshall_write chunk %d data %p tags %p", nand_chunk, data, tags);
	if (!data || !tags) {
		yaffs_trace(YAFFS_TRACE_ERROR, "chunk write without data or tags");
		yaffs_bug(__func__);
	}
	if (dev->inband_tags) {
		// The caller's data stays as it is: the page is built in a buffer
		// of our own with the tags at its end.
		u8 *page = yaffs_temp_buffer_get(dev);
		if (!page)
			return YAFFS_FAIL;
		memcpy(page, data, dev->chunk_data_bytes);
		yaffs_packed_tags2_tags_only pt;
		yaffs2_pack_tags(&pt, tags);
		memcpy(page + dev->chunk_data_bytes, &pt, sizeof(pt));
		int result = dev->drv.write_chunk(dev, nand_chunk, page, static_cast<int>(dev->chunk_total_bytes),
						  nullptr, 0);
		yaffs_temp_buffer_put(dev, page);
		return result;
	}
	yaffs_packed_tags2 pt;
	yaffs2_pack_tags_ecc(&pt, tags, !dev->tags_ecc_off);
	return dev->drv.write_chunk(dev, nand_chunk, data, static_cast<int>(dev->chunk_total_bytes),
				    reinterpret_cast<const u8 *>(&pt), stored_tags_size(dev));
}

int yaffs_tags_marshall_read(yaffs_dev *dev, int nand_chunk, u8 *data, yaffs_tags *tags)
{
	yaffs_trace(YAFFS_TRACE_MTD, "yaffs_tags_marshall_read chunk %d data %p tags %p", nand_chunk, data, tags);
	u8 *borrowed = nullptr;
	if (dev->inband_tags && !data) {
		borrowed = data = yaffs_temp_buffer_get(dev);
		if (!data)
			return YAFFS_FAIL;
	}
	if (!dev->inband_tags && !data && !tags) {
		yaffs_trace(YAFFS_TRACE_ERROR, "chunk read of neither data nor tags");
		yaffs_bug(__func__);
	}
	yaffs_packed_tags2 pt;
	yaffs_ecc_result ecc = YAFFS_ECC_RESULT_NO_ERROR;
	int data_len = data ? static_cast<int>(dev->chunk_total_bytes) : 0;
	int result;
	if (dev->inband_tags || !tags)
		result = dev->drv.read_chunk(dev, nand_chunk, data, data_len, nullptr, 0, &ecc);
	else
		result = dev->drv.read_chunk(dev, nand_chunk, data, data_len, reinterpret_cast<u8 *>(&pt),
					     stored_tags_size(dev), &ecc);
	(void)result;
	if (tags) {
		if (dev->inband_tags) {
			yaffs_packed_tags2_tags_only in_band;
			memcpy(&in_band, data + dev->chunk_data_bytes, sizeof(in_band));
			yaffs2_unpack_tags(tags, &in_band);
		} else {
			yaffs2_unpack_tags_ecc(tags, &pt, !dev->tags_ecc_off);
			if (tags->ecc_result == YAFFS_ECC_RESULT_UNFIXED)
				yaffs_trace(YAFFS_TRACE_ERROR, "chunk %d has unreadable tags", yaffs_chunk_named(dev, nand_chunk));
		}
		if (ecc == YAFFS_ECC_RESULT_UNFIXED) {
			tags->ecc_result = YAFFS_ECC_RESULT_UNFIXED;
			dev->n_ecc_unfixed++;
		} else if (ecc == YAFFS_ECC_RESULT_FIXED) {
			if (tags->ecc_result < YAFFS_ECC_RESULT_FIXED)
				tags->ecc_result = YAFFS_ECC_RESULT_FIXED;
			dev->n_ecc_fixed++;
		}
	}
	if (borrowed)
		yaffs_temp_buffer_put(dev, borrowed);
	return ecc < YAFFS_ECC_RESULT_UNFIXED ? YAFFS_OK : YAFFS_FAIL;
}

int yaffs_tags_marshall_query_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq_number)
{
	yaffs_trace(YAFFS_TRACE_MTD, "yaffs_tags_marshall_query_block %d", yaffs_block_named(dev, block));
	if (dev->drv.check_bad(dev, block) != YAFFS_OK) {
		yaffs_trace(YAFFS_TRACE_MTD, "block is bad");
		*state = YAFFS_BLOCK_STATE_DEAD;
		*seq_number = 0;
	} else {
		yaffs_tags t;
		yaffs_tags_marshall_read(dev, block * dev->chunks_per_block, nullptr, &t);
		if (t.chunk_used) {
			*seq_number = t.seq_number;
			*state = YAFFS_BLOCK_STATE_SCANNING;
		} else {
			*seq_number = 0;
			*state = YAFFS_BLOCK_STATE_EMPTY;
		}
	}
	yaffs_trace(YAFFS_TRACE_MTD, "block query returns  seq %d state %d", *seq_number, *state);
	return YAFFS_OK;
}

}  // namespace quarn

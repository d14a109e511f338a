// The NAND access layer: every YAFFS read, write, erase and bad-block mark
// passes here with internal numbers and goes on to the tag handler in
// flash numbers. It keeps the I/O counters, stamps the sequence number on
// written tags, feeds the block summary and reports chunk errors to the
// block manager.
#include "string.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// The last guard of a read-only device: nothing above should get here.
bool refuse_on_read_only(yaffs_dev *dev, const char *what)
{
	if (!dev->read_only)
		return false;
	yaffs_trace(YAFFS_TRACE_ERROR, "%s refused on a read-only device", what);
	return true;
}

}  // namespace

int yaffs_nand_read_chunk(yaffs_dev *dev, int nand_chunk, u8 *data, yaffs_tags *tags)
{
	yaffs_tags local;
	dev->n_page_reads++;
	if (!tags)
		tags = &local;
	int result = dev->tagger.read_chunk(dev, nand_chunk - dev->chunk_offset, data, tags);
	if (tags->ecc_result > YAFFS_ECC_RESULT_NO_ERROR)
		yaffs_block_note_chunk_error(dev, yaffs_get_block_info(dev, nand_chunk / dev->chunks_per_block));
	return result;
}

int yaffs_nand_tag_candidates(yaffs_dev *dev, int nand_chunk, yaffs_tags *out)
{
	if (!dev->tagger.read_tag_candidates)
		return 0;
	dev->n_page_reads++;
	return dev->tagger.read_tag_candidates(dev, nand_chunk - dev->chunk_offset, out);
}

void yaffs_nand_read_block_tags(yaffs_dev *dev, int block, yaffs_tags *tags)
{
	int first = block * dev->chunks_per_block;
	if (dev->tagger.read_block_tags && dev->tagger.read_block_tags(dev, block - dev->block_offset, tags) == YAFFS_OK) {
		dev->n_page_reads += static_cast<u32>(dev->chunks_per_block);
		for (int c = 0; c < dev->chunks_per_block; c++)
			if (tags[c].ecc_result > YAFFS_ECC_RESULT_NO_ERROR)
				yaffs_block_note_chunk_error(dev, yaffs_get_block_info(dev, block));
		return;
	}
	for (int c = 0; c < dev->chunks_per_block; c++)
		yaffs_nand_read_chunk(dev, first + c, nullptr, &tags[c]);
}

int yaffs_nand_write_chunk(yaffs_dev *dev, int nand_chunk, const u8 *data, yaffs_tags *tags)
{
	if (refuse_on_read_only(dev, "write"))
		return YAFFS_FAIL;
	dev->n_page_writes++;
	if (!tags) {
		yaffs_trace(YAFFS_TRACE_ERROR, "Writing with no tags");
		yaffs_bug(__func__);
	}
	tags->seq_number = dev->seq_number;
	tags->chunk_used = 1;
	yaffs_trace(YAFFS_TRACE_WRITE, "Writing chunk %d tags %d %d", nand_chunk, tags->obj_id, tags->chunk_id);
	int result = dev->tagger.write_chunk(dev, nand_chunk - dev->chunk_offset, data, tags);
	yaffs_summary_record_chunk(dev, tags, nand_chunk);
	return result;
}

int yaffs_nand_mark_bad(yaffs_dev *dev, int block)
{
	if (refuse_on_read_only(dev, "bad-block mark"))
		return YAFFS_FAIL;
	dev->n_bad_markings++;
	if (dev->bad_block_marking_off)
		return YAFFS_OK;
	return dev->tagger.mark_bad(dev, block - dev->block_offset);
}

int yaffs_nand_query_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq_number)
{
	return dev->tagger.query_block(dev, block - dev->block_offset, state, seq_number);
}

int yaffs_nand_erase_block(yaffs_dev *dev, int block)
{
	if (refuse_on_read_only(dev, "erase"))
		return YAFFS_FAIL;
	dev->n_erasures++;
	return dev->drv.erase(dev, block - dev->block_offset);
}

int yaffs_nand_init(yaffs_dev *dev) { return dev->drv.initialise ? dev->drv.initialise(dev) : YAFFS_OK; }

}  // namespace quarn

// Block summaries (YAFFS2): the tags of a block's data chunks, gathered in
// RAM while the block fills and written into its last chunks after its
// last data chunk, so that a mount scan reads one or two chunks of the
// block instead of the tags of every chunk.
//
// A summary chunk holds a 16-byte header (version, block, sequence number,
// byte sum of the whole entry array) and a piece of the entry array; its
// tags name the summary object and the piece's number from 1.
#include "slab.h"
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_tags.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

constexpr u32 SUMMARY_VERSION = 1;

struct summary_header {
	u32 version;
	u32 block;
	u32 seq;
	u32 sum;
};
static_assert(sizeof(summary_header) == 16);

inline yaffs_summary_tags *entries(yaffs_dev *dev) { return static_cast<yaffs_summary_tags *>(dev->summary_buffer); }
inline int entry_bytes(const yaffs_dev *dev) { return dev->chunks_per_summary * static_cast<int>(sizeof(yaffs_summary_tags)); }
inline int piece_room(const yaffs_dev *dev) { return static_cast<int>(dev->chunk_data_bytes) - static_cast<int>(sizeof(summary_header)); }

u32 byte_sum(const void *area, int n)
{
	const u8 *p = static_cast<const u8 *>(area);
	u32 sum = 0;
	for (int i = 0; i < n; i++)
		sum += p[i];
	return sum;
}

}  // namespace

int yaffs_summary_chunks(const yaffs_dev *dev)
{
	int room = piece_room(dev);
	return (static_cast<int>(sizeof(yaffs_summary_tags)) * dev->chunks_per_block + room - 1) / room;
}

int yaffs_summary_init(yaffs_dev *dev)
{
	dev->chunks_per_summary = dev->chunks_per_block - yaffs_summary_chunks(dev);
	size_t size = static_cast<size_t>(dev->chunks_per_summary) * sizeof(yaffs_summary_tags);
	dev->summary_buffer = kmalloc(size, GFP_NOFS);
	dev->gc_summary = kmalloc(size, GFP_NOFS);
	if (!dev->summary_buffer || !dev->gc_summary) {
		yaffs_summary_deinit(dev);
		return YAFFS_FAIL;
	}
	yaffs_summary_clear(dev);
	return YAFFS_OK;
}

void yaffs_summary_deinit(yaffs_dev *dev)
{
	kfree(dev->summary_buffer);
	kfree(dev->gc_summary);
	dev->summary_buffer = nullptr;
	dev->gc_summary = nullptr;
	dev->chunks_per_summary = 0;
}

void yaffs_summary_clear(yaffs_dev *dev)
{
	if (dev->summary_buffer)
		memset(dev->summary_buffer, 0, static_cast<size_t>(entry_bytes(dev)));
}

int yaffs_summary_write_block(yaffs_dev *dev, int block)
{
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	u8 *buffer = yaffs_temp_buffer_get(dev);
	if (!buffer)
		return YAFFS_FAIL;
	summary_header hdr = {SUMMARY_VERSION, static_cast<u32>(block), bi->seq_number,
			      byte_sum(dev->summary_buffer, entry_bytes(dev))};
	yaffs_tags tags = {};
	tags.obj_id = YAFFS_OBJECTID_SUMMARY;
	tags.chunk_id = 1;

	const u8 *source = static_cast<const u8 *>(dev->summary_buffer);
	int remaining = entry_bytes(dev);
	int position = dev->chunks_per_summary;
	int result = YAFFS_OK;
	while (remaining > 0 && position < dev->chunks_per_block) {
		int piece = remaining < piece_room(dev) ? remaining : piece_room(dev);
		memset(buffer, 0xFF, dev->chunk_data_bytes);
		memcpy(buffer, &hdr, sizeof(hdr));
		memcpy(buffer + sizeof(hdr), source, static_cast<size_t>(piece));
		tags.n_bytes = static_cast<u32>(piece) + sizeof(hdr);
		int chunk = block * dev->chunks_per_block + position;
		result = yaffs_nand_write_chunk(dev, chunk, buffer, &tags);
		if (result != YAFFS_OK)
			break;
		yaffs_chunk_bit_set(dev, block, position);
		bi->pages_in_use++;
		dev->n_free_chunks--;
		source += piece;
		remaining -= piece;
		position++;
		tags.chunk_id++;
	}
	yaffs_temp_buffer_put(dev, buffer);
	if (result == YAFFS_OK && remaining == 0)
		bi->has_summary = 1;
	return result;
}

int yaffs_summary_record_chunk(yaffs_dev *dev, const yaffs_tags *tags, int chunk)
{
	if (!dev->summary_buffer)
		return YAFFS_OK;
	int position = chunk % dev->chunks_per_block;
	if (position < 0 || position >= dev->chunks_per_summary)
		return YAFFS_OK;
	yaffs_packed_tags2_tags_only pt;
	yaffs2_pack_tags(&pt, tags);
	yaffs_summary_tags *e = &entries(dev)[position];
	e->obj_word = pt.obj_word;
	e->chunk_word = pt.chunk_word;
	e->n_bytes_word = pt.n_bytes_word;
	if (position == dev->chunks_per_summary - 1) {
		yaffs_summary_write_block(dev, chunk / dev->chunks_per_block);
		yaffs_summary_clear(dev);
		yaffs_alloc_block_abandon(dev);
	}
	return YAFFS_OK;
}

int yaffs_summary_read_block(yaffs_dev *dev, int block)
{
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	u8 *buffer = yaffs_temp_buffer_get(dev);
	if (!buffer)
		return YAFFS_FAIL;
	u8 *dest = static_cast<u8 *>(dev->summary_buffer);
	int remaining = entry_bytes(dev);
	int position = dev->chunks_per_summary;
	u32 expected = 1;
	summary_header hdr = {};
	int result = YAFFS_OK;
	int marked_from = position;
	while (remaining > 0 && result == YAFFS_OK) {
		int piece = remaining < piece_room(dev) ? remaining : piece_room(dev);
		yaffs_tags tags;
		int chunk = block * dev->chunks_per_block + position;
		if (position >= dev->chunks_per_block ||
		    yaffs_nand_read_chunk(dev, chunk, buffer, &tags) != YAFFS_OK || tags.chunk_id != expected ||
		    tags.obj_id != YAFFS_OBJECTID_SUMMARY || !tags.chunk_used ||
		    tags.ecc_result >= YAFFS_ECC_RESULT_UNFIXED ||
		    tags.n_bytes != static_cast<u32>(piece) + sizeof(summary_header)) {
			result = YAFFS_FAIL;
			break;
		}
		yaffs_chunk_bit_set(dev, block, position);
		bi->pages_in_use++;
		memcpy(&hdr, buffer, sizeof(hdr));
		memcpy(dest, buffer + sizeof(hdr), static_cast<size_t>(piece));
		dest += piece;
		remaining -= piece;
		position++;
		expected++;
	}
	yaffs_temp_buffer_put(dev, buffer);
	if (result == YAFFS_OK &&
	    (hdr.version != SUMMARY_VERSION || hdr.seq != bi->seq_number ||
	     hdr.sum != byte_sum(dev->summary_buffer, entry_bytes(dev))))
		result = YAFFS_FAIL;
	if (result != YAFFS_OK) {
		// The scan reads the block chunk by chunk and counts these chunks
		// itself: what this read marked must not count twice.
		for (int p = marked_from; p < position; p++) {
			yaffs_chunk_bit_clear(dev, block, p);
			bi->pages_in_use--;
		}
		return YAFFS_FAIL;
	}
	// Reserved chunks the summary did not need stay free until the erase.
	dev->n_free_chunks += dev->chunks_per_block - position;
	bi->has_summary = 1;
	return YAFFS_OK;
}

int yaffs_summary_fetch_tags(yaffs_dev *dev, yaffs_tags *tags, int position)
{
	if (position < 0 || position >= dev->chunks_per_summary)
		return YAFFS_FAIL;
	const yaffs_summary_tags *e = &entries(dev)[position];
	yaffs_packed_tags2_tags_only pt;
	pt.seq_number = 0;  // anything but the erased value
	pt.obj_word = e->obj_word;
	pt.chunk_word = e->chunk_word;
	pt.n_bytes_word = e->n_bytes_word;
	yaffs2_unpack_tags(tags, &pt);
	return YAFFS_OK;
}

void yaffs_summary_gc_release(yaffs_dev *dev, int block)
{
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	if (!bi->has_summary)
		return;
	for (int p = dev->chunks_per_summary; p < dev->chunks_per_block; p++) {
		if (yaffs_chunk_bit_test(dev, block, p)) {
			yaffs_chunk_bit_clear(dev, block, p);
			bi->pages_in_use--;
			dev->n_free_chunks++;
		}
	}
}

}  // namespace quarn

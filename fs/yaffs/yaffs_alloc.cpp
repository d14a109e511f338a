// Chunk allocation and deletion: fresh chunks handed out from one block at
// a time, written with a blank check and a read-back while the block is not
// known good, retried on other chunks when a write fails; dead blocks
// erased, failing blocks retired; and the free-space figures.
//
// A block is Empty, then Allocating (at most one), Full, possibly
// Collecting, then Dirty once its last chunk is deleted, and Empty again
// after its erase, or Dead when it is retired.
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// The next Empty block becomes the allocation block, or -1.
int take_alloc_block(yaffs_dev *dev)
{
	if (dev->n_erased_blocks < 1) {
		yaffs_trace(YAFFS_TRACE_ERROR, "yaffs tragedy: no more erased blocks");
		return -1;
	}
	for (int i = dev->int_first_block; i <= dev->int_last_block; i++) {
		dev->alloc_finder++;
		if (dev->alloc_finder < dev->int_first_block || dev->alloc_finder > dev->int_last_block)
			dev->alloc_finder = dev->int_first_block;
		yaffs_block_info *bi = yaffs_get_block_info(dev, dev->alloc_finder);
		if (bi->block_state == YAFFS_BLOCK_STATE_EMPTY) {
			bi->block_state = YAFFS_BLOCK_STATE_ALLOCATING;
			dev->seq_number++;
			bi->seq_number = dev->seq_number;
			dev->n_erased_blocks--;
			yaffs_trace(YAFFS_TRACE_ALLOCATE, "Allocated block %d, seq  %d, %d left", dev->alloc_finder,
				    dev->seq_number, dev->n_erased_blocks);
			return dev->alloc_finder;
		}
	}
	yaffs_trace(YAFFS_TRACE_ALWAYS, "yaffs tragedy: no more erased blocks, but there should have been %d",
		    dev->n_erased_blocks);
	return -1;
}

int alloc_chunk(yaffs_dev *dev, int use_reserve, yaffs_block_info **block_out)
{
	if (dev->alloc_block < 0) {
		dev->alloc_block = take_alloc_block(dev);
		dev->alloc_chunk = 0;
	}
	if (!use_reserve && !yaffs_room_for_chunks(dev, 1))
		return -1;
	if (dev->n_erased_blocks < dev->reserved_blocks && dev->alloc_chunk == 0)
		yaffs_trace(YAFFS_TRACE_ALLOCATE, "Allocating reserve");
	if (dev->alloc_block < 0) {
		yaffs_trace(YAFFS_TRACE_ERROR, "!!!!!!!!! Allocator out !!!!!!!!!!!!!!!!!");
		return -1;
	}
	yaffs_block_info *bi = yaffs_get_block_info(dev, dev->alloc_block);
	int chunk = dev->alloc_block * dev->chunks_per_block + static_cast<int>(dev->alloc_chunk);
	bi->pages_in_use++;
	yaffs_chunk_bit_set(dev, dev->alloc_block, static_cast<int>(dev->alloc_chunk));
	dev->alloc_chunk++;
	dev->n_free_chunks--;
	if (dev->alloc_chunk >= static_cast<u32>(dev->chunks_per_block)) {
		bi->block_state = YAFFS_BLOCK_STATE_FULL;
		dev->alloc_block = -1;
	}
	*block_out = bi;
	return chunk;
}

// A write on a block not known good is checked by reading it back.
int verify_chunk_written(yaffs_dev *dev, int chunk, const u8 *data, const yaffs_tags *tags)
{
	u8 *buffer = yaffs_temp_buffer_get(dev);
	if (!buffer)
		return YAFFS_FAIL;
	yaffs_tags read;
	yaffs_nand_read_chunk(dev, chunk, buffer, &read);
	int result = YAFFS_OK;
	if (memcmp(buffer, data, dev->chunk_data_bytes) || read.obj_id != tags->obj_id ||
	    read.chunk_id != tags->chunk_id || read.n_bytes != tags->n_bytes)
		result = YAFFS_FAIL;
	yaffs_temp_buffer_put(dev, buffer);
	return result;
}

void retire_block(yaffs_dev *dev, int block)
{
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	yaffs_checkpt_invalidate(dev);
	yaffs2_oldest_dirty_clear(dev, bi);
	if (yaffs_nand_mark_bad(dev, block) != YAFFS_OK) {
		if (yaffs_nand_erase_block(dev, block) != YAFFS_OK) {
			yaffs_trace(YAFFS_TRACE_ALWAYS, "Failed to mark bad and erase block %d", block);
		} else {
			// The mark a scan recognises: a first chunk whose tags carry
			// the bad-block sequence number.
			yaffs_tags tags = {};
			tags.seq_number = YAFFS_SEQUENCE_BAD_BLOCK;
			u8 *buffer = yaffs_temp_buffer_get(dev);
			int written = YAFFS_FAIL;
			if (buffer) {
				memset(buffer, 0xFF, dev->chunk_total_bytes);
				written = dev->tagger.write_chunk(dev, block * dev->chunks_per_block - dev->chunk_offset,
								  buffer, &tags);
			}
			if (written != YAFFS_OK)
				yaffs_trace(YAFFS_TRACE_ALWAYS, "Failed to write bad block marker to block %d", block);
			yaffs_temp_buffer_put(dev, buffer);
		}
	}
	bi->block_state = YAFFS_BLOCK_STATE_DEAD;
	bi->gc_prioritise = 0;
	bi->needs_retiring = 0;
	dev->n_retired_blocks++;
}

}  // namespace

int yaffs_room_for_chunks(yaffs_dev *dev, int n)
{
	int reserved = (dev->reserved_blocks + yaffs_checkpt_blocks_needed(dev)) * dev->chunks_per_block;
	return dev->n_free_chunks > reserved + n;
}

void yaffs_alloc_block_abandon(yaffs_dev *dev)
{
	if (dev->alloc_block > 0) {
		yaffs_block_info *bi = yaffs_get_block_info(dev, dev->alloc_block);
		if (bi->block_state == YAFFS_BLOCK_STATE_ALLOCATING) {
			bi->block_state = YAFFS_BLOCK_STATE_FULL;
			dev->alloc_block = -1;
		}
	}
}

void yaffs_block_note_chunk_error(yaffs_dev *dev, yaffs_block_info *bi)
{
	// One strike per block between two erases.
	if (bi->gc_prioritise)
		return;
	bi->gc_prioritise = 1;
	dev->gc_prioritised_pending = 1;
	bi->chunk_error_strikes++;
	if (bi->chunk_error_strikes >= YAFFS_CHUNK_ERROR_STRIKES) {
		bi->needs_retiring = 1;
		yaffs_trace(YAFFS_TRACE_ALWAYS, "Block struck out");
	}
}

int yaffs_chunk_is_erased(yaffs_dev *dev, int chunk)
{
	u8 *buffer = yaffs_temp_buffer_get(dev);
	if (!buffer)
		return YAFFS_FAIL;
	yaffs_tags tags;
	yaffs_nand_read_chunk(dev, chunk, buffer, &tags);
	int result = YAFFS_OK;
	bool blank = true;
	for (u32 i = 0; i < dev->chunk_data_bytes && blank; i++)
		blank = buffer[i] == 0xFF;
	if (!blank || tags.chunk_used) {
		yaffs_trace(YAFFS_TRACE_NANDACCESS, "Chunk %d not erased", chunk);
		result = YAFFS_FAIL;
	}
	if (tags.ecc_result > YAFFS_ECC_RESULT_NO_ERROR)
		result = YAFFS_FAIL;
	yaffs_temp_buffer_put(dev, buffer);
	return result;
}

int yaffs_chunk_write_new(yaffs_dev *dev, const u8 *data, yaffs_tags *tags, int use_reserve)
{
	int attempts = 0;
	int write_ok = YAFFS_FAIL;
	int chunk = -1;
	// A device remounted read-only: the write would be refused below, and
	// each refusal would count against the block as a failed program.
	if (dev->read_only)
		return -1;
	yaffs_checkpt_invalidate(dev);
	do {
		yaffs_block_info *bi = nullptr;
		chunk = alloc_chunk(dev, use_reserve, &bi);
		if (chunk < 0)
			break;
		attempts++;
		if (dev->check_erased_always)
			bi->skip_erased_check = 0;
		bool erased_ok = false;
		if (!bi->skip_erased_check) {
			if (yaffs_chunk_is_erased(dev, chunk) != YAFFS_OK) {
				yaffs_trace(YAFFS_TRACE_ERROR, "**>> chunk %d was not erased", chunk);
				yaffs_chunk_delete(dev, chunk, 1, __LINE__);
				yaffs_alloc_block_abandon(dev);
				continue;
			}
			erased_ok = true;
		}
		write_ok = yaffs_nand_write_chunk(dev, chunk, data, tags);
		if (!bi->skip_erased_check)
			write_ok = verify_chunk_written(dev, chunk, data, tags);
		if (write_ok != YAFFS_OK) {
			yaffs_block_note_chunk_error(dev, bi);
			if (erased_ok) {
				// A blank chunk that did not take the write: the block is failing.
				bi->needs_retiring = 1;
				yaffs_trace(YAFFS_TRACE_ERROR | YAFFS_TRACE_BAD_BLOCKS, "**>> Block %d needs retiring",
					    chunk / dev->chunks_per_block);
			}
			yaffs_chunk_delete(dev, chunk, 1, __LINE__);
			yaffs_alloc_block_abandon(dev);
			continue;
		}
		bi->skip_erased_check = 1;
	} while (write_ok != YAFFS_OK && (yaffs_wr_attempts == 0 || attempts <= static_cast<int>(yaffs_wr_attempts)));

	if (write_ok != YAFFS_OK)
		chunk = -1;
	if (attempts > 1) {
		yaffs_trace(YAFFS_TRACE_ERROR, "**>> write required %d attempts", attempts);
		dev->n_retried_writes += static_cast<u32>(attempts - 1);
	}
	return chunk;
}

void yaffs_chunk_delete(yaffs_dev *dev, int chunk, int mark_flash, int call_site)
{
	if (chunk <= 0)
		return;
	dev->n_deletions++;
	int block = chunk / dev->chunks_per_block;
	int page = chunk % dev->chunks_per_block;
	if (!yaffs_chunk_bit_test(dev, block, page))
		yaffs_trace(YAFFS_TRACE_VERIFY, "Deleting invalid chunk %d", chunk);
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	yaffs2_oldest_dirty_update(dev, block, bi);
	yaffs_trace(YAFFS_TRACE_DELETION, "line %d delete of chunk %d", call_site, chunk);
	// Perhaps the unreadable chunk that kept the collector away: it may try
	// again (and copies what it can before it stops at that chunk).
	yaffs_block_readable_again(dev, block);

	// Also in a block being collected: a collection may stop after a few
	// copies and leave the block in use until a later call, and an old
	// chunk left live beside its copy would, once the copy is rewritten,
	// stand two serials behind the newest version, which a scan after a
	// power cut cannot tell from one ahead of it.
	if (!dev->yaffs2_mode && mark_flash && !dev->read_only) {
		yaffs_tags tags = {};
		tags.is_deleted = 1;
		yaffs_nand_write_chunk(dev, chunk, nullptr, &tags);
	} else {
		// A read-only device leaves the mark to a read-write remount.
		if (!dev->yaffs2_mode && mark_flash && dev->read_only)
			dev->deferred_marks = 1;
		dev->n_unmarked_deletions++;
	}

	u32 state = bi->block_state;
	if (state == YAFFS_BLOCK_STATE_ALLOCATING || state == YAFFS_BLOCK_STATE_FULL ||
	    state == YAFFS_BLOCK_STATE_SCANNING || state == YAFFS_BLOCK_STATE_COLLECTING) {
		dev->n_free_chunks++;
		yaffs_chunk_bit_clear(dev, block, page);
		bi->pages_in_use--;
		if (bi->pages_in_use == 0 && !bi->has_shrink_hdr && state != YAFFS_BLOCK_STATE_ALLOCATING &&
		    state != YAFFS_BLOCK_STATE_SCANNING)
			yaffs_block_became_dirty(dev, block);
	}
}

void yaffs_block_became_dirty(yaffs_dev *dev, int block)
{
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	bool erased_ok = false;
	yaffs_trace(YAFFS_TRACE_GC | YAFFS_TRACE_ERASE, "yaffs_block_became_dirty block %d state %d %s", block,
		    bi->block_state, bi->needs_retiring ? "needs retiring" : "");
	yaffs2_oldest_dirty_clear(dev, bi);
	bi->block_state = YAFFS_BLOCK_STATE_DIRTY;
	if (static_cast<u32>(block) == dev->gc_block)
		dev->gc_block = 0;
	if (static_cast<u32>(block) == dev->gc_dirtiest) {
		dev->gc_dirtiest = 0;
		dev->gc_dirtiest_live = 0;
	}

	if (dev->read_only) {
		// Erased by a read-write remount (yaffs_deferred_writes_run).
		yaffs_trace(YAFFS_TRACE_ERASE, "Block %d left dirty on a read-only device", block);
		return;
	}
	yaffs_block_readable_again(dev, block);
	if (!bi->needs_retiring) {
		yaffs_checkpt_invalidate(dev);
		erased_ok = yaffs_nand_erase_block(dev, block) == YAFFS_OK;
		if (!erased_ok) {
			dev->n_erase_failures++;
			yaffs_trace(YAFFS_TRACE_ERROR | YAFFS_TRACE_BAD_BLOCKS, "**>> Erasure failed %d", block);
		}
	}

	if (erased_ok && ((yaffs_trace_mask & YAFFS_TRACE_ERASE) || yaffs_verification_on())) {
		for (int i = 0; i < dev->chunks_per_block; i++)
			if (yaffs_chunk_is_erased(dev, block * dev->chunks_per_block + i) != YAFFS_OK)
				yaffs_trace(YAFFS_TRACE_ERROR, ">>Block %d erasure supposedly OK, but chunk %d not erased",
					    block, i);
	}

	if (erased_ok) {
		// The strikes stay: they follow the block across its erases.
		bi->block_state = YAFFS_BLOCK_STATE_EMPTY;
		bi->seq_number = 0;
		dev->n_erased_blocks++;
		bi->pages_in_use = 0;
		bi->soft_del_pages = 0;
		bi->has_shrink_hdr = 0;
		bi->skip_erased_check = 1;
		bi->gc_prioritise = 0;
		bi->has_summary = 0;
		yaffs_block_bits_clear(dev, block);
		yaffs_trace(YAFFS_TRACE_ERASE, "Erased block %d", block);
	} else {
		dev->n_free_chunks -= dev->chunks_per_block;
		retire_block(dev, block);
		yaffs_trace(YAFFS_TRACE_ERROR | YAFFS_TRACE_BAD_BLOCKS, "**>> Block %d retired", block);
	}
}

int yaffs_free_chunks_available(yaffs_dev *dev)
{
	int n = dev->n_free_chunks + dev->n_deleted_files - yaffs_cache_dirty_count(dev);
	n -= (dev->reserved_blocks + 1) * dev->chunks_per_block;
	n -= yaffs_checkpt_blocks_needed(dev) * dev->chunks_per_block;
	return n < 0 ? 0 : n;
}

int yaffs_count_free_chunks(yaffs_dev *dev)
{
	int n = 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		const yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		switch (bi->block_state) {
		case YAFFS_BLOCK_STATE_EMPTY:
		case YAFFS_BLOCK_STATE_ALLOCATING:
		case YAFFS_BLOCK_STATE_COLLECTING:
		case YAFFS_BLOCK_STATE_FULL:
			n += dev->chunks_per_block - bi->pages_in_use + bi->soft_del_pages;
			break;
		default:
			break;
		}
	}
	return n;
}

}  // namespace quarn

// Garbage collection: copy the live chunks out of a mostly dead block so
// that it can be erased. A passive collection copies at most 5 chunks per
// call and resumes where it stopped; an aggressive one (erased blocks
// below the reserve) copies the whole block at once. The dirtiest
// candidate found so far is kept between calls.
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

constexpr u32 GC_SKIP_CAP = 20;
constexpr u32 GC_SKIP_RESET = 5;
constexpr int GC_MAX_SEARCH = 100;
constexpr u32 OLDEST_DIRTY_AFTER_BG = 10;
constexpr u32 OLDEST_DIRTY_AFTER_FG = 20;

int erased_chunks(const yaffs_dev *dev)
{
	int n = dev->n_erased_blocks * dev->chunks_per_block;
	if (dev->alloc_block > 0)
		n += dev->chunks_per_block - static_cast<int>(dev->alloc_chunk);
	return n;
}

inline bool may_collect(yaffs_dev *dev, const yaffs_block_info *bi, int block)
{
	return !yaffs_block_unreadable(dev, block) && yaffs2_block_ok_for_gc(dev, bi);
}

// The result of a chunk copy that found the chunk unreadable.
constexpr int COLLECT_UNREADABLE = -1;

u32 select_block(yaffs_dev *dev, bool aggressive, bool background)
{
	u32 selected = 0;
	int prioritised = 0;
	u32 threshold = 0;
	int n_blocks = dev->int_last_block - dev->int_first_block + 1;

	if (dev->gc_prioritised_pending && !aggressive) {
		bool prioritised_exist = false;
		dev->gc_dirtiest = 0;
		for (int b = dev->int_first_block; b <= dev->int_last_block && !selected; b++) {
			yaffs_block_info *bi = yaffs_get_block_info(dev, b);
			if (!bi->gc_prioritise || yaffs_block_unreadable(dev, b))
				continue;
			prioritised_exist = true;
			if (bi->block_state == YAFFS_BLOCK_STATE_FULL && may_collect(dev, bi, b)) {
				selected = static_cast<u32>(b);
				prioritised = 1;
			}
		}
		// A prioritised block that may not be collected yet waits for the
		// oldest dirty block to go first.
		if (prioritised_exist && !selected && dev->oldest_dirty_block > 0 &&
		    !yaffs_block_unreadable(dev, static_cast<int>(dev->oldest_dirty_block)))
			selected = dev->oldest_dirty_block;
		if (!prioritised_exist)
			dev->gc_prioritised_pending = 0;
	}

	if (!selected) {
		int iterations;
		if (aggressive) {
			threshold = static_cast<u32>(dev->chunks_per_block);
			iterations = n_blocks;
		} else {
			u32 max_threshold = static_cast<u32>(background ? dev->chunks_per_block / 2 : dev->chunks_per_block / 8);
			if (max_threshold < YAFFS_GC_PASSIVE_THRESHOLD)
				max_threshold = YAFFS_GC_PASSIVE_THRESHOLD;
			threshold = background ? (dev->gc_idle_rounds + 2) * 2 : 0;
			if (threshold < YAFFS_GC_PASSIVE_THRESHOLD)
				threshold = YAFFS_GC_PASSIVE_THRESHOLD;
			if (threshold > max_threshold)
				threshold = max_threshold;
			iterations = n_blocks / 16 + 1;
			if (iterations > GC_MAX_SEARCH)
				iterations = GC_MAX_SEARCH;
		}
		for (int i = 0; i < iterations && (dev->gc_dirtiest < 1 || dev->gc_dirtiest_live > YAFFS_GC_GOOD_ENOUGH);
		     i++) {
			dev->gc_finder++;
			if (static_cast<int>(dev->gc_finder) < dev->int_first_block ||
			    static_cast<int>(dev->gc_finder) > dev->int_last_block)
				dev->gc_finder = static_cast<u32>(dev->int_first_block);
			yaffs_block_info *bi = yaffs_get_block_info(dev, static_cast<int>(dev->gc_finder));
			int live = bi->pages_in_use - bi->soft_del_pages;
			if (bi->block_state == YAFFS_BLOCK_STATE_FULL && live < dev->chunks_per_block &&
			    (dev->gc_dirtiest < 1 || static_cast<u32>(live) < dev->gc_dirtiest_live) &&
			    may_collect(dev, bi, static_cast<int>(dev->gc_finder))) {
				dev->gc_dirtiest = dev->gc_finder;
				dev->gc_dirtiest_live = static_cast<u32>(live);
			}
		}
		if (dev->gc_dirtiest > 0 && dev->gc_dirtiest_live <= threshold)
			selected = dev->gc_dirtiest;
	}

	if (!selected && dev->yaffs2_mode &&
	    dev->gc_idle_rounds >= (background ? OLDEST_DIRTY_AFTER_BG : OLDEST_DIRTY_AFTER_FG)) {
		yaffs2_oldest_dirty_find(dev);
		if (dev->oldest_dirty_block > 0 && !yaffs_block_unreadable(dev, static_cast<int>(dev->oldest_dirty_block))) {
			selected = dev->oldest_dirty_block;
			dev->gc_dirtiest = selected;
			dev->n_oldest_dirty_gcs++;
			yaffs_block_info *bi = yaffs_get_block_info(dev, static_cast<int>(selected));
			dev->gc_dirtiest_live = static_cast<u32>(bi->pages_in_use - bi->soft_del_pages);
		} else {
			dev->gc_idle_rounds = 0;
		}
	}

	if (selected) {
		yaffs_trace(YAFFS_TRACE_GC, "GC Selected block %d with %d free, prioritised:%d", selected,
			    dev->chunks_per_block - static_cast<int>(dev->gc_dirtiest_live), prioritised);
		dev->n_gc_blocks++;
		if (background)
			dev->n_bg_gcs++;
		dev->gc_dirtiest = 0;
		dev->gc_dirtiest_live = 0;
		dev->gc_idle_rounds = 0;
		if (dev->refresh_countdown > 0)
			dev->refresh_countdown--;
	} else {
		dev->gc_idle_rounds++;
		yaffs_trace(YAFFS_TRACE_GC, "GC none: finder %d skip %d threshold %d dirtiest %d using %d oldest %d%s",
			    dev->gc_finder, dev->gc_idle_rounds, threshold, dev->gc_dirtiest, dev->gc_dirtiest_live,
			    dev->oldest_dirty_block, background ? " bg" : "");
	}
	return selected;
}

// Copies one live chunk to a new one, or drops it when it belongs to a
// soft-deleted file; the old chunk goes unless the copy failed.
int collect_chunk(yaffs_dev *dev, yaffs_block_info *bi, int old_chunk, u8 *buffer)
{
	int mark_flash = 1;
	int result = YAFFS_OK;
	yaffs_tags tags;
	yaffs_nand_read_chunk(dev, old_chunk, buffer, &tags);
	if (tags.ecc_result == YAFFS_ECC_RESULT_UNFIXED) {
		// A copy would carry a fresh code over lost bytes and read as good:
		// the chunk stays, and so does its block, until it is deleted.
		yaffs_trace(YAFFS_TRACE_ERROR, "gc: chunk %d is unreadable, block %d kept", old_chunk,
			    old_chunk / dev->chunks_per_block);
		return COLLECT_UNREADABLE;
	}
	yaffs_object *obj = yaffs_find_by_number(dev, tags.obj_id);
	yaffs_trace(YAFFS_TRACE_GC_DETAIL, "Collecting chunk in block %d, %d %d %d ", dev->gc_chunk, tags.obj_id,
		    tags.chunk_id, tags.n_bytes);

	if (obj && yaffs_verification_on()) {
		int expected;
		if (tags.chunk_id == 0)
			expected = obj->hdr_chunk;
		else if (obj->soft_deleted)
			expected = old_chunk;
		else
			expected = yaffs_file_find_chunk(obj, tags.chunk_id, nullptr);
		if (old_chunk != expected)
			yaffs_trace(YAFFS_TRACE_ERROR, "gc: page in gc mismatch: %d %d %d %d", old_chunk, expected,
				    tags.obj_id, tags.chunk_id);
	}
	if (!obj)
		yaffs_trace(YAFFS_TRACE_ERROR, "page %d in gc has no object: %d %d %d ", old_chunk, tags.obj_id,
			    tags.chunk_id, tags.n_bytes);

	if (obj && obj->deleted && obj->soft_deleted && tags.chunk_id != 0) {
		// The free count already holds this soft-deleted chunk; its
		// deletion below counts it again.
		dev->n_free_chunks--;
		bi->soft_del_pages--;
		obj->n_data_chunks--;
		if (obj->n_data_chunks <= 0 && dev->n_gc_cleanup < static_cast<u32>(dev->chunks_per_block))
			dev->gc_cleanup[dev->n_gc_cleanup++] = tags.obj_id;
		mark_flash = 0;
	} else if (obj) {
		tags.serial++;
		dev->n_gc_copies++;
		if (tags.chunk_id == 0) {
			// A copied header shrinks and shadows nothing any more.
			auto *oh = reinterpret_cast<yaffs_obj_hdr *>(buffer);
			oh->is_shrink = 0;
			oh->inband_is_shrink = 0;
			oh->shadows_id = 0;
			oh->inband_shadowed_id = 0;
			tags.extra_is_shrink = 0;
			tags.extra_shadows = 0;
			if (yaffs_is_file(obj)) {
				yaffs_header_set_file_size(oh, obj->variant.file.file_size);
				tags.extra_file_size = obj->variant.file.file_size;
			}
			yaffs_verify_header(obj, oh, &tags, 1);
		}
		int new_chunk = yaffs_chunk_write_new(dev, buffer, &tags, 1);
		if (new_chunk < 0) {
			result = YAFFS_FAIL;
		} else if (tags.chunk_id == 0) {
			obj->hdr_chunk = new_chunk;
			obj->serial = static_cast<u8>(tags.serial);
		} else {
			yaffs_file_put_chunk(obj, tags.chunk_id, new_chunk, 0);
		}
	}
	if (result == YAFFS_OK)
		yaffs_chunk_delete(dev, old_chunk, mark_flash, __LINE__);
	return result;
}

int collect_block(yaffs_dev *dev, int block, bool whole_block)
{
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	int result = YAFFS_OK;
	int before = erased_chunks(dev);
	bool was_checkpoint = bi->block_state == YAFFS_BLOCK_STATE_CHECKPOINT;
	bool unreadable = false;

	yaffs_trace(YAFFS_TRACE_TRACING, "Collecting block %d, in use %d, shrink %d, whole_block %d", block,
		    bi->pages_in_use, bi->has_shrink_hdr, whole_block);
	if (bi->block_state == YAFFS_BLOCK_STATE_FULL)
		bi->block_state = YAFFS_BLOCK_STATE_COLLECTING;
	bi->has_shrink_hdr = 0;
	dev->gc_busy = 1;
	yaffs_summary_gc_release(dev, block);

	if (was_checkpoint || !yaffs_block_has_chunks(dev, block)) {
		yaffs_trace(YAFFS_TRACE_TRACING, "Collecting block %d that has no chunks in use", block);
		yaffs_block_became_dirty(dev, block);
	} else {
		u8 *buffer = yaffs_temp_buffer_get(dev);
		if (!buffer) {
			result = YAFFS_FAIL;
		} else {
			yaffs_verify_block(dev, bi, block);
			int copies = whole_block ? dev->chunks_per_block : YAFFS_GC_PASSIVE_COPIES;
			for (; result == YAFFS_OK && dev->gc_chunk < static_cast<u32>(dev->chunks_per_block) &&
			       bi->block_state == YAFFS_BLOCK_STATE_COLLECTING && copies > 0;
			     dev->gc_chunk++) {
				if (!yaffs_chunk_bit_test(dev, block, static_cast<int>(dev->gc_chunk)))
					continue;
				copies--;
				result = collect_chunk(dev, bi, block * dev->chunks_per_block + static_cast<int>(dev->gc_chunk),
						       buffer);
			}
			if (result == COLLECT_UNREADABLE) {
				yaffs_block_set_unreadable(dev, block);
				unreadable = true;
				result = YAFFS_OK;
			}
			yaffs_temp_buffer_put(dev, buffer);
		}
	}
	yaffs_verify_collected_block(dev, bi, block);

	if (bi->block_state == YAFFS_BLOCK_STATE_COLLECTING) {
		// Not done: a checkpoint cannot record a half-collected block.
		bi->block_state = YAFFS_BLOCK_STATE_FULL;
		// A pass that reached the block's end with chunks left (a copy
		// failed) starts again from its first chunk: else every later call
		// would find nothing more to copy and the block would stay the one
		// collected for good.
		if (dev->gc_chunk >= static_cast<u32>(dev->chunks_per_block))
			dev->gc_chunk = 0;
	}
	if (bi->block_state != YAFFS_BLOCK_STATE_FULL || unreadable) {
		for (u32 i = 0; i < dev->n_gc_cleanup; i++) {
			yaffs_object *obj = yaffs_find_by_number(dev, dev->gc_cleanup[i]);
			if (!obj)
				continue;
			if (yaffs_is_file(obj)) {
				yaffs_tnode_release(dev, obj->variant.file.top);
				obj->variant.file.top = nullptr;
			}
			yaffs_trace(YAFFS_TRACE_GC, "About to finally delete object %d", obj->obj_id);
			yaffs_object_delete_generic(obj);
			dev->n_deleted_files--;
		}
		int after = erased_chunks(dev);
		if (before >= after)
			yaffs_trace(YAFFS_TRACE_GC, "gc did not increase free chunks before %d after %d", before, after);
		dev->gc_block = 0;
		dev->gc_chunk = 0;
		dev->n_gc_cleanup = 0;
	}
	dev->gc_busy = 0;
	return result;
}

}  // namespace

int yaffs_gc_check(yaffs_dev *dev, int background)
{
	bool aggressive = false;
	int gc_ok = YAFFS_OK;
	int tries = 0;

	if (dev->gc_control && !(dev->gc_control(dev) & 1))
		return YAFFS_OK;
	// Nothing can be copied on a device remounted read-only.
	if (dev->read_only)
		return YAFFS_OK;
	// A collection further up the call chain is running.
	if (dev->gc_busy)
		return YAFFS_OK;

	do {
		tries++;
		int min_erased = dev->reserved_blocks + yaffs_checkpt_blocks_needed(dev) + 1;
		int erased = dev->n_erased_blocks * dev->chunks_per_block;
		if (dev->n_erased_blocks < min_erased) {
			aggressive = true;
		} else {
			if (!background && erased > dev->n_free_chunks / 4)
				break;
			if (dev->gc_skip > GC_SKIP_CAP)
				dev->gc_skip = GC_SKIP_CAP;
			if (erased < dev->n_free_chunks / 2 || dev->gc_skip < 1 || background) {
				aggressive = false;
			} else {
				dev->gc_skip--;
				break;
			}
		}
		dev->gc_skip = GC_SKIP_RESET;

		if (dev->gc_block < 1 && !aggressive) {
			dev->gc_block = static_cast<u32>(yaffs2_refresh_block_find(dev));
			dev->gc_chunk = 0;
			dev->n_gc_cleanup = 0;
		}
		if (dev->gc_block < 1) {
			dev->gc_block = select_block(dev, aggressive, background);
			dev->gc_chunk = 0;
			dev->n_gc_cleanup = 0;
		}
		if (dev->gc_block > 0) {
			dev->n_gc_checks++;
			if (!aggressive)
				dev->n_passive_gcs++;
			yaffs_trace(YAFFS_TRACE_GC, "GC n_erased_blocks %d aggressive %d", dev->n_erased_blocks,
				    aggressive);
			gc_ok = collect_block(dev, static_cast<int>(dev->gc_block), aggressive);
		}
		if (dev->n_erased_blocks < dev->reserved_blocks && dev->gc_block > 0)
			yaffs_trace(YAFFS_TRACE_GC, "GC !!!no reclaim!!! n_erased_blocks %d after try %d block %d",
				    dev->n_erased_blocks, tries, dev->gc_block);
	} while (dev->n_erased_blocks < dev->reserved_blocks && dev->gc_block > 0 && tries < 2);

	return aggressive ? gc_ok : YAFFS_OK;
}

int yaffs_gc_background(yaffs_dev *dev, unsigned int urgency)
{
	int erased = dev->n_erased_blocks * dev->chunks_per_block;
	yaffs_trace(YAFFS_TRACE_BACKGROUND, "Background gc %u", urgency);
	yaffs_gc_check(dev, 1);
	return erased > dev->n_free_chunks / 2;
}

}  // namespace quarn

// The YAFFS2 rules that keep the backward mount scan right while the file
// system runs: the oldest dirty block, which blocks holding shrink headers
// may be collected, the periodic refresh of the oldest block, and the
// shrink header written when a file grows over a hole. All of it does
// nothing on a YAFFS1 device.
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

constexpr int MIN_REFRESH_PERIOD = 10;

// The Full block with the lowest sequence number that holds a dead chunk.
void oldest_dirty_calc(yaffs_dev *dev)
{
	u32 seq = dev->seq_number + 1;
	int found = 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		const yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		if (bi->block_state == YAFFS_BLOCK_STATE_FULL &&
		    bi->pages_in_use - bi->soft_del_pages < dev->chunks_per_block && bi->seq_number < seq) {
			seq = bi->seq_number;
			found = b;
		}
	}
	if (found) {
		dev->oldest_dirty_seq = seq;
		dev->oldest_dirty_block = static_cast<u32>(found);
	}
}

}  // namespace

void yaffs2_oldest_dirty_find(yaffs_dev *dev)
{
	if (dev->yaffs2_mode && !dev->oldest_dirty_seq)
		oldest_dirty_calc(dev);
}

void yaffs2_oldest_dirty_clear(yaffs_dev *dev, const yaffs_block_info *bi)
{
	if (!dev->yaffs2_mode)
		return;
	if (!bi || bi->seq_number == dev->oldest_dirty_seq) {
		dev->oldest_dirty_seq = 0;
		dev->oldest_dirty_block = 0;
	}
}

void yaffs2_oldest_dirty_update(yaffs_dev *dev, int block, const yaffs_block_info *bi)
{
	if (!dev->yaffs2_mode)
		return;
	if (dev->oldest_dirty_seq && dev->oldest_dirty_seq > bi->seq_number) {
		dev->oldest_dirty_seq = bi->seq_number;
		dev->oldest_dirty_block = static_cast<u32>(block);
	}
}

int yaffs2_block_ok_for_gc(yaffs_dev *dev, const yaffs_block_info *bi)
{
	if (!dev->yaffs2_mode || !bi->has_shrink_hdr)
		return 1;
	// A shrink header must outlive every older block that may still hold
	// chunks of the file it shrank.
	yaffs2_oldest_dirty_find(dev);
	return bi->seq_number <= dev->oldest_dirty_seq;
}

int yaffs2_refresh_block_find(yaffs_dev *dev)
{
	if (!dev->yaffs2_mode || dev->refresh_period < MIN_REFRESH_PERIOD)
		return 0;
	if (dev->refresh_countdown > dev->refresh_period)
		dev->refresh_countdown = dev->refresh_period;
	if (dev->refresh_countdown > 0)
		return 0;
	dev->refresh_countdown = dev->refresh_period;
	dev->n_refreshes++;
	int oldest = 0;
	u32 oldest_seq = 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		const yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		if (bi->block_state == YAFFS_BLOCK_STATE_FULL && !yaffs_block_unreadable(dev, b) &&
		    (!oldest || bi->seq_number < oldest_seq)) {
			oldest = b;
			oldest_seq = bi->seq_number;
		}
	}
	if (oldest)
		yaffs_trace(YAFFS_TRACE_GC, "GC refresh count %d selected block %d with seq_number %d", dev->n_refreshes,
			    oldest, oldest_seq);
	return oldest;
}

int yaffs2_hole_write(yaffs_object *obj, s64 new_size)
{
	if (!obj || !yaffs_is_file(obj))
		return YAFFS_FAIL;
	yaffs_dev *dev = obj->dev;
	s64 old_size = obj->variant.file.file_size;
	if (!dev->yaffs2_mode || new_size <= old_size)
		return YAFFS_OK;

	s64 increase = new_size - old_size;
	bool zeros_written = false;
	if (increase < static_cast<s64>(YAFFS_SMALL_HOLE_THRESHOLD) * dev->chunk_data_bytes &&
	    yaffs_room_for_chunks(dev, YAFFS_SMALL_HOLE_THRESHOLD + 1)) {
		u8 *zeros = yaffs_temp_buffer_get(dev);
		if (zeros) {
			memset(zeros, 0, dev->chunk_data_bytes);
			zeros_written = true;
			s64 pos = old_size;
			while (increase > 0 && zeros_written) {
				int piece = increase > dev->chunk_data_bytes ? static_cast<int>(dev->chunk_data_bytes)
									     : static_cast<int>(increase);
				if (yaffs_file_write_worker(obj, zeros, pos, piece, 0) == piece) {
					pos += piece;
					increase -= piece;
				} else {
					zeros_written = false;
				}
			}
			yaffs_temp_buffer_put(dev, zeros);
			if (!zeros_written)
				yaffs_file_shrink(obj, old_size);
		}
	}
	// Without the zeros on flash, a shrink header with the old size tells a
	// scan that older chunks beyond it are not the file's.
	if (!zeros_written && obj->parent && !yaffs_in_pseudo_dir(obj))
		yaffs_object_header_write(obj, nullptr, 0, 1, 0, nullptr);
	return YAFFS_OK;
}

}  // namespace quarn

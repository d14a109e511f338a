// The limits of a request queue: defaults, the setters drivers call (which
// clamp silly values with a message), the callback setters, and stacking
// the limits of a lower device into an upper one.
#include "blkdev_queue.h"

#include "genhd.h"
#include "init.h"
#include "math.h"
#include "memblock.h"
#include "page.h"
#include "printk.h"

namespace quarn {

// Fills in and adjusts the limit set held in each request queue. A driver's queue starts from the
// defaults and is tuned by the setters, which store straight into the queue and take no lock. A
// stacked device starts from the stacking values instead, and blk_stack_limits folds each lower
// device into them, mostly keeping the tighter limit and the larger block size. Order matters:
// setters that clamp or mask against a block size use the one stored at that moment. The two page
// frame bounds are filled at boot and read by the bounce setter.
unsigned long blk_max_low_pfn;
unsigned long blk_max_any_pfn;

void blk_queue_prep_rq(blkdev_queue *q, prep_rq_fn_t fn) { q->prep_rq_fn = fn; }
void blk_queue_unprep_rq(blkdev_queue *q, unprep_rq_fn_t fn) { q->unprep_rq_fn = fn; }
void blk_queue_merge_bvec(blkdev_queue *q, merge_bvec_fn_t fn) { q->merge_bvec_fn = fn; }
void blk_queue_softirq_done(blkdev_queue *q, softirq_done_fn_t fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timed_out(blkdev_queue *q, rq_timed_out_fn_t fn) { q->rq_timed_out_fn = fn; }
void blk_queue_lld_busy(blkdev_queue *q, lld_busy_fn_t fn) { q->lld_busy_fn = fn; }
void blk_queue_rq_timeout(blkdev_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }

void blk_set_default_limits(queue_limit_set *lim)
{
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->max_integrity_segments = 0;
	lim->seg_boundary_mask = 0xFFFFFFFF;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_hw_sectors = BLK_DEF_MAX_SECTORS;
	lim->chunk_sectors = 0;
	lim->max_write_same_sectors = 0;
	lim->max_discard_sectors = 0;
	lim->discard_granularity = 0;
	lim->discard_alignment = 0;
	lim->discard_misaligned = 0;
	lim->discard_zeroes_data = 0;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->io_opt = 0;
	lim->bounce_pfn = 0xFFFFFFFF;
	lim->alignment_offset = 0;
	lim->misaligned = 0;
	lim->cluster = 1;
	lim->raid_partial_stripes_expensive = 0;
}

void blk_set_stacking_limits(queue_limit_set *lim)
{
	// Must come first, as the lines below override its values. Stacking ANDs discard_zeroes_data,
	// so it has to start at 1 or no lower device could leave it set.
	blk_set_default_limits(lim);
	// Nothing limits a stacked device until a lower one is stacked in.
	lim->discard_zeroes_data = 1;
	lim->max_segments = 0xFFFF;
	lim->max_hw_sectors = 0xFFFFFFFF;
	lim->max_segment_size = 0xFFFFFFFF;
	lim->max_sectors = 0xFFFFFFFF;
	// Stacking takes a plain minimum here, so the default of 0 would keep the result at 0 whatever
	// the lower devices support.
	lim->max_write_same_sectors = 0xFFFFFFFF;
}

void blk_queue_bounce_limit(blkdev_queue *q, u64 max_addr)
{
	unsigned long frame = static_cast<unsigned long>(max_addr >> PAGE_SHIFT);
	// Assigned afresh, so a DMA flag left by an earlier call with a lower address does not linger.
	q->bounce_gfp = GFP_NOIO;
	q->limits.bounce_pfn = frame;
	if (frame < blk_max_low_pfn)
		q->bounce_gfp |= __GFP_DMA;
}

void blk_limits_max_hw_sectors(queue_limit_set *lim, unsigned int max_hw_sectors)
{
	// Compared in sectors: a byte count of a large value wraps.
	if (max_hw_sectors < PAGE_SIZE >> SECTOR_SHIFT) {
		max_hw_sectors = 1u << (PAGE_SHIFT - SECTOR_SHIFT);
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_limits_max_hw_sectors", max_hw_sectors);
	}
	// Both limits are overwritten, so a smaller max_sectors set earlier is lost. With 4 KiB pages
	// and 512-byte sectors, a request for 4 stores 8 in both.
	lim->max_hw_sectors = lim->max_sectors = max_hw_sectors;
}

void blk_queue_max_hw_sectors(blkdev_queue *q, unsigned int max_hw_sectors)
{
	blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}

void blk_queue_chunk_sectors(blkdev_queue *q, unsigned int chunk_sectors) { q->limits.chunk_sectors = chunk_sectors; }

void blk_queue_max_discard_sectors(blkdev_queue *q, unsigned int max_discard_sectors)
{
	q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_same_sectors(blkdev_queue *q, unsigned int max_write_same_sectors)
{
	q->limits.max_write_same_sectors = max_write_same_sectors;
}

void blk_queue_max_segments(blkdev_queue *q, unsigned short max_segments)
{
	// Zero cannot be stored, because min_not_zero would read it as no limit when this queue is
	// stacked.
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", max_segments);
	}
	q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(blkdev_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", max_size);
	}
	q->limits.max_segment_size = max_size;
}

void blk_queue_segment_boundary(blkdev_queue *q, unsigned long mask)
{
	// The mask is the boundary size less one: with 4 KiB pages the smallest accepted is 0xfff.
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
	}
	q->limits.seg_boundary_mask = mask;
}

void blk_queue_logical_block_size(blkdev_queue *q, unsigned short size)
{
	q->limits.logical_block_size = size;
	// Keeps logical <= physical <= io_min, raising them in that order. From the defaults, a size
	// of 4096 lifts all three to 4096; going back to 512 afterwards lowers only the logical size.
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(blkdev_queue *q, unsigned int size)
{
	q->limits.physical_block_size = size;
	if (q->limits.physical_block_size < q->limits.logical_block_size)
		q->limits.physical_block_size = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(blkdev_queue *q, unsigned int offset)
{
	// The mask works as a remainder only for a power-of-two physical block size, which must be set
	// beforehand. With 4096, an offset of 7680 is stored as 3584.
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.misaligned = 0;
}

void blk_limits_io_min(queue_limit_set *lim, unsigned int min)
{
	lim->io_min = min;
	if (lim->io_min < lim->logical_block_size)
		lim->io_min = lim->logical_block_size;
	if (lim->io_min < lim->physical_block_size)
		lim->io_min = lim->physical_block_size;
}

void blk_queue_io_min(blkdev_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
void blk_limits_io_opt(queue_limit_set *lim, unsigned int opt) { lim->io_opt = opt; }
void blk_queue_io_opt(blkdev_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }
void blk_queue_dma_pad(blkdev_queue *q, unsigned int mask) { q->dma_pad_mask = mask; }

void blk_queue_update_dma_pad(blkdev_queue *q, unsigned int mask)
{
	// The mask only grows, so a later caller cannot loosen what an earlier one required.
	if (mask > q->dma_pad_mask)
		q->dma_pad_mask = mask;
}

void blk_queue_dma_alignment(blkdev_queue *q, int mask) { q->dma_alignment = static_cast<unsigned int>(mask); }

void blk_queue_update_dma_alignment(blkdev_queue *q, int mask)
{
	if (static_cast<unsigned int>(mask) > q->dma_alignment)
		q->dma_alignment = static_cast<unsigned int>(mask);
}

int blk_queue_dma_drain(blkdev_queue *q, dma_drain_needed_fn_t fn, void *buf, unsigned int size)
{
	// One segment is given up below and at least one must remain. Refusing here leaves the queue
	// unchanged. Set the segment count before this call, since setting it later overwrites the
	// reduced value.
	if (queue_max_segments(q) < 2)
		return -22;
	// The drain area takes one segment of its own.
	blk_queue_max_segments(q, static_cast<unsigned short>(queue_max_segments(q) - 1));
	q->dma_drain_needed = fn;
	q->dma_drain_buffer = buf;
	q->dma_drain_size = size;
	return 0;
}

void blk_queue_flush(blkdev_queue *q, unsigned int flush)
{
	flush &= static_cast<unsigned int>(RQ_FLUSH | RQ_FUA);
	// Forced unit access means nothing without a cache to flush.
	if ((flush & RQ_FUA) && !(flush & RQ_FLUSH))
		flush = 0;
	// With zero stored here, make_request_checks strips the flush and FUA bits from bios and
	// completes empty ones at once.
	q->flush_flags = flush;
}

void blk_queue_flush_queueable(blkdev_queue *q, bool queueable) { q->flush_not_queueable = !queueable; }

namespace {

// Zero stands for "no limit given": 0 and 128 yield 128, and two zeros yield zero.
unsigned int min_not_zero(unsigned int a, unsigned int b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

unsigned int lcm_nz(unsigned int a, unsigned int b) { return static_cast<unsigned int>(lcm_not_zero(a, b)); }

}  // namespace

// Folds b into t in place; b is only read. start is the sector of the lower device where the upper
// one's data begins. A return of -1 reports a misalignment found here, yet the remaining limits
// are still merged.
int blk_stack_limits(queue_limit_set *t, queue_limit_set *b, sector_t start)
{
	int ret = 0;

	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	// Zero means unsupported here, not unlimited, so it has to win over any other value.
	t->max_write_same_sectors =
		t->max_write_same_sectors < b->max_write_same_sectors ? t->max_write_same_sectors : b->max_write_same_sectors;
	t->bounce_pfn = min_not_zero(static_cast<unsigned int>(t->bounce_pfn), static_cast<unsigned int>(b->bounce_pfn));
	t->seg_boundary_mask = min_not_zero(static_cast<unsigned int>(t->seg_boundary_mask),
					    static_cast<unsigned int>(b->seg_boundary_mask));
	t->max_segments = static_cast<u16>(min_not_zero(t->max_segments, b->max_segments));
	t->max_integrity_segments = static_cast<u16>(min_not_zero(t->max_integrity_segments, b->max_integrity_segments));
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
	t->misaligned |= b->misaligned;

	unsigned int g = b->physical_block_size > b->io_min ? b->physical_block_size : b->io_min;
	// Distance from start to the next aligned point of the lower device. With g 4096, no offset
	// and start 63: 63 % 8 is 7 sectors or 3584 bytes, giving 512. Adding g first keeps the
	// unsigned subtraction from wrapping. g must be at least one sector, or the inner modulo
	// divides by zero.
	unsigned int alignment = (g + b->alignment_offset - (start % (g >> SECTOR_SHIFT)) * SECTOR_SIZE) % g;

	// The upper device's alignment must agree with the lower one's.
	if (t->alignment_offset != alignment) {
		unsigned int top = (t->physical_block_size > t->io_min ? t->physical_block_size : t->io_min) +
				   t->alignment_offset;
		unsigned int bottom = g + alignment;
		unsigned int hi = top > bottom ? top : bottom, lo = top > bottom ? bottom : top;
		// The larger sum must be a multiple of the smaller. A bottom of 4608 fits a top of 512,
		// but against 4096 it leaves 512 and is misaligned.
		if (hi % lo) {
			t->misaligned = 1;
			ret = -1;
		}
	}

	// Raised only now, because the check above needs the upper device's sizes from before this
	// merge.
	if (b->logical_block_size > t->logical_block_size)
		t->logical_block_size = b->logical_block_size;
	if (b->physical_block_size > t->physical_block_size)
		t->physical_block_size = b->physical_block_size;
	if (b->io_min > t->io_min)
		t->io_min = b->io_min;
	// A common multiple suits both devices: 64 KiB and 96 KiB give 192 KiB.
	t->io_opt = lcm_nz(t->io_opt, b->io_opt);
	t->cluster &= b->cluster;
	t->discard_zeroes_data &= b->discard_zeroes_data;

	// These three checks run in order, each relying on the size the previous one settled. The
	// masks assume power-of-two block sizes. An io_min of 6144 over 4096-byte physical blocks
	// leaves 2048, so it falls back to 4096.
	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	if (t->io_opt & (t->physical_block_size - 1)) {
		t->io_opt = 0;
		t->misaligned = 1;
		ret = -1;
	}

	if (b->raid_partial_stripes_expensive > t->raid_partial_stripes_expensive)
		t->raid_partial_stripes_expensive = b->raid_partial_stripes_expensive;
	unsigned int granule = t->physical_block_size > t->io_min ? t->physical_block_size : t->io_min;
	// Uses the merged sizes, so the offset stays below the new granule.
	t->alignment_offset = lcm_nz(t->alignment_offset, alignment) % granule;
	if (t->alignment_offset & (t->logical_block_size - 1)) {
		t->misaligned = 1;
		ret = -1;
	}

	if (b->discard_granularity) {
		alignment = 0;
		// Requiring a granularity of at least one sector keeps gs nonzero for the modulo below.
		if (b->max_discard_sectors && b->discard_granularity >= SECTOR_SIZE) {
			unsigned int gs = b->discard_granularity >> SECTOR_SHIFT;
			unsigned int as = b->discard_alignment >> SECTOR_SHIFT;
			// The same calculation in sectors: a 1 MiB granularity is 2048 sectors, so start 63
			// with no offset gives 1985 sectors, or 1016320 bytes.
			alignment = ((gs + as - start % gs) % gs) << SECTOR_SHIFT;
		}
		// The first lower device with a granularity has nothing to disagree with. A later conflict
		// sets only discard_misaligned and leaves the return value alone.
		if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
			unsigned int top = t->discard_granularity + t->discard_alignment;
			unsigned int bottom = b->discard_granularity + alignment;
			unsigned int hi = top > bottom ? top : bottom, lo = top > bottom ? bottom : top;
			if (lo && hi % lo)
				t->discard_misaligned = 1;
		}
		t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
		if (b->discard_granularity > t->discard_granularity)
			t->discard_granularity = b->discard_granularity;
		// The granularity was raised just above to at least b's nonzero value, so this never
		// divides by zero.
		t->discard_alignment = lcm_nz(t->discard_alignment, alignment) % t->discard_granularity;
	}
	return ret;
}

void blk_queue_stack_limits(blkdev_queue *t, blkdev_queue *b) { blk_stack_limits(&t->limits, &b->limits, 0); }

int bdev_stack_limits(queue_limit_set *t, bdev_cache *bdev, sector_t start)
{
	blkdev_queue *bq = bdev_get_queue(bdev);
	// The queue's limits describe the whole disk, so a partition-relative start must be shifted by
	// the partition's own first sector.
	start += bdev->bd_partition->start_sect;
	return blk_stack_limits(t, &bq->limits, start);
}

void disk_stack_limits(gendisk *disk, bdev_cache *bdev, sector_t offset)
{
	blkdev_queue *t = disk->queue;
	// offset is in bytes, while stacking counts sectors: 1048576 becomes 2048. Misalignment is
	// only logged, and the merged limits stay in force.
	if (bdev_stack_limits(&t->limits, bdev, offset >> SECTOR_SHIFT) < 0) {
		char top[DISK_NAME_LEN], bottom[DISK_NAME_LEN];
		disk_part_name(disk, 0, top);
		bdevname(bdev, bottom);
		printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
	}
}

int blk_settings_boot_init()
{
	// Until this runs the bound is 0, and no frame compares below it in blk_queue_bounce_limit.
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_any_pfn = max_pfn - 1;
	return 0;
}

subsys_initcall(blk_settings_boot_init);

}  // namespace quarn

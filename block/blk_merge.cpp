// Merging: counting the physical segments of bios and requests, the tests
// and operations that add a bio to the back or front of a request and
// join two adjacent requests within the queue's limits, and the scatter
// list of a request for the driver's DMA.
//
// A physical segment is a run of memory that is contiguous, does not
// cross the segment boundary and is at most max_segment_size long.
#include "blk_internal.h"

#include "elevator.h"
#include "genhd.h"
#include "page.h"
#include "scatterlist.h"
#include "string.h"

namespace quarn {

namespace {

// The frame number is widened to 64 bits before the multiplication, so an address above 4 GiB does
// not wrap where unsigned long has 32 bits.
u64 seg_address(const bvec_entry &v) { return static_cast<u64>(page_to_pfn(v.vec_page)) * PAGE_SIZE + v.vec_offset; }

bool phys_adjacent(const bvec_entry &a, const bvec_entry &b) { return seg_address(a) + a.vec_len == seg_address(b); }

// Setting all mask bits maps every address of one boundary window to the same value. With mask
// 0xFFFF, a start of 0x1F000 and a last byte of 0x1FFFF both give 0x1FFFF, while a last byte of
// 0x20FFF gives 0x2FFFF and the test fails. The last byte is used, not the end, so a segment may
// finish exactly on the boundary.
bool within_boundary(const blkdev_queue *q, const bvec_entry &a, const bvec_entry &b)
{
	u64 mask = q->limits.seg_boundary_mask;
	return (seg_address(a) | mask) == ((seg_address(b) + b.vec_len - 1) | mask);
}

bool bio_has_data(const bio *b) { return b && b->bio_size && !(b->bio_op & RQ_DISCARD); }

// The last segment of a bio's remaining data.
bvec_entry bio_last_segment(const bio *b)
{
	bio_segment_walk w = bio_walk_start(b);
	// With nothing left to walk the result stays all zero, so callers test bio_has_data first.
	bvec_entry seg = {}, last = {};
	while (bio_walk_next(&w, &seg))
		last = seg;
	return last;
}

unsigned int clone_segment_count(const bio *b)
{
	if (b->bio_op & (RQ_DISCARD | RQ_WRITE_SAME))
		return 1;
	// Adjacent pieces are not joined here, so this is an upper bound on the physical segments.
	unsigned int n = 0;
	bio_segment_walk w = bio_walk_start(b);
	bvec_entry seg;
	while (bio_walk_next(&w, &seg))
		n++;
	return n;
}

// The operation flags of a bio (its word's upper half is the priority).
u64 bio_flags(const bio *b) { return b->bio_op & 0xFFFFu; }

// All three bits must agree: a plain discard joins neither a write nor a secure discard.
bool same_special_kind(u64 a, u64 b)
{
	constexpr u64 kinds = RQ_DISCARD | RQ_SECURE_ERASE | RQ_WRITE_SAME;
	return (a & kinds) == (b & kinds);
}

// The two requests' bios end and start in one physical segment.
bool junction_contiguous(blkdev_queue *q, bio *last, bio *first)
{
	if (!q->limits.cluster)
		return false;
	if (last->bio_back_seg_size + first->bio_front_seg_size > queue_max_segment_size(q))
		return false;
	// Without data pages there are no addresses to compare. Answering true lets two discard
	// requests of one segment each total 1 in requests_fit, not 2.
	if (!bio_has_data(last))
		return true;
	bvec_entry end = bio_last_segment(last);
	bvec_entry start = bio_current_segment(first);
	return phys_adjacent(end, start) && within_boundary(q, end, start);
}

// A hole exists if the next piece starts inside a page or the previous one stops inside a page:
// offset 512 with length 512 ends at 1024, which is not a page boundary.
bool gap_to_prev(const bvec_entry &prev, unsigned int offset)
{
	return offset || ((prev.vec_offset + prev.vec_len) & (PAGE_SIZE - 1));
}

}  // namespace

// Walks the whole chain from b and, besides counting, records the size of the first segment in the
// first bio and of the last segment in the last bio. junction_contiguous and requests_fit depend
// on those two sizes.
unsigned int count_phys_segments(blkdev_queue *q, bio *b, bool no_sg_merge)
{
	if (!b)
		return 0;
	if (b->bio_op & (RQ_DISCARD | RQ_WRITE_SAME))
		return 1;

	bool cluster = q->limits.cluster;
	unsigned int nr = 0, seg_size = 0;
	// There is no previous segment yet, so this forces the first one down the path that starts a
	// new segment.
	bool prev_high = true;
	bvec_entry prev = {};
	bio *first = b, *last = b;

	for (; b; b = b->bio_next) {
		bio_segment_walk w = bio_walk_start(b);
		bvec_entry seg;
		while (bio_walk_next(&w, &seg)) {
			// A page above the bounce limit may be replaced by a copy elsewhere, so its present
			// neighbours in memory prove nothing and it is never joined.
			bool high = page_to_pfn(seg.vec_page) > q->limits.bounce_pfn;
			if (!no_sg_merge && !high && !prev_high && cluster) {
				if (seg_size + seg.vec_len <= queue_max_segment_size(q) && phys_adjacent(prev, seg) &&
				    within_boundary(q, prev, seg)) {
					seg_size += seg.vec_len;
					// Keeping only the latest piece is enough for the boundary test, because the
					// pieces before it already share its window.
					prev = seg;
					continue;
				}
			}
			// The first segment is complete only when the second begins. For adjacent pieces of
			// 4096 and 4096 and a distant one of 512, the third piece stores 8192 as the front
			// size, and the back size becomes 512 after the loop.
			if (nr == 1 && seg_size > first->bio_front_seg_size)
				first->bio_front_seg_size = seg_size;
			nr++;
			prev = seg;
			seg_size = seg.vec_len;
			prev_high = high;
		}
		last = b;
	}
	// A chain that forms a single segment never reaches the check inside the loop with its final
	// size, so it is stored here.
	if (nr == 1 && seg_size > first->bio_front_seg_size)
		first->bio_front_seg_size = seg_size;
	if (seg_size > last->bio_back_seg_size)
		last->bio_back_seg_size = seg_size;
	return nr;
}

void blk_recount_segments(blkdev_queue *q, bio *b)
{
	// A bio of one vector (the common page-sized I/O) is one segment:
	// the count needs no walk.
	if (b->bio_vec_count == 1 && !bio_flagged(b, BIO_IS_CLONE) && !(b->bio_op & (RQ_DISCARD | RQ_WRITE_SAME)) &&
	    b->bio_size) {
		u32 len = bio_current_segment(b).vec_len;
		b->bio_phys_segs = 1;
		if (len > b->bio_front_seg_size)
			b->bio_front_seg_size = len;
		// The only segment is both the first and the last, so both edge sizes are set.
		if (len > b->bio_back_seg_size)
			b->bio_back_seg_size = len;
		bio_set_flag(b, BIO_SEGS_VALID);
		return;
	}
	unsigned int estimate = bio_flagged(b, BIO_IS_CLONE) ? clone_segment_count(b) : b->bio_vec_count;
	// Without segment merging the vectors are the segments: no walk.
	if (queue_flag(q, QUEUE_NO_SG_MERGE) && estimate < queue_max_segments(q)) {
		b->bio_phys_segs = estimate;
	} else {
		// The count follows bio_next, so the bio is unlinked for the call; otherwise the segments
		// of later bios would be charged to it. Passing false joins pieces even on a
		// QUEUE_NO_SG_MERGE queue, which can bring a bio with too many vectors under the limit.
		bio *next = b->bio_next;
		b->bio_next = nullptr;
		b->bio_phys_segs = count_phys_segments(q, b, false);
		b->bio_next = next;
	}
	bio_set_flag(b, BIO_SEGS_VALID);
}

void rq_recount_segments(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	rq->nr_phys_segments = static_cast<u16>(count_phys_segments(q, rq->first_bio, queue_flag(q, QUEUE_NO_SG_MERGE)));
}

bool rq_has_driver_data(const blkdev_requests *rq) { return !rq->q->mq_ops && rq->special; }

unsigned int rq_max_sectors(const blkdev_requests *rq)
{
	const blkdev_queue *q = rq->q;
	if (rq->cmd_type == RQ_TYPE_PASSTHROUGH)
		return q->limits.max_hw_sectors;
	unsigned int lim;
	// The discard cap keeps the byte count within 32 bits: 0x7FFFFF sectors of 512 bytes are
	// 0xFFFFFE00 bytes.
	if (rq->cmd_flags & RQ_DISCARD)
		lim = q->limits.max_discard_sectors < 0x7FFFFF ? q->limits.max_discard_sectors : 0x7FFFFF;
	else if (rq->cmd_flags & RQ_WRITE_SAME)
		lim = q->limits.max_write_same_sectors;
	else
		lim = q->limits.max_sectors;
	unsigned int chunk = q->limits.chunk_sectors;
	if (!chunk)
		return lim;
	// Sectors left before the next chunk boundary. With chunks of 256 and a request at 1000, 1000
	// & 255 is 232, which leaves 24. The mask works only if chunk_sectors is a power of two.
	unsigned int left = chunk - (blk_rq_pos(rq) & (chunk - 1));
	return left < lim ? left : lim;
}

// Tests only whether the two are of a compatible kind and changes nothing; position and size are
// judged by rq_bio_merge_position and merge_fits.
bool rq_bio_merge_compatible(blkdev_requests *rq, bio *b)
{
	if (!rq_mergeable(rq) || (bio_flags(b) & RQ_NOMERGE_FLAGS))
		return false;
	if (!same_special_kind(rq->cmd_flags, bio_flags(b)))
		return false;
	if ((rq->cmd_flags & RQ_WRITE) != (bio_flags(b) & RQ_WRITE))
		return false;
	if (!b->bio_bdev || rq->rq_disk != b->bio_bdev->bd_gendisk)
		return false;
	if (rq_has_driver_data(rq))
		return false;
	// A write-same request carries one payload for its whole range, so both sides must name the
	// same page and offset.
	if ((rq->cmd_flags & RQ_WRITE_SAME) && (rq->first_bio->bio_vecs[0].vec_page != b->bio_vecs[0].vec_page ||
						rq->first_bio->bio_vecs[0].vec_offset != b->bio_vecs[0].vec_offset))
		return false;
	if (queue_flag(rq->q, QUEUE_NO_SG_GAPS)) {
		if (!b->bio_vecs || b->bio_vecs[b->bio_vec_index].vec_offset + b->bio_vec_done)
			return false;
		if (bio_has_data(rq->last_bio) && gap_to_prev(bio_last_segment(rq->last_bio), 0))
			return false;
	}
	return true;
}

// For a request on sectors 100 to 107, a bio of 8 sectors goes to the back if it starts at 108 and
// to the front if it starts at 92.
int rq_bio_merge_position(blkdev_requests *rq, bio *b)
{
	if (blk_rq_end_sector(rq) == b->bio_sector)
		return MERGE_BACK;
	if (blk_rq_pos(rq) - bio_sectors(b) == b->bio_sector)
		return MERGE_FRONT;
	return MERGE_NONE;
}

namespace {

// Success has already charged the bio's segments to the request, so the caller must go on to link
// the bio. The neighbour is the bio at the end being extended; its recount also fills in the edge
// sizes that requests_fit reads later.
bool merge_fits(blkdev_queue *q, blkdev_requests *rq, bio *b, bio *neighbour)
{
	if (blk_rq_sectors(rq) + bio_sectors(b) > rq_max_sectors(rq))
		goto no_merge;
	if (!bio_flagged(neighbour, BIO_SEGS_VALID))
		blk_recount_segments(q, neighbour);
	if (!bio_flagged(b, BIO_SEGS_VALID))
		blk_recount_segments(q, b);
	// The sum gives no credit for a segment shared across the join, so it can overstate the real
	// count but not understate it.
	if (rq->nr_phys_segments + b->bio_phys_segs > queue_max_segments(q))
		goto no_merge;
	rq->nr_phys_segments = static_cast<u16>(rq->nr_phys_segments + b->bio_phys_segs);
	return true;

no_merge:
	// Later bios need not try this request again.
	rq->cmd_flags |= RQ_NOMERGE;
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	return false;
}

void merge_bio_common(blkdev_requests *rq, bio *b)
{
	rq->data_len += b->bio_size;
	rq->ioprio = ioprio_pick_best(rq->ioprio, bio_prio(b));
	io_acct_start(rq, false);
}

}  // namespace

bool rq_back_merge_fits(blkdev_queue *q, blkdev_requests *rq, bio *b) { return merge_fits(q, rq, b, rq->last_bio); }

bool rq_front_merge_fits(blkdev_queue *q, blkdev_requests *rq, bio *b) { return merge_fits(q, rq, b, rq->first_bio); }

void rq_mark_mixed_merge(blkdev_requests *rq)
{
	// A second pass would stamp the request's fail-fast bits on bios that joined later with
	// different ones.
	if (rq->cmd_flags & RQ_MIXED_MERGE)
		return;
	// From here on each bio fails on its own terms.
	u32 ff = static_cast<u32>(rq->cmd_flags & RQ_FAILFAST_MASK);
	for (bio *b = rq->first_bio; b; b = b->bio_next)
		b->bio_op |= ff;
	rq->cmd_flags |= RQ_MIXED_MERGE;
}

bool rq_append_bio(blkdev_queue *q, blkdev_requests *rq, bio *b)
{
	if (!rq_back_merge_fits(q, rq, b))
		return false;
	// This must precede the linking: marking copies the request's fail-fast bits to every bio on
	// its list, and the new bio has to keep its own.
	if ((rq->cmd_flags & RQ_FAILFAST_MASK) != (bio_flags(b) & RQ_FAILFAST_MASK))
		rq_mark_mixed_merge(rq);
	rq->last_bio->bio_next = b;
	rq->last_bio = b;
	merge_bio_common(rq, b);
	return true;
}

bool rq_prepend_bio(blkdev_queue *q, blkdev_requests *rq, bio *b)
{
	if (!rq_front_merge_fits(q, rq, b))
		return false;
	if ((rq->cmd_flags & RQ_FAILFAST_MASK) != (bio_flags(b) & RQ_FAILFAST_MASK))
		rq_mark_mixed_merge(rq);
	b->bio_next = rq->first_bio;
	rq->first_bio = b;
	// The request now starts where the new bio does; its length grows in merge_bio_common.
	rq->sector = b->bio_sector;
	merge_bio_common(rq, b);
	return true;
}

namespace {

// On success the combined segment count is already stored in rq, so the caller must complete the
// merge.
bool requests_fit(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next)
{
	if (rq_has_driver_data(rq) || rq_has_driver_data(next))
		return false;
	if (queue_flag(q, QUEUE_NO_SG_GAPS)) {
		if (bio_has_data(next->first_bio) && bio_current_segment(next->first_bio).vec_offset)
			return false;
		if (bio_has_data(rq->last_bio) && gap_to_prev(bio_last_segment(rq->last_bio), 0))
			return false;
	}
	if (blk_rq_sectors(rq) + blk_rq_sectors(next) > rq_max_sectors(rq))
		return false;
	unsigned int total = rq->nr_phys_segments + next->nr_phys_segments;
	if (junction_contiguous(q, rq->last_bio, next->first_bio)) {
		unsigned int joined = rq->last_bio->bio_back_seg_size + next->first_bio->bio_front_seg_size;
		// If rq was a single segment, its front segment now runs on through the join: 4096 and
		// 8192 bytes give 12288. The same holds for the back of next below.
		if (rq->nr_phys_segments == 1)
			rq->first_bio->bio_front_seg_size = joined;
		if (next->nr_phys_segments == 1)
			next->last_bio->bio_back_seg_size = joined;
		// The two segments that meet become one, so requests of 3 and 2 segments total 4.
		total--;
	}
	if (total > queue_max_segments(q))
		return false;
	rq->nr_phys_segments = static_cast<u16>(total);
	return true;
}

}  // namespace

// Queue lock held: 1 when next was absorbed into rq and freed.
int rq_merge_requests(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next)
{
	if (!rq_mergeable(rq) || !rq_mergeable(next))
		return 0;
	if (!same_special_kind(rq->cmd_flags, next->cmd_flags))
		return 0;
	if (blk_rq_end_sector(rq) != blk_rq_pos(next))
		return 0;
	if (rq_data_dir(rq) != rq_data_dir(next) || rq->rq_disk != next->rq_disk || rq_has_driver_data(next))
		return 0;
	if ((rq->cmd_flags & RQ_WRITE_SAME) &&
	    (rq->first_bio->bio_vecs[0].vec_page != next->first_bio->bio_vecs[0].vec_page ||
	     rq->first_bio->bio_vecs[0].vec_offset != next->first_bio->bio_vecs[0].vec_offset))
		return 0;
	if (!requests_fit(q, rq, next))
		return 0;

	if ((rq->cmd_flags | next->cmd_flags) & RQ_MIXED_MERGE ||
	    (rq->cmd_flags & RQ_FAILFAST_MASK) != (next->cmd_flags & RQ_FAILFAST_MASK)) {
		// Both are marked while their bio lists are still separate, so each bio receives the bits
		// of the request it came from.
		rq_mark_mixed_merge(rq);
		rq_mark_mixed_merge(next);
	}
	// The merged request counts as being as old as the older of the two.
	if (time_after(rq->start_time, next->start_time))
		rq->start_time = next->start_time;

	rq->last_bio->bio_next = next->first_bio;
	rq->last_bio = next->last_bio;
	rq->data_len += next->data_len;

	elv_note_merged_requests(q, rq, next);
	io_acct_merged_away(next);

	rq->ioprio = ioprio_pick_best(rq->ioprio, next->ioprio);
	if (next->cpu != -1)
		rq->cpu = next->cpu;

	// The bios belong to rq now, so next must not still refer to them when it is released.
	next->first_bio = nullptr;
	__blk_put_request(q, next);
	return 1;
}

int rq_merge_with_next(blkdev_queue *q, blkdev_requests *rq)
{
	blkdev_requests *next = elv_next_in_order(q, rq);
	return next ? rq_merge_requests(q, rq, next) : 0;
}

// The earlier request survives, so a result of 1 means that rq itself was absorbed and released,
// and the caller must not touch it again.
int rq_merge_with_prev(blkdev_queue *q, blkdev_requests *rq)
{
	blkdev_requests *prev = elv_prev_in_order(q, rq);
	return prev ? rq_merge_requests(q, prev, rq) : 0;
}

int rq_try_absorb(blkdev_queue *q, blkdev_requests *rq, blkdev_requests *next)
{
	return rq_merge_requests(q, rq, next);
}

// ---- Scatter lists --------------------------------------------------------------

namespace {

scatterlist_entry *sg_advance(scatterlist_entry *sg, scatterlist_entry *sglist)
{
	if (!sg)
		return sglist;
	// A table used before may still carry an end mark here, and sg_next would then return null
	// instead of the next entry.
	sg_unmark_end(sg);
	return sg_next(sg);
}

}  // namespace

// The size of the table is not passed in: the caller must provide an entry for each segment, plus
// one if a drain buffer may be added.
int blk_rq_map_sg(blkdev_queue *q, blkdev_requests *rq, scatterlist_entry *sglist)
{
	scatterlist_entry *sg = nullptr;
	int nsegs = 0;

	if (bio *b = rq->first_bio) {
		if (b->bio_op & RQ_DISCARD) {
			if (b->bio_vec_count) {
				bvec_entry seg = bio_current_segment(b);
				sg = sglist;
				sg_set_page(sg, seg.vec_page, seg.vec_len, seg.vec_offset);
				nsegs = 1;
			}
		} else if (b->bio_op & RQ_WRITE_SAME) {
			// One entry describes the payload, however many sectors the bio covers.
			bvec_entry seg = bio_current_segment(b);
			sg = sglist;
			sg_set_page(sg, seg.vec_page, seg.vec_len, seg.vec_offset);
			nsegs = 1;
		} else {
			bool cluster = q->limits.cluster;
			bvec_entry prev = {};
			for (; b; b = b->bio_next) {
				bio_segment_walk w = bio_walk_start(b);
				bvec_entry seg;
				while (bio_walk_next(&w, &seg)) {
					if (sg && cluster && sg->length + seg.vec_len <= queue_max_segment_size(q) &&
					    phys_adjacent(prev, seg) && within_boundary(q, prev, seg)) {
						sg->length += seg.vec_len;
					} else {
						sg = sg_advance(sg, sglist);
						sg_set_page(sg, seg.vec_page, seg.vec_len, seg.vec_offset);
						nsegs++;
					}
					prev = seg;
				}
			}
		}
	}

	// Copied data may be padded up to the device's transfer granule.
	if ((rq->cmd_flags & RQ_COPIED_DATA) && (blk_rq_bytes(rq) & q->dma_pad_mask) && sg) {
		// Bytes missing to the next granule: with mask 3 and 510 bytes, (3 & ~510) + 1 is 2,
		// making 512. The padding goes into extra_len, so data_len still tells the real amount of
		// data.
		unsigned int pad = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
		sg->length += pad;
		rq->extra_len += pad;
	}
	if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
		// The drain buffer is sent to the device on a write, so it is cleared of whatever an
		// earlier transfer left in it.
		if (rq->cmd_flags & RQ_WRITE)
			memset(q->dma_drain_buffer, 0, q->dma_drain_size);
		sg = sg_advance(sg, sglist);
		sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
			    reinterpret_cast<unsigned long>(q->dma_drain_buffer) & (PAGE_SIZE - 1));
		nsegs++;
		rq->extra_len += q->dma_drain_size;
	}
	// With no entry filled in, the table is left untouched and the result is 0.
	if (sg) {
		sg_mark_end(sg);
		sg->page_link &= ~SG_CHAIN_BIT;
	}
	return nsegs;
}

}  // namespace quarn

// Bios and bio sets, the boot messages of the schedulers, and the limits
// and tag depths of a queue.
#include "block_test.h"

#include "elevator.h"
#include "errno.h"
#include "printk.h"

namespace blocktest {

void test_boot_log()
{
	const char *log = log_text();
	const char *noop = strstr(log, "io scheduler noop registered\n");
	const char *deadline = strstr(log, "io scheduler deadline registered (default)\n");
	check(noop != nullptr, "boot: noop registered", 1, 0);
	check(deadline != nullptr, "boot: deadline registered as the default", 1, 0);
	check(noop && deadline && noop < deadline, "boot: noop before deadline", 1, 0);
}

namespace {

struct chain_record {
	int calls;
	int error;
};

void chain_parent_done(bio *b, int error)
{
	auto *rec = static_cast<chain_record *>(b->bio_private);
	rec->calls++;
	rec->error = error;
}

}  // namespace

void test_bios()
{
	// Vector arrays by size class.
	struct {
		unsigned int nr;
		bool allocated;
		bool inline_vecs;
		bool owns;
		u32 size_class;
	} cases[] = {
		{0, true, false, false, BIO_CLASS_NONE}, {1, true, true, false, BIO_CLASS_NONE},
		{4, true, true, false, BIO_CLASS_NONE},	 {5, true, false, true, 2},
		{64, true, false, true, 3},		 {256, true, false, true, 5},
		{257, false, false, false, 0},
	};
	for (auto &c : cases) {
		bio *b = bio_alloc_bioset(GFP_KERNEL, c.nr, fs_bio_set);
		check((b != nullptr) == c.allocated, "bioset: allocation by vector count", c.nr, b ? 1 : 0);
		if (!b)
			continue;
		check(c.nr ? b->bio_vecs != nullptr : b->bio_vecs == nullptr, "bioset: no array for 0 vectors", c.nr, 0);
		check((b->bio_vecs == b->bio_inline_vecs) == c.inline_vecs, "bioset: inline vectors for 1-4", c.nr, 0);
		check(bio_flagged(b, BIO_OWNS_VECTORS) == c.owns, "bioset: owns its array", c.nr, 0);
		expect(b->bio_state >> BIO_CLASS_SHIFT, c.size_class, "bioset: size class");
		expect(b->bio_vec_capacity, c.nr, "bioset: capacity is the count asked");
		bio_put(b);
	}

	// The general heap: 1024 vectors, not 1025.
	bio *heap = bio_kmalloc(GFP_KERNEL, 1024);
	check(heap != nullptr && heap->bio_vec_capacity == 1024, "heap: 1024 vectors", 1, 0);
	if (heap)
		bio_put(heap);
	check(bio_kmalloc(GFP_KERNEL, 1025) == nullptr, "heap: 1025 vectors refused", 1, 0);

	// Three chained children, only the first failing: the parent ends
	// once, after the fourth completion, with -EIO.
	chain_record rec = {};
	bio *parent = bio_alloc(GFP_KERNEL, 0);
	parent->bio_end_io = chain_parent_done;
	parent->bio_private = &rec;
	bio *child[3];
	for (bio *&c : child) {
		c = bio_alloc(GFP_KERNEL, 0);
		bio_chain(c, parent);
	}
	bio_endio(child[0], -ENODATA);
	bio_endio(child[1], 0);
	bio_endio(parent, 0);
	expect(rec.calls, 0, "chain: not ended before the last child");
	bio_endio(child[2], 0);
	expect(rec.calls, 1, "chain: parent ended once");
	expect(rec.error, -EIO, "chain: an earlier failure reported as -EIO");
	bio_put(parent);
}

namespace {

void idle_request_fn(blkdev_queue *) {}

}  // namespace

void test_limits()
{
	spinlock_t lock = {};
	blkdev_queue *q = blk_init_queue(idle_request_fn, &lock);
	check(q != nullptr, "limits: scratch queue", 1, 0);
	if (!q)
		return;

	struct {
		unsigned int nr, on, off;
	} thresholds[] = {{4, 4, 3}, {8, 8, 6}, {128, 113, 103}};
	for (auto &t : thresholds) {
		queue_update_request_limit(q, t.nr);
		expect(q->nr_congestion_on, t.on, "limits: congestion on");
		expect(q->nr_congestion_off, t.off, "limits: congestion off");
	}

	unsigned int mark = log_mark();
	blk_queue_max_hw_sectors(q, 4);
	expect(q->limits.max_hw_sectors, 8, "limits: max_hw_sectors raised to 8");
	expect(q->limits.max_sectors, 8, "limits: max_sectors follows");
	check(log_has("blk_limits_max_hw_sectors: set to minimum 8\n", mark), "limits: minimum message", 1, 0);

	blk_queue_flush(q, static_cast<unsigned int>(RQ_FUA));
	expect(q->flush_flags, 0, "limits: FUA without a cache is dropped");
	blk_queue_max_segments(q, 1);
	expect(blk_queue_dma_drain(q, nullptr, nullptr, 0), -EINVAL, "limits: no drain with one segment");

	mark = log_mark();
	expect(blk_queue_init_tags(q, 300, nullptr, BLK_TAG_ALLOC_FIFO), 0, "tags: map made");
	check(log_has("init_tag_map: adjusted depth to 256\n", mark), "tags: depth adjusted message", 1, 0);
	expect(q->queue_tags ? q->queue_tags->max_depth : 0, 256, "tags: depth twice the request limit");

	blk_cleanup_queue(q);
}

}  // namespace blocktest

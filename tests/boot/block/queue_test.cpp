// Requests on the RAM disk: the end-of-device checks, plugging, partial
// completion and error reports, merging, the deadline scheduler's batches
// and the flush sequences, seen from the bios and the driver's trace.
#include "block_test.h"

#include "elevator.h"
#include "errno.h"
#include "page.h"
#include "printk.h"
#include "task.h"

namespace blocktest {

namespace {

blkdev_queue *ramq() { return ramtest::disk()->q; }

// Requests waiting on the dispatch list and in the scheduler.
unsigned int queued_requests()
{
	blkdev_queue *q = ramq();
	unsigned int n = 0;
	list_link *pos;
	spin_lock_irq(q->queue_lock);
	list_for_each(pos, &q->dispatch_list)
		n++;
	n += q->nr_sorted;
	spin_unlock_irq(q->queue_lock);
	return n;
}

// The next request the driver would get, taken off the queue.
blkdev_requests *fetch()
{
	blkdev_queue *q = ramq();
	spin_lock_irq(q->queue_lock);
	blkdev_requests *rq = blk_fetch_request(q);
	spin_unlock_irq(q->queue_lock);
	return rq;
}

}  // namespace

void test_submission()
{
	ramtest::reset();
	expect(ramtest::disk()->sectors, 1024u, "set-up: a 1024-sector disk");

	expect(submit_wait(1016, 4096, READ), 0, "end of device: 8 sectors at 1016 pass");

	unsigned int mark = log_mark();
	done_record rec;
	bio *b = tracked_bio(1017, 4096, READ, &rec);
	bio_get(b);
	submit_bio(READ, b);
	expect(rec.error, -EIO, "end of device: 8 sectors at 1017 fail");
	check(bio_flagged(b, BIO_PAST_END), "end of device: BIO_PAST_END", 1, 0);
	bio_put(b);
	check(log_has("attempt to access beyond end of device\n", mark), "end of device: first message", 1, 0);
	check(log_has("ramtest: rw=0, want=1025, limit=1024\n", mark), "end of device: second message", 1, 0);

	// A plug holds 16 requests of a queue; the 17th flushes them first.
	ramtest::reset();
	task_plug plug;
	blk_start_plug(&plug);
	done_record recs[17];
	for (int i = 0; i < 17; i++) {
		submit_bio(READ, tracked_bio(static_cast<sector_t>(i) * 32, 4096, READ, &recs[i]));
		if (i == 15)
			expect(ramtest::disk()->nr_served, 0, "plug: 16 requests held");
	}
	expect(ramtest::disk()->nr_served, 16, "plug: flushed before the 17th");
	blk_finish_plug(&plug);
	expect(ramtest::disk()->nr_served, 17, "plug: the 17th at the finish");
	check(get_current()->plug == nullptr, "plug: finished", 1, 0);
}

void test_completion()
{
	ramtest::reset();
	hold_queue();
	done_record a, b;
	submit_bio(WRITE, tracked_bio(200, 1024, WRITE, &a));
	submit_bio(WRITE, tracked_bio(202, 1024, WRITE, &b));
	blkdev_requests *rq = fetch();
	check(rq != nullptr, "completion: one request of two bios", 1, 0);
	if (rq) {
		expect(blk_rq_bytes(rq), 2048, "completion: both bios in it");
		bio *first = rq->first_bio;
		check(blk_end_request(rq, 0, 512), "completion: bytes remain", 1, 0);
		expect(blk_rq_bytes(rq), 1536, "completion: 1536 bytes left");
		expect(first->bio_size, 512, "completion: first bio 512 short");
		expect(blk_rq_pos(rq), 201, "completion: start sector +1");
		expect(a.calls, 0, "completion: first bio not ended yet");
		blk_end_request_all(rq, 0);
		expect(a.calls + b.calls, 2, "completion: both bios ended");
	}
	release_queue();

	ramtest::reset();
	ramtest::ramtest_disk *rd = ramtest::disk();
	rd->fail_sector = 300;
	rd->fail_count = 8;
	rd->fail_error = -ENODATA;
	unsigned int mark = log_mark();
	expect(submit_wait(300, 4096, READ), -ENODATA, "completion: a medium error reaches the bio");
	check(log_has("blk_update_request: critical medium error, dev ramtest, sector 300\n", mark),
	      "completion: medium error message", 1, 0);
	ramtest::reset();
}

void test_merging()
{
	struct {
		sector_t first;
		unsigned int first_bytes;
		const char *name;
		unsigned int requests;
		sector_t start;
	} cases[] = {
		{92, 4096, "merge: 92-99 takes 100 at its back", 1, 92},
		{108, 4096, "merge: 108-115 takes 100 at its front", 1, 100},
		{92, 3584, "merge: 92-98 takes nothing", 2, 92},
	};
	for (auto &c : cases) {
		ramtest::reset();
		hold_queue();
		done_record r1, r2;
		submit_bio(READ, tracked_bio(c.first, c.first_bytes, READ, &r1));
		submit_bio(READ, tracked_bio(100, 4096, READ, &r2));
		expect(queued_requests(), c.requests, c.name);
		release_queue();
		expect(ramtest::disk()->trace[0].sector, c.start, c.name);
		expect(r1.calls + r2.calls, 2, "merge: both bios ended");
	}

	// Two physically consecutive pages: one segment, unless segments
	// are limited to a page.
	blkdev_queue *q = ramq();
	page *pages = alloc_pages(GFP_KERNEL, 1);
	bio *b = bio_kmalloc(GFP_KERNEL, 2);
	b->bio_bdev = ramtest::disk()->whole;
	bio_add_page(b, pages, 4096, 0);
	bio_add_page(b, pages + 1, 4096, 0);
	blk_recount_segments(q, b);
	expect(b->bio_phys_segs, 1, "segments: consecutive pages are one");
	unsigned int saved = q->limits.max_segment_size;
	blk_queue_max_segment_size(q, 4096);
	blk_recount_segments(q, b);
	expect(b->bio_phys_segs, 2, "segments: two with max_segment_size 4096");
	q->limits.max_segment_size = saved;
	bio_put(b);
	__free_pages(pages, 1);
}

namespace {

// The directions of the trace as a text ("RRW..."), one letter a request.
void trace_directions(char *out, unsigned int n)
{
	ramtest::ramtest_disk *rd = ramtest::disk();
	unsigned int i = 0;
	for (; i < n && i < rd->trace_len; i++)
		out[i] = (rd->trace[i].flags & RQ_WRITE) ? 'W' : 'R';
	out[i] = 0;
}

// 64 reads and 64 writes queued while the driver waits, then served.
void run_mixed_load(char *pattern)
{
	ramtest::reset();
	hold_queue();
	static done_record recs[128];
	for (int i = 0; i < 64; i++) {
		submit_bio(READ, tracked_bio(static_cast<sector_t>(i) * 16, 512, READ, &recs[i]));
		submit_bio(WRITE, tracked_bio(512 + static_cast<sector_t>(i) * 8, 512, WRITE, &recs[64 + i]));
	}
	release_queue();
	trace_directions(pattern, 128);
}

void repeat(char *out, const char *unit, unsigned int times)
{
	out[0] = 0;
	for (unsigned int i = 0; i < times; i++)
		strcat(out, unit);
}

}  // namespace

void test_scheduling()
{
	static char pattern[129], want[129];
	char batch_r[17], batch_w[17];
	memset(batch_r, 'R', 16);
	memset(batch_w, 'W', 16);
	batch_r[16] = batch_w[16] = 0;

	// Two read batches for every write batch while both wait.
	run_mixed_load(pattern);
	char unit[49];
	strcpy(unit, batch_r);
	strcat(unit, batch_r);
	strcat(unit, batch_w);
	repeat(want, unit, 2);
	strcat(want, batch_w);
	strcat(want, batch_w);
	expect_text(pattern, want, "deadline: two read batches per write batch");

	// writes_starved -1: writes only when no read waits.
	expect(write_sysfs("block/ramtest/queue/iosched/writes_starved", "-1\n"), 3, "deadline: writes_starved -1");
	run_mixed_load(pattern);
	repeat(want, batch_r, 4);
	for (int i = 0; i < 4; i++)
		strcat(want, batch_w);
	expect_text(pattern, want, "deadline: reads first with writes_starved -1");
	write_sysfs("block/ramtest/queue/iosched/writes_starved", "2\n");
}

void test_flush()
{
	blkdev_queue *q = ramq();
	ramtest::ramtest_disk *rd = ramtest::disk();

	// A cache without forced unit access: the write goes out plain and a
	// flush follows.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	ramtest::reset();
	expect(submit_wait(400, 4096, static_cast<int>(RQ_WRITE | RQ_FUA)), 0, "flush: FUA write done");
	expect(rd->trace_len, 2, "flush: FUA write is two requests");
	check(rd->trace[0].sector == 400 && !(rd->trace[0].flags & (RQ_FUA | RQ_FLUSH)), "flush: the write plain first", 1,
	      0);
	check(rd->trace[1].flags & RQ_FLUSH, "flush: then a flush", 1, 0);

	// On a device with forced unit access it is one request.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH | RQ_FUA));
	ramtest::reset();
	submit_wait(400, 4096, static_cast<int>(RQ_WRITE | RQ_FUA));
	check(rd->trace_len == 1 && (rd->trace[0].flags & RQ_FUA), "flush: FUA passed to the device", 1, 0);

	// Two pre-flushes arriving together: the first starts a flush at
	// once, the second waits for the next one.
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	ramtest::reset();
	hold_queue();
	done_record r1, r2, r3;
	submit_bio(WRITE, tracked_bio(416, 4096, static_cast<int>(RQ_WRITE | RQ_FLUSH), &r1));
	submit_bio(WRITE, tracked_bio(432, 4096, static_cast<int>(RQ_WRITE | RQ_FLUSH), &r2));
	blkdev_requests *first = fetch();
	check(first && (first->cmd_flags & RQ_FLUSH), "flush: a flush issued for the first", 1, 0);
	check(fetch() == nullptr, "flush: the second waits", 1, 0);
	if (first)
		blk_end_request_all(first, 0);
	release_queue();
	expect(r1.error, 0, "flush: first done");
	expect(r2.error, 0, "flush: second done");
	struct {
		bool flush;
		sector_t sector;
	} order[] = {{false, 416}, {true, 0}, {false, 432}};
	expect(rd->trace_len, 3, "flush: write, flush, write after the first flush");
	for (unsigned int i = 0; i < 3 && i < rd->trace_len; i++)
		check(order[i].flush ? (rd->trace[i].flags & RQ_FLUSH) != 0 : rd->trace[i].sector == order[i].sector,
		      "flush: order of the sequence", static_cast<long>(i), static_cast<long>(rd->trace[i].sector));

	// A failed flush fails every request riding on it, data unwritten.
	ramtest::reset();
	rd->flush_error = -EIO;
	hold_queue();
	submit_bio(WRITE, tracked_bio(448, 4096, static_cast<int>(RQ_WRITE | RQ_FLUSH), &r1));
	submit_bio(WRITE, tracked_bio(464, 4096, static_cast<int>(RQ_WRITE | RQ_FLUSH), &r2));
	submit_bio(WRITE, tracked_bio(480, 4096, static_cast<int>(RQ_WRITE | RQ_FLUSH), &r3));
	release_queue();
	expect(r1.error, -EIO, "flush: failed flush fails the first");
	expect(r2.error, -EIO, "flush: and the second riding on the next");
	expect(r3.error, -EIO, "flush: and the third riding with it");
	expect(rd->nr_flushes, 2, "flush: two flushes for three requests");
	bool wrote = false;
	for (unsigned int i = 0; i < rd->trace_len; i++)
		wrote |= !(rd->trace[i].flags & RQ_FLUSH);
	check(!wrote, "flush: no data written", 1, 0);

	// Back to a device without a cache.
	blk_queue_flush(q, 0);
	ramtest::reset();
}

}  // namespace blocktest

// The multi-queue engine on the RAM disk in its multi-queue mode: data
// through the software and hardware queues, the flush machine, requeueing
// and freezing, and the "mq" directory with its counters and tags.
#include "block_test.h"

#include "blk_mq.h"
#include "err.h"
#include "errno.h"
#include "page.h"
#include "slab.h"
#include "vsprintf.h"

namespace blocktest {

namespace {

// A page-sized bio with a pattern, written and read back.
bool round_trip(sector_t sector, u8 seed)
{
	bio *w = ramtest::make_bio(sector, 4096, WRITE);
	memset(page_address(w->bio_vecs[0].vec_page), seed, 4096);
	int err = submit_bio_wait(WRITE, w);
	__free_page(w->bio_vecs[0].vec_page);
	bio_put(w);
	bio *r = ramtest::make_bio(sector, 4096, READ);
	err |= submit_bio_wait(READ, r);
	const u8 *bytes = static_cast<const u8 *>(page_address(r->bio_vecs[0].vec_page));
	bool same = !err;
	for (unsigned int i = 0; i < 4096 && same; i++)
		same = bytes[i] == seed;
	__free_page(r->bio_vecs[0].vec_page);
	bio_put(r);
	return same;
}

void test_data_and_counters(blkdev_queue *q)
{
	mq_hw_queue *hctx = mq_hctx(q, 0);
	check(q->mq_ops && q->nr_hw_queues == 1 && hctx->nr_ctx == 1, "mq: one hardware queue, CPU 0 on it", 1, 0);
	check(round_trip(64, 0x5A), "mq: a written page reads back", 1, 0);
	check(round_trip(72, 0xA5), "mq: a second page reads back", 1, 0);

	mq_sw_queue *ctx = mq_ctx(q, 0);
	char want[64];
	snprintf(want, sizeof(want), "%lu %lu\n", ctx->rq_dispatched[BLK_RW_SYNC], ctx->rq_dispatched[BLK_RW_ASYNC]);
	expect_file("block/ramtest/mq/0/cpu0/dispatched", want, "mq: cpu0 dispatched");
	snprintf(want, sizeof(want), "%lu %lu\n", ctx->rq_completed[BLK_RW_SYNC], ctx->rq_completed[BLK_RW_ASYNC]);
	expect_file("block/ramtest/mq/0/cpu0/completed", want, "mq: cpu0 completed");
	check(ctx->rq_dispatched[BLK_RW_SYNC] >= 4, "mq: the reads and writes were counted", 1, 0);
	snprintf(want, sizeof(want), "%lu\n", hctx->queued);
	expect_file("block/ramtest/mq/0/queued", want, "mq: queued");
	expect_file("block/ramtest/mq/0/cpu_list", "0\n", "mq: cpu_list");
	expect_file("block/ramtest/mq/0/active", "0\n", "mq: nothing active");
	expect_file("block/ramtest/mq/0/tags",
		    "nr_tags=64, reserved_tags=0, bits_per_word=4\nnr_free=64, nr_reserved=0\nactive_queues=0\n",
		    "mq: tags");
	expect_file("block/ramtest/mq/0/cpu0/rq_list", "CTX pending:\n", "mq: cpu0 rq_list empty");
	char buf[512];
	long n = read_sysfs("block/ramtest/mq/0/dispatched", buf, sizeof(buf));
	check(n > 0 && !strncmp(buf, "       0\t", 9) && strstr(buf, "\n     256\t"), "mq: the dispatched histogram", 1,
	      n);
	expect_file("block/ramtest/queue/nr_requests", "64\n", "mq: nr_requests is the depth");
	expect(write_sysfs("block/ramtest/queue/nr_requests", "65"), -EINVAL, "mq: nr_requests above the depth");
	expect(write_sysfs("block/ramtest/queue/nr_requests", "32"), 2, "mq: nr_requests lowered");
	check(hctx->tags->bitmap_tags.depth == 32, "mq: the tag depth follows", 1, hctx->tags->bitmap_tags.depth);
	write_sysfs("block/ramtest/queue/nr_requests", "64");
}

void test_flush(blkdev_queue *q)
{
	ramtest::ramtest_disk *rd = ramtest::disk();
	blk_queue_flush(q, static_cast<unsigned int>(RQ_FLUSH));
	ramtest::reset();
	expect(submit_wait(400, 4096, static_cast<int>(RQ_WRITE | RQ_FLUSH | RQ_FUA)), 0, "mq flush: write done");
	check(rd->trace_len == 3 && (rd->trace[0].flags & RQ_FLUSH) && rd->trace[1].sector == 400 &&
		      !(rd->trace[1].flags & (RQ_FLUSH | RQ_FUA)) && (rd->trace[2].flags & RQ_FLUSH),
	      "mq flush: pre-flush, data, post-flush", 1, rd->trace_len);
	check(mq_hctx(q, 0)->fq->flush_rq->tag == -1, "mq flush: the borrowed tag is given back", 1, 0);
	blk_queue_flush(q, 0);
}

void test_requeue_and_freeze(blkdev_queue *q)
{
	ramtest::ramtest_disk *rd = ramtest::disk();
	mq_hw_queue *hctx = mq_hctx(q, 0);
	ramtest::reset();
	rd->hold_mq = true;
	done_record rec;
	submit_bio(READ, tracked_bio(128, 4096, READ, &rec));
	check(rd->nr_held == 1 && rec.calls == 0, "mq: the driver holds the read", 1, rd->nr_held);
	expect_file("block/ramtest/mq/0/active", "0\n", "mq: an unshared map counts no active requests");
	// The driver gives it back; the requeue work puts it in again.
	blkdev_requests *rq = rd->held[0];
	rd->nr_held = 0;
	rd->hold_mq = false;
	blk_mq_requeue_request(rq);
	check(!blk_mq_request_started(rq), "mq: a requeued request is not started", 1, 0);
	blk_mq_kick_requeue_list(q);
	flush_workqueue(kblockd_workqueue);
	expect(rec.calls, 1, "mq: the requeued read completed");
	expect(rd->trace_len, 1, "mq: served once");

	// Frozen: nothing enters without waiting; unfrozen it flows again.
	blk_mq_freeze_queue(q);
	blkdev_requests *none = blk_mq_alloc_request(q, READ, GFP_ATOMIC, false);
	expect(PTR_ERR(none), -EBUSY, "mq: a frozen queue refuses at once");
	blk_mq_unfreeze_queue(q);
	expect(submit_wait(136, 4096, READ), 0, "mq: a read after the thaw");

	// A reserved request on a map without reserved tags fails at once.
	none = blk_mq_alloc_request(q, READ, GFP_KERNEL, true);
	expect(PTR_ERR(none), -EWOULDBLOCK, "mq: no reserved tags");
	check(blk_mq_can_queue(hctx), "mq: tags free", 1, 0);
}

void test_pending_text(blkdev_queue *q)
{
	mq_hw_queue *hctx = mq_hctx(q, 0);
	constexpr unsigned int N = 1000;
	auto *fake = static_cast<blkdev_requests *>(kzalloc(N * sizeof(blkdev_requests), GFP_KERNEL));
	if (!fake) {
		check(false, "mq pending: memory", 1, 0);
		return;
	}
	blk_mq_stop_hw_queue(hctx);
	for (unsigned int i = 0; i < N; i++)
		list_add_tail(&fake[i].queuelist, &hctx->dispatch);
	static char buf[8192];
	long n = read_sysfs("block/ramtest/mq/0/pending", buf, sizeof(buf));
	check(n > 0 && n < 4096, "mq pending: 1000 requests stay under 4096 characters", 1, n);
	check(!strncmp(buf, "HCTX pending:\n", 14), "mq pending: title", 1, 0);
	check(n > 5 && !strcmp(buf + n - 5, "\t...\n"), "mq pending: ends with the mark", 1, 0);
	INIT_LIST_HEAD(&hctx->dispatch);
	kfree(fake);
	blk_mq_start_hw_queue(hctx);
	expect_file("block/ramtest/mq/0/pending", "HCTX pending:\n", "mq pending: empty again");
}

}  // namespace

void test_mq()
{
	blkdev_queue *q = ramtest::disk()->q;
	if (!q->mq_ops) {
		check(false, "mq: the RAM disk is a multi-queue one", 1, 0);
		return;
	}
	test_data_and_counters(q);
	test_flush(q);
	test_requeue_and_freeze(q);
	test_pending_text(q);
}

}  // namespace blocktest

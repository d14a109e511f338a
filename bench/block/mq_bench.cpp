// The multi-queue engine's figures, from a benchmark module in the shipped
// kernel: a 4 KiB read on a multi-queue RAM disk (tests/boot/block) from
// submit_bio to its completion with the disk's copy turned off, so that
// it is the engine's own work (entering the queue, a tag and its request,
// the software queue, the hardware queue's run, the driver's start and
// end, the bio's completion and the request's release); and a tag taken
// and given back on a map of 64 tags, uncontended. Each figure is the
// best of its rounds.
#include "../common/bench_module.h"

#include "blk_mq.h"
#include "page.h"

#include "../../tests/boot/block/ramdisk.h"
#include "bio_rounds.h"

using namespace quarn;
using namespace bio_rounds;

namespace {

constexpr unsigned int TAG_ROUNDS = 64;

mq_hw_queue tag_hctx;
mq_sw_queue tag_ctx;

void tag_round()
{
	mq_alloc_data data = {nullptr, GFP_ATOMIC, false, &tag_ctx, &tag_hctx};
	unsigned int tag = mq_get_tag(&data);
	mq_put_tag(&tag_hctx, tag, &tag_ctx.last_tag);
}

unsigned long tag_figure()
{
	tag_hctx.tags = mq_tags_create(64, 0, -1, BLK_TAG_ALLOC_FIFO);
	bench_check(tag_hctx.tags != nullptr, "a map of 64 tags", 1, 0);
	if (!tag_hctx.tags)
		return 0;
	// The best of eight batches, per round.
	unsigned long best = ~0ul;
	for (unsigned int batch = 0; batch < 8; batch++) {
		unsigned long spent = bench_count(tag_round, TAG_ROUNDS);
		if (spent < best)
			best = spent;
	}
	best = (best + TAG_ROUNDS / 2) / TAG_ROUNDS;
	bench_check(mq_bitmap_free(&tag_hctx.tags->bitmap_tags) == 64, "every tag given back", 64,
		    mq_bitmap_free(&tag_hctx.tags->bitmap_tags));
	mq_tags_free(tag_hctx.tags);
	return best;
}

void run()
{
	ramtest::ramtest_config config;
	config.sectors = 512;
	config.name = "benchmq";
	config.mq = true;
	ramtest::ramtest_disk *rd = ramtest::create(config);
	bench_check(rd != nullptr, "the multi-queue RAM disk", 1, 0);
	page *pg = alloc_page(GFP_KERNEL);
	bench_check(pg != nullptr, "a page", 1, 0);
	if (!rd || !pg)
		return;
	rd->copy = false;
	unsigned long read = read_figure(rd, pg);
	printk("blk-mq 4 KiB read from submission to completion: %lu instructions\n", read);
	printk("blk-mq tag get and put on a 64-tag map: %lu instructions\n", tag_figure());
	ramtest::destroy(rd);
	__free_page(pg);
}

}  // namespace

BENCH_MODULE("mq_bench", run);

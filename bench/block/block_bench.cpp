// The block core's figures, from a benchmark module in the shipped
// kernel, on a RAM disk it adds (tests/boot/block) and removes again. The
// disk's copy is turned off, so the figures are the block layer's own
// work: submission, the scheduler, dispatch, completion and the request's
// release. A tick may land in a timed stretch: each figure is the best of
// its rounds.
#include "../common/bench_module.h"

#include "blkdev_queue.h"
#include "page.h"

#include "../../tests/boot/block/ramdisk.h"

using namespace quarn;

namespace {

constexpr unsigned int READ_ROUNDS = 64;
constexpr unsigned int WRITES = 256;
constexpr unsigned int WRITE_BATCHES = 4;

struct completion_count {
	unsigned int done;
	int errors;
};

void count_done(bio *b, int error)
{
	auto *c = static_cast<completion_count *>(b->bio_private);
	c->done++;
	c->errors |= error;
	bio_put(b);
}

bio *make(ramtest::ramtest_disk *rd, page *pg, sector_t sector, completion_count *c)
{
	bio *b = bio_alloc(GFP_KERNEL, 1);
	if (!b)
		return nullptr;
	b->bio_bdev = rd->whole;
	b->bio_sector = sector;
	b->bio_end_io = count_done;
	b->bio_private = c;
	bio_add_page(b, pg, 4096, 0);
	return b;
}

unsigned long read_figure(ramtest::ramtest_disk *rd, page *pg)
{
	unsigned long best = ~0ul;
	completion_count c = {};
	for (unsigned int i = 0; i < READ_ROUNDS; i++) {
		bio *b = make(rd, pg, (i % 64) * 8, &c);
		bench_check(b != nullptr, "a bio", 1, 0);
		if (!b)
			return 0;
		unsigned long start = quarn_icount();
		submit_bio(READ, b);
		unsigned long spent = quarn_icount() - start;
		if (spent < best)
			best = spent;
	}
	bench_check(c.done == READ_ROUNDS && !c.errors, "every read completes", READ_ROUNDS, c.done);
	return best;
}

unsigned long write_figure(ramtest::ramtest_disk *rd, page *pg)
{
	static bio *bios[WRITES];
	unsigned long best = ~0ul;
	for (unsigned int batch = 0; batch < WRITE_BATCHES; batch++) {
		completion_count c = {};
		for (unsigned int i = 0; i < WRITES; i++) {
			bios[i] = make(rd, pg, i * 8, &c);
			bench_check(bios[i] != nullptr, "a bio", 1, 0);
			if (!bios[i])
				return 0;
		}
		unsigned long served = rd->nr_served;
		unsigned long start = quarn_icount();
		task_plug plug;
		blk_start_plug(&plug);
		for (bio *b : bios)
			submit_bio(WRITE, b);
		blk_finish_plug(&plug);
		unsigned long spent = quarn_icount() - start;
		bench_check(c.done == WRITES && !c.errors, "every write completes", WRITES, c.done);
		// 31 writes of 8 sectors to a request of at most 255.
		bench_check(rd->nr_served - served == (WRITES + 30) / 31, "the writes merge to full requests",
			    (WRITES + 30) / 31, static_cast<long>(rd->nr_served - served));
		if (spent < best)
			best = spent;
	}
	return best;
}

void run()
{
	ramtest::ramtest_config config;
	config.sectors = WRITES * 8;
	config.name = "benchdisk";
	ramtest::ramtest_disk *rd = ramtest::create(config);
	bench_check(rd != nullptr, "the RAM disk", 1, 0);
	page *pg = alloc_page(GFP_KERNEL);
	bench_check(pg != nullptr, "a page", 1, 0);
	if (!rd || !pg)
		return;
	rd->copy = false;

	unsigned long read = read_figure(rd, pg);
	printk("block 4 KiB read from submit_bio to completion: %lu instructions\n", read);
	unsigned long writes = write_figure(rd, pg);
	printk("block sequential 4 KiB writes under one plug: %lu instructions per bio\n",
	       (writes + WRITES / 2) / WRITES);

	ramtest::destroy(rd);
	__free_page(pg);
}

}  // namespace

BENCH_MODULE("block_bench", run);

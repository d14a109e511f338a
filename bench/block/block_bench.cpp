// The block layer's figures, from a benchmark module in the shipped
// kernel, on a RAM disk it adds (tests/boot/block) and removes again. For
// the request figures the disk's copy is turned off, so they are the block
// layer's own work: submission, the scheduler, dispatch, completion and
// the request's release. The buffer-cache figures are the lookups of
// blocks already read; the read of the device file is through its page
// cache once it is filled (/dev/benchdisk, a node of the archive). A tick
// may land in a timed stretch: each figure is the best of its rounds.
#include "../common/bench_module.h"

#include "blkdev_queue.h"
#include "block_dev.h"
#include "buffer_head.h"
#include "err.h"
#include "page.h"
#include "vfs.h"
#include "vmalloc.h"

#include "../../tests/boot/block/ramdisk.h"
#include "bio_rounds.h"

using namespace quarn;
using namespace bio_rounds;

namespace {

constexpr unsigned int WRITES = 256;
constexpr unsigned int WRITE_BATCHES = 4;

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

constexpr unsigned int BREAD_ROUNDS = 64;
// More blocks than the lookup cache holds: taken in turn, each is found in
// the page cache, never in the cache of recent buffers.
constexpr u32 CYCLE_BLOCKS = 17;
constexpr unsigned int READ_CHUNK = 64 * 1024;
constexpr unsigned int DEVICE_BYTES = 1024 * 1024;

unsigned long bread_once(bdev_cache *bdev, u32 block)
{
	unsigned long start = quarn_icount();
	buffer_head *bh = __bread_gfp(bdev, block, 4096, 0);
	unsigned long spent = quarn_icount() - start;
	bench_check(bh != nullptr, "a block read", 1, 0);
	brelse(bh);
	return spent;
}

void bread_figures(ramtest::ramtest_disk *rd)
{
	bdev_cache *bdev = rd->whole;
	unsigned long lru = ~0ul, cached = ~0ul;
	bread_once(bdev, 3);
	for (unsigned int i = 0; i < BREAD_ROUNDS; i++) {
		unsigned long spent = bread_once(bdev, 3);
		if (spent < lru)
			lru = spent;
	}
	for (u32 b = 0; b < CYCLE_BLOCKS; b++)
		bread_once(bdev, 8 + b);
	for (unsigned int i = 0; i < BREAD_ROUNDS; i++) {
		unsigned long spent = bread_once(bdev, 8 + i % CYCLE_BLOCKS);
		if (spent < cached)
			cached = spent;
	}
	printk("__bread of a block in the LRU: %lu instructions\n", lru);
	printk("__bread of a page-cached block: %lu instructions\n", cached);
	invalidate_bh_lrus();
}

// Reads the whole device file in 64 KiB reads: the instructions of the pass.
unsigned long read_device(filp *file, char *buf)
{
	unsigned long start = quarn_icount();
	for (unsigned int pos = 0; pos < DEVICE_BYTES; pos += READ_CHUNK) {
		long n = kernel_read(file, pos, buf, READ_CHUNK);
		if (n != static_cast<long>(READ_CHUNK)) {
			bench_check(false, "a 64 KiB read", READ_CHUNK, n);
			return 0;
		}
	}
	return quarn_icount() - start;
}

void device_read_figure()
{
	filp *file = filp_open("/dev/benchdisk", O_RDONLY, 0);
	bench_check(!IS_ERR(file), "the disk's node opens", 0, IS_ERR(file) ? PTR_ERR(file) : 0);
	char *buf = static_cast<char *>(vmalloc(READ_CHUNK));
	bench_check(buf != nullptr, "a buffer", 1, 0);
	if (IS_ERR(file) || !buf) {
		vfree(buf);
		return;
	}
	read_device(file, buf);
	unsigned long best = ~0ul;
	for (int round = 0; round < 3; round++) {
		unsigned long spent = read_device(file, buf);
		if (spent < best)
			best = spent;
	}
	// Hundredths of an instruction per byte.
	unsigned long hundredths = (best * 100 + DEVICE_BYTES / 2) / DEVICE_BYTES;
	printk("cached 1 MiB block-device read with 64 KiB reads: %lu.%02lu instructions per byte\n", hundredths / 100,
	       hundredths % 100);
	filp_close(file, nullptr);
	vfree(buf);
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

	rd->copy = true;
	bread_figures(rd);
	device_read_figure();

	ramtest::destroy(rd);
	__free_page(pg);
}

}  // namespace

BENCH_MODULE("block_bench", run);

// mtdblock's figures that only kernel code can take, on /dev/mtdblock1 of
// the board's NAND: a 512-byte write into the erase block the disk has
// cached, as the disk's worker hands it to the translator (the device's
// lock, the sector write, the copy into the cache), and the same write as
// a bio from submission to completion (the block layer, the hop to the
// disk's worker and back). A first write reads the block into the cache;
// it is written back when the module lets the disk go.
#include "../common/bench_module.h"

#include "bio.h"
#include "blkdev_queue.h"
#include "block_dev.h"
#include "err.h"
#include "file.h"
#include "kdev.h"
#include "mtd_blktrans.h"
#include "page.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 16;
constexpr sector_t BLOCK_SECTOR = 64 * 32;  // erase block 64 of mtd1

int write_bio(bdev_cache *bdev, page *pg, sector_t sector)
{
	bio *b = bio_alloc(GFP_KERNEL, 1);
	if (!b)
		return -ENOMEM;
	b->bio_bdev = bdev;
	b->bio_sector = sector;
	bio_add_page(b, pg, 512, 0);
	int err = submit_bio_wait(WRITE, b);
	bio_put(b);
	return err;
}

void run()
{
	constexpr fmode_t mode = FMODE_READ | FMODE_WRITE;
	bdev_cache *bdev = blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, 1), mode, nullptr);
	bench_check(!IS_ERR(bdev), "mtdblock1 opens", 0, IS_ERR(bdev) ? PTR_ERR(bdev) : 0);
	if (IS_ERR(bdev))
		return;
	page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	bench_check(pg != nullptr, "a page", 1, 0);
	if (!pg) {
		blkdev_put(bdev, mode);
		return;
	}
	int err = write_bio(bdev, pg, BLOCK_SECTOR);
	bench_check(err == 0, "the first write reads the block into the cache", 0, err);

	auto *dev = static_cast<mtd_blktrans_dev *>(bdev->bd_gendisk->private_data);
	const u8 *data = static_cast<const u8 *>(page_address(pg));
	unsigned long best = ~0ul;
	for (unsigned int i = 1; i <= ROUNDS; i++) {
		unsigned long start = quarn_icount();
		mutex_lock(&dev->lock);
		err = dev->translator->write_sector(dev, BLOCK_SECTOR + i, data);
		mutex_unlock(&dev->lock);
		unsigned long spent = quarn_icount() - start;
		bench_check(err == 0, "a sector into the cached block", 0, err);
		if (spent < best)
			best = spent;
	}
	printk("mtdblock 512-byte write into the cached erase block: %lu instructions\n", best);

	best = ~0ul;
	for (unsigned int i = 1; i <= ROUNDS; i++) {
		unsigned long start = quarn_icount();
		err = write_bio(bdev, pg, BLOCK_SECTOR + i);
		unsigned long spent = quarn_icount() - start;
		bench_check(err == 0, "a write bio into the cached block", 0, err);
		if (spent < best)
			best = spent;
	}
	printk("mtdblock 512-byte write bio into the cached erase block, submission to completion: %lu instructions\n",
	       best);
	__free_page(pg);
	blkdev_put(bdev, mode);
}

}  // namespace

BENCH_MODULE("mtdblock_bench", run);

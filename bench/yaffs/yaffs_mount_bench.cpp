// YAFFS mounts on the board's own flash, from a benchmark module in the
// shipped kernel: the device initialisation a mount runs (the scan, or the
// checkpoint's restore) on "rootfs_onboard", counted whole.
//
// - The board chip (YAFFS1): the erased partition, per block, then with
//   files written over part of it, per written block.
// - The large chip (YAFFS2, booted with --nand-chip large): half the
//   partition written in 1,000 files; a mount from the checkpoint, a scan
//   with block summaries and one without, and the first two against the
//   scan without summaries.
#include "../common/bench_module.h"

#include "err.h"
#include "mtd.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"
#include "../../fs/yaffs/yaffs_guts.h"
#include "../../fs/yaffs/yaffs_nand.h"

using namespace quarn;

namespace {

constexpr int FILES_LARGE = 1000;
constexpr u32 WRITE_PIECE = 4096;

alignas(4) u8 piece[WRITE_PIECE];

void set_up(yaffs_dev *dev, mtd_device *mtd)
{
	memset(dev, 0, sizeof(*dev));
	dev->name = mtd->name;
	dev->mtd = mtd;
	bool v2 = mtd->writesize >= 2048;
	dev->yaffs2_mode = v2;
	dev->chunk_total_bytes = v2 ? mtd->writesize : 512;
	dev->chunks_per_block = v2 ? static_cast<int>(mtd->erasesize / mtd->writesize) : 32;
	int blocks = static_cast<int>(mtd->size / (v2 ? mtd->erasesize : 16384));
	dev->first_block = 0;
	dev->last_block = blocks - 1;
	dev->reserved_blocks = 5;
	dev->cache_count = 10;
	dev->tags_9bytes = 1;
	dev->xattr_enabled = 1;
	dev->empty_lost_found = 1;
	dev->refresh_period = 500;
	dev->use_driver_ecc = 1;
	yaffs_mtd_install(dev);
}

unsigned long timed_mount(yaffs_dev *dev)
{
	unsigned long start = quarn_icount();
	int ok = yaffs_guts_initialise(dev);
	unsigned long spent = quarn_icount() - start;
	bench_check(ok == YAFFS_OK, "the mount succeeds", YAFFS_OK, ok);
	return spent;
}

// What an unmount does before its teardown: every file flushed, the
// directories written, the checkpoint saved where the device keeps one.
void unmount(yaffs_dev *dev)
{
	for (auto &bucket : dev->object_buckets) {
		list_link *pos;
		list_for_each(pos, &bucket.list) {
			yaffs_object *obj = list_entry(pos, yaffs_object, hash_link);
			if (obj->dirty && !obj->fake)
				yaffs_file_flush_object(obj, 0, 0, 0);
		}
	}
	yaffs_dirty_dirs_update(dev);
	yaffs_cache_flush_all(dev, 1);
	yaffs_checkpt_save(dev);
	yaffs_deinitialise(dev);
}

// Files of bytes each in the root: the number of blocks that hold data.
int write_files(yaffs_dev *dev, int files, s64 bytes)
{
	for (u32 i = 0; i < WRITE_PIECE; i++)
		piece[i] = static_cast<u8>(i * 7 + (i >> 9));
	char name[16];
	for (int f = 0; f < files; f++) {
		snprintf(name, sizeof(name), "f%d", f);
		yaffs_object *obj = yaffs_create_file(yaffs_root_dir(dev), name, 0100644, 0, 0);
		if (!obj)
			return -1;
		for (s64 at = 0; at < bytes; at += WRITE_PIECE) {
			int n = static_cast<int>(bytes - at < WRITE_PIECE ? bytes - at : WRITE_PIECE);
			if (yaffs_file_write_data(obj, piece, at, n, 0) != n)
				return -1;
		}
		yaffs_file_flush_object(obj, 0, 0, 1);
	}
	int written = 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		int state = yaffs_get_block_info(dev, b)->block_state;
		if (state != YAFFS_BLOCK_STATE_EMPTY && state != YAFFS_BLOCK_STATE_DEAD)
			written++;
	}
	return written;
}

yaffs_dev dev;

void board_chip(mtd_device *mtd)
{
	set_up(&dev, mtd);
	unsigned long erased = timed_mount(&dev);
	int blocks = dev.int_last_block - dev.int_first_block + 1;
	printk("yaffs1 mount of the erased board partition: %lu instructions per block\n", erased / blocks);
	// A quarter of the partition in files of 64 KiB.
	int written = write_files(&dev, blocks / 16, 65536);
	bench_check(written > 0, "the files are written", 1, written);
	unmount(&dev);
	set_up(&dev, mtd);
	unsigned long used = timed_mount(&dev);
	printk("yaffs1 mount of the board partition: %lu instructions per written block\n",
	       used / static_cast<unsigned long>(written > 0 ? written : 1));
	yaffs_deinitialise(&dev);
}

void large_chip(mtd_device *mtd)
{
	set_up(&dev, mtd);
	timed_mount(&dev);
	int blocks = dev.int_last_block - dev.int_first_block + 1;
	s64 bytes = static_cast<s64>(blocks) * mtd->erasesize / 2 / FILES_LARGE;
	bytes &= ~static_cast<s64>(WRITE_PIECE - 1);
	int written = write_files(&dev, FILES_LARGE, bytes);
	bench_check(written > blocks / 3, "half the partition is written", blocks / 2, written);
	unmount(&dev);

	set_up(&dev, mtd);
	unsigned long checkpointed = timed_mount(&dev);
	bench_check(dev.is_checkpointed, "the mount restores the checkpoint", 1, dev.is_checkpointed);
	yaffs_deinitialise(&dev);

	set_up(&dev, mtd);
	dev.no_checkpoint_read = 1;
	unsigned long summaries = timed_mount(&dev);
	bench_check(!dev.is_checkpointed, "the mount scans", 0, dev.is_checkpointed);
	yaffs_deinitialise(&dev);

	set_up(&dev, mtd);
	dev.no_checkpoint_read = 1;
	dev.summary_off = 1;
	unsigned long plain = timed_mount(&dev);
	yaffs_deinitialise(&dev);

	printk("yaffs2 mount of the half-full large chip from its checkpoint: %lu instructions\n", checkpointed);
	printk("yaffs2 scan of the half-full large chip with summaries: %lu instructions\n", summaries);
	printk("yaffs2 scan of the half-full large chip without summaries: %lu instructions\n", plain);
	printk("yaffs2 checkpoint mount against a scan: %lu percent\n", checkpointed * 100 / plain);
	printk("yaffs2 scan with summaries against one without: %lu percent\n", summaries * 100 / plain);
}

void run()
{
	mtd_device *mtd = get_mtd_device_nm("rootfs_onboard");
	if (IS_ERR_OR_NULL(mtd)) {
		bench_check(false, "rootfs_onboard is there", 0, 1);
		return;
	}
	if (mtd->writesize >= 2048)
		large_chip(mtd);
	else
		board_chip(mtd);
	put_mtd_device(mtd);
}

}  // namespace

BENCH_MODULE("yaffs_mount_bench", run);

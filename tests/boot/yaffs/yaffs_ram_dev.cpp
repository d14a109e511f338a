// The YAFFS device on a RAM chip (yaffs_ram_dev.h).
#include "yaffs_ram_dev.h"

#include "slab.h"
#include "string.h"

#include "../../../fs/yaffs/yaffs_nand.h"

namespace quarn {

namespace {

constexpr nand_oob_layout board_layout()
{
	nand_oob_layout l = {};
	constexpr u32 ecc[] = {8, 9, 10, 13, 14, 15};
	// The nine free bytes are 4 + 2 + 2 + 1. Byte 4 is listed last, after 0-3, 6-7 and 11-12, and
	// byte 5 is in neither list.
	l.ecc_byte_count = 6;
	for (u32 i = 0; i < 6; i++)
		l.ecc_positions[i] = ecc[i];
	l.free_regions[0] = {0, 4};
	l.free_regions[1] = {6, 2};
	l.free_regions[2] = {11, 2};
	l.free_regions[3] = {4, 1};
	l.available = 9;
	return l;
}

// Everything a mount flushes before it saves a checkpoint: the data and
// headers of changed objects, the deferred directory headers, the cache.
void flush_all(yaffs_dev *dev)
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
}

}  // namespace

constinit const nand_oob_layout yaffs_board_oob_layout = board_layout();

yaffs_ram_dev *yaffs_ram_dev_create(const yaffs_ram_config *c)
{
	auto *rd = static_cast<yaffs_ram_dev *>(kzalloc(sizeof(yaffs_ram_dev), GFP_KERNEL));
	if (!rd)
		return nullptr;
	bool v2 = c->yaffs_version == 2;
	// Version 1 ignores the configured geometry: 512-byte pages, 32 to a block, so erasesize is
	// 16384.
	u32 page = v2 ? c->page_size : 512;
	u32 pages_per_block = v2 ? c->pages_per_block : 32;
	ram_mtd_config mc = {};
	mc.name = "yaffs_ram";
	// Widened before the multiplication, so that a large chip's size does not wrap at 32 bits.
	mc.size = static_cast<u64>(page) * pages_per_block * c->blocks;
	mc.erasesize = page * pages_per_block;
	mc.writesize = page;
	mc.oobsize = c->oob_size;
	mc.ecc_strength = 1;
	mc.ecc_step_size = 256;
	mc.layout = c->layout;
	mc.seed = c->seed;
	rd->chip = ram_mtd_create(&mc);
	if (!rd->chip) {
		kfree(rd);
		return nullptr;
	}

	yaffs_dev *dev = &rd->dev;
	dev->name = mc.name;
	dev->mtd = &rd->chip->mtd;
	dev->yaffs2_mode = v2;
	dev->chunk_total_bytes = page;
	dev->chunks_per_block = static_cast<int>(pages_per_block);
	dev->first_block = 0;
	// Inclusive: 64 blocks with device_blocks 0 give 63. A smaller device_blocks leaves the chip's
	// tail outside the device.
	dev->last_block = static_cast<int>(c->device_blocks ? c->device_blocks : c->blocks) - 1;
	dev->reserved_blocks = c->reserved_blocks ? c->reserved_blocks : 5;
	// Zero asks for the default of 10, so a negative count is how a caller gets no cache.
	dev->cache_count = c->cache_count < 0 ? 0 : c->cache_count ? c->cache_count : 10;
	dev->inband_tags = c->inband_tags;
	dev->tags_9bytes = 1;
	dev->tags_ecc_off = c->tags_ecc_off;
	dev->xattr_enabled = 1;
	dev->defer_dir_updates = c->defer_dir_updates;
	dev->narrow_tnodes = c->narrow_tnodes;
	dev->empty_lost_found = 1;
	dev->refresh_period = c->refresh_period;
	dev->use_driver_ecc = 1;
	dev->summary_off = c->summary_off;
	dev->lazy_loading_off = c->lazy_loading_off;
	dev->read_only = c->read_only;
	// Done for no_mount too, so that yaffs_ram_dev_mount can follow later.
	yaffs_mtd_install(dev);
	if (c->no_mount)
		return rd;
	// A failed mount frees the chip as well; a caller that needs the device after such a failure
	// sets no_mount and mounts it itself.
	if (yaffs_guts_initialise(dev) != YAFFS_OK) {
		yaffs_ram_dev_destroy(rd);
		return nullptr;
	}
	return rd;
}

int yaffs_ram_dev_mount(yaffs_ram_dev *rd) { return yaffs_guts_initialise(&rd->dev); }

// The result is the checkpoint's: the device is torn down even when saving failed. The chip stays,
// ready for another mount.
int yaffs_ram_dev_unmount(yaffs_ram_dev *rd)
{
	yaffs_dev *dev = &rd->dev;
	if (!dev->mounted)
		return YAFFS_FAIL;
	flush_all(dev);
	int checkpointed = yaffs_checkpt_save(dev);
	yaffs_deinitialise(dev);
	return checkpointed;
}

// Nothing is flushed and no checkpoint is saved, so the next mount finds only what had already
// reached the chip.
void yaffs_ram_dev_power_cut(yaffs_ram_dev *rd) { yaffs_deinitialise(&rd->dev); }

void yaffs_ram_dev_destroy(yaffs_ram_dev *rd)
{
	if (!rd)
		return;
	// Before the chip goes, since dev->mtd points into it. Unflushed changes are dropped.
	yaffs_deinitialise(&rd->dev);
	ram_mtd_destroy(rd->chip);
	kfree(rd);
}

}  // namespace quarn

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

// What the core needs before any chunk is read or written, as a mount of
// an empty flash leaves it.
bool bring_up(yaffs_dev *dev)
{
	if (yaffs_ll_init(dev) != YAFFS_OK || yaffs_geometry_derive(dev) != YAFFS_OK)
		return false;
	dev->mounted = 1;
	dev->buffered_block = -1;
	dev->gc_prioritised_pending = 1;
	dev->alloc_block = -1;
	INIT_LIST_HEAD(&dev->dirty_dirs);
	INIT_LIST_HEAD(&dev->device_link);
	if (dev->yaffs2_mode)
		dev->header_file_size = 1;
	if (yaffs_temp_buffers_init(dev) != YAFFS_OK || yaffs_cache_init(dev) != YAFFS_OK)
		return false;
	dev->gc_cleanup = static_cast<u32 *>(kmalloc(sizeof(u32) * static_cast<size_t>(dev->chunks_per_block), GFP_KERNEL));
	if (!dev->gc_cleanup || yaffs_block_tables_init(dev) != YAFFS_OK || yaffs_allocator_setup(dev) != YAFFS_OK)
		return false;
	yaffs_buckets_init(dev);
	if (yaffs_special_dirs_create(dev) != YAFFS_OK)
		return false;
	dev->seq_number = dev->yaffs2_mode ? YAFFS_LOWEST_SEQUENCE_NUMBER : 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		yaffs_block_state state;
		u32 seq;
		yaffs_nand_query_block(dev, b, &state, &seq);
		bi->block_state = state;
		if (state == YAFFS_BLOCK_STATE_EMPTY) {
			dev->n_erased_blocks++;
			dev->n_free_chunks += dev->chunks_per_block;
		} else if (state != YAFFS_BLOCK_STATE_DEAD) {
			return false;  // written flash needs a mount scan
		}
	}
	return true;
}

}  // namespace

constinit const nand_oob_layout yaffs_board_oob_layout = board_layout();

yaffs_ram_dev *yaffs_ram_dev_create(const yaffs_ram_config *c)
{
	auto *rd = static_cast<yaffs_ram_dev *>(kzalloc(sizeof(yaffs_ram_dev), GFP_KERNEL));
	if (!rd)
		return nullptr;
	bool v2 = c->yaffs_version == 2;
	u32 page = v2 ? c->page_size : 512;
	u32 pages_per_block = v2 ? c->pages_per_block : 32;
	ram_mtd_config mc = {};
	mc.name = "yaffs_ram";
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
	dev->last_block = static_cast<int>(c->device_blocks ? c->device_blocks : c->blocks) - 1;
	dev->reserved_blocks = c->reserved_blocks ? c->reserved_blocks : 5;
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
	yaffs_mtd_install(dev);
	if (!bring_up(dev)) {
		yaffs_ram_dev_destroy(rd);
		return nullptr;
	}
	return rd;
}

void yaffs_ram_dev_destroy(yaffs_ram_dev *rd)
{
	if (!rd)
		return;
	yaffs_dev *dev = &rd->dev;
	yaffs_block_tables_deinit(dev);
	yaffs_allocator_teardown(dev);
	yaffs_cache_deinit(dev);
	kfree(dev->gc_cleanup);
	yaffs_temp_buffers_deinit(dev);
	ram_mtd_destroy(rd->chip);
	kfree(rd);
}

}  // namespace quarn

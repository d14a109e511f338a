// A YAFFS device on the RAM test chip (tests/boot/mtd/ram_mtd.h), for host
// tests and benchmark modules: the chip, the device record with its
// parameters set as the mount sets them, mounted and unmounted again as
// the file system's mount does it.
#pragma once

#include "../../../fs/yaffs/yaffs_guts.h"
#include "../mtd/ram_mtd.h"

namespace quarn {

struct yaffs_ram_config {
	int yaffs_version;	  // 1: 512-byte chunks, 32 a block; 2: a chunk per page
	u32 page_size;		  // ignored for YAFFS1 (512)
	u32 oob_size;
	u32 pages_per_block;	  // ignored for YAFFS1 (32)
	u32 blocks;
	// Blocks the device claims (0: the chip's); those beyond the chip read
	// as bad, for figures of large trees that need no flash behind them.
	u32 device_blocks;
	const nand_oob_layout *layout;	// null: the chip's default for its OOB size
	int inband_tags;
	int tags_ecc_off;
	int cache_count;	  // -1: none; 0: the mount's 10
	int reserved_blocks;	  // 0: the mount's 5
	int defer_dir_updates;
	int narrow_tnodes;
	int refresh_period;	  // 0: none (the mount uses 500)
	int summary_off;
	int lazy_loading_off;
	int read_only;
	bool no_mount;		  // set the device up, leave the mount to the test
	u32 seed;
};

struct yaffs_ram_dev {
	ram_mtd *chip;
	yaffs_dev dev;
};

// The chip and the device, mounted on the erased chip (the device
// initialisation with its scan), or null when memory or the geometry fails.
yaffs_ram_dev *yaffs_ram_dev_create(const yaffs_ram_config *config);
void yaffs_ram_dev_destroy(yaffs_ram_dev *rd);

// A mount of what the chip holds (OK or FAIL); an unmount as the file
// system's own does it (everything flushed, a checkpoint saved: whether one
// was); and the end of a mount without either, as a power cut leaves it.
int yaffs_ram_dev_mount(yaffs_ram_dev *rd);
int yaffs_ram_dev_unmount(yaffs_ram_dev *rd);
void yaffs_ram_dev_power_cut(yaffs_ram_dev *rd);

// The RB532's NAND layout: 6 ECC bytes, 9 free bytes for 9-byte YAFFS1 tags.
extern const nand_oob_layout yaffs_board_oob_layout;

}  // namespace quarn

// The RAM disk of a test kernel: its set-up from the kernel words
// "ramtest.*" (see ramdisk.h), added at the late boot level.
#include "ramdisk.h"

#include "errno.h"
#include "init.h"
#include "moduleparam.h"
#include "printk.h"
#include "string.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ramtest."

namespace ramtest {

namespace {

// These starting values win over the defaults in ramtest_config, because the init function copies
// each one into the config; a default changed only there has no effect on this disk.
unsigned int sectors = 2048;
unsigned int max_hw_sectors = BLK_DEF_MAX_SECTORS;
unsigned int max_segments = BLK_MAX_SEGMENTS;
unsigned int max_segment_size = BLK_MAX_SEGMENT_SIZE;
unsigned int logical_block_size = 512;
unsigned int cache = 0;
unsigned int major = 240;
char name[DISK_NAME_LEN] = "ramtest";
// Room for 15 characters and the terminator; the longest mode, "removable", takes 9.
char mode[16] = "request";
unsigned int depth = 64;

// Mode 0444 makes the parameters read-only: they are used once, when the disk is created.
module_param(sectors, uint, 0444);
module_param(max_hw_sectors, uint, 0444);
module_param(max_segments, uint, 0444);
module_param(max_segment_size, uint, 0444);
module_param(logical_block_size, uint, 0444);
module_param(cache, uint, 0444);
module_param(major, uint, 0444);
module_param_string(name, name, sizeof(name), 0444);
module_param_string(mode, mode, sizeof(mode), 0444);
module_param(depth, uint, 0444);

// Null until create succeeds; the short reset and make_bio below pass it on unchecked, so they
// need a successful set-up.
ramtest_disk *boot_disk;

int ramtest_boot_init()
{
	ramtest_config config;
	if (!strcmp(mode, "mq")) {
		config.mq = true;
	} else if (!strcmp(mode, "removable")) {
		config.removable = true;
	} else if (!strcmp(mode, "scsi")) {
		config.scsi = true;
	} else if (strcmp(mode, "request")) {
		// Reached when strcmp is nonzero for "request" too; returning here leaves no major
		// registered. "request" itself sets no flag.
		printk(KERN_ERR "ramtest: no mode %s\n", mode);
		return -EINVAL;
	}
	register_blkdev(major, "ramtest");
	config.depth = depth;
	config.sectors = sectors;
	config.max_hw_sectors = max_hw_sectors;
	config.max_segments = max_segments;
	config.max_segment_size = max_segment_size;
	config.logical_block_size = logical_block_size;
	config.cache = cache;
	config.major = major;
	config.name = name;
	boot_disk = create(config);
	// A null from create carries no cause, so each failure reads as -ENOMEM.
	return boot_disk ? 0 : -ENOMEM;
}

}  // namespace

late_initcall(ramtest_boot_init);

ramtest_disk *disk() { return boot_disk; }
void reset() { reset(boot_disk); }
bio *make_bio(sector_t sector, unsigned int bytes, int rw, bio_end_io_t end_io)
{
	return make_bio(boot_disk, sector, bytes, rw, end_io);
}

}  // namespace ramtest

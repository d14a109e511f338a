// Two small RAM disks of a test kernel that only name the flash for YAFFS
// mounts, whose minor number is the MTD device number: "flashname0"
// (240:0) stands for mtd0 and "flashname1" (241:1) for mtd1.
#include "ramdisk.h"

#include "errno.h"
#include "init.h"

namespace ramtest {

namespace {

int flash_names_init()
{
	for (unsigned int n = 0; n < 2; n++) {
		register_blkdev(240 + n, "flashname");
		ramtest_config config;
		config.sectors = 64;
		config.major = 240 + n;
		config.first_minor = n;
		config.name = n ? "flashname1" : "flashname0";
		if (!create(config))
			return -ENOMEM;
	}
	return 0;
}

}  // namespace

late_initcall(flash_names_init);

}  // namespace ramtest

// The registry of block majors, the device-number map and the extended
// numbers of partitions beyond a disk's minor range.
#include "../fs/host_first.h"

#include "errno.h"
#include "fake_disk_env.h"
#include "fakes.h"
#include "genhd.h"

using namespace quarn;

namespace {

// The registry, the map and the extended ids are globals shared by the tests here, so a test must
// give back each number it takes; the next one counts on finding 254 or id 0 free.
class BlockNumbers : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The map is set up once per process. A failed ASSERT leaves SetUp before the flag is set,
		// so the next test tries again.
		static bool map_ready;
		if (!map_ready) {
			ASSERT_EQ(blk_devt_map_init(), 0);
			map_ready = true;
		}
		fakes::clear_kernel_log();
		fake_disk::module_requests().clear();
	}
	// A disk of 16 minors at (major, 0) with its range registered.
	gendisk *registered_disk(unsigned int major)
	{
		// The caller must unregister the region and then delete the disk. The operations table is
		// static, so it outlives the disk.
		auto *disk = new gendisk{};
		static const blkdev_ops_table ops = {};
		disk->fops = &ops;
		disk->minors = 16;
		disk->major = static_cast<int>(major);
		disk_to_dev(disk)->devt = MKDEV(major, 0);
		disk_register_region(disk);
		return disk;
	}
	std::string devices_lines(int slot)
	{
		std::string text;
		blk_proc_devices_show_slot(reinterpret_cast<seq_file *>(&text), slot);
		return text;
	}
};

TEST_F(BlockNumbers, DynamicMajorsComeFromTheTopAndFixedOnesOnce)
{
	// Major 0 asks for a dynamic number, which is the result; a fixed major gives 0 on success.
	EXPECT_EQ(register_blkdev(0, "first"), 254);
	EXPECT_EQ(register_blkdev(0, "second"), 253);
	EXPECT_EQ(register_blkdev(31, "mtdblock"), 0);
	EXPECT_EQ(register_blkdev(31, "again"), -EBUSY);
	EXPECT_NE(fakes::kernel_log().find("register_blkdev: cannot get major 31 for again\n"), std::string::npos)
		<< fakes::kernel_log();
	EXPECT_EQ(devices_lines(31), " 31 mtdblock\n");
	EXPECT_EQ(devices_lines(254), "254 first\n");
	// Slots run from 0 to 254, so 255 is past the table and lists nothing.
	EXPECT_EQ(devices_lines(255), "");

	// A name that does not match leaves the entry.
	unregister_blkdev(31, "again");
	EXPECT_EQ(devices_lines(31), " 31 mtdblock\n");
	unregister_blkdev(31, "mtdblock");
	unregister_blkdev(254, "first");
	unregister_blkdev(253, "second");
	EXPECT_EQ(devices_lines(31), "");
	EXPECT_EQ(register_blkdev(0, "third"), 254) << "a freed slot is taken again";
	unregister_blkdev(254, "third");
}

TEST_F(BlockNumbers, MajorsSharingASlotAreListedTogether)
{
	// 259 and 4 share slot 4 of the 255.
	EXPECT_EQ(register_blkdev(4, "four"), 0);
	EXPECT_EQ(register_blkdev(259, "blkext"), 0);
	EXPECT_EQ(devices_lines(4), "  4 four\n259 blkext\n");
	// A dynamic major skips the taken slot.
	EXPECT_EQ(register_blkdev(0, "dyn"), 254);
	unregister_blkdev(254, "dyn");
	unregister_blkdev(4, "four");
	EXPECT_EQ(devices_lines(4), "259 blkext\n");
	unregister_blkdev(259, "blkext");
}

TEST_F(BlockNumbers, PartitionsBeyondTheMinorsTakeExtendedNumbers)
{
	gendisk *disk = registered_disk(240);
	disk_partition inside = {}, beyond = {}, next = {};
	// The disk has 16 minors, 0 to 15, so 15 is the last that fits and 16 the first that needs an
	// extended number.
	inside.partno = 15;
	beyond.partno = 16;
	next.partno = 17;
	for (disk_partition *p : {&inside, &beyond, &next})
		p->part_dev.parent = disk_to_dev(disk);
	quarn::dev_t devt;
	ASSERT_EQ(disk_alloc_devt(&inside, &devt), 0);
	EXPECT_EQ(devt, MKDEV(240, 15));
	ASSERT_EQ(disk_alloc_devt(&beyond, &devt), 0);
	EXPECT_EQ(devt, MKDEV(BLOCK_EXT_MAJOR, 0));
	quarn::dev_t devt2;
	ASSERT_EQ(disk_alloc_devt(&next, &devt2), 0);
	EXPECT_EQ(devt2, MKDEV(BLOCK_EXT_MAJOR, 1));

	int partno = -1;
	EXPECT_EQ(get_gendisk(MKDEV(BLOCK_EXT_MAJOR, 1), &partno), disk);
	// The map returns the partition's own number, 17, not the extended id 1.
	EXPECT_EQ(partno, 17);
	EXPECT_EQ(get_gendisk(MKDEV(BLOCK_EXT_MAJOR, 2), &partno), nullptr) << "an id nobody has";

	// A freed id is the lowest free one again; numbers in the disk's range give nothing back.
	disk_free_devt(devt);
	disk_free_devt(MKDEV(240, 15));
	// Id 0 is free again while 1 is still held, so the search restarts from the bottom rather than
	// going on to 2.
	ASSERT_EQ(disk_alloc_devt(&beyond, &devt), 0);
	EXPECT_EQ(devt, MKDEV(BLOCK_EXT_MAJOR, 0));
	disk_free_devt(devt);
	disk_free_devt(devt2);
	disk_unregister_region(disk);
	delete disk;
}

TEST_F(BlockNumbers, LookupsFindTheDiskOfARangeOrAskForItsModule)
{
	gendisk *disk = registered_disk(241);
	int partno = -1;
	EXPECT_EQ(get_gendisk(MKDEV(241, 3), &partno), disk);
	EXPECT_EQ(partno, 3) << "the offset in the disk's range";
	EXPECT_TRUE(fake_disk::module_requests().empty());

	EXPECT_EQ(get_gendisk(MKDEV(241, 16), &partno), nullptr) << "beyond the 16 minors";
	ASSERT_EQ(fake_disk::module_requests().size(), 2u);
	// A miss asks first for a module for the exact minor, then for one for the major; the fake
	// loads nothing, so both requests are made and the lookup ends in null.
	EXPECT_EQ(fake_disk::module_requests()[0], "block-major-241-16");
	EXPECT_EQ(fake_disk::module_requests()[1], "block-major-241");

	disk_unregister_region(disk);
	fake_disk::module_requests().clear();
	EXPECT_EQ(get_gendisk(MKDEV(241, 3), &partno), nullptr) << "the range is gone";
	EXPECT_EQ(fake_disk::module_requests().size(), 2u);
	delete disk;
}

}  // namespace

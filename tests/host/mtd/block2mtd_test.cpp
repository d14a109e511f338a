// block2mtd on the host: a disk of the test's own as an MTD device, and
// what a registration that fails part-way through its "mtdparts=" list
// leaves behind.
#include "../fs/host_first.h"

#include "mtd_fixture.h"

#include "block_dev.h"
#include "err.h"
#include "genhd.h"
#include "kdev.h"
#include "pagemap.h"

namespace quarn {

int block2mtd_setup(const char *value);

// The one disk, /dev/disk0, of 1 MiB.
namespace {
bdev_cache disk0;
int disk0_opens;
}  // namespace

bdev_cache *blkdev_get_by_path(const char *path, fmode_t, void *)
{
	if (strcmp(path, "/dev/disk0"))
		return ERR_PTR<bdev_cache>(-ENOENT);
	disk0_opens++;
	return &disk0;
}
bdev_cache *blkdev_get_by_dev(dev_t, fmode_t, void *) { return ERR_PTR<bdev_cache>(-ENODEV); }
void blkdev_put(bdev_cache *, fmode_t) { disk0_opens--; }
dev_t name_to_dev_t(const char *) { return 0; }
void wait_for_device_probe() {}
void msleep(unsigned int) {}
unsigned long invalidate_mapping_pages(address_space *, unsigned long, unsigned long) { return 0; }
int sync_blockdev(bdev_cache *) { return 0; }

// The device's page cache: no test here reads, writes or erases.
page *read_cache_page(address_space *, unsigned long, page_filler_fn, void *)
{
	ADD_FAILURE() << "a page read";
	return ERR_PTR<page>(-EIO);
}
void __lock_page(page *) { ADD_FAILURE() << "a page locked"; }
void unlock_page(page *) { ADD_FAILURE() << "a page unlocked"; }
void put_page(page *) { ADD_FAILURE() << "a page put"; }
int set_page_dirty(page *)
{
	ADD_FAILURE() << "a page dirtied";
	return 0;
}
void balance_dirty_pages_ratelimited(address_space *) {}

}  // namespace quarn

namespace mtdtest {
namespace {

class Block2mtd : public MtdTest {
protected:
	void SetUp() override
	{
		MtdTest::SetUp();
		register_cmdline_parser();
		disk0 = {};
		disk0.bd_devt = MKDEV(240, 0);
		disk0.bd_inode.size = 1 << 20;
		disk0_opens = 0;
	}
	void TearDown() override
	{
		mtdparts_forget(nullptr, nullptr);
		MtdTest::TearDown();
	}
};

TEST_F(Block2mtd, AListThatFailsPartWayLeavesNoPartition)
{
	// Every allocation in turn fails, until the device and its three
	// partitions are registered.
	long failing = 0;
	for (;; failing++) {
		ASSERT_LT(failing, 100);
		mtdparts_forget("ram0:256k(a),256k(b),-(c)", nullptr);
		fakes::clear_kernel_log();
		fakes::fail_allocations_after(failing);
		block2mtd_setup("/dev/disk0,64KiB,ram0");
		fakes::fail_allocations_after(-1);
		if (log_has("block2mtd: mtd0: [ram0] erase_size = 64KiB [65536]\n"))
			break;
		std::string left;
		for (auto &d : fake_mtd::devices())
			left += d.first + " ";
		ASSERT_EQ(left, "") << "allocation " << failing << " failed";
		EXPECT_EQ(disk0_opens, 0) << "allocation " << failing << " failed";
	}
	EXPECT_EQ(fake_mtd::read_attribute("mtd0", "name"), "a\n");
	EXPECT_EQ(fake_mtd::read_attribute("mtd2", "name"), "c\n");
	mtd_table_lock();
	masters.push_back(mtdpart_get_master(__mtd_next_device(0)));
	mtd_table_unlock();
}

}  // namespace
}  // namespace mtdtest

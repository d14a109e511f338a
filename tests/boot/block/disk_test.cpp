// Disks beside the RAM disk of the test kernel: the attribute files of a
// disk, the lookup of a number by name, the partition cursor in both
// directions with and without empty partitions, extended numbers beyond
// the minor range, the read-only flags, the listing after a failed root
// mount, the block-device records of its partitions, and what deleting a
// disk leaves.
#include "block_test.h"

#include "block_dev.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "kdev.h"
#include "mutex.h"
#include "vsprintf.h"

namespace blocktest {

namespace {

// The partition numbers the cursor visits, as text ("4 3 2 1").
void expect_walk(gendisk *disk, unsigned int flags, const char *visits, const char *name)
{
	char text[64] = "";
	disk_part_cursor cursor;
	disk_part_iter_init(&cursor, disk, flags);
	while (disk_partition *part = disk_part_iter_next(&cursor)) {
		size_t len = strlen(text);
		snprintf(text + len, sizeof(text) - len, len ? " %d" : "%d", part->partno);
	}
	disk_part_iter_exit(&cursor);
	expect_text(text, visits, name);
}

// Block-device records of the second disk: partition opens, exclusive
// claims, soft block sizes, freezing with nothing mounted, holder links
// and a capacity change.
void test_records(ramtest::ramtest_disk *rd)
{
	bdev_cache *whole = rd->whole;
	int whole_opens = whole->bd_open_count;
	bdev_cache *a = blkdev_get_by_dev(MKDEV(241, 1), FMODE_READ, nullptr);
	bdev_cache *b = blkdev_get_by_dev(MKDEV(241, 1), FMODE_READ, nullptr);
	if (IS_ERR(a) || IS_ERR(b)) {
		check(false, "records: partition 1 opens", 0, IS_ERR(a) ? PTR_ERR(a) : PTR_ERR(b));
		return;
	}
	check(a == b && a->bd_whole == whole, "records: one record per partition, on the whole disk's", 0, 0);
	expect(a->bd_open_count, 2, "records: two opens of the partition");
	expect(whole->bd_partition_opens, 1u, "records: the whole disk opened once for them");
	expect(whole->bd_open_count, whole_opens + 1, "records: one more open of the whole disk");
	blkdev_put(b, FMODE_READ);
	blkdev_put(a, FMODE_READ);
	expect(whole->bd_partition_opens, 0u, "records: closed with the partition's last close");
	expect(whole->bd_open_count, whole_opens, "records: the whole disk's own open remains");

	// Claims: holder A on partition 1 marks the whole disk; B may claim
	// partition 2 but not the whole disk; A may claim partition 1 again.
	static char holder_a, holder_b;
	constexpr u32 EXCL_READ = FMODE_READ | FMODE_EXCL;
	bdev_cache *p1 = blkdev_get_by_dev(MKDEV(241, 1), EXCL_READ, &holder_a);
	check(!IS_ERR(p1), "claims: A claims partition 1", 0, IS_ERR(p1) ? PTR_ERR(p1) : 0);
	if (IS_ERR(p1))
		return;
	check(p1->bd_owner == &holder_a && whole->bd_owner && whole->bd_owner != &holder_a,
	      "claims: the partition is A's, the whole disk is marked", 0, 0);
	bdev_cache *p2 = blkdev_get_by_dev(MKDEV(241, 2), EXCL_READ, &holder_b);
	check(!IS_ERR(p2), "claims: B claims partition 2", 0, IS_ERR(p2) ? PTR_ERR(p2) : 0);
	bdev_cache *w = blkdev_get_by_dev(MKDEV(241, 0), EXCL_READ, &holder_b);
	expect(IS_ERR(w) ? PTR_ERR(w) : 0, -EBUSY, "claims: B cannot claim the whole disk");
	if (!IS_ERR(w))
		blkdev_put(w, EXCL_READ);
	bdev_cache *again = blkdev_get_by_dev(MKDEV(241, 1), EXCL_READ, &holder_a);
	check(again == p1, "claims: A claims partition 1 again", 0, IS_ERR(again) ? PTR_ERR(again) : 0);
	expect(p1->bd_owner_count, 2, "claims: counted twice");
	if (!IS_ERR(again))
		blkdev_put(again, EXCL_READ);
	if (!IS_ERR(p2))
		blkdev_put(p2, EXCL_READ);
	blkdev_put(p1, EXCL_READ);
	check(whole->bd_owner == nullptr && whole->bd_owner_count == 0, "claims: all released", 0, whole->bd_owner_count);

	// Soft block sizes: the lowest set bit of the size, 512 to 4096.
	bdev_cache *p4 = blkdev_get_by_dev(MKDEV(241, 4), FMODE_READ, nullptr);
	if (IS_ERR(p4)) {
		check(false, "sizes: partition 4 opens", 0, PTR_ERR(p4));
		return;
	}
	static const struct {
		loff_t size;
		u32 block;
	} sizes[] = {{3 * 512, 512}, {3 * 1024, 1024}, {5 * 8192, 4096}, {100 * 512, 2048}};
	for (auto &c : sizes) {
		bd_set_size(p4, c.size);
		expect(p4->bd_block_bytes, c.block, "sizes: the soft block size of a size");
	}
	expect(p4->bd_device_inode->blkbits, 11u, "sizes: and its bits");
	expect(set_blocksize(p4, 2048), 0, "sizes: the current size");
	expect(set_blocksize(p4, 3000), -EINVAL, "sizes: no power of two");
	rd->q->limits.logical_block_size = 2048;
	expect(set_blocksize(p4, 1024), -EINVAL, "sizes: below the logical block size");
	rd->q->limits.logical_block_size = 512;
	expect(set_blocksize(p4, 1024), 0, "sizes: 1024");
	expect(p4->bd_device_inode->blkbits, 10u, "sizes: 1024's bits");

	// Freezing a device with nothing mounted nests and gives no superblock.
	expect(thaw_bdev(p4, nullptr), 0, "freeze: thawing what is not frozen");
	check(freeze_bdev(p4) == nullptr && freeze_bdev(p4) == nullptr, "freeze: nothing mounted, twice", 0, 0);
	expect(p4->bd_freeze_count, 2, "freeze: nested");
	thaw_bdev(p4, nullptr);
	thaw_bdev(p4, nullptr);
	expect(p4->bd_freeze_count, 0, "freeze: thawed");

	// Holder links: made once for two links, gone after two unlinks.
	gendisk *holder = ramtest::disk()->disk;
	char buf[32];
	expect(bd_link_disk_holder(p4, holder), 0, "holders: linked");
	expect(bd_link_disk_holder(p4, holder), 0, "holders: linked again");
	expect_file("block/ramtest/slaves/rtx4/partition", "4\n", "holders: the holder's slave link");
	expect_file("block/rtx/rtx4/holders/ramtest/range", "16\n", "holders: the partition's holder link");
	bd_unlink_disk_holder(p4, holder);
	expect_file("block/ramtest/slaves/rtx4/partition", "4\n", "holders: kept after one unlink");
	bd_unlink_disk_holder(p4, holder);
	check(read_sysfs("block/ramtest/slaves/rtx4/partition", buf, sizeof(buf)) < 0 &&
		      read_sysfs("block/rtx/rtx4/holders/ramtest/range", buf, sizeof(buf)) < 0,
	      "holders: both links gone after the second", 0, 0);
	blkdev_put(p4, FMODE_READ);

	// A capacity change reaches the open whole disk.
	unsigned int mark = log_mark();
	set_capacity(rd->disk, 4096);
	expect(revalidate_disk(rd->disk), 0, "capacity: revalidated");
	check(log_has("rtx: detected capacity change from 1048576 to 2097152\n", mark), "capacity: reported", 0, 0);
	expect(whole->bd_device_inode->size, 2097152, "capacity: the device's size");
	set_capacity(rd->disk, 2048);
	revalidate_disk(rd->disk);
	expect(whole->bd_device_inode->size, 1048576, "capacity: back");
}

}  // namespace

void test_disks()
{
	expect(blk_lookup_devt("ramtest", 3), MKDEV(240, 3), "lookup: a number inside the range without its partition");
	expect(blk_lookup_devt("ramtest", 0), MKDEV(240, 0), "lookup: the whole disk");
	expect(blk_lookup_devt("nodisk", 0), 0u, "lookup: no such disk");

	ramtest::ramtest_config config;
	config.major = 241;
	config.name = "rtx";
	config.flags = GENHD_FL_EXT_DEVT;
	ramtest::ramtest_disk *rd = ramtest::create(config);
	if (!rd || !rd->whole) {
		check(false, "disks: a second disk", 1, 0);
		return;
	}
	gendisk *disk = rd->disk;
	expect_file("block/rtx/range", "16\n", "attributes: range");
	expect_file("block/rtx/ext_range", "256\n", "attributes: ext_range with extended numbers");
	expect_file("block/rtx/removable", "0\n", "attributes: removable");
	expect_file("block/rtx/ro", "0\n", "attributes: ro");
	expect_file("block/rtx/size", "2048\n", "attributes: size in sectors");
	expect_file("block/rtx/alignment_offset", "0\n", "attributes: alignment_offset");
	expect_file("block/rtx/discard_alignment", "0\n", "attributes: discard_alignment");
	expect_file("block/rtx/capability", "50\n", "attributes: capability (up, extended numbers)");
	expect_file("block/rtx/inflight", "       0        0\n", "attributes: inflight");
	expect_file("block/rtx/dev", "241:0\n", "attributes: dev");

	// Partitions 1-4 inside the range and 16 beyond it, as the partition command adds them.
	mutex_lock(&rd->whole->bd_mutex);
	bool added = true;
	for (int n = 1; n <= 4; n++)
		added &= !IS_ERR_OR_NULL(partition_add(disk, n, static_cast<sector_t>(n) * 100, 100, 0, nullptr));
	disk_partition *ext = partition_add(disk, 16, 1000, 100, 0, nullptr);
	mutex_unlock(&rd->whole->bd_mutex);
	check(added && !IS_ERR_OR_NULL(ext), "partitions: added", 1, 0);
	if (IS_ERR_OR_NULL(ext)) {
		ramtest::destroy(rd);
		return;
	}
	u32 ext_devt = part_to_dev(ext)->devt;
	expect(MAJOR(ext_devt), 259u, "partitions: number 16 takes an extended number");
	expect(blk_lookup_devt("rtx", 16), ext_devt, "lookup: a partition beyond the range by name");
	expect(blk_lookup_devt("rtx", 2), MKDEV(241, 2), "lookup: a partition inside the range");
	char devt_text[24];
	snprintf(devt_text, sizeof(devt_text), "259:%u\n", MINOR(ext_devt));
	expect_file("block/rtx/rtx16/dev", devt_text, "partitions: the extended number in sysfs");
	int partno = -1;
	gendisk *found = get_gendisk(ext_devt, &partno);
	check(found == disk && partno == 16, "partitions: the extended number finds the disk", 0, partno);
	if (found)
		put_disk(found);

	expect_walk(disk, 0, "1 2 3 4 16", "cursor: forward");
	expect_walk(disk, ITER_WITH_WHOLE, "0 1 2 3 4 16", "cursor: with the whole disk");
	expect_walk(disk, ITER_BACKWARD | ITER_WITH_EMPTY, "16 4 3 2 1", "cursor: backward with empty ones, not 0");
	disk_partition *p3 = disk_get_part(disk, 3);
	p3->nr_sects = 0;
	expect_walk(disk, 0, "1 2 4 16", "cursor: an empty partition is skipped");
	expect_walk(disk, ITER_WITH_EMPTY, "1 2 3 4 16", "cursor: and visited with empty ones");
	p3->nr_sects = 100;
	put_device(part_to_dev(p3));
	check(disk_get_part(disk, 17) == nullptr && disk_get_part(disk, -1) == nullptr, "cursor: numbers outside the table",
	      0, 0);

	// The listing after a failed root mount: numbers of two bytes in hex, others with a colon.
	unsigned int mark = log_mark();
	blk_log_partition_list();
	check(log_has("f100            1024 rtx  (driver?)\n", mark), "listing: the disk", 0, 0);
	check(log_has("  f101              50 rtx1 \n", mark), "listing: a partition", 0, 0);
	char line[64];
	snprintf(line, sizeof(line), "  103:%05x         50 rtx16 \n", MINOR(ext_devt));
	check(log_has(line, mark), "listing: an extended number", 0, 0);

	set_disk_ro(disk, 1);
	expect_file("block/rtx/ro", "1\n", "read-only: the disk");
	expect_file("block/rtx/rtx3/ro", "1\n", "read-only: its partitions");
	expect(bdev_read_only(rd->whole), 1, "read-only: the whole disk's device");
	set_disk_ro(disk, 0);
	expect_file("block/rtx/rtx16/ro", "0\n", "read-only: cleared again");

	test_records(rd);

	ramtest::destroy(rd);
	check(read_sysfs("block/rtx/range", line, sizeof(line)) < 0, "deleted: no directory left", 0, 0);
	expect(blk_lookup_devt("rtx", 0), 0u, "deleted: no number by name");
	partno = -1;
	found = get_gendisk(ext_devt, &partno);
	check(found == nullptr, "deleted: the extended number is free", 0, partno);
	if (found)
		put_disk(found);
}

}  // namespace blocktest

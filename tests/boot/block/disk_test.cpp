// Disks beside the RAM disk of the test kernel: the attribute files of a
// disk, the lookup of a number by name, the partition cursor in both
// directions with and without empty partitions, extended numbers beyond
// the minor range, the read-only flags, the listing after a failed root
// mount, and what deleting a disk leaves.
#include "block_test.h"

#include "block_dev.h"
#include "err.h"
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

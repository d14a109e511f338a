// What the disks show outside sysfs: /proc/partitions, /proc/diskstats,
// and the list of every disk and partition logged when the root file
// system cannot be mounted.
#include "blkdev_queue.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "init.h"
#include "jiffies.h"
#include "printk.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The disks of the class "block", walked with a class iterator that lives
// in the sequence file between start and stop.
void *disk_seq_start(seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<class_dev_iter *>(kmalloc(sizeof(class_dev_iter), GFP_KERNEL));
	if (!iter)
		return ERR_PTR(-ENOMEM);
	// Stored before the walk, so that disk_seq_stop can free the iterator even when the position
	// lies past the last disk and null is returned.
	m->private_data = iter;
	class_dev_iter_init(iter, &block_device_class, nullptr, &disk_device_type);
	loff_t skip = *pos;
	device *dev;
	// The position is the index of the disk. For 2 the loop fetches three devices, with skip at 2,
	// 1 and 0, and returns the third.
	do {
		dev = class_dev_iter_next(iter);
		if (!dev)
			return nullptr;
	} while (skip--);
	return dev_to_disk(dev);
}

void *disk_seq_next(seq_file *m, void *, loff_t *pos)
{
	// The iterator itself remembers the place, so the current element is not needed. The position
	// is still advanced, even at the end, because a later disk_seq_start counts from it.
	++*pos;
	device *dev = class_dev_iter_next(static_cast<class_dev_iter *>(m->private_data));
	return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seq_stop(seq_file *m, void *)
{
	auto *iter = static_cast<class_dev_iter *>(m->private_data);
	// Forgotten here, so that a later start that fails does not release it again.
	if (iter) {
		class_dev_iter_exit(iter);
		kfree(iter);
		m->private_data = nullptr;
	}
}

// Disks /proc/partitions and the boot listing leave out.
bool disk_hidden(const gendisk *disk)
{
	// Left out are disks without capacity, removable disks that can have no partitions, and disks
	// that ask to be suppressed.
	return !get_capacity(disk) || (!disk_max_parts(disk) && (disk->flags & GENHD_FL_REMOVABLE)) ||
	       (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO);
}

void *partitions_seq_start(seq_file *m, loff_t *pos)
{
	void *p = disk_seq_start(m, pos);
	// The heading is printed only at position 0, so a read resumed further on does not repeat it.
	// Without a first disk there is no heading either.
	if (!IS_ERR_OR_NULL(p) && !*pos)
		seq_puts(m, "major minor  #blocks  name\n\n");
	return p;
}

int partitions_seq_show(seq_file *m, void *v)
{
	auto *disk = static_cast<gendisk *>(v);
	if (disk_hidden(disk))
		return 0;
	disk_part_cursor cursor;
	disk_part_iter_init(&cursor, disk, ITER_WITH_WHOLE);
	char name[DISK_NAME_LEN];
	while (disk_partition *part = disk_part_iter_next(&cursor)) {
		u32 devt = part_to_dev(part)->devt;
		// Sectors of 512 bytes are halved into blocks of 1024: 2048 sectors print as 1024, and an
		// odd last sector is dropped.
		seq_printf(m, "%4d  %7d %10llu %s\n", MAJOR(devt), MINOR(devt),
			   static_cast<unsigned long long>(part->nr_sects) >> 1, disk_part_name(disk, part->partno, name));
	}
	disk_part_iter_exit(&cursor);
	return 0;
}

const seq_iter_ops partitions_seq_ops = {
	.start = partitions_seq_start,
	.stop = disk_seq_stop,
	.next = disk_seq_next,
	.show = partitions_seq_show,
};

int diskstats_seq_show(seq_file *m, void *v)
{
	auto *disk = static_cast<gendisk *>(v);
	disk_part_cursor cursor;
	// There is no disk_hidden test here, so disks that /proc/partitions leaves out still reach
	// this walk.
	disk_part_iter_init(&cursor, disk, ITER_WITH_EMPTY_WHOLE);
	char name[DISK_NAME_LEN];
	while (disk_partition *part = disk_part_iter_next(&cursor)) {
		// Brings the time counters up to the present, so that requests still in flight are counted
		// in the last two columns.
		part_round_stats(0, part);
		const disk_io_stats &s = part->dkstats;
		u32 devt = part_to_dev(part)->devt;
		// Readers parse these columns by position, so their order is fixed: four figures for reads
		// (index 0), four for writes (index 1), then requests in flight, busy time and weighted
		// queue time. Times are in milliseconds.
		seq_printf(m, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(devt), MINOR(devt),
			   disk_part_name(disk, part->partno, name), s.ios[0], s.merges[0], s.sectors[0],
			   jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1], s.sectors[1], jiffies_to_msecs(s.ticks[1]),
			   static_cast<unsigned int>(part_in_flight(part)), jiffies_to_msecs(s.io_ticks),
			   jiffies_to_msecs(s.time_in_queue));
	}
	disk_part_iter_exit(&cursor);
	return 0;
}

// disk_seq_stop must stay paired with disk_seq_start, since it frees the iterator that start
// allocates.
const seq_iter_ops diskstats_seq_ops = {
	.start = disk_seq_start,
	.stop = disk_seq_stop,
	.next = disk_seq_next,
	.show = diskstats_seq_show,
};

// Each open gets its own sequence file, so concurrent readers do not share an iterator.
int partitions_open(inode_cache *, filp *file) { return seq_open(file, &partitions_seq_ops); }
int diskstats_open(inode_cache *, filp *file) { return seq_open(file, &diskstats_seq_ops); }

const file_ops partitions_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = partitions_open,
	.release = seq_release,
};

const file_ops diskstats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = diskstats_open,
	.release = seq_release,
};

}  // namespace

void blk_log_partition_list()
{
	// Before the class is registered there is no disk to list.
	if (!block_device_class.p)
		return;
	// The walk begins and ends within this call, so the iterator can live on the stack and no
	// allocation can fail.
	class_dev_iter iter;
	class_dev_iter_init(&iter, &block_device_class, nullptr, &disk_device_type);
	while (device *dev = class_dev_iter_next(&iter)) {
		gendisk *disk = dev_to_disk(dev);
		// Narrower than disk_hidden: a removable disk with capacity is listed even if it can have
		// no partitions.
		if (!get_capacity(disk) || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
			continue;
		disk_part_cursor cursor;
		disk_part_iter_init(&cursor, disk, ITER_WITH_WHOLE);
		char name[DISK_NAME_LEN];
		char devt_text[16];
		while (disk_partition *part = disk_part_iter_next(&cursor)) {
			u32 devt = part_to_dev(part)->devt;
			// Both forms fill nine columns. Major 8, minor 1 gives "0801" padded with spaces,
			// while major 259, minor 0 gives "103:00000".
			if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
				char number[8];
				snprintf(number, sizeof(number), "%02x%02x", MAJOR(devt), MINOR(devt));
				snprintf(devt_text, sizeof(devt_text), "%-9s", number);
			} else {
				snprintf(devt_text, sizeof(devt_text), "%03x:%05x", MAJOR(devt), MINOR(devt));
			}
			// The line is left open here, and one of the branches below ends it. Partitions are
			// indented by two spaces; the whole disk also names its driver.
			printk("%s%s %10llu %s %s", part->partno ? "  " : "", devt_text,
			       static_cast<unsigned long long>(part->nr_sects) >> 1, disk_part_name(disk, part->partno, name),
			       part->info ? part->info->uuid : "");
			if (part->partno) {
				printk("\n");
			} else if (dev->parent && dev->parent->driver) {
				printk(" driver: %s\n", dev->parent->driver->name);
			} else {
				printk(" (driver?)\n");
			}
		}
		disk_part_iter_exit(&cursor);
	}
	class_dev_iter_exit(&iter);
}

int genhd_proc_init()
{
	proc_create_data("diskstats", 0, nullptr, &diskstats_fops, nullptr);
	proc_create_data("partitions", 0, nullptr, &partitions_fops, nullptr);
	return 0;
}

device_initcall(genhd_proc_init);

}  // namespace quarn

// Partitions: their records and devices (class "block", type "partition")
// with their attribute files, the names of disks and partitions, and the
// re-reading of a disk's partition table with its checks against the end
// of the disk. The parsers are in partitions/.
#include "blkdev_queue.h"
#include "block_dev.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "jiffies.h"
#include "pagemap.h"
#include "pagevec.h"
#include "partitions/check.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

bool name_ends_in_digit(const char *name)
{
	size_t len = strlen(name);
	return len && name[len - 1] >= '0' && name[len - 1] <= '9';
}

// ---- The partition's attribute files ----------------------------------------------

disk_partition *attr_part(device *dev) { return dev_to_part(dev); }

long part_partition_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%d\n", attr_part(dev)->partno); }
long part_start_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(attr_part(dev)->start_sect));
}
long part_size_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(attr_part(dev)->nr_sects));
}
long part_ro_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%d\n", attr_part(dev)->policy ? 1 : 0); }
long part_alignment_offset_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(attr_part(dev)->alignment_offset));
}
long part_discard_alignment_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%u\n", attr_part(dev)->discard_alignment);
}
long part_stat_show(device *dev, device_attr *, char *buf) { return part_stat_format(attr_part(dev), buf); }
long part_inflight_show(device *dev, device_attr *, char *buf)
{
	disk_partition *p = attr_part(dev);
	return sprintf(buf, "%8u %8u\n", atomic_read(&p->in_flight[0]), atomic_read(&p->in_flight[1]));
}
long whole_disk_show(device *, device_attr *, char *) { return 0; }

device_attr part_attrs[] = {
	{{"partition", 0444}, part_partition_show, nullptr},
	{{"start", 0444}, part_start_show, nullptr},
	{{"size", 0444}, part_size_show, nullptr},
	{{"ro", 0444}, part_ro_show, nullptr},
	{{"alignment_offset", 0444}, part_alignment_offset_show, nullptr},
	{{"discard_alignment", 0444}, part_discard_alignment_show, nullptr},
	{{"stat", 0444}, part_stat_show, nullptr},
	{{"inflight", 0444}, part_inflight_show, nullptr},
};
sysfs_attr *part_attr_list[] = {
	&part_attrs[0].attr, &part_attrs[1].attr, &part_attrs[2].attr, &part_attrs[3].attr,
	&part_attrs[4].attr, &part_attrs[5].attr, &part_attrs[6].attr, &part_attrs[7].attr,
	nullptr,
};
const sysfs_attr_group part_attr_group = {nullptr, nullptr, part_attr_list, nullptr};
const sysfs_attr_group *part_attr_groups[] = {&part_attr_group, nullptr};
const device_attr whole_disk_attr = {{"whole_disk", 0444}, whole_disk_show, nullptr};

// The last device reference: the number, the identity and the record go.
void partition_release(device *dev)
{
	disk_partition *part = dev_to_part(dev);
	disk_free_devt(dev->devt);
	kfree(part->info);
	kfree(part);
}

void partition_free_rcu(rcu_head *head)
{
	disk_partition *part = container_of(head, &disk_partition::rcu);
	part->start_sect = 0;
	part->nr_sects = 0;
	memset(&part->dkstats, 0, sizeof(part->dkstats));
	put_device(part_to_dev(part));
}

// Drops every partition; -EBUSY while one of them is open.
int partitions_drop_all(gendisk *disk, bdev_cache *bdev)
{
	if (bdev->bd_partition_opens)
		return -EBUSY;
	int res = invalidate_partition(disk, 0);
	if (res)
		return res;
	disk_part_cursor cursor;
	disk_part_iter_init(&cursor, disk, ITER_WITH_EMPTY);
	while (disk_partition *part = disk_part_iter_next(&cursor))
		partition_delete(disk, part->partno);
	disk_part_iter_exit(&cursor);
	return 0;
}

// After a warning about the disk's end: unlock the native capacity once
// when the driver can, finishing the warning's line either way.
bool disk_unlock_capacity(gendisk *disk)
{
	const blkdev_ops_table *ops = disk->fops;
	if (ops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
		printk("enabling native capacity\n");
		ops->unlock_native_capacity(disk);
		disk->flags |= GENHD_FL_NATIVE_CAPACITY;
		return true;
	}
	printk("truncated\n");
	return false;
}

}  // namespace

const device_kind partition_device_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = partition_release,
	.pm = nullptr,
};

long part_stat_format(disk_partition *p, char *buf)
{
	part_round_stats(0, p);
	const disk_io_stats &s = p->dkstats;
	return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", s.ios[0], s.merges[0],
		       static_cast<unsigned long long>(s.sectors[0]), jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1],
		       static_cast<unsigned long long>(s.sectors[1]), jiffies_to_msecs(s.ticks[1]),
		       static_cast<unsigned int>(part_in_flight(p)), jiffies_to_msecs(s.io_ticks),
		       jiffies_to_msecs(s.time_in_queue));
}

char *disk_part_name(gendisk *disk, int partno, char *buf)
{
	if (!partno)
		snprintf(buf, DISK_NAME_LEN, "%s", disk->disk_name);
	else if (name_ends_in_digit(disk->disk_name))
		snprintf(buf, DISK_NAME_LEN, "%sp%d", disk->disk_name, partno);
	else
		snprintf(buf, DISK_NAME_LEN, "%s%d", disk->disk_name, partno);
	return buf;
}

const char *bdevname(bdev_cache *bdev, char *buf)
{
	if (!bdev->bd_gendisk)
		return __bdevname(bdev->bd_devt, buf);
	return disk_part_name(bdev->bd_gendisk, bdev->bd_partition ? bdev->bd_partition->partno : 0, buf);
}

const char *__bdevname(dev_t devt, char *buf)
{
	snprintf(buf, DISK_NAME_LEN, "unknown-block(%u,%u)", MAJOR(devt), MINOR(devt));
	return buf;
}

u8 *read_dev_sector(bdev_cache *bdev, sector_t n, page **handle)
{
	address_space *mapping = bdev->bd_device_inode->mapping;
	page *pg = read_mapping_page(mapping, n >> (PAGE_SHIFT - SECTOR_SHIFT), nullptr);
	if (!IS_ERR(pg)) {
		if (!page_flag_test(pg, PG_error)) {
			*handle = pg;
			return static_cast<u8 *>(page_address(pg)) + ((n & ((1u << (PAGE_SHIFT - SECTOR_SHIFT)) - 1)) << SECTOR_SHIFT);
		}
		put_page(pg);
	}
	*handle = nullptr;
	return nullptr;
}

disk_partition *partition_add(gendisk *disk, int partno, sector_t start, sector_t len, int flags,
			      const partition_identity *info)
{
	int err = disk_grow_part_table(disk, partno);
	if (err)
		return static_cast<disk_partition *>(ERR_PTR(err));
	disk_part_table *table = disk->part_tbl;
	if (table->part[partno])
		return static_cast<disk_partition *>(ERR_PTR(-EBUSY));
	auto *p = static_cast<disk_partition *>(kzalloc(sizeof(disk_partition), GFP_KERNEL));
	if (!p)
		return static_cast<disk_partition *>(ERR_PTR(-EBUSY));

	p->start_sect = start;
	if (blkdev_queue *q = disk->queue) {
		const queue_limit_set &lim = q->limits;
		unsigned int g = lim.physical_block_size > lim.io_min ? lim.physical_block_size : lim.io_min;
		if (g >= SECTOR_SIZE)
			p->alignment_offset =
				(g + lim.alignment_offset - (start % (g >> SECTOR_SHIFT)) * SECTOR_SIZE) % g;
		unsigned int gs = lim.discard_granularity >> SECTOR_SHIFT;
		if (lim.max_discard_sectors && gs)
			p->discard_alignment =
				((gs + (lim.discard_alignment >> SECTOR_SHIFT) - start % gs) % gs) << SECTOR_SHIFT;
	}
	p->nr_sects = len;
	p->partno = partno;
	p->policy = disk->part0.policy;
	if (info) {
		p->info = static_cast<partition_identity *>(kmemdup(info, sizeof(*info), GFP_KERNEL));
		if (!p->info) {
			kfree(p);
			return static_cast<disk_partition *>(ERR_PTR(-ENOMEM));
		}
	}

	device *ddev = disk_to_dev(disk);
	device *pdev = part_to_dev(p);
	device_initialize(pdev);
	pdev->cls = &block_device_class;
	pdev->kind = &partition_device_type;
	pdev->parent = ddev;
	if (name_ends_in_digit(dev_name(ddev)))
		dev_set_name(pdev, "%sp%d", dev_name(ddev), partno);
	else
		dev_set_name(pdev, "%s%d", dev_name(ddev), partno);

	dev_t devt;
	err = disk_alloc_devt(p, &devt);
	if (err) {
		// Nothing refers to the device yet: its name goes with the last put,
		// which must not give a number back.
		pdev->devt = 0;
		put_device(pdev);
		return static_cast<disk_partition *>(ERR_PTR(err));
	}
	pdev->devt = devt;

	kobject_suppress_events(&pdev->kobj, true);
	err = device_add(pdev);
	if (err) {
		put_device(pdev);
		return static_cast<disk_partition *>(ERR_PTR(err));
	}
	p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!p->holder_dir) {
		err = -ENOMEM;
		goto out_del;
	}
	kobject_suppress_events(&pdev->kobj, false);
	if (flags & ADDPART_FLAG_WHOLEDISK) {
		err = device_create_file(pdev, &whole_disk_attr);
		if (err)
			goto out_del;
	}

	atomic_set(&p->ref, 1);
	table->part[partno] = p;
	// While the disk is being added its partitions are announced after it.
	if (!(ddev->kobj.state & KOBJ_EVENTS_SUPPRESSED))
		kobject_uevent(&pdev->kobj, KOBJ_ADD);
	return p;

out_del:
	kobject_put(p->holder_dir);
	device_del(pdev);
	put_device(pdev);
	return static_cast<disk_partition *>(ERR_PTR(err));
}

void partition_delete(gendisk *disk, int partno)
{
	disk_part_table *table = disk->part_tbl;
	if (partno >= table->len || partno < 0)
		return;
	disk_partition *part = table->part[partno];
	if (!part)
		return;
	table->part[partno] = nullptr;
	table->last_lookup = nullptr;
	kobject_put(part->holder_dir);
	part->holder_dir = nullptr;
	device_del(part_to_dev(part));
	if (atomic_dec_and_test(&part->ref))
		partition_free_after_grace(part);
}

void partition_free_after_grace(disk_partition *part) { call_rcu(&part->rcu, partition_free_rcu); }

int partitions_rescan(gendisk *disk, bdev_cache *bdev)
{
rescan:
	int res = partitions_drop_all(disk, bdev);
	if (res)
		return res;
	if (disk->fops->revalidate_disk)
		disk->fops->revalidate_disk(disk);
	check_disk_size_change(disk, bdev);
	bdev->bd_needs_rescan = 0;
	if (!get_capacity(disk))
		return 0;
	partition_scan_state *state = partition_scan(bdev);
	if (!state)
		return 0;
	if (IS_ERR(state)) {
		if (PTR_ERR(state) == -ENOSPC) {
			printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
			if (disk_unlock_capacity(disk))
				goto rescan;
		}
		return -EIO;
	}
	if (state->access_beyond_eod) {
		printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
		if (disk_unlock_capacity(disk)) {
			partition_scan_free(state);
			goto rescan;
		}
	}

	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

	// One growth for the highest number found, rather than one per partition.
	int highest = state->limit - 1;
	while (highest > 0 && !state->parts[highest].size)
		highest--;
	disk_grow_part_table(disk, highest);

	for (int p = 1; p < state->limit; p++) {
		partition_scan_entry *e = &state->parts[p];
		sector_t size = e->size;
		if (!size)
			continue;
		sector_t from = e->from;
		u64 capacity = get_capacity(disk);
		if (from >= capacity) {
			printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
			       static_cast<unsigned long long>(from));
			if (disk_unlock_capacity(disk)) {
				partition_scan_free(state);
				goto rescan;
			}
			continue;
		}
		// In 64 bits: a start and size near 2^32 must not wrap past the check.
		if (static_cast<u64>(from) + size > capacity) {
			printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
			       static_cast<unsigned long long>(size));
			if (disk_unlock_capacity(disk)) {
				partition_scan_free(state);
				goto rescan;
			}
			size = static_cast<sector_t>(capacity - from);
		}
		disk_partition *part = partition_add(disk, p, from, size, e->flags, e->has_info ? &e->info : nullptr);
		if (IS_ERR(part))
			printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
	}
	partition_scan_free(state);
	return 0;
}

int partitions_invalidate(gendisk *disk, bdev_cache *bdev)
{
	if (!bdev->bd_needs_rescan)
		return 0;
	int res = partitions_drop_all(disk, bdev);
	if (res)
		return res;
	set_capacity(disk, 0);
	check_disk_size_change(disk, bdev);
	bdev->bd_needs_rescan = 0;
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	return 0;
}

}  // namespace quarn

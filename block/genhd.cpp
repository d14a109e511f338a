// Disks: allocation, registration (the disk device in the class "block",
// its link in /sys/block, the queue's backing device and sysfs
// directory), removal and the last reference, the partition table with
// its sector lookup, the disk's attribute files, and the names of disks
// and partitions.
#include "genhd.h"

#include "blkdev_queue.h"
#include "elevator.h"
#include "errno.h"
#include "init.h"
#include "jiffies.h"
#include "kdev.h"
#include "module.h"
#include "printk.h"
#include "random.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

device_class block_device_class = {.name = "block"};

namespace {

kobject *block_top_dir;

// ---- The partition table --------------------------------------------------------

void part_table_free_rcu(rcu_head *head) { kfree(container_of(head, &disk_part_table::rcu)); }

// Room for partitions 0 to n.
int disk_grow_part_table(gendisk *disk, int n)
{
	int target = n + 1;
	if (target < 0)
		return -EINVAL;
	int max_parts = (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
	if (max_parts && target > max_parts)
		return -EINVAL;
	disk_part_table *old = disk->part_tbl;
	int len = old ? old->len : 0;
	if (target <= len)
		return 0;
	auto *table = static_cast<disk_part_table *>(
		kzalloc(sizeof(disk_part_table) + static_cast<size_t>(target) * sizeof(disk_partition *), GFP_KERNEL));
	if (!table)
		return -ENOMEM;
	table->len = target;
	for (int i = 0; i < len; i++)
		table->part[i] = old->part[i];
	disk->part_tbl = table;
	if (old) {
		old->last_lookup = nullptr;
		call_rcu(&old->rcu, part_table_free_rcu);
	}
	return 0;
}

// ---- The disk's attribute files -------------------------------------------------

gendisk *attr_disk(device *dev) { return dev_to_disk(dev); }

long disk_range_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%d\n", attr_disk(dev)->minors); }
long disk_ext_range_show(device *dev, device_attr *, char *buf)
{
	gendisk *disk = attr_disk(dev);
	return sprintf(buf, "%d\n", (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors);
}
long disk_removable_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%d\n", (attr_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}
long disk_ro_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%d\n", attr_disk(dev)->part0.policy ? 1 : 0);
}
long disk_size_show(device *dev, device_attr *, char *buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(get_capacity(attr_disk(dev))));
}
long disk_alignment_offset_show(device *dev, device_attr *, char *buf)
{
	blkdev_queue *q = attr_disk(dev)->queue;
	return sprintf(buf, "%d\n", !q ? 0 : q->limits.misaligned ? -1 : static_cast<int>(q->limits.alignment_offset));
}
long disk_discard_alignment_show(device *dev, device_attr *, char *buf)
{
	blkdev_queue *q = attr_disk(dev)->queue;
	return sprintf(buf, "%d\n",
		       !q ? 0 : q->limits.discard_misaligned ? -1 : static_cast<int>(q->limits.discard_alignment));
}
long disk_capability_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%x\n", attr_disk(dev)->flags); }
long disk_stat_show(device *dev, device_attr *, char *buf)
{
	disk_partition *p = &attr_disk(dev)->part0;
	part_round_stats(0, p);
	const disk_io_stats &s = p->dkstats;
	return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", s.ios[0], s.merges[0],
		       static_cast<unsigned long long>(s.sectors[0]), jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1],
		       static_cast<unsigned long long>(s.sectors[1]), jiffies_to_msecs(s.ticks[1]),
		       static_cast<unsigned int>(part_in_flight(p)), jiffies_to_msecs(s.io_ticks),
		       jiffies_to_msecs(s.time_in_queue));
}
long disk_inflight_show(device *dev, device_attr *, char *buf)
{
	disk_partition *p = &attr_disk(dev)->part0;
	return sprintf(buf, "%8u %8u\n", atomic_read(&p->in_flight[0]), atomic_read(&p->in_flight[1]));
}

device_attr disk_attrs[] = {
	{{"range", 0444}, disk_range_show, nullptr},
	{{"ext_range", 0444}, disk_ext_range_show, nullptr},
	{{"removable", 0444}, disk_removable_show, nullptr},
	{{"ro", 0444}, disk_ro_show, nullptr},
	{{"size", 0444}, disk_size_show, nullptr},
	{{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr},
	{{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr},
	{{"capability", 0444}, disk_capability_show, nullptr},
	{{"stat", 0444}, disk_stat_show, nullptr},
	{{"inflight", 0444}, disk_inflight_show, nullptr},
};
sysfs_attr *disk_attr_list[] = {
	&disk_attrs[0].attr, &disk_attrs[1].attr, &disk_attrs[2].attr, &disk_attrs[3].attr, &disk_attrs[4].attr,
	&disk_attrs[5].attr, &disk_attrs[6].attr, &disk_attrs[7].attr, &disk_attrs[8].attr, &disk_attrs[9].attr,
	nullptr,
};
const sysfs_attr_group disk_attr_group = {nullptr, nullptr, disk_attr_list, nullptr};
const sysfs_attr_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

char *disk_node_name(device *dev, u16 *mode, u32 *, u32 *)
{
	gendisk *disk = dev_to_disk(dev);
	return disk->devnode ? disk->devnode(disk, mode) : nullptr;
}

// The last reference of the disk.
void gendisk_release(device *dev)
{
	gendisk *disk = dev_to_disk(dev);
	kfree(disk->random);
	kfree(disk->part_tbl);
	kfree(disk->part0.info);
	if (disk->queue)
		blk_put_queue(disk->queue);
	kfree(disk);
}

}  // namespace

const device_kind disk_device_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.uevent = nullptr,
	.devnode = disk_node_name,
	.release = gendisk_release,
	.pm = nullptr,
};

gendisk *alloc_disk_node(int minors, int node)
{
	auto *disk = static_cast<gendisk *>(kzalloc(sizeof(gendisk), GFP_KERNEL));
	if (!disk)
		return nullptr;
	if (disk_grow_part_table(disk, 0)) {
		kfree(disk);
		return nullptr;
	}
	disk->part_tbl->part[0] = &disk->part0;
	disk->part0.nr_sects_seq = 0;
	atomic_set(&disk->part0.ref, 1);
	disk->minors = minors;
	disk->node_id = node;
	disk->random = random_timer_state_alloc();
	device *dev = disk_to_dev(disk);
	dev->cls = &block_device_class;
	dev->kind = &disk_device_type;
	device_initialize(dev);
	return disk;
}

void add_disk(gendisk *disk)
{
	device *dev = disk_to_dev(disk);
	disk->flags |= GENHD_FL_UP;

	// Partition 0 takes the first number of the disk's range.
	if (disk->minors <= 0)
		return;
	u32 devt = MKDEV(static_cast<u32>(disk->major), static_cast<u32>(disk->first_minor));
	dev->devt = devt;
	disk->major = static_cast<int>(MAJOR(devt));
	disk->first_minor = static_cast<int>(MINOR(devt));

	bdi *bdi = &disk->queue->backing_dev_info;
	bdi_register_dev(bdi, devt);

	dev->parent = disk->driverfs_dev;
	dev_set_name(dev, "%s", disk->disk_name);
	kobject_suppress_events(&dev->kobj, true);
	if (!device_add(dev)) {
		if (sysfs_create_link(block_top_dir, &dev->kobj, kobject_name(&dev->kobj))) {
			device_del(dev);
		} else {
			disk->part0.holder_dir = kobject_create_and_add("holders", &dev->kobj);
			disk->slave_dir = kobject_create_and_add("slaves", &dev->kobj);
			kobject_suppress_events(&dev->kobj, false);
			kobject_uevent(&dev->kobj, KOBJ_ADD);
		}
	}

	queue_sysfs_register(disk);
	// The disk holds a reference on its queue until its release.
	blk_get_queue(disk->queue);
	if (bdi->dev)
		sysfs_create_link(&dev->kobj, &bdi->dev->kobj, "bdi");
}

void del_gendisk(gendisk *disk)
{
	device *dev = disk_to_dev(disk);
	set_capacity(disk, 0);
	disk->flags &= ~GENHD_FL_UP;

	sysfs_remove_link(&dev->kobj, "bdi");
	queue_sysfs_unregister(disk);

	disk->part0.stamp = 0;
	memset(&disk->part0.dkstats, 0, sizeof(disk->part0.dkstats));
	kobject_put(disk->part0.holder_dir);
	disk->part0.holder_dir = nullptr;
	kobject_put(disk->slave_dir);
	disk->slave_dir = nullptr;
	dev->parent = nullptr;
	sysfs_remove_link(block_top_dir, kobject_name(&dev->kobj));
	device_del(dev);
}

device *get_disk(gendisk *disk)
{
	if (!disk->fops)
		return nullptr;
	if (!module_get_if_module(disk->fops->owner))
		return nullptr;
	device *dev = get_device(disk_to_dev(disk));
	if (!dev)
		module_put_if_module(disk->fops->owner);
	return dev;
}

void put_disk(gendisk *disk)
{
	if (disk)
		put_device(disk_to_dev(disk));
}

disk_partition *disk_map_sector_rcu(gendisk *disk, sector_t sector)
{
	disk_part_table *table = disk->part_tbl;
	disk_partition *part = table->last_lookup;
	if (part && sector - part->start_sect < part->nr_sects)
		return part;
	for (int i = 1; i < table->len; i++) {
		part = table->part[i];
		if (part && sector - part->start_sect < part->nr_sects) {
			table->last_lookup = part;
			return part;
		}
	}
	return &disk->part0;
}

char *disk_part_name(gendisk *disk, int partno, char *buf)
{
	if (!partno)
		snprintf(buf, DISK_NAME_LEN, "%s", disk->disk_name);
	else if (size_t len = strlen(disk->disk_name); len && disk->disk_name[len - 1] >= '0' && disk->disk_name[len - 1] <= '9')
		snprintf(buf, DISK_NAME_LEN, "%sp%d", disk->disk_name, partno);
	else
		snprintf(buf, DISK_NAME_LEN, "%s%d", disk->disk_name, partno);
	return buf;
}

const char *bdevname(bdev_cache *bdev, char *buf)
{
	return disk_part_name(bdev->bd_gendisk, bdev->bd_partition ? bdev->bd_partition->partno : 0, buf);
}

void add_disk_randomness(gendisk *disk)
{
	if (disk && disk->random)
		random_mix_timer_event(disk->random, 0x100 + MKDEV(static_cast<u32>(disk->major),
								    static_cast<u32>(disk->first_minor)));
}

int genhd_boot_init()
{
	block_device_class.dev_kobj = dev_block_dir;
	int err = class_register(&block_device_class);
	if (err)
		return err;
	blk_core_boot_init();
	block_top_dir = kobject_create_and_add("block", nullptr);
	return 0;
}

subsys_initcall(genhd_boot_init);

}  // namespace quarn

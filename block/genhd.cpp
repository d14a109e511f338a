// Disks: allocation, registration (the disk device in the class "block",
// its link in /sys/block, the queue's backing device and sysfs directory,
// the first scan of its partition table), removal and the last reference,
// the partition table with its walks and sector lookup, the read-only
// flags and the disk's attribute files.
#include "genhd.h"

#include "blkdev_queue.h"
#include "block_dev.h"
#include "disk_events.h"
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

}  // namespace

// Room for partitions 0 to n.
int disk_grow_part_table(gendisk *disk, int n)
{
	int target = n + 1;
	if (target < 0)
		return -EINVAL;
	int max_parts = disk_max_parts(disk);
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

namespace {

// ---- The disk's attribute files -------------------------------------------------

gendisk *attr_disk(device *dev) { return dev_to_disk(dev); }

long disk_range_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%d\n", attr_disk(dev)->minors); }
long disk_ext_range_show(device *dev, device_attr *, char *buf)
{
	gendisk *disk = attr_disk(dev);
	return sprintf(buf, "%d\n", disk_max_parts(disk));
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
long disk_stat_show(device *dev, device_attr *, char *buf) { return part_stat_format(&attr_disk(dev)->part0, buf); }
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
	disk_free_devt(dev->devt);
	disk_release_events(disk);
	kfree(disk->random);
	if (disk->part_tbl)
		call_rcu(&disk->part_tbl->rcu, part_table_free_rcu);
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

	// A disk whose number cannot be had stays unregistered.
	dev_t devt;
	if (disk_alloc_devt(&disk->part0, &devt))
		return;
	dev->devt = devt;
	disk->major = static_cast<int>(MAJOR(devt));
	disk->first_minor = static_cast<int>(MINOR(devt));
	disk_alloc_events(disk);

	bdi *bdi = &disk->queue->backing_dev_info;
	bdi_register_dev(bdi, devt);
	// A disk of extended numbers only has no range of its own.
	if (disk->minors > 0)
		disk_register_region(disk);

	dev->parent = disk->driverfs_dev;
	dev_set_name(dev, "%s", disk->disk_name);
	kobject_suppress_events(&dev->kobj, true);
	if (!device_add(dev)) {
		if (sysfs_create_link(block_top_dir, &dev->kobj, kobject_name(&dev->kobj))) {
			device_del(dev);
		} else {
			disk->part0.holder_dir = kobject_create_and_add("holders", &dev->kobj);
			disk->slave_dir = kobject_create_and_add("slaves", &dev->kobj);
			// Opening the whole disk reads its partition table; the
			// partitions found are announced below, after the disk.
			bdev_cache *bdev;
			if (disk_part_scan_enabled(disk) && get_capacity(disk) && (bdev = bdget_disk(disk, 0))) {
				bdev->bd_needs_rescan = 1;
				if (!blkdev_get(bdev, FMODE_READ, nullptr))
					blkdev_put(bdev, FMODE_READ);
			}
			kobject_suppress_events(&dev->kobj, false);
			kobject_uevent(&dev->kobj, KOBJ_ADD);
			disk_part_cursor cursor;
			disk_part_iter_init(&cursor, disk, 0);
			while (disk_partition *part = disk_part_iter_next(&cursor))
				kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
			disk_part_iter_exit(&cursor);
		}
	}

	queue_sysfs_register(disk);
	// The disk holds a reference on its queue until its release.
	blk_get_queue(disk->queue);
	if (bdi->dev)
		sysfs_create_link(&dev->kobj, &bdi->dev->kobj, "bdi");
	disk_add_events(disk);
}

void del_gendisk(gendisk *disk)
{
	device *dev = disk_to_dev(disk);
	disk_del_events(disk);
	disk_part_cursor cursor;
	disk_part_iter_init(&cursor, disk, ITER_BACKWARD | ITER_WITH_EMPTY);
	while (disk_partition *part = disk_part_iter_next(&cursor)) {
		invalidate_partition(disk, part->partno);
		partition_delete(disk, part->partno);
	}
	disk_part_iter_exit(&cursor);

	invalidate_partition(disk, 0);
	set_capacity(disk, 0);
	disk->flags &= ~GENHD_FL_UP;

	sysfs_remove_link(&dev->kobj, "bdi");
	queue_sysfs_unregister(disk);
	if (dev->devt && disk->minors > 0)
		disk_unregister_region(disk);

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

void disk_put_with_module(gendisk *disk)
{
	module *owner = disk->fops ? disk->fops->owner : nullptr;
	put_disk(disk);
	module_put_if_module(owner);
}

u32 blk_lookup_devt(const char *name, int partno)
{
	u32 devt = 0;
	if (!block_device_class.p)
		return 0;
	class_dev_iter iter;
	class_dev_iter_init(&iter, &block_device_class, nullptr, &disk_device_type);
	while (device *dev = class_dev_iter_next(&iter)) {
		gendisk *disk = dev_to_disk(dev);
		if (strcmp(dev_name(dev), name))
			continue;
		if (partno < disk->minors) {
			// A number inside the disk's range, whether the partition exists or not.
			devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + static_cast<unsigned int>(partno));
			break;
		}
		if (disk_partition *part = disk_get_part(disk, partno)) {
			devt = part_to_dev(part)->devt;
			disk_put_part(part);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return devt;
}

disk_partition *disk_get_part(gendisk *disk, int partno)
{
	if (partno < 0)
		return nullptr;
	rcu_read_lock();
	disk_part_table *table = disk->part_tbl;
	disk_partition *part = partno < table->len ? table->part[partno] : nullptr;
	if (part)
		get_device(part_to_dev(part));
	rcu_read_unlock();
	return part;
}

void disk_part_iter_init(disk_part_cursor *cursor, gendisk *disk, unsigned int flags)
{
	cursor->disk = disk;
	cursor->part = nullptr;
	if (flags & ITER_BACKWARD)
		cursor->idx = disk->part_tbl->len - 1;
	else if (flags & (ITER_WITH_WHOLE | ITER_WITH_EMPTY_WHOLE))
		cursor->idx = 0;
	else
		cursor->idx = 1;
	cursor->flags = flags;
}

disk_partition *disk_part_iter_next(disk_part_cursor *cursor)
{
	disk_put_part(cursor->part);
	cursor->part = nullptr;
	rcu_read_lock();
	disk_part_table *table = cursor->disk->part_tbl;
	int inc, end;
	if (cursor->flags & ITER_BACKWARD) {
		inc = -1;
		end = (cursor->flags & (ITER_WITH_WHOLE | ITER_WITH_EMPTY_WHOLE)) ? -1 : 0;
	} else {
		inc = 1;
		end = table->len;
	}
	for (; cursor->idx != end; cursor->idx += inc) {
		disk_partition *part = table->part[cursor->idx];
		if (!part)
			continue;
		if (!part->nr_sects && !(cursor->flags & ITER_WITH_EMPTY) &&
		    !((cursor->flags & ITER_WITH_EMPTY_WHOLE) && cursor->idx == 0))
			continue;
		get_device(part_to_dev(part));
		cursor->part = part;
		cursor->idx += inc;
		break;
	}
	rcu_read_unlock();
	return cursor->part;
}

void disk_part_iter_exit(disk_part_cursor *cursor)
{
	disk_put_part(cursor->part);
	cursor->part = nullptr;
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

bdev_cache *bdget_disk(gendisk *disk, int partno)
{
	disk_partition *part = disk_get_part(disk, partno);
	if (!part)
		return nullptr;
	bdev_cache *bdev = bdget(part_to_dev(part)->devt);
	disk_put_part(part);
	return bdev;
}

int invalidate_partition(gendisk *disk, int partno)
{
	bdev_cache *bdev = bdget_disk(disk, partno);
	if (!bdev)
		return 0;
	fsync_bdev(bdev);
	int busy = __invalidate_device(bdev, true);
	bdput(bdev);
	return busy;
}

void set_device_ro(bdev_cache *bdev, int flag) { bdev->bd_partition->policy = flag; }

void set_disk_ro(gendisk *disk, int flag)
{
	if (disk->part0.policy != flag) {
		char event[] = "DISK_RO=1";
		event[8] = flag ? '1' : '0';
		char *envp[] = {event, nullptr};
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
		disk->part0.policy = flag;
	}
	disk_part_cursor cursor;
	disk_part_iter_init(&cursor, disk, ITER_WITH_EMPTY);
	while (disk_partition *part = disk_part_iter_next(&cursor))
		part->policy = flag;
	disk_part_iter_exit(&cursor);
}

int bdev_read_only(bdev_cache *bdev)
{
	if (!bdev || !bdev->bd_partition)
		return 0;
	return bdev->bd_partition->policy;
}

const char *block_partition_uuid(device *dev)
{
	if (dev->kind != &partition_device_type)
		return nullptr;
	partition_identity *info = dev_to_part(dev)->info;
	return info ? info->uuid : nullptr;
}

u32 block_partition_devt_at_offset(device *dev, int offset)
{
	disk_partition *part = dev_to_part(dev);
	disk_partition *other = disk_get_part(part_to_disk(part), part->partno + offset);
	if (!other)
		return 0;
	u32 devt = part_to_dev(other)->devt;
	disk_put_part(other);
	return devt;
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
	err = blk_devt_map_init();
	if (err)
		return err;
	blk_core_boot_init();
	register_blkdev(BLOCK_EXT_MAJOR, "blkext");
	block_top_dir = kobject_create_and_add("block", nullptr);
	return 0;
}

subsys_initcall(genhd_boot_init);

}  // namespace quarn

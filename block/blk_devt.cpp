// Block device numbers: the registry of block majors and their names (the
// block lines of /proc/devices), the map from device numbers to disks, and
// the extended numbers (major 259, "blkext") of partitions beyond a disk's
// own minor range.
#include "devt_map.h"
#include "errno.h"
#include "genhd.h"
#include "idr.h"
#include "interrupt.h"
#include "kmod.h"
#include "module.h"
#include "mutex.h"
#include "printk.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

constexpr unsigned int MAJOR_SLOTS = BLKDEV_MAJOR_HASH_SIZE;
// Extended numbers are (259, id) with id 0 to 0xFFFFF.
constexpr int EXT_DEVT_IDS = 1 << MINORBITS;

struct blk_major_entry {
	blk_major_entry *next;
	int major;
	char name[16];
};

// Guards the majors and the device-number map.
DEFINE_MUTEX(blk_registry_mutex);
blk_major_entry *blk_major_table[MAJOR_SLOTS];
devt_map *block_devt_map;

// The partitions of extended numbers by id; taken with softirqs off, since
// completions look partitions up from softirq context.
idr_map ext_devt_ids;
spinlock_t ext_devt_lock;

unsigned int major_slot(unsigned int major) { return major % MAJOR_SLOTS; }

// A number no range covers: ask for the driver's module; the map looks again.
kobject *disk_base_probe(dev_t devt, int *, void *)
{
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		request_module("block-major-%d", MAJOR(devt));
	return nullptr;
}

kobject *disk_region_probe(dev_t, int *, void *data)
{
	return &disk_to_dev(static_cast<gendisk *>(data))->kobj;
}

// Pins the disk while the map's lookup uses it; a disk going away is refused.
int disk_region_lock(dev_t, void *data) { return get_disk(static_cast<gendisk *>(data)) ? 0 : -1; }

}  // namespace

int register_blkdev(unsigned int major, const char *name)
{
	int ret = 0;
	mutex_lock(&blk_registry_mutex);
	if (major == 0) {
		for (unsigned int i = MAJOR_SLOTS - 1; i > 0; i--) {
			if (!blk_major_table[i]) {
				major = i;
				break;
			}
		}
		if (major == 0) {
			printk("register_blkdev: failed to get major for %s\n", name);
			ret = -EBUSY;
			goto out;
		}
		ret = static_cast<int>(major);
	}
	{
		auto *p = static_cast<blk_major_entry *>(kmalloc(sizeof(blk_major_entry), GFP_KERNEL));
		if (!p) {
			ret = -ENOMEM;
			goto out;
		}
		p->next = nullptr;
		p->major = static_cast<int>(major);
		strlcpy(p->name, name, sizeof(p->name));
		blk_major_entry **n = &blk_major_table[major_slot(major)];
		for (; *n; n = &(*n)->next) {
			if ((*n)->major == static_cast<int>(major))
				break;
		}
		if (*n) {
			printk("register_blkdev: cannot get major %d for %s\n", major, name);
			kfree(p);
			ret = -EBUSY;
		} else {
			*n = p;
		}
	}
out:
	mutex_unlock(&blk_registry_mutex);
	return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	mutex_lock(&blk_registry_mutex);
	blk_major_entry **n = &blk_major_table[major_slot(major)];
	for (; *n; n = &(*n)->next) {
		if ((*n)->major == static_cast<int>(major))
			break;
	}
	// A name that does not match leaves the entry alone.
	if (*n && !strcmp((*n)->name, name)) {
		blk_major_entry *p = *n;
		*n = p->next;
		kfree(p);
	}
	mutex_unlock(&blk_registry_mutex);
}

void blk_proc_devices_show_slot(seq_file *m, int slot)
{
	if (slot < 0 || slot >= static_cast<int>(MAJOR_SLOTS))
		return;
	mutex_lock(&blk_registry_mutex);
	for (blk_major_entry *p = blk_major_table[slot]; p; p = p->next)
		seq_printf(m, "%3d %s\n", p->major, p->name);
	mutex_unlock(&blk_registry_mutex);
}

int blk_devt_map_init()
{
	spin_lock_init(&ext_devt_lock);
	idr_init(&ext_devt_ids);
	block_devt_map = devt_map_create(disk_base_probe, &blk_registry_mutex);
	return block_devt_map ? 0 : -ENOMEM;
}

void blk_register_region(dev_t devt, unsigned long range, module *owner, devt_get_fn probe, devt_lock_fn lock,
			 void *data)
{
	devt_map_add_range(block_devt_map, devt, range, owner, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range) { devt_map_remove_range(block_devt_map, devt, range); }

void disk_register_region(gendisk *disk)
{
	blk_register_region(disk_devt(disk), static_cast<unsigned long>(disk->minors), nullptr, disk_region_probe,
			    disk_region_lock, disk);
}

void disk_unregister_region(gendisk *disk)
{
	blk_unregister_region(disk_devt(disk), static_cast<unsigned long>(disk->minors));
}

int disk_alloc_devt(disk_partition *part, dev_t *devt)
{
	gendisk *disk = part_to_disk(part);
	if (part->partno < disk->minors) {
		*devt = MKDEV(static_cast<unsigned int>(disk->major),
			      static_cast<unsigned int>(disk->first_minor + part->partno));
		return 0;
	}
	idr_preload(GFP_KERNEL);
	local_bh_disable();
	int id = idr_alloc(&ext_devt_ids, part, 0, EXT_DEVT_IDS, GFP_NOWAIT);
	local_bh_enable();
	idr_preload_end();
	if (id < 0)
		return id == -ENOSPC ? -EBUSY : id;
	*devt = MKDEV(BLOCK_EXT_MAJOR, static_cast<unsigned int>(id));
	return 0;
}

void disk_free_devt(dev_t devt)
{
	if (devt == 0 || MAJOR(devt) != BLOCK_EXT_MAJOR)
		return;
	local_bh_disable();
	idr_remove(&ext_devt_ids, static_cast<int>(MINOR(devt)));
	local_bh_enable();
}

gendisk *get_gendisk(dev_t devt, int *partno)
{
	if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
		kobject *kobj = devt_map_lookup(block_devt_map, devt, partno);
		return kobj ? dev_to_disk(kobj_to_dev(kobj)) : nullptr;
	}
	gendisk *disk = nullptr;
	local_bh_disable();
	auto *part = static_cast<disk_partition *>(idr_find(&ext_devt_ids, static_cast<int>(MINOR(devt))));
	if (part && get_disk(part_to_disk(part))) {
		*partno = part->partno;
		disk = part_to_disk(part);
	}
	local_bh_enable();
	return disk;
}

}  // namespace quarn

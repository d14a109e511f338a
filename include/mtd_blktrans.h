// MTD devices as disks: a translator (a driver that maps sectors onto
// flash) registers under a block major, and the translation layer gives
// every MTD device the translator attaches to a disk, a request queue and
// a work queue whose worker hands the requests, one translator block at a
// time, to the translator's sector operations.
//
// Lock order: a device's lock, then mtd_table_mutex; the layer's reference
// lock is innermost. add_device and remove_device run with mtd_table_mutex
// held (they are called from the MTD user hooks and from registration).
#pragma once

#include "genhd.h"
#include "list.h"
#include "mtd.h"
#include "mutex.h"
#include "spinlock.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct mtd_blktrans_dev;
struct blkdev_queue;
struct sysfs_attr_group;
struct module;

struct mtd_blktrans_ops_table {
	const char *name;      // disk and work-queue name prefix
	int major;	       // 0 asks for a free one, stored here at registration
	int partition_bits;    // minors per disk as a power of two
	int block_size;	       // bytes per translator block
	int block_shift;       // log2 of block_size, set at registration

	int (*read_sector)(mtd_blktrans_dev *dev, unsigned long block, u8 *buffer);
	int (*write_sector)(mtd_blktrans_dev *dev, unsigned long block, const u8 *buffer);  // none: read-only
	int (*discard)(mtd_blktrans_dev *dev, unsigned long block, unsigned int count);
	void (*background)(mtd_blktrans_dev *dev);
	int (*get_geometry)(mtd_blktrans_dev *dev, hd_geometry *geo);
	int (*flush)(mtd_blktrans_dev *dev);
	int (*open)(mtd_blktrans_dev *dev);
	void (*release)(mtd_blktrans_dev *dev);
	void (*add_device)(mtd_blktrans_ops_table *tr, mtd_device *mtd);
	void (*remove_device)(mtd_blktrans_dev *dev);

	list_link devices;  // sorted by disk_number
	list_link list;	    // in the registered translators
	module *owner;
};

struct mtd_blktrans_dev {
	mtd_blktrans_ops_table *translator;
	list_link list;
	mtd_device *mtd;  // none once the device has been removed
	mutex lock;	  // serialises the translator's operations on this device
	int disk_number;  // -1 asks for the lowest free one
	bool stop_background;
	unsigned long size;  // in translator blocks
	int read_only;
	int open_count;
	int references;	 // creation, an open disk, and every call in progress
	gendisk *disk;
	const sysfs_attr_group *disk_attr_group;
	workqueue *work_queue;
	work_struct work;
	blkdev_queue *queue;
	spinlock_t queue_lock;
	void *driver_private;
	fmode_t open_mode;
};

int register_mtd_blktrans(mtd_blktrans_ops_table *tr);
int deregister_mtd_blktrans(mtd_blktrans_ops_table *tr);
// The translator's add_device fills translator, mtd, disk_number, size,
// read_only (and optionally disk_attr_group) and calls this; caller holds
// mtd_table_mutex. -EBUSY for a number taken or out of range, -ENOMEM.
int add_mtd_blktrans_dev(mtd_blktrans_dev *dev);
int del_mtd_blktrans_dev(mtd_blktrans_dev *dev);
// Whether a translator's background work should stop early.
bool mtd_blktrans_cease_background(mtd_blktrans_dev *dev);

// The disk name of a number under a translator: "%s%d" without
// partitions, else letters after the name ("a" .. "z", "aa" .. "zz");
// false when the number has no such name.
bool mtd_blktrans_disk_name(const mtd_blktrans_ops_table *tr, int number, char *buf, size_t size);

// The mtdblock disks' major.
constexpr int MTD_BLOCK_MAJOR = 31;

}  // namespace quarn

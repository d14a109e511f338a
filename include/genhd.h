// Disks and their partitions, and the block-device records that name
// them: what a block driver describes of each disk it drives, and what
// the block layer reads of it on the way to the disk's queue.
#pragma once

#include "atomic.h"
#include "bio.h"
#include "device.h"
#include "devt_map.h"
#include "kobject.h"
#include "list.h"
#include "mutex.h"
#include "rcupdate.h"
#include "types.h"
#include "vfs.h"

namespace quarn {

struct gendisk;
struct blkdev_queue;
struct module;
struct timer_entropy_state;
struct disk_events_state;

using fmode_t = u32;

// The geometry a driver's getgeo reports (HDIO_GETGEO, 8 bytes).
struct hd_geometry {
	u8 heads;
	u8 sectors;
	u16 cylinders;
	u32 start;
};

// The statistics of a partition, kept by the request code (index 0 read,
// 1 write).
struct disk_io_stats {
	unsigned long sectors[2];
	unsigned long ios[2];
	unsigned long merges[2];
	unsigned long ticks[2];
	unsigned long io_ticks;
	unsigned long time_in_queue;
};

struct partition_identity {
	char uuid[37];
	u8 volname[64];
};

// A partition; partition 0 is the whole disk.
struct disk_partition {
	sector_t start_sect;
	sector_t nr_sects;
	u32 nr_sects_seq;
	sector_t alignment_offset;
	unsigned int discard_alignment;
	device part_dev;		// class "block", type "partition" ("disk" for 0)
	kobject *holder_dir;
	int policy;			// read-only flag
	int partno;
	partition_identity *info;
	unsigned long stamp;		// tick of the last statistics update
	atomic_t in_flight[2];
	disk_io_stats dkstats;
	atomic_t ref;
	rcu_head rcu;
};

inline device *part_to_dev(disk_partition *part) { return &part->part_dev; }
inline disk_partition *dev_to_part(device *dev) { return container_of(dev, &disk_partition::part_dev); }
inline int part_in_flight(disk_partition *part)
{
	return atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]);
}

struct disk_part_table {
	rcu_head rcu;
	int len;
	disk_partition *last_lookup;
	disk_partition *part[];
};

struct blkdev_ops_table {
	int (*open)(bdev_cache *bdev, fmode_t mode);
	void (*release)(gendisk *disk, fmode_t mode);
	int (*rw_page)(bdev_cache *bdev, sector_t sector, page *pg, int rw);
	int (*ioctl)(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
	long (*direct_access)(bdev_cache *bdev, sector_t sector, void **addr, unsigned long *pfn, long size);
	unsigned int (*check_events)(gendisk *disk, unsigned int clearing);
	int (*media_changed)(gendisk *disk);
	void (*unlock_native_capacity)(gendisk *disk);
	int (*revalidate_disk)(gendisk *disk);
	int (*getgeo)(bdev_cache *bdev, hd_geometry *geo);
	void (*swap_slot_free_notify)(bdev_cache *bdev, unsigned long slot);
	module *owner;
};

// gendisk::flags.
constexpr int GENHD_FL_REMOVABLE = 0x1;
constexpr int GENHD_FL_UP = 0x10;
constexpr int GENHD_FL_SUPPRESS_PARTITION_INFO = 0x20;
constexpr int GENHD_FL_EXT_DEVT = 0x40;
constexpr int GENHD_FL_NATIVE_CAPACITY = 0x80;
constexpr int GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100;
constexpr int GENHD_FL_NO_PART_SCAN = 0x200;

constexpr int DISK_NAME_LEN = 32;
constexpr int DISK_MAX_PARTS = 256;

struct gendisk {
	int major;
	int first_minor;
	int minors;			// 1: not partitionable
	char disk_name[DISK_NAME_LEN];
	char *(*devnode)(gendisk *disk, u16 *mode);
	unsigned int events;
	unsigned int async_events;
	disk_part_table *part_tbl;
	disk_partition part0;		// the whole disk; its sectors are the capacity
	const blkdev_ops_table *fops;
	blkdev_queue *queue;
	void *private_data;
	int flags;			// GENHD_FL_*
	device *driverfs_dev;		// the parent device
	kobject *slave_dir;
	timer_entropy_state *random;
	disk_events_state *ev;
	int node_id;
};

inline device *disk_to_dev(gendisk *disk) { return &disk->part0.part_dev; }
inline gendisk *dev_to_disk(device *dev) { return container_of(dev_to_part(dev), &gendisk::part0); }
inline sector_t get_capacity(const gendisk *disk) { return disk->part0.nr_sects; }
inline void set_capacity(gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
inline u32 disk_devt(gendisk *disk) { return disk_to_dev(disk)->devt; }
inline gendisk *part_to_disk(disk_partition *part)
{
	if (!part->partno)
		return container_of(part, &gendisk::part0);
	return dev_to_disk(part->part_dev.parent);
}

extern const device_kind disk_device_type;
extern const device_kind partition_device_type;

// The partition slots of a disk: 256 with extended numbers, else minors.
inline int disk_max_parts(const gendisk *disk)
{
	return (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
// Whether the disk's partition table is read.
inline bool disk_part_scan_enabled(const gendisk *disk)
{
	return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}
inline int get_disk_ro(const gendisk *disk) { return disk->part0.policy; }

// ---- Device numbers (blk_devt.cpp) ------------------------------------------------

constexpr unsigned int BLKDEV_MAJOR_HASH_SIZE = 255;
// The extended numbers of partitions beyond a disk's minor range.
constexpr unsigned int BLOCK_EXT_MAJOR = 259;

// For major 0 the major chosen, else 0; -EBUSY or -ENOMEM.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blk_register_region(dev_t devt, unsigned long range, module *owner, devt_get_fn probe, devt_lock_fn lock,
			 void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
// The disk's own range, registered by add_disk.
void disk_register_region(gendisk *disk);
void disk_unregister_region(gendisk *disk);
// A partition's number: inside the disk's range, else (259, lowest free id).
int disk_alloc_devt(disk_partition *part, dev_t *devt);
void disk_free_devt(dev_t devt);
// The disk of a number with a disk and module reference (dropped with
// disk_put_with_module), and the partition number; null when none.
gendisk *get_gendisk(dev_t devt, int *partno);
int blk_devt_map_init();

// Disks.
gendisk *alloc_disk_node(int minors, int node);
inline gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }
void add_disk(gendisk *disk);
void del_gendisk(gendisk *disk);
device *get_disk(gendisk *disk);
void put_disk(gendisk *disk);
// Drops the references get_gendisk and get_disk took.
void disk_put_with_module(gendisk *disk);
u32 blk_lookup_devt(const char *name, int partno);
// Partition n with a device reference (dropped with disk_put_part), or null.
disk_partition *disk_get_part(gendisk *disk, int partno);
inline void disk_put_part(disk_partition *part)
{
	if (part)
		put_device(part_to_dev(part));
}
disk_partition *disk_map_sector_rcu(gendisk *disk, sector_t sector);
int disk_grow_part_table(gendisk *disk, int n);

// A walk over a disk's partitions; each one returned holds a device
// reference until the next step or the exit.
constexpr unsigned int ITER_BACKWARD = 0x1;
constexpr unsigned int ITER_WITH_EMPTY = 0x2;
constexpr unsigned int ITER_WITH_WHOLE = 0x4;
constexpr unsigned int ITER_WITH_EMPTY_WHOLE = 0x8;
struct disk_part_cursor {
	gendisk *disk;
	disk_partition *part;
	int idx;
	unsigned int flags;
};
void disk_part_iter_init(disk_part_cursor *cursor, gendisk *disk, unsigned int flags);
disk_partition *disk_part_iter_next(disk_part_cursor *cursor);
void disk_part_iter_exit(disk_part_cursor *cursor);

// The block-device record of partition n's number (bdget), or null.
bdev_cache *bdget_disk(gendisk *disk, int partno);
// Writes back and drops the cache of partition n: the busy result.
int invalidate_partition(gendisk *disk, int partno);
void set_device_ro(bdev_cache *bdev, int flag);
void set_disk_ro(gendisk *disk, int flag);
int bdev_read_only(bdev_cache *bdev);

// Disk events (media change and eject requests): blocked while a device
// is being opened, a check asked for at close, pending ones taken.
constexpr unsigned int DISK_EVENT_MEDIA_CHANGE = 0x1;
constexpr unsigned int DISK_EVENT_EJECT_REQUEST = 0x2;
void disk_events_block(gendisk *disk);
void disk_events_unblock(gendisk *disk);
void disk_events_kick(gendisk *disk, unsigned int mask);
unsigned int disk_events_take(gendisk *disk, unsigned int mask);

// ---- Partitions (partition_generic.cpp) --------------------------------------------

constexpr int ADDPART_FLAG_RAID = 0x1;
constexpr int ADDPART_FLAG_WHOLEDISK = 0x2;

disk_partition *partition_add(gendisk *disk, int partno, sector_t start, sector_t len, int flags,
			      const partition_identity *info);
void partition_delete(gendisk *disk, int partno);
// Re-reads the table (the whole disk's bd_mutex held): 0 or an error.
int partitions_rescan(gendisk *disk, bdev_cache *bdev);
int partitions_invalidate(gendisk *disk, bdev_cache *bdev);
// The 512 bytes of sector n through the device's page cache, the page
// kept in *handle (released with put_page); null on a read error.
u8 *read_dev_sector(bdev_cache *bdev, sector_t n, page **handle);
// The "stat" line of a partition (the disk's too) into buf.
long part_stat_format(disk_partition *part, char *buf);
// "unknown-block(%u,%u)" into buf (32 bytes).
const char *__bdevname(dev_t devt, char *buf);
// The name of partition n of a disk ("sda" 0, "sda1", "mmcblk0p1") into
// buf (32 bytes).
char *disk_part_name(gendisk *disk, int partno, char *buf);
// Called when a partition's last reference goes (the I/O statistics may
// hold the last one of a deleted partition).
void partition_free_after_grace(disk_partition *part);
// Feeds a completion's timing into the entropy pool.
void add_disk_randomness(gendisk *disk);
// Boot steps of the disk subsystem: the class "block", the number map,
// "blkext", /sys/block and the block core (subsys level); /proc/partitions
// and /proc/diskstats (device level).
int genhd_boot_init();
int genhd_proc_init();
// The block core's own set-up, run by genhd_boot_init: "kblockd" and the
// request and queue caches.
int blk_core_boot_init();

// ---- Block-device records -----------------------------------------------------------

// One block device (a disk or a partition) and its device inode.
struct bdev_cache {
	u32 bd_devt;
	int bd_open_count;
	inode_cache *bd_device_inode;
	super_block *bd_mounted_super;
	mutex bd_mutex;
	list_link bd_alias_inodes;
	void *bd_claim_pending;
	void *bd_owner;
	int bd_owner_count;
	bool bd_owner_writes;
	list_link bd_holder_links;
	bdev_cache *bd_whole;		// the whole disk (itself for a disk)
	u32 bd_block_bytes;
	disk_partition *bd_partition;
	u32 bd_partition_opens;
	int bd_needs_rescan;
	gendisk *bd_gendisk;
	blkdev_queue *bd_request_queue;
	list_link bd_all_link;
	u32 bd_private_word;
	int bd_freeze_count;
	mutex bd_fsfreeze_mutex;
	inode_cache bd_inode;
};

// "sda1": the device's name into buf (32 bytes).
const char *bdevname(bdev_cache *bdev, char *buf);

}  // namespace quarn

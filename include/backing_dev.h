// Backing-device info: for the memory and writeback code, the device that
// stores a file's pages: how far to read ahead, whether its dirty pages
// are counted and written back, whether it is congested, how fast it
// writes, and which inodes wait for it. Request queues embed one, the
// flash layer registers one, superblocks point at one, and noop_bdi
// stands for everything without a device.
#pragma once

#include "flex_proportions.h"
#include "list.h"
#include "spinlock.h"
#include "timer.h"
#include "types.h"
#include "vfs.h"
#include "workqueue.h"

namespace quarn {

struct device;
struct inode_cache;
struct zone;

// Bits of bdi::state (atomic bit operations).
constexpr unsigned int BDI_ASYNC_CONGESTED = 0;  // write
constexpr unsigned int BDI_SYNC_CONGESTED = 1;	 // read
constexpr unsigned int BDI_REGISTERED = 2;
constexpr unsigned int BDI_WRITEBACK_RUNNING = 3;  // set by the writeback worker

// bdi::capabilities.
constexpr unsigned int BDI_CAP_NO_ACCT_DIRTY = 0x1;
constexpr unsigned int BDI_CAP_NO_WRITEBACK = 0x2;
constexpr unsigned int BDI_CAP_NO_ACCT_WB = 0x4;
constexpr unsigned int BDI_CAP_STABLE_WRITES = 0x8;
constexpr unsigned int BDI_CAP_STRICTLIMIT = 0x10;
constexpr unsigned int BDI_CAP_NO_ACCT_AND_WRITEBACK = 0x7;

// Indices of bdi::stat.
constexpr int BDI_RECLAIMABLE = 0;
constexpr int BDI_WRITEBACK = 1;
constexpr int BDI_DIRTIED = 2;
constexpr int BDI_WRITTEN = 3;
constexpr int NR_BDI_STAT_ITEMS = 4;

// Default readahead: 128 KiB.
constexpr unsigned long VM_MAX_READAHEAD_PAGES = 32;
// The starting bandwidth estimates: 100 MiB/s in pages per second.
constexpr unsigned long INIT_BW = 25600;

struct bdi;

// The device's writeback side: the worker and the inodes it serves (the
// writeback code owns the lists).
struct bdi_writeback {
	bdi *owner;
	unsigned long last_old_flush;	// ticks of the last periodic flush
	delayed_work dwork;		// runs the device's writeback
	list_link b_dirty;
	list_link b_io;
	list_link b_more_io;
	list_link b_dirty_time;
	spinlock_t list_lock;
};

struct bdi {
	list_link bdi_list;		// registered devices, walked under RCU
	unsigned long ra_pages;		// maximum readahead window
	unsigned long state;		// BDI_* bits
	unsigned int capabilities;	// BDI_CAP_*
	// Replaces the state bits in congestion tests when set.
	int (*congested_fn)(void *data, int bits);
	void *congested_data;
	const char *name;		// not copied
	s64 stat[NR_BDI_STAT_ITEMS];
	unsigned long bw_time_stamp;
	unsigned long dirtied_stamp;
	unsigned long written_stamp;
	unsigned long write_bandwidth;	// pages per second
	unsigned long avg_write_bandwidth;
	unsigned long dirty_ratelimit;
	unsigned long balanced_dirty_ratelimit;
	fprop_local_state completions;	// share of recently written pages
	int dirty_exceeded;
	unsigned int min_ratio;
	unsigned int max_ratio;
	unsigned int max_prop_frac;	// max_ratio * 1024 / 100
	bdi_writeback wb;
	spinlock_t wb_lock;		// the work list and the registered bit
	list_link work_list;
	device *dev;			// of class "bdi"; null while unregistered
	wheel_timer laptop_mode_wb_timer;
};

extern bdi noop_bdi;
extern list_link bdi_list;
extern workqueue *bdi_wq;

// The device of a block device's own inode: its disk's queue's (noop_bdi
// while it is closed).
bdi *bdev_inode_backing_dev(const inode_cache *inode);
// The magic of the block devices' pseudo file system.
constexpr unsigned long BDEV_PSEUDO_MAGIC = 0x62646576;

// The device of an inode's pages: a block device's queue for the block
// devices' own inodes, else the superblock's, else noop_bdi.
inline bdi *inode_to_bdi(const inode_cache *inode)
{
	if (!inode)
		return &noop_bdi;
	if (inode->sb->s_magic == BDEV_PSEUDO_MAGIC)
		return bdev_inode_backing_dev(inode);
	if (!inode->sb->s_bdi)
		return &noop_bdi;
	return static_cast<bdi *>(inode->sb->s_bdi);
}

int bdi_init(bdi *dev);
int bdi_register(bdi *dev, device *parent, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int bdi_register_dev(bdi *dev, u32 devt);
int bdi_setup_and_register(bdi *dev, const char *name);
void bdi_destroy(bdi *dev);
void set_bdi_congested(bdi *dev, int sync);
void clear_bdi_congested(bdi *dev, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(zone *z, int sync, long timeout);
bool bdi_has_pending_dirty_inodes(bdi *dev);
void bdi_schedule_delayed_writeback(bdi *dev);
// Boot steps: the class "bdi" (postcore) and the workqueue "writeback"
// with noop_bdi (subsys).
int bdi_class_init();
int bdi_writeback_boot_init();

// The sysfs attributes of a registered device (/sys/class/bdi/NAME): each
// show formats into buf and returns the length; each store returns count
// or the parse or range error.
long bdi_read_ahead_kb_show(bdi *dev, char *buf);
long bdi_read_ahead_kb_store(bdi *dev, const char *buf, size_t count);
long bdi_min_ratio_show(bdi *dev, char *buf);
long bdi_min_ratio_store(bdi *dev, const char *buf, size_t count);
long bdi_max_ratio_show(bdi *dev, char *buf);
long bdi_max_ratio_store(bdi *dev, const char *buf, size_t count);
long bdi_stable_pages_required_show(bdi *dev, char *buf);

inline bool bdi_cap_writeback_dirty(const bdi *dev) { return !(dev->capabilities & BDI_CAP_NO_WRITEBACK); }
inline bool bdi_cap_account_dirty(const bdi *dev) { return !(dev->capabilities & BDI_CAP_NO_ACCT_DIRTY); }
inline bool bdi_cap_account_writeback(const bdi *dev)
{
	return !(dev->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
inline bool bdi_state_bit(const bdi *dev, unsigned int bit) { return (dev->state >> bit) & 1; }
// Whether a device is congested for the bits (1 << BDI_*_CONGESTED).
inline bool bdi_congested(bdi *dev, int bits)
{
	if (dev->congested_fn)
		return dev->congested_fn(dev->congested_data, bits);
	return dev->state & static_cast<unsigned long>(bits);
}
inline bool bdi_read_congested(bdi *dev) { return bdi_congested(dev, 1 << BDI_SYNC_CONGESTED); }
inline bool bdi_write_congested(bdi *dev) { return bdi_congested(dev, 1 << BDI_ASYNC_CONGESTED); }
inline bool writeback_in_progress(const bdi *dev) { return bdi_state_bit(dev, BDI_WRITEBACK_RUNNING); }

}  // namespace quarn

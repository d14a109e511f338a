// The block layer and buffer cache as the start-up code, the scheduler
// and the memory manager see them. The queues, requests and plugs are in
// blkdev_queue.h.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;
struct bdi;
struct work_struct;
struct bdev_cache;

// Flushes the plugged requests of a task that is about to sleep, when its
// plug lists hold any (from the scheduler).
void blk_schedule_flush_plug(task_struct *task);

// Boot step: the buffer-head cache.
void buffer_head_cache_init();
// Asks for the "%s-iosched" module of the scheduler that "elevator=" names
// when it is not registered.
void elevator_request_default_module();

struct device;
struct device_class;

// The class "block": disks and partitions.
extern device_class block_device_class;

// The device number of partition n of the disk named name (partition 0:
// the whole disk), or 0.
u32 blk_lookup_devt(const char *name, int partno);
// The name of a block device number ("unknown-block(%u,%u)" when no disk
// has it) into buf (32 bytes).
const char *__bdevname(u32 dev, char *buf);
// Logs every disk and partition (after a failed root mount).
void blk_log_partition_list();
// The unique id text of a "block" class device that is a partition with a
// recorded id, else null.
const char *block_partition_uuid(device *dev);
// The device number of partition (dev's partition number + offset) on
// dev's disk, or 0 when that partition does not exist.
u32 block_partition_devt_at_offset(device *dev, int offset);

struct page;

// Buffer heads of page-cache pages: detach and free them when none is
// dirty, locked or in use (non-zero on success); drop those past offset
// (the default invalidate operation); the default set-dirty operation of
// mappings with buffers (1 when newly dirtied).
int try_to_free_buffers(page *pg);
void block_invalidatepage(page *pg, unsigned int offset, unsigned int length);
int __set_page_dirty_buffers(page *pg);

// The writeback worker of a backing device: wake it for background
// writeback; queue a work item for nr_pages (cyclic range) with a reason;
// start writeback of nr_pages (0: all dirty pages) on every device with
// dirty I/O.
// Why writeback work was queued (writeback_work::reason).
enum writeback_reason : int {
	WBR_BACKGROUND = 0,
	WBR_RECLAIM = 1,	   // direct page reclaim
	WBR_SYNC = 2,
	WBR_PERIODIC = 3,
	WBR_LAPTOP_TIMER = 4,
	WBR_FREE_MORE_MEMORY = 5,  // the buffer cache
	WBR_FS_FREE_SPACE = 6,
	WBR_RESCUER = 7,	   // the writeback workqueue's emergency worker
};
void bdi_kick_background_writeback(bdi *dev);
void bdi_queue_writeback_work(bdi *dev, long nr_pages, bool range_cyclic, int reason);
void writeback_wake_all_bdis(long nr_pages, int reason);
// The work function of a device's writeback record; drains the work list
// of a device that is no longer registered.
void bdi_writeback_workfn(work_struct *work);
// Inode writeback of a superblock (the sync calls): queue the dirty
// inodes and wait until that ran; write every inode for integrity and
// wait. A block device's page cache written (wait 0: started only; a null
// device: 0), and a call for every block device with cached pages.
struct super_block;
void writeback_inodes_sb(super_block *sb, int reason);
void writeback_inodes_sb_nr(super_block *sb, long nr_pages, int reason);
// 1 when done or already running, 0 when the superblock was busy.
int try_to_writeback_inodes_sb(super_block *sb, int reason);
int try_to_writeback_inodes_sb_nr(super_block *sb, long nr_pages, int reason);
void sync_inodes_sb(super_block *sb);
// Queues cyclic writeback of nr_pages on a device (the laptop-mode timer).
void bdi_writeback_pages_cyclic(bdi *dev, long nr_pages, int reason);
// The age in seconds at which dirty time stamps are written.
extern unsigned int dirtytime_expire_interval;
int bdev_sync_mapping(bdev_cache *bdev, int wait);
void bdev_for_each_cached(void (*fn)(bdev_cache *bdev, void *arg), void *arg);
// Page-cache pages held by all block devices (the buffer memory of the
// memory report).
unsigned long bdev_count_cached_pages();

struct seq_file;
// The "%3d %s\n" lines of /proc/devices of the block majors in one slot of
// the major table.
void blk_proc_devices_show_slot(seq_file *m, int slot);
// At exit and after a failed fork: detaches the task's I/O context and
// drops its reference.
void task_release_io_context(task_struct *task);

}  // namespace quarn

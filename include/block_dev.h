// Block devices as the kernel opens them: one bdev_cache record per device
// number (a whole disk or a partition), paired with an inode of the "bdev"
// pseudo file system whose page cache caches the device's contents. Its
// lookup, opening and closing with exclusive holders, sizes and block
// sizes, cache dropping, media changes, freezing and holder links; the
// block-special files and the page-cache operations of device inodes; the
// block-device ioctls.
#pragma once

#include "blkdev_queue.h"
#include "genhd.h"

namespace quarn {

struct buffer_head;
struct writeback_request;

constexpr unsigned long BDEVFS_MAGIC = BDEV_PSEUDO_MAGIC;

inline bdev_cache *I_BDEV(inode_cache *inode) { return container_of(inode, &bdev_cache::bd_inode); }

// The logical block size of the device's queue (512 without one).
inline unsigned int bdev_logical_block_size(bdev_cache *bdev) { return queue_logical_block_size(bdev_get_queue(bdev)); }

// ---- Records (fs/block_dev.cpp) --------------------------------------------------------

extern super_block *bdev_pseudo_super;
inline bool super_is_bdev_pseudo(const super_block *sb) { return sb == bdev_pseudo_super; }

// Each returns the record with a reference on its device inode, dropped by bdput.
bdev_cache *bdget(dev_t dev);
bdev_cache *bdgrab(bdev_cache *bdev);
void bdput(bdev_cache *bdev);
// A block-special file's record, or an error pointer.
bdev_cache *lookup_bdev(const char *path);
// The record of a block-special inode, bound to it on first use; null
// when memory is short.
bdev_cache *bdev_acquire_for_inode(inode_cache *inode);
// Unbinds an evicted block-special inode from its record.
void bdev_detach_inode(inode_cache *inode);

// Opens with the caller's reference (dropped on failure, kept by the open
// on success); FMODE_EXCL with a holder also claims the device.
int blkdev_get(bdev_cache *bdev, fmode_t mode, void *holder);
bdev_cache *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
bdev_cache *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
void blkdev_put(bdev_cache *bdev, fmode_t mode);

void bd_set_size(bdev_cache *bdev, loff_t size);
int set_blocksize(bdev_cache *bdev, int size);
int sb_set_blocksize(super_block *sb, int size);
int sb_min_blocksize(super_block *sb, int size);

int sync_blockdev(bdev_cache *bdev);
int fsync_bdev(bdev_cache *bdev);
void kill_bdev(bdev_cache *bdev);
void invalidate_bdev(bdev_cache *bdev);
// -EBUSY when inodes of the mounted file system stayed busy, else 0.
int __invalidate_device(bdev_cache *bdev, bool kill_dirty);
int check_disk_change(bdev_cache *bdev);
int revalidate_disk(gendisk *disk);
void check_disk_size_change(gendisk *disk, bdev_cache *bdev);
super_block *freeze_bdev(bdev_cache *bdev);
int thaw_bdev(bdev_cache *bdev, super_block *sb);
int bd_link_disk_holder(bdev_cache *bdev, gendisk *disk);
void bd_unlink_disk_holder(bdev_cache *bdev, gendisk *disk);

// Boot step (with the VFS caches): the "bdev_cache" slab and the mount.
void bdev_pseudo_fs_init();

// ---- Block-special files (fs/block_dev.cpp) ----------------------------------------------

extern const file_ops blkdev_file_ops;
extern const mapping_operations blkdev_mapping_ops;
int blkdev_map_block(inode_cache *inode, u32 block, buffer_head *bh, int create);
// One-page transfers through the driver's rw_page, skipping the queue:
// -EOPNOTSUPP without one.
int bdev_read_page(bdev_cache *bdev, sector_t sector, page *pg);
int bdev_write_page(bdev_cache *bdev, sector_t sector, page *pg, writeback_request *wbc);
long bdev_direct_access(bdev_cache *bdev, sector_t sector, void **addr, unsigned long *pfn, long size);
int ioctl_by_bdev(bdev_cache *bdev, unsigned int cmd, unsigned long arg);

// ---- Block-device ioctls (block/ioctl.cpp) ---------------------------------------------

int blkdev_ioctl(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
int __blkdev_driver_ioctl(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

// ---- Helpers for callers that build requests (block/blk_exec.cpp, blk_lib.cpp) ---------

int blkdev_issue_discard(bdev_cache *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned long flags);
int blkdev_issue_write_same(bdev_cache *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, page *pg);
int blkdev_issue_zeroout(bdev_cache *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, bool discard);
constexpr unsigned long BLKDEV_DISCARD_SECURE = 0x1;

}  // namespace quarn

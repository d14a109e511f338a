// Block-device records and the "bdev" pseudo file system that pairs each
// with an inode whose page cache caches the device: lookup by number and
// by path, binding of block-special inodes, opening and closing with
// partitions and exclusive holders, sizes and block sizes, cache dropping,
// media and size changes, freezing, holder links, and the walks used by
// sync and the memory report. Then the block-special files and the
// page-cache operations of device inodes.
#include "block_dev.h"

#include "buffer_head.h"
#include "err.h"
#include "errno.h"
#include "libfs.h"
#include "pagemap.h"
#include "pagevec.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "sysfs.h"
#include "task.h"
#include "wait.h"
#include "writeback.h"

namespace quarn {

// Set once by bdev_pseudo_fs_init, from the kernel's own mount of the pseudo file system. bdget
// looks records up through it, so no record can be had before that mount.
super_block *bdev_pseudo_super;

namespace {

kmem_cache *bdev_cachep;
// Every live record, newest first.
LIST_HEAD(bdev_all_list);

// One link per pair of device and holding disk, kept on the device's bd_holder_links. refcnt
// counts repeated links of the same pair: the first bd_link_disk_holder makes the two sysfs links
// and the last bd_unlink_disk_holder removes them.
struct bdev_holder_link {
	list_link list;
	gendisk *disk;
	int refcnt;
};

// Runs when the slab sets an object up, not at each allocation. Locks and list heads must
// therefore be back in their initial state when a record is freed, and bdget sets again several
// plain fields that a reused record may carry over.
void bdev_cache_ctor(void *object)
{
	auto *bdev = static_cast<bdev_cache *>(object);
	// Comes first, since it would wipe any lock or list head that lies before bd_inode. The inode
	// itself is left to inode_init_once.
	memset(bdev, 0, offsetof(bdev_cache, bd_inode));
	mutex_init(&bdev->bd_mutex);
	INIT_LIST_HEAD(&bdev->bd_alias_inodes);
	INIT_LIST_HEAD(&bdev->bd_holder_links);
	INIT_LIST_HEAD(&bdev->bd_all_link);
	inode_init_once(&bdev->bd_inode);
	mutex_init(&bdev->bd_fsfreeze_mutex);
}

// Hands out the inode embedded in a record, so that inode and record are one allocation with one
// lifetime. I_BDEV leads back from the one to the other.
inode_cache *bdev_inode_alloc(super_block *)
{
	auto *bdev = static_cast<bdev_cache *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
	return bdev ? &bdev->bd_inode : nullptr;
}

// A dead inode's hash word serves as the grace period's record, as for
// the other inodes.
void bdev_inode_free_rcu(rcu_head *head)
{
	auto *inode = reinterpret_cast<inode_cache *>(reinterpret_cast<char *>(head) - offsetof(inode_cache, aliases));
	kmem_cache_free(bdev_cachep, I_BDEV(inode));
}

// The memory stays in place until readers already inside an RCU section have left it, as they may
// still be looking at the inode.
void bdev_inode_destroy(inode_cache *inode)
{
	call_rcu(reinterpret_cast<rcu_head *>(&inode->aliases), bdev_inode_free_rcu);
}

// Undoes the binding made by bdev_acquire_for_inode: the inode gets its own mapping back, and the
// next open looks the device up by number again. No reference is dropped here; that is the
// caller's part.
void bdev_unbind_alias(inode_cache *inode)
{
	list_del_init(&inode->devices);
	inode->device_or_pipe = nullptr;
	inode->mapping = &inode->data;
}

void bdev_inode_evict(inode_cache *inode)
{
	bdev_cache *bdev = I_BDEV(inode);
	truncate_inode_pages_final(&inode->data);
	invalidate_inode_buffers(inode);
	clear_inode(inode);
	// An inode still bound is pointed back at its own mapping, as its pointers would otherwise
	// lead into a freed record. Each call takes one entry off the list, which ends the loop.
	while (!list_empty(&bdev->bd_alias_inodes))
		bdev_unbind_alias(container_of(bdev->bd_alias_inodes.next, &inode_cache::devices));
	list_del_init(&bdev->bd_all_link);
}

// With generic_delete_inode an inode is not kept cached once its last reference goes, so the last
// bdput of a record leads to bdev_inode_evict.
const super_block_ops bdev_super_ops = {
	.inode_alloc = bdev_inode_alloc,
	.destroy_inode = bdev_inode_destroy,
	.inode_last_ref = generic_delete_inode,
	.inode_evict = bdev_inode_evict,
	.statfs = simple_statfs,
};

dentry *bdev_pseudo_mount(fs_type_entry *type, int, const char *, void *)
{
	return mount_pseudo(type, "bdev:", &bdev_super_ops, nullptr, BDEVFS_MAGIC);
}

fs_type_entry bdev_fs_type = {
	.name = "bdev",
	.fs_flags = 0,
	.mount = bdev_pseudo_mount,
	.kill_sb = kill_anon_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

// The hash bdget passes is only major plus minor: 8:1 and 7:2 both give 9. This comparison of the
// full number tells such devices apart.
int bdev_test(inode_cache *inode, void *data) { return I_BDEV(inode)->bd_devt == *static_cast<dev_t *>(data); }

int bdev_set(inode_cache *inode, void *data)
{
	I_BDEV(inode)->bd_devt = *static_cast<dev_t *>(data);
	return 0;
}

// 9 for 512 up to 12 for 4096.
unsigned int blksize_bits(unsigned int size)
{
	// A size of 4096 halves to 2048, 1024, 512 and 256 in four passes, giving 12. The first pass
	// is unconditional, so 512 gives 9.
	unsigned int bits = 8;
	do {
		bits++;
		size >>= 1;
	} while (size > 256);
	return bits;
}

// ---- Exclusive claims ------------------------------------------------------------

// A holder no caller can have: the mark of a whole disk whose partition is claimed.
bool bdev_may_claim(bdev_cache *bdev, bdev_cache *whole, void *holder);
void *const bdev_partition_claim_marker = reinterpret_cast<void *>(&bdev_may_claim);

// The same holder may claim again, another is refused, and a whole disk nobody holds is free to
// take. A partition also needs its disk to be unheld or held only through partitions. With sda1
// claimed, sda carries the marker: sda2 can still be claimed, sda cannot. With sda claimed by a
// holder, sda1 is refused.
bool bdev_may_claim(bdev_cache *bdev, bdev_cache *whole, void *holder)
{
	if (bdev->bd_owner == holder)
		return true;
	if (bdev->bd_owner)
		return false;
	if (whole == bdev)
		return true;
	return whole->bd_owner == bdev_partition_claim_marker || !whole->bd_owner;
}

// Marks the claim as pending on the whole disk, once no other claim is:
// the whole disk's record (referenced), or an error pointer.
bdev_cache *bdev_start_claiming(bdev_cache *bdev, void *holder)
{
	int partno;
	gendisk *disk = get_gendisk(bdev->bd_devt, &partno);
	if (!disk)
		return ERR_PTR<bdev_cache>(-ENXIO);
	// Partition number 0 is the whole disk. Pending claims are noted on the whole disk's record
	// whichever partition is wanted, so that claims on two partitions of one disk take turns.
	bdev_cache *whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
	disk_put_with_module(disk);
	if (!whole)
		return ERR_PTR<bdev_cache>(-ENOMEM);
	// The test and the store run without preemption; a pending claim is
	// waited for and the test made again against its outcome.
	for (;;) {
		if (!bdev_may_claim(bdev, whole, holder)) {
			bdput(whole);
			return ERR_PTR<bdev_cache>(-EBUSY);
		}
		if (!whole->bd_claim_pending)
			break;
		waitqueue_head *wq = bit_waitqueue(&whole->bd_claim_pending, 0);
		DEFINE_WAIT(wait);
		// Queued first, then the mark is looked at again: a claim finished between the first look
		// and the queueing would otherwise wake nobody, and this task would sleep on.
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		if (whole->bd_claim_pending)
			schedule();
		finish_wait(wq, &wait);
	}
	// Stays set during the open that follows. blkdev_get must clear it and wake the waiters
	// whether the open succeeds or fails, or later claims on this disk sleep for ever.
	whole->bd_claim_pending = holder;
	return whole;
}

void bdev_write_inode(inode_cache *inode)
{
	// Written until clean; an error ends it rather than loop on a device that fails.
	while (inode->state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES)) {
		if (write_inode_now(inode, 1))
			break;
	}
}

int bdev_do_open(bdev_cache *bdev, fmode_t mode, bool for_partition);

// Drops one open and the reference that came with it. When that was the last open of a partition,
// the loop goes round once more for the whole disk, as a partition's open: the last close of sda1
// also takes one from both open counts of sda.
void bdev_do_close(bdev_cache *bdev, fmode_t mode, bool for_partition)
{
	for (;;) {
		gendisk *disk = bdev->bd_gendisk;
		bdev_cache *victim = nullptr;
		mutex_lock(&bdev->bd_mutex);
		if (for_partition)
			bdev->bd_partition_opens--;
		// Other openers still use the cache, so it is written and dropped only with the last open.
		// The sync must precede kill_bdev, which discards dirty pages unwritten.
		if (!--bdev->bd_open_count) {
			sync_blockdev(bdev);
			kill_bdev(bdev);
			// The release may take the queue away: everything dirty goes first.
			bdev_write_inode(bdev->bd_device_inode);
		}
		// The driver's release runs at each close of a whole disk, not just the last, to match its
		// open, which bdev_do_open calls for each open of a whole disk.
		if (bdev->bd_whole == bdev && disk->fops->release)
			disk->fops->release(disk, mode);
		if (!bdev->bd_open_count) {
			disk_put_part(bdev->bd_partition);
			bdev->bd_partition = nullptr;
			bdev->bd_gendisk = nullptr;
			// Noted before bd_whole is cleared, and closed only after this record's mutex is
			// released and its reference dropped.
			if (bdev->bd_whole != bdev)
				victim = bdev->bd_whole;
			bdev->bd_whole = nullptr;
			// Drops the disk and module references that the first open kept for all the opens
			// after it.
			disk_put_with_module(disk);
		}
		mutex_unlock(&bdev->bd_mutex);
		bdput(bdev);
		if (!victim)
			return;
		bdev = victim;
		for_partition = true;
	}
}

void bdev_rescan_after_open(gendisk *disk, bdev_cache *bdev, int ret)
{
	// Acts only on the mark set by bdev_flush_disk. Without a medium the old partitions are
	// dropped; after any other error nothing is done and the mark stays for a later open.
	if (!bdev->bd_needs_rescan)
		return;
	if (!ret)
		partitions_rescan(disk, bdev);
	else if (ret == -ENOMEDIUM)
		partitions_invalidate(disk, bdev);
}

// Opens one level: the disk's open for a whole disk, the whole disk for a
// partition. Takes over the caller's reference.
int bdev_do_open(bdev_cache *bdev, fmode_t mode, bool for_partition)
{
	int ret;
restart:
	int partno;
	gendisk *disk = get_gendisk(bdev->bd_devt, &partno);
	if (!disk) {
		bdput(bdev);
		return -ENXIO;
	}
	// Disk event checks are held off for the length of the open. The restart, the success and the
	// failure path each have a matching unblock.
	disk_events_block(disk);
	mutex_lock(&bdev->bd_mutex);
	if (!bdev->bd_open_count) {
		bdev->bd_gendisk = disk;
		bdev->bd_request_queue = disk->queue;
		// Set to itself even for a partition, until its whole disk is open. Should that open fail,
		// out_clear finds bd_whole equal to bdev and closes nothing.
		bdev->bd_whole = bdev;
		if (!partno) {
			ret = -ENXIO;
			bdev->bd_partition = disk_get_part(disk, partno);
			if (!bdev->bd_partition)
				goto out_clear;
			ret = 0;
			if (disk->fops->open) {
				ret = disk->fops->open(bdev, mode);
				if (ret == -ERESTARTSYS) {
					// Lost a race with the disk going away: look it up again.
					disk_put_part(bdev->bd_partition);
					bdev->bd_partition = nullptr;
					bdev->bd_gendisk = nullptr;
					bdev->bd_request_queue = nullptr;
					mutex_unlock(&bdev->bd_mutex);
					disk_events_unblock(disk);
					disk_put_with_module(disk);
					goto restart;
				}
			}
			// Widened to loff_t before the shift, as the byte count of a large disk does not fit
			// 32 bits. The size is in place before the rescan, so that code reading the device
			// during it sees the present extent.
			if (!ret)
				bd_set_size(bdev, static_cast<loff_t>(get_capacity(disk)) << SECTOR_SHIFT);
			// Called after a failed open too, since -ENOMEDIUM is the case in which the partitions
			// must go.
			bdev_rescan_after_open(disk, bdev, ret);
			if (ret)
				goto out_clear;
		} else {
			bdev_cache *whole = bdget_disk(disk, 0);
			ret = -ENOMEM;
			if (!whole)
				goto out_clear;
			// Takes over the reference from bdget_disk even when it fails, hence no bdput here.
			// The whole disk's mutex is taken inside the partition's; other code that needs both
			// must keep that order.
			ret = bdev_do_open(whole, mode, true);
			if (ret)
				goto out_clear;
			bdev->bd_whole = whole;
			bdev->bd_partition = disk_get_part(disk, partno);
			// The disk may have gone down, or the partition may be gone or empty. bd_whole is set
			// by now, so out_clear closes the whole disk again.
			if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_partition || !bdev->bd_partition->nr_sects) {
				ret = -ENXIO;
				goto out_clear;
			}
			bd_set_size(bdev, static_cast<loff_t>(bdev->bd_partition->nr_sects) << SECTOR_SHIFT);
		}
	} else {
		// Later opens of a whole disk call the driver again. Later opens of a partition only raise
		// the counts, as the first one already holds the whole disk open.
		if (bdev->bd_whole == bdev) {
			ret = 0;
			if (bdev->bd_gendisk->fops->open)
				ret = bdev->bd_gendisk->fops->open(bdev, mode);
			bdev_rescan_after_open(bdev->bd_gendisk, bdev, ret);
			if (ret)
				goto out_unlock;
		}
		// Only the first opener keeps the disk and module references.
		disk_put_with_module(disk);
	}
	bdev->bd_open_count++;
	if (for_partition)
		bdev->bd_partition_opens++;
	mutex_unlock(&bdev->bd_mutex);
	disk_events_unblock(disk);
	return 0;

out_clear:
	disk_put_part(bdev->bd_partition);
	bdev->bd_gendisk = nullptr;
	bdev->bd_partition = nullptr;
	bdev->bd_request_queue = nullptr;
	// True only for a partition whose whole disk was opened above. That open is undone as it was
	// made, as a partition's open.
	if (bdev->bd_whole && bdev->bd_whole != bdev)
		bdev_do_close(bdev->bd_whole, mode, true);
	bdev->bd_whole = nullptr;
out_unlock:
	mutex_unlock(&bdev->bd_mutex);
	disk_events_unblock(disk);
	disk_put_with_module(disk);
	// A failed open uses up the caller's reference as well, so callers like blkdev_get_by_dev
	// return the error without a bdput.
	bdput(bdev);
	return ret;
}

// Drops what is cached of a device whose medium or size changed. kill_dirty goes on to the inode
// invalidation: true for a new medium, false for a new size. Inodes still in use only cause a
// warning. On disks with partition scanning the record is marked, and bdev_rescan_after_open acts
// on that mark.
void bdev_flush_disk(bdev_cache *bdev, bool kill_dirty)
{
	if (__invalidate_device(bdev, kill_dirty)) {
		// Empty at first, so that a record without a disk, one that is not open, still gives a
		// readable warning.
		char name[DISK_NAME_LEN] = "";
		if (bdev->bd_gendisk)
			disk_part_name(bdev->bd_gendisk, 0, name);
		printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
	}
	if (bdev->bd_gendisk && disk_part_scan_enabled(bdev->bd_gendisk))
		bdev->bd_needs_rescan = 1;
}

// The mounted file system of the device with an active reference, or null.
super_block *bdev_active_super(bdev_cache *bdev)
{
	super_block *sb = super_get_by_dev(bdev->bd_devt);
	if (!sb)
		return nullptr;
	// The count is raised only from a value other than zero. Zero means the file system is already
	// being shut down, and raising it then would hand out a dying super block. A lost exchange
	// reads the count again and retries.
	int count = atomic_read(&sb->s_active);
	while (count && atomic_cmpxchg(&sb->s_active, count, count + 1) != count)
		count = atomic_read(&sb->s_active);
	bool active = count != 0;
	// The hold taken by super_get_by_dev goes in both cases; on success the active reference keeps
	// the super block alive instead.
	drop_super(sb);
	return active ? sb : nullptr;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------

void bdev_pseudo_fs_init()
{
	// The cache must exist before the mount, which may already allocate inodes through
	// bdev_inode_alloc.
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_cache), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, bdev_cache_ctor);
	if (register_filesystem(&bdev_fs_type))
		panic("Cannot register bdev pseudo-fs");
	vfs_mount *mnt = kern_mount(&bdev_fs_type);
	if (IS_ERR(mnt))
		panic("Cannot create bdev pseudo-fs");
	bdev_pseudo_super = mnt->mnt_sb;
}

// Returns the record of the number with a reference, making it if there is none, or null when
// memory is short. The number need not belong to an existing device: that shows only at the open,
// as -ENXIO.
bdev_cache *bdget(dev_t dev)
{
	inode_cache *inode = iget5_locked(bdev_pseudo_super, MAJOR(dev) + MINOR(dev), bdev_test, bdev_set, &dev);
	if (!inode)
		return nullptr;
	bdev_cache *bdev = I_BDEV(inode);
	// Only the caller that created the inode sees ISTATE_NEW. Others asking for the same number
	// wait until unlock_new_inode, so everything they rely on must be set before that call.
	if (inode->state & ISTATE_NEW) {
		bdev->bd_block_bytes = 1u << inode->blkbits;
		bdev->bd_whole = nullptr;
		bdev->bd_mounted_super = nullptr;
		bdev->bd_device_inode = inode;
		bdev->bd_partition_opens = 0;
		bdev->bd_needs_rescan = 0;
		inode->mode = S_IFBLK;
		inode->rdev = dev;
		// Bound to its own record but without a reference, which would keep the inode from ever
		// losing its last one. bdev_detach_inode makes the matching exception.
		inode->device_or_pipe = bdev;
		inode->data.a_ops = &blkdev_mapping_ops;
		mapping_set_gfp_mask(&inode->data, GFP_USER);
		list_add(&bdev->bd_all_link, &bdev_all_list);
		unlock_new_inode(inode);
	}
	return bdev;
}

// The caller must already hold a reference or otherwise know the record to be alive: this adds one
// and does not revive a record that is going away.
bdev_cache *bdgrab(bdev_cache *bdev)
{
	ihold(bdev->bd_device_inode);
	return bdev;
}

void bdput(bdev_cache *bdev) { iput(bdev->bd_device_inode); }

// Binds the inode at its first use, so that later opens find the record without a lookup. The
// caller gets one reference to drop with bdput, and the binding has another of its own. When
// another opener was faster, the reference from bdget is simply the caller's.
bdev_cache *bdev_acquire_for_inode(inode_cache *inode)
{
	if (inode->device_or_pipe) {
		auto *bdev = static_cast<bdev_cache *>(inode->device_or_pipe);
		ihold(bdev->bd_device_inode);
		return bdev;
	}
	bdev_cache *bdev = bdget(inode->rdev);
	if (!bdev)
		return nullptr;
	// bdget may have slept: another opener may have bound the inode.
	if (!inode->device_or_pipe) {
		// This is the binding's reference, dropped by bdev_detach_inode; the one from bdget goes
		// to the caller.
		ihold(bdev->bd_device_inode);
		inode->device_or_pipe = bdev;
		// From now on the inode uses the device's page cache, so that all special files naming one
		// device see the same cached data.
		inode->mapping = bdev->bd_device_inode->mapping;
		list_add(&inode->devices, &bdev->bd_alias_inodes);
	}
	return bdev;
}

void bdev_detach_inode(inode_cache *inode)
{
	auto *bdev = static_cast<bdev_cache *>(inode->device_or_pipe);
	if (!bdev)
		return;
	// Unbinding comes before the bdput, which may free the record whose list the inode is on.
	bdev_unbind_alias(inode);
	// The device inodes themselves hold no reference on their record.
	if (!super_is_bdev_pseudo(inode->sb))
		bdput(bdev);
}

bdev_cache *lookup_bdev(const char *path)
{
	if (!path || !*path)
		return ERR_PTR<bdev_cache>(-EINVAL);
	vfs_path p;
	int error = kern_path(path, WALK_FOLLOW, &p);
	if (error)
		return ERR_PTR<bdev_cache>(error);
	inode_cache *inode = p.dentry->inode;
	bdev_cache *bdev;
	if (!S_ISBLK(inode->mode))
		bdev = ERR_PTR<bdev_cache>(-ENOTBLK);
	else if (p.mnt->mnt_flags & mntf_nodev)
		bdev = ERR_PTR<bdev_cache>(-EACCES);
	else if (!(bdev = bdev_acquire_for_inode(inode)))
		bdev = ERR_PTR<bdev_cache>(-ENOMEM);
	// The inode is used only while the path is held. The record has its own reference and outlives
	// the path.
	path_put(&p);
	return bdev;
}

// ---- Opening and closing -------------------------------------------------------------

int blkdev_get(bdev_cache *bdev, fmode_t mode, void *holder)
{
	// A claim is made only when the mode has FMODE_EXCL and a holder is given; otherwise whole
	// stays null and the second half is skipped.
	bdev_cache *whole = nullptr;
	if ((mode & FMODE_EXCL) && holder) {
		whole = bdev_start_claiming(bdev, holder);
		if (IS_ERR(whole)) {
			// bdev_do_open, which uses up the reference when it fails, has not run yet, so it is
			// dropped here to keep the same rule for the caller.
			bdput(bdev);
			return static_cast<int>(PTR_ERR(whole));
		}
	}
	int res = bdev_do_open(bdev, mode, false);
	if (whole) {
		gendisk *disk = whole->bd_gendisk;
		mutex_lock(&bdev->bd_mutex);
		if (!res) {
			// For sda1, sda gets one count and the marker, sda1 one count and the holder. For sda
			// itself both are the same record: its count rises by two, and the holder must be
			// stored last, to replace the marker.
			whole->bd_owner_count++;
			whole->bd_owner = bdev_partition_claim_marker;
			bdev->bd_owner_count++;
			bdev->bd_owner = holder;
		}
		// Cleared after the owners are stored, so that a woken claimant repeats its test against
		// the outcome. This happens for a failed open too.
		whole->bd_claim_pending = nullptr;
		wake_up_bit(&whole->bd_claim_pending, 0);
		// bd_owner_writes remembers that events are blocked, so that a further exclusive write
		// open by the same holder does not block them twice.
		if (!res && (mode & FMODE_WRITE) && !bdev->bd_owner_writes && disk &&
		    (disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
			bdev->bd_owner_writes = true;
			disk_events_block(disk);
		}
		mutex_unlock(&bdev->bd_mutex);
		bdput(whole);
	}
	return res;
}

bdev_cache *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
	bdev_cache *bdev = bdget(dev);
	if (!bdev)
		return ERR_PTR<bdev_cache>(-ENOMEM);
	int err = blkdev_get(bdev, mode, holder);
	return err ? ERR_PTR<bdev_cache>(err) : bdev;
}

bdev_cache *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	bdev_cache *bdev = lookup_bdev(path);
	if (IS_ERR(bdev))
		return bdev;
	int err = blkdev_get(bdev, mode, holder);
	if (err)
		return ERR_PTR<bdev_cache>(err);
	// Tested only after the open, when the disk is attached. The open is undone with the mode it
	// was made with.
	if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
		blkdev_put(bdev, mode);
		return ERR_PTR<bdev_cache>(-EACCES);
	}
	return bdev;
}

// Undoes one successful blkdev_get. The mode must carry FMODE_EXCL just when that open made a
// claim, as this flag alone decides whether claim counts are lowered.
void blkdev_put(bdev_cache *bdev, fmode_t mode)
{
	mutex_lock(&bdev->bd_mutex);
	if (mode & FMODE_EXCL) {
		bool bdev_free = !--bdev->bd_owner_count;
		bool whole_free = !--bdev->bd_whole->bd_owner_count;
		if (bdev_free)
			bdev->bd_owner = nullptr;
		if (whole_free)
			bdev->bd_whole->bd_owner = nullptr;
		if (bdev_free && bdev->bd_owner_writes) {
			disk_events_unblock(bdev->bd_gendisk);
			bdev->bd_owner_writes = false;
		}
	}
	// A media change may have happened while it was open.
	disk_events_kick(bdev->bd_gendisk, DISK_EVENT_MEDIA_CHANGE);
	// Released before bdev_do_close, which takes the same mutex itself.
	mutex_unlock(&bdev->bd_mutex);
	bdev_do_close(bdev, mode, false);
}

// ---- Size and block size -------------------------------------------------------------

void bd_set_size(bdev_cache *bdev, loff_t size)
{
	// With logical blocks of 512 bytes, a size of 10240 stops the doubling at 2048, its lowest set
	// bit, so that the device holds a whole number of blocks. A size of 1 GiB, or 0, goes on to
	// PAGE_SIZE.
	unsigned int bsize = bdev_logical_block_size(bdev);
	inode_cache *inode = bdev->bd_device_inode;
	mutex_lock(&inode->i_mutex);
	inode->size = size;
	mutex_unlock(&inode->i_mutex);
	// The lowest set bit of the size, within the logical block size and a page.
	while (bsize < PAGE_SIZE && !(size & bsize))
		bsize <<= 1;
	bdev->bd_block_bytes = bsize;
	inode->blkbits = blksize_bits(bsize);
}

// Accepts a power of two from 512 up to a page, and not below the logical block size. The bit test
// catches the rest: 1536 & 1535 is 1024, not 0, so 1536 is refused.
int set_blocksize(bdev_cache *bdev, int size)
{
	if (size > static_cast<int>(PAGE_SIZE) || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if (static_cast<unsigned int>(size) < bdev_logical_block_size(bdev))
		return -EINVAL;
	if (bdev->bd_block_bytes != static_cast<u32>(size)) {
		// Dirty data are written while the old size holds, then the size changes, then the pages
		// go, because their buffers are of the old size. An unchanged size leaves the cache alone.
		sync_blockdev(bdev);
		bdev->bd_block_bytes = static_cast<u32>(size);
		bdev->bd_device_inode->blkbits = blksize_bits(static_cast<unsigned int>(size));
		kill_bdev(bdev);
	}
	return 0;
}

// Returns the size on success and 0 on failure, the reverse of set_blocksize. The super block
// keeps its old values when the device refuses.
int sb_set_blocksize(super_block *sb, int size)
{
	if (set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = static_cast<unsigned long>(size);
	sb->s_blocksize_bits = static_cast<u8>(blksize_bits(static_cast<unsigned int>(size)));
	return size;
}

// Raises a size the device cannot address: 1024 on a disk with logical blocks of 4096 becomes
// 4096. Returns the size in force, or 0.
int sb_min_blocksize(super_block *sb, int size)
{
	int minsize = static_cast<int>(bdev_logical_block_size(sb->s_bdev));
	return sb_set_blocksize(sb, size < minsize ? minsize : size);
}

// ---- Writing back and dropping the cache ----------------------------------------------------

int bdev_sync_mapping(bdev_cache *bdev, int wait)
{
	// A null device counts as nothing to write. Without wait the writeback is only started, so its
	// errors may not show in the result.
	if (!bdev)
		return 0;
	address_space *mapping = bdev->bd_device_inode->mapping;
	return wait ? filemap_write_and_wait(mapping) : filemap_flush(mapping);
}

int sync_blockdev(bdev_cache *bdev) { return bdev_sync_mapping(bdev, 1); }

// A mounted file system is synced as a whole, so that data not yet in the device's cache get
// written too. Without one, only that cache is written.
int fsync_bdev(bdev_cache *bdev)
{
	if (super_block *sb = super_get_by_dev(bdev->bd_devt)) {
		int res = sync_filesystem(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}

void kill_bdev(bdev_cache *bdev)
{
	address_space *mapping = bdev->bd_device_inode->mapping;
	// Shadow entries left behind by reclaimed pages count as well: a mapping without pages may
	// still hold them.
	if (!mapping->nrpages && !mapping->nrshadows)
		return;
	// The lookup cache goes first: a buffer it counts is busy, and the page could not give up its
	// buffers.
	invalidate_bh_lrus();
	truncate_inode_pages(mapping, 0);
}

// The mild form of kill_bdev: pages that are dirty, locked or in use stay, so no unwritten data
// are lost.
void invalidate_bdev(bdev_cache *bdev)
{
	address_space *mapping = bdev->bd_device_inode->mapping;
	if (!mapping->nrpages)
		return;
	invalidate_bh_lrus();
	// Pages waiting in the per-CPU batches hold an extra reference, which would make them look in
	// use below.
	lru_pagevecs_drain_all_cpus();
	invalidate_mapping_pages(mapping, 0, ~0UL);
}

int __invalidate_device(bdev_cache *bdev, bool kill_dirty)
{
	int res = 0;
	if (super_block *sb = super_get_by_dev(bdev->bd_devt)) {
		// Unused dentries go first, because they hold references on the inodes that the next call
		// tries to drop.
		shrink_dcache_sb(sb);
		if (inode_invalidate_all_of_sb(sb, kill_dirty))
			res = -EBUSY;
		drop_super(sb);
	}
	// Done even after -EBUSY, which only reports that some inodes could not be dropped.
	invalidate_bdev(bdev);
	return res;
}

// ---- Media and size changes -----------------------------------------------------------------

int check_disk_change(bdev_cache *bdev)
{
	// Returns 1 only for a media change; an eject request alone gives 0. Needs an open device, as
	// bd_gendisk is used unchecked.
	gendisk *disk = bdev->bd_gendisk;
	unsigned int events = disk_events_take(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return 0;
	// Dirty inodes are dropped too, since their data belong to the old medium. The cache is
	// emptied before the driver looks at the new one.
	bdev_flush_disk(bdev, true);
	if (disk->fops->revalidate_disk)
		disk->fops->revalidate_disk(disk);
	return 1;
}

// Compares the disk's capacity with the inode's size, both in bytes, and does nothing when they
// agree. Inodes with dirty data are spared here, as a resized disk still has its old contents.
// revalidate_disk calls this with bd_mutex held.
void check_disk_size_change(gendisk *disk, bdev_cache *bdev)
{
	loff_t disk_size = static_cast<loff_t>(get_capacity(disk)) << SECTOR_SHIFT;
	loff_t bdev_size = bdev->bd_device_inode->size;
	if (disk_size != bdev_size) {
		char name[DISK_NAME_LEN];
		disk_part_name(disk, 0, name);
		printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", name,
		       static_cast<long long>(bdev_size), static_cast<long long>(disk_size));
		bdev->bd_device_inode->size = disk_size;
		bdev_flush_disk(bdev, false);
	}
}

int revalidate_disk(gendisk *disk)
{
	int ret = 0;
	if (disk->fops->revalidate_disk)
		ret = disk->fops->revalidate_disk(disk);
	bdev_cache *bdev = bdget_disk(disk, 0);
	if (!bdev)
		return ret;
	mutex_lock(&bdev->bd_mutex);
	check_disk_size_change(disk, bdev);
	// Takes back the mark that bdev_flush_disk may just have set, so that a size change noticed
	// here causes no partition rescan at the next open.
	bdev->bd_needs_rescan = 0;
	mutex_unlock(&bdev->bd_mutex);
	bdput(bdev);
	return ret;
}

// ---- Freezing ------------------------------------------------------------------------

super_block *freeze_bdev(bdev_cache *bdev)
{
	// Freezes nest: two freezes need two thaws, and only the first and the last reach the file
	// system. The result is its super block, null when none is mounted, or an error pointer, with
	// the count put back.
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (++bdev->bd_freeze_count > 1) {
		// Frozen already: the file system, if any, stays frozen.
		super_block *sb = super_get_by_dev(bdev->bd_devt);
		if (sb)
			drop_super(sb);
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return sb;
	}
	super_block *sb = bdev_active_super(bdev);
	if (sb) {
		int error = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
		// The active reference was needed only for the freeze itself. The pointer returned carries
		// none and serves to be passed to thaw_bdev.
		deactivate_super(sb);
		if (error) {
			bdev->bd_freeze_count--;
			mutex_unlock(&bdev->bd_fsfreeze_mutex);
			return ERR_PTR<super_block>(error);
		}
	}
	// Runs without a mounted file system too, so that the blocks cached for the device reach the
	// disk.
	sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return sb;
}

int thaw_bdev(bdev_cache *bdev, super_block *sb)
{
	int error = 0;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	// A thaw without a freeze before it changes nothing and returns 0.
	if (!bdev->bd_freeze_count)
		goto out;
	if (--bdev->bd_freeze_count > 0 || !sb)
		goto out;
	error = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
	// A failed thaw leaves the file system frozen, so the count goes back up and a later call can
	// try again.
	if (error)
		bdev->bd_freeze_count++;
out:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

// ---- Holder links ------------------------------------------------------------------------

int bd_link_disk_holder(bdev_cache *bdev, gendisk *disk)
{
	int ret = 0;
	mutex_lock(&bdev->bd_mutex);
	disk_partition *part = bdev->bd_partition;
	// Without both directories no link can be made; the call then returns 0 and leaves no record.
	if (!disk->slave_dir || !part->holder_dir)
		goto out;
	for (list_link *p = bdev->bd_holder_links.next; p != &bdev->bd_holder_links; p = p->next) {
		auto *link = container_of(p, &bdev_holder_link::list);
		if (link->disk == disk) {
			link->refcnt++;
			goto out;
		}
	}
	{
		auto *link = static_cast<bdev_holder_link *>(kzalloc(sizeof(bdev_holder_link), GFP_KERNEL));
		if (!link) {
			ret = -ENOMEM;
			goto out;
		}
		INIT_LIST_HEAD(&link->list);
		link->disk = disk;
		link->refcnt = 1;
		kobject *part_kobj = &part_to_dev(part)->kobj;
		kobject *disk_kobj = &disk_to_dev(disk)->kobj;
		// Two links are made: the disk's slave directory points to the partition, and the
		// partition's holder directory to the disk. When the second fails the first is removed, so
		// that either both exist or neither.
		ret = sysfs_create_link(disk->slave_dir, part_kobj, kobject_name(part_kobj));
		if (ret) {
			kfree(link);
			goto out;
		}
		ret = sysfs_create_link(part->holder_dir, disk_kobj, kobject_name(disk_kobj));
		if (ret) {
			sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj));
			kfree(link);
			goto out;
		}
		// The holders directory lives at least as long as the link in it.
		kobject_get(part->holder_dir);
		list_add(&link->list, &bdev->bd_holder_links);
	}
out:
	mutex_unlock(&bdev->bd_mutex);
	return ret;
}

void bd_unlink_disk_holder(bdev_cache *bdev, gendisk *disk)
{
	mutex_lock(&bdev->bd_mutex);
	for (list_link *p = bdev->bd_holder_links.next; p != &bdev->bd_holder_links; p = p->next) {
		auto *link = container_of(p, &bdev_holder_link::list);
		if (link->disk != disk)
			continue;
		if (!--link->refcnt) {
			disk_partition *part = bdev->bd_partition;
			sysfs_remove_link(disk->slave_dir, kobject_name(&part_to_dev(part)->kobj));
			sysfs_remove_link(part->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
			// Returns the reference taken by bd_link_disk_holder, after the link inside the
			// directory is gone.
			kobject_put(part->holder_dir);
			list_del_init(&link->list);
			kfree(link);
		}
		// Must leave the loop here: p may lie in the link just freed.
		break;
	}
	mutex_unlock(&bdev->bd_mutex);
}

// ---- Walks ---------------------------------------------------------------------------

void bdev_for_each_cached(void (*fn)(bdev_cache *bdev, void *arg), void *arg)
{
	// Packs the callback and its argument into the one pointer that the inode walk passes on. It
	// lives on the stack, which is enough because the walk ends before this returns.
	struct walk {
		void (*fn)(bdev_cache *, void *);
		void *arg;
	} w = {fn, arg};
	super_for_each_cached_inode(
		bdev_pseudo_super,
		[](inode_cache *inode, void *data) {
			auto *ww = static_cast<walk *>(data);
			ww->fn(I_BDEV(inode), ww->arg);
		},
		&w);
}

// bd_gendisk is set only between the first open and the last close, so a device that is not open
// gets noop_bdi.
bdi *bdev_inode_backing_dev(const inode_cache *inode)
{
	const bdev_cache *bdev = container_of(inode, &bdev_cache::bd_inode);
	return bdev->bd_gendisk && bdev->bd_gendisk->queue ? &bdev->bd_gendisk->queue->backing_dev_info : &noop_bdi;
}

unsigned long bdev_count_cached_pages()
{
	// The sum runs over records, so a device counts once however many special files are bound to
	// it.
	unsigned long pages = 0;
	for (list_link *p = bdev_all_list.next; p != &bdev_all_list; p = p->next)
		pages += container_of(p, &bdev_cache::bd_all_link)->bd_device_inode->mapping->nrpages;
	return pages;
}

// ---- Block-special files -------------------------------------------------------------------

namespace {

int blkdev_file_open(inode_cache *inode, filp *file)
{
	file->flags |= O_LARGEFILE;
	if (file->flags & O_NONBLOCK)
		file->mode |= FMODE_NDELAY;
	// The bit stays in file->mode, from which blkdev_file_release later tells blkdev_put that a
	// claim was made.
	if (file->flags & O_EXCL)
		file->mode |= FMODE_EXCL;
	// Access mode 3: neither read nor write, but write ioctls.
	if ((file->flags & O_ACCMODE) == 3)
		file->mode |= FMODE_WRITE_IOCTL;
	bdev_cache *bdev = bdev_acquire_for_inode(inode);
	if (!bdev)
		return -ENOMEM;
	// From here on read, write, seek, ioctl and release reach the device through
	// file->mapping->host, the device inode, and not through the inode of the special file.
	file->mapping = bdev->bd_device_inode->mapping;
	// The open file itself is the exclusive holder.
	return blkdev_get(bdev, file->mode, file);
}

int blkdev_file_release(inode_cache *, filp *file)
{
	blkdev_put(I_BDEV(file->mapping->host), file->mode);
	return 0;
}

ssize_t blkdev_read_iter(kernel_io_block *iocb, io_vector_iterator *to)
{
	inode_cache *bd_inode = iocb->ki_filp->mapping->host;
	loff_t size = bd_inode->size;
	// At or past the end a read returns 0. One that crosses the end is cut: 4096 bytes asked for
	// 1024 bytes before the end become 1024.
	if (iocb->ki_pos >= size)
		return 0;
	iov_iter_truncate(to, static_cast<u64>(size - iocb->ki_pos));
	return generic_file_read_iter(iocb, to);
}

ssize_t blkdev_write_iter(kernel_io_block *iocb, io_vector_iterator *from)
{
	filp *file = iocb->ki_filp;
	inode_cache *bd_inode = file->mapping->host;
	loff_t size = bd_inode->size;
	// The order decides the result: a read-only device gives -EPERM even for an empty write, and
	// an empty write at the end gives 0, not -ENOSPC. A write crossing the end is shortened to
	// what fits.
	if (bdev_read_only(I_BDEV(bd_inode)))
		return -EPERM;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_pos >= size)
		return -ENOSPC;
	iov_iter_truncate(from, static_cast<u64>(size - iocb->ki_pos));
	task_plug plug;
	blk_start_plug(&plug);
	ssize_t ret = __generic_file_write_iter(iocb, from);
	if (ret > 0 && ((file->flags & O_DSYNC) || (bd_inode->flags & IFLAG_SYNC) ||
			(bd_inode->sb->s_flags & MS_SYNCHRONOUS))) {
		// The position has already moved on: 4096 bytes written at 8192 leave it at 12288, so the
		// range is 8192 to 12287, both included. Without __O_SYNC only a data sync is asked for.
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, (file->flags & __O_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
	blk_finish_plug(&plug);
	return ret;
}

loff_t blkdev_file_llseek(filp *file, loff_t offset, int whence)
{
	inode_cache *bd_inode = file->mapping->host;
	mutex_lock(&bd_inode->i_mutex);
	loff_t ret = fixed_size_llseek(file, offset, whence, bd_inode->size);
	mutex_unlock(&bd_inode->i_mutex);
	return ret;
}

long blkdev_file_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	// A copy, so that the flag applies to this call and file->mode stays as the open left it.
	fmode_t mode = file->mode;
	// The no-delay flag may have changed since the open.
	if (file->flags & O_NONBLOCK)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;
	return blkdev_ioctl(I_BDEV(file->mapping->host), mode, cmd, arg);
}

int blkdev_fsync(filp *file, loff_t start, loff_t end, int)
{
	// The cached pages go to the device first; a flush of its write cache before that would miss
	// them.
	int error = filemap_write_and_wait_range(file->mapping, start, end);
	if (error)
		return error;
	// A disk without a write cache has nothing to flush.
	error = blkdev_issue_flush(I_BDEV(file->mapping->host), GFP_KERNEL, nullptr);
	return error == -EOPNOTSUPP ? 0 : error;
}

// ---- The device inodes' page cache ----------------------------------------------------------

int blkdev_page_write(page *pg, writeback_request *wbc) { return block_write_full_page(pg, blkdev_map_block, wbc); }
int blkdev_page_read(filp *, page *pg) { return block_read_full_page(pg, blkdev_map_block); }
int blkdev_pages_read(filp *, address_space *mapping, list_link *pages, unsigned int nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, blkdev_map_block);
}
int blkdev_page_write_begin(filp *, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
			    page **pagep, void **)
{
	return block_write_begin(mapping, pos, len, flags, pagep, blkdev_map_block);
}
// The device's size never changes through a write.
int blkdev_page_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
			  page *pg, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, pg, fsdata);
	// The page came locked and referenced from blkdev_page_write_begin; both end here, however
	// much was copied.
	unlock_page(pg);
	put_page(pg);
	return ret;
}
// A mounted file system that supplies bdev_page_release_try decides alone. Otherwise the buffers
// are freed if none of them is busy.
int blkdev_page_release(page *pg, gfp_t gfp)
{
	super_block *sb = I_BDEV(pg->mapping->host)->bd_mounted_super;
	if (sb && sb->s_op->bdev_page_release_try)
		return sb->s_op->bdev_page_release_try(sb, pg, gfp);
	return try_to_free_buffers(pg);
}
ssize_t blkdev_direct_io_refuse(kernel_io_block *, io_vector_iterator *, loff_t) { return -EOPNOTSUPP; }

}  // namespace

const file_ops blkdev_file_ops = {
	.llseek = blkdev_file_llseek,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.ioctl = blkdev_file_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_file_open,
	.release = blkdev_file_release,
	.fsync = blkdev_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const mapping_operations blkdev_mapping_ops = {
	.writepage = blkdev_page_write,
	.readpage = blkdev_page_read,
	.writepages = generic_writepages,
	.readpages = blkdev_pages_read,
	.write_begin = blkdev_page_write_begin,
	.write_end = blkdev_page_write_end,
	.releasepage = blkdev_page_release,
	.direct_IO = blkdev_direct_io_refuse,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

// Block n of the device inode is block n of the device, so mapping needs no lookup and no
// allocation, and the create argument goes unused.
int blkdev_map_block(inode_cache *inode, u32 block, buffer_head *bh, int)
{
	bh->b_block_device = I_BDEV(inode);
	bh->b_blocknr = block;
	buffer_set(bh, BUF_MAPPED);
	return 0;
}

int bdev_read_page(bdev_cache *bdev, sector_t sector, page *pg)
{
	const blkdev_ops_table *ops = bdev->bd_gendisk->fops;
	if (!ops->rw_page)
		return -EOPNOTSUPP;
	// The sector counts from the start of the partition: sector 8 of one that starts at 2048
	// becomes 2056 of the disk.
	return ops->rw_page(bdev, sector + bdev->bd_partition->start_sect, pg, 0);
}

int bdev_write_page(bdev_cache *bdev, sector_t sector, page *pg, writeback_request *wbc)
{
	const blkdev_ops_table *ops = bdev->bd_gendisk->fops;
	if (!ops->rw_page)
		return -EOPNOTSUPP;
	int rw = wbc->sync_mode == WB_SYNC_ALL ? BH_WRITE_SYNC : BH_WRITE;
	// Set before the driver is called, since the write may complete before the call returns. On an
	// error the mark is taken back and the page stays locked for the caller; on success it is
	// unlocked.
	set_page_writeback(pg);
	int result = ops->rw_page(bdev, sector + bdev->bd_partition->start_sect, pg, rw);
	if (result)
		end_page_writeback(pg);
	else
		unlock_page(pg);
	return result;
}

long bdev_direct_access(bdev_cache *bdev, sector_t sector, void **addr, unsigned long *pfn, long size)
{
	const blkdev_ops_table *ops = bdev->bd_gendisk->fops;
	if (size < 0)
		return size;
	if (!ops->direct_access)
		return -EOPNOTSUPP;
	// The length is rounded up to sectors, 513 bytes making 2, and checked against the partition
	// before its start is added.
	if (static_cast<u64>(sector) + ((static_cast<u64>(size) + 511) >> SECTOR_SHIFT) > bdev->bd_partition->nr_sects)
		return -ERANGE;
	sector += bdev->bd_partition->start_sect;
	// The alignment test is on the disk's own sectors. With 4096-byte pages, sector 1 of a
	// partition starting at 63 is sector 64 and passes, while its sector 0 does not.
	if (sector % (PAGE_SIZE / 512))
		return -EINVAL;
	long avail = ops->direct_access(bdev, sector, addr, pfn, size);
	if (!avail)
		return -ERANGE;
	// A negative error from the driver is below any valid size, so this passes it through
	// unchanged.
	return avail < size ? avail : size;
}

int ioctl_by_bdev(bdev_cache *bdev, unsigned int cmd, unsigned long arg)
{
	// Lets arg point to kernel memory, which the ioctl's user copies would otherwise refuse. The
	// old limit must be restored on return, or the task would keep the wider one.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	int res = blkdev_ioctl(bdev, 0, cmd, arg);
	set_addr_limit(old);
	return res;
}

}  // namespace quarn

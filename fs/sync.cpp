// Synchronising: the whole system (sync), one file system (syncfs and the
// sync_filesystem that unmount, remount and freeze use), one file (fsync,
// fdatasync) or a byte range of it (sync_file_range), and the emergency
// sync that writes everything without waiting when an orderly reboot or
// power-off could not start its program.
#include "backing_dev.h"
#include "blkdev.h"
#include "errno.h"
#include "internal.h"
#include "pagemap.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "syscalls.h"
#include "workqueue.h"
#include "writeback.h"

namespace quarn {

namespace {

int sync_bdev(bdev_cache *bdev, int wait)
{
	if (!bdev)
		return 0;
	return bdev_sync_mapping(bdev, wait);
}

// s_umount held.
int sync_filesystem_pass(super_block *sb, int wait)
{
	if (wait)
		sync_inodes_sb(sb);
	else
		writeback_inodes_sb(sb, WBR_SYNC);
	if (sb->s_op->fs_sync)
		sb->s_op->fs_sync(sb, wait);
	return sync_bdev(sb->s_bdev, wait);
}

// Waits for the pages under writeback of every inode of the superblock.
void wait_sb_inodes(super_block *sb)
{
	super_for_each_cached_inode(
		sb, [](inode_cache *inode, void *) { filemap_fdatawait(inode->mapping); }, nullptr);
}

void sync_inodes_one_sb(super_block *sb, void *)
{
	// In-memory file systems (the no-op device) have nothing to write.
	if ((sb->s_flags & MS_RDONLY) || !sb->s_bdi || sb->s_bdi == &noop_bdi)
		return;
	sync_inodes_sb(sb);
	wait_sb_inodes(sb);
}

void sync_fs_one_sb(super_block *sb, void *arg)
{
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->fs_sync)
		sb->s_op->fs_sync(sb, *static_cast<int *>(arg));
}

void bdev_start_one(bdev_cache *bdev, void *) { sync_bdev(bdev, 0); }
void bdev_wait_one(bdev_cache *bdev, void *) { sync_bdev(bdev, 1); }

void for_each_cached_bdev(void (*fn)(bdev_cache *, void *))
{
	bdev_for_each_cached(fn, nullptr);
}

void emergency_sync_work(work_struct *work)
{
	int nowait = 0;
	for (int round = 0; round < 2; round++) {
		super_for_each_mounted(sync_inodes_one_sb, nullptr);
		super_for_each_mounted(sync_fs_one_sb, &nowait);
		for_each_cached_bdev(bdev_start_one);
	}
	printk("Emergency Sync complete\n");
	kfree(work);
}

}  // namespace

int sync_filesystem(super_block *sb)
{
	if (sb->s_flags & MS_RDONLY)
		return 0;
	int ret = sync_filesystem_pass(sb, 0);
	if (ret < 0)
		return ret;
	return sync_filesystem_pass(sb, 1);
}

void sync_queue_emergency()
{
	auto *work = static_cast<work_struct *>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
	if (!work)
		return;
	INIT_WORK(work, emergency_sync_work);
	schedule_work(work);
}

int vfs_fsync_range(filp *file, loff_t start, loff_t end, int datasync)
{
	inode_cache *inode = file->mapping ? file->mapping->host : file_inode(file);
	if (!file->ops->fsync)
		return -EINVAL;
	// Lazily kept times become part of the record a full sync writes.
	if (!datasync && (inode->state & ISTATE_DIRTY_TIME)) {
		inode->state &= ~static_cast<unsigned long>(ISTATE_DIRTY_TIME);
		__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC);
	}
	return file->ops->fsync(file, start, end, datasync);
}

int vfs_fsync(filp *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX_POS, datasync); }

long syscall_sync()
{
	writeback_wake_all_bdis(0, WBR_SYNC);
	super_for_each_mounted(sync_inodes_one_sb, nullptr);
	int wait = 0;
	super_for_each_mounted(sync_fs_one_sb, &wait);
	wait = 1;
	super_for_each_mounted(sync_fs_one_sb, &wait);
	for_each_cached_bdev(bdev_start_one);
	for_each_cached_bdev(bdev_wait_one);
	if (laptop_mode)
		laptop_mode_cancel_all_timers();
	return 0;
}

long syscall_syncfs(int fd)
{
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	if (!f.file())
		return -EBADF;
	super_block *sb = f.file()->path.dentry->sb;
	down_read(&sb->s_umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	fdput(f);
	return ret;
}

namespace {

long fsync_fd(unsigned int fd, int datasync)
{
	fd_handle f = __fdget(fd);
	if (!f.file())
		return -EBADF;
	int ret = vfs_fsync(f.file(), datasync);
	fdput(f);
	return ret;
}

// The page cache of this 32-bit system indexes pages with 32 bits.
constexpr loff_t PAGE_CACHE_LIMIT = 1LL << 44;
constexpr unsigned int SYNC_WAIT_BEFORE = 0x1;
constexpr unsigned int SYNC_WRITE = 0x2;
constexpr unsigned int SYNC_WAIT_AFTER = 0x4;

}  // namespace

long syscall_fsync(unsigned int fd) { return fsync_fd(fd, 0); }
long syscall_fdatasync(unsigned int fd) { return fsync_fd(fd, 1); }

long sync_file_range_do(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	if (flags & ~(SYNC_WAIT_BEFORE | SYNC_WRITE | SYNC_WAIT_AFTER))
		return -EINVAL;
	// The sum is taken unsigned: a wrap shows as a negative end.
	loff_t endbyte = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(nbytes));
	if (offset < 0 || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	if (offset >= PAGE_CACHE_LIMIT)
		return 0;
	if (endbyte >= PAGE_CACHE_LIMIT)
		nbytes = 0;
	if (nbytes == 0)
		endbyte = LLONG_MAX_POS;
	else
		endbyte--;

	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	if (!f.file())
		return -EBADF;
	filp *file = f.file();
	umode_t mode = file_inode(file)->mode;
	long ret;
	address_space *mapping = file->mapping;
	if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) {
		ret = -ESPIPE;
		goto out;
	}
	if (!mapping) {
		ret = -EINVAL;
		goto out;
	}
	ret = 0;
	if (flags & SYNC_WAIT_BEFORE) {
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
		if (ret < 0)
			goto out;
	}
	if (flags & SYNC_WRITE) {
		ret = mapping_start_writeback_range(mapping, offset, endbyte, WB_SYNC_NONE);
		if (ret < 0)
			goto out;
	}
	if (flags & SYNC_WAIT_AFTER)
		ret = filemap_fdatawait_range(mapping, offset, endbyte);
out:
	fdput(f);
	return ret;
}

long syscall_sync_file_range(int fd, long, u32 offset_low, u32 offset_high, u32 nbytes_low, u32 nbytes_high,
			     unsigned int flags)
{
	loff_t offset = static_cast<loff_t>((static_cast<u64>(offset_high) << 32) | offset_low);
	loff_t nbytes = static_cast<loff_t>((static_cast<u64>(nbytes_high) << 32) | nbytes_low);
	return sync_file_range_do(fd, offset, nbytes, flags);
}

}  // namespace quarn

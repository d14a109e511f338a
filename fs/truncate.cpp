// Changing a file's size and space: truncate and ftruncate (with their
// 64-bit forms) through notify_change, and fallocate through the file's
// operation, each with write access on the mount and the superblock.
#include "errno.h"
#include "internal.h"
#include "syscalls.h"

namespace quarn {


namespace {

constexpr loff_t MAX_NON_LFS = 0x7fffffff;
constexpr int FALLOC_FL_SUPPORTED_MASK = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |
					 FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE;

// Mandatory locking: a file system mounted for it, and set-group-id
// without group execute. A size change must not cross a lock of another
// owner.
int mandatory_lock_check(inode_cache *inode, filp *file)
{
	if (!inode->flctx || !(inode->sb->s_flags & MS_MANDLOCK) || (inode->mode & (S_ISGID | 0010)) != S_ISGID)
		return 0;
	return locks_mandatory_area(2, inode, file, 0, 0x7fffffff);
}

// Write access to the inode, refused while it is executed.
int inode_get_write_access(inode_cache *inode)
{
	int c = atomic_read(&inode->writecount);
	for (;;) {
		if (c < 0)
			return -ETXTBSY;
		int old = atomic_cmpxchg(&inode->writecount, c, c + 1);
		if (old == c)
			return 0;
		c = old;
	}
}

}  // namespace

int file_truncate_to(dentry *entry, loff_t length, unsigned int time_attrs, filp *file)
{
	if (length < 0)
		return -EINVAL;
	attr_change_request attr = {};
	attr.size = length;
	attr.valid = ATTR_SIZE | time_attrs;
	if (file) {
		attr.file = file;
		attr.valid |= ATTR_FILE;
	}
	unsigned int kill = should_remove_suid(entry);
	if (kill)
		attr.valid |= kill | ATTR_FORCE;
	inode_cache *inode = entry->inode;
	mutex_lock(&inode->i_mutex);
	int error = notify_change(entry, &attr, nullptr);
	mutex_unlock(&inode->i_mutex);
	return error;
}

int vfs_truncate(const vfs_path *path, loff_t length)
{
	inode_cache *inode = path->dentry->inode;
	if (S_ISDIR(inode->mode))
		return -EISDIR;
	if (!S_ISREG(inode->mode))
		return -EINVAL;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = inode_permission(inode, ACCESS_WRITE);
	if (error)
		goto drop_mount;
	if (inode->flags & IFLAG_APPEND) {
		error = -EPERM;
		goto drop_mount;
	}
	error = inode_get_write_access(inode);
	if (error)
		goto drop_mount;
	error = break_lease(inode, O_WRONLY);
	if (!error)
		error = mandatory_lock_check(inode, nullptr);
	if (!error)
		error = file_truncate_to(path->dentry, length, 0, nullptr);
	atomic_dec(&inode->writecount);
drop_mount:
	mnt_drop_write(path->mnt);
	return error;
}

int path_truncate_by_name(user_ptr<const char> name, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	unsigned int lookup = WALK_FOLLOW;
	for (;;) {
		vfs_path path;
		int error = user_path_at(AT_FDCWD, name, lookup, &path);
		if (!error) {
			error = vfs_truncate(&path, length);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup & WALK_REVAL))
			return error;
		lookup |= WALK_REVAL;
	}
}

int fd_truncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	fd_handle f = __fdget(fd);
	filp *file = f.file();
	if (!file)
		return -EBADF;
	inode_cache *inode = file_inode(file);
	int error = -EINVAL;
	if (file->flags & O_LARGEFILE)
		small = 0;
	if (!S_ISREG(inode->mode) || !(file->mode & FMODE_WRITE))
		goto out;
	if (small && length > MAX_NON_LFS)
		goto out;
	error = -EPERM;
	if (inode->flags & IFLAG_APPEND)
		goto out;
	sb_start_write(inode->sb);
	error = mandatory_lock_check(inode, file);
	if (!error)
		error = file_truncate_to(file->path.dentry, length, ATTR_MTIME | ATTR_CTIME, file);
	sb_end_write(inode->sb);
out:
	fdput(f);
	return error;
}

long vfs_fallocate(filp *file, int mode, loff_t offset, loff_t len)
{
	inode_cache *inode = file_inode(file);
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_FL_SUPPORTED_MASK)
		return -EOPNOTSUPP;
	if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
		return -EINVAL;
	if (!(file->mode & FMODE_WRITE))
		return -EBADF;
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && (inode->flags & IFLAG_APPEND))
		return -EPERM;
	if (inode->flags & IFLAG_IMMUTABLE)
		return -EPERM;
	if (inode->flags & IFLAG_SWAPFILE)
		return -ETXTBSY;
	if (S_ISFIFO(inode->mode))
		return -ESPIPE;
	if (!S_ISREG(inode->mode) && !S_ISDIR(inode->mode))
		return -ENODEV;
	// The sum is taken unsigned: a wrap shows as negative.
	loff_t end = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(len));
	if (end > inode->sb->s_maxbytes || end < 0)
		return -EFBIG;
	if (!file->ops->fallocate)
		return -EOPNOTSUPP;
	sb_start_write(inode->sb);
	long ret = file->ops->fallocate(file, mode, offset, len);
	if (ret == 0 && !(file->mode & FMODE_NONOTIFY))
		vfs_notify_path(&file->path, FS_MODIFY);
	sb_end_write(inode->sb);
	return ret;
}

namespace {

loff_t pair_to_loff(u32 low, u32 high) { return static_cast<loff_t>((static_cast<u64>(high) << 32) | low); }

}  // namespace

long syscall_truncate(user_ptr<const char> path, long length) { return path_truncate_by_name(path, length); }

long syscall_truncate64(user_ptr<const char> path, long, u32 length_low, u32 length_high)
{
	return path_truncate_by_name(path, pair_to_loff(length_low, length_high));
}

long syscall_ftruncate(unsigned int fd, unsigned long length)
{
	return fd_truncate(fd, static_cast<loff_t>(length), 1);
}

long syscall_ftruncate64(unsigned int fd, long, u32 length_low, u32 length_high)
{
	return fd_truncate(fd, pair_to_loff(length_low, length_high), 0);
}

long syscall_fallocate(int fd, int mode, u32 offset_low, u32 offset_high, u32 len_low, u32 len_high)
{
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	if (!f.file())
		return -EBADF;
	long error = vfs_fallocate(f.file(), mode, pair_to_loff(offset_low, offset_high), pair_to_loff(len_low, len_high));
	fdput(f);
	return error;
}

}  // namespace quarn

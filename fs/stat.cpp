// File status: the attribute record getattr operations fill, the bytes an
// inode has allocated, the stat family with the o32 ABI's two record
// layouts, and readlink.
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "kdev.h"
#include "string.h"
#include "syscalls.h"

namespace quarn {

static_assert(offsetof(stat64_o32, st_ino) == 16 && offsetof(stat64_o32, st_mode) == 24 &&
	      offsetof(stat64_o32, st_rdev) == 40 && offsetof(stat64_o32, st_size) == 56 &&
	      offsetof(stat64_o32, st_atime_sec) == 64 && offsetof(stat64_o32, st_blksize) == 88 &&
	      offsetof(stat64_o32, st_blocks) == 96 && sizeof(stat64_o32) == 104);
static_assert(offsetof(stat_o32, st_ino) == 16 && offsetof(stat_o32, st_rdev) == 36 &&
	      offsetof(stat_o32, st_size) == 48 && offsetof(stat_o32, st_atime_sec) == 56 &&
	      offsetof(stat_o32, st_blksize) == 80 && offsetof(stat_o32, st_blocks) == 84);

// Shown for an id that has no number (settings "overflowuid" and
// "overflowgid" of the fs table).
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

void generic_fillattr(inode_cache *inode, file_attributes *stat)
{
	stat->dev = inode->sb->s_dev;
	stat->ino = inode->ino;
	stat->mode = inode->mode;
	stat->nlink = inode->nlink;
	stat->uid = inode->uid;
	stat->gid = inode->gid;
	stat->rdev = inode->rdev;
	stat->size = inode->size;
	stat->atime = inode->atime;
	stat->mtime = inode->mtime;
	stat->ctime = inode->ctime;
	stat->blksize = 1ul << inode->blkbits;
	stat->blocks = inode->blocks;
}

// --- Allocated bytes --------------------------------------------------------

void inode_add_bytes_nolock(inode_cache *inode, loff_t bytes)
{
	inode->blocks += static_cast<unsigned long>(bytes >> 9);
	unsigned int rest = inode->bytes + static_cast<unsigned int>(bytes & 511);
	if (rest >= 512) {
		inode->blocks++;
		rest -= 512;
	}
	inode->bytes = static_cast<u16>(rest);
}

void inode_add_bytes(inode_cache *inode, loff_t bytes) { inode_add_bytes_nolock(inode, bytes); }

void __inode_sub_bytes(inode_cache *inode, loff_t bytes)
{
	inode->blocks -= static_cast<unsigned long>(bytes >> 9);
	unsigned int part = static_cast<unsigned int>(bytes & 511);
	if (inode->bytes < part) {
		inode->blocks--;
		inode->bytes = static_cast<u16>(inode->bytes + 512 - part);
	} else {
		inode->bytes = static_cast<u16>(inode->bytes - part);
	}
}

void inode_sub_bytes(inode_cache *inode, loff_t bytes) { __inode_sub_bytes(inode, bytes); }

loff_t inode_get_bytes(const inode_cache *inode)
{
	return (static_cast<loff_t>(inode->blocks) << 9) + inode->bytes;
}

void inode_set_bytes(inode_cache *inode, loff_t bytes)
{
	inode->blocks = static_cast<unsigned long>(bytes >> 9);
	inode->bytes = static_cast<u16>(bytes & 511);
}

// --- Getting the attributes ---------------------------------------------------

int vfs_getattr_nosec(const vfs_path *path, file_attributes *stat)
{
	inode_cache *inode = path->dentry->inode;
	if (inode->ops->getattr)
		return inode->ops->getattr(path->mnt, path->dentry, stat);
	generic_fillattr(inode, stat);
	return 0;
}

int vfs_getattr(const vfs_path *path, file_attributes *stat) { return vfs_getattr_nosec(path, stat); }

int vfs_fstat(unsigned int fd, file_attributes *stat)
{
	fd_handle f = fd_get_light_raw(fd);
	if (!f.file())
		return -EBADF;
	int error = vfs_getattr(&f.file()->path, stat);
	fdput(f);
	return error;
}

int vfs_fstatat(int dfd, user_ptr<const char> name, file_attributes *stat, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup |= WALK_EMPTY;
	vfs_path path;
	int error = user_path_at(dfd, name, lookup, &path);
	if (error == -ESTALE)
		error = user_path_at(dfd, name, lookup | WALK_REVAL, &path);
	if (error)
		return error;
	error = vfs_getattr(&path, stat);
	path_put(&path);
	return error;
}

int vfs_stat(user_ptr<const char> name, file_attributes *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }

int vfs_lstat(user_ptr<const char> name, file_attributes *stat)
{
	return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}

// --- The user records -----------------------------------------------------------

namespace {

bool old_dev_fits(u32 dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
u32 shown_uid(u32 id) { return id == INVALID_UID ? static_cast<u32>(fs_overflowuid) : id; }
u32 shown_gid(u32 id) { return id == INVALID_UID ? static_cast<u32>(fs_overflowgid) : id; }
u32 old_encode_dev(u32 dev) { return (MAJOR(dev) << 8) | MINOR(dev); }

}  // namespace

int stat_fill_o32(const file_attributes *stat, stat_o32 *out)
{
	if (!old_dev_fits(stat->dev) || !old_dev_fits(stat->rdev))
		return -EOVERFLOW;
	if (stat->size > 0x7fffffff || stat->ino > 0xffffffffu)
		return -EOVERFLOW;
	memset(out, 0, sizeof(*out));
	out->st_dev = old_encode_dev(stat->dev);
	out->st_ino = static_cast<u32>(stat->ino);
	out->st_mode = stat->mode;
	out->st_nlink = stat->nlink;
	out->st_uid = shown_uid(stat->uid);
	out->st_gid = shown_gid(stat->gid);
	out->st_rdev = old_encode_dev(stat->rdev);
	out->st_size = static_cast<u32>(stat->size);
	out->st_atime_sec = static_cast<u32>(stat->atime.tv_sec);
	out->st_atime_nsec = static_cast<u32>(stat->atime.tv_nsec);
	out->st_mtime_sec = static_cast<u32>(stat->mtime.tv_sec);
	out->st_mtime_nsec = static_cast<u32>(stat->mtime.tv_nsec);
	out->st_ctime_sec = static_cast<u32>(stat->ctime.tv_sec);
	out->st_ctime_nsec = static_cast<u32>(stat->ctime.tv_nsec);
	out->st_blksize = static_cast<u32>(stat->blksize);
	out->st_blocks = static_cast<u32>(stat->blocks);
	return 0;
}

void stat64_fill(const file_attributes *stat, stat64_o32 *out)
{
	// Every field is stored, the reserved ones as zero (no memset: this is
	// the stat path's hot part).
	out->st_pad0[0] = out->st_pad0[1] = out->st_pad0[2] = 0;
	out->st_pad1[0] = out->st_pad1[1] = out->st_pad1[2] = 0;
	out->st_pad2 = 0;
	out->st_dev = new_encode_dev(stat->dev);
	out->st_ino = stat->ino;
	out->st_mode = stat->mode;
	out->st_nlink = stat->nlink;
	out->st_uid = shown_uid(stat->uid);
	out->st_gid = shown_gid(stat->gid);
	out->st_rdev = new_encode_dev(stat->rdev);
	out->st_size = stat->size;
	out->st_atime_sec = static_cast<u32>(stat->atime.tv_sec);
	out->st_atime_nsec = static_cast<u32>(stat->atime.tv_nsec);
	out->st_mtime_sec = static_cast<u32>(stat->mtime.tv_sec);
	out->st_mtime_nsec = static_cast<u32>(stat->mtime.tv_nsec);
	out->st_ctime_sec = static_cast<u32>(stat->ctime.tv_sec);
	out->st_ctime_nsec = static_cast<u32>(stat->ctime.tv_nsec);
	out->st_blksize = static_cast<u32>(stat->blksize);
	out->st_blocks = stat->blocks;
}

int stat_copy_to_user(const file_attributes *stat, user_ptr<stat_o32> buf)
{
	stat_o32 tmp;
	int error = stat_fill_o32(stat, &tmp);
	if (error)
		return error;
	return copy_to_user(buf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int stat64_copy_to_user(const file_attributes *stat, user_ptr<stat64_o32> buf)
{
	stat64_o32 tmp;
	stat64_fill(stat, &tmp);
	return copy_to_user(buf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

namespace {

// Copies the attributes a lookup gave, or passes its error on.
long stat_reply(int error, const file_attributes *stat, user_ptr<stat_o32> buf)
{
	return error ? error : stat_copy_to_user(stat, buf);
}

long stat64_reply(int error, const file_attributes *stat, user_ptr<stat64_o32> buf)
{
	return error ? error : stat64_copy_to_user(stat, buf);
}

}  // namespace

long syscall_stat(user_ptr<const char> path, user_ptr<stat_o32> buf)
{
	file_attributes stat;
	return stat_reply(vfs_stat(path, &stat), &stat, buf);
}

long syscall_lstat(user_ptr<const char> path, user_ptr<stat_o32> buf)
{
	file_attributes stat;
	return stat_reply(vfs_lstat(path, &stat), &stat, buf);
}

long syscall_fstat(unsigned int fd, user_ptr<stat_o32> buf)
{
	file_attributes stat;
	return stat_reply(vfs_fstat(fd, &stat), &stat, buf);
}

long syscall_stat64(user_ptr<const char> path, user_ptr<stat64_o32> buf)
{
	file_attributes stat;
	return stat64_reply(vfs_stat(path, &stat), &stat, buf);
}

long syscall_lstat64(user_ptr<const char> path, user_ptr<stat64_o32> buf)
{
	file_attributes stat;
	return stat64_reply(vfs_lstat(path, &stat), &stat, buf);
}

long syscall_fstat64(unsigned int fd, user_ptr<stat64_o32> buf)
{
	file_attributes stat;
	return stat64_reply(vfs_fstat(fd, &stat), &stat, buf);
}

long syscall_fstatat64(int dfd, user_ptr<const char> path, user_ptr<stat64_o32> buf, int flags)
{
	file_attributes stat;
	return stat64_reply(vfs_fstatat(dfd, path, &stat, flags), &stat, buf);
}

// --- readlink ---------------------------------------------------------------

long syscall_readlinkat(int dfd, user_ptr<const char> pathname, user_ptr<char> buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	unsigned int lookup = WALK_EMPTY;
	for (;;) {
		vfs_path path;
		int empty = 0;
		int error = user_path_lookup_flags(dfd, pathname, lookup, &path, &empty);
		if (error)
			return error;
		inode_cache *inode = path.dentry->inode;
		if (inode->ops->readlink) {
			touch_atime(&path);
			error = inode->ops->readlink(path.dentry, buf, bufsiz);
		} else {
			error = empty ? -ENOENT : -EINVAL;
		}
		path_put(&path);
		if (error != -ESTALE || (lookup & WALK_REVAL))
			return error;
		lookup |= WALK_REVAL;
	}
}

long syscall_readlink(user_ptr<const char> path, user_ptr<char> buf, int bufsiz)
{
	return syscall_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

}  // namespace quarn

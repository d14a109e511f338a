// Mode and owner changes: the chmod and chown families through
// notify_change, with write access on the mount around each.
#include "cred.h"
#include "errno.h"
#include "internal.h"
#include "syscalls.h"

namespace quarn {

namespace {

// A path lookup repeated once with every component revalidated when the
// file system answers -ESTALE; fn gets the path and returns the result.
template <typename Fn>
long with_path(int dfd, user_ptr<const char> name, unsigned int lookup, Fn fn)
{
	for (;;) {
		vfs_path path;
		long error = user_path_at(dfd, name, lookup, &path);
		if (!error) {
			error = fn(&path);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup & WALK_REVAL))
			return error;
		lookup |= WALK_REVAL;
	}
}

int chown_common(const vfs_path *path, u32 uid, u32 gid)
{
	inode_cache *inode = path->dentry->inode;
	attr_change_request attr = {};
	attr.valid = ATTR_CTIME;
	if (uid != INVALID_UID) {
		attr.valid |= ATTR_UID;
		attr.uid = uid;
	}
	if (gid != INVALID_UID) {
		attr.valid |= ATTR_GID;
		attr.gid = gid;
	}
	if (!S_ISDIR(inode->mode))
		attr.valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
	return notify_change_waiting(path->dentry, &attr);
}

}  // namespace

int path_chmod(const vfs_path *path, umode_t mode)
{
	inode_cache *inode = path->dentry->inode;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	attr_change_request attr = {};
	attr.mode = static_cast<umode_t>((mode & S_IALLUGO) | (inode->mode & ~S_IALLUGO));
	attr.valid = ATTR_MODE | ATTR_CTIME;
	error = notify_change_waiting(path->dentry, &attr);
	mnt_drop_write(path->mnt);
	return error;
}

int path_chown(const vfs_path *path, u32 uid, u32 gid)
{
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = chown_common(path, uid, gid);
	mnt_drop_write(path->mnt);
	return error;
}

long syscall_fchmod(unsigned int fd, umode_t mode)
{
	fd_handle f = __fdget(fd);
	if (!f.file())
		return -EBADF;
	int error = path_chmod(&f.file()->path, mode);
	fdput(f);
	return error;
}

long syscall_fchmodat(int dfd, user_ptr<const char> name, umode_t mode)
{
	return with_path(dfd, name, WALK_FOLLOW, [mode](vfs_path *path) -> long { return path_chmod(path, mode); });
}

long syscall_chmod(user_ptr<const char> name, umode_t mode) { return syscall_fchmodat(AT_FDCWD, name, mode); }

long syscall_fchownat(int dfd, user_ptr<const char> name, u32 uid, u32 gid, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup |= WALK_EMPTY;
	return with_path(dfd, name, lookup, [uid, gid](vfs_path *path) -> long { return path_chown(path, uid, gid); });
}

long syscall_chown(user_ptr<const char> name, u32 uid, u32 gid) { return syscall_fchownat(AT_FDCWD, name, uid, gid, 0); }

long syscall_lchown(user_ptr<const char> name, u32 uid, u32 gid)
{
	return syscall_fchownat(AT_FDCWD, name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

long syscall_fchown(unsigned int fd, u32 uid, u32 gid)
{
	fd_handle f = __fdget(fd);
	filp *file = f.file();
	if (!file)
		return -EBADF;
	int error = mnt_want_write_file(file);
	if (!error) {
		error = chown_common(&file->path, uid, gid);
		mnt_drop_write_file(file);
	}
	fdput(f);
	return error;
}

}  // namespace quarn

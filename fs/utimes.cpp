// Setting file times: utime, utimes, futimesat and utimensat turned into
// one request (the current time, or given times with UTIME_NOW and
// UTIME_OMIT) applied through notify_change.
#include "errno.h"
#include "internal.h"
#include "syscalls.h"

namespace quarn {

namespace {

constexpr long UTIME_NOW = 0x3fffffff;
constexpr long UTIME_OMIT = 0x3ffffffe;

bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

int utimes_apply(const vfs_path *path, const timespec64 *times)
{
	inode_cache *inode = path->dentry->inode;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;
	attr_change_request attr = {};
	attr.valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			attr.valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			attr.atime = {static_cast<s32>(times[0].tv_sec), static_cast<s32>(times[0].tv_nsec)};
			attr.valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			attr.valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			attr.mtime = {static_cast<s32>(times[1].tv_sec), static_cast<s32>(times[1].tv_nsec)};
			attr.valid |= ATTR_MTIME_SET;
		}
		// Even UTIME_NOW or UTIME_OMIT given this way need the owner.
		attr.valid |= ATTR_TIMES_SET;
	} else {
		// Setting both to now is what any writer may do.
		error = -EACCES;
		if (inode->flags & IFLAG_IMMUTABLE)
			goto out;
		if (!inode_owner_or_capable(inode)) {
			error = inode_permission(inode, ACCESS_WRITE);
			if (error)
				goto out;
		}
	}
	error = notify_change_waiting(path->dentry, &attr);
out:
	mnt_drop_write(path->mnt);
	return error;
}

}  // namespace

long utimes_by_path_or_fd(int dfd, user_ptr<const char> name, const timespec64 *times, int flags)
{
	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	if (name.is_null() && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		fd_handle f = __fdget(static_cast<unsigned int>(dfd));
		if (!f.file())
			return -EBADF;
		int error = utimes_apply(&f.file()->path, times);
		fdput(f);
		return error;
	}
	unsigned int lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	for (;;) {
		vfs_path path;
		int error = user_path_at(dfd, name, lookup, &path);
		if (!error) {
			error = utimes_apply(&path, times);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup & WALK_REVAL))
			return error;
		lookup |= WALK_REVAL;
	}
}

long syscall_utime(user_ptr<const char> path, user_ptr<const s32> times)
{
	timespec64 tv[2];
	if (!times.is_null()) {
		s32 secs[2];
		if (copy_from_user(secs, times, sizeof(secs)))
			return -EFAULT;
		tv[0] = {secs[0], 0};
		tv[1] = {secs[1], 0};
	}
	return utimes_by_path_or_fd(AT_FDCWD, path, times.is_null() ? nullptr : tv, 0);
}

long syscall_futimesat(int dfd, user_ptr<const char> path, user_ptr<const timeval> utimes)
{
	timespec64 tv[2];
	if (!utimes.is_null()) {
		timeval times[2];
		if (copy_from_user(times, utimes, sizeof(times)))
			return -EFAULT;
		// Microseconds cannot carry UTIME_NOW or UTIME_OMIT.
		for (int i = 0; i < 2; i++) {
			if (times[i].tv_usec >= 1000000 || times[i].tv_usec < 0)
				return -EINVAL;
			tv[i] = {times[i].tv_sec, times[i].tv_usec * 1000L};
		}
	}
	return utimes_by_path_or_fd(dfd, path, utimes.is_null() ? nullptr : tv, 0);
}

long syscall_utimes(user_ptr<const char> path, user_ptr<const timeval> utimes)
{
	return syscall_futimesat(AT_FDCWD, path, utimes);
}

long syscall_utimensat(int dfd, user_ptr<const char> path, user_ptr<const timespec> utimes, int flags)
{
	timespec64 tv[2];
	if (!utimes.is_null()) {
		timespec times[2];
		if (copy_from_user(times, utimes, sizeof(times)))
			return -EFAULT;
		if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
			return 0;
		tv[0] = {times[0].tv_sec, times[0].tv_nsec};
		tv[1] = {times[1].tv_sec, times[1].tv_nsec};
	}
	return utimes_by_path_or_fd(dfd, path, utimes.is_null() ? nullptr : tv, flags);
}

}  // namespace quarn

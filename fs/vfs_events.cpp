// What the VFS hands to other subsystems on the way: change events to the
// notification code, signals to the signal code, and the time stamps the
// clock gives. The first two may not be linked yet: until they are, an
// event goes nowhere and a signal is not sent.
#include "internal.h"
#include "signal.h"
#include "timekeeping.h"

namespace quarn {

int fsnotify(inode_cache *inode, u32 mask, const void *data, int data_kind, const char *name, u32 cookie)
	__attribute__((weak));
int __fsnotify_parent(const vfs_path *path, dentry *entry, u32 mask) __attribute__((weak));

inode_timespec inode_time_now(const super_block *sb)
{
	timespec now = current_fs_time_granular(sb->s_time_gran);
	return {now.tv_sec, now.tv_nsec};
}

inode_timespec inode_time_trunc(inode_timespec t, u32 granularity)
{
	timespec r = timespec_trunc({t.tv_sec, t.tv_nsec}, granularity);
	return {r.tv_sec, r.tv_nsec};
}

void vfs_notify_dentry(dentry *entry, u32 mask)
{
	inode_cache *inode = entry->inode;
	if (!fsnotify || !__fsnotify_parent)
		return;
	if (S_ISDIR(inode->mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(nullptr, entry, mask);
	fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

void vfs_notify_path(const vfs_path *path, u32 mask)
{
	inode_cache *inode = path->dentry->inode;
	if (!fsnotify || !__fsnotify_parent)
		return;
	if (S_ISDIR(inode->mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(path, path->dentry, mask);
	fsnotify(inode, mask, path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

void vfs_send_sig(int signal, task_struct *task)
{
	send_sig(signal, task, 0);
}

}  // namespace quarn

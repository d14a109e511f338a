// What the VFS hands to other subsystems on the way: change events to the
// notification code, signals to the signal code, and the time stamps the
// clock gives.
#include "internal.h"
#include "dcache.h"
#include "fsnotify.h"
#include "signal.h"
#include "timekeeping.h"

namespace quarn {


// Turns VFS operations into fsnotify calls, and adapts time stamp rounding and signal sending to
// the types the VFS uses. It keeps no state of its own: callers pass the dentry, inode or file
// concerned. Opens and closes send the path form of an event, the other operations the inode form.
// Where an inode goes away, its own last event is sent before its marks are dropped.
inode_timespec inode_time_trunc(inode_timespec t, u32 granularity)
{
	timespec r = timespec_trunc({t.tv_sec, t.tv_nsec}, granularity);
	return {r.tv_sec, r.tv_nsec};
}

void vfs_notify_dentry(dentry *entry, u32 mask)
{
	inode_cache *inode = entry->inode;
	if (S_ISDIR(inode->mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(nullptr, entry, mask);
	fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

void vfs_notify_path(const vfs_path *path, u32 mask)
{
	inode_cache *inode = path->dentry->inode;
	if (S_ISDIR(inode->mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(path, path->dentry, mask);
	fsnotify(inode, mask, path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

void vfs_notify_create(inode_cache *dir, dentry *entry)
{
	u32 mask = FS_CREATE;
	// The dentry may have no inode; the event then goes out without FS_ISDIR and with a null
	// inode.
	if (entry->inode && S_ISDIR(entry->inode->mode))
		mask |= FS_ISDIR;
	fsnotify(dir, mask, entry->inode, FSNOTIFY_EVENT_INODE, entry->name, 0);
}

void vfs_notify_link(inode_cache *dir, inode_cache *inode, dentry *new_entry)
{
	// The new link changes the inode's link count, which its own watchers see as FS_ATTRIB.
	fsnotify(inode, FS_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
	fsnotify(dir, FS_CREATE, inode, FSNOTIFY_EVENT_INODE, new_entry->name, 0);
}

void vfs_notify_remove(dentry *entry, inode_cache *inode, bool dir_removed)
{
	u32 isdir = dir_removed ? FS_ISDIR : 0;
	__fsnotify_parent(nullptr, entry, FS_DELETE | isdir);
	// Removing one of two hard links leaves nlink at 1, so only FS_DELETE goes out. A removed
	// directory skips that test.
	if (inode && (dir_removed || inode->nlink == 0)) {
		fsnotify(inode, FS_DELETE_SELF, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
		// Must follow FS_DELETE_SELF: with the marks gone first, that event would find no
		// receiver.
		__fsnotify_inode_delete(inode);
	}
}

void vfs_notify_move(inode_cache *old_dir, inode_cache *new_dir, const char *old_name, bool is_dir,
		     inode_cache *target, dentry *moved)
{
	inode_cache *source = moved->inode;
	// Both halves of the rename carry the same cookie, so a listener can pair old_name with
	// new_name.
	u32 cookie = fsnotify_get_cookie();
	u32 isdir = is_dir ? FS_ISDIR : 0;
	const char *new_name = moved->name;
	fsnotify(old_dir, FS_MOVED_FROM | isdir, source, FSNOTIFY_EVENT_INODE, old_name, cookie);
	fsnotify(new_dir, FS_MOVED_TO | isdir, source, FSNOTIFY_EVENT_INODE, new_name, cookie);
	if (target && (target->nlink == 0 || S_ISDIR(target->mode))) {
		fsnotify(target, FS_DELETE_SELF, target, FSNOTIFY_EVENT_INODE, nullptr, 0);
		__fsnotify_inode_delete(target);
	}
	if (source)
		fsnotify(source, FS_MOVE_SELF, source, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

void vfs_notify_open(filp *file)
{
	if (vfs_notify_watched(file))
		vfs_notify_path(&file->path, FS_OPEN);
}

void vfs_notify_close(filp *file)
{
	if (file->mode & FMODE_PATH)
		return;
	if (vfs_notify_watched(file))
		vfs_notify_path(&file->path, (file->mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}

void vfs_send_sig(int signal, task_struct *task)
{
	send_sig(signal, task, 0);
}

}  // namespace quarn

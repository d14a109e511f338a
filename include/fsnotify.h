// File-change notification as the code that reports changes sees it. The
// notification code provides the bodies.
#pragma once

#include "types.h"

namespace quarn {

struct inode_cache;
struct dentry;
struct vfs_path;
struct list_link;

constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_CLOSE_WRITE = 0x8;
constexpr u32 FS_CLOSE_NOWRITE = 0x10;
constexpr u32 FS_OPEN = 0x20;
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_DELETE = 0x200;
constexpr u32 FS_DELETE_SELF = 0x400;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_UNMOUNT = 0x2000;
constexpr u32 FS_Q_OVERFLOW = 0x4000;
constexpr u32 FS_IN_IGNORED = 0x8000;
constexpr u32 FS_OPEN_PERM = 0x10000;
constexpr u32 FS_ACCESS_PERM = 0x20000;
constexpr u32 FS_EXCL_UNLINK = 0x04000000;
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x303ff;
constexpr u32 FS_PERM_EVENTS = FS_OPEN_PERM | FS_ACCESS_PERM;
// Added to the mask of an event on a directory.
constexpr u32 FS_ISDIR = 0x40000000;

// What an event's data points at.
constexpr int FSNOTIFY_EVENT_PATH = 1;
constexpr int FSNOTIFY_EVENT_INODE = 2;

// Sends an event to the watchers of inode: 0, or a permission event's
// answer.
int fsnotify(inode_cache *inode, u32 mask, const void *data, int data_kind, const char *name, u32 cookie);
// Reports an event on entry to its watching parent directory.
int __fsnotify_parent(const vfs_path *path, dentry *entry, u32 mask);
// Pairs the two events of one rename.
u32 fsnotify_get_cookie();
// Removes every mark of an inode that is being evicted.
void __fsnotify_inode_delete(inode_cache *inode);
// At unmount: FS_UNMOUNT to every watched inode of the list (a
// superblock's inodes), whose marks then go.
void fsnotify_unmount_sweep(list_link *inodes);

}  // namespace quarn

// File-change notification as the code that reports changes sees it. The
// notification code provides the bodies.
#pragma once

#include "types.h"

namespace quarn {

struct inode_cache;
struct dentry;
struct vfs_path;

constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_OPEN = 0x20;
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

}  // namespace quarn

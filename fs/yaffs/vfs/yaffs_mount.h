// A mounted YAFFS file system: the mount context that ties a device record
// to its superblock, the gross lock under which every YAFFS operation of
// the mount runs, and what the mount, the VFS operations, the background
// thread and /proc/yaffs share.
#pragma once

#include "list.h"
#include "mutex.h"
#include "vfs.h"
#include "../yaffs_guts.h"

namespace quarn {

struct task_struct;

struct yaffs_mount_context {
	list_link context_link;	 // on yaffs_context_list
	yaffs_dev *dev;
	super_block *super;
	task_struct *bg_thread;
	int bg_running;
	mutex gross_lock;
	u8 *spare_buffer;
	list_link cursors;	 // open directory listings (yaffs_dir_cursor)
	task_struct *readdir_task;
	unsigned int mount_id;
	int dirty;		 // the checkpoint was invalidated since the last sync
};

inline yaffs_mount_context *yaffs_dev_to_lc(yaffs_dev *dev)
{
	return static_cast<yaffs_mount_context *>(dev->mount_context);
}
inline yaffs_dev *yaffs_super_to_dev(const super_block *sb) { return static_cast<yaffs_dev *>(sb->s_fs_info); }

void yaffs_gross_lock(yaffs_dev *dev);
void yaffs_gross_unlock(yaffs_dev *dev);

// Every mounted context, in mount order, under yaffs_context_lock (taken
// before any gross lock).
extern list_link yaffs_context_list;
extern mutex yaffs_context_lock;

// Module parameters ("yaffs." prefix), read each time they are used.
extern unsigned int yaffs_bg_enable;
extern unsigned int yaffs_gc_control;
extern unsigned int yaffs_auto_checkpoint;

// The background thread "yaffs-bg-N" of a writable mount (data: the device).
int yaffs_background(void *data);
// 0, 1 or 2: how badly the device needs erased blocks.
unsigned int yaffs_bg_gc_urgency(yaffs_dev *dev);
// /proc/yaffs: 0 or -ENOMEM.
int yaffs_proc_install();
void yaffs_proc_remove();

// The VFS side (yaffs_vfs.cpp).
inode_cache *yaffs_get_inode(super_block *sb, u32 mode, u32 rdev, yaffs_object *obj);
void yaffs_cursor_object_removed(yaffs_object *obj);
extern const inode_ops yaffs_dir_inode_ops;
extern const file_ops yaffs_dir_file_ops;
extern const export_operations yaffs_export_ops;
void yaffs_evict_inode(inode_cache *inode);

}  // namespace quarn

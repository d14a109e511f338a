// What the kernfs files share among themselves.
#pragma once

#include "kernfs.h"
#include "list.h"
#include "vfs.h"

namespace quarn {

// The open files of one file node (one set per node that is open at
// least once).
struct kernfs_node_open_set {
	atomic_t refcnt;  // one per attached handle or temporary user
	atomic_t event;	  // starts at 1; bumped by each delivered notification
	waitqueue_head poll;
	list_link files;  // of kernfs_file_handle::list
};

// One per superblock of a tree.
struct kernfs_mount_info {
	super_block *sb;
	kernfs_tree_root *root;
	const void *ns;
	list_link node;	 // in root->supers
};

// The attributes a user set on a node, and its extended attributes.
struct kernfs_node_attrs {
	attr_change_request ia_iattr;
	list_link xattrs;  // of xattr_list_entry
};

inline kernfs_mount_info *kernfs_info(super_block *sb) { return static_cast<kernfs_mount_info *>(sb->s_fs_info); }
inline kernfs_node_cache *kernfs_dentry_node(const dentry *d) { return static_cast<kernfs_node_cache *>(d->fsdata); }

// dir.cpp
extern kmem_cache *kernfs_node_cachep;
kernfs_node_cache *kernfs_new_child_node(kernfs_node_cache *parent, const char *name, u16 mode, u16 flags);
// Adds kn to its parent, or drops it: kn or an error pointer.
kernfs_node_cache *kernfs_add_or_put(kernfs_node_cache *kn);
int kernfs_name_compare(u32 hash, const char *name, const void *ns, const kernfs_node_cache *kn);
// Under kernfs_tree_mutex.
void kernfs_remove_subtree_locked(kernfs_node_cache *kn);
extern const inode_ops kernfs_dir_iops;
extern const file_ops kernfs_dir_fops;
extern const dentry_ops kernfs_dops;

// file.cpp
extern const file_ops kernfs_file_fops;
void kernfs_notify_init();

// inode.cpp
extern const inode_ops kernfs_iops;
void kernfs_inode_evict(inode_cache *inode);
int kernfs_inode_permission(inode_cache *inode, int mask);
int kernfs_inode_setattr(dentry *entry, void *attr);
int kernfs_inode_getattr(vfs_mount *mnt, dentry *entry, void *stat);
int kernfs_inode_setxattr(dentry *entry, const char *name, const void *value, size_t size, int flags);
ssize_t kernfs_inode_getxattr(dentry *entry, const char *name, void *value, size_t size);
ssize_t kernfs_inode_listxattr(dentry *entry, char *list, size_t size);
int kernfs_inode_removexattr(dentry *entry, const char *name);
kernfs_node_attrs *kernfs_node_attrs_get(kernfs_node_cache *kn);
void kernfs_node_attrs_free(kernfs_node_attrs *attrs);
void kernfs_node_touch_parent(kernfs_node_cache *parent);
inode_timespec kernfs_time_now();

// symlink.cpp
extern const inode_ops kernfs_symlink_iops;
// The target's path relative to the link's parent directory into buf
// (4096 bytes): 0, -EINVAL for an empty path, -ENAMETOOLONG.
int kernfs_relative_link_text(const kernfs_node_cache *parent, const kernfs_node_cache *target, char *buf);

}  // namespace quarn

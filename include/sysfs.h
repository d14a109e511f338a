// sysfs: kobjects shown as directories of a kernfs tree, their attributes
// as files whose reads and writes call the kobject type's show and store,
// binary files, attribute groups and links between kobjects.
//
// show receives a zeroed 4096-byte buffer and returns the length written
// (at most 4095 bytes are kept); store receives a terminated copy of at
// most one page and returns the bytes taken or a negative error.
#pragma once

#include "types.h"

namespace quarn {

struct kobject;
struct kernfs_node_cache;
struct filp;
struct vm_area_struct;

// One attribute file: its name and permission bits (0x1000 asks for a
// preallocated buffer).
struct sysfs_attr {
	const char *name;
	u16 mode;
};

constexpr u16 SYSFS_PREALLOC = 0x1000;

// A file of raw bytes; size 0 means unbounded.
struct sysfs_bin_attr {
	sysfs_attr attr;
	size_t size;
	void *private_data;
	ssize_t (*read)(filp *file, kobject *kobj, sysfs_bin_attr *attr, char *buf, loff_t pos, size_t count);
	ssize_t (*write)(filp *file, kobject *kobj, sysfs_bin_attr *attr, char *buf, loff_t pos, size_t count);
	int (*mmap)(filp *file, kobject *kobj, sysfs_bin_attr *attr, vm_area_struct *vma);
};

// A set of attributes created together, in a subdirectory when named.
struct sysfs_attr_group {
	const char *name;
	// The mode to create attribute index n with; 0 leaves it out.
	u16 (*is_visible)(kobject *kobj, sysfs_attr *attr, int n);
	sysfs_attr **attrs;	     // null-terminated
	sysfs_bin_attr **bin_attrs;  // null-terminated
};

// The directory node of the sysfs root: the parent of kobjects that have
// none.
extern kernfs_node_cache *sysfs_root_node;

// ---- Kobject directories --------------------------------------------------------------

// The kobject's directory node, named by the kobject and made under its
// parent's node (or the sysfs root): 0, -ENOENT when the parent has no
// node, -EEXIST for a taken name.
int sysfs_create_kobject_dir(kobject *kobj, const void *ns);
void sysfs_remove_kobject_dir(kobject *kobj);
int sysfs_rename_kobject_dir(kobject *kobj, const char *new_name, const void *new_ns);
// Under new_parent's node, or the sysfs root when it is null or has none.
int sysfs_move_kobject_dir(kobject *kobj, kobject *new_parent, const void *new_ns);
// An empty directory (mode 0555) where another file system is mounted.
int sysfs_create_mount_point(kobject *parent, const char *name);
void sysfs_remove_mount_point(kobject *parent, const char *name);

// ---- Attribute files ------------------------------------------------------------------

int sysfs_create_file_ns(kobject *kobj, const sysfs_attr *attr, const void *ns);
inline int sysfs_create_file(kobject *kobj, const sysfs_attr *attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }
int sysfs_create_files(kobject *kobj, const sysfs_attr *const *attrs);
void sysfs_remove_file_ns(kobject *kobj, const sysfs_attr *attr, const void *ns);
inline void sysfs_remove_file(kobject *kobj, const sysfs_attr *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
void sysfs_remove_files(kobject *kobj, const sysfs_attr *const *attrs);
int sysfs_add_file_to_group(kobject *kobj, const sysfs_attr *attr, const char *group);
void sysfs_remove_file_from_group(kobject *kobj, const sysfs_attr *attr, const char *group);
int sysfs_chmod_file(kobject *kobj, const sysfs_attr *attr, u16 mode);
// For a store that deletes its own file: true when this call removed it.
bool sysfs_remove_own_attr_file(kobject *kobj, const sysfs_attr *attr);
int sysfs_create_bin_file(kobject *kobj, const sysfs_bin_attr *attr);
void sysfs_remove_bin_file(kobject *kobj, const sysfs_bin_attr *attr);
// Wakes pollers of the attribute (dir and attr may be null).
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);

// ---- Links ------------------------------------------------------------------------------

// kobj null: in the sysfs root.
int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_remove_link_with_ns(kobject *kobj, kobject *target, const char *name);
int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
			 const void *new_ns);

// ---- Groups -----------------------------------------------------------------------------

int sysfs_create_group(kobject *kobj, const sysfs_attr_group *grp);
int sysfs_update_group(kobject *kobj, const sysfs_attr_group *grp);
int sysfs_create_groups(kobject *kobj, const sysfs_attr_group *const *groups);
void sysfs_remove_group(kobject *kobj, const sysfs_attr_group *grp);
void sysfs_remove_groups(kobject *kobj, const sysfs_attr_group *const *groups);
int sysfs_merge_group(kobject *kobj, const sysfs_attr_group *grp);
void sysfs_unmerge_group(kobject *kobj, const sysfs_attr_group *grp);
int sysfs_add_link_to_group(kobject *kobj, const char *group, kobject *target, const char *link_name);
void sysfs_remove_link_from_group(kobject *kobj, const char *group, const char *link_name);

// ---- Boot -------------------------------------------------------------------------------

// The sysfs tree and the "sysfs" file-system type.
int sysfs_init_root_and_fs();

// Directory-node references; null is ignored.
void kernfs_get(kernfs_node_cache *node);
void kernfs_put(kernfs_node_cache *node);
// Marks a directory whose entries are told apart by namespace tags.
void kernfs_mark_namespaced(kernfs_node_cache *node);

}  // namespace quarn

// sysfs as the kobject layer and attribute owners see it: the attribute
// records and the directory and file calls on a kobject. The pseudo file
// system code provides the bodies.
#pragma once

#include "types.h"

namespace quarn {

struct kobject;
struct kernfs_node_cache;

// One attribute file: its name and permission bits (0x1000 asks for a
// preallocated buffer).
struct sysfs_attr {
	const char *name;
	u16 mode;
};

// The kobject's directory node, named by the kobject and made under its
// parent's node (or the sysfs root): 0, -ENOENT when the parent has no
// node, -EEXIST for a taken name.
int sysfs_create_kobject_dir(kobject *kobj, const void *ns);
void sysfs_remove_kobject_dir(kobject *kobj);
int sysfs_rename_kobject_dir(kobject *kobj, const char *new_name, const void *new_ns);
// Under new_parent's node, or the sysfs root when it is null or has none.
int sysfs_move_kobject_dir(kobject *kobj, kobject *new_parent, const void *new_ns);
int sysfs_create_file_ns(kobject *kobj, const sysfs_attr *attr, const void *ns);
void sysfs_remove_file_ns(kobject *kobj, const sysfs_attr *attr, const void *ns);

// Directory-node references; null is ignored.
void kernfs_get(kernfs_node_cache *node);
void kernfs_put(kernfs_node_cache *node);
// Marks a directory whose entries are told apart by namespace tags.
void kernfs_mark_namespaced(kernfs_node_cache *node);

}  // namespace quarn

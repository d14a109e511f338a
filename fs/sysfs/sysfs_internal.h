// What the sysfs files share among themselves.
#pragma once

#include "kernfs.h"
#include "kobject.h"
#include "sysfs.h"

namespace quarn {

extern kernfs_tree_root *sysfs_tree_root;

// A new attribute or binary file in parent (the kobject's directory or a
// group's): 0 or an error.
int sysfs_add_attr_file(kernfs_node_cache *parent, const sysfs_attr *attr, bool is_bin, u16 mode,
			const void *ns);
// A name clash: kept quiet, the caller returns -EEXIST.
void sysfs_report_duplicate(kernfs_node_cache *parent, const char *name);
// A link in parent to target's directory, or -ENOENT when it has none.
int sysfs_add_link_node(kernfs_node_cache *parent, kobject *target, const char *name, bool report);

}  // namespace quarn

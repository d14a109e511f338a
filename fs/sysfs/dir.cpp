// sysfs directories: one per kobject, named after it, under its parent's
// directory or the sysfs root; and empty mount-point directories.
#include "err.h"
#include "errno.h"
#include "slab.h"
#include "sysfs_internal.h"

namespace quarn {

void sysfs_report_duplicate(kernfs_node_cache *parent, const char *)
{
	// The parent's path is built and dropped again: a clash is the
	// caller's to report, and creators of duplicate names are expected.
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	if (buf)
		kernfs_path(parent, buf, 4096);
	kfree(buf);
}

int sysfs_create_kobject_dir(kobject *kobj, const void *ns)
{
	if (!kobj)
		return -EINVAL;
	kernfs_node_cache *parent = kobj->parent ? kobj->parent->dir_node : sysfs_root_node;
	if (!parent)
		return -ENOENT;
	kernfs_node_cache *kn = kernfs_make_dir_ns(parent, kobject_name(kobj), 0755, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_report_duplicate(parent, kobject_name(kobj));
		return static_cast<int>(PTR_ERR(kn));
	}
	kobj->dir_node = kn;
	return 0;
}

void sysfs_remove_kobject_dir(kobject *kobj)
{
	// Cleared first: a link made to kobj from now on finds no directory.
	kernfs_node_cache *kn = kobj->dir_node;
	kobj->dir_node = nullptr;
	if (kn)
		kernfs_remove_subtree(kn);
}

int sysfs_rename_kobject_dir(kobject *kobj, const char *new_name, const void *new_ns)
{
	kernfs_node_cache *kn = kobj->dir_node;
	kernfs_node_cache *parent = kernfs_get_parent_node(kn);
	int error = kernfs_move_node(kn, parent, new_name, new_ns);
	kernfs_put(parent);
	return error;
}

int sysfs_move_kobject_dir(kobject *kobj, kobject *new_parent, const void *new_ns)
{
	kernfs_node_cache *kn = kobj->dir_node;
	kernfs_node_cache *parent =
		new_parent && new_parent->dir_node ? new_parent->dir_node : sysfs_root_node;
	return kernfs_move_node(kn, parent, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent_kobj, const char *name)
{
	kernfs_node_cache *parent = parent_kobj->dir_node;
	kernfs_node_cache *kn = kernfs_make_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_report_duplicate(parent, name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

void sysfs_remove_mount_point(kobject *parent_kobj, const char *name)
{
	kernfs_remove_child_by_name(parent_kobj->dir_node, name, nullptr);
}

}  // namespace quarn

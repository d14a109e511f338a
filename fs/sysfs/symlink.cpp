// sysfs links: a link in a kobject's directory (or the sysfs root) to
// another kobject's directory.
#include "err.h"
#include "errno.h"
#include "sysfs_internal.h"

namespace quarn {

int sysfs_add_link_node(kernfs_node_cache *parent, kobject *target, const char *name, bool report)
{
	kernfs_node_cache *target_kn = target->dir_node;
	if (!target_kn)
		return -ENOENT;
	kernfs_get(target_kn);
	kernfs_node_cache *kn = kernfs_make_symlink(parent, name, target_kn);
	kernfs_put(target_kn);
	if (!IS_ERR(kn))
		return 0;
	if (report && PTR_ERR(kn) == -EEXIST)
		sysfs_report_duplicate(parent, name);
	return static_cast<int>(PTR_ERR(kn));
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
	kernfs_node_cache *parent = kobj ? kobj->dir_node : sysfs_root_node;
	if (!parent)
		return -EFAULT;
	return sysfs_add_link_node(parent, target, name, true);
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
	kernfs_node_cache *parent = kobj ? kobj->dir_node : sysfs_root_node;
	kernfs_remove_child_by_name(parent, name, nullptr);
}

void sysfs_remove_link_with_ns(kobject *kobj, kobject *target, const char *name)
{
	const void *ns = nullptr;
	if (kobj->dir_node && (kobj->dir_node->flags & KERNFS_NS) && target->dir_node)
		ns = target->dir_node->ns;
	kernfs_remove_child_by_name(kobj->dir_node, name, ns);
}

int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
			 const void *new_ns)
{
	kernfs_node_cache *parent = kobj ? kobj->dir_node : sysfs_root_node;
	const void *old_ns = target->dir_node ? target->dir_node->ns : nullptr;
	kernfs_node_cache *kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
	if (!kn)
		return -ENOENT;
	int result = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == target)
		result = kernfs_move_node(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}

}  // namespace quarn

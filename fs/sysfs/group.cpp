// sysfs attribute groups: sets of attribute and binary files created and
// removed together, in the kobject's directory or a subdirectory named
// after the group.
#include "err.h"
#include "errno.h"
#include "sysfs_internal.h"

namespace quarn {

namespace {

// At most 0664 and the preallocation bit, whatever the group declares.
constexpr u16 GROUP_MODE_MASK = SYSFS_PREALLOC | 0664;

void sysfs_group_remove_files(kernfs_node_cache *parent, const sysfs_attr_group *grp)
{
	if (grp->attrs)
		for (sysfs_attr **attr = grp->attrs; *attr; attr++)
			kernfs_remove_child_by_name(parent, (*attr)->name, nullptr);
	if (grp->bin_attrs)
		for (sysfs_bin_attr **battr = grp->bin_attrs; *battr; battr++)
			kernfs_remove_child_by_name(parent, (*battr)->attr.name, nullptr);
}

int sysfs_group_create_files(kernfs_node_cache *parent, kobject *kobj, const sysfs_attr_group *grp, bool update)
{
	int error = 0;
	if (grp->attrs) {
		int i = 0;
		for (sysfs_attr **attr = grp->attrs; *attr && !error; i++, attr++) {
			u16 mode = (*attr)->mode;
			// An update re-evaluates the visibility and mode of each file.
			if (update)
				kernfs_remove_child_by_name(parent, (*attr)->name, nullptr);
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *attr, i);
				if (!mode)
					continue;
			}
			error = sysfs_add_attr_file(parent, *attr, false, mode & GROUP_MODE_MASK, nullptr);
		}
		if (error) {
			sysfs_group_remove_files(parent, grp);
			return error;
		}
	}
	if (grp->bin_attrs) {
		for (sysfs_bin_attr **battr = grp->bin_attrs; *battr; battr++) {
			if (update)
				kernfs_remove_child_by_name(parent, (*battr)->attr.name, nullptr);
			error = sysfs_add_attr_file(parent, &(*battr)->attr, true, (*battr)->attr.mode, nullptr);
			if (error)
				break;
		}
		if (error)
			sysfs_group_remove_files(parent, grp);
	}
	return error;
}

int sysfs_group_create_common(kobject *kobj, bool update, const sysfs_attr_group *grp)
{
	if (!kobj || !kobj->dir_node)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs)
		return -EINVAL;

	kernfs_node_cache *kn;
	if (grp->name) {
		kn = kernfs_make_dir_ns(kobj->dir_node, grp->name, 0755, kobj, nullptr);
		if (IS_ERR(kn)) {
			if (PTR_ERR(kn) == -EEXIST)
				sysfs_report_duplicate(kobj->dir_node, grp->name);
			return static_cast<int>(PTR_ERR(kn));
		}
	} else {
		kn = kobj->dir_node;
	}
	kernfs_get(kn);
	int error = sysfs_group_create_files(kn, kobj, grp, update);
	if (error && grp->name)
		kernfs_remove_subtree(kn);
	kernfs_put(kn);
	return error;
}

// The group's directory with a reference, or null when a named group has
// none.
kernfs_node_cache *sysfs_group_dir(kobject *kobj, const char *name)
{
	if (name)
		return kernfs_find_and_get(kobj->dir_node, name);
	kernfs_get(kobj->dir_node);
	return kobj->dir_node;
}

}  // namespace

int sysfs_create_group(kobject *kobj, const sysfs_attr_group *grp)
{
	return sysfs_group_create_common(kobj, false, grp);
}

int sysfs_update_group(kobject *kobj, const sysfs_attr_group *grp)
{
	return sysfs_group_create_common(kobj, true, grp);
}

int sysfs_create_groups(kobject *kobj, const sysfs_attr_group *const *groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		int error = sysfs_create_group(kobj, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return error;
		}
	}
	return 0;
}

void sysfs_remove_group(kobject *kobj, const sysfs_attr_group *grp)
{
	kernfs_node_cache *kn = sysfs_group_dir(kobj, grp->name);
	if (!kn)
		return;
	sysfs_group_remove_files(kn, grp);
	if (grp->name)
		kernfs_remove_subtree(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const sysfs_attr_group *const *groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(kobject *kobj, const sysfs_attr_group *grp)
{
	kernfs_node_cache *parent = kernfs_find_and_get(kobj->dir_node, grp->name);
	if (!parent)
		return -ENOENT;
	int error = 0;
	int i;
	for (i = 0; grp->attrs[i] && !error; i++)
		error = sysfs_add_attr_file(parent, grp->attrs[i], false, grp->attrs[i]->mode, nullptr);
	if (error) {
		// Those this call added, before the failing one.
		for (i -= 2; i >= 0; i--)
			kernfs_remove_child_by_name(parent, grp->attrs[i]->name, nullptr);
	}
	kernfs_put(parent);
	return error;
}

void sysfs_unmerge_group(kobject *kobj, const sysfs_attr_group *grp)
{
	kernfs_node_cache *parent = kernfs_find_and_get(kobj->dir_node, grp->name);
	if (!parent)
		return;
	for (sysfs_attr **attr = grp->attrs; *attr; attr++)
		kernfs_remove_child_by_name(parent, (*attr)->name, nullptr);
	kernfs_put(parent);
}

int sysfs_add_link_to_group(kobject *kobj, const char *group, kobject *target, const char *link_name)
{
	kernfs_node_cache *parent = kernfs_find_and_get(kobj->dir_node, group);
	if (!parent)
		return -ENOENT;
	int error = sysfs_add_link_node(parent, target, link_name, false);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group, const char *link_name)
{
	kernfs_node_cache *parent = kernfs_find_and_get(kobj->dir_node, group);
	if (parent) {
		kernfs_remove_child_by_name(parent, link_name, nullptr);
		kernfs_put(parent);
	}
}

}  // namespace quarn

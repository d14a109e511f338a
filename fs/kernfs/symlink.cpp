// kernfs symbolic links: a link node points at a target node, and the
// walk reads it as the target's path relative to the link's directory.
#include "err.h"
#include "errno.h"
#include "kernfs_internal.h"
#include "page.h"

namespace quarn {

namespace {

// The cookie is the page holding the text; put_link frees it.
const char *kernfs_symlink_follow(dentry *entry, path_walk_state *walk)
{
	char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	if (!page)
		return ERR_PTR<const char>(-ENOMEM);
	kernfs_node_cache *kn = kernfs_dentry_node(entry);
	mutex_lock(&kernfs_tree_mutex);
	int error = kernfs_relative_link_text(kn->parent, kn->symlink.target_kn, page);
	mutex_unlock(&kernfs_tree_mutex);
	if (error) {
		free_page(reinterpret_cast<unsigned long>(page));
		return ERR_PTR<const char>(error);
	}
	nd_set_link(walk, page);
	return page;
}

void kernfs_symlink_put_link(dentry *, path_walk_state *, void *cookie)
{
	free_page(reinterpret_cast<unsigned long>(cookie));
}

}  // namespace

kernfs_node_cache *kernfs_make_symlink(kernfs_node_cache *parent, const char *name, kernfs_node_cache *target)
{
	kernfs_node_cache *kn = kernfs_new_child_node(parent, name, S_IFLNK | 0777, KERNFS_LINK);
	if (!kn)
		return ERR_PTR<kernfs_node_cache>(-ENOMEM);
	if (parent->flags & KERNFS_NS)
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	return kernfs_add_or_put(kn);
}

const inode_ops kernfs_symlink_iops = {
	.follow_link = kernfs_symlink_follow,
	.permission = kernfs_inode_permission,
	.readlink = generic_readlink,
	.put_link = kernfs_symlink_put_link,
	.setattr = kernfs_inode_setattr,
	.getattr = kernfs_inode_getattr,
	.setxattr = kernfs_inode_setxattr,
	.getxattr = kernfs_inode_getxattr,
	.listxattr = kernfs_inode_listxattr,
	.removexattr = kernfs_inode_removexattr,
};

}  // namespace quarn

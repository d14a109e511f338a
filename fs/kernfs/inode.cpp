// kernfs inodes: made on demand from their node and rebuilt from it,
// attributes that users set (kept in the node, so a later inode shows
// them), permission checks, extended attributes and eviction.
#include "err.h"
#include "errno.h"
#include "kernfs_internal.h"
#include "libfs.h"
#include "slab.h"
#include "string.h"
#include "timekeeping.h"
#include "xattr.h"

namespace quarn {

namespace {

// Inodes are filled from nodes, and changes made through an inode are written back to the node's
// iattr record, which is allocated on first need. kernfs_inode_for_node builds a new inode and
// takes a node reference that kernfs_inode_evict drops. Getattr and permission copy the node's
// state into the inode again before using it, so a change made directly on a node shows up there.
// The tree mutex guards that copying, while this mutex covers only the creation of the record and
// is taken inside the tree mutex on the setattr path.
DEFINE_MUTEX(kernfs_attrs_mutex);

bool name_has_prefix(const char *name, const char *prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// The mode comes from the node itself, whereas owner and times exist only once an iattr record
// does; without one the inode keeps its present values.
void kernfs_refresh_inode_attrs(kernfs_node_cache *kn, inode_cache *inode)
{
	inode->mode = kn->mode;
	if (kn->iattr) {
		const attr_change_request *a = &kn->iattr->ia_iattr;
		inode->uid = a->uid;
		inode->gid = a->gid;
		inode->atime = a->atime;
		inode->mtime = a->mtime;
		inode->ctime = a->ctime;
	}
	// A directory counts its own dot entry, its name in the parent and one dot-dot per
	// subdirectory: three subdirectories give 5 links.
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, kn->dir.subdirs + 2);
}

// Tree mutex held.
int kernfs_apply_attrs_locked(kernfs_node_cache *kn, const attr_change_request *attr)
{
	// The record is obtained before any field changes, so -ENOMEM leaves the node as it was.
	kernfs_node_attrs *attrs = kernfs_node_attrs_get(kn);
	if (!attrs)
		return -ENOMEM;
	attr_change_request *a = &attrs->ia_iattr;
	unsigned int valid = attr->valid;
	if (valid & ATTR_UID)
		a->uid = attr->uid;
	if (valid & ATTR_GID)
		a->gid = attr->gid;
	if (valid & ATTR_ATIME)
		a->atime = attr->atime;
	if (valid & ATTR_MTIME)
		a->mtime = attr->mtime;
	if (valid & ATTR_CTIME)
		a->ctime = attr->ctime;
	// Mode is stored twice: kn->mode is the copy that kernfs_refresh_inode_attrs reads, so
	// updating the record alone would not reach the inode.
	if (valid & ATTR_MODE) {
		a->mode = attr->mode;
		kn->mode = attr->mode;
	}
	return 0;
}

void kernfs_init_inode(kernfs_node_cache *kn, inode_cache *inode)
{
	// The inode holds its node for as long as it lives; kernfs_inode_evict drops this reference.
	kernfs_get(kn);
	inode->private_data = kn;
	inode->ops = &kernfs_iops;
	inode->mode = kn->mode;
	// The current time is only a default and must be set before the refresh, which overwrites it
	// with stored times if the node has any.
	inode->atime = inode->mtime = inode->ctime = kernfs_time_now();
	kernfs_refresh_inode_attrs(kn, inode);

	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->ops = &kernfs_dir_iops;
		inode->fops = &kernfs_dir_fops;
		if (kn->flags & KERNFS_EMPTY_DIR)
			inode_set_up_empty_readonly_dir(inode);
		break;
	case KERNFS_FILE:
		inode->size = kn->attr.size;
		inode->fops = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->ops = &kernfs_symlink_iops;
		break;
	}
	// Must come last: other lookups of the same inode number wait until the new state is cleared,
	// and would otherwise see a half-filled inode.
	unlock_new_inode(inode);
}

}  // namespace

inode_timespec kernfs_time_now()
{
	timespec now = current_kernel_time();
	return {now.tv_sec, now.tv_nsec};
}

// Returns the node's record, creating it on first use, or null when memory runs out. Owner and
// group start at zero from kzalloc. Callers that only read extended attributes create it too.
kernfs_node_attrs *kernfs_node_attrs_get(kernfs_node_cache *kn)
{
	mutex_lock(&kernfs_attrs_mutex);
	if (!kn->iattr) {
		kernfs_node_attrs *attrs = static_cast<kernfs_node_attrs *>(kzalloc(sizeof(*attrs), GFP_KERNEL));
		if (attrs) {
			attrs->ia_iattr.mode = kn->mode;
			attrs->ia_iattr.atime = attrs->ia_iattr.mtime = attrs->ia_iattr.ctime = kernfs_time_now();
			INIT_LIST_HEAD(&attrs->xattrs);
			// Published only when fully set up, because code such as kernfs_refresh_inode_attrs
			// tests kn->iattr without taking this mutex.
			kn->iattr = attrs;
		}
	}
	kernfs_node_attrs *attrs = kn->iattr;
	mutex_unlock(&kernfs_attrs_mutex);
	return attrs;
}

// Frees the record with its extended attributes. attrs must not be null, and no one else may still
// be using the list, as no lock is taken.
void kernfs_node_attrs_free(kernfs_node_attrs *attrs)
{
	list_link *pos = attrs->xattrs.next;
	while (pos != &attrs->xattrs) {
		xattr_list_entry *entry = container_of(pos, &xattr_list_entry::list);
		// The next link is read before the entry that contains it is freed.
		pos = pos->next;
		kfree(entry->name);
		kfree(entry);
	}
	kfree(attrs);
}

// Without a record there is nowhere to store the times, so the parent is left alone rather than
// given one.
void kernfs_node_touch_parent(kernfs_node_cache *parent)
{
	if (parent->iattr)
		parent->iattr->ia_iattr.ctime = parent->iattr->ia_iattr.mtime = kernfs_time_now();
}

inode_cache *kernfs_inode_for_node(super_block *sb, kernfs_node_cache *kn)
{
	inode_cache *inode = iget_locked(sb, kn->ino);
	// iget_locked returns either a cached inode, used as it stands, or a new locked one that must
	// be filled in and unlocked. Null means no memory.
	if (inode && (inode->state & ISTATE_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

int kernfs_node_setattr(kernfs_node_cache *kn, const attr_change_request *attr)
{
	mutex_lock(&kernfs_tree_mutex);
	int ret = kernfs_apply_attrs_locked(kn, attr);
	mutex_unlock(&kernfs_tree_mutex);
	return ret;
}

// Checks the request first, then updates the node, then the inode. A refusal or a failed
// allocation therefore leaves both unchanged, and the tree mutex keeps a concurrent refresh from
// seeing only one of them updated.
int kernfs_inode_setattr(dentry *entry, void *arg)
{
	attr_change_request *attr = static_cast<attr_change_request *>(arg);
	inode_cache *inode = entry->inode;
	kernfs_node_cache *kn = kernfs_dentry_node(entry);
	if (!kn)
		return -EINVAL;
	mutex_lock(&kernfs_tree_mutex);
	int error = inode_change_ok(inode, attr);
	if (!error)
		error = kernfs_apply_attrs_locked(kn, attr);
	if (!error)
		setattr_copy(inode, attr);
	mutex_unlock(&kernfs_tree_mutex);
	return error;
}

int kernfs_inode_getattr(vfs_mount *, dentry *entry, void *stat)
{
	inode_cache *inode = entry->inode;
	kernfs_node_cache *kn = static_cast<kernfs_node_cache *>(inode->private_data);
	mutex_lock(&kernfs_tree_mutex);
	kernfs_refresh_inode_attrs(kn, inode);
	mutex_unlock(&kernfs_tree_mutex);
	generic_fillattr(inode, static_cast<file_attributes *>(stat));
	return 0;
}

int kernfs_inode_permission(inode_cache *inode, int mask)
{
	// Refreshing needs the tree mutex, which can sleep, so a non-blocking check is sent back to be
	// repeated in blocking mode.
	if (mask & ACCESS_NOT_BLOCK)
		return -ECHILD;
	kernfs_node_cache *kn = static_cast<kernfs_node_cache *>(inode->private_data);
	mutex_lock(&kernfs_tree_mutex);
	kernfs_refresh_inode_attrs(kn, inode);
	mutex_unlock(&kernfs_tree_mutex);
	return generic_permission(inode, mask);
}

// Only names starting with "trusted." are stored. For example, "security.x" gives -EOPNOTSUPP and
// "user.x" gives -EINVAL.
int kernfs_inode_setxattr(dentry *entry, const char *name, const void *value, size_t size, int flags)
{
	kernfs_node_attrs *attrs = kernfs_node_attrs_get(kernfs_dentry_node(entry));
	if (!attrs)
		return -ENOMEM;
	if (name_has_prefix(name, "security."))
		return -EOPNOTSUPP;
	if (!name_has_prefix(name, "trusted."))
		return -EINVAL;
	return xattr_list_set(&attrs->xattrs, name, value, size, flags);
}

ssize_t kernfs_inode_getxattr(dentry *entry, const char *name, void *value, size_t size)
{
	kernfs_node_attrs *attrs = kernfs_node_attrs_get(kernfs_dentry_node(entry));
	if (!attrs)
		return -ENOMEM;
	return xattr_list_get(&attrs->xattrs, name, value, size);
}

ssize_t kernfs_inode_listxattr(dentry *entry, char *list, size_t size)
{
	kernfs_node_attrs *attrs = kernfs_node_attrs_get(kernfs_dentry_node(entry));
	if (!attrs)
		return -ENOMEM;
	return xattr_list_names(&attrs->xattrs, list, size);
}

int kernfs_inode_removexattr(dentry *entry, const char *name)
{
	kernfs_node_attrs *attrs = kernfs_node_attrs_get(kernfs_dentry_node(entry));
	if (!attrs)
		return -ENOMEM;
	// Removal goes through the list's update call with a null value and zero size.
	return xattr_list_update(&attrs->xattrs, name, nullptr, 0, 0);
}

// Cached pages go first, then the inode is marked clear, and only then is the reference from
// kernfs_init_inode dropped, which may free the node.
void kernfs_inode_evict(inode_cache *inode)
{
	if (inode->data.nrpages)
		truncate_inode_pages_final(&inode->data);
	clear_inode(inode);
	kernfs_put(static_cast<kernfs_node_cache *>(inode->private_data));
}

// The default table set by kernfs_init_inode. File nodes keep it, while directories and links
// replace it with their own.
const inode_ops kernfs_iops = {
	.permission = kernfs_inode_permission,
	.setattr = kernfs_inode_setattr,
	.getattr = kernfs_inode_getattr,
	.setxattr = kernfs_inode_setxattr,
	.getxattr = kernfs_inode_getxattr,
	.listxattr = kernfs_inode_listxattr,
	.removexattr = kernfs_inode_removexattr,
};

}  // namespace quarn

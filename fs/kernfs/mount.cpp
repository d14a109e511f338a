// kernfs mounts: one superblock per (tree, namespace tag), whose root
// dentry holds the tree's root node.
#include "err.h"
#include "errno.h"
#include "kernfs_internal.h"
#include "libfs.h"
#include "slab.h"

namespace quarn {

namespace {

// Turns a pair of tree and tag into a mounted superblock. kernfs_mount_tree hands sget a freshly
// allocated info; kernfs_sb_test compares it with existing superblocks and kernfs_sb_set stores it
// in a new one, whose s_root is still null and which kernfs_fill_super then populates. The
// finished superblock joins root->supers under kernfs_tree_mutex. kernfs_sb_kill takes it off that
// list, shuts it down, and only then frees info and drops the root node.
int kernfs_sb_remount(super_block *sb, int *flags, char *data)
{
	kernfs_tree_root *root = kernfs_info(sb)->root;
	const kernfs_root_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->remount_fs)
		return scops->remount_fs(root, flags, data);
	return 0;
}

int kernfs_sb_show_options(seq_file_state *sf, dentry *entry)
{
	kernfs_tree_root *root = kernfs_root_of(kernfs_dentry_node(entry));
	const kernfs_root_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

const super_block_ops kernfs_sops = {
	.inode_last_ref = generic_delete_inode,
	.inode_evict = kernfs_inode_evict,
	.statfs = simple_statfs,
	.remount = kernfs_sb_remount,
	.show_options = kernfs_sb_show_options,
};

int kernfs_sb_test(super_block *sb, void *data)
{
	kernfs_mount_info *mine = kernfs_info(sb);
	kernfs_mount_info *info = static_cast<kernfs_mount_info *>(data);
	return mine->root == info->root && mine->ns == info->ns;
}

// Once s_fs_info is set, the superblock owns data and kernfs_sb_kill frees it; on failure
// kernfs_mount_tree still does.
int kernfs_sb_set(super_block *sb, void *data)
{
	int error = set_anon_super(sb, data);
	if (!error)
		sb->s_fs_info = data;
	return error;
}

int kernfs_fill_super(super_block *sb, unsigned long magic)
{
	kernfs_mount_info *info = kernfs_info(sb);
	info->sb = sb;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = magic;
	sb->s_op = &kernfs_sops;
	sb->s_time_gran = 1;

	mutex_lock(&kernfs_tree_mutex);
	inode_cache *inode = kernfs_inode_for_node(sb, info->root->kn);
	mutex_unlock(&kernfs_tree_mutex);
	if (!inode)
		return -ENOMEM;
	dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	// The root dentry counts as a user of its node; kernfs_sb_kill drops this reference.
	kernfs_get(info->root->kn);
	root->fsdata = info->root->kn;
	sb->s_root = root;
	// Every later dentry revalidates against the tree.
	sb->s_d_op = &kernfs_dops;
	return 0;
}

}  // namespace

const void *kernfs_sb_namespace(super_block *sb) { return kernfs_info(sb)->ns; }

dentry *kernfs_mount_tree(fs_type_entry *type, int flags, kernfs_tree_root *root, unsigned long magic,
			  bool *new_sb_created, const void *ns)
{
	kernfs_mount_info *info = static_cast<kernfs_mount_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	if (!info)
		return ERR_PTR<dentry>(-ENOMEM);
	info->root = root;
	info->ns = ns;

	super_block *sb = sget(type, kernfs_sb_test, kernfs_sb_set, flags, info);
	// info is surplus when sget failed or found an existing superblock, which keeps its own.
	if (IS_ERR(sb) || sb->s_fs_info != info)
		kfree(info);
	if (IS_ERR(sb))
		return ERR_PTR<dentry>(PTR_ERR(sb));
	if (new_sb_created)
		*new_sb_created = !sb->s_root;

	if (!sb->s_root) {
		int error = kernfs_fill_super(sb, magic);
		if (error) {
			deactivate_locked_super(sb);
			return ERR_PTR<dentry>(error);
		}
		sb->s_flags |= MS_ACTIVE;
		mutex_lock(&kernfs_tree_mutex);
		list_add(&kernfs_info(sb)->node, &root->supers);
		mutex_unlock(&kernfs_tree_mutex);
	}
	return dget(sb->s_root);
}

void kernfs_sb_kill(super_block *sb)
{
	kernfs_mount_info *info = kernfs_info(sb);
	// Fetched before kill_anon_super takes the root dentry away.
	kernfs_node_cache *root_kn = sb->s_root ? kernfs_dentry_node(sb->s_root) : nullptr;

	mutex_lock(&kernfs_tree_mutex);
	// The link is still null from kzalloc when kernfs_fill_super failed, since list_add comes
	// after it; list_del would then follow null pointers.
	if (info->node.next)
		list_del(&info->node);
	mutex_unlock(&kernfs_tree_mutex);
	kill_anon_super(sb);
	kfree(info);
	kernfs_put(root_kn);
}

}  // namespace quarn

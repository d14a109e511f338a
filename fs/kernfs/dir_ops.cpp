// kernfs directories as the VFS sees them: lookup, readdir by name hash,
// dentry revalidation against the tree, and mkdir, rmdir and rename
// forwarded to the root's own operations. The tree is the truth: dentries
// only cache what a lookup found.
#include "err.h"
#include "errno.h"
#include "kernfs_internal.h"
#include "libfs.h"
#include "string.h"

namespace quarn {

namespace {

// Name lookups and directory reads are answered from the node tree under kernfs_tree_mutex. Lookup
// ties a dentry to a node by a counted reference in fsdata; revalidation later compares the two,
// and dentry release gives the reference back. The mkdir, rmdir and rename handlers hold active
// references instead of the mutex while the root's callback runs. Readdir keeps its place as a
// hash in ctx->pos plus a referenced node in file->private_data, which lets it drop the mutex
// around each emit.
constexpr loff_t READDIR_END = 0x7fffffff;

// Children of a KERNFS_NS directory are told apart by tag, so the mount's own tag selects which
// are visible. Elsewhere the tag is null, and only children with a null tag match.
const void *kernfs_dir_tag(super_block *sb, const kernfs_node_cache *dir)
{
	return (dir->flags & KERNFS_NS) ? kernfs_info(sb)->ns : nullptr;
}

// ---- Lookup and revalidation ------------------------------------------------------------

dentry *kernfs_inode_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	kernfs_node_cache *parent = kernfs_dentry_node(entry->parent);
	dentry *ret = nullptr;

	mutex_lock(&kernfs_tree_mutex);
	kernfs_node_cache *kn = kernfs_lookup_child(parent, entry->name, kernfs_dir_tag(dir->sb, parent));
	// A removed node gives a negative entry.
	if (!kn || !kernfs_active(kn))
		goto out;
	// This reference belongs to the dentry from here on, even if the inode allocation below fails;
	// kernfs_dentry_release drops it.
	kernfs_get(kn);
	entry->fsdata = kn;
	{
		inode_cache *inode = kernfs_inode_for_node(dir->sb, kn);
		if (!inode) {
			ret = ERR_PTR<dentry>(-ENOMEM);
			goto out;
		}
		ret = d_splice_alias(inode, entry);
	}
out:
	mutex_unlock(&kernfs_tree_mutex);
	return ret;
}

// Returns 1 to keep the dentry and 0 to have it looked up again. The comparisons run under the
// tree mutex, so that a node's parent, name and tag are judged together.
int kernfs_dentry_revalidate(dentry *entry, unsigned int flags)
{
	// The mutex below can sleep, which a lockless walk must not do; -ECHILD makes the walk retry
	// in blocking mode.
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	// Negative entries are not trusted: a node of that name may have been added since, and nothing
	// here would have told the dentry.
	if (d_is_negative(entry))
		return 0;

	kernfs_node_cache *kn = kernfs_dentry_node(entry);
	int valid = 0;
	mutex_lock(&kernfs_tree_mutex);
	if (!kn || !kernfs_active(kn))
		goto out;
	// A node moved to another directory still has its old dentry; the parent and name checks catch
	// a move and a rename.
	if (kernfs_dentry_node(entry->parent) != kn->parent)
		goto out;
	if (strcmp(entry->name, kn->name) != 0)
		goto out;
	if (kn->parent && (kn->parent->flags & KERNFS_NS) && kernfs_info(entry->sb)->ns != kn->ns)
		goto out;
	valid = 1;
out:
	mutex_unlock(&kernfs_tree_mutex);
	return valid;
}

void kernfs_dentry_release(dentry *entry) { kernfs_put(kernfs_dentry_node(entry)); }

// ---- Forwarded directory operations ------------------------------------------------------

int kernfs_inode_mkdir(inode_cache *dir, dentry *entry, umode_t mode)
{
	kernfs_node_cache *parent = static_cast<kernfs_node_cache *>(dir->private_data);
	const kernfs_root_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	// The active reference pins the parent against removal for the length of the callback; failure
	// means that removal has already begun.
	if (!kernfs_active_get(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, entry->name, mode);
	kernfs_active_put(parent);
	return ret;
}

int kernfs_inode_rmdir(inode_cache *, dentry *entry)
{
	kernfs_node_cache *kn = kernfs_dentry_node(entry);
	const kernfs_root_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_active_get(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_active_put(kn);
	return ret;
}

// Both the moved node and its new parent need an active reference during the callback. If the
// second cannot be had, the first is given back before returning, or a later removal of kn would
// wait for it.
int kernfs_inode_rename(inode_cache *, dentry *old_entry, inode_cache *new_dir, dentry *new_entry)
{
	kernfs_node_cache *kn = kernfs_dentry_node(old_entry);
	kernfs_node_cache *new_parent = static_cast<kernfs_node_cache *>(new_dir->private_data);
	const kernfs_root_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_active_get(kn))
		return -ENODEV;
	if (!kernfs_active_get(new_parent)) {
		kernfs_active_put(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, new_entry->name);
	kernfs_active_put(new_parent);
	kernfs_active_put(kn);
	return ret;
}

// ---- Readdir -------------------------------------------------------------------------

bool kernfs_readdir_skip(const kernfs_node_cache *kn, const void *ns)
{
	return !kernfs_active(kn) || kn->ns != ns;
}

// The entry at hash position pos, starting from the cursor the previous
// call left (whose reference goes in any case); tree mutex held.
kernfs_node_cache *kernfs_readdir_position(const void *ns, kernfs_node_cache *parent, loff_t hash,
					   kernfs_node_cache *pos)
{
	if (pos) {
		// Validity is worked out before the put, since that may free the node. The hash test also
		// drops a cursor made stale by a seek.
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	// Positions 0 and 1 belong to the dot entries and READDIR_END means finished, so none of them
	// starts a search. Right after the dots the hash is 2: the walk turns left at each larger hash
	// and ends at the first child.
	if (!pos && hash > 1 && hash < READDIR_END) {
		rbtree_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = container_of(node, &kernfs_node_cache::sibling_link);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	// Skip over entries that are being removed or carry another tag.
	while (pos && kernfs_readdir_skip(pos, ns)) {
		rbtree_node *node = rb_next(&pos->sibling_link);
		pos = node ? container_of(node, &kernfs_node_cache::sibling_link) : nullptr;
	}
	return pos;
}

// Steps past the entry at hash to the next visible one. It consumes the cursor's reference through
// kernfs_readdir_position, so the caller must take a new one on the result. Tree mutex held.
kernfs_node_cache *kernfs_readdir_next(const void *ns, kernfs_node_cache *parent, loff_t hash,
				       kernfs_node_cache *pos)
{
	pos = kernfs_readdir_position(ns, parent, hash, pos);
	if (pos) {
		do {
			rbtree_node *node = rb_next(&pos->sibling_link);
			pos = node ? container_of(node, &kernfs_node_cache::sibling_link) : nullptr;
		} while (pos && kernfs_readdir_skip(pos, ns));
	}
	return pos;
}

int kernfs_readdir(filp *file, dir_walk_context *ctx)
{
	dentry *d = file->path.dentry;
	kernfs_node_cache *parent = kernfs_dentry_node(d);
	kernfs_node_cache *pos = static_cast<kernfs_node_cache *>(file->private_data);

	if (ctx->pos == 0) {
		// A nonzero result from emit means the reader takes no more; ctx->pos is left unchanged so
		// that the same entry is offered next time.
		if (ctx->emit(ctx, ".", 1, 0, d->inode->ino, S_IFDIR >> 12))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (ctx->emit(ctx, "..", 2, 1, d->parent->inode->ino, S_IFDIR >> 12))
			return 0;
		ctx->pos = 2;
	}

	mutex_lock(&kernfs_tree_mutex);
	const void *ns = kernfs_dir_tag(d->sb, parent);
	for (pos = kernfs_readdir_position(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_readdir_next(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		// The file type sits in the top four mode bits, which is the form directory entries use: a
		// regular file, 0100644, gives 8, and a directory gives 4.
		unsigned int type = pos->mode >> 12;
		u32 ino = pos->ino;
		int len = static_cast<int>(strlen(name));

		// Position and cursor are stored before the emit. If an entry with hash 500 is refused,
		// the next call starts with position 500 and this node, and offers it again.
		ctx->pos = pos->hash;
		file->private_data = pos;
		// Keeps the node allocated while the mutex is dropped for emit, which may fault on user
		// memory. The next positioning call or kernfs_dir_release drops it.
		kernfs_get(pos);

		mutex_unlock(&kernfs_tree_mutex);
		// A read that stops here resumes at this hash; the cursor finds
		// the entry again.
		if (ctx->emit(ctx, name, len, ctx->pos, ino, type))
			return 0;
		mutex_lock(&kernfs_tree_mutex);
	}
	mutex_unlock(&kernfs_tree_mutex);
	file->private_data = nullptr;
	// Later calls skip both dot entries and find no starting node, so they return at once until
	// the reader seeks back.
	ctx->pos = READDIR_END;
	return 0;
}

// Only the file position changes here. The cursor in private_data may then disagree with it, which
// kernfs_readdir_position settles at the next read.
loff_t kernfs_dir_llseek(filp *file, loff_t offset, int whence)
{
	inode_cache *inode = file_inode(file);
	mutex_lock(&inode->i_mutex);
	loff_t ret = generic_file_llseek(file, offset, whence);
	mutex_unlock(&inode->i_mutex);
	return ret;
}

// A read that stopped partway leaves a referenced cursor behind, and closing the directory is the
// last chance to drop it.
int kernfs_dir_release(inode_cache *, filp *file)
{
	kernfs_put(static_cast<kernfs_node_cache *>(file->private_data));
	return 0;
}

}  // namespace

const inode_ops kernfs_dir_iops = {
	.lookup = kernfs_inode_lookup,
	.permission = kernfs_inode_permission,
	.mkdir = kernfs_inode_mkdir,
	.rmdir = kernfs_inode_rmdir,
	.rename = kernfs_inode_rename,
	.setattr = kernfs_inode_setattr,
	.getattr = kernfs_inode_getattr,
	.setxattr = kernfs_inode_setxattr,
	.getxattr = kernfs_inode_getxattr,
	.listxattr = kernfs_inode_listxattr,
	.removexattr = kernfs_inode_removexattr,
};

const file_ops kernfs_dir_fops = {
	.llseek = kernfs_dir_llseek,
	.read = generic_read_dir,
	.iterate = kernfs_readdir,
	.release = kernfs_dir_release,
};

const dentry_ops kernfs_dops = {
	.revalidate = kernfs_dentry_revalidate,
	.release = kernfs_dentry_release,
};

}  // namespace quarn

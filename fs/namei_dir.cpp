// Directory operations: the guarded calls of a directory's create, mkdir,
// mknod, symlink, link, unlink, rmdir and rename slots, the locking of two
// directories or two files, and the preparation of a new name shared by
// the creating system calls.
//
// Lock order: the superblock's rename mutex, then directories ancestor
// first (unrelated ones in argument order), then non-directories by
// address; a parent's mutex always before its child's. An unlinked
// inode's last reference is dropped only after the parent is unlocked.
// A delegation on an inode that is linked, unlinked or moved is broken
// first without waiting: while it is held the operation fails with
// -EAGAIN and hands the inode back through delegated, for the system call
// to wait for the break and try again.
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

constexpr umode_t WHITEOUT_MODE = 0;
constexpr u32 WHITEOUT_DEV = 0;

bool dir_is_mounted_here(dentry *entry) { return d_mountpoint(entry) && mountpoint_is_local(entry); }

}  // namespace

int vfs_create(inode_cache *dir, dentry *entry, umode_t mode, bool want_excl)
{
	int error = dir_entry_may_create(dir, entry);
	if (error)
		return error;
	if (!dir->ops->create)
		return -EACCES;
	mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
	error = dir->ops->create(dir, entry, mode, want_excl);
	if (!error)
		vfs_notify_create(dir, entry);
	return error;
}

int vfs_mkdir(inode_cache *dir, dentry *entry, umode_t mode)
{
	int error = dir_entry_may_create(dir, entry);
	if (error)
		return error;
	if (!dir->ops->mkdir)
		return -EPERM;
	mode = static_cast<umode_t>(mode & (S_IRWXUGO | S_ISVTX));
	unsigned int max_links = dir->sb->s_max_links;
	if (max_links && dir->nlink >= max_links)
		return -EMLINK;
	error = dir->ops->mkdir(dir, entry, mode);
	if (!error)
		vfs_notify_create(dir, entry);
	return error;
}

int vfs_mknod(inode_cache *dir, dentry *entry, umode_t mode, u32 dev)
{
	int error = dir_entry_may_create(dir, entry);
	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !vfs_capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->ops->mknod)
		return -EPERM;
	error = dir->ops->mknod(dir, entry, mode, dev);
	if (!error)
		vfs_notify_create(dir, entry);
	return error;
}

int vfs_symlink(inode_cache *dir, dentry *entry, const char *oldname)
{
	int error = dir_entry_may_create(dir, entry);
	if (error)
		return error;
	if (!dir->ops->symlink)
		return -EPERM;
	error = dir->ops->symlink(dir, entry, oldname);
	if (!error)
		vfs_notify_create(dir, entry);
	return error;
}

int vfs_whiteout(inode_cache *dir, dentry *entry)
{
	int error = dir_entry_may_create(dir, entry);
	if (error)
		return error;
	if (!dir->ops->mknod)
		return -EPERM;
	return dir->ops->mknod(dir, entry, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
}

int vfs_link(dentry *old_entry, inode_cache *dir, dentry *new_entry, inode_cache **delegated)
{
	inode_cache *inode = old_entry->inode;
	if (!inode)
		return -ENOENT;
	int error = dir_entry_may_create(dir, new_entry);
	if (error)
		return error;
	if (dir->sb != inode->sb)
		return -EXDEV;
	if (inode->flags & (IFLAG_APPEND | IFLAG_IMMUTABLE))
		return -EPERM;
	if (!dir->ops->link)
		return -EPERM;
	if (S_ISDIR(inode->mode))
		return -EPERM;
	mutex_lock(&inode->i_mutex);
	unsigned int max_links = dir->sb->s_max_links;
	if (inode->nlink == 0 && !(inode->state & ISTATE_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode->nlink >= max_links)
		error = -EMLINK;
	else
		error = try_break_deleg(inode, delegated);
	if (!error)
		error = dir->ops->link(old_entry, dir, new_entry);
	if (!error && (inode->state & ISTATE_LINKABLE))
		inode->state &= ~ISTATE_LINKABLE;
	mutex_unlock(&inode->i_mutex);
	if (!error)
		vfs_notify_link(dir, inode, new_entry);
	return error;
}

int vfs_unlink(inode_cache *dir, dentry *entry, inode_cache **delegated)
{
	inode_cache *target = entry->inode;
	int error = dir_entry_may_delete(dir, entry, false);
	if (error)
		return error;
	if (!dir->ops->unlink)
		return -EPERM;
	mutex_lock(&target->i_mutex);
	if (dir_is_mounted_here(entry))
		error = -EBUSY;
	else
		error = try_break_deleg(target, delegated);
	if (!error) {
		error = dir->ops->unlink(dir, entry);
		if (!error) {
			entry->flags |= DENTRY_CANT_MOUNT;
			mountpoint_detach_all(entry);
		}
	}
	mutex_unlock(&target->i_mutex);
	if (!error && !(entry->flags & DENTRY_RENAMED_AWAY)) {
		vfs_notify_remove(entry, target, false);
		d_delete(entry);
	}
	return error;
}

int vfs_rmdir(inode_cache *dir, dentry *entry)
{
	int error = dir_entry_may_delete(dir, entry, true);
	if (error)
		return error;
	if (!dir->ops->rmdir)
		return -EPERM;
	dget(entry);
	inode_cache *victim = entry->inode;
	mutex_lock(&victim->i_mutex);
	if (dir_is_mounted_here(entry)) {
		error = -EBUSY;
	} else {
		shrink_dcache_parent(entry);
		error = dir->ops->rmdir(dir, entry);
		if (!error) {
			victim->flags |= IFLAG_DEAD;
			entry->flags |= DENTRY_CANT_MOUNT;
			mountpoint_detach_all(entry);
		}
	}
	mutex_unlock(&victim->i_mutex);
	if (!error)
		vfs_notify_remove(entry, victim, true);
	dput(entry);
	if (!error)
		d_delete(entry);
	return error;
}

int vfs_rename(inode_cache *old_dir, dentry *old_entry, inode_cache *new_dir, dentry *new_entry,
	       inode_cache **delegated, unsigned int flags)
{
	inode_cache *source = old_entry->inode;
	inode_cache *target = new_entry->inode;
	bool is_dir = d_is_dir(old_entry);
	if (source == target)
		return 0;
	int error = dir_entry_may_delete(old_dir, old_entry, is_dir);
	if (error)
		return error;
	bool new_is_dir = false;
	if (!target) {
		error = dir_entry_may_create(new_dir, new_entry);
	} else {
		new_is_dir = d_is_dir(new_entry);
		if (!(flags & RENAME_FLAG_EXCHANGE))
			error = dir_entry_may_delete(new_dir, new_entry, is_dir);
		else
			error = dir_entry_may_delete(new_dir, new_entry, new_is_dir);
	}
	if (error)
		return error;
	if (!old_dir->ops->rename && !old_dir->ops->rename_flags)
		return -EPERM;
	if (flags && !old_dir->ops->rename_flags)
		return -EINVAL;
	// A moved directory's ".." changes: it needs write permission on itself.
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, ACCESS_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_FLAG_EXCHANGE) && new_is_dir) {
			error = inode_permission(target, ACCESS_WRITE);
			if (error)
				return error;
		}
	}

	// The old name for the events: the rename replaces it.
	char old_name[256];
	strlcpy(old_name, old_entry->name, sizeof(old_name));
	dget(new_entry);
	if (!is_dir || (flags & RENAME_FLAG_EXCHANGE))
		lock_two_nondirectories(source, target);
	else if (target)
		mutex_lock(&target->i_mutex);

	unsigned int max_links = new_dir->sb->s_max_links;
	error = -EBUSY;
	if (dir_is_mounted_here(old_entry) || dir_is_mounted_here(new_entry))
		goto out;
	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && new_dir->nlink >= max_links)
			goto out;
		if ((flags & RENAME_FLAG_EXCHANGE) && !is_dir && new_is_dir && old_dir->nlink >= max_links)
			goto out;
	}
	if (is_dir && !(flags & RENAME_FLAG_EXCHANGE) && target)
		shrink_dcache_parent(new_entry);
	error = is_dir ? 0 : try_break_deleg(source, delegated);
	if (!error && target && !new_is_dir)
		error = try_break_deleg(target, delegated);
	if (error)
		goto out;
	if (old_dir->ops->rename_flags)
		error = old_dir->ops->rename_flags(old_dir, old_entry, new_dir, new_entry, flags);
	else
		error = old_dir->ops->rename(old_dir, old_entry, new_dir, new_entry);
	if (error)
		goto out;
	if (!(flags & RENAME_FLAG_EXCHANGE) && target) {
		if (is_dir)
			target->flags |= IFLAG_DEAD;
		new_entry->flags |= DENTRY_CANT_MOUNT;
		mountpoint_detach_all(new_entry);
	}
	if (!(old_dir->sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (!(flags & RENAME_FLAG_EXCHANGE))
			d_move(old_entry, new_entry);
		else
			dentry_exchange(old_entry, new_entry);
	}
out:
	if (!is_dir || (flags & RENAME_FLAG_EXCHANGE))
		unlock_two_nondirectories(source, target);
	else if (target)
		mutex_unlock(&target->i_mutex);
	if (!error) {
		vfs_notify_move(old_dir, new_dir, old_name, is_dir, (flags & RENAME_FLAG_EXCHANGE) ? nullptr : target,
				old_entry);
		if (flags & RENAME_FLAG_EXCHANGE)
			vfs_notify_move(new_dir, old_dir, old_entry->name, new_is_dir, nullptr, new_entry);
	}
	dput(new_entry);
	return error;
}

dentry *lock_rename(dentry *p1, dentry *p2)
{
	if (p1 == p2) {
		mutex_lock(&p1->inode->i_mutex);
		return nullptr;
	}
	mutex_lock(&p1->inode->sb->s_vfs_rename_mutex);
	dentry *p = dentry_ancestor_child(p2, p1);
	if (p) {
		mutex_lock(&p2->inode->i_mutex);
		mutex_lock(&p1->inode->i_mutex);
		return p;
	}
	p = dentry_ancestor_child(p1, p2);
	mutex_lock(&p1->inode->i_mutex);
	mutex_lock(&p2->inode->i_mutex);
	return p;
}

void unlock_rename(dentry *p1, dentry *p2)
{
	mutex_unlock(&p1->inode->i_mutex);
	if (p1 != p2) {
		mutex_unlock(&p2->inode->i_mutex);
		mutex_unlock(&p1->inode->sb->s_vfs_rename_mutex);
	}
}

void lock_two_nondirectories(inode_cache *inode1, inode_cache *inode2)
{
	if (inode1 > inode2) {
		inode_cache *t = inode1;
		inode1 = inode2;
		inode2 = t;
	}
	if (inode1 && !S_ISDIR(inode1->mode))
		mutex_lock(&inode1->i_mutex);
	if (inode2 && !S_ISDIR(inode2->mode) && inode2 != inode1)
		mutex_lock(&inode2->i_mutex);
}

void unlock_two_nondirectories(inode_cache *inode1, inode_cache *inode2)
{
	if (inode1 && !S_ISDIR(inode1->mode))
		mutex_unlock(&inode1->i_mutex);
	if (inode2 && !S_ISDIR(inode2->mode) && inode2 != inode1)
		mutex_unlock(&inode2->i_mutex);
}

// ---- The last component ------------------------------------------------------------

dentry *lookup_last_component(path_walk_state *walk, unsigned int flags)
{
	dentry *base = walk->path.dentry;
	bool need_lookup;
	dentry *d = dcache_lookup_or_alloc(base, &walk->last, flags, &need_lookup);
	if (!IS_ERR(d) && need_lookup)
		d = dir_lookup_real(base->inode, d, flags);
	return d;
}

dentry *path_create_prepare(int dfd, pathname_record *name, vfs_path *path, unsigned int lookup_flags)
{
	if (IS_ERR(name))
		return ERR_PTR<dentry>(PTR_ERR(name));
	// Only the directory bit and the revalidation bit are taken from the caller.
	lookup_flags &= WALK_REVAL | WALK_DIRECTORY;
	path_walk_state walk;
	int error = path_walk_lookup(dfd, name->name, WALK_PARENT | (lookup_flags & WALK_REVAL), &walk);
	if (error == -ESTALE && !(lookup_flags & WALK_REVAL))
		error = path_walk_lookup(dfd, name->name, WALK_PARENT | WALK_REVAL, &walk);
	if (error)
		return ERR_PTR<dentry>(error);
	dentry *d;
	bool is_dir = lookup_flags & WALK_DIRECTORY;
	if (walk.last_type != COMPONENT_NORMAL) {
		path_put(&walk.path);
		return ERR_PTR<dentry>(-EEXIST);
	}
	walk.flags &= ~WALK_PARENT;
	walk.flags |= WALK_CREATE | WALK_EXCL;
	int err2 = mnt_want_write(walk.path.mnt);
	mutex_lock(&walk.path.dentry->inode->i_mutex);
	d = lookup_last_component(&walk, walk.flags);
	if (IS_ERR(d))
		goto unlock;
	error = -EEXIST;
	if (d->inode)
		goto fail;
	// A trailing slash names a directory: only mkdir may create one.
	if (!is_dir && walk.last.name[walk.last.len]) {
		error = -ENOENT;
		goto fail;
	}
	if (err2) {
		error = err2;
		goto fail;
	}
	*path = walk.path;
	return d;
fail:
	dput(d);
	d = ERR_PTR<dentry>(error);
unlock:
	mutex_unlock(&walk.path.dentry->inode->i_mutex);
	if (!err2)
		mnt_drop_write(walk.path.mnt);
	path_put(&walk.path);
	return d;
}

dentry *kern_path_create(int dfd, const char *pathname, vfs_path *path, unsigned int lookup_flags)
{
	pathname_record *name = pathname_from_kernel_string(pathname);
	dentry *d = path_create_prepare(dfd, name, path, lookup_flags);
	if (!IS_ERR(name))
		pathname_put(name);
	return d;
}

dentry *user_path_create(int dfd, user_ptr<const char> pathname, vfs_path *path, unsigned int lookup_flags)
{
	pathname_record *name = pathname_from_user(pathname);
	dentry *d = path_create_prepare(dfd, name, path, lookup_flags);
	if (!IS_ERR(name))
		pathname_put(name);
	return d;
}

void done_path_create(vfs_path *path, dentry *entry)
{
	dput(entry);
	mutex_unlock(&path->dentry->inode->i_mutex);
	mnt_drop_write(path->mnt);
	path_put(path);
}

}  // namespace quarn

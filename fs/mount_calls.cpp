// The mount tree's system calls: mount (new mounts, remount, bind, move
// and propagation changes), umount and umount2 (lazy, forced and expiring
// unmounts, with the shrinking of automounted submounts) and pivot_root.
// They turn request flags into per-mount flags, check privileges and the
// refusals, and leave the tree work to the mount and namespace code.
#include "atomic_rmw.h"
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "page.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"

namespace quarn {

namespace {

// The upper half of the flags may carry a magic number instead of flags; mount_do strips it only
// on an exact match, so 0xc0ed0001 becomes 0x1.
constexpr unsigned long MS_MAGIC_MASK = 0xffff0000;
constexpr unsigned long MS_MAGIC_VALUE = 0xc0ed0000;
// What the file system is not told: per-mount flags and internal states.
constexpr unsigned long MS_PASSED_ON = 0x9e9ff3f1;
// Option text is copied from below this address only.
constexpr uintptr_t USER_COPY_TOP = 0x7fff8000;

// umount2 flags.
constexpr int MNT_FORCE = 0x1;
// Takes the mount out of the tree at once even if it is in use.
constexpr int MNT_DETACH = 0x2;
// Works in two calls: the first marks an unused mount and returns -EAGAIN, a later one unmounts it
// if the mark is still set.
constexpr int MNT_EXPIRE = 0x4;
constexpr int UMOUNT_NOFOLLOW = 0x8;

// Judged in the user namespace that owns the mount namespace, not in the initial one.
bool may_mount() { return ns_capable(current_mount_ns()->user_ns, CAP_SYS_ADMIN); }

// A zero-terminated copy of a user string of at most 4096 bytes with its
// terminator; null for a null pointer.
char *copy_mount_string(user_ptr<const char> s)
{
	if (s.is_null())
		return nullptr;
	// The length includes the terminator, so "ext4" gives 5. Zero means unreadable memory, and
	// more than PAGE_SIZE means no terminator within the limit.
	long len = strnlen_user(s, static_cast<long>(PAGE_SIZE));
	if (!len)
		return ERR_PTR<char>(-EFAULT);
	if (len > static_cast<long>(PAGE_SIZE))
		return ERR_PTR<char>(-EINVAL);
	char *copy = static_cast<char *>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
	if (!copy)
		return ERR_PTR<char>(-ENOMEM);
	if (strncpy_from_user(copy, s, len) < 0) {
		kfree(copy);
		return ERR_PTR<char>(-EFAULT);
	}
	// User memory can change between measuring and copying, so the terminator is set here and not
	// taken from the copy.
	copy[len - 1] = '\0';
	return copy;
}

// The option page: as many bytes as can be read, up to one page and not
// past the top of user space, the rest zero.
char *copy_mount_options(user_ptr<const void> data)
{
	if (data.is_null())
		return nullptr;
	char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!page)
		return ERR_PTR<char>(-ENOMEM);
	// At 0x7fff7f00 there are 0x100 bytes left below the top, so 256 bytes are tried and the other
	// 3840 of the page are zeroed.
	unsigned long size = USER_COPY_TOP - data.addr;
	if (size > PAGE_SIZE)
		size = PAGE_SIZE;
	unsigned long left = copy_from_user(page, data, size);
	// left counts the bytes that could not be read. Only a copy that got nothing fails; a partial
	// one is normal, because the caller's text may end just before an unmapped page.
	if (left == size) {
		free_page(reinterpret_cast<unsigned long>(page));
		return ERR_PTR<char>(-EFAULT);
	}
	memset(page + (size - left), 0, PAGE_SIZE - (size - left));
	return page;
}

// --- The mount requests ----------------------------------------------------

int mount_remount(vfs_path *path, unsigned long flags, int mnt_flags, void *data)
{
	super_block *sb = path->mnt->mnt_sb;
	mnt_cache *m = real_mount(path->mnt);
	// A remount names a mount by its root; a directory further inside is refused.
	if (!mount_in_current_ns(m) || path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	// Held until the per-mount flags are stored, so that the superblock's state and the mount's
	// change together.
	down_write(&sb->s_umount);
	int err = 0;
	if (flags & MS_BIND) {
		// Only this mount changes: its read-only state.
		int readonly = (flags & MS_RDONLY) ? 1 : 0;
		if (readonly != __mnt_is_readonly(path->mnt)) {
			if (readonly)
				err = mount_make_readonly(m);
			else
				mount_clear_readonly(m);
		}
	} else if (!capable(CAP_SYS_ADMIN)) {
		// Without MS_BIND the superblock changes for all its mounts, so CAP_SYS_ADMIN is asked of
		// capable, beyond the namespace check in mount_do.
		err = -EPERM;
	} else {
		err = super_remount(sb, static_cast<int>(flags), data, 0);
	}
	if (!err) {
		mount_seq++;
		// User-settable bits come from the request alone, so one that is not named is cleared; the
		// other bits keep their state.
		m->mnt.mnt_flags = mnt_flags | (m->mnt.mnt_flags & ~mntf_user_settable);
		mnt_namespace_touch(m->mnt_ns);
		mount_seq++;
	}
	up_write(&sb->s_umount);
	return err;
}

// A bind without MS_REC would leave these mounts behind and show what they cover, so mount_bind
// refuses it.
bool has_locked_children(mnt_cache *m, dentry *d)
{
	list_link *pos;
	list_for_each(pos, &m->mnt_mounts) {
		mnt_cache *child = container_of(pos, &mnt_cache::mnt_child);
		if (dentry_is_below(child->mnt_mountpoint, d) && (child->mnt.mnt_flags & mntf_locked))
			return true;
	}
	return false;
}

// A namespace file of the caller's own namespace or an older one would
// let a namespace pin itself: refused.
bool mount_ns_loop(dentry *d)
{
	mount_namespace *ns = mount_ns_of_nsfs_dentry(d);
	// From a namespace numbered 7, files of numbers 5 and 7 are refused, and one of number 9 may
	// be bound. References can then only run from older to younger, never in a circle.
	return ns && current_mount_ns()->seq >= ns->seq;
}

int mount_bind(vfs_path *path, const char *old_name, bool recurse)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	vfs_path old_path;
	int err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old_path);
	if (err)
		return err;
	err = -EINVAL;
	if (mount_ns_loop(old_path.dentry))
		goto out;
	{
		mountpoint_rec *mp = mountpoint_lock(path);
		// Read before the test so that the jump carries the error; on success the value means
		// nothing and is replaced below.
		err = static_cast<int>(PTR_ERR(mp));
		if (IS_ERR(mp))
			goto out;
		mnt_cache *old = real_mount(old_path.mnt);
		mnt_cache *parent = real_mount(path->mnt);
		mnt_cache *m;
		err = -EINVAL;
		if (mount_is_unbindable(old) || !mount_in_current_ns(parent))
			goto out_unlock;
		// The source must belong to the caller's namespace, except for a namespace file, which may
		// be bound from elsewhere.
		if (!mount_in_current_ns(old) && !mount_ns_of_nsfs_dentry(old_path.dentry))
			goto out_unlock;
		if (!recurse && has_locked_children(old, old_path.dentry))
			goto out_unlock;
		// Recursion may copy namespace files too; the loop check above covered only the top one.
		m = recurse ? mount_tree_copy(old, old_path.dentry, clone_copy_ns_files)
			    : mount_clone(old, old_path.dentry, 0);
		if (IS_ERR(m)) {
			err = static_cast<int>(PTR_ERR(m));
			goto out_unlock;
		}
		// The copy is a new mount of the caller's and may be unmounted again. Locked mounts
		// further down in a recursive copy stay locked.
		m->mnt.mnt_flags &= ~mntf_locked;
		err = mount_graft(m, parent, mp);
		if (err) {
			// The copy was never attached; unmounting it releases the whole copied tree.
			mount_seq++;
			mount_tree_umount(m, umount_sync);
			mount_seq++;
		}
	out_unlock:
		mountpoint_unlock(mp);
	}
out:
	path_put(&old_path);
	return err;
}

int mount_change_type(vfs_path *path, unsigned long flags)
{
	mnt_cache *m = real_mount(path->mnt);
	bool recurse = flags & MS_REC;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	// MS_REC and MS_SILENT only modify the request. MS_SHARED with MS_REC passes, while MS_SHARED
	// with MS_PRIVATE leaves two bits and fails the power-of-two test.
	int type = static_cast<int>(flags & ~(MS_REC | MS_SILENT));
	// Exactly one propagation type and nothing else.
	if ((type & ~MS_PROPAGATION) || !type || (type & (type - 1)))
		return -EINVAL;

	mount_tree_lock();
	int err = 0;
	// A shared mount needs a group id, and getting one can fail. Assigning them for the whole
	// range first means that no mount has changed its type on an error.
	if (type == static_cast<int>(MS_SHARED))
		err = mount_tree_assign_group_ids(m, recurse);
	if (!err) {
		mount_seq++;
		for (mnt_cache *p = m; p; p = recurse ? mount_tree_next(p, m) : nullptr)
			propagation_change_type(p, type);
		mount_seq++;
	}
	mount_tree_unlock();
	return err;
}

bool tree_contains_unbindable(mnt_cache *m)
{
	for (mnt_cache *p = m; p; p = mount_tree_next(p, m))
		if (mount_is_unbindable(p))
			return true;
	return false;
}

int mount_move(vfs_path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	vfs_path old_path, parent_path;
	int err = kern_path(old_name, WALK_FOLLOW, &old_path);
	if (err)
		return err;
	mountpoint_rec *mp = mountpoint_lock(path);
	err = static_cast<int>(PTR_ERR(mp));
	if (IS_ERR(mp))
		goto out;
	{
		mnt_cache *old = real_mount(old_path.mnt);
		mnt_cache *p = real_mount(path->mnt);
		err = -EINVAL;
		if (!mount_in_current_ns(p) || !mount_in_current_ns(old))
			goto out_unlock;
		// Only a whole mount that has a parent can move: a plain directory inside one cannot, nor
		// can the top of the tree.
		if ((old->mnt.mnt_flags & mntf_locked) || old_path.dentry != old_path.mnt->mnt_root ||
		    !mnt_has_parent(old))
			goto out_unlock;
		if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
			goto out_unlock;
		// A mount in a shared parent stays; unbindable mounts do not go
		// under a shared one.
		if (mount_is_shared(old->mnt_parent))
			goto out_unlock;
		if (mount_is_shared(p) && tree_contains_unbindable(old))
			goto out_unlock;
		err = -ELOOP;
		// Walks from the destination towards the top. Meeting the moved mount on the way, as when
		// /a goes to /a/b, would cut the tree off in a loop.
		for (; mnt_has_parent(p); p = p->mnt_parent)
			if (p == old)
				goto out_unlock;
		// p has walked away from the destination, which is therefore taken from path again.
		// parent_path is filled only on success, and is put only then.
		err = mount_attach_recursive(old, real_mount(path->mnt), mp, &parent_path);
		if (!err)
			list_del_init(&old->mnt_expire);
	}
out_unlock:
	mountpoint_unlock(mp);
	if (!err)
		path_put(&parent_path);
out:
	path_put(&old_path);
	return err;
}

// "fuse.sshfs": the part after the first dot names the superblock's
// sub-type.
int mount_set_subtype(vfs_mount *mnt, const char *fstype)
{
	const char *dot = strchr(fstype, '.');
	const char *subtype = dot ? dot + 1 : fstype + strlen(fstype);
	// "fuse." names no sub-type and is refused; in "fuse.a.b" everything after the first dot
	// counts, giving "a.b".
	if (dot && !dot[1])
		return -EINVAL;
	char *copy = kstrdup(subtype, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	mnt->mnt_sb->s_subtype = copy;
	return 0;
}

int mount_new(vfs_path *path, const char *fstype, unsigned long flags, int mnt_flags, const char *name,
	      void *data)
{
	if (!fstype)
		return -EINVAL;
	fs_type_entry *type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	vfs_mount *mnt = vfs_kern_mount(type, static_cast<int>(flags), name, data);
	// A superblock that already has a sub-type keeps it, whether its file system set it or an
	// earlier mount did.
	if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype) {
		int err = mount_set_subtype(mnt, fstype);
		if (err) {
			mntput(mnt);
			mnt = ERR_PTR<vfs_mount>(err);
		}
	}
	// The type was needed up to the sub-type check; its reference goes on both success and
	// failure.
	fs_type_put(type);
	if (IS_ERR(mnt))
		return static_cast<int>(PTR_ERR(mnt));
	// Success hands the reference to the tree; on failure it is still ours to drop.
	int err = mount_add(real_mount(mnt), path, mnt_flags);
	if (err)
		mntput(mnt);
	return err;
}

}  // namespace

long mount_do(const char *dev_name, user_ptr<const char> dir_name, const char *type_page, unsigned long flags,
	      void *data_page)
{
	if ((flags & MS_MAGIC_MASK) == MS_MAGIC_VALUE)
		flags &= ~MS_MAGIC_MASK;
	// Ends the page with a zero so that option text filling it completely cannot run past it.
	if (data_page)
		static_cast<char *>(data_page)[PAGE_SIZE - 1] = '\0';

	vfs_path path;
	int err = user_path_at(AT_FDCWD, dir_name, WALK_FOLLOW, &path);
	if (err)
		return err;
	// Checked after the lookup, so a bad path reports its own error even to a caller without the
	// privilege.
	if (!may_mount()) {
		path_put(&path);
		return -EPERM;
	}

	int mnt_flags = 0;
	// relatime is the default. MS_STRICTATIME, handled further down, clears both relatime and
	// noatime, so it wins even when given together with MS_NOATIME.
	if (!(flags & MS_NOATIME))
		mnt_flags |= mntf_relatime;
	if (flags & MS_NOSUID)
		mnt_flags |= mntf_nosuid;
	if (flags & MS_NODEV)
		mnt_flags |= mntf_nodev;
	if (flags & MS_NOEXEC)
		mnt_flags |= mntf_noexec;
	if (flags & MS_NOATIME)
		mnt_flags |= mntf_noatime;
	if (flags & MS_NODIRATIME)
		mnt_flags |= mntf_nodiratime;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(mntf_relatime | mntf_noatime);
	if (flags & MS_RDONLY)
		mnt_flags |= mntf_readonly;
	// A remount that names no atime behaviour keeps the mount's.
	if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
		// The default relatime was set above although nobody asked for it; it goes, and the
		// mount's present atime bits take its place.
		mnt_flags &= ~mntf_atime_mask;
		mnt_flags |= path.mnt->mnt_flags & mntf_atime_mask;
	}
	// Only now, since the per-mount bits had to be read first.
	flags &= MS_PASSED_ON;

	// The order decides between combined flags. MS_REMOUNT with MS_BIND is a remount, and the
	// remaining MS_BIND tells mount_remount to change this mount alone.
	if (flags & MS_REMOUNT)
		err = mount_remount(&path, flags & ~MS_REMOUNT, mnt_flags, data_page);
	else if (flags & MS_BIND)
		err = mount_bind(&path, dev_name, flags & MS_REC);
	else if (flags & MS_PROPAGATION)
		err = mount_change_type(&path, flags);
	else if (flags & MS_MOVE)
		err = mount_move(&path, dev_name);
	else
		err = mount_new(&path, type_page, flags, mnt_flags, dev_name, data_page);
	path_put(&path);
	return err;
}

long syscall_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name, user_ptr<const char> type,
		   unsigned long flags, user_ptr<const void> data)
{
	// A null pointer gives a null string and no error; the requests that need the name or the type
	// refuse null themselves.
	char *kernel_type = copy_mount_string(type);
	if (IS_ERR(kernel_type))
		return PTR_ERR(kernel_type);
	char *kernel_dev = copy_mount_string(dev_name);
	long ret = PTR_ERR(kernel_dev);
	if (IS_ERR(kernel_dev))
		goto out_type;
	{
		char *options = copy_mount_options(data);
		ret = PTR_ERR(options);
		if (IS_ERR(options))
			goto out_dev;
		ret = mount_do(kernel_dev, dir_name, kernel_type, flags, options);
		// Null when the caller passed no options; there is no page to free then.
		if (options)
			free_page(reinterpret_cast<unsigned long>(options));
	}
out_dev:
	kfree(kernel_dev);
out_type:
	kfree(kernel_type);
	return ret;
}

// --- Unmounting --------------------------------------------------------------

namespace {

// Childless automounted mounts below parent that nothing else holds, on
// graveyard through their expiry links; how many.
int select_submounts(mnt_cache *parent, list_link *graveyard)
{
	// A depth-first walk without recursion: this_parent is the level being scanned and next the
	// place in its child list. Mounts that are not shrinkable are passed over along with
	// everything on them.
	mnt_cache *this_parent = parent;
	int found = 0;
	list_link *next = this_parent->mnt_mounts.next;
	for (;;) {
		while (next != &this_parent->mnt_mounts) {
			mnt_cache *m = container_of(next, &mnt_cache::mnt_child);
			next = next->next;
			if (!(m->mnt.mnt_flags & mntf_shrinkable))
				continue;
			// A mount with children is in use by them, so the search descends and leaves the mount
			// itself for a later pass.
			if (!list_empty(&m->mnt_mounts)) {
				this_parent = m;
				next = this_parent->mnt_mounts.next;
				continue;
			}
			if (!propagation_mount_busy(m, 1)) {
				list_move_tail(&m->mnt_expire, graveyard);
				found++;
			}
		}
		if (this_parent == parent)
			return found;
		// Level finished: go on with the sibling that follows this_parent, one level up.
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
	}
}

void shrink_submounts(mnt_cache *m)
{
	list_link graveyard;
	INIT_LIST_HEAD(&graveyard);
	// Each pass takes leaves only, which turns their parents into leaves. With C on B on A, all
	// automounted and unused, the passes take C, B and A, and a fourth finds nothing.
	while (select_submounts(m, &graveyard)) {
		while (!list_empty(&graveyard)) {
			mnt_cache *p = list_first_entry(&graveyard, mnt_cache, mnt_expire);
			mnt_namespace_touch(p->mnt_ns);
			mount_tree_umount(p, umount_propagate | umount_sync);
		}
	}
}

int mount_umount(mnt_cache *m, int flags)
{
	super_block *sb = m->mnt.mnt_sb;
	vfs_mount *root_mnt = get_current()->fs->root.mnt;
	if (flags & MNT_EXPIRE) {
		if (&m->mnt == root_mnt || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		// Only the tree's reference and this lookup's.
		if (m->mnt_count != 2)
			return -EBUSY;
		// Sets the mark and looks at its former value: if it was clear, this is the first call.
		// Any use of the mount in between clears it again on mntput.
		if (!rmw_exchange(&m->mnt_expiry_mark, 1, __ATOMIC_RELAXED))
			return -EAGAIN;
	}
	// Called before the tree lock is taken and whether or not the unmount then succeeds.
	if ((flags & MNT_FORCE) && sb->s_op->umount_start)
		sb->s_op->umount_start(sb);

	// The caller's root is not taken away: it becomes read-only.
	if (&m->mnt == root_mnt && !(flags & MNT_DETACH)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		int err = 0;
		down_write(&sb->s_umount);
		// A superblock that is read-only already needs no change, and the call succeeds.
		if (!(sb->s_flags & MS_RDONLY))
			err = super_remount(sb, static_cast<int>(MS_RDONLY), nullptr, 0);
		up_write(&sb->s_umount);
		return err;
	}

	mount_tree_lock();
	mount_seq++;
	// A new event number, so that mnt_namespace_touch_once finds the namespaces not yet told.
	mount_event++;
	int err = 0;
	if (flags & MNT_DETACH) {
		// An empty link means that the mount left its tree before the lock was obtained; the call
		// then succeeds with nothing to do.
		if (!list_empty(&m->mnt_list))
			mount_tree_umount(m, umount_propagate);
	} else {
		// Comes before the busy test, because automounts left below would count as users of m.
		shrink_submounts(m);
		err = -EBUSY;
		// The tree's reference and the one from the lookup are allowed; any other use leaves
		// -EBUSY.
		if (!propagation_mount_busy(m, 2)) {
			if (!list_empty(&m->mnt_list))
				mount_tree_umount(m, umount_propagate | umount_sync);
			err = 0;
		}
	}
	mount_seq++;
	mount_tree_unlock();
	return err;
}

}  // namespace

long syscall_umount(user_ptr<const char> name, int flags)
{
	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	vfs_path path;
	int err = user_path_at(AT_FDCWD, name, (flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW, &path);
	if (err)
		return err;
	mnt_cache *m = real_mount(path.mnt);
	err = -EINVAL;
	// The path must be the root of a mount in the caller's namespace. A locked mount cannot be
	// taken off alone, as that would show what it covers.
	if (path.dentry != path.mnt->mnt_root || !mount_in_current_ns(m) || (m->mnt.mnt_flags & mntf_locked))
		goto out;
	err = -EPERM;
	if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
		goto out;
	err = mount_umount(m, flags);
out:
	// The two halves of the path are put separately: mntput would clear the expiry mark that
	// mount_umount has just set, and MNT_EXPIRE would never get past -EAGAIN.
	dput(path.dentry);
	mount_put(m);
	return err;
}

long syscall_umount_old(user_ptr<const char> name) { return syscall_umount(name, 0); }

// --- pivot_root ------------------------------------------------------------------

long syscall_pivot_root(user_ptr<const char> new_root, user_ptr<const char> put_old)
{
	if (!may_mount())
		return -EPERM;
	vfs_path new_path, old_path, root, parent_path, root_parent;
	int err = user_path_at(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &new_path);
	if (err)
		return err;
	err = user_path_at(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &old_path);
	if (err) {
		path_put(&new_path);
		return err;
	}
	// The reference keeps the old root valid while fs_replace_root_everywhere compares against it.
	fs_get_root(get_current()->fs, &root);
	mountpoint_rec *old_mp = mountpoint_lock(&old_path);
	err = static_cast<int>(PTR_ERR(old_mp));
	if (IS_ERR(old_mp))
		goto out;
	{
		mnt_cache *new_mnt = real_mount(new_path.mnt);
		mnt_cache *root_mnt = real_mount(root.mnt);
		mnt_cache *old_mnt = real_mount(old_path.mnt);
		mountpoint_rec *root_mp;
		err = -EINVAL;
		// Moving mounts in or out of a shared parent would have to be repeated at its peers, so
		// all three places must not be shared.
		if (mount_is_shared(old_mnt) || mount_is_shared(new_mnt->mnt_parent) ||
		    mount_is_shared(root_mnt->mnt_parent))
			goto out_unlock;
		if (!mount_in_current_ns(root_mnt) || !mount_in_current_ns(new_mnt))
			goto out_unlock;
		if (new_mnt->mnt.mnt_flags & mntf_locked)
			goto out_unlock;
		err = -ENOENT;
		// An unhashed dentry that is no file system root is a directory already removed.
		if (d_unhashed(new_path.dentry) && !IS_ROOT(new_path.dentry))
			goto out_unlock;
		err = -EBUSY;
		// The new root must be another mount than the current one, and put_old must not lie on the
		// current root's own mount.
		if (new_mnt == root_mnt || old_mnt == root_mnt)
			goto out_unlock;
		err = -EINVAL;
		if (root.mnt->mnt_root != root.dentry || !mnt_has_parent(root_mnt))
			goto out_unlock;
		if (new_path.mnt->mnt_root != new_path.dentry || !mnt_has_parent(new_mnt))
			goto out_unlock;
		// put_old must be reachable from the new root, and the new root
		// lie below the current one.
		if (!mount_path_reachable(old_mnt, old_path.dentry, &new_path) ||
		    !mount_path_reachable(new_mnt, new_path.dentry, &root))
			goto out_unlock;

		root_mp = root_mnt->mnt_mp;
		// Keeps the mountpoint record alive while root_mnt is detached from it and new_mnt not yet
		// attached; mountpoint_put gives the count back.
		root_mp->m_count++;
		mount_seq++;
		// Both come off before either goes on, since they trade places. With root R on P and N at
		// /new, put_old /new/old puts R at /old inside N, and N where R was on P.
		mount_detach(new_mnt, &parent_path);
		mount_detach(root_mnt, &root_parent);
		// The lock belongs to the place at the top of the tree, so it passes to the new root, and
		// the old one can be unmounted afterwards.
		if (root_mnt->mnt.mnt_flags & mntf_locked) {
			new_mnt->mnt.mnt_flags |= mntf_locked;
			root_mnt->mnt.mnt_flags &= ~mntf_locked;
		}
		mount_attach(root_mnt, old_mnt, old_mp);
		mount_attach(new_mnt, real_mount(root_parent.mnt), root_mp);
		mnt_namespace_touch(current_mount_ns());
		list_del_init(&new_mnt->mnt_expire);
		mount_seq++;
		// Tasks still using the old root are moved to the new one, after the tree itself is
		// complete.
		fs_replace_root_everywhere(&root, &new_path);
		mountpoint_put(root_mp);
		err = 0;
	}
out_unlock:
	mountpoint_unlock(old_mp);
	if (!err) {
		// The two former places were filled in by mount_detach, which ran only if err is zero.
		path_put(&root_parent);
		path_put(&parent_path);
	}
out:
	path_put(&root);
	path_put(&old_path);
	path_put(&new_path);
	return err;
}

}  // namespace quarn

// Mount namespaces and whole trees: the namespace record with its event
// counter, copying for clone and unshare, copies of single mounts and of
// subtrees with their propagation relationships, grafting a tree at a
// place (with the copies for its peers and slaves), unmounting subtrees,
// automount completion and expiry, and the namespace operations behind
// /proc/<pid>/ns/mnt and setns.
//
// Every change of a tree holds the tree lock for writing and makes its
// hash and link changes inside mount_seq write sections (the increments
// around them), so that the walk's lookup sees the old or the new state.
#include "atomic_rmw.h"
#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "proc_fs.h"
#include "sched.h"
#include "slab.h"
#include "task.h"

namespace quarn {

// Shared by every namespace: a namespace's event field holds the counter's value at its last
// change, so comparing the two shows whether it has been told of the current one. mount_umount
// raises it directly as well.
u64 mount_event;

namespace {

// Numbers the namespaces in order of creation. mount_ns_loop compares these numbers to tell older
// from younger, so a later namespace must have the larger one.
u64 mnt_ns_seq;

ns_common *mnt_namespace_get(task_struct *task);
void mnt_namespace_put_op(ns_common *ns);
int mnt_namespace_install(nsproxy *proxy, ns_common *ns);

mount_namespace *to_mnt_ns(ns_common *ns) { return container_of(ns, &mount_namespace::ns); }

}  // namespace

const proc_ns_operations mntns_operations_table = {
	.name = "mnt",
	.type = static_cast<int>(CF_NEW_MOUNT_NS),
	.get = mnt_namespace_get,
	.put = mnt_namespace_put_op,
	.install = mnt_namespace_install,
};

// Borrowed, with no reference taken; null for a task without an nsproxy.
mount_namespace *current_mount_ns()
{
	nsproxy *ns = get_current()->nsproxy;
	return ns ? ns->mnt_ns : nullptr;
}

// --- Namespace records -----------------------------------------------------

mount_namespace *mnt_namespace_alloc()
{
	mount_namespace *ns = static_cast<mount_namespace *>(kzalloc(sizeof(*ns), GFP_KERNEL));
	if (!ns)
		return ERR_PTR<mount_namespace>(-ENOMEM);
	int err = proc_inum_allocate(&ns->ns.inum);
	if (err) {
		kfree(ns);
		return ERR_PTR<mount_namespace>(err);
	}
	ns->ns.ops = &mntns_operations_table;
	ns->seq = ++mnt_ns_seq;
	// The caller's reference. The root is null until the caller sets it, so one that fails before
	// then releases the record with mnt_namespace_free, not mnt_namespace_put.
	atomic_set(&ns->count, 1);
	ns->root = nullptr;
	INIT_LIST_HEAD(&ns->list);
	init_waitqueue_head(&ns->poll);
	ns->event = 0;
	ns->user_ns = &init_user_ns;
	return ns;
}

namespace {

// Gives back the inode number and the record only: the mounts must be gone already or never have
// been attached.
void mnt_namespace_free(mount_namespace *ns)
{
	proc_inum_release(ns->ns.inum);
	kfree(ns);
}

}  // namespace

// Takes over the caller's reference to the mount: it is dropped here on failure and goes with the
// tree on success, so a caller that gets an error pointer has nothing left to release.
mount_namespace *mnt_namespace_create(vfs_mount *mnt)
{
	mount_namespace *ns = mnt_namespace_alloc();
	if (IS_ERR(ns)) {
		mntput(mnt);
		return ns;
	}
	mnt_cache *m = real_mount(mnt);
	m->mnt_ns = ns;
	ns->root = m;
	list_add(&m->mnt_list, &ns->list);
	return ns;
}

// The last reference takes the tree down, without umount_propagate, so this does not reach the
// copies at peers and slaves. The record is freed last because mount_tree_umount still wakes the
// namespace through each mount's mnt_ns.
void mnt_namespace_put(mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->count))
		return;
	mount_tree_lock();
	mount_seq++;
	mount_tree_umount(ns->root, umount_sync);
	mount_seq++;
	mount_tree_unlock();
	mnt_namespace_free(ns);
}

void mnt_namespace_touch(mount_namespace *ns)
{
	if (!ns)
		return;
	ns->event = ++mount_event;
	wake_up_interruptible(&ns->poll);
}

namespace {

// The unmount paths tell each namespace they take mounts from once.
void mnt_namespace_touch_once(mount_namespace *ns)
{
	// Once told, the namespace's event equals mount_event, so unmounting ten of its mounts in one
	// operation wakes its pollers once. This works only if the counter was raised before the
	// unmount, as mount_umount does.
	if (ns && ns->event != mount_event) {
		ns->event = mount_event;
		wake_up_interruptible(&ns->poll);
	}
}

}  // namespace

// Without CF_NEW_MOUNT_NS the caller gets one more reference to the same namespace. Otherwise the
// tree is copied, with unbindable mounts but without namespace files, and a given fs is moved onto
// the copies.
mnt_namespace *mnt_namespace_copy(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns, fs_cache *fs)
{
	if (!(flags & CF_NEW_MOUNT_NS)) {
		atomic_inc(&ns->count);
		return ns;
	}
	mount_namespace *new_ns = mnt_namespace_alloc();
	if (IS_ERR(new_ns))
		return new_ns;
	new_ns->user_ns = user_ns ? user_ns : &init_user_ns;

	mount_tree_lock();
	mnt_cache *old = ns->root;
	mnt_cache *copy = mount_tree_copy(old, old->mnt.mnt_root, clone_copy_unbindable | clone_expire);
	if (IS_ERR(copy)) {
		mount_tree_unlock();
		mnt_namespace_free(new_ns);
		return ERR_PTR<mount_namespace>(PTR_ERR(copy));
	}
	new_ns->root = copy;
	// The copies hang on the new root's namespace link: that ring becomes
	// the namespace's list.
	list_add_tail(&new_ns->list, &copy->mnt_list);

	// Both trees in parallel: the copies join the namespace, and the
	// task's root and working directory move onto them.
	vfs_mount *old_root = nullptr, *old_pwd = nullptr;
	// p walks the old tree and q the copy in the same order. A copy keeps its original's root
	// dentry, so equal roots show that both are level again: with old mounts A, N, B and N a
	// namespace file, q steps from A to B while p has to pass N first.
	mnt_cache *p = old, *q = copy;
	while (p) {
		q->mnt_ns = new_ns;
		if (fs) {
			if (&p->mnt == fs->root.mnt) {
				// The copy's reference is taken now; the old mount is remembered, and its
				// reference dropped only after the tree lock is released.
				fs->root.mnt = mntget(&q->mnt);
				old_root = &p->mnt;
			}
			if (&p->mnt == fs->pwd.mnt) {
				fs->pwd.mnt = mntget(&q->mnt);
				old_pwd = &p->mnt;
			}
		}
		p = mount_tree_next(p, old);
		q = mount_tree_next(q, copy);
		if (!q)
			break;
		// Mounts left out (namespace files) have no copy.
		while (p->mnt.mnt_root != q->mnt.mnt_root)
			p = mount_tree_next(p, old);
	}
	mount_tree_unlock();
	if (old_root)
		mntput(old_root);
	if (old_pwd)
		mntput(old_pwd);
	return new_ns;
}

// --- nsfs operations of mount namespaces ----------------------------------

namespace {

// Takes a reference that mnt_namespace_put_op gives back; null if the task has no mount namespace.
ns_common *mnt_namespace_get(task_struct *task)
{
	nsproxy *proxy = task->nsproxy;
	if (!proxy || !proxy->mnt_ns)
		return nullptr;
	atomic_inc(&proxy->mnt_ns->count);
	return &proxy->mnt_ns->ns;
}

void mnt_namespace_put_op(ns_common *ns) { mnt_namespace_put(to_mnt_ns(ns)); }

int mnt_namespace_install(nsproxy *proxy, ns_common *ns_link)
{
	mount_namespace *ns = to_mnt_ns(ns_link);
	// CAP_SYS_ADMIN is needed twice, in the user namespace that owns the target and in the
	// caller's own. CAP_SYS_CHROOT comes in because the call also replaces the caller's root.
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	fs_cache *fs = get_current()->fs;
	// The root and working directory change below, and another user of the same fs_cache would
	// have them changed underneath it.
	if (fs->users != 1)
		return -EINVAL;

	// Taken before the old reference is dropped: if both are the same namespace, its count must
	// not reach zero in between.
	atomic_inc(&ns->count);
	if (proxy->mnt_ns)
		mnt_namespace_put(proxy->mnt_ns);
	proxy->mnt_ns = ns;

	// The root and working directory: the topmost mount on the
	// namespace's root.
	vfs_path root = {&ns->root->mnt, ns->root->mnt.mnt_root};
	// The loop replaces root in place, so the path needs references of its own; they are put once
	// both fields of fs are set.
	path_get(&root);
	while (d_mountpoint(root.dentry) && follow_down_one(&root))
		;
	fs_cwd_set(fs, &root);
	fs_root_set(fs, &root);
	path_put(&root);
	return 0;
}

}  // namespace

// --- Copies ---------------------------------------------------------------

mnt_cache *mount_clone(mnt_cache *old, dentry *root, int flags)
{
	super_block *sb = old->mnt.mnt_sb;
	mnt_cache *m = mount_alloc(old->mnt_devname);
	if (!m)
		return ERR_PTR<mnt_cache>(-ENOMEM);

	// A slave or private copy leaves the peer group and starts with id 0, others keep old's id.
	// With clone_make_shared a 0 is then replaced by a fresh id, so a shared slave copy of a mount
	// in group 7 becomes the first member of a new group.
	m->mnt_group_id = (flags & (clone_slave | clone_private)) ? 0 : old->mnt_group_id;
	if ((flags & clone_make_shared) && !m->mnt_group_id) {
		int err = mount_group_id_alloc(m);
		if (err) {
			// The superblock reference and the list links come later, so there is nothing else to
			// undo yet.
			mount_free_unused(m);
			return ERR_PTR<mnt_cache>(err);
		}
	}
	m->mnt.mnt_flags = old->mnt.mnt_flags & ~(mntf_write_hold | mntf_marked);
	atomic_inc(&sb->s_active);
	m->mnt.mnt_sb = sb;
	m->mnt.mnt_root = dget(root);
	m->mnt_mountpoint = m->mnt.mnt_root;
	// The copy is its own parent until a caller places it in a tree.
	m->mnt_parent = m;
	mount_seq++;
	list_add_tail(&m->mnt_instance, &sb->s_mounts);
	mount_seq++;

	// A slave copy hangs on old as its master. A private copy gets no links at all. Any other copy
	// joins old's peers if either is shared, and follows the same master as old.
	if (flags & clone_slave) {
		list_add(&m->mnt_slave, &old->mnt_slave_list);
		m->mnt_master = old;
		m->mnt.mnt_flags &= ~mntf_shared;
	} else if (!(flags & clone_private)) {
		if ((flags & clone_make_shared) || mount_is_shared(old))
			list_add(&m->mnt_share, &old->mnt_share);
		if (mount_is_slave(old))
			list_add(&m->mnt_slave, &old->mnt_slave);
		m->mnt_master = old->mnt_master;
	}
	if (flags & clone_make_shared) {
		m->mnt.mnt_flags &= ~mntf_unbindable;
		m->mnt.mnt_flags |= mntf_shared;
	}
	// An empty link means that old does not expire; joining it would make a ring of mounts without
	// an expiry list's head.
	if ((flags & clone_expire) && !list_empty(&old->mnt_expire))
		list_add(&m->mnt_expire, &old->mnt_expire);
	return m;
}

namespace {

// The last mount of p's subtree: the tree walk goes on after the subtree.
mnt_cache *skip_mount_tree(mnt_cache *p)
{
	// Follows the last child down as far as it goes. If p has children A and B, and B has child C,
	// the result is C, and mount_tree_next from C leaves p's subtree.
	list_link *prev = p->mnt_mounts.prev;
	while (prev != &p->mnt_mounts) {
		p = container_of(prev, &mnt_cache::mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

}  // namespace

// Copies mnt from d downwards with the mounts below it. The copies' mnt_list links form a ring
// through the returned mount with no separate head, which mnt_namespace_copy relies on.
mnt_cache *mount_tree_copy(mnt_cache *mnt, dentry *d, int flags)
{
	// An excluded mount at the top fails the whole copy; further down it is left out together with
	// everything mounted on it.
	if (!(flags & clone_copy_unbindable) && mount_is_unbindable(mnt))
		return ERR_PTR<mnt_cache>(-EINVAL);
	if (!(flags & clone_copy_ns_files) && mount_ns_of_nsfs_dentry(d))
		return ERR_PTR<mnt_cache>(-EINVAL);

	mnt_cache *res = mount_clone(mnt, d, flags);
	if (IS_ERR(res))
		return res;
	res->mnt_mountpoint = mnt->mnt_mountpoint;

	mnt_cache *p = mnt, *q = res;
	list_link *pos;
	list_for_each(pos, &mnt->mnt_mounts) {
		mnt_cache *r = container_of(pos, &mnt_cache::mnt_child);
		// Testing the direct children is enough, since what is mounted on a child lies below d
		// with it.
		if (!dentry_is_below(r->mnt_mountpoint, d))
			continue;
		for (mnt_cache *s = r; s; s = mount_tree_next(s, r)) {
			if ((!(flags & clone_copy_unbindable) && mount_is_unbindable(s)) ||
			    (!(flags & clone_copy_ns_files) && mount_ns_of_nsfs_dentry(s->mnt.mnt_root))) {
				s = skip_mount_tree(s);
				continue;
			}
			// p is the mount copied last and q its copy. Climbing both in step until p is the
			// parent of s makes q that parent's copy: after A, B on A and C on B, a mount D on A
			// takes two steps up.
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			mnt_cache *parent = q;
			q = mount_clone(p, p->mnt.mnt_root, flags);
			// Each finished round leaves res a proper tree, so a partial copy is taken down like
			// any other.
			if (IS_ERR(q)) {
				mount_seq++;
				mount_tree_umount(res, umount_sync);
				mount_seq++;
				return q;
			}
			mount_seq++;
			list_add_tail(&q->mnt_list, &res->mnt_list);
			mount_set_mountpoint(parent, p->mnt_mp, q);
			mnt_cache *shadows = nullptr;
			if (!list_empty(&parent->mnt_mounts)) {
				// Children are appended, so an earlier copy at the same mountpoint would be the
				// last one. The new copy then goes behind it in the hash, keeping the order of the
				// originals.
				shadows = list_last_entry(&parent->mnt_mounts, mnt_cache, mnt_child);
				if (shadows->mnt_mp != p->mnt_mp)
					shadows = nullptr;
			}
			mount_hash_after(q, parent, shadows);
			mount_seq++;
		}
	}
	return res;
}

vfs_mount *clone_private_mount(const vfs_path *path)
{
	mnt_cache *old = real_mount(path->mnt);
	if (mount_is_unbindable(old))
		return ERR_PTR<vfs_mount>(-EINVAL);
	down_read(&mount_tree_rwsem);
	mnt_cache *m = mount_clone(old, path->dentry, clone_private);
	up_read(&mount_tree_rwsem);
	if (IS_ERR(m))
		return ERR_PTR<vfs_mount>(PTR_ERR(m));
	return &m->mnt;
}

// --- Group ids of a tree ----------------------------------------------------

void mount_tree_release_group_ids(mnt_cache *m, mnt_cache *end)
{
	// An id on a mount not marked shared was assigned for a change that has not happened, and can
	// go back. Mounts already shared keep theirs. The walk stops before end, or covers the whole
	// tree if end is null.
	for (mnt_cache *p = m; p != end; p = mount_tree_next(p, m))
		if (p->mnt_group_id && !mount_is_shared(p))
			mount_group_id_release(p);
}

// All or nothing: if an allocation fails, the ids given out before p are released again, and p
// itself has none.
int mount_tree_assign_group_ids(mnt_cache *m, bool recurse)
{
	for (mnt_cache *p = m; p; p = recurse ? mount_tree_next(p, m) : nullptr) {
		if (!p->mnt_group_id && !mount_is_shared(p)) {
			int err = mount_group_id_alloc(p);
			if (err) {
				mount_tree_release_group_ids(m, p);
				return err;
			}
		}
	}
	return 0;
}

// --- Grafting ----------------------------------------------------------------

int mount_attach_recursive(mnt_cache *source, mnt_cache *dest, mountpoint_rec *mp, vfs_path *old)
{
	// Copies for dest's peers and slaves wait here, linked through mnt_hash, until nothing can
	// fail any more. Only then are they committed to the tree.
	hash_list_head tree_list = {nullptr};
	if (mount_is_shared(dest)) {
		// All of source becomes shared along with its new parent. The ids come first because their
		// allocation can fail, and at this point no link has changed.
		int err = mount_tree_assign_group_ids(source, true);
		if (err)
			return err;
		err = propagation_copy_tree(dest, mp, source, &tree_list);
		mount_seq++;
		if (err) {
			// umount_sync disconnects the copy, which unhashes it and thereby takes it off
			// tree_list; the loop depends on that to end.
			while (!hlist_empty(&tree_list)) {
				mnt_cache *child = container_of(tree_list.first, &mnt_cache::mnt_hash);
				mount_tree_umount(child, umount_sync);
			}
			mount_seq++;
			mount_tree_release_group_ids(source, nullptr);
			return err;
		}
		for (mnt_cache *p = source; p; p = mount_tree_next(p, source)) {
			p->mnt.mnt_flags &= ~mntf_unbindable;
			p->mnt.mnt_flags |= mntf_shared;
		}
	} else {
		// Opens the write section that the shared branch opened after making its copies; the
		// increment before the return closes it for both.
		mount_seq++;
	}
	if (old) {
		// A move: the source leaves its present place, which is stored in *old for the caller to
		// put.
		mount_detach(source, old);
		mount_attach(source, dest, mp);
		mnt_namespace_touch(source->mnt_ns);
	} else {
		mount_set_mountpoint(dest, mp, source);
		mount_commit(source, nullptr);
	}
	while (!hlist_empty(&tree_list)) {
		mnt_cache *child = container_of(tree_list.first, &mnt_cache::mnt_hash);
		hlist_del_init(&child->mnt_hash);
		// Something may already be mounted at the copy's place; the copy then goes behind the last
		// mount found there.
		mnt_cache *q = mount_hash_find_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
		mount_commit(child, q);
	}
	mount_seq++;
	return 0;
}

int mount_graft(mnt_cache *m, mnt_cache *parent, mountpoint_rec *mp)
{
	if (m->mnt.mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp->m_dentry) != d_is_dir(m->mnt.mnt_root))
		return -ENOTDIR;
	return mount_attach_recursive(m, parent, mp, nullptr);
}

// On success the tree takes over the caller's reference to m; on failure the caller still has it
// and must drop it.
int mount_add(mnt_cache *m, vfs_path *path, int mnt_flags)
{
	mnt_flags &= mntf_internal_flags_mask;
	mountpoint_rec *mp = mountpoint_lock(path);
	if (IS_ERR(mp))
		return static_cast<int>(PTR_ERR(mp));
	mnt_cache *parent = real_mount(path->mnt);
	int err = -EINVAL;
	// Outside the caller's namespace only automounts, on a live parent.
	if (!mount_in_current_ns(parent) && (!(mnt_flags & mntf_shrinkable) || !parent->mnt_ns))
		goto out;
	err = -EBUSY;
	// The place is already the root of a mount of the same superblock, so a second mount would
	// only stack the same file system on itself.
	if (path->mnt->mnt_sb == m->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
		goto out;
	err = -EINVAL;
	if (d_is_symlink(m->mnt.mnt_root))
		goto out;
	m->mnt.mnt_flags = mnt_flags;
	err = mount_graft(m, parent, mp);
out:
	mountpoint_unlock(mp);
	return err;
}

int mount_finish_auto(vfs_mount *mnt, vfs_path *path)
{
	mnt_cache *m = real_mount(mnt);
	int err;
	// The automount produced the very mount it was triggered on, and following it would lead
	// nowhere new.
	if (mnt->mnt_sb == path->mnt->mnt_sb && mnt->mnt_root == path->dentry)
		err = -ELOOP;
	else
		err = mount_add(m, path, path->mnt->mnt_flags | mntf_shrinkable);
	// Success: one reference is the tree's, the other the walk's.
	if (!err)
		return 0;
	// The mount may have been given an expiry with mnt_set_expiry; it must leave that list before
	// its last reference goes.
	if (!list_empty(&m->mnt_expire)) {
		mount_tree_lock();
		list_del_init(&m->mnt_expire);
		mount_tree_unlock();
	}
	mntput(mnt);
	mntput(mnt);
	return err;
}

// The namespace exists only so that name can be looked up inside the mount. The mount reference is
// used up in either case, and success returns the dentry with its superblock active and s_umount
// held for writing.
dentry *mount_subtree(vfs_mount *mnt, const char *name)
{
	mount_namespace *ns = mnt_namespace_create(mnt);
	if (IS_ERR(ns))
		return ERR_PTR<dentry>(PTR_ERR(ns));
	vfs_path path;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW | WALK_AUTOMOUNT, &path);
	// A successful lookup gave path its own mount reference, so the temporary tree can go before
	// err is examined.
	mnt_namespace_put(ns);
	if (err)
		return ERR_PTR<dentry>(err);
	// The mount reference is traded for an active superblock reference.
	super_block *sb = path.mnt->mnt_sb;
	atomic_inc(&sb->s_active);
	mntput(path.mnt);
	down_write(&sb->s_umount);
	return path.dentry;
}

// --- Unmounting -------------------------------------------------------------

namespace {

bool disconnect_mount(mnt_cache *m, int how)
{
	// True means that the mount is cut from its parent. Staying connected is for lazy unmounts,
	// hence umount_sync decides first.
	if (how & umount_sync)
		return true;
	if (!mnt_has_parent(m))
		return true;
	// Unmounted mounts may only stay connected to unmounted parents.
	if (!(m->mnt_parent->mnt.mnt_flags & mntf_umount))
		return true;
	if (how & umount_connected)
		return false;
	if (m->mnt.mnt_flags & mntf_locked)
		return false;
	return true;
}

}  // namespace

void mount_tree_umount(mnt_cache *mnt, int how)
{
	if (how & umount_propagate)
		propagation_unlock_copies(mnt);

	list_link tmp;
	INIT_LIST_HEAD(&tmp);
	// This walk needs the child links, so a second pass cuts them. list_move puts each mount at
	// the front, leaving descendants ahead of ancestors: A with B on it becomes B, A.
	for (mnt_cache *p = mnt; p; p = mount_tree_next(p, mnt)) {
		p->mnt.mnt_flags |= mntf_umount;
		list_move(&p->mnt_list, &tmp);
	}
	list_link *pos;
	list_for_each(pos, &tmp)
		list_del_init(&container_of(pos, &mnt_cache::mnt_list)->mnt_child);

	if (how & umount_propagate)
		propagation_umount_copies(&tmp);

	while (!list_empty(&tmp)) {
		mnt_cache *p = list_first_entry(&tmp, mnt_cache, mnt_list);
		// Leaving the expiry link is what empties the graveyard lists of mark_mounts_for_expiry
		// and shrink_submounts.
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		mnt_namespace_touch_once(p->mnt_ns);
		p->mnt_ns = nullptr;
		if (how & umount_sync)
			p->mnt.mnt_flags |= mntf_sync_umount;
		bool disconnect = disconnect_mount(p, how);
		mount_pin_unmounted(p, disconnect);
		if (mnt_has_parent(p)) {
			// A child counts as a use of its parent; that count is given back even if the two stay
			// connected.
			p->mnt_parent->mnt_count--;
			if (!disconnect) {
				list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
			} else {
				p->mnt_ex_mountpoint = p->mnt_mountpoint;
				mount_unhash(p);
			}
		}
		propagation_change_type(p, static_cast<int>(MS_PRIVATE));
	}
}

void mount_tree_drop(mnt_cache *m)
{
	mount_tree_lock();
	mount_seq++;
	mount_tree_umount(m, umount_sync);
	mount_seq++;
	mount_tree_unlock();
}

// Each mount has a reference of its own, each child adds one to its parent, and the caller holds
// one: 2n for n mounts. A root with two children gives 4 + 1 + 1 = 6; one open file makes it 7,
// and the answer is 0, busy.
int may_umount_tree(vfs_mount *mnt)
{
	mnt_cache *m = real_mount(mnt);
	int actual = 0, minimum = 0;
	mount_seq++;
	for (mnt_cache *p = m; p; p = mount_tree_next(p, m)) {
		actual += p->mnt_count;
		minimum += 2;
	}
	mount_seq++;
	return actual > minimum ? 0 : 1;
}

int may_umount(vfs_mount *mnt)
{
	down_read(&mount_tree_rwsem);
	mount_seq++;
	// The two references allowed are the tree's and the caller's.
	int busy = propagation_mount_busy(real_mount(mnt), 2);
	mount_seq++;
	up_read(&mount_tree_rwsem);
	return !busy;
}

// --- Expiry -------------------------------------------------------------------

void mnt_set_expiry(vfs_mount *mnt, list_link *expiry_list)
{
	mount_tree_lock();
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	mount_tree_unlock();
}

void mark_mounts_for_expiry(list_link *expiry_list)
{
	if (list_empty(expiry_list))
		return;
	list_link graveyard;
	INIT_LIST_HEAD(&graveyard);
	mount_tree_lock();
	mount_seq++;
	list_link *pos, *next;
	for (pos = expiry_list->next; pos != expiry_list; pos = next) {
		// Read first, because the mount may move to the graveyard and its link then leads there.
		next = pos->next;
		mnt_cache *m = container_of(pos, &mnt_cache::mnt_expire);
		// Unused since the last pass (every mntput clears the mark) and
		// held by nothing but its parent, copies included.
		if (!rmw_exchange(&m->mnt_expiry_mark, 1, __ATOMIC_RELAXED) || propagation_mount_busy(m, 1))
			continue;
		list_move(&m->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt_cache *m = list_first_entry(&graveyard, mnt_cache, mnt_expire);
		// Told before the unmount, which clears mnt_ns.
		mnt_namespace_touch(m->mnt_ns);
		mount_tree_umount(m, umount_propagate | umount_sync);
	}
	mount_seq++;
	mount_tree_unlock();
}

// --- Reachability ---------------------------------------------------------------

bool mount_path_reachable(mnt_cache *m, dentry *d, const vfs_path *root)
{
	// Climbs from mount to mount, replacing d by the mountpoint each time, until root's mount or
	// the top is reached. The last test then compares two dentries of one mount.
	while (&m->mnt != root->mnt && mnt_has_parent(m)) {
		d = m->mnt_mountpoint;
		m = m->mnt_parent;
	}
	return &m->mnt == root->mnt && dentry_is_below(d, root->dentry);
}

bool path_is_under(const vfs_path *p1, const vfs_path *p2)
{
	mount_seq++;
	bool res = mount_path_reachable(real_mount(p1->mnt), p1->dentry, p2);
	mount_seq++;
	return res;
}

}  // namespace quarn

// Mounts: the mount record, the hash tables of mounts (by parent and
// covered dentry) and mountpoints, mount ids, reference counting with the
// deferred final cleanup, writer admission, internal kernel mounts and the
// boot-time tree with the initial root mount; the locks of the tree and
// the links between parent and child mounts.
//
// One processor without preemption: the mount sequence's writer side is
// its increment; readers that can race with a change compare it.
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "init.h"
#include "internal.h"
#include "kernfs.h"
#include "kobject.h"
#include "sysfs.h"
#include "mmzone.h"
#include "mount_root.h"
#include "panic.h"
#include "printk.h"
#include "ramfs.h"
#include "rcupdate.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "kstrtox.h"
#include "vsprintf.h"
#include "workqueue.h"

namespace quarn {

// Keeps the records of mounted trees and the links between them. A record from mount_alloc gets
// its superblock and root in vfs_kern_mount, is tied to a parent and a mountpoint by the attach
// functions, and is then found by hashing the parent and the covered dentry. The links change
// under mount_tree_rwsem, with mount_seq moved around many of the changes. Dropping the last
// reference marks the record doomed, loosens its children and hands the sleeping part of the
// cleanup to a later context. Writers are counted per mount so that a switch to read-only can
// refuse while any remain. mount_boot_init must run first, since it creates the cache and both
// tables.
u32 mount_seq;
rwsem mount_tree_rwsem;
mount_namespace *init_mount_ns;

namespace {

kmem_cache *mnt_cachep;
hash_list_head *mount_hashtable;
hash_list_head *mountpoint_hashtable;
unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
unsigned long mhash_entries, mphash_entries;
DEFINE_IDA(mnt_id_ida);
DEFINE_IDA(mnt_group_ida);
int mnt_id_start;
// Group ids start at 1 because 0 in mnt_group_id stands for no group; mount_group_id_release
// stores that 0.
int mnt_group_start = 1;
llist_anchor delayed_mntput_list;
delayed_work delayed_mntput_work;
// Pins of mounts cut loose while the tree lock is held; killed once it
// has been released and a grace period has passed.
hash_list_head unmounted_pins;

// Dividing by 16 drops low address bits that alignment leaves mostly alike, and adding the shifted
// sum folds high bits into the index. With shift 8 and mask 255, a mount at 0x1000 and a dentry at
// 0x2340 give 0x100 + 0x234 = 0x334, plus 3 is 0x337, so bucket 0x37.
hash_list_head *m_hash(const vfs_mount *mnt, const dentry *d)
{
	unsigned long t = reinterpret_cast<uintptr_t>(mnt) / 16 + reinterpret_cast<uintptr_t>(d) / 16;
	t = t + (t >> m_hash_shift);
	return mount_hashtable + (t & m_hash_mask);
}

hash_list_head *mp_hash(const dentry *d)
{
	unsigned long t = reinterpret_cast<uintptr_t>(d) / 16;
	t = t + (t >> mp_hash_shift);
	return mountpoint_hashtable + (t & mp_hash_mask);
}

// mnt_id_start is a hint below which no id is free, so the search need not begin at 0. With 0, 1
// and 2 in use it is 3; freeing 1 lowers it to 1, the next call returns 1 and sets 2, and the one
// after skips 2 and returns 3.
int mnt_alloc_id(mnt_cache *m)
{
	for (;;) {
		ida_pre_get(&mnt_id_ida, GFP_KERNEL);
		int err = ida_get_new_above(&mnt_id_ida, mnt_id_start, &m->mnt_id);
		// -EAGAIN means the ida ran out of preallocated memory, so the loop refills it and tries
		// again. Other errors go to the caller.
		if (err == -EAGAIN)
			continue;
		if (err)
			return err;
		mnt_id_start = m->mnt_id + 1;
		return 0;
	}
}

void mnt_free_id(mnt_cache *m)
{
	ida_remove(&mnt_id_ida, m->mnt_id);
	if (mnt_id_start > m->mnt_id)
		mnt_id_start = m->mnt_id;
}

// Runs after the grace period begun by mount_cleanup, so a reader that found the record without a
// lock can finish with it. kfree_const pairs with kstrdup_const, which may return the constant
// string itself instead of a copy.
void mount_free_rcu(rcu_head *head)
{
	mnt_cache *m = container_of(head, &mnt_cache::rcu);
	kfree_const(m->mnt_devname);
	kmem_cache_free(mnt_cachep, m);
}

// Called with the mount's last reference gone and no lock held: may sleep.
void mount_cleanup(mnt_cache *m)
{
	// Mounts that were left connected to this one are released now.
	if (m->mnt_pins.first)
		mount_pins_kill(m);
	// The root dentry belongs to the superblock, so its reference goes before the superblock's
	// active reference does.
	dput(m->mnt.mnt_root);
	deactivate_super(m->mnt.mnt_sb);
	mnt_free_id(m);
	call_rcu_sched(&m->rcu, mount_free_rcu);
}

void mount_cleanup_task_work(task_work_record *work)
{
	mount_cleanup(container_of(work, &mnt_cache::mnt_task_work));
}

void delayed_mntput_fn(work_struct *) { mount_run_delayed_puts(); }

// The unmount pin's kill: the covered dentry and the tree's reference go.
void mount_drop_mountpoint(fs_pin *pin)
{
	// The mount reference is dropped last because the pin lies inside the record: until then m
	// must stay valid. mnt_ex_mountpoint has to be filled in before the pin is killed, as
	// mount_put and mountpoint_detach_all do.
	mnt_cache *m = container_of(pin, &mnt_cache::mnt_umount);
	dput(m->mnt_ex_mountpoint);
	m->mnt_ex_mountpoint = nullptr;
	pin_remove(pin);
	mntput(&m->mnt);
}

}  // namespace

// Returns a record with one reference, owned by the caller, and no superblock, root or parent yet.
// The zeroed allocation supplies the fields not set here. Each failure undoes the earlier steps
// and yields null; a null name is accepted and leaves mnt_devname null.
mnt_cache *mount_alloc(const char *name)
{
	mnt_cache *m = static_cast<mnt_cache *>(kmem_cache_alloc(mnt_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!m)
		return nullptr;
	if (mnt_alloc_id(m)) {
		kmem_cache_free(mnt_cachep, m);
		return nullptr;
	}
	if (name) {
		m->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!m->mnt_devname) {
			mnt_free_id(m);
			kmem_cache_free(mnt_cachep, m);
			return nullptr;
		}
	}
	m->mnt_count = 1;
	m->mnt_writers = 0;
	INIT_HLIST_NODE(&m->mnt_hash);
	INIT_LIST_HEAD(&m->mnt_child);
	INIT_LIST_HEAD(&m->mnt_mounts);
	INIT_LIST_HEAD(&m->mnt_list);
	INIT_LIST_HEAD(&m->mnt_expire);
	INIT_LIST_HEAD(&m->mnt_share);
	INIT_LIST_HEAD(&m->mnt_slave_list);
	INIT_LIST_HEAD(&m->mnt_slave);
	INIT_LIST_HEAD(&m->mnt_instance);
	INIT_HLIST_NODE(&m->mnt_mp_list);
	pin_init(&m->mnt_umount, mount_drop_mountpoint);
	return m;
}

// A record that never held a superblock: its id, name and memory.
void mount_free_unused(mnt_cache *m)
{
	mnt_free_id(m);
	kfree_const(m->mnt_devname);
	kmem_cache_free(mnt_cachep, m);
}

// Makes one attempt and returns the error to the caller, unlike mnt_alloc_id with its retry. The
// start hint moves only on success.
int mount_group_id_alloc(mnt_cache *m)
{
	if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
		return -ENOMEM;
	int err = ida_get_new_above(&mnt_group_ida, mnt_group_start, &m->mnt_group_id);
	if (!err)
		mnt_group_start = m->mnt_group_id + 1;
	return err;
}

void mount_group_id_release(mnt_cache *m)
{
	int id = m->mnt_group_id;
	ida_remove(&mnt_group_ida, id);
	if (mnt_group_start > id)
		mnt_group_start = id;
	m->mnt_group_id = 0;
}

// Each mount placed here holds one count, and so does a caller between mountpoint_find or
// mountpoint_new and this put. The last put clears the dentry's mounted flag, so the record and
// the flag go together.
void mountpoint_put(mountpoint_rec *mp)
{
	if (--mp->m_count)
		return;
	mp->m_dentry->flags &= ~DENTRY_MOUNTED;
	hlist_del(&mp->m_hash);
	kfree(mp);
}

// Makes the mount its own parent, the state of an unattached mount. The references to the old
// parent and the covered dentry are not dropped here; the caller must have saved what it needs to
// release them. The mountpoint's count is dropped last, once the mount is off its list.
void mount_unhash(mnt_cache *m)
{
	mountpoint_rec *mp = m->mnt_mp;
	m->mnt_parent = m;
	m->mnt_mountpoint = m->mnt.mnt_root;
	list_del_init(&m->mnt_child);
	hlist_del_init(&m->mnt_hash);
	hlist_del_init(&m->mnt_mp_list);
	m->mnt_mp = nullptr;
	if (mp)
		mountpoint_put(mp);
}

void mount_put(mnt_cache *m)
{
	m->mnt_count--;
	// A mount in a namespace is kept by that membership, so the put ends here. Teardown is
	// considered only once mnt_ns has been cleared.
	if (m->mnt_ns)
		return;
	mount_seq++;
	// The doomed flag lets the teardown below start once for a record, even if its count reaches
	// zero again.
	if (m->mnt_count || (m->mnt.mnt_flags & mntf_doomed)) {
		mount_seq++;
		return;
	}
	m->mnt.mnt_flags |= mntf_doomed;
	list_del(&m->mnt_instance);
	while (!list_empty(&m->mnt_mounts)) {
		mnt_cache *p = list_first_entry(&m->mnt_mounts, mnt_cache, mnt_child);
		// The covered dentry is saved first because mount_unhash overwrites mnt_mountpoint with
		// the child's own root. The child's pin later releases the saved dentry through
		// mount_drop_mountpoint.
		p->mnt_ex_mountpoint = p->mnt_mountpoint;
		mount_unhash(p);
	}
	mount_seq++;
	// Internal mounts are cleaned up on the spot, so kern_unmount returns with the superblock
	// reference already dropped. The caller of the final put must therefore be able to sleep.
	if (m->mnt.mnt_flags & mntf_internal) {
		mount_cleanup(m);
		return;
	}
	// The cleanup may sleep: it never runs inside mntput itself. A user
	// task runs it on its way back to user mode; kernel threads and
	// exiting tasks leave it to the delayed work.
	task_struct *task = get_current();
	if (!(task->flags & PF_KTHREAD)) {
		init_task_work(&m->mnt_task_work, mount_cleanup_task_work);
		if (!task_work_queue(task, &m->mnt_task_work, true))
			return;
	}
	// llist_add reports whether the list was empty before. Only that first entry schedules the
	// work; later ones are picked up by the same run.
	if (llist_add(&m->mnt_llist, &delayed_mntput_list))
		schedule_delayed_work(&delayed_mntput_work, 1);
}

// Takes the whole list in one step, so entries added meanwhile form a new list and schedule their
// own run. The next pointer is read before the cleanup, which may lead to the record being freed.
void mount_run_delayed_puts()
{
	llist_entry *node = llist_del_all(&delayed_mntput_list);
	while (node) {
		llist_entry *next = node->next;
		mount_cleanup(container_of(node, &mnt_cache::mnt_llist));
		node = next;
	}
}

void mount_tree_lock() { down_write(&mount_tree_rwsem); }

// Unlocking also finishes the unmounts gathered under the lock. The pins move to a local head
// while the lock is still held, and the first node's back pointer is redirected to that head.
// Killing them drops dentries and mounts and waits for a grace period, which may sleep, so it
// happens after the release. Callers must be able to sleep here.
void mount_tree_unlock()
{
	hash_list_head head = {unmounted_pins.first};
	if (head.first)
		head.first->pprev = &head.first;
	unmounted_pins.first = nullptr;
	up_write(&mount_tree_rwsem);
	if (!head.first)
		return;
	synchronize_rcu();
	group_pins_kill(&head);
}

// With disconnect set, the pin also joins unmounted_pins and is killed by the next
// mount_tree_unlock. Without it the mount stays tied to its parent and is released when
// mount_cleanup kills the parent's pins. mnt_parent must still name the real parent.
void mount_pin_unmounted(mnt_cache *m, bool disconnect)
{
	pin_insert_group(&m->mnt_umount, &m->mnt_parent->mnt, disconnect ? &unmounted_pins : nullptr);
}

vfs_mount *mntget(vfs_mount *mnt)
{
	if (mnt)
		real_mount(mnt)->mnt_count++;
	return mnt;
}

void mntput(vfs_mount *mnt)
{
	if (!mnt)
		return;
	mnt_cache *m = real_mount(mnt);
	// Letting go of a reference counts as use, so the mark that an expiry pass may have left is
	// cleared.
	if (m->mnt_expiry_mark)
		m->mnt_expiry_mark = 0;
	mount_put(m);
}

// --- Write access ---------------------------------------------------

int __mnt_is_readonly(const vfs_mount *mnt)
{
	return (mnt->mnt_flags & mntf_readonly) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

// The count is raised before the hold flag is tested, while mount_make_readonly sets the flag
// before it reads the count. Whichever comes second sees the other, so a writer cannot slip in
// unnoticed. On -EROFS the count is restored and the caller holds nothing.
int mount_writer_get(vfs_mount *mnt)
{
	mnt_cache *m = real_mount(mnt);
	m->mnt_writers++;
	// The atomic load and the barrier force a fresh read on each pass; otherwise the compiler
	// could test one cached value for ever.
	while (__atomic_load_n(&mnt->mnt_flags, __ATOMIC_RELAXED) & mntf_write_hold)
		barrier();
	if (mnt->mnt_sb->s_readonly_remount || __mnt_is_readonly(mnt)) {
		m->mnt_writers--;
		return -EROFS;
	}
	return 0;
}

void mount_writer_put(vfs_mount *mnt) { real_mount(mnt)->mnt_writers--; }

// Freeze protection of the superblock is taken before the mount's writer count, and mnt_drop_write
// releases them in reverse. A failure gives both back, so only a zero return needs a matching
// drop.
int mnt_want_write(vfs_mount *mnt)
{
	sb_start_write(mnt->mnt_sb);
	int ret = mount_writer_get(mnt);
	if (ret)
		sb_end_write(mnt->mnt_sb);
	return ret;
}

void mnt_drop_write(vfs_mount *mnt)
{
	mount_writer_put(mnt);
	sb_end_write(mnt->mnt_sb);
}

// For callers that already have write access to the mount: their count keeps a read-only switch
// from succeeding, so there is no need to wait for mntf_write_hold.
int mnt_clone_write(vfs_mount *mnt)
{
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	real_mount(mnt)->mnt_writers++;
	return 0;
}

int mount_writer_get_file(filp *file)
{
	// A file opened as a writer holds a writer count already and can take the shorter path;
	// another file must pass the full admission.
	if (!(file->mode & FMODE_WRITER))
		return mount_writer_get(file->path.mnt);
	return mnt_clone_write(file->path.mnt);
}

void mount_writer_put_file(filp *file) { mount_writer_put(file->path.mnt); }

int mnt_want_write_file(filp *file)
{
	sb_start_write(file->path.mnt->mnt_sb);
	int ret = mount_writer_get_file(file);
	if (ret)
		sb_end_write(file->path.mnt->mnt_sb);
	return ret;
}

void mnt_drop_write_file(filp *file) { mnt_drop_write(file->path.mnt); }

// Refuses with -EBUSY if files await removal or any writable mount of the superblock has a writer.
// Success sets s_readonly_remount, which mount_writer_get tests, so new writers fail while the
// caller completes the remount.
int super_prepare_remount_readonly(super_block *sb)
{
	if (atomic_read(&sb->s_remove_count))
		return -EBUSY;
	int err = 0;
	mount_seq++;
	list_link *pos;
	list_for_each(pos, &sb->s_mounts) {
		mnt_cache *m = container_of(pos, &mnt_cache::mnt_instance);
		if (!(m->mnt.mnt_flags & mntf_readonly)) {
			m->mnt.mnt_flags |= mntf_write_hold;
			if (m->mnt_writers > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	// The removal count is read again now that new writers are held off, since it may have risen
	// after the first test.
	if (!err && atomic_read(&sb->s_remove_count))
		err = -EBUSY;
	// This must be set before the hold flags are cleared, or a waiting writer could get through
	// between the two steps.
	if (!err)
		sb->s_readonly_remount = 1;
	list_for_each(pos, &sb->s_mounts)
		container_of(pos, &mnt_cache::mnt_instance)->mnt.mnt_flags &= ~mntf_write_hold;
	mount_seq++;
	return err;
}

// --- Lookup ---------------------------------------------------------

mnt_cache *mount_hash_find(vfs_mount *parent, dentry *d)
{
	hash_list_node *n;
	hlist_for_each(n, m_hash(parent, d)) {
		mnt_cache *p = container_of(n, &mnt_cache::mnt_hash);
		if (&p->mnt_parent->mnt == parent && p->mnt_mountpoint == d)
			return p;
	}
	return nullptr;
}

// Walks the run of matching entries and keeps the last one not flagged mntf_umount. For a run A,
// B, C with C flagged the result is B; if all are flagged it is null.
mnt_cache *mount_hash_find_last(vfs_mount *parent, dentry *d)
{
	mnt_cache *res = nullptr;
	hash_list_node *n;
	hlist_for_each(n, m_hash(parent, d)) {
		mnt_cache *p = container_of(n, &mnt_cache::mnt_hash);
		if (&p->mnt_parent->mnt == parent && p->mnt_mountpoint == d)
			goto found;
	}
	return nullptr;
found:
	// The matching entries lie next to each other: the newest first.
	for (; n; n = n->next) {
		mnt_cache *p = container_of(n, &mnt_cache::mnt_hash);
		if (&p->mnt_parent->mnt != parent || p->mnt_mountpoint != d)
			break;
		if (!(p->mnt.mnt_flags & mntf_umount))
			res = p;
	}
	return res;
}

// Returns the child with a new reference, which the caller must drop with mntput, or null if
// nothing is mounted there.
vfs_mount *mount_lookup_child(const vfs_path *path)
{
	mnt_cache *child = mount_hash_find(path->mnt, path->dentry);
	if (!child)
		return nullptr;
	child->mnt_count++;
	return &child->mnt;
}

// --- Mountpoints ------------------------------------------------------

mountpoint_rec *mountpoint_find(dentry *d)
{
	hash_list_node *n;
	hlist_for_each(n, mp_hash(d)) {
		mountpoint_rec *mp = container_of(n, &mountpoint_rec::m_hash);
		if (mp->m_dentry != d)
			continue;
		if (d_unhashed(d) && !IS_ROOT(d))
			return ERR_PTR<mountpoint_rec>(-ENOENT);
		mp->m_count++;
		return mp;
	}
	return nullptr;
}

namespace {

mountpoint_rec *mountpoint_new(dentry *d)
{
	mountpoint_rec *mp = static_cast<mountpoint_rec *>(kmalloc(sizeof(*mp), GFP_KERNEL));
	if (!mp)
		return ERR_PTR<mountpoint_rec>(-ENOMEM);
	// The dentry is flagged before the record is hashed, so a refusal needs only the memory freed.
	int err = dentry_set_mounted(d);
	if (err) {
		kfree(mp);
		return ERR_PTR<mountpoint_rec>(err);
	}
	mp->m_dentry = d;
	mp->m_count = 1;
	mp->m_list.first = nullptr;
	hlist_add_head(&mp->m_hash, mp_hash(d));
	return mp;
}

}  // namespace

// Returns with the final directory's mutex and the tree lock held; a
// place that has mounts on it is exchanged for the topmost one's root.
mountpoint_rec *mountpoint_lock(vfs_path *path)
{
	for (;;) {
		dentry *d = path->dentry;
		mutex_lock(&d->inode->i_mutex);
		if (d->flags & DENTRY_CANT_MOUNT) {
			mutex_unlock(&d->inode->i_mutex);
			return ERR_PTR<mountpoint_rec>(-ENOENT);
		}
		mount_tree_lock();
		vfs_mount *mnt = mount_lookup_child(path);
		if (!mnt) {
			mountpoint_rec *mp = mountpoint_find(d);
			if (!mp)
				mp = mountpoint_new(d);
			if (IS_ERR(mp)) {
				mount_tree_unlock();
				mutex_unlock(&d->inode->i_mutex);
			}
			return mp;
		}
		// Both locks are dropped before stepping up, since the next place has another inode mutex.
		// The reference from mount_lookup_child passes to path->mnt, and the loop tests the new
		// root in turn: with A covered by B and B by C, it ends on C's root.
		mount_tree_unlock();
		mutex_unlock(&d->inode->i_mutex);
		path_put(path);
		path->mnt = mnt;
		path->dentry = dget(mnt->mnt_root);
	}
}

void mountpoint_unlock(mountpoint_rec *mp)
{
	// The dentry is read first because the put may free the record.
	dentry *d = mp->m_dentry;
	mountpoint_put(mp);
	mount_tree_unlock();
	mutex_unlock(&d->inode->i_mutex);
}

// The flag test avoids the lock for most dentries. A set flag shows only that some namespace has a
// mount here, so the list is searched for one belonging to the caller's.
bool mountpoint_is_local(dentry *d)
{
	if (!d_mountpoint(d))
		return false;
	mount_namespace *ns = current_mount_ns();
	bool local = false;
	down_read(&mount_tree_rwsem);
	hash_list_node *n;
	hlist_for_each(n, mp_hash(d)) {
		mountpoint_rec *mp = container_of(n, &mountpoint_rec::m_hash);
		if (mp->m_dentry != d)
			continue;
		hash_list_node *mn;
		hlist_for_each(mn, &mp->m_list) {
			if (container_of(mn, &mnt_cache::mnt_mp_list)->mnt_ns == ns) {
				local = true;
				break;
			}
		}
	}
	up_read(&mount_tree_rwsem);
	return local;
}

// The count taken by mountpoint_find keeps the record alive while its list is emptied, as each
// departing mount drops its own count. The pins collected here are killed in mount_tree_unlock.
void mountpoint_detach_all(dentry *d)
{
	mount_tree_lock();
	mountpoint_rec *mp = mountpoint_find(d);
	if (!IS_ERR_OR_NULL(mp)) {
		mount_seq++;
		mount_event++;
		while (!hlist_empty(&mp->m_list)) {
			mnt_cache *m = container_of(mp->m_list.first, &mnt_cache::mnt_mp_list);
			if (m->mnt.mnt_flags & mntf_umount) {
				// Unmounted already and left connected: cut it loose.
				hlist_add_head(&m->mnt_umount.s_list, &unmounted_pins);
				m->mnt_ex_mountpoint = m->mnt_mountpoint;
				mount_unhash(m);
			} else {
				mount_tree_umount(m, umount_connected);
			}
		}
		mount_seq++;
		mountpoint_put(mp);
	}
	mount_tree_unlock();
}

// --- Tree links -------------------------------------------------------

mnt_cache *mount_tree_next(mnt_cache *p, mnt_cache *root)
{
	list_link *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return container_of(next, &mnt_cache::mnt_child);
}

// Takes a count on the mountpoint, one on the parent and one on the covered dentry. The child
// cannot be found by lookup until it is hashed as well.
void mount_set_mountpoint(mnt_cache *parent, mountpoint_rec *mp, mnt_cache *child)
{
	mp->m_count++;
	parent->mnt_count++;
	child->mnt_mountpoint = dget(mp->m_dentry);
	child->mnt_parent = parent;
	child->mnt_mp = mp;
	hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

void mount_hash_and_link(mnt_cache *child, mnt_cache *parent)
{
	hlist_add_head(&child->mnt_hash, m_hash(&parent->mnt, child->mnt_mountpoint));
	list_add_tail(&child->mnt_child, &parent->mnt_mounts);
}

void mount_attach(mnt_cache *child, mnt_cache *parent, mountpoint_rec *mp)
{
	mount_set_mountpoint(parent, mp, child);
	mount_hash_and_link(child, parent);
}

// Placing the child right behind shadows keeps matching entries adjacent, as mount_hash_find_last
// requires, and leaves shadows first for mount_hash_find.
void mount_hash_after(mnt_cache *child, mnt_cache *parent, mnt_cache *shadows)
{
	if (shadows) {
		hlist_add_behind(&child->mnt_hash, &shadows->mnt_hash);
		list_add(&child->mnt_child, &shadows->mnt_child);
	} else {
		mount_hash_and_link(child, parent);
	}
}

void mount_commit(mnt_cache *m, mnt_cache *shadows)
{
	mnt_cache *parent = m->mnt_parent;
	mount_namespace *ns = parent->mnt_ns;
	// m and the mounts gathered on its namespace link join the namespace.
	list_link head;
	// The local head is inserted into m's ring just before m, so walking from it visits m first
	// and then the rest. The splice moves them all to the end of the namespace's list in that
	// order.
	list_add_tail(&head, &m->mnt_list);
	list_link *pos;
	list_for_each(pos, &head)
		container_of(pos, &mnt_cache::mnt_list)->mnt_ns = ns;
	list_splice(&head, ns->list.prev);
	if (shadows)
		hlist_add_behind(&m->mnt_hash, &shadows->mnt_hash);
	else
		hlist_add_head(&m->mnt_hash, m_hash(&parent->mnt, m->mnt_mountpoint));
	list_add_tail(&m->mnt_child, &parent->mnt_mounts);
	mnt_namespace_touch(ns);
}

// Saves the parent and covered dentry before mount_unhash overwrites them. The references taken in
// mount_set_mountpoint pass to old, and the caller releases them.
void mount_detach(mnt_cache *m, vfs_path *old)
{
	old->dentry = m->mnt_mountpoint;
	old->mnt = &m->mnt_parent->mnt;
	mount_unhash(m);
}

// --- Read-only switches of one mount ------------------------------------

int mount_make_readonly(mnt_cache *m)
{
	int err = 0;
	mount_seq++;
	m->mnt.mnt_flags |= mntf_write_hold;
	barrier();
	if (m->mnt_writers > 0)
		err = -EBUSY;
	else
		m->mnt.mnt_flags |= mntf_readonly;
	barrier();
	m->mnt.mnt_flags &= ~mntf_write_hold;
	mount_seq++;
	return err;
}

void mount_clear_readonly(mnt_cache *m)
{
	mount_seq++;
	m->mnt.mnt_flags &= ~mntf_readonly;
	mount_seq++;
}

// --- Internal mounts ------------------------------------------------

vfs_mount *vfs_kern_mount(fs_type_entry *type, int flags, const char *name, void *data)
{
	if (!type)
		return ERR_PTR<vfs_mount>(-ENODEV);
	mnt_cache *m = mount_alloc(name);
	if (!m)
		return ERR_PTR<vfs_mount>(-ENOMEM);
	if (flags & MS_KERNMOUNT)
		m->mnt.mnt_flags = mntf_internal;
	dentry *root = super_mount_with_type(type, flags, name, data);
	if (IS_ERR(root)) {
		mnt_free_id(m);
		kfree_const(m->mnt_devname);
		kmem_cache_free(mnt_cachep, m);
		return ERR_PTR<vfs_mount>(PTR_ERR(root));
	}
	m->mnt.mnt_root = root;
	m->mnt.mnt_sb = root->sb;
	m->mnt_mountpoint = root;
	m->mnt_parent = m;
	mount_seq++;
	list_add_tail(&m->mnt_instance, &root->sb->s_mounts);
	mount_seq++;
	return &m->mnt;
}

vfs_mount *kern_mount_data(fs_type_entry *type, void *data)
{
	vfs_mount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	return mnt;
}

// mnt_ns is cleared first because mount_put returns early while it is set. The wait lets readers
// that saw the old value finish before the final put tears the mount down.
void kern_unmount(vfs_mount *mnt)
{
	if (IS_ERR_OR_NULL(mnt))
		return;
	real_mount(mnt)->mnt_ns = nullptr;
	synchronize_sched();
	mntput(mnt);
}

// --- The root file system --------------------------------------------

// The in-memory root: a ramfs instance, mounted once.
namespace {

bool rootfs_mounted;

dentry *rootfs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	if (rootfs_mounted)
		return ERR_PTR<dentry>(-ENODEV);
	// Set before the attempt, so a second call is refused with -ENODEV whatever the first one
	// returned.
	rootfs_mounted = true;
	return mount_nodev(type, flags | MS_NOUSER, data, ramfs_setup_super);
}

fs_type_entry rootfs_fs_type = {
	.name = "rootfs",
	.fs_flags = 0,
	.mount = rootfs_mount,
	.kill_sb = ramfs_sb_kill,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

}  // namespace

int rootfs_register()
{
	int err = register_filesystem(&rootfs_fs_type);
	if (err)
		return err;
	err = ramfs_init_register();
	if (err)
		unregister_filesystem(&rootfs_fs_type);
	return err;
}

// --- Boot -----------------------------------------------------------

int mount_hash_entries_option(char *value)
{
	if (!value)
		return 0;
	mhash_entries = simple_strtoul(value, nullptr, 0);
	return 1;
}
boot_setup("mhash_entries=", mount_hash_entries_option);

int mountpoint_hash_entries_option(char *value)
{
	if (!value)
		return 0;
	mphash_entries = simple_strtoul(value, nullptr, 0);
	return 1;
}
boot_setup("mphash_entries=", mountpoint_hash_entries_option);

namespace {

// Builds the first namespace around the rootfs mount and makes its root the current task's root
// and working directory. Nothing can run without it, so each failure panics.
void init_mount_tree()
{
	fs_type_entry *type = get_fs_type("rootfs");
	if (!type)
		panic("Can't find rootfs type");
	vfs_mount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
	fs_type_put(type);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	mount_namespace *ns = mnt_namespace_create(mnt);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	init_mount_ns = ns;
	init_nsproxy.mnt_ns = ns;
	// The extra count is for the pointer held by init_nsproxy.
	atomic_inc(&ns->count);
	mnt->mnt_flags |= mntf_locked;
	vfs_path root = {mnt, mnt->mnt_root};
	fs_cwd_set(get_current()->fs, &root);
	fs_root_set(get_current()->fs, &root);
}

}  // namespace

kobject *fs_kobj;

// The order matters: the lock, the record cache and both tables must exist before the first mount
// is made, and sysfs and rootfs are set up before init_mount_tree mounts the root. Failures of
// sysfs or the kobject are only logged.
void mount_boot_init()
{
	init_rwsem(&mount_tree_rwsem);
	INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput_fn);
	mnt_cachep = kmem_cache_create("mnt_cache", sizeof(mnt_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	mount_hashtable = static_cast<hash_list_head *>(boot_hash_table_alloc(
		"Mount-cache", sizeof(hash_list_head), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0));
	mountpoint_hashtable = static_cast<hash_list_head *>(boot_hash_table_alloc(
		"Mountpoint-cache", sizeof(hash_list_head), mphash_entries, 19, 0, &mp_hash_shift, &mp_hash_mask,
		0, 0));
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
	// The mask is the highest index, not the size, so the loop includes it: a mask of 255 means
	// 256 buckets.
	for (unsigned int i = 0; i <= m_hash_mask; i++)
		mount_hashtable[i].first = nullptr;
	for (unsigned int i = 0; i <= mp_hash_mask; i++)
		mountpoint_hashtable[i].first = nullptr;
	kernfs_cache_init();
	int err = sysfs_init_root_and_fs();
	if (err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
	rootfs_register();
	init_mount_tree();
}

}  // namespace quarn

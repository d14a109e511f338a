// Mount propagation: peer groups (a ring through the peer links, one
// group id), masters and slaves (a slave hangs in one master peer's
// slaves list; the peers of a slave group lie next to each other there),
// the change of a mount's propagation type, the walks over everything a
// mount propagates to, the copies made when a tree is grafted under a
// shared mount, and the busy check and unmounting of those copies.
//
// Everything here runs with the tree lock held for writing (the busy
// check and the dominating group also under the reader side). A mount
// not yet in a namespace is new: it is no source of propagation, so the
// copies one operation makes do not propagate again.
#include "err.h"
#include "errno.h"
#include "internal.h"

namespace quarn {

namespace {

mnt_cache *first_slave(const mnt_cache *m) { return container_of(m->mnt_slave_list.next, &mnt_cache::mnt_slave); }
mnt_cache *next_slave(const mnt_cache *m) { return container_of(m->mnt_slave.next, &mnt_cache::mnt_slave); }
bool last_slave(const mnt_cache *m) { return m->mnt_slave.next == &m->mnt_master->mnt_slave_list; }
bool peers(const mnt_cache *a, const mnt_cache *b) { return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id; }
bool has_slaves(const mnt_cache *m) { return !mount_is_new(m) && !list_empty(&m->mnt_slave_list); }

void set_shared(mnt_cache *m)
{
	m->mnt.mnt_flags &= ~mntf_unbindable;
	m->mnt.mnt_flags |= mntf_shared;
}

// Leaves the peer group and becomes a slave of a former peer (one with
// the same root if there is one), or stays with the master it had; its
// own slaves follow it.
void make_slave(mnt_cache *m)
{
	mnt_cache *peer = m;
	while ((peer = mount_next_peer(peer)) != m && peer->mnt.mnt_root != m->mnt.mnt_root)
		;
	if (peer == m) {
		peer = mount_next_peer(m);
		if (peer == m)
			peer = nullptr;
	}
	if (m->mnt_group_id && mount_is_shared(m) && list_empty(&m->mnt_share))
		mount_group_id_release(m);
	list_del_init(&m->mnt_share);
	m->mnt_group_id = 0;

	mnt_cache *master = peer ? peer : m->mnt_master;
	if (master) {
		list_link *pos;
		list_for_each(pos, &m->mnt_slave_list)
			container_of(pos, &mnt_cache::mnt_slave)->mnt_master = master;
		list_move(&m->mnt_slave, &master->mnt_slave_list);
		list_splice(&m->mnt_slave_list, master->mnt_slave_list.prev);
		INIT_LIST_HEAD(&m->mnt_slave_list);
	} else {
		while (!list_empty(&m->mnt_slave_list)) {
			mnt_cache *s = first_slave(m);
			list_del_init(&s->mnt_slave);
			s->mnt_master = nullptr;
		}
	}
	m->mnt_master = master;
	m->mnt.mnt_flags &= ~mntf_shared;
}

}  // namespace

void propagation_change_type(mnt_cache *m, int type)
{
	if (type == static_cast<int>(MS_SHARED)) {
		set_shared(m);
		return;
	}
	make_slave(m);
	if (type != static_cast<int>(MS_SLAVE)) {
		list_del_init(&m->mnt_slave);
		m->mnt_master = nullptr;
		if (type == static_cast<int>(MS_UNBINDABLE))
			m->mnt.mnt_flags |= mntf_unbindable;
		else
			m->mnt.mnt_flags &= ~mntf_unbindable;
	}
}

mnt_cache *propagation_walk_next(mnt_cache *m, mnt_cache *origin)
{
	if (has_slaves(m))
		return first_slave(m);
	for (;;) {
		mnt_cache *master = m->mnt_master;
		if (master == origin->mnt_master) {
			mnt_cache *next = mount_next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (!last_slave(m))
			return next_slave(m);
		m = master;
	}
}

mnt_cache *propagation_next_group(mnt_cache *m, mnt_cache *origin)
{
	for (;;) {
		for (;;) {
			if (has_slaves(m))
				return first_slave(m);
			mnt_cache *next = mount_next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		// m is the last peer of its group in its master's slaves list.
		for (;;) {
			mnt_cache *master = m->mnt_master;
			if (!last_slave(m))
				return next_slave(m);
			m = mount_next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

// --- Copies for the peers and slaves of a destination -----------------

namespace {

// One copying operation's working state (the tree lock serialises them).
struct copy_state {
	mnt_cache *last_dest;
	mnt_cache *last_source;
	mnt_cache *dest_master;
	mountpoint_rec *mp;
	hash_list_head *list;
} copy;

int propagation_copy_one(mnt_cache *m)
{
	// Copies made by this operation, and targets whose root does not
	// cover the mountpoint (a bind of a subdirectory elsewhere), get none.
	if (mount_is_new(m))
		return 0;
	if (!dentry_is_below(copy.mp->m_dentry, m->mnt.mnt_root))
		return 0;
	int type;
	if (peers(m, copy.last_dest)) {
		type = clone_make_shared;
	} else {
		mnt_cache *n, *p;
		for (n = m;; n = p) {
			p = n->mnt_master;
			// Every slave's chain of masters meets the destination's.
			if (!p && copy.dest_master)
				return 0;
			if (p == copy.dest_master || mount_is_marked(p)) {
				while (copy.last_dest->mnt_master != p) {
					copy.last_source = copy.last_source->mnt_master;
					copy.last_dest = copy.last_source->mnt_parent;
				}
				if (!peers(n, copy.last_dest)) {
					copy.last_source = copy.last_source->mnt_master;
					copy.last_dest = copy.last_source->mnt_parent;
				}
				break;
			}
		}
		type = clone_slave;
		// The first member of a slave peer group starts its own group.
		if (mount_is_shared(m))
			type |= clone_make_shared;
	}
	mnt_cache *child = mount_tree_copy(copy.last_source, copy.last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return static_cast<int>(PTR_ERR(child));
	child->mnt.mnt_flags &= ~mntf_locked;
	mount_set_mountpoint(m, copy.mp, child);
	copy.last_dest = m;
	copy.last_source = child;
	if (m->mnt_master && m->mnt_master != copy.dest_master) {
		mount_seq++;
		m->mnt_master->mnt.mnt_flags |= mntf_marked;
		mount_seq++;
	}
	hlist_add_head(&child->mnt_hash, copy.list);
	return 0;
}

}  // namespace

int propagation_copy_tree(mnt_cache *dest, mountpoint_rec *mp, mnt_cache *source, hash_list_head *list)
{
	copy.last_dest = dest;
	copy.last_source = source;
	copy.mp = mp;
	copy.list = list;
	copy.dest_master = dest->mnt_master;

	int ret = 0;
	// Every peer of the destination but itself.
	for (mnt_cache *n = mount_next_peer(dest); n != dest; n = mount_next_peer(n)) {
		ret = propagation_copy_one(n);
		if (ret)
			goto out;
	}
	// Every slave group, each member once around its peer ring.
	for (mnt_cache *m = propagation_next_group(dest, dest); m; m = propagation_next_group(m, dest)) {
		mnt_cache *n = m;
		do {
			ret = propagation_copy_one(n);
			if (ret)
				goto out;
			n = mount_next_peer(n);
		} while (n != m);
	}
out:
	mount_seq++;
	hash_list_node *pos;
	hlist_for_each(pos, list) {
		mnt_cache *parent = container_of(pos, &mnt_cache::mnt_hash)->mnt_parent;
		if (parent->mnt_master && parent->mnt_master != dest->mnt_master)
			parent->mnt_master->mnt.mnt_flags &= ~mntf_marked;
	}
	mount_seq++;
	return ret;
}

// --- Busy checks and unmounting of copies ------------------------------

int propagation_mount_busy(mnt_cache *m, int refcnt)
{
	mnt_cache *parent = m->mnt_parent;
	if (m == parent)
		return m->mnt_count > refcnt;
	if (!list_empty(&m->mnt_mounts) || m->mnt_count > refcnt)
		return 1;
	for (mnt_cache *p = propagation_walk_next(parent, parent); p; p = propagation_walk_next(p, parent)) {
		mnt_cache *child = mount_hash_find_last(&p->mnt, m->mnt_mountpoint);
		// Only its parent's reference may be left on a copy.
		if (child && list_empty(&child->mnt_mounts) && child->mnt_count > 1)
			return 1;
	}
	return 0;
}

void propagation_unlock_copies(mnt_cache *m)
{
	mnt_cache *parent = m->mnt_parent;
	if (m == parent)
		return;
	for (mnt_cache *p = propagation_walk_next(parent, parent); p; p = propagation_walk_next(p, parent)) {
		mnt_cache *child = mount_hash_find_last(&p->mnt, m->mnt_mountpoint);
		if (child)
			child->mnt.mnt_flags &= ~mntf_locked;
	}
}

int propagation_umount_copies(list_link *list)
{
	list_link *pos;
	// Mark the copies that may go: those not locked, and those under a
	// copy that goes itself.
	for (pos = list->prev; pos != list; pos = pos->prev) {
		mnt_cache *m = container_of(pos, &mnt_cache::mnt_list);
		mnt_cache *parent = m->mnt_parent;
		if (parent == m)
			continue;
		for (mnt_cache *p = propagation_walk_next(parent, parent); p; p = propagation_walk_next(p, parent)) {
			mnt_cache *child = mount_hash_find_last(&p->mnt, m->mnt_mountpoint);
			if (child && (!(child->mnt.mnt_flags & mntf_locked) || mount_is_marked(p)))
				child->mnt.mnt_flags |= mntf_marked;
		}
	}
	// Unmount the marked ones that have no mounts of their own: they join
	// the list just before their original, which the walk has passed.
	list_for_each(pos, list) {
		mnt_cache *m = container_of(pos, &mnt_cache::mnt_list);
		mnt_cache *parent = m->mnt_parent;
		if (parent == m)
			continue;
		for (mnt_cache *p = propagation_walk_next(parent, parent); p; p = propagation_walk_next(p, parent)) {
			mnt_cache *child = mount_hash_find_last(&p->mnt, m->mnt_mountpoint);
			if (!child || !mount_is_marked(child))
				continue;
			child->mnt.mnt_flags &= ~mntf_marked;
			if (list_empty(&child->mnt_mounts)) {
				list_del_init(&child->mnt_child);
				child->mnt.mnt_flags |= mntf_umount;
				list_move_tail(&child->mnt_list, &m->mnt_list);
			}
		}
	}
	return 0;
}

// --- The group mountinfo names as propagate_from ----------------------

int propagation_dominating_group(mnt_cache *m, const vfs_path *root)
{
	for (mnt_cache *master = m->mnt_master; master; master = master->mnt_master) {
		mnt_cache *d = master;
		do {
			if (d->mnt_ns == m->mnt_ns && mount_path_reachable(d, d->mnt.mnt_root, root))
				return d->mnt_group_id;
			d = mount_next_peer(d);
		} while (d != master);
	}
	return 0;
}

}  // namespace quarn

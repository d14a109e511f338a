// The directory-entry cache: the name hash, the global hash table, entry
// allocation and inode attachment, the lookups, reference counting with
// the keep-or-kill decision of the last put, the per-superblock LRU of
// idle entries and the boot set-up of the cache.
//
// One processor without kernel preemption: the entry and bucket locks
// reduce to nothing, but code that sleeps in between re-checks.
#include "err.h"
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "mmzone.h"
#include "printk.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "kstrtox.h"
#include "vsprintf.h"

namespace quarn {

// Caches name lookups as a tree of dentry records that are also chained by parent and name hash.
// d_alloc makes a record that pins its parent, dentry_attach_inode gives it an inode or marks it a
// miss, and d_rehash lets d_lookup find it. At the last dput a hashed entry normally stays, idle
// at count 0 on its superblock's LRU; otherwise dentry_destroy takes it apart and its hold on the
// parent is dropped in turn. Pruning, invalidation and unmount collect idle entries for
// dcache_dispose_list. Moves keep rename_seq odd meanwhile, so lookups and tree walks can notice
// them.
hash_list_head *dentry_hashtable;
unsigned int d_hash_shift;
namespace {
// Highest valid bucket index, not the bucket count; the boot loop that clears the table therefore
// runs up to and including it.
unsigned int d_hash_mask;
kmem_cache *dentry_cache;
unsigned long dhash_entries;
int nr_dentry;
// Counts entries flagged DENTRY_ON_LRU, including those already moved to a dispose list. Whoever
// clears that flag must lower this count in the same step.
int nr_dentry_unused;

// An external name: its use count shares storage with the grace-period
// record; the text follows.
struct external_name {
	union {
		atomic_t count;
		rcu_head head;
	} u;
	char name[1];
};

// Steps back from the text to its header, so it is valid only when dname_external holds; for an
// inline name it would compute an address inside the dentry itself.
external_name *external_name_of(const dentry *d)
{
	return container_of(const_cast<char(*)[1]>(reinterpret_cast<const char(*)[1]>(d->name)),
			    &external_name::name);
}

bool dname_external(const dentry *d) { return d->name != d->inline_name; }

hash_list_head *d_hash(const dentry *parent, u32 hash)
{
	// The parent's address is mixed in so that equal names in different directories spread over
	// different chains. The multiplication pushes the entropy into the high bits, which is why the
	// index comes from the top: with d_hash_shift 10, h >> 22 gives 0 to 1023. A shift of 0 would
	// make this a 32-bit shift, which C++ leaves undefined.
	u32 h = (hash + static_cast<u32>(reinterpret_cast<uintptr_t>(parent) / 16)) * 0x9E370001u;
	return dentry_hashtable + (h >> (32 - d_hash_shift));
}

}  // namespace

// Even when no move is running, odd during one. Code must not sleep while it is odd: with no
// preemption, a d_lookup miss would spin on the odd value and the mover would not get to finish.
u32 rename_seq;
unsigned long dentry_stat[6] = {0, 0, 45, 0, 0, 0};

u32 full_name_hash(const char *name, unsigned int len)
{
	// Bytes go in as unsigned, so the result does not depend on whether char is signed: 0xE9
	// counts as 233, not -23. An empty name hashes to 0.
	u32 h = 0;
	for (unsigned int i = 0; i < len; i++)
		h = partial_name_hash(static_cast<u8>(name[i]), h);
	return h;
}

int dcache_count_total() { return nr_dentry < 0 ? 0 : nr_dentry; }
int dcache_count_idle() { return nr_dentry_unused < 0 ? 0 : nr_dentry_unused; }

int dcache_stat_sysctl_read(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			    loff_t *ppos)
{
	// The two live counts are copied in just before the generic handler formats the array; the
	// other slots keep what they held.
	dentry_stat[0] = dcache_count_total();
	dentry_stat[1] = dcache_count_idle();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// --- Allocation -------------------------------------------------------

void d_set_d_op(dentry *d, const dentry_ops *ops)
{
	// The flag bits mirror which callbacks exist, so hot paths test d->flags instead of chasing
	// ops. They are computed here once, so a callback added to the table later goes unnoticed.
	// inode_put and release have no bit and are looked up through ops when an entry dies.
	d->ops = ops;
	d->flags &= ~(DENTRY_OP_HASH | DENTRY_OP_COMPARE | DENTRY_OP_REVALIDATE | DENTRY_OP_DELETE |
		      DENTRY_OP_PRUNE | DENTRY_OP_WEAK_REVALIDATE | DENTRY_OP_SELECT_INODE);
	if (!ops)
		return;
	if (ops->hash)
		d->flags |= DENTRY_OP_HASH;
	if (ops->name_compare)
		d->flags |= DENTRY_OP_COMPARE;
	if (ops->revalidate)
		d->flags |= DENTRY_OP_REVALIDATE;
	if (ops->revalidate_weak)
		d->flags |= DENTRY_OP_WEAK_REVALIDATE;
	if (ops->delete_when_unused)
		d->flags |= DENTRY_OP_DELETE;
	if (ops->prune)
		d->flags |= DENTRY_OP_PRUNE;
	if (ops->select_inode)
		d->flags |= DENTRY_OP_SELECT_INODE;
}

namespace {

dentry *dentry_alloc_in_sb(super_block *sb, const name_record *name)
{
	dentry *d = static_cast<dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
	if (!d)
		return nullptr;
	d->inline_name[DNAME_INLINE_LEN - 1] = 0;
	char *text;
	// The closing NUL needs a byte too, so a name of DNAME_INLINE_LEN - 1 characters is the
	// longest that stays inline.
	if (name->len >= DNAME_INLINE_LEN) {
		auto *ext = static_cast<external_name *>(kmalloc(9 + name->len, GFP_KERNEL));
		if (!ext) {
			kmem_cache_free(dentry_cache, d);
			return nullptr;
		}
		// This one use belongs to the new entry; copy_name adds more when a move makes two entries
		// share the text.
		atomic_set(&ext->u.count, 1);
		text = ext->name;
	} else {
		text = d->inline_name;
	}
	d->name_len = name->len;
	d->name_hash = name->hash;
	memcpy(text, name->name, name->len);
	text[name->len] = 0;
	// The text is complete before d->name points at it, so a reader following the pointer cannot
	// meet a half-written name.
	barrier();
	d->name = text;
	d->count = 1;
	d->flags = 0;
	d->seq = 0;
	d->inode = nullptr;
	// Being its own parent is what IS_ROOT tests. d_alloc overwrites this; for a root or pseudo
	// entry it stays, and no parent reference is held.
	d->parent = d;
	d->sb = sb;
	d->ops = nullptr;
	d->fsdata = nullptr;
	d->time = 0;
	INIT_HLIST_NODE(&d->hash_link);
	INIT_LIST_HEAD(&d->lru);
	INIT_LIST_HEAD(&d->children);
	INIT_LIST_HEAD(&d->child);
	INIT_HLIST_NODE(&d->alias);
	d_set_d_op(d, sb->s_d_op);
	nr_dentry++;
	return d;
}

void dentry_free_rcu(rcu_head *head)
{
	// The alias link doubles as the grace-period record, which works because an entry has left its
	// inode's alias list before it is freed.
	dentry *d = container_of(reinterpret_cast<hash_list_node *>(head), &dentry::alias);
	if (dname_external(d))
		kfree(external_name_of(d));
	kmem_cache_free(dentry_cache, d);
}

void dentry_free_record(dentry *d)
{
	if (dname_external(d)) {
		external_name *ext = external_name_of(d);
		// With the last use gone, text and entry wait for the same grace period. d->name stays
		// external on purpose: that is how dentry_free_rcu knows to free the text as well.
		if (atomic_dec_and_test(&ext->u.count)) {
			call_rcu(reinterpret_cast<rcu_head *>(&d->alias), dentry_free_rcu);
			return;
		}
		d->name = d->inline_name;  // the shared name stays with its other owner
	}
	// An entry that was never hashed cannot be seen by a lockless lookup, so its memory can go
	// back at once.
	if (!(d->flags & DENTRY_RCU_VISIBLE))
		kmem_cache_free(dentry_cache, d);
	else
		call_rcu(reinterpret_cast<rcu_head *>(&d->alias), dentry_free_rcu);
}

u32 dentry_type_for_inode(inode_cache *inode)
{
	if (!inode)
		return DENTRY_TYPE_MISS;
	u32 type;
	if (S_ISDIR(inode->mode)) {
		type = DENTRY_TYPE_DIR;
		// The answer is cached in opflags, so later entries for this inode skip the ops table. A
		// directory without lookup is not cached and gets checked again each time.
		if (!(inode->opflags & INODE_OPF_HAS_LOOKUP)) {
			if (inode->ops->lookup)
				inode->opflags |= INODE_OPF_HAS_LOOKUP;
			else
				type = DENTRY_TYPE_AUTODIR;
		}
	} else if (!(inode->opflags & INODE_OPF_NO_FOLLOW) && inode->ops->follow_link) {
		type = DENTRY_TYPE_SYMLINK;
	} else {
		if (!inode->ops->follow_link)
			inode->opflags |= INODE_OPF_NO_FOLLOW;
		type = S_ISREG(inode->mode) ? DENTRY_TYPE_REG : DENTRY_TYPE_SPECIAL;
	}
	if (inode->flags & IFLAG_AUTOMOUNT)
		type |= DENTRY_NEED_AUTOMOUNT;
	return type;
}

// Bit 0x8000000 of a directory's notification mask asks for events on
// children; 0x303ff are the child events.
void dentry_update_parent_watched(dentry *d)
{
	inode_cache *pi = d->parent ? d->parent->inode : nullptr;
	if (pi && (pi->fsnotify_mask & 0x8000000) && (pi->fsnotify_mask & 0x303ff))
		d->flags |= DENTRY_PARENT_WATCHED;
	else
		d->flags &= ~DENTRY_PARENT_WATCHED;
}

// Takes over the caller's reference on inode; dentry_destroy or d_delete gives it back later. A
// null inode makes the entry a cached miss.
void dentry_attach_inode(dentry *d, inode_cache *inode)
{
	u32 type = dentry_type_for_inode(inode);
	if (inode)
		hlist_add_head(&d->alias, &inode->aliases);
	// The sequence is odd while inode and type disagree. A lockless reader that sees an odd or
	// changed value must discard what it read; the barriers keep the stores inside that window.
	d->seq++;
	barrier();
	d->inode = inode;
	d->flags = (d->flags & ~(DENTRY_TYPE_MASK | DENTRY_FALLTHRU | DENTRY_NEED_AUTOMOUNT)) | type;
	barrier();
	d->seq++;
	dentry_update_parent_watched(d);
}

}  // namespace

dentry *d_alloc(dentry *parent, const name_record *name)
{
	dentry *d = dentry_alloc_in_sb(parent->sb, name);
	if (!d)
		return nullptr;
	// Each child holds one reference on its parent, so a directory with cached children cannot
	// fall to count 0. The killers of the child pass this reference on to be dropped.
	dget(parent);
	d->parent = parent;
	list_add(&d->child, &parent->children);
	return d;
}

dentry *d_alloc_name(dentry *parent, const char *name)
{
	name_record q = {0, static_cast<u32>(strlen(name)), name};
	// Uses the plain hash without consulting the parent's hash callback, so it suits directories
	// that do not install one.
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}

dentry *d_alloc_pseudo(super_block *sb, const name_record *name)
{
	return dentry_alloc_in_sb(sb, name);
}

dentry *d_make_root(inode_cache *root_inode)
{
	if (!root_inode)
		return nullptr;
	static const name_record slash = {0, 1, "/"};
	dentry *d = dentry_alloc_in_sb(root_inode->sb, &slash);
	if (!d) {
		// The inode reference is consumed on failure as well, so callers must not iput after a
		// null return.
		iput(root_inode);
		return nullptr;
	}
	d_instantiate(d, root_inode);
	return d;
}

void d_set_fallthru(dentry *d) { d->flags |= DENTRY_FALLTHRU; }

void d_instantiate(dentry *d, inode_cache *inode) { dentry_attach_inode(d, inode); }

int d_instantiate_no_diralias(dentry *d, inode_cache *inode)
{
	// A directory may have only one entry in the tree. The inode reference is dropped on refusal,
	// as it is consumed on success.
	if (S_ISDIR(inode->mode) && !hlist_empty(&inode->aliases)) {
		iput(inode);
		return -EBUSY;
	}
	d_instantiate(d, inode);
	return 0;
}

dentry *d_instantiate_unique(dentry *d, inode_cache *inode)
{
	if (!inode)
		return nullptr;
	dentry *alias;
	hlist_for_each_entry(alias, &inode->aliases, alias) {
		if (alias->parent != d->parent || alias->name_hash != d->name_hash ||
		    alias->name_len != d->name_len || memcmp(alias->name, d->name, d->name_len))
			continue;
		// An equal entry already exists: the caller gets it with a reference of its own, d stays
		// without an inode, and the inode reference is dropped because the alias holds one
		// already. A null return means that d itself was used.
		dget(alias);
		iput(inode);
		return alias;
	}
	dentry_attach_inode(d, inode);
	return nullptr;
}

void d_rehash(dentry *d)
{
	// The entry must not be hashed yet, since linking the same node twice would corrupt the chain.
	// The visible flag is not cleared by a later __d_drop, because a reader may still be standing
	// on the entry.
	hlist_add_head(&d->hash_link, d_hash(d->parent, d->name_hash));
	d->flags |= DENTRY_RCU_VISIBLE;
}

void __d_drop(dentry *d)
{
	if (d_unhashed(d))
		return;
	__hlist_del(&d->hash_link);
	// A null pprev marks the entry as unhashed and makes a second drop harmless; next is left
	// alone so that a reader standing here can walk on. Adding 2 to seq invalidates such readers
	// while keeping its parity, which matters inside dentry_move_core, where seq is odd.
	d->hash_link.pprev = nullptr;
	d->seq += 2;
}

void d_drop(dentry *d) { __d_drop(d); }

void dentry_update_name_case(dentry *d, const name_record *name)
{
	d->seq++;
	// Overwrites the text in place, leaving length and hash as they were. The new spelling must
	// therefore have the same length and hash to the same value under the directory's rules.
	memcpy(const_cast<char *>(d->name), name->name, name->len);
	d->seq++;
}

// --- Lookup -------------------------------------------------------------

namespace {

// Names are mostly short: compared in line, the longer ones by memcmp.
bool name_bytes_equal(const char *a, const char *b, u32 len)
{
	if (len > 16)
		return !memcmp(a, b, len);
	for (u32 i = 0; i < len; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

}  // namespace

dentry *dcache_lookup_locked(const dentry *parent, const name_record *name)
{
	hash_list_head *b = d_hash(parent, name->hash);
	dentry *d;
	hlist_for_each_entry(d, b, hash_link) {
		// The cheap hash comparison rejects most neighbours before any name bytes are read.
		if (d->name_hash != name->hash || d->parent != parent || d_unhashed(d))
			continue;
		if (parent->flags & DENTRY_OP_COMPARE) {
			// A nonzero result means the names differ. Length is left to the callback, since names
			// it treats as equal may differ in length.
			if (parent->ops->name_compare(parent, d, d->name_len, d->name, name))
				continue;
		} else if (d->name_len != name->len || !name_bytes_equal(d->name, name->name, name->len)) {
			continue;
		}
		// An idle entry goes from 0 to 1 here but stays on the LRU; dcache_lru_isolate takes it
		// off when it next comes across it.
		d->count++;
		return d;
	}
	return nullptr;
}

dentry *d_lookup(const dentry *parent, const name_record *name)
{
	dentry *d;
	u32 seq;
	do {
		seq = rename_seq;
		// A hit is valid as it stands. A miss may only mean that a move relinked the entry during
		// the search, so it counts only if rename_seq was even and unchanged: 6 before and 8 after
		// means search again.
		d = dcache_lookup_locked(parent, name);
	} while (!d && (seq != rename_seq || (seq & 1)));
	return d;
}

dentry *d_hash_and_lookup(dentry *dir, name_record *name)
{
	name->hash = full_name_hash(name->name, name->len);
	if (dir->flags & DENTRY_OP_HASH) {
		// The callback may replace the default hash just stored in the caller's record, for
		// instance to fold case. It must run before the lookup, which picks the bucket from that
		// value.
		int err = dir->ops->hash(dir, name);
		if (err < 0)
			return ERR_PTR<dentry>(err);
	}
	return d_lookup(dir, name);
}

// --- References ---------------------------------------------------------

dentry *dget_parent(dentry *d)
{
	dentry *p = d->parent;
	p->count++;
	return p;
}

namespace {

void lru_add(dentry *d)
{
	d->flags |= DENTRY_ON_LRU;
	nr_dentry_unused++;
	list_lru_add(&d->sb->s_dentry_lru, &d->lru);
}

void lru_del(dentry *d)
{
	d->flags &= ~DENTRY_ON_LRU;
	nr_dentry_unused--;
	list_lru_del(&d->sb->s_dentry_lru, &d->lru);
}

// Kill sequence: the entry leaves the tree and its inode; the caller
// drops the reference it held on the parent.
void dentry_destroy(dentry *d)
{
	// The dead count and the cleared links keep others from picking the entry up again, which
	// matters because dropping the inode below may sleep.
	d->count = DENTRY_COUNT_DEAD;
	if (d->flags & DENTRY_OP_PRUNE)
		d->ops->prune(d);
	// An entry on a dispose list is linked there through the same lru field, so the LRU code must
	// not unlink it.
	if ((d->flags & DENTRY_ON_LRU) && !(d->flags & DENTRY_ON_SHRINK_LIST))
		lru_del(d);
	__d_drop(d);
	list_del_init(&d->child);
	d->flags |= DENTRY_KILLED;
	inode_cache *inode = d->inode;
	if (inode) {
		d->flags &= ~(DENTRY_TYPE_MASK | DENTRY_FALLTHRU);
		d->inode = nullptr;
		hlist_del_init(&d->alias);
		if (d->ops && d->ops->inode_put)
			d->ops->inode_put(d, inode);
		else
			iput(inode);
	}
	nr_dentry--;
	if (d->ops && d->ops->release)
		d->ops->release(d);
	// The dispose list still points at this record. Freeing is left to dcache_dispose_list, which
	// sees DENTRY_MAY_FREE when it gets there.
	if (d->flags & DENTRY_ON_SHRINK_LIST)
		d->flags |= DENTRY_MAY_FREE;
	else
		dentry_free_record(d);
}

// The parent of an entry about to be killed, or null for a root.
dentry *parent_of_victim(dentry *d) { return IS_ROOT(d) ? nullptr : d->parent; }

}  // namespace

// Drops one reference and, if that kills the entry, goes on to the parent in a loop rather than by
// recursion, so a deep path costs no stack. Null is accepted and ends the loop.
void dput(dentry *d)
{
	while (d) {
		if (d->count > 1) {
			d->count--;
			return;
		}
		// An unhashed entry can no longer be found by name, so keeping it would gain nothing. The
		// delete callback runs while the count is still 1.
		bool kill = d_unhashed(d) || (d->flags & DENTRY_DISCONNECTED) ||
			    ((d->flags & DENTRY_OP_DELETE) && d->ops->delete_when_unused(d));
		if (!kill) {
			// Earns the entry one extra round on the LRU: the first shrinker scan clears the mark
			// and only a later one can evict it.
			d->flags |= DENTRY_REFERENCED;
			if (!(d->flags & DENTRY_ON_LRU))
				lru_add(d);
			d->count = 0;
			return;
		}
		// Must be read first, because dentry_destroy may free d.
		dentry *parent = parent_of_victim(d);
		dentry_destroy(d);
		d = parent;
	}
}

// --- Shrinking ----------------------------------------------------------

namespace {

void dcache_dispose_list(list_link *list)
{
	while (!list_empty(list)) {
		dentry *d = list_last_entry(list, dentry, lru);
		dentry *parent = (IS_ROOT(d) || d->count == DENTRY_COUNT_DEAD) ? nullptr : d->parent;
		list_del_init(&d->lru);
		// Once the shrink-list flag is clear, a dentry_destroy that is still asleep elsewhere will
		// free the record itself.
		d->flags &= ~(DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST);
		nr_dentry_unused--;
		// Looked up again since it was collected. It survives off the LRU, and its next last dput
		// puts it back.
		if (d->count > 0)
			continue;
		// Killed by someone else while listed. DENTRY_MAY_FREE says the killer is finished, so the
		// record is freed here; without it the killer is still running and frees it. Exactly one
		// side does so.
		if (d->flags & DENTRY_KILLED) {
			if (d->flags & DENTRY_MAY_FREE)
				dentry_free_record(d);
			continue;
		}
		dentry_destroy(d);
		while (parent) {
			if (parent->count > 1) {
				parent->count--;
				break;
			}
			// A parent whose last reference was the dead child is destroyed at once instead of
			// going idle as in dput. A count of 0 or dead means there is no reference to drop.
			if (parent->count != 1)
				break;
			dentry *up = parent_of_victim(parent);
			dentry_destroy(parent);
			parent = up;
		}
	}
}

// The shrinker's look at one idle entry: one back in use just leaves the
// LRU, a recently used one gets a second chance, any other moves to the
// dispose list (keeping its place in the idle count until disposal).
lru_status dcache_lru_isolate(list_link *item, list_lru_node *node, list_lru_lock *, void *arg)
{
	auto *batch = static_cast<lru_prune_batch *>(arg);
	dentry *d = container_of(item, &dentry::lru);
	if (d->count) {
		d->flags &= ~DENTRY_ON_LRU;
		nr_dentry_unused--;
		list_lru_isolate(node, item);
		return LRU_REMOVED;
	}
	if (d->flags & DENTRY_REFERENCED) {
		d->flags &= ~DENTRY_REFERENCED;
		return LRU_ROTATE;
	}
	d->flags |= DENTRY_ON_SHRINK_LIST;
	list_lru_isolate_move(node, item, &batch->dispose);
	// Counts entries moved to the dispose list, so one revived before disposal is still included
	// in dcache_prune_sb's result.
	batch->freed++;
	return LRU_REMOVED;
}

lru_status dcache_lru_isolate_all(list_link *item, list_lru_node *node, list_lru_lock *, void *dispose)
{
	// Takes entries regardless of use or recent reference; dcache_dispose_list later spares those
	// with a positive count.
	container_of(item, &dentry::lru)->flags |= DENTRY_ON_SHRINK_LIST;
	list_lru_isolate_move(node, item, static_cast<list_link *>(dispose));
	return LRU_REMOVED;
}

}  // namespace

long dcache_prune_sb(super_block *sb, unsigned long nr_to_scan)
{
	lru_prune_batch batch;
	list_lru_walk(&sb->s_dentry_lru, dcache_lru_isolate, &batch, nr_to_scan);
	dcache_dispose_list(&batch.dispose);
	return batch.freed;
}

void shrink_dcache_sb(super_block *sb)
{
	for (;;) {
		LIST_HEAD(dispose);
		if (!list_lru_walk(&sb->s_dentry_lru, dcache_lru_isolate_all, &dispose, ~0ul))
			return;
		dcache_dispose_list(&dispose);
	}
}

// --- Tree operations ----------------------------------------------------

dentry *d_find_any_alias(inode_cache *inode)
{
	if (hlist_empty(&inode->aliases))
		return nullptr;
	return dget(hlist_entry(inode->aliases.first, dentry, alias));
}

dentry *d_find_alias(inode_cache *inode)
{
	dentry *discon = nullptr, *d;
	hlist_for_each_entry(d, &inode->aliases, alias) {
		// A directory's alias is accepted even when unhashed, while other inodes need a hashed
		// one. A disconnected root is remembered as a last resort, since a connected alias gives a
		// real path.
		if (S_ISDIR(inode->mode) || !d_unhashed(d)) {
			if (IS_ROOT(d) && (d->flags & DENTRY_DISCONNECTED)) {
				discon = d;
				continue;
			}
			return dget(d);
		}
	}
	return dget(discon);
}

void d_prune_aliases(inode_cache *inode)
{
restart:
	dentry *d;
	hlist_for_each_entry(d, &inode->aliases, alias) {
		if (d->count == 0) {
			dentry *parent = parent_of_victim(d);
			dentry_destroy(d);
			dput(parent);
			// Destroying the entry and putting its parent may sleep and change the list, so the
			// cursor is worthless and the scan begins again. The caller needs its own inode
			// reference, because each alias destroyed here gives one up.
			goto restart;
		}
	}
}

namespace {

void dentry_move_core(dentry *d, dentry *target, bool exchange);

}  // namespace

// Returns null when d itself was attached and hashed, or the directory's existing entry, moved to
// d's place, which the caller must use instead of d. Unless inode is an error pointer, its
// reference is consumed on each path.
dentry *d_splice_alias(inode_cache *inode, dentry *d)
{
	if (IS_ERR(inode))
		return ERR_PTR<dentry>(PTR_ERR(inode));
	if (!inode || !S_ISDIR(inode->mode)) {
		dentry_attach_inode(d, inode);
		d_rehash(d);
		return nullptr;
	}
	dentry *alias = d_find_any_alias(inode);
	if (!alias) {
		dentry_attach_inode(d, inode);
		d_rehash(d);
		return nullptr;
	}
	iput(inode);
	rename_seq++;
	// Moving a directory below itself would cut it off from the root as a cycle. Example: if alias
	// is /a and d is /a/b/x, the move would make a its own descendant.
	if (dentry_ancestor_child(alias, d) || alias == d) {
		rename_seq++;
		printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n", d->name,
		       d->sb->s_type->name, d->sb->s_id);
		dput(alias);
		return ERR_PTR<dentry>(-ELOOP);
	}
	if (!IS_ROOT(alias) && alias->parent != d->parent) {
		// Only trylocks are used, since rename_seq is odd here and waiting would leave lookup
		// misses spinning. On failure the sequence is made even again before dput, which may
		// sleep.
		if (!mutex_trylock(&d->sb->s_vfs_rename_mutex)) {
			rename_seq++;
			dput(alias);
			return ERR_PTR<dentry>(-ESTALE);
		}
		inode_cache *pdir = alias->parent->inode;
		if (!mutex_trylock(&pdir->i_mutex)) {
			mutex_unlock(&d->sb->s_vfs_rename_mutex);
			rename_seq++;
			dput(alias);
			return ERR_PTR<dentry>(-ESTALE);
		}
		dentry_move_core(alias, d, false);
		mutex_unlock(&pdir->i_mutex);
		mutex_unlock(&d->sb->s_vfs_rename_mutex);
	} else {
		dentry_move_core(alias, d, false);
	}
	rename_seq++;
	return alias;
}

namespace {

dentry *obtain_alias(inode_cache *inode, bool disconnected)
{
	if (!inode)
		return ERR_PTR<dentry>(-ESTALE);
	if (IS_ERR(inode))
		return ERR_PTR<dentry>(PTR_ERR(inode));
	dentry *d = d_find_any_alias(inode);
	if (d) {
		iput(inode);
		return d;
	}
	static const name_record slash = {0, 1, "/"};
	d = dentry_alloc_in_sb(inode->sb, &slash);
	if (!d) {
		iput(inode);
		return ERR_PTR<dentry>(-ENOMEM);
	}
	if (disconnected)
		d->flags |= DENTRY_DISCONNECTED;
	dentry_attach_inode(d, inode);
	// Linked on s_anon through hash_link, so name lookups do not find it but unmount does. A later
	// move unlinks it from there with the ordinary __d_drop.
	hlist_add_head(&d->hash_link, &inode->sb->s_anon);
	d->flags |= DENTRY_RCU_VISIBLE;
	return d;
}

}  // namespace

dentry *d_obtain_alias(inode_cache *inode) { return obtain_alias(inode, true); }
dentry *d_obtain_root(inode_cache *inode) { return obtain_alias(inode, false); }

void d_tmpfile(dentry *d, inode_cache *inode)
{
	drop_nlink(inode);
	mark_inode_dirty(inode);
	// Writes the inline buffer and leaves the hash stale, so the entry must be using its inline
	// name and must not be hashed.
	d->name_len = static_cast<u32>(snprintf(d->inline_name, DNAME_INLINE_LEN, "#%llu",
						 static_cast<unsigned long long>(inode->ino)));
	d_instantiate(d, inode);
}

void d_delete(dentry *d)
{
	inode_cache *inode = d->inode;
	// With no other user the entry turns into a miss in place and, if hashed, keeps answering
	// lookups. Otherwise the others still need its inode, so it is just unhashed and dies at its
	// last dput.
	if (d->count == 1 && inode) {
		d->flags &= ~(DENTRY_CANT_MOUNT | DENTRY_TYPE_MASK | DENTRY_FALLTHRU);
		d->inode = nullptr;
		hlist_del_init(&d->alias);
		d->seq += 2;
		if (d->ops && d->ops->inode_put)
			d->ops->inode_put(d, inode);
		else
			iput(inode);
		return;
	}
	__d_drop(d);
}

// Visits root and then its descendants, parents before children, climbing back through parent
// pointers instead of recursing. After a concurrent move it starts over once, so enter may see an
// entry twice and must tolerate that. finish runs only after a complete walk, not after a quit or
// a root that was skipped.
void dcache_subtree_walk(dentry *root, void *data, subtree_walk_result (*enter)(void *, dentry *),
			 void (*finish)(void *))
{
	bool retry = true;
	bool locked = false;
again:
	u32 seq = rename_seq;
	dentry *this_parent = root;
	switch (enter(data, this_parent)) {
	case SUBTREE_QUIT:
	case SUBTREE_SKIP:
		goto out;
	case SUBTREE_NORETRY:
		retry = false;
		break;
	case SUBTREE_CONTINUE:
		break;
	}
	{
		list_link *next = this_parent->children.next;
	resume:
		while (next != &this_parent->children) {
			dentry *d = container_of(next, &dentry::child);
			// Advanced before enter runs, so the callback may skip this entry and the loop still
			// moves on.
			next = next->next;
			switch (enter(data, d)) {
			case SUBTREE_QUIT:
				goto out;
			case SUBTREE_NORETRY:
				retry = false;
				break;
			case SUBTREE_SKIP:
				continue;
			case SUBTREE_CONTINUE:
				break;
			}
			if (!list_empty(&d->children)) {
				this_parent = d;
				next = d->children.next;
				goto resume;
			}
		}
		if (this_parent != root) {
			dentry *child = this_parent;
			this_parent = child->parent;
			// If a move happened, child may sit in another directory's list and its next pointer
			// would lead the walk astray, so this is checked before the pointer is followed.
			if (!locked && seq != rename_seq)
				goto rename_retry;
			next = child->child.next;
			while (next != &this_parent->children &&
			       (container_of(next, &dentry::child)->flags & DENTRY_KILLED))
				next = next->next;
			goto resume;
		}
	}
	if (!locked && seq != rename_seq)
		goto rename_retry;
	if (finish)
		finish(data);
out:
	return;
rename_retry:
	// A callback that returned SUBTREE_NORETRY has already collected something; its caller repeats
	// the whole walk anyway.
	if (!retry || locked)
		return;
	locked = true;
	goto again;
}

namespace {

struct idle_collector {
	dentry *start;
	list_link dispose;
	int found;
	dentry *mountpoint;
};

subtree_walk_result dcache_collect_idle(void *data, dentry *d)
{
	auto *c = static_cast<idle_collector *>(data);
	if (c->start == d)
		return SUBTREE_CONTINUE;
	// Already on someone's dispose list. It counts as found so that the caller comes round again
	// instead of taking the tree for empty.
	if (d->flags & DENTRY_ON_SHRINK_LIST) {
		c->found++;
	} else {
		// An entry in use is taken off the LRU for good, while an idle one is counted again below,
		// leaving nr_dentry_unused unchanged.
		if (d->flags & DENTRY_ON_LRU)
			lru_del(d);
		if (!d->count) {
			d->flags |= DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST;
			nr_dentry_unused++;
			list_add_tail(&d->lru, &c->dispose);
			c->found++;
		}
	}
	if (list_empty(&c->dispose))
		return SUBTREE_CONTINUE;
	// Once something is collected, the walk stops early if another task wants the processor; the
	// rest is picked up by the next pass.
	return need_resched() ? SUBTREE_QUIT : SUBTREE_NORETRY;
}

}  // namespace

void shrink_dcache_parent(dentry *parent)
{
	for (;;) {
		idle_collector c;
		c.start = parent;
		INIT_LIST_HEAD(&c.dispose);
		c.found = 0;
		c.mountpoint = nullptr;
		// Repeats until a pass finds nothing idle. Example: under parent, a is held only by its
		// child b, and b is idle. The pass collects b alone; disposing of b takes a from count 1
		// to destruction and lowers parent's count by one.
		dcache_subtree_walk(parent, &c, dcache_collect_idle, nullptr);
		if (!c.found)
			break;
		dcache_dispose_list(&c.dispose);
		cond_resched();
	}
}

namespace {

subtree_walk_result check_mount(void *data, dentry *d)
{
	if (d_mountpoint(d)) {
		*static_cast<int *>(data) = 1;
		return SUBTREE_QUIT;
	}
	return SUBTREE_CONTINUE;
}

subtree_walk_result collect_or_mountpoint(void *data, dentry *d)
{
	auto *c = static_cast<idle_collector *>(data);
	if (c->start != d && d_mountpoint(d)) {
		// The reference keeps the entry alive after the walk, when d_invalidate disposes of
		// entries and detaches the mounts, either of which may sleep.
		c->mountpoint = dget(d);
		return SUBTREE_QUIT;
	}
	return dcache_collect_idle(data, d);
}

void invalidate_finish(void *data)
{
	auto *c = static_cast<idle_collector *>(data);
	// Runs at the end of the same walk that found nothing, with no sleep in between, so no new
	// child or mount can slip in before the entry is unhashed.
	if (!c->found && !c->mountpoint)
		__d_drop(c->start);
}

subtree_walk_result genocide_step(void *data, dentry *d)
{
	if (d == data)
		return SUBTREE_CONTINUE;
	if (d_unhashed(d) || !d->inode)
		return SUBTREE_SKIP;
	// The flag makes the extra reference fall once per entry, even if the walk starts over or is
	// run again.
	if (!(d->flags & DENTRY_GENOCIDE)) {
		d->flags |= DENTRY_GENOCIDE;
		d->count--;
	}
	return SUBTREE_CONTINUE;
}

struct umount_check_data {
	dentry *root;
};

subtree_walk_result umount_check(void *data, dentry *d)
{
	auto *u = static_cast<umount_check_data *>(data);
	if (!list_empty(&d->children))
		return SUBTREE_CONTINUE;
	// The remaining reference on the root is the one dcache_umount_tree is about to drop. Entries
	// with children were passed over above, since the children account for references on them.
	if (d == u->root && d->count == 1)
		return SUBTREE_CONTINUE;
	if (d->count > 0)
		printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", d,
		       d->inode ? d->inode->ino : 0ul, d, d->count, d->sb->s_type->name, d->sb->s_id);
	return SUBTREE_CONTINUE;
}

void dcache_umount_tree(dentry *root)
{
	shrink_dcache_parent(root);
	umount_check_data u = {root};
	dcache_subtree_walk(root, &u, umount_check, nullptr);
	__d_drop(root);
	dput(root);
}

}  // namespace

void d_invalidate(dentry *d)
{
	if (d_unhashed(d))
		return;
	if (!d->inode) {
		__d_drop(d);
		return;
	}
	for (;;) {
		idle_collector c;
		c.start = d;
		INIT_LIST_HEAD(&c.dispose);
		c.found = 0;
		c.mountpoint = nullptr;
		dcache_subtree_walk(d, &c, collect_or_mountpoint, invalidate_finish);
		if (c.found)
			dcache_dispose_list(&c.dispose);
		if (c.mountpoint) {
			// Tested again because disposing of the collected entries may have slept and the mount
			// may be gone.
			if (d_mountpoint(c.mountpoint))
				mountpoint_detach_all(c.mountpoint);
			dput(c.mountpoint);
		}
		if (!c.found && !c.mountpoint)
			break;
		cond_resched();
	}
}

void dentry_unhash(dentry *d)
{
	shrink_dcache_parent(d);
	// A count of 1 means only the caller is left; a higher count leaves the directory hashed.
	if (d->count == 1)
		__d_drop(d);
}

int have_submounts(dentry *parent)
{
	int found = 0;
	dcache_subtree_walk(parent, &found, check_mount, nullptr);
	return found;
}

void d_genocide(dentry *parent) { dcache_subtree_walk(parent, parent, genocide_step, nullptr); }

void dcache_shrink_for_umount(super_block *sb)
{
	dentry *root = sb->s_root;
	sb->s_root = nullptr;
	if (root)
		dcache_umount_tree(root);
	while (!hlist_empty(&sb->s_anon)) {
		dentry *d = hlist_entry(sb->s_anon.first, dentry, hash_link);
		// dcache_umount_tree drops one reference, so one is taken for it here. Its __d_drop also
		// unlinks the entry from s_anon, which is what lets this loop end.
		dcache_umount_tree(dget(d));
	}
}

namespace {

void swap_names(dentry *a, dentry *b)
{
	bool ea = dname_external(a), eb = dname_external(b);
	if (ea && eb) {
		const char *t = a->name;
		a->name = b->name;
		b->name = t;
	} else if (ea) {
		// The inline text is copied before the pointers change hands, and neither name may end up
		// pointing into the other entry's buffer. Use counts stay the same because ownership of
		// the external text merely moves.
		memcpy(a->inline_name, b->inline_name, DNAME_INLINE_LEN);
		b->name = a->name;
		a->name = a->inline_name;
	} else if (eb) {
		memcpy(b->inline_name, a->inline_name, DNAME_INLINE_LEN);
		a->name = b->name;
		b->name = b->inline_name;
	} else {
		char t[DNAME_INLINE_LEN];
		memcpy(t, a->inline_name, DNAME_INLINE_LEN);
		memcpy(a->inline_name, b->inline_name, DNAME_INLINE_LEN);
		memcpy(b->inline_name, t, DNAME_INLINE_LEN);
	}
	u32 h = a->name_hash, l = a->name_len;
	a->name_hash = b->name_hash, a->name_len = b->name_len;
	b->name_hash = h, b->name_len = l;
}

void copy_name(dentry *d, dentry *target)
{
	external_name *old = dname_external(d) ? external_name_of(d) : nullptr;
	if (dname_external(target)) {
		// The new use is counted before the old one is dropped. If both entries already share one
		// text, the count goes 2, 3, 2 and the text survives; the other order could not be relied
		// on in general.
		atomic_inc(&external_name_of(target)->u.count);
		d->name = target->name;
	} else {
		memcpy(d->inline_name, target->name, target->name_len + 1);
		d->name = d->inline_name;
	}
	d->name_len = target->name_len;
	d->name_hash = target->name_hash;
	if (old && atomic_dec_and_test(&old->u.count))
		kfree(old);
}

void dentry_move_core(dentry *d, dentry *target, bool exchange)
{
	if (!d->inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");
	d->seq++;
	target->seq++;
	__d_drop(d);
	// Each entry is hashed under the other's parent and hash while those fields still hold the old
	// values; names and parents are exchanged only afterwards.
	hlist_add_head(&d->hash_link, d_hash(target->parent, target->name_hash));
	d->flags |= DENTRY_RCU_VISIBLE;
	__d_drop(target);
	if (exchange) {
		hlist_add_head(&target->hash_link, d_hash(d->parent, d->name_hash));
		target->flags |= DENTRY_RCU_VISIBLE;
		swap_names(d, target);
	} else {
		copy_name(d, target);
	}
	if (IS_ROOT(d)) {
		// d was a root and held no parent reference, so it takes over target's, and target becomes
		// a root holding none.
		d->parent = target->parent;
		target->parent = target;
		list_del_init(&target->child);
		list_move(&d->child, &d->parent->children);
	} else {
		// The parents are traded, not replaced, so each directory still has one child reference
		// for each entry it holds and no dget or dput is needed, even when target is left
		// unhashed.
		dentry *t = d->parent;
		d->parent = target->parent;
		target->parent = t;
		list_move(&target->child, &target->parent->children);
		list_move(&d->child, &d->parent->children);
		dentry_update_parent_watched(d);
		if (exchange)
			dentry_update_parent_watched(target);
	}
	d->seq++;
	target->seq++;
}

}  // namespace

void d_move(dentry *d, dentry *target)
{
	rename_seq++;
	dentry_move_core(d, target, false);
	rename_seq++;
}

void dentry_exchange(dentry *a, dentry *b)
{
	rename_seq++;
	dentry_move_core(a, b, true);
	rename_seq++;
}

int dentry_set_mounted(dentry *d)
{
	// An unhashed ancestor means the path has been removed, so a mount there could not be reached.
	// The root of the tree is exempt, as it is not found by name.
	for (dentry *p = d; !IS_ROOT(p); p = p->parent)
		if (d_unhashed(p))
			return -ENOENT;
	if (d_unhashed(d) && !IS_ROOT(d))
		return -ENOENT;
	d->flags |= DENTRY_MOUNTED;
	return 0;
}

// Returns the entry directly below ancestor on the way to d: for /a/b/c, with a as ancestor and c
// as d, that is b. Null means d is not strictly below, which includes d being ancestor itself.
dentry *dentry_ancestor_child(dentry *ancestor, dentry *d)
{
	while (!IS_ROOT(d)) {
		if (d->parent == ancestor)
			return d;
		d = d->parent;
	}
	return nullptr;
}

int dentry_is_below(dentry *d, dentry *ancestor)
{
	if (d == ancestor)
		return 1;
	return dentry_ancestor_child(ancestor, d) != nullptr;
}

// --- The walk's cache step --------------------------------------------

dentry *dcache_lookup_or_alloc(dentry *dir, const name_record *name, unsigned int flags,
			       bool *need_lookup)
{
	*need_lookup = false;
	dentry *d = d_lookup(dir, name);
	if (d && (d->flags & DENTRY_OP_REVALIDATE)) {
		// Negative is an error to pass on, 0 means stale, and positive means the entry may be
		// used.
		int err = d->ops->revalidate(d, flags);
		if (err < 0) {
			dput(d);
			return ERR_PTR<dentry>(err);
		}
		if (err == 0) {
			// The stale entry is unhashed where possible before a replacement is allocated, so
			// that later lookups do not hit it again.
			d_invalidate(d);
			dput(d);
			d = nullptr;
		}
	}
	if (d)
		return d;
	// The new entry is neither hashed nor attached; need_lookup tells the caller to ask the
	// filesystem and complete it.
	d = d_alloc(dir, name);
	if (!d)
		return ERR_PTR<dentry>(-ENOMEM);
	*need_lookup = true;
	return d;
}

// --- Boot ---------------------------------------------------------------

int dcache_hash_entries_option(char *value)
{
	if (!value)
		return 0;
	// Base 0 accepts prefixes, so dhash_entries=0x4000 gives 16384. Returning 1 marks the option
	// as consumed.
	dhash_entries = simple_strtoul(value, nullptr, 0);
	return 1;
}

boot_setup("dhash_entries=", dcache_hash_entries_option);

void vfs_init_hash_tables_early()
{
	// Has to run before anything is hashed, and after the boot option is parsed if dhash_entries
	// is to have an effect.
	dentry_hashtable = static_cast<hash_list_head *>(boot_hash_table_alloc(
		"Dentry cache", sizeof(hash_list_head), dhash_entries, 13, HASH_EARLY, &d_hash_shift,
		&d_hash_mask, 0, 0));
	for (unsigned int i = 0; i <= d_hash_mask; i++)
		dentry_hashtable[i].first = nullptr;
	icache_init_hash_early();
	get_current()->fs = &init_fs;
	get_current()->files = &init_files;
}

void dcache_init_slab()
{
	dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8, 0x160000, nullptr);
}

}  // namespace quarn

// The inode cache: allocation and per-use set-up, the global hash that
// file systems look inodes up in, reference counting with eviction on the
// last put, the per-superblock LRU of idle inodes, link counts and the
// default set-up of device, FIFO and socket inodes.
//
// One processor without preemption: every step that may sleep (the
// allocation, waiting on state bit 3) is followed by a fresh search.
#include "block_dev.h"
#include "cdev.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "mmzone.h"
#include "pagemap.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "kstrtox.h"
#include "vsprintf.h"

namespace quarn {

unsigned long inodes_stat[7];

namespace {

hash_list_head *inode_hashtable;
unsigned int i_hash_shift;
unsigned int i_hash_mask;
unsigned long ihash_entries;
kmem_cache *inode_cachep;
int nr_inodes;
int nr_unused;
unsigned int last_ino;
unsigned long iunique_counter;

const inode_ops empty_iops = {};

int inode_open_refused(inode_cache *, filp *) { return -ENXIO; }
const file_ops no_open_fops = {.open = inode_open_refused};

hash_list_head *icache_bucket_of(const super_block *sb, unsigned long hashval)
{
	u32 t = static_cast<u32>(hashval) * static_cast<u32>(reinterpret_cast<uintptr_t>(sb)) ^
		((0x9E370001u + static_cast<u32>(hashval)) / 16);
	t = (t ^ ((t ^ 0x9E370001u) >> i_hash_shift)) & i_hash_mask;
	return inode_hashtable + t;
}

// Waiters for an inode's set-up or eviction (its state bit 3) sleep here;
// unlock_new_inode and eviction wake them all.
DECLARE_WAIT_QUEUE_HEAD(inode_state_wq);

void wait_on_inode_state(inode_cache *inode)
{
	wait_event(inode_state_wq, !(inode->state & ISTATE_NEW));
}

// Sleeps until an inode being freed is gone.
void wait_on_freeing_inode(inode_cache *inode)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&inode_state_wq, &wait, TASK_UNINTERRUPTIBLE);
	if (inode->state & (ISTATE_FREEING | ISTATE_WILL_FREE))
		schedule();
	finish_wait(&inode_state_wq, &wait);
}

void wake_inode_state_waiters()
{
	if (waitqueue_active(&inode_state_wq))
		wake_up_all(&inode_state_wq);
}

}  // namespace

void address_space_init_once(address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC);
	init_rwsem(&mapping->i_mmap_rwsem);
	INIT_LIST_HEAD(&mapping->private_list);
}

void inode_init_once(inode_cache *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->hash_link);
	INIT_LIST_HEAD(&inode->devices);
	INIT_LIST_HEAD(&inode->wb_list);
	INIT_LIST_HEAD(&inode->lru);
	INIT_LIST_HEAD(&inode->sb_list);
	address_space_init_once(&inode->data);
	inode->fsnotify_marks.first = nullptr;
}

namespace {
void inode_cache_ctor(void *obj) { inode_init_once(static_cast<inode_cache *>(obj)); }
}  // namespace

int inode_init_always(super_block *sb, inode_cache *inode)
{
	inode->sb = sb;
	inode->blkbits = sb->s_blocksize_bits;
	inode->flags = 0;
	atomic_set(&inode->count, 1);
	inode->ops = &empty_iops;
	inode->fops = &no_open_fops;
	inode->nlink = 1;
	inode->opflags = 0;
	inode->uid = 0;
	inode->gid = 0;
	atomic_set(&inode->writecount, 0);
	atomic_set(&inode->readcount, 0);
	inode->size = 0;
	inode->blocks = 0;
	inode->bytes = 0;
	inode->generation = 0;
	inode->device_or_pipe = nullptr;
	inode->rdev = 0;
	inode->dirtied_when = 0;
	mutex_init(&inode->i_mutex);
	atomic_set(&inode->dio_count, 0);
	address_space *m = &inode->data;
	m->a_ops = nullptr;
	m->host = inode;
	m->flags = 0x200DA;
	atomic_set(&m->i_mmap_writable, 0);
	m->private_data = nullptr;
	m->writeback_index = 0;
	inode->private_data = nullptr;
	inode->mapping = m;
	inode->aliases.first = nullptr;
	inode->fsnotify_mask = 0;
	inode->flctx = nullptr;
	nr_inodes++;
	return 0;
}

void __destroy_inode(inode_cache *inode)
{
	if (!inode->nlink)
		atomic_dec(&inode->sb->s_remove_count);
	nr_inodes--;
}

void free_inode_nonrcu(inode_cache *inode) { kmem_cache_free(inode_cachep, inode); }

namespace {

void inode_free_rcu(rcu_head *head)
{
	auto *inode = reinterpret_cast<inode_cache *>(reinterpret_cast<char *>(head) -
						      offsetof(inode_cache, aliases));
	kmem_cache_free(inode_cachep, inode);
}

void inode_destroy(inode_cache *inode)
{
	if (inode->flctx)
		locks_context_free(inode);
	__destroy_inode(inode);
	if (inode->sb->s_op->destroy_inode)
		inode->sb->s_op->destroy_inode(inode);
	else
		call_rcu(reinterpret_cast<rcu_head *>(&inode->aliases), inode_free_rcu);
}

}  // namespace

inode_cache *inode_alloc_for_sb(super_block *sb)
{
	inode_cache *inode = sb->s_op->inode_alloc
				     ? sb->s_op->inode_alloc(sb)
				     : static_cast<inode_cache *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
	if (!inode)
		return nullptr;
	if (inode_init_always(sb, inode)) {
		if (sb->s_op->destroy_inode)
			sb->s_op->destroy_inode(inode);
		else
			kmem_cache_free(inode_cachep, inode);
		return nullptr;
	}
	return inode;
}

inode_cache *inode_alloc_unlisted(super_block *sb)
{
	inode_cache *inode = inode_alloc_for_sb(sb);
	if (inode) {
		inode->state = 0;
		INIT_LIST_HEAD(&inode->sb_list);
	}
	return inode;
}

void inode_sb_list_add(inode_cache *inode) { list_add(&inode->sb_list, &inode->sb->s_inodes); }

void super_for_each_cached_inode(super_block *sb, void (*fn)(inode_cache *inode, void *arg), void *arg)
{
	inode_cache *held = nullptr;
	list_link *pos;
	list_for_each(pos, &sb->s_inodes) {
		inode_cache *inode = container_of(pos, &inode_cache::sb_list);
		if ((inode->state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) || !inode->mapping->nrpages)
			continue;
		if (!igrab(inode))
			continue;
		iput(held);
		held = inode;
		fn(inode, arg);
		cond_resched();
	}
	iput(held);
}

inode_cache *new_inode(super_block *sb)
{
	inode_cache *inode = inode_alloc_unlisted(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

void inode_init_owner(inode_cache *inode, const inode_cache *dir, umode_t mode)
{
	inode->uid = current_fsuid();
	if (dir && (dir->mode & S_ISGID)) {
		inode->gid = dir->gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->gid = current_fsgid();
	}
	inode->mode = mode;
}

// The default file operations of device nodes and FIFOs belong to the
// character-device, block-device and pipe code.
extern const file_ops pipe_file_ops;

void init_special_inode(inode_cache *inode, umode_t mode, u32 rdev)
{
	inode->mode = mode;
	if (S_ISCHR(mode)) {
		inode->fops = &chrdev_default_ops;
		inode->rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->fops = &blkdev_file_ops;
		inode->rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->fops = &pipe_file_ops;
	} else if (!S_ISSOCK(mode)) {
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
		       inode->sb->s_id, inode->ino);
	}
}

unsigned int get_next_ino() { return ++last_ino; }

// --- Hash ---------------------------------------------------------------

void __insert_inode_hash(inode_cache *inode, unsigned long hashval)
{
	hlist_add_head(&inode->hash_link, icache_bucket_of(inode->sb, hashval));
}

void __remove_inode_hash(inode_cache *inode)
{
	if (!hlist_unhashed(&inode->hash_link))
		hlist_del_init(&inode->hash_link);
}

namespace {

// A live match gets a reference; one being freed is waited for and the
// bucket searched again.
inode_cache *find_inode(super_block *sb, hash_list_head *head, int (*test)(inode_cache *, void *),
			void *data)
{
repeat:
	inode_cache *inode;
	hlist_for_each_entry(inode, head, hash_link) {
		if (inode->sb != sb || !test(inode, data))
			continue;
		if (inode->state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
			wait_on_freeing_inode(inode);
			goto repeat;
		}
		atomic_inc(&inode->count);
		return inode;
	}
	return nullptr;
}

int test_ino(inode_cache *inode, void *data)
{
	return inode->ino == *static_cast<unsigned long *>(data);
}

int set_ino(inode_cache *inode, void *data)
{
	inode->ino = *static_cast<unsigned long *>(data);
	return 0;
}

}  // namespace

inode_cache *iget5_locked(super_block *sb, unsigned long hashval,
			  int (*test)(inode_cache *, void *), int (*set)(inode_cache *, void *),
			  void *data)
{
	hash_list_head *head = icache_bucket_of(sb, hashval);
	inode_cache *inode = find_inode(sb, head, test, data);
	if (inode) {
		wait_on_inode_state(inode);
		return inode;
	}
	inode_cache *fresh = inode_alloc_for_sb(sb);
	if (!fresh)
		return nullptr;
	inode = find_inode(sb, head, test, data);
	if (inode) {
		inode_destroy(fresh);
		wait_on_inode_state(inode);
		return inode;
	}
	if (set(fresh, data)) {
		inode_destroy(fresh);
		return nullptr;
	}
	fresh->state = ISTATE_NEW;
	hlist_add_head(&fresh->hash_link, head);
	inode_sb_list_add(fresh);
	return fresh;
}

inode_cache *iget_locked(super_block *sb, unsigned long ino)
{
	return iget5_locked(sb, ino, test_ino, set_ino, &ino);
}

inode_cache *ilookup5_nowait(super_block *sb, unsigned long hashval,
			     int (*test)(inode_cache *, void *), void *data)
{
	return find_inode(sb, icache_bucket_of(sb, hashval), test, data);
}

inode_cache *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode_cache *, void *),
		      void *data)
{
	inode_cache *inode = ilookup5_nowait(sb, hashval, test, data);
	if (inode)
		wait_on_inode_state(inode);
	return inode;
}

inode_cache *ilookup(super_block *sb, unsigned long ino) { return ilookup5(sb, ino, test_ino, &ino); }

inode_cache *find_inode_nowait(super_block *sb, unsigned long hashval,
			       int (*match)(inode_cache *, unsigned long, void *), void *data)
{
	inode_cache *inode;
	hlist_for_each_entry(inode, icache_bucket_of(sb, hashval), hash_link) {
		if (inode->sb != sb)
			continue;
		int m = match(inode, hashval, data);
		if (m == 0)
			continue;
		return m == 1 ? inode : nullptr;
	}
	return nullptr;
}

int insert_inode_locked4(inode_cache *inode, unsigned long hashval,
			 int (*test)(inode_cache *, void *), void *data)
{
	super_block *sb = inode->sb;
	hash_list_head *head = icache_bucket_of(sb, hashval);
	for (;;) {
		inode_cache *old = nullptr, *p;
		hlist_for_each_entry(p, head, hash_link) {
			if (p->sb != sb || !test(p, data))
				continue;
			if (p->state & (ISTATE_FREEING | ISTATE_WILL_FREE))
				continue;
			old = p;
			break;
		}
		if (!old) {
			inode->state |= ISTATE_NEW;
			hlist_add_head(&inode->hash_link, head);
			return 0;
		}
		atomic_inc(&old->count);
		wait_on_inode_state(old);
		bool hashed = !hlist_unhashed(&old->hash_link);
		iput(old);
		if (hashed)
			return -EBUSY;
	}
}

int insert_inode_locked(inode_cache *inode)
{
	unsigned long ino = inode->ino;
	return insert_inode_locked4(inode, ino, test_ino, &ino);
}

unsigned long iunique(super_block *sb, unsigned long reserved)
{
	for (;;) {
		if (iunique_counter <= reserved)
			iunique_counter = reserved + 1;
		unsigned long candidate = iunique_counter++;
		bool used = false;
		inode_cache *p;
		hlist_for_each_entry(p, icache_bucket_of(sb, candidate), hash_link) {
			if (p->sb == sb && p->ino == candidate) {
				used = true;
				break;
			}
		}
		if (!used)
			return candidate;
	}
}

void unlock_new_inode(inode_cache *inode)
{
	inode->state &= ~ISTATE_NEW;
	barrier();
	wake_inode_state_waiters();
}

inode_cache *igrab(inode_cache *inode)
{
	if (inode->state & (ISTATE_FREEING | ISTATE_WILL_FREE))
		return nullptr;
	atomic_inc(&inode->count);
	return inode;
}

void ihold(inode_cache *inode) { atomic_inc(&inode->count); }

// --- Release and eviction ---------------------------------------------

void inode_add_to_lru_if_unused(inode_cache *inode)
{
	if (inode->state & (ISTATE_DIRTY_ALL | ISTATE_SYNC | ISTATE_FREEING | ISTATE_WILL_FREE))
		return;
	if (atomic_read(&inode->count) || !(inode->sb->s_flags & MS_ACTIVE))
		return;
	if (list_lru_add(&inode->sb->s_inode_lru, &inode->lru))
		nr_unused++;
}

namespace {

void inode_lru_remove(inode_cache *inode)
{
	if (list_lru_del(&inode->sb->s_inode_lru, &inode->lru))
		nr_unused--;
}

void inode_evict(inode_cache *inode)
{
	writeback_unlist_inode(inode);
	list_del_init(&inode->sb_list);
	inode_wait_writeback_done(inode);
	const super_block_ops *op = inode->sb->s_op;
	if (op->inode_evict) {
		op->inode_evict(inode);
	} else {
		if (inode->data.nrpages)
			truncate_inode_pages_final(&inode->data);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->mode))
		chrdev_unbind_inode(inode);
	else if (S_ISBLK(inode->mode))
		bdev_detach_inode(inode);
	if (!hlist_empty(&inode->fsnotify_marks))
		__fsnotify_inode_delete(inode);
	__remove_inode_hash(inode);
	wake_inode_state_waiters();
	inode_destroy(inode);
}

}  // namespace

void clear_inode(inode_cache *inode) { inode->state = ISTATE_FREEING | ISTATE_CLEAR; }

int generic_delete_inode(inode_cache *) { return 1; }

void iput(inode_cache *inode)
{
	if (!inode)
		return;
	if (!atomic_dec_and_test(&inode->count))
		return;
	if (inode->nlink && (inode->state & ISTATE_DIRTY_TIME)) {
		atomic_inc(&inode->count);
		inode->state &= ~ISTATE_DIRTY_TIME;
		__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC);
		if (!atomic_dec_and_test(&inode->count))
			return;
	}
	super_block *sb = inode->sb;
	int drop = sb->s_op->inode_last_ref ? sb->s_op->inode_last_ref(inode)
					    : (!inode->nlink || hlist_unhashed(&inode->hash_link));
	if (!drop) {
		if (sb->s_flags & MS_ACTIVE) {
			inode->state |= ISTATE_REFERENCED;
			inode_add_to_lru_if_unused(inode);
			return;
		}
		inode->state |= ISTATE_WILL_FREE;
		if (inode->state & ISTATE_DIRTY_ALL)
			write_inode_now(inode, 1);
		inode->state &= ~ISTATE_WILL_FREE;
	}
	inode->state |= ISTATE_FREEING;
	inode_lru_remove(inode);
	inode_evict(inode);
}

int inode_invalidate_all_of_sb(super_block *sb, bool kill_dirty)
{
	int busy = 0;
	list_link *pos, *n;
	list_for_each_safe(pos, n, &sb->s_inodes) {
		inode_cache *inode = container_of(pos, &inode_cache::sb_list);
		if (inode->state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE))
			continue;
		if ((inode->state & ISTATE_DIRTY_ALL) && !kill_dirty) {
			busy = 1;
			continue;
		}
		if (atomic_read(&inode->count)) {
			busy = 1;
			continue;
		}
		inode->state |= ISTATE_FREEING;
		inode_lru_remove(inode);
		inode_evict(inode);
		n = sb->s_inodes.next;  // eviction may have taken other inodes along
	}
	return busy;
}

void icache_evict_idle_of_sb(super_block *sb)
{
again:
	list_link *pos;
	list_for_each(pos, &sb->s_inodes) {
		inode_cache *inode = container_of(pos, &inode_cache::sb_list);
		if (atomic_read(&inode->count) || (inode->state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)))
			continue;
		inode->state |= ISTATE_FREEING;
		inode_lru_remove(inode);
		inode_evict(inode);
		cond_resched();
		goto again;
	}
}

namespace {

// The shrinker's look at one idle inode: one in use or with state other
// than the referenced mark just leaves the LRU, a referenced one gets a
// second chance, any other is marked freeing and moves to the dispose list.
lru_status icache_lru_isolate(list_link *item, list_lru_node *node, list_lru_lock *, void *arg)
{
	auto *batch = static_cast<lru_prune_batch *>(arg);
	inode_cache *inode = container_of(item, &inode_cache::lru);
	if (atomic_read(&inode->count) || (inode->state & ~ISTATE_REFERENCED)) {
		list_lru_isolate(node, item);
		nr_unused--;
		return LRU_REMOVED;
	}
	if (inode->state & ISTATE_REFERENCED) {
		inode->state &= ~ISTATE_REFERENCED;
		return LRU_ROTATE;
	}
	inode->state |= ISTATE_FREEING;
	list_lru_isolate_move(node, item, &batch->dispose);
	nr_unused--;
	batch->freed++;
	return LRU_REMOVED;
}

}  // namespace

long icache_prune_sb(super_block *sb, unsigned long nr_to_scan)
{
	lru_prune_batch batch;
	list_lru_walk(&sb->s_inode_lru, icache_lru_isolate, &batch, nr_to_scan);
	while (!list_empty(&batch.dispose)) {
		inode_cache *inode = list_first_entry(&batch.dispose, inode_cache, lru);
		list_del_init(&inode->lru);
		inode_evict(inode);
	}
	return batch.freed;
}

// --- Link counts ----------------------------------------------------------

void set_nlink(inode_cache *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
		return;
	}
	if (!inode->nlink)
		atomic_dec(&inode->sb->s_remove_count);
	inode->nlink = nlink;
}

void inc_nlink(inode_cache *inode)
{
	if (!inode->nlink)
		atomic_dec(&inode->sb->s_remove_count);
	inode->nlink++;
}

void drop_nlink(inode_cache *inode)
{
	if (!--inode->nlink)
		atomic_inc(&inode->sb->s_remove_count);
}

void clear_nlink(inode_cache *inode)
{
	if (inode->nlink) {
		inode->nlink = 0;
		atomic_inc(&inode->sb->s_remove_count);
	}
}

void inode_set_flags(inode_cache *inode, u32 flags, u32 mask)
{
	u32 old, v;
	do {
		old = __atomic_load_n(&inode->flags, __ATOMIC_RELAXED);
		v = (old & ~mask) | (flags & mask);
	} while (atomic_cmpxchg_u32(&inode->flags, old, v) != old);
}

unsigned long bmap(inode_cache *inode, unsigned long block)
{
	const mapping_operations *ops = inode->mapping->a_ops;
	return ops && ops->bmap ? ops->bmap(inode->mapping, block) : 0;
}

int inode_needs_sync(const inode_cache *inode)
{
	if ((inode->sb->s_flags & MS_SYNCHRONOUS) || (inode->flags & IFLAG_SYNC))
		return 1;
	if (S_ISDIR(inode->mode) &&
	    ((inode->sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (inode->flags & (IFLAG_SYNC | IFLAG_DIRSYNC))))
		return 1;
	return 0;
}

long inode_estimate_dirty_count()
{
	long n = (nr_inodes < 0 ? 0 : nr_inodes) - (nr_unused < 0 ? 0 : nr_unused);
	return n < 0 ? 0 : n;
}

int icache_stat_sysctl_read(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			    loff_t *ppos)
{
	inodes_stat[0] = nr_inodes < 0 ? 0 : nr_inodes;
	inodes_stat[1] = nr_unused < 0 ? 0 : nr_unused;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// --- Boot -----------------------------------------------------------------

int icache_hash_entries_option(char *value)
{
	if (!value)
		return 0;
	ihash_entries = simple_strtoul(value, nullptr, 0);
	return 1;
}
boot_setup("ihash_entries=", icache_hash_entries_option);

void icache_init_hash_early()
{
	inode_hashtable = static_cast<hash_list_head *>(boot_hash_table_alloc(
		"Inode-cache", sizeof(hash_list_head), ihash_entries, 14, HASH_EARLY, &i_hash_shift,
		&i_hash_mask, 0, 0));
	for (unsigned int i = 0; i <= i_hash_mask; i++)
		inode_hashtable[i].first = nullptr;
}

void icache_init_slab()
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(inode_cache), 0, 0x160000, inode_cache_ctor);
}

}  // namespace quarn

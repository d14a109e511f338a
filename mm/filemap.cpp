// The page cache: one tree of pages per address_space, with the page lock
// and wait bits on hashed per-zone queues, lock-free lookup, insertion and
// removal, reading a page through a filler, and starting and waiting for
// writeback of a mapping with the errors it recorded.
//
// Readers never lock the tree: they take a reference and re-read the slot.
// Writers change the tree, nrpages and the shadow count with interrupts
// disabled, because writeback completion clears tags from interrupt
// context; pages leave the cache only from process context.
#include "atomic_rmw.h"
#include "backing_dev.h"
#include "blkdev.h"
#include "err.h"
#include "errno.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "sched.h"
#include "task.h"
#include "wait.h"
#include "workingset.h"
#include "writeback.h"

namespace quarn {

namespace {

// The allocation bits a caller's mask contributes to an insertion: how
// hard to try, never which zone.
constexpr gfp_t GFP_RECLAIM_MASK = 0x13EF0;

void init_page_bit_wait(bit_wait_entry *wait, page *pg, int bit)
{
	wait->key = {&pg->flags, bit, 0};
	wait->wait.flags = 0;
	wait->wait.private_data = get_current();
	wait->wait.func = wake_bit_function;
	INIT_LIST_HEAD(&wait->wait.task_list);
}

// Most pages have nobody waiting: the queue is only looked at.
void wake_up_page(page *pg, int bit)
{
	waitqueue_head *queue = page_waitqueue(pg);
	if (waitqueue_active(queue))
		__wake_up_bit(queue, &pg->flags, bit);
}

// The action's "signal pending" answer as the waits report it.
int bit_wait_result(int result) { return result > 0 ? -EINTR : result; }

}  // namespace

// ---- The page lock and the wait bits ----------------------------------------------------

waitqueue_head *page_waitqueue(page *pg)
{
	zone *z = page_zone(pg);
	u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(pg)) * 0x9E370001u;
	unsigned int bits = z->wait_table_bits;
	return &z->wait_table[bits ? hash >> (32 - bits) : 0];
}

void __lock_page(page *pg)
{
	bit_wait_entry wait;
	init_page_bit_wait(&wait, pg, PG_locked);
	__wait_on_bit_lock(page_waitqueue(pg), &wait, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int __lock_page_killable(page *pg)
{
	bit_wait_entry wait;
	init_page_bit_wait(&wait, pg, PG_locked);
	return bit_wait_result(__wait_on_bit_lock(page_waitqueue(pg), &wait, bit_wait_io, TASK_KILLABLE));
}

void unlock_page(page *pg)
{
	page_clear_flag_atomic(pg, PG_locked);
	wake_up_page(pg, PG_locked);
}

void wait_on_page_bit(page *pg, int bit)
{
	if (!page_flag_test(pg, static_cast<page_flag_bit>(bit)))
		return;
	bit_wait_entry wait;
	init_page_bit_wait(&wait, pg, bit);
	__wait_on_bit(page_waitqueue(pg), &wait, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int page_wait_bit_killable(page *pg, int bit)
{
	if (!page_flag_test(pg, static_cast<page_flag_bit>(bit)))
		return 0;
	bit_wait_entry wait;
	init_page_bit_wait(&wait, pg, bit);
	return bit_wait_result(__wait_on_bit(page_waitqueue(pg), &wait, bit_wait_io, TASK_KILLABLE));
}

int wait_on_page_bit_killable_timeout(page *pg, int bit, unsigned long timeout)
{
	if (!page_flag_test(pg, static_cast<page_flag_bit>(bit)))
		return 0;
	bit_wait_entry wait;
	init_page_bit_wait(&wait, pg, bit);
	wait.key.timeout = jiffies + timeout;
	return bit_wait_result(__wait_on_bit(page_waitqueue(pg), &wait, bit_wait_io_timeout, TASK_KILLABLE));
}

void add_page_wait_queue(page *pg, waitqueue_entry *waiter)
{
	unsigned long flags = arch_local_irq_save();
	__add_wait_queue(page_waitqueue(pg), waiter);
	arch_local_irq_restore(flags);
}

void end_page_writeback(page *pg)
{
	// The reclaim bit of a page under writeback asks reclaim to take it
	// as soon as the write is done.
	if (page_test_and_clear_flag(pg, PG_reclaim))
		lru_rotate_reclaimable(pg);
	if (!page_clear_writeback_state(pg))
		printk(KERN_ERR "end_page_writeback: page %p was not under writeback\n", static_cast<void *>(pg));
	wake_up_page(pg, PG_writeback);
}

void page_endio(page *pg, int is_write, int error)
{
	if (!is_write) {
		if (!error) {
			page_mark_uptodate(pg);
		} else {
			page_clear_flag_atomic(pg, PG_uptodate);
			page_set_flag_atomic(pg, PG_error);
		}
		unlock_page(pg);
		return;
	}
	if (error) {
		page_set_flag_atomic(pg, PG_error);
		if (pg->mapping)
			mapping_set_error(pg->mapping, error);
	}
	end_page_writeback(pg);
}

// Areas that map pages of the file hang in its area tree.
bool mapping_has_user_mappings(const address_space *mapping)
{
	return __atomic_load_n(&mapping->i_mmap.rb_node, __ATOMIC_RELAXED) != nullptr;
}

void mapping_set_error(address_space *mapping, int error)
{
	if (!error)
		return;
	mapping_flag_set(mapping, error == -ENOSPC ? AS_ENOSPC : AS_EIO);
}

// ---- Lookup ------------------------------------------------------------------------------

page *find_get_entry(address_space *mapping, unsigned long index)
{
	for (;;) {
		void **slot = radix_tree_lookup_slot(&mapping->page_tree, index);
		if (!slot)
			return nullptr;
		void *entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!entry)
			return nullptr;
		if (radix_tree_deref_retry(entry))
			continue;
		if (radix_tree_exceptional_entry(entry))
			return static_cast<page *>(entry);
		page *pg = static_cast<page *>(entry);
		if (!page_cache_get_speculative(pg))
			continue;
		// The slot may have changed between reading it and the reference.
		if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != entry) {
			put_page(pg);
			continue;
		}
		return pg;
	}
}

page *find_lock_entry(address_space *mapping, unsigned long index)
{
	for (;;) {
		page *pg = find_get_entry(mapping, index);
		if (!pg || radix_tree_exceptional_entry(pg))
			return pg;
		lock_page(pg);
		if (pg->mapping == mapping)
			return pg;
		// Truncated while we slept for the lock.
		unlock_page(pg);
		put_page(pg);
	}
}

page *pagecache_get_page(address_space *mapping, unsigned long index, int flags, gfp_t gfp)
{
	for (;;) {
		page *pg = find_get_entry(mapping, index);
		if (radix_tree_exceptional_entry(pg))
			pg = nullptr;
		if (pg) {
			if (flags & PAGE_FIND_LOCK) {
				if (flags & PAGE_FIND_NOWAIT) {
					if (!trylock_page(pg)) {
						put_page(pg);
						return nullptr;
					}
				} else {
					lock_page(pg);
				}
				if (pg->mapping != mapping) {
					unlock_page(pg);
					put_page(pg);
					continue;
				}
			}
			if (flags & PAGE_FIND_ACCESSED)
				mark_page_accessed(pg);
			return pg;
		}
		if (!(flags & PAGE_FIND_CREATE))
			return nullptr;

		if ((flags & PAGE_FIND_WRITE) && bdi_cap_account_dirty(inode_to_bdi(mapping->host)))
			gfp |= GFP_WRITE;
		if (flags & PAGE_FIND_NOFS)
			gfp &= ~GFP_MAY_FS;
		pg = alloc_page(gfp);
		if (!pg)
			return nullptr;
		if (flags & PAGE_FIND_ACCESSED)
			page_flag_set(pg, PG_referenced);
		int err = add_to_page_cache_lru(pg, mapping, index, gfp & GFP_RECLAIM_MASK);
		if (!err)
			return pg;
		put_page(pg);
		if (err != -EEXIST)
			return nullptr;
		// Another task inserted a page meanwhile: take that one.
	}
}

namespace {

// Referenced pages in index order from start, of every present slot or
// (with RADIX_TREE_ITER_TAGGED | tag in flags) of the tagged ones; shadow
// entries are skipped, and a tree reshaped under the walk starts it over.
unsigned int gather_pages(address_space *mapping, unsigned long start, unsigned int nr, page **pages,
			  unsigned int flags)
{
	unsigned int found = 0;
	if (!nr)
		return 0;
restart:
	void **slot;
	radix_tree_cursor cursor;
	for (slot = radix_tree_iter_init(&cursor, start);
	     slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &cursor, flags));
	     slot = radix_tree_next_slot(slot, &cursor, flags)) {
		void *entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!entry)
			continue;
		if (radix_tree_deref_retry(entry)) {
			while (found)
				put_page(pages[--found]);
			goto restart;
		}
		if (radix_tree_exceptional_entry(entry))
			continue;
		page *pg = static_cast<page *>(entry);
		if (!page_cache_get_speculative(pg))
			goto restart;
		if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != entry) {
			put_page(pg);
			goto restart;
		}
		pages[found++] = pg;
		if (found == nr)
			break;
	}
	return found;
}

}  // namespace

unsigned int page_cache_gather_pages(address_space *mapping, unsigned long start, unsigned int nr, page **pages)
{
	return gather_pages(mapping, start, nr, pages, 0);
}

unsigned int page_cache_gather_entries(address_space *mapping, unsigned long start, unsigned int nr,
				       page **entries, unsigned long *indices)
{
	unsigned int found = 0;
	if (!nr)
		return 0;
	void **slot;
	radix_tree_cursor cursor;
	radix_tree_for_each_slot(slot, &mapping->page_tree, &cursor, start)
	{
	again:
		void *entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!entry)
			continue;
		if (radix_tree_deref_retry(entry)) {
			// Look the same index up again from the top.
			slot = radix_tree_lookup_slot(&mapping->page_tree, cursor.index);
			if (!slot)
				continue;
			goto again;
		}
		if (!radix_tree_exceptional_entry(entry)) {
			page *pg = static_cast<page *>(entry);
			if (!page_cache_get_speculative(pg))
				goto again;
			if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != entry) {
				put_page(pg);
				goto again;
			}
		}
		indices[found] = cursor.index;
		entries[found++] = static_cast<page *>(entry);
		if (found == nr)
			break;
	}
	return found;
}

unsigned int find_get_pages_contig(address_space *mapping, unsigned long start, unsigned int nr, page **pages)
{
	unsigned int found = 0;
	if (!nr)
		return 0;
	void **slot;
	radix_tree_cursor cursor;
	radix_tree_for_each_contig(slot, &mapping->page_tree, &cursor, start)
	{
	again:
		void *entry = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		// A hole or a shadow entry ends the run.
		if (!entry || radix_tree_exceptional_entry(entry))
			break;
		if (radix_tree_deref_retry(entry)) {
			slot = radix_tree_lookup_slot(&mapping->page_tree, cursor.index);
			if (!slot)
				break;
			goto again;
		}
		page *pg = static_cast<page *>(entry);
		if (!page_cache_get_speculative(pg))
			goto again;
		if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != entry) {
			put_page(pg);
			goto again;
		}
		// Truncated or moved while we looked: the run ends here.
		if (!pg->mapping || pg->index != cursor.index) {
			put_page(pg);
			break;
		}
		pages[found++] = pg;
		if (found == nr)
			break;
	}
	return found;
}

unsigned int find_get_pages_tag(address_space *mapping, unsigned long *index, int tag, unsigned int nr,
				page **pages)
{
	unsigned int found =
		gather_pages(mapping, *index, nr, pages, RADIX_TREE_ITER_TAGGED | static_cast<unsigned int>(tag));
	if (found)
		*index = pages[found - 1]->index + 1;
	return found;
}

unsigned long page_cache_next_hole(address_space *mapping, unsigned long index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		void *entry = radix_tree_lookup(&mapping->page_tree, index);
		if (!entry || radix_tree_exceptional_entry(entry))
			break;
		index++;
		if (index == 0)
			break;
	}
	return index;
}

unsigned long page_cache_prev_hole(address_space *mapping, unsigned long index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		void *entry = radix_tree_lookup(&mapping->page_tree, index);
		if (!entry || radix_tree_exceptional_entry(entry))
			break;
		index--;
		if (index == ~0UL)
			break;
	}
	return index;
}

// ---- Insertion and removal ------------------------------------------------------------------

namespace {

int page_cache_insert_locked(page *pg, address_space *mapping, unsigned long index, gfp_t gfp, void **shadowp)
{
	int err = radix_tree_maybe_preload(gfp & ~GFP_ZONE_HIGH);
	if (err)
		return err;
	get_page(pg);
	pg->mapping = mapping;
	pg->index = static_cast<u32>(index);

	unsigned long flags = arch_local_irq_save();
	radix_tree_node *node;
	void **slot;
	err = radix_tree_build_path(&mapping->page_tree, index, &node, &slot);
	if (!err) {
		void *old = *slot;
		if (old && !radix_tree_exceptional_entry(old)) {
			err = -EEXIST;
		} else {
			if (old) {
				if (shadowp)
					*shadowp = old;
				mapping->nrshadows--;
				if (node)
					node->count -= 1u << RADIX_TREE_COUNT_SHIFT;
			}
			__atomic_store_n(slot, static_cast<void *>(pg), __ATOMIC_RELEASE);
			mapping->nrpages++;
			if (node) {
				node->count++;
				// Holding a page again: reclaim must not take the node.
				if (!list_empty(&node->owner_link))
					list_lru_del(&workingset_shadow_nodes, &node->owner_link);
			}
		}
	}
	arch_local_irq_restore(flags);
	radix_tree_preload_end();
	if (err) {
		pg->mapping = nullptr;
		put_page(pg);
		return err;
	}
	mod_zone_page_state(page_zone(pg), NR_FILE_PAGES, 1);
	return 0;
}

}  // namespace

int add_to_page_cache_locked(page *pg, address_space *mapping, unsigned long index, gfp_t gfp)
{
	return page_cache_insert_locked(pg, mapping, index, gfp, nullptr);
}

int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t gfp)
{
	void *shadow = nullptr;
	// Nobody else can see the new page yet: a plain store locks it.
	page_flag_set(pg, PG_locked);
	int err = page_cache_insert_locked(pg, mapping, index, gfp, &shadow);
	if (err) {
		page_flag_clear(pg, PG_locked);
		return err;
	}
	if (shadow && workingset_refault_check(shadow)) {
		page_flag_set(pg, PG_active);
		workingset_note_activation(pg);
	} else {
		page_flag_clear(pg, PG_active);
	}
	lru_cache_add_page(pg);
	return 0;
}

void page_cache_remove_locked(page *pg, void *shadow)
{
	address_space *mapping = pg->mapping;
	radix_tree_head *tree = &mapping->page_tree;
	radix_tree_node *node = nullptr;
	void **slot = nullptr;
	radix_tree_descend_lookup(tree, pg->index, &node, &slot);

	if (shadow)
		mapping->nrshadows++;
	mapping->nrpages--;

	if (!node) {
		// The tree is a single root slot.
		tree->gfp_and_tags &= (1u << RADIX_TREE_ROOT_TAG_SHIFT) - 1;
		__atomic_store_n(slot, shadow, __ATOMIC_RELEASE);
	} else {
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (radix_tree_tag_get(tree, pg->index, tag))
				radix_tree_tag_clear(tree, pg->index, tag);
		__atomic_store_n(slot, shadow, __ATOMIC_RELEASE);
		node->count--;
		bool freed = false;
		if (shadow)
			node->count += 1u << RADIX_TREE_COUNT_SHIFT;
		else
			freed = radix_tree_prune_and_shrink(tree, node);
		// Only shadow entries left: the shadow-node shrinker may take it.
		if (!freed && !(node->count & RADIX_TREE_COUNT_MASK) && list_empty(&node->owner_link)) {
			node->owner_data = mapping;
			list_lru_add(&workingset_shadow_nodes, &node->owner_link);
		}
	}

	pg->mapping = nullptr;
	mod_zone_page_state(page_zone(pg), NR_FILE_PAGES, -1);
	if (page_flag_test(pg, PG_swapbacked))
		mod_zone_page_state(page_zone(pg), NR_SHMEM, -1);
	// A page that leaves dirty was never written: it is no longer dirty memory.
	if (page_dirty(pg))
		account_page_cleaned(pg, mapping);
}

void delete_from_page_cache(page *pg)
{
	address_space *mapping = pg->mapping;
	void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
	unsigned long flags = arch_local_irq_save();
	page_cache_remove_locked(pg, nullptr);
	arch_local_irq_restore(flags);
	if (freepage)
		freepage(pg);
	put_page(pg);
}

int replace_page_cache_page(page *old, page *newpage, gfp_t gfp)
{
	int err = radix_tree_preload(gfp & ~GFP_ZONE_HIGH);
	if (err)
		return err;
	address_space *mapping = old->mapping;
	void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
	unsigned long index = old->index;

	get_page(newpage);
	newpage->mapping = mapping;
	newpage->index = static_cast<u32>(index);

	unsigned long flags = arch_local_irq_save();
	page_cache_remove_locked(old, nullptr);
	radix_tree_node *node;
	void **slot;
	// The preload guarantees the path back to the old slot.
	radix_tree_build_path(&mapping->page_tree, index, &node, &slot);
	__atomic_store_n(slot, static_cast<void *>(newpage), __ATOMIC_RELEASE);
	if (node)
		node->count++;
	mapping->nrpages++;
	mod_zone_page_state(page_zone(newpage), NR_FILE_PAGES, 1);
	if (page_flag_test(newpage, PG_swapbacked))
		mod_zone_page_state(page_zone(newpage), NR_SHMEM, 1);
	arch_local_irq_restore(flags);
	radix_tree_preload_end();
	if (freepage)
		freepage(old);
	put_page(old);
	return 0;
}

int try_to_release_page(page *pg, gfp_t gfp)
{
	if (page_writeback(pg))
		return 0;
	address_space *mapping = pg->mapping;
	if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(pg, gfp);
	return try_to_free_buffers(pg);
}

// ---- Write-begin and filler helpers ---------------------------------------------------------

int pagecache_write_begin(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
			  page **pagep, void **fsdata)
{
	return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
			page *pg, void *fsdata)
{
	return mapping->a_ops->write_end(file, mapping, pos, len, copied, pg, fsdata);
}

page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned int flags)
{
	int find = PAGE_FIND_LOCK | PAGE_FIND_ACCESSED | PAGE_FIND_WRITE | PAGE_FIND_CREATE;
	if (flags & AOP_FLAG_NOFS)
		find |= PAGE_FIND_NOFS;
	page *pg = pagecache_get_page(mapping, index, find, mapping_gfp_mask(mapping));
	if (pg)
		wait_for_stable_page(pg);
	return pg;
}

namespace {

// The filler ran on a locked page: it is uptodate once unlocked, else -EIO.
page *page_wait_read_result(page *pg)
{
	if (!IS_ERR(pg)) {
		wait_on_page_locked(pg);
		if (!page_uptodate(pg)) {
			put_page(pg);
			pg = static_cast<page *>(ERR_PTR(-EIO));
		}
	}
	return pg;
}

page *page_cache_read_with_filler(address_space *mapping, unsigned long index, page_filler_fn filler, void *data,
				  gfp_t gfp)
{
	page *pg;
	int err;
repeat:
	pg = find_get_page(mapping, index);
	if (!pg) {
		pg = alloc_page(gfp | GFP_COLD);
		if (!pg)
			return static_cast<page *>(ERR_PTR(-ENOMEM));
		err = add_to_page_cache_lru(pg, mapping, index, gfp);
		if (err) {
			put_page(pg);
			if (err == -EEXIST)
				goto repeat;
			return static_cast<page *>(ERR_PTR(err));
		}
		goto filler;
	}
	if (page_uptodate(pg))
		goto out;
	lock_page(pg);
	if (!pg->mapping) {
		unlock_page(pg);
		put_page(pg);
		goto repeat;
	}
	if (page_uptodate(pg)) {
		unlock_page(pg);
		goto out;
	}
filler:
	err = filler(data, pg);
	if (err < 0) {
		put_page(pg);
		return static_cast<page *>(ERR_PTR(err));
	}
	pg = page_wait_read_result(pg);
	if (IS_ERR(pg))
		return pg;
out:
	mark_page_accessed(pg);
	return pg;
}

// The readpage operation as a filler: called with no file.
int mapping_readpage_filler(void *data, page *pg)
{
	auto *mapping = static_cast<address_space *>(data);
	return mapping->a_ops->readpage(nullptr, pg);
}

}  // namespace

page *read_cache_page(address_space *mapping, unsigned long index, page_filler_fn filler, void *data)
{
	return page_cache_read_with_filler(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
	return page_cache_read_with_filler(mapping, index, mapping_readpage_filler, mapping, gfp);
}

// ---- Writeback of a mapping -------------------------------------------------------------------

int mapping_start_writeback_range(address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	if (!bdi_cap_writeback_dirty(inode_to_bdi(mapping->host)))
		return 0;
	writeback_request wbc = {};
	wbc.sync_mode = sync_mode;
	wbc.nr_to_write = 0x7FFFFFFF;
	wbc.range_start = start;
	wbc.range_end = end;
	return mapping_write_dirty_pages(mapping, &wbc);
}

int filemap_fdatawrite(address_space *mapping)
{
	return mapping_start_writeback_range(mapping, 0, LLONG_MAX_POS, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end)
{
	return mapping_start_writeback_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(address_space *mapping)
{
	return mapping_start_writeback_range(mapping, 0, LLONG_MAX_POS, WB_SYNC_NONE);
}

int mapping_take_recorded_error(address_space *mapping)
{
	int err = 0;
	if (mapping_flag_test(mapping, AS_ENOSPC) &&
	    (rmw_fetch_and(&mapping->flags, ~(1ul << AS_ENOSPC), __ATOMIC_ACQ_REL) & (1ul << AS_ENOSPC)))
		err = -ENOSPC;
	if (mapping_flag_test(mapping, AS_EIO) &&
	    (rmw_fetch_and(&mapping->flags, ~(1ul << AS_EIO), __ATOMIC_ACQ_REL) & (1ul << AS_EIO)))
		err = -EIO;
	return err;
}

int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end)
{
	if (end < start)
		return 0;
	unsigned long index = static_cast<unsigned long>(start >> PAGE_SHIFT);
	unsigned long end_index = static_cast<unsigned long>(end >> PAGE_SHIFT);
	int ret = 0;
	pagevec pvec;
	pagevec_init(&pvec, 0);
	while (index <= end_index) {
		unsigned long want = end_index - index;
		unsigned int nr = static_cast<unsigned int>(want < PAGEVEC_SIZE - 1 ? want : PAGEVEC_SIZE - 1) + 1;
		pvec.nr = find_get_pages_tag(mapping, &index, PAGECACHE_TAG_WRITEBACK, nr, pvec.pages);
		if (!pvec.nr)
			break;
		for (unsigned int i = 0; i < pvec.nr; i++) {
			page *pg = pvec.pages[i];
			if (pg->index > end_index)
				continue;
			wait_on_page_writeback(pg);
			if (page_test_and_clear_flag(pg, PG_error))
				ret = -EIO;
		}
		pagevec_release(&pvec);
		cond_resched();
		if (index == 0)
			break;  // wrapped past the last index
	}
	int recorded = mapping_take_recorded_error(mapping);
	return ret ? ret : recorded;
}

int filemap_fdatawait(address_space *mapping)
{
	loff_t size = mapping->host->size;
	if (size == 0)
		return 0;
	return filemap_fdatawait_range(mapping, 0, size - 1);
}

int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end)
{
	if (!mapping->nrpages)
		return mapping_take_recorded_error(mapping);
	int err = mapping_start_writeback_range(mapping, start, end, WB_SYNC_ALL);
	// Pages may have been written even when the start failed: wait anyway.
	if (err != -EIO) {
		int err2 = filemap_fdatawait_range(mapping, start, end);
		if (!err)
			err = err2;
	}
	return err;
}

int filemap_write_and_wait(address_space *mapping) { return filemap_write_and_wait_range(mapping, 0, LLONG_MAX_POS); }

}  // namespace quarn

// The LRU lists and the page vectors that feed them, and dropping page
// references. A zone's LRU lock is the disabling of interrupts; the
// vectors exist so that it is taken once per batch of up to 14 pages, and
// release_pages never keeps interrupts off for more than 32 pages in a
// row. One processor: the per-CPU vectors are plain statics. The add and
// deactivate vectors are touched from task context only; the rotate
// vector also from writeback completion (interrupts), so always with
// interrupts off.
#include "atomic_rmw.h"
#include "irqflags.h"
#include "mm.h"
#include "mmzone.h"
#include "mutex.h"
#include "pagemap.h"
#include "pagevec.h"
#include "workqueue.h"

#include "internal.h"

namespace quarn {

namespace {

// Moves pages between a zone's LRU lists in batches and frees pages whose last reference goes. A
// queueing function takes a reference for the vector; when the vector fills or is drained,
// pagevec_lru_apply runs a step function on each page with interrupts off, and release_pages then
// drops those references. The page flags choose the list and its counter, so flags, list position
// and zone counts have to change together. Compound pages take a separate path, because a
// reference to a tail is held on its head.
pagevec lru_add_pvec;
pagevec lru_rotate_pvec;
pagevec lru_deactivate_pvec;
work_struct lru_drain_work;
DEFINE_MUTEX(lru_drain_mutex);

constexpr unsigned int LRU_LOCK_BATCH = 32;

// Atomic, since the bits share one word: a plain load and store could lose a bit that an interrupt
// changes in between.
void flag_set(page *pg, page_flag_bit bit) { rmw_or_fetch(&pg->flags, 1u << bit, __ATOMIC_RELAXED); }
void flag_clear(page *pg, page_flag_bit bit) { rmw_and_fetch(&pg->flags, ~(1u << bit), __ATOMIC_RELAXED); }
bool flag_test_and_set(page *pg, page_flag_bit bit)
{
	return rmw_fetch_or(&pg->flags, 1u << bit, __ATOMIC_RELAXED) & (1u << bit);
}

lru_list_index page_lru_base(const page *pg)
{
	// Names the inactive list. Callers add 1 for the active one, so each active list must directly
	// follow its inactive list in the enum.
	return page_flag_test(pg, PG_swapbacked) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}

zone_stat_item lru_counter(lru_list_index lru)
{
	// Relies on the zone counters standing in the same order as the lists, starting at
	// NR_INACTIVE_ANON.
	return static_cast<zone_stat_item>(static_cast<unsigned int>(NR_INACTIVE_ANON) + lru);
}

zone *zone_of_lruvec(lru_vector *lv) { return container_of(lv, &zone::lruvec); }

// Takes a reference unless the page is already being freed.
bool get_page_unless_zero(page *pg)
{
	s32 count = __atomic_load_n(&pg->_count, __ATOMIC_RELAXED);
	while (count) {
		// A failed exchange must leave the current value in count, so the loop retries with fresh
		// data and ends once it reads zero.
		if (rmw_compare_exchange(&pg->_count, &count, count + 1, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

void pagevec_lru_add_step(page *pg, lru_vector *lv, void *)
{
	// The active and unevictable bits set while the page waited in the vector decide the list
	// here, through page_lru.
	flag_set(pg, PG_lru);
	lru_list_add(pg, lv, page_lru(pg));
}

void pagevec_rotate_step(page *pg, lru_vector *lv, void *arg)
{
	// Tested again although lru_rotate_reclaimable checked it: the page may have been activated or
	// taken off its list while queued.
	if (page_flag_test(pg, PG_lru) && !page_flag_test(pg, PG_active) && !page_flag_test(pg, PG_unevictable)) {
		list_move_tail(&pg->lru, &lv->lists[page_lru_base(pg)]);
		(*static_cast<int *>(arg))++;
	}
}

void pagevec_deactivate_step(page *pg, lru_vector *lv, void *)
{
	if (!page_flag_test(pg, PG_lru) || page_flag_test(pg, PG_unevictable) || page_mapped(pg))
		return;
	lru_list_index base = page_lru_base(pg);
	bool active = page_flag_test(pg, PG_active);
	// The old list is worked out before PG_active is cleared. With the bit cleared first, the
	// decrement would hit the inactive counter and both counts would drift.
	lru_list_del(pg, lv, static_cast<lru_list_index>(base + active));
	flag_clear(pg, PG_active);
	flag_clear(pg, PG_referenced);
	lru_list_add(pg, lv, base);
	if (page_flag_test(pg, PG_writeback) || page_flag_test(pg, PG_dirty)) {
		// Its writeback completion rotates it (lru_rotate_reclaimable).
		flag_set(pg, PG_reclaim);
	} else {
		// lru_list_add put the page at the head. Moving it to the tail of the same list needs no
		// counter change.
		list_move_tail(&pg->lru, &lv->lists[base]);
	}
}

// A page whose last reference went: off its list.
void page_lru_release(page *pg)
{
	if (!page_flag_test(pg, PG_lru))
		return;
	unsigned long flags = arch_local_irq_save();
	// Nobody else holds the page: plain stores.
	pg->flags &= ~(1u << PG_lru);
	lru_list_del(pg, &page_zone(pg)->lruvec, page_off_lru(pg));
	arch_local_irq_restore(flags);
}

void single_page_release(page *pg)
{
	page_lru_release(pg);
	page_free_to_cpu_cache(pg, false);
}

void compound_page_release(page *head)
{
	page_lru_release(head);
	// The destructor's address is kept in the first tail page's lru.next, so that field is not a
	// list link in a compound page. The page leaves the LRU first because the destructor disposes
	// of it.
	auto destructor = reinterpret_cast<void (*)(page *)>(head[1].lru.next);
	destructor(head);
}

void release_by_head_bit(page *pg)
{
	if (page_flag_test(pg, PG_head))
		compound_page_release(pg);
	else
		single_page_release(pg);
}

bool put_page_testzero(page *pg) { return rmw_sub_fetch(&pg->_count, 1, __ATOMIC_RELAXED) == 0; }

// Drops one reference on a head, a tail, or a page that stops being a tail meanwhile. The tail bit
// is therefore tested again once the head is pinned.
void compound_page_put(page *pg)
{
	if (!page_is_tail(pg)) {
		if (put_page_testzero(pg))
			release_by_head_bit(pg);
		return;
	}
	page *head = reinterpret_cast<page *>(pg->private_data);
	// References to slab tails are counted on the head alone, matching __get_page_tail, so the
	// tail's mapcount stays untouched.
	if (page_flag_test(head, PG_slab)) {
		if (page_is_tail(pg)) {
			if (put_page_testzero(head))
				compound_page_release(head);
		} else if (put_page_testzero(pg)) {
			single_page_release(pg);
		}
		return;
	}
	// Without a pin on the head there is no compound page to work on, and the reference is dropped
	// from the page's own count.
	if (head == pg || !get_page_unless_zero(head)) {
		if (put_page_testzero(pg))
			single_page_release(pg);
		return;
	}
	if (!page_is_tail(pg)) {
		// Split under us: the head's temporary reference goes, then the
		// page is a single page.
		if (put_page_testzero(head))
			release_by_head_bit(head);
		if (put_page_testzero(pg))
			single_page_release(pg);
		return;
	}
	// The temporary reference, the tail's count, the reference itself.
	rmw_sub_fetch(&head->_count, 1, __ATOMIC_RELAXED);
	// Undoes the two increments of __get_page_tail. With a head count of 2, one of them for this
	// tail, the pin makes 3, the first decrement restores 2 and the last leaves 1. The first needs
	// no zero test, because the caller's own reference is still counted.
	rmw_sub_fetch(&pg->mapcount, 1, __ATOMIC_RELAXED);
	if (put_page_testzero(head))
		release_by_head_bit(head);
}

}  // namespace

// ---- Lists ----------------------------------------------------------------------------------

lru_list_index page_lru(const page *pg)
{
	if (page_flag_test(pg, PG_unevictable))
		return LRU_UNEVICTABLE;
	return static_cast<lru_list_index>(page_lru_base(pg) + page_flag_test(pg, PG_active));
}

// Not a pure query: it clears the bit that chose the list. Call it once per removal and hand the
// result to lru_list_del. An active file page yields LRU_INACTIVE_FILE + 1 and leaves with
// PG_active clear.
lru_list_index page_off_lru(page *pg)
{
	if (page_flag_test(pg, PG_unevictable)) {
		flag_clear(pg, PG_unevictable);
		return LRU_UNEVICTABLE;
	}
	lru_list_index lru = page_lru_base(pg);
	if (page_flag_test(pg, PG_active)) {
		flag_clear(pg, PG_active);
		lru = static_cast<lru_list_index>(lru + 1);
	}
	return lru;
}

// Callers keep interrupts off, so that the link and the counter change as one.
void lru_list_add(page *pg, lru_vector *lv, lru_list_index lru)
{
	list_add(&pg->lru, &lv->lists[lru]);
	mod_zone_page_state(zone_of_lruvec(lv), lru_counter(lru), 1);
}

void lru_list_del(page *pg, lru_vector *lv, lru_list_index lru)
{
	// Unlinking does not need the list index; it only selects the counter. A wrong index would
	// unlink correctly and still corrupt the statistics.
	list_del(&pg->lru);
	mod_zone_page_state(zone_of_lruvec(lv), lru_counter(lru), -1);
}

// ---- Batches --------------------------------------------------------------------------------

void pagevec_lru_apply(pagevec *pvec, void (*step)(page *pg, lru_vector *lv, void *arg), void *arg)
{
	zone *locked = nullptr;
	unsigned long flags = 0;
	for (unsigned int i = 0; i < pvec->nr; i++) {
		page *pg = pvec->pages[i];
		zone *z = page_zone(pg);
		if (z != locked) {
			// Restoring before the next save matters: a second save with interrupts already off
			// would record the off state, and they would stay off at the end.
			if (locked)
				arch_local_irq_restore(flags);
			locked = z;
			flags = arch_local_irq_save();
		}
		step(pg, &z->lruvec, arg);
	}
	if (locked)
		arch_local_irq_restore(flags);
	// Drops the references taken at queueing. A page whose other users have gone is taken off its
	// list again and freed here.
	release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold);
	pvec->nr = 0;
}

void __pagevec_lru_add(pagevec *pvec) { pagevec_lru_apply(pvec, pagevec_lru_add_step, nullptr); }

void __pagevec_release(pagevec *pvec)
{
	// Pages in the vectors carry an extra reference. Draining first lets the release below be the
	// last one, instead of leaving the pages pinned until a later drain.
	lru_pagevecs_drain_local();
	release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold);
	pvec->nr = 0;
}

void lru_add_queue(page *pg)
{
	get_page(pg);
	// Room is made before adding, so a full vector may sit until the next call or drain. The
	// rotate and deactivate vectors are instead emptied as soon as an add fills them.
	if (!pagevec_space(&lru_add_pvec))
		__pagevec_lru_add(&lru_add_pvec);
	pagevec_add(&lru_add_pvec, pg);
}

void lru_cache_add_page(page *pg) { lru_add_queue(pg); }

void lru_cache_add_file(page *pg)
{
	// The page starts on an inactive list. Whether that is the file or the anonymous one depends
	// on PG_swapbacked, which is why the anonymous variant can share this body.
	if (page_flag_test(pg, PG_active))
		flag_clear(pg, PG_active);
	lru_add_queue(pg);
}

void lru_cache_add_anon_page(page *pg) { lru_cache_add_file(pg); }

void lru_add_unevictable(page *pg)
{
	// Needs interrupts on at entry, as the enable at the end is unconditional. The page bypasses
	// the add vector and is on its list at return.
	arch_local_irq_disable();
	flag_clear(pg, PG_active);
	flag_set(pg, PG_unevictable);
	flag_set(pg, PG_lru);
	lru_list_add(pg, &page_zone(pg)->lruvec, LRU_UNEVICTABLE);
	arch_local_irq_enable();
}

void lru_add_new_anon_page(page *pg, vm_area_struct *vma)
{
	// Locked, and none of the special-mapping bits: never reclaimed.
	if ((vma->vm_flags & (VMA_LOCKED | VMA_SPECIAL)) != VMA_LOCKED) {
		// Set before queueing, so that the add step places the page on the active list.
		flag_set(pg, PG_active);
		lru_add_queue(pg);
		return;
	}
	// Counted only when the bit goes from clear to set, so a page already marked does not raise
	// NR_MLOCK twice.
	if (!flag_test_and_set(pg, PG_mlocked))
		mod_zone_page_state(page_zone(pg), NR_MLOCK, 1);
	lru_add_unevictable(pg);
}

// Moves an inactive page to the matching active list. Callers must have interrupts on, because
// they are on at return whatever the state before.
void lru_activate_page(page *pg)
{
	arch_local_irq_disable();
	if (page_flag_test(pg, PG_lru) && !page_flag_test(pg, PG_active) && !page_flag_test(pg, PG_unevictable)) {
		lru_vector *lv = &page_zone(pg)->lruvec;
		lru_list_index base = page_lru_base(pg);
		lru_list_del(pg, lv, base);
		flag_set(pg, PG_active);
		lru_list_add(pg, lv, static_cast<lru_list_index>(base + 1));
	}
	arch_local_irq_enable();
}

// Two accesses promote a page: inactive and unreferenced, then inactive and referenced, then
// active and unreferenced. A third access sets the referenced bit again. An unevictable page only
// gains the referenced bit.
void mark_page_accessed(page *pg)
{
	bool referenced = page_flag_test(pg, PG_referenced);
	if (!page_flag_test(pg, PG_active) && !page_flag_test(pg, PG_unevictable) && referenced) {
		if (page_flag_test(pg, PG_lru)) {
			lru_activate_page(pg);
		} else {
			// Still waiting in the add vector: the add step puts it on the
			// active list.
			for (int i = static_cast<int>(lru_add_pvec.nr) - 1; i >= 0; i--) {
				if (lru_add_pvec.pages[i] == pg) {
					flag_set(pg, PG_active);
					break;
				}
			}
		}
		flag_clear(pg, PG_referenced);
		if (!page_flag_test(pg, PG_swapbacked))
			workingset_note_activation(pg);
	} else if (!referenced) {
		flag_set(pg, PG_referenced);
	}
}

void lru_rotate_reclaimable(page *pg)
{
	if (page_flag_test(pg, PG_locked) || page_flag_test(pg, PG_dirty) || page_flag_test(pg, PG_active) ||
	    page_flag_test(pg, PG_unevictable) || !page_flag_test(pg, PG_lru))
		return;
	// This reference keeps the page alive while it waits in the vector.
	get_page(pg);
	// Covers both the add and the flush, since completion interrupts use this vector too. The
	// saves nested in pagevec_lru_apply record the off state, so their restores do not turn
	// interrupts on early.
	unsigned long flags = arch_local_irq_save();
	if (!pagevec_add(&lru_rotate_pvec, pg)) {
		int moved = 0;
		pagevec_lru_apply(&lru_rotate_pvec, pagevec_rotate_step, &moved);
	}
	arch_local_irq_restore(flags);
}

void lru_queue_deactivate_file(page *pg)
{
	if (page_flag_test(pg, PG_unevictable))
		return;
	// A page whose count is already zero is being freed and must not be revived by queueing it.
	if (!get_page_unless_zero(pg))
		return;
	if (!pagevec_add(&lru_deactivate_pvec, pg))
		pagevec_lru_apply(&lru_deactivate_pvec, pagevec_deactivate_step, nullptr);
}

void lru_pagevecs_drain_cpu(int)
{
	// The add vector goes first: a page waiting in both this and the deactivate vector gains
	// PG_lru here, without which the deactivate step would skip it.
	if (pagevec_count(&lru_add_pvec))
		__pagevec_lru_add(&lru_add_pvec);
	if (pagevec_count(&lru_rotate_pvec)) {
		int moved = 0;
		unsigned long flags = arch_local_irq_save();
		pagevec_lru_apply(&lru_rotate_pvec, pagevec_rotate_step, &moved);
		arch_local_irq_restore(flags);
	}
	if (pagevec_count(&lru_deactivate_pvec))
		pagevec_lru_apply(&lru_deactivate_pvec, pagevec_deactivate_step, nullptr);
}

void lru_pagevecs_drain_local() { lru_pagevecs_drain_cpu(0); }

void lru_drain_work_fn(work_struct *) { lru_pagevecs_drain_local(); }

void lru_pagevecs_drain_all_cpus()
{
	mutex_lock(&lru_drain_mutex);
	if (pagevec_count(&lru_add_pvec) || pagevec_count(&lru_rotate_pvec) || pagevec_count(&lru_deactivate_pvec)) {
		// One static work item serves all callers. The mutex and the flush ensure it is idle
		// before it is initialised again, and that the queued drain has finished at return.
		INIT_WORK(&lru_drain_work, lru_drain_work_fn);
		queue_work_on(0, system_wq, &lru_drain_work);
		flush_work(&lru_drain_work);
	}
	mutex_unlock(&lru_drain_mutex);
}

// ---- References -----------------------------------------------------------------------------

void put_page(page *pg)
{
	if (pg->flags & ((1u << PG_head) | (1u << PG_tail))) {
		compound_page_put(pg);
		return;
	}
	if (put_page_testzero(pg))
		single_page_release(pg);
}

bool __get_page_tail(page *pg)
{
	page *head = compound_head(pg);
	if (page_flag_test(head, PG_slab)) {
		if (page_is_tail(pg)) {
			rmw_add_fetch(&head->_count, 1, __ATOMIC_RELAXED);
			return true;
		}
		return false;
	}
	if (head == pg)
		return false;
	if (!get_page_unless_zero(head))
		return false;
	if (page_is_tail(pg)) {
		// The tail's share is recorded in its mapcount while the head's count holds the reference
		// itself. compound_page_put reverses both.
		rmw_add_fetch(&pg->mapcount, 1, __ATOMIC_RELAXED);
		return true;
	}
	// The page stopped being a tail, so the pin on the head goes. put_page is used because that
	// pin may have become the last reference.
	put_page(head);
	return false;
}

// Drops one reference per entry and gathers pages that reach zero on a private list, freed
// together at the end with interrupts back in the caller's state.
void release_pages(page **pages, int nr, bool cold)
{
	zone *locked = nullptr;
	unsigned long flags = 0;
	unsigned int lock_batch = 0;
	LIST_HEAD(free_list);

	for (int i = 0; i < nr; i++) {
		page *pg = pages[i];
		if (pg->flags & ((1u << PG_head) | (1u << PG_tail))) {
			// compound_page_put may run a destructor, so the interrupt state is restored before
			// the call.
			if (locked) {
				arch_local_irq_restore(flags);
				locked = nullptr;
			}
			compound_page_put(pg);
			continue;
		}
		// Interrupts are never kept off for more than a batch in a row.
		if (locked && ++lock_batch == LRU_LOCK_BATCH) {
			arch_local_irq_restore(flags);
			locked = nullptr;
		}
		if (!put_page_testzero(pg))
			continue;
		if (page_flag_test(pg, PG_lru)) {
			zone *z = page_zone(pg);
			if (z != locked) {
				if (locked)
					arch_local_irq_restore(flags);
				lock_batch = 0;
				locked = z;
				flags = arch_local_irq_save();
			}
			pg->flags &= ~(1u << PG_lru);
			lru_list_del(pg, &z->lruvec, page_off_lru(pg));
		}
		pg->flags &= ~(1u << PG_active);
		// The lru link is free for reuse here, as the page is on no LRU list any more.
		list_add(&pg->lru, &free_list);
	}
	if (locked)
		arch_local_irq_restore(flags);
	page_list_free_to_cpu_cache(&free_list, cold);
}

void put_pages_list(list_link *pages)
{
	while (!list_empty(pages)) {
		page *victim = list_entry(pages->prev, page, lru);
		// Unlinked before the put, since that may free the page and its link with it.
		list_del(&victim->lru);
		put_page(victim);
	}
}

unsigned int pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start, unsigned int nr)
{
	pvec->nr = page_cache_gather_pages(mapping, start, nr, pvec->pages);
	return pvec->nr;
}

unsigned int pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index, int tag,
				unsigned int nr)
{
	pvec->nr = find_get_pages_tag(mapping, index, tag, nr, pvec->pages);
	return pvec->nr;
}

unsigned int pagevec_gather_entries(pagevec *pvec, address_space *mapping, unsigned long start,
				    unsigned int nr, unsigned long *indices)
{
	// The slots may hold shadow entries as well as pages. Strip them before releasing the vector;
	// until then indices[i] belongs to pages[i].
	pvec->nr = page_cache_gather_entries(mapping, start, nr, pvec->pages, indices);
	return pvec->nr;
}

void pagevec_strip_shadows(pagevec *pvec)
{
	unsigned int j = 0;
	for (unsigned int i = 0; i < pvec->nr; i++) {
		page *pg = pvec->pages[i];
		// A shadow entry has bit 1 set: it is not a page.
		if (reinterpret_cast<uintptr_t>(pg) & 2)
			continue;
		// Compacts in place; j never passes i, so no unread slot is overwritten. Page, shadow,
		// page becomes two pages with nr 2, after which the caller's index array no longer lines
		// up.
		pvec->pages[j++] = pg;
	}
	pvec->nr = j;
}

int get_kernel_pages(const kernel_page_segment *segs, int nr_segs, int, page **pages)
{
	int seg;
	for (seg = 0; seg < nr_segs; seg++) {
		// Stops at the first segment that is not exactly one page and returns how many were taken.
		// With lengths of one page, one page and half a page the result is 2, and the caller owns
		// those two references.
		if (segs[seg].len != PAGE_SIZE)
			return seg;
		pages[seg] = virt_to_page_inline(segs[seg].base);
		get_page(pages[seg]);
	}
	return seg;
}

int get_kernel_page(unsigned long start, int write, page **pages)
{
	kernel_page_segment seg = {reinterpret_cast<void *>(start), PAGE_SIZE};
	return get_kernel_pages(&seg, 1, write, pages);
}

}  // namespace quarn

// Page reclaim. Pages are taken in batches of 32 from the tails of a
// zone's LRU lists onto a private list (with interrupts off only while
// they move), then examined with interrupts on: clean unmapped page-cache
// pages are freed, leaving a shadow entry; dirty ones are written out when
// the run may write; mapped ones are unmapped through the reverse map;
// referenced ones get another pass or go to the active list. The scan
// share doubles with each priority step from 12 down to 0, and the slab
// caches are shrunk in proportion. There is no swap: the anonymous lists
// are never scanned and an anonymous page that is met is activated.
#include "atomic_rmw.h"
#include "backing_dev.h"
#include "blkdev.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "kthread.h"
#include "mm.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "rmap.h"
#include "sched.h"
#include "shrinker.h"
#include "task.h"
#include "timer.h"
#include "vmscan.h"
#include "vfs.h"
#include "wait.h"
#include "workingset.h"
#include "writeback.h"

#include "internal.h"

namespace quarn {

// Inode writeback's.
void writeback_wake_all_bdis(long nr_pages, int reason);

int vm_swappiness = 60;
int page_cluster;

namespace {

constexpr int DEF_PRIORITY = 12;
// Below this priority every run may write dirty pages.
constexpr int WRITE_PRIORITY = DEF_PRIORITY - 2;
// Isolation modes.
constexpr u32 ISOLATE_CLEAN = 1;
constexpr u32 ISOLATE_UNMAPPED = 2;
// A tenth of a second.
constexpr long RECLAIM_WAIT_TICKS = 25;
constexpr int BLK_RW_ASYNC = 0;
constexpr int WB_REASON_TRY_TO_FREE_PAGES = 1;

struct reclaim_control {
	unsigned long nr_to_reclaim;
	gfp_t gfp_mask;
	int order;
	const unsigned long *nodemask;
	int priority;
	bool may_write;
	bool may_unmap;
	bool retried;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
};

// What reclaim_page_list counted for its caller.
struct page_list_counts {
	unsigned long dirty, unqueued_dirty, congested, writeback, immediate;
};

enum page_references { PAGEREF_RECLAIM, PAGEREF_RECLAIM_CLEAN, PAGEREF_KEEP, PAGEREF_ACTIVATE };
enum pageout_result { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };

DECLARE_WAIT_QUEUE_HEAD(kswapd_wait_head);
DECLARE_WAIT_QUEUE_HEAD(pfmemalloc_wait_head);

waitqueue_head *kswapd_waitq(pgdat *node)
{
	if (!node->kswapd_wait)
		node->kswapd_wait = &kswapd_wait_head;
	return static_cast<waitqueue_head *>(node->kswapd_wait);
}

waitqueue_head *reserve_waitq(pgdat *node)
{
	if (!node->pfmemalloc_wait)
		node->pfmemalloc_wait = &pfmemalloc_wait_head;
	return static_cast<waitqueue_head *>(node->pfmemalloc_wait);
}

bool current_is_kswapd() { return get_current()->flags & PF_KSWAPD; }

zone_stat_item lru_counter_of(lru_list_index lru)
{
	return static_cast<zone_stat_item>(static_cast<unsigned int>(NR_INACTIVE_ANON) + lru);
}
zone_stat_item isolated_counter_of(bool file) { return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON; }
bool lru_is_file(lru_list_index lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
bool lru_is_active(lru_list_index lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

page *tail_page(list_link *list) { return container_of(list->prev, &page::lru); }

bool page_ref_drop_to_zero(page *pg) { return rmw_sub_fetch(&pg->_count, 1, __ATOMIC_RELAXED) == 0; }
bool page_ref_get_unless_zero(page *pg) { return page_cache_get_speculative(pg); }


void compound_destructor_call(page *pg)
{
	auto destructor = reinterpret_cast<void (*)(page *)>(pg[1].lru.next);
	destructor(pg);
}

// A page dropped its last reference while on the caller's list: it leaves
// its LRU list again. Interrupts off; compound pages are destroyed with
// interrupts on, others collected for the caller to free.
void page_release_from_lru(page *pg, lru_vector *lv, lru_list_index lru, list_link *pages_to_free)
{
	page_flag_clear(pg, PG_lru);
	page_flag_clear(pg, PG_active);
	lru_list_del(pg, lv, lru);
	if (page_flag_test(pg, PG_head)) {
		arch_local_irq_enable();
		compound_destructor_call(pg);
		arch_local_irq_disable();
	} else {
		list_add(&pg->lru, pages_to_free);
	}
}

}  // namespace

// ---- Evictability and single-page isolation ---------------------------------------------------

bool page_is_evictable(const page *pg)
{
	address_space *mapping = page_is_anon(pg) ? nullptr : pg->mapping;
	if (mapping && mapping_unevictable(mapping))
		return false;
	return !page_flag_test(pg, PG_mlocked);
}

int lru_isolate_page(page *pg)
{
	if (!page_flag_test(pg, PG_lru))
		return -EBUSY;
	unsigned long flags = arch_local_irq_save();
	if (!page_flag_test(pg, PG_lru)) {
		arch_local_irq_restore(flags);
		return -EBUSY;
	}
	lru_list_index lru = page_lru(pg);
	get_page(pg);
	page_flag_clear(pg, PG_lru);
	lru_list_del(pg, &page_zone(pg)->lruvec, lru);
	arch_local_irq_restore(flags);
	return 0;
}

void lru_putback_page(page *pg)
{
	for (;;) {
		page_clear_flag_atomic(pg, PG_unevictable);
		if (page_is_evictable(pg)) {
			lru_cache_add_page(pg);
			break;
		}
		lru_add_unevictable(pg);
		// It may have become evictable while it went on the list: then
		// it must not stay there, where reclaim never looks.
		if (page_is_evictable(pg) && !lru_isolate_page(pg)) {
			put_page(pg);
			continue;
		}
		break;
	}
	put_page(pg);
}

void lru_rescue_unevictable(page **pages, int nr)
{
	zone *locked = nullptr;
	unsigned long flags = 0;
	for (int i = 0; i < nr; i++) {
		page *pg = pages[i];
		zone *z = page_zone(pg);
		if (z != locked) {
			if (locked)
				arch_local_irq_restore(flags);
			locked = z;
			flags = arch_local_irq_save();
		}
		if (!page_flag_test(pg, PG_lru) || !page_flag_test(pg, PG_unevictable) || !page_is_evictable(pg))
			continue;
		page_flag_clear(pg, PG_unevictable);
		lru_list_del(pg, &z->lruvec, LRU_UNEVICTABLE);
		lru_list_add(pg, &z->lruvec, page_lru(pg));
	}
	if (locked)
		arch_local_irq_restore(flags);
}

bool zone_is_reclaimable(zone *z)
{
	long file = zone_page_state(z, NR_INACTIVE_FILE) + zone_page_state(z, NR_ACTIVE_FILE);
	return zone_page_state(z, NR_PAGES_SCANNED) < file * 6;
}

// ---- Removing a page from its mapping ---------------------------------------------------------

namespace {

// Only the cache's reference and the caller's may be left: 1 when the
// page left the mapping (its count then 0), else 0.
int page_remove_from_mapping(address_space *mapping, page *pg, bool reclaimed)
{
	unsigned long flags = arch_local_irq_save();
	s32 expected = 2;
	if (!rmw_compare_exchange(&pg->_count, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
		arch_local_irq_restore(flags);
		return 0;
	}
	// Dirtied by a user that still held it: it stays.
	if (page_flag_test(pg, PG_dirty)) {
		__atomic_store_n(&pg->_count, 2, __ATOMIC_RELEASE);
		arch_local_irq_restore(flags);
		return 0;
	}
	void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
	void *shadow = nullptr;
	if (reclaimed && !page_flag_test(pg, PG_swapbacked) && !mapping_exiting(mapping))
		shadow = workingset_evict_shadow(mapping, pg);
	page_cache_remove_locked(pg, shadow);
	arch_local_irq_restore(flags);
	if (freepage)
		freepage(pg);
	return 1;
}

}  // namespace

int page_detach_from_mapping(address_space *mapping, page *pg)
{
	if (!page_remove_from_mapping(mapping, pg, false))
		return 0;
	__atomic_store_n(&pg->_count, 1, __ATOMIC_RELEASE);
	return 1;
}

// ---- Batches of one list ------------------------------------------------------------------------

namespace {

bool lru_isolate_check(page *pg, u32 mode)
{
	if (!page_flag_test(pg, PG_lru) || page_flag_test(pg, PG_unevictable))
		return false;
	if ((mode & ISOLATE_CLEAN) && (page_flag_test(pg, PG_writeback) || page_flag_test(pg, PG_dirty)))
		return false;
	if ((mode & ISOLATE_UNMAPPED) && page_mapped(pg))
		return false;
	// A count of 0: the page is being freed.
	if (!page_ref_get_unless_zero(pg))
		return false;
	page_flag_clear(pg, PG_lru);
	return true;
}

// Interrupts off. Up to nr pages from the tail of one list onto dst; every
// page looked at counts as scanned.
unsigned long lru_isolate_batch(unsigned long nr, lru_vector *lv, lru_list_index lru, list_link *dst,
				unsigned long *nr_scanned, u32 mode)
{
	list_link *src = &lv->lists[lru];
	unsigned long taken = 0, scan = 0;
	for (; scan < nr && !list_empty(src); scan++) {
		page *pg = tail_page(src);
		if (lru_isolate_check(pg, mode)) {
			list_move(&pg->lru, dst);
			taken++;
		} else {
			list_move(&pg->lru, src);
		}
	}
	*nr_scanned = scan;
	return taken;
}

u32 isolate_mode_of(const reclaim_control *rc)
{
	u32 mode = 0;
	if (!rc->may_unmap)
		mode |= ISOLATE_UNMAPPED;
	if (!rc->may_write)
		mode |= ISOLATE_CLEAN;
	return mode;
}

// Interrupts off. The survivors of a page-list pass go back to the heads
// of their lists; pages whose last reference went stay on page_list.
void lru_putback_inactive_batch(zone *z, list_link *page_list)
{
	lru_vector *lv = &z->lruvec;
	LIST_HEAD(pages_to_free);
	while (!list_empty(page_list)) {
		page *pg = tail_page(page_list);
		list_del(&pg->lru);
		if (!page_is_evictable(pg)) {
			arch_local_irq_enable();
			lru_putback_page(pg);
			arch_local_irq_disable();
			continue;
		}
		page_flag_set(pg, PG_lru);
		lru_list_index lru = page_lru(pg);
		lru_list_add(pg, lv, lru);
		if (page_ref_drop_to_zero(pg))
			page_release_from_lru(pg, lv, lru, &pages_to_free);
	}
	list_splice(&pages_to_free, page_list);
}

// Interrupts off: every page of the list to list lru.
void lru_move_active_batch(zone *z, list_link *list, list_link *pages_to_free, lru_list_index lru)
{
	lru_vector *lv = &z->lruvec;
	while (!list_empty(list)) {
		page *pg = tail_page(list);
		page_flag_set(pg, PG_lru);
		list_move(&pg->lru, &lv->lists[lru]);
		mod_zone_page_state(z, lru_counter_of(lru), 1);
		if (page_ref_drop_to_zero(pg))
			page_release_from_lru(pg, lv, lru, pages_to_free);
	}
}

bool reclaim_may_throttle()
{
	task_struct *task = get_current();
	if (!(task->flags & PF_LESS_THROTTLE) || !task->backing_dev_info)
		return true;
	return bdi_write_congested(task->backing_dev_info);
}

bool too_many_isolated(zone *z, bool file, const reclaim_control *rc)
{
	if (current_is_kswapd())
		return false;
	long inactive = zone_page_state(z, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
	long isolated = zone_page_state(z, isolated_counter_of(file));
	// Callers that may do I/O and enter file systems are held back
	// earlier than those that cannot make progress otherwise.
	if ((rc->gfp_mask & (GFP_MAY_IO | GFP_MAY_FS)) == (GFP_MAY_IO | GFP_MAY_FS))
		inactive >>= 3;
	return isolated > inactive;
}

bool page_is_cache_freeable(const page *pg)
{
	// The cache's reference, the isolation's, and the buffers' if any.
	return pg->_count - (page_has_private(pg) ? 1 : 0) == 2;
}

bool may_write_to_device(bdi *dev)
{
	task_struct *task = get_current();
	if (task->flags & PF_SWAPWRITE)
		return true;
	if (!bdi_write_congested(dev))
		return true;
	return dev == task->backing_dev_info;
}

void handle_write_error(address_space *mapping, page *pg, int error)
{
	lock_page(pg);
	if (pg->mapping == mapping)
		mapping_set_error(mapping, error);
	unlock_page(pg);
}

pageout_result pageout(page *pg, address_space *mapping, reclaim_control *)
{
	if (!page_is_cache_freeable(pg))
		return PAGE_KEEP;
	if (!mapping) {
		// Buffers of a page truncated while they were in flight.
		if (page_has_private(pg) && try_to_free_buffers(pg)) {
			page_clear_flag_atomic(pg, PG_dirty);
			pr_info("vmscan: %s: orphaned page\n", "pageout");
			return PAGE_CLEAN;
		}
		return PAGE_KEEP;
	}
	if (!mapping->a_ops || !mapping->a_ops->writepage)
		return PAGE_ACTIVATE;
	if (!may_write_to_device(inode_to_bdi(mapping->host)))
		return PAGE_KEEP;
	if (!clear_page_dirty_for_io(pg))
		return PAGE_CLEAN;

	writeback_request wbc = {};
	wbc.nr_to_write = SWAP_CLUSTER_PAGES;
	wbc.range_start = 0;
	wbc.range_end = 0x7FFFFFFFFFFFFFFFLL;
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.flags = WBC_FOR_RECLAIM;
	// Its writeback completion rotates it to the tail.
	page_set_flag_atomic(pg, PG_reclaim);
	int res = mapping->a_ops->writepage(pg, &wbc);
	if (res < 0)
		handle_write_error(mapping, pg, res);
	if (res == AOP_WRITEPAGE_ACTIVATE) {
		page_clear_flag_atomic(pg, PG_reclaim);
		return PAGE_ACTIVATE;
	}
	if (!page_flag_test(pg, PG_writeback))
		page_clear_flag_atomic(pg, PG_reclaim);
	inc_zone_page_state(pg, NR_VMSCAN_WRITE);
	return PAGE_SUCCESS;
}

page_references page_check_references(page *pg)
{
	unsigned long vm_flags;
	int referenced_ptes = page_count_references(pg, 1, &vm_flags);
	bool referenced_page = page_test_and_clear_flag(pg, PG_referenced);
	// Unmapping it will find the locked area and mark it mlocked.
	if (vm_flags & VMA_LOCKED)
		return PAGEREF_RECLAIM;
	if (referenced_ptes) {
		if (page_flag_test(pg, PG_swapbacked))
			return PAGEREF_ACTIVATE;
		// Mapped file pages get a second pass before activation, except
		// program text and pages in use by more than one mapping.
		page_set_flag_atomic(pg, PG_referenced);
		if (referenced_page || referenced_ptes > 1)
			return PAGEREF_ACTIVATE;
		if (vm_flags & VMA_EXEC)
			return PAGEREF_ACTIVATE;
		return PAGEREF_KEEP;
	}
	if (referenced_page && !page_flag_test(pg, PG_swapbacked))
		return PAGEREF_RECLAIM_CLEAN;
	return PAGEREF_RECLAIM;
}

address_space *page_file_mapping(const page *pg) { return page_is_anon(pg) ? nullptr : pg->mapping; }

unsigned long reclaim_page_list(list_link *page_list, zone *z, reclaim_control *rc, unsigned int ttu,
				page_list_counts *counts)
{
	LIST_HEAD(ret_pages);
	LIST_HEAD(free_pages);
	unsigned long nr_reclaimed = 0;
	page_list_counts c = {};
	cond_resched();

	while (!list_empty(page_list)) {
		cond_resched();
		page *pg = tail_page(page_list);
		list_del(&pg->lru);
		address_space *mapping;
		page_references references = PAGEREF_RECLAIM;
		bool may_enter_fs, dirty, writeback;

		if (!trylock_page(pg))
			goto keep;
		rc->nr_scanned++;
		if (!page_is_evictable(pg))
			goto keep_locked;
		if (!rc->may_unmap && page_mapped(pg))
			goto keep_locked;
		// Unmapping is costly: mapped pages drive slab shrinking harder.
		if (page_mapped(pg))
			rc->nr_scanned++;
		may_enter_fs = rc->gfp_mask & GFP_MAY_FS;

		dirty = writeback = false;
		mapping = page_file_mapping(pg);
		if (!page_flag_test(pg, PG_swapbacked)) {
			dirty = page_flag_test(pg, PG_dirty);
			writeback = page_flag_test(pg, PG_writeback);
			if (page_has_private(pg) && mapping && mapping->a_ops && mapping->a_ops->is_dirty_writeback)
				mapping->a_ops->is_dirty_writeback(pg, &dirty, &writeback);
		}
		if (dirty || writeback)
			c.dirty++;
		if (dirty && !writeback)
			c.unqueued_dirty++;
		if (((dirty || writeback) && mapping && bdi_write_congested(inode_to_bdi(mapping->host))) ||
		    (writeback && page_flag_test(pg, PG_reclaim)))
			c.congested++;

		if (page_flag_test(pg, PG_writeback)) {
			if (current_is_kswapd() && page_flag_test(pg, PG_reclaim) && zone_flag_test(z, ZF_WRITEBACK)) {
				c.immediate++;
			} else {
				page_set_flag_atomic(pg, PG_reclaim);
				c.writeback++;
			}
			goto keep_locked;
		}

		references = page_check_references(pg);
		if (references == PAGEREF_ACTIVATE)
			goto activate_locked;
		if (references == PAGEREF_KEEP)
			goto keep_locked;

		// No swap: an anonymous page has nowhere to go.
		if (page_is_anon(pg)) {
			if (rc->gfp_mask & GFP_MAY_IO)
				goto activate_locked;
			goto keep_locked;
		}

		if (page_mapped(pg) && mapping) {
			switch (page_unmap_all(pg, ttu)) {
			case SWAP_FAIL:
				goto activate_locked;
			case SWAP_AGAIN:
			case SWAP_MLOCK:
				goto keep_locked;
			default:
				break;
			}
		}

		if (page_flag_test(pg, PG_dirty)) {
			// Only kswapd writes, and only once the zone is known to be
			// full of dirty pages; others leave it to the flusher and have
			// it rotated when written.
			if (!page_flag_test(pg, PG_swapbacked) && (!current_is_kswapd() || !zone_flag_test(z, ZF_DIRTY))) {
				inc_zone_page_state(pg, NR_VMSCAN_IMMEDIATE);
				page_set_flag_atomic(pg, PG_reclaim);
				goto keep_locked;
			}
			if (references == PAGEREF_RECLAIM_CLEAN || !may_enter_fs || !rc->may_write)
				goto keep_locked;
			switch (pageout(pg, mapping, rc)) {
			case PAGE_KEEP:
				goto keep_locked;
			case PAGE_ACTIVATE:
				goto activate_locked;
			case PAGE_SUCCESS:
				// The writer unlocked it.
				if (page_flag_test(pg, PG_writeback) || page_flag_test(pg, PG_dirty))
					goto keep;
				if (!trylock_page(pg))
					goto keep;
				if (page_flag_test(pg, PG_dirty) || page_flag_test(pg, PG_writeback))
					goto keep_locked;
				mapping = page_file_mapping(pg);
				break;
			case PAGE_CLEAN:
				break;
			}
		}

		if (page_has_private(pg)) {
			if (!try_to_release_page(pg, rc->gfp_mask))
				goto activate_locked;
			if (!mapping && pg->_count == 1) {
				unlock_page(pg);
				if (page_ref_drop_to_zero(pg))
					goto free_it;
				// Someone else holds it now; it is theirs to free.
				nr_reclaimed++;
				continue;
			}
		}

		if (!mapping || !page_remove_from_mapping(mapping, pg, true))
			goto keep_locked;
		// Nobody can find the page any more: a plain store unlocks it.
		page_flag_clear(pg, PG_locked);
	free_it:
		nr_reclaimed++;
		list_add(&pg->lru, &free_pages);
		continue;
	activate_locked:
		page_set_flag_atomic(pg, PG_active);
	keep_locked:
		unlock_page(pg);
	keep:
		list_add(&pg->lru, &ret_pages);
	}

	page_list_free_to_cpu_cache(&free_pages, true);
	list_splice(&ret_pages, page_list);
	counts->dirty += c.dirty;
	counts->unqueued_dirty += c.unqueued_dirty;
	counts->congested += c.congested;
	counts->writeback += c.writeback;
	counts->immediate += c.immediate;
	return nr_reclaimed;
}

unsigned long reclaim_inactive_list(unsigned long nr, zone *z, reclaim_control *rc, lru_list_index lru)
{
	bool file = lru_is_file(lru);
	lru_vector *lv = &z->lruvec;
	while (too_many_isolated(z, file, rc)) {
		congestion_wait(BLK_RW_ASYNC, RECLAIM_WAIT_TICKS);
		// Let it exit and free its memory.
		if (fatal_signal_pending(get_current()))
			return SWAP_CLUSTER_PAGES;
	}
	lru_pagevecs_drain_local();

	LIST_HEAD(page_list);
	unsigned long scanned;
	arch_local_irq_disable();
	unsigned long taken = lru_isolate_batch(nr, lv, lru, &page_list, &scanned, isolate_mode_of(rc));
	mod_zone_page_state(z, lru_counter_of(lru), -static_cast<long>(taken));
	mod_zone_page_state(z, isolated_counter_of(file), static_cast<long>(taken));
	mod_zone_page_state(z, NR_PAGES_SCANNED, static_cast<long>(scanned));
	arch_local_irq_enable();
	if (!taken)
		return 0;

	page_list_counts counts = {};
	unsigned long reclaimed = reclaim_page_list(&page_list, z, rc, TTU_UNMAP, &counts);

	arch_local_irq_disable();
	lru_putback_inactive_batch(z, &page_list);
	mod_zone_page_state(z, isolated_counter_of(file), -static_cast<long>(taken));
	arch_local_irq_enable();
	page_list_free_to_cpu_cache(&page_list, true);

	if (counts.writeback && counts.writeback == taken)
		zone_flag_set(z, ZF_WRITEBACK);
	if (counts.dirty && counts.dirty == counts.congested)
		zone_flag_set(z, ZF_CONGESTED);
	if (counts.unqueued_dirty == taken)
		zone_flag_set(z, ZF_DIRTY);
	if (counts.immediate && reclaim_may_throttle())
		congestion_wait(BLK_RW_ASYNC, RECLAIM_WAIT_TICKS);
	if (!current_is_kswapd() && reclaim_may_throttle())
		wait_iff_congested(z, BLK_RW_ASYNC, RECLAIM_WAIT_TICKS);
	return reclaimed;
}

void reclaim_active_list(unsigned long nr, zone *z, reclaim_control *rc, lru_list_index lru)
{
	bool file = lru_is_file(lru);
	lru_vector *lv = &z->lruvec;
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	lru_pagevecs_drain_local();

	unsigned long scanned;
	arch_local_irq_disable();
	unsigned long taken = lru_isolate_batch(nr, lv, lru, &l_hold, &scanned, isolate_mode_of(rc));
	mod_zone_page_state(z, NR_PAGES_SCANNED, static_cast<long>(scanned));
	mod_zone_page_state(z, lru_counter_of(lru), -static_cast<long>(taken));
	mod_zone_page_state(z, isolated_counter_of(file), static_cast<long>(taken));
	arch_local_irq_enable();

	while (!list_empty(&l_hold)) {
		cond_resched();
		page *pg = tail_page(&l_hold);
		list_del(&pg->lru);
		if (!page_is_evictable(pg)) {
			lru_putback_page(pg);
			continue;
		}
		unsigned long vm_flags;
		// Program text in use stays active: it is expensive to lose.
		if (page_count_references(pg, 0, &vm_flags) && (vm_flags & VMA_EXEC) &&
		    !page_flag_test(pg, PG_swapbacked)) {
			list_add(&pg->lru, &l_active);
			continue;
		}
		page_flag_clear(pg, PG_active);
		list_add(&pg->lru, &l_inactive);
	}

	arch_local_irq_disable();
	lru_move_active_batch(z, &l_active, &l_hold, lru);
	lru_move_active_batch(z, &l_inactive, &l_hold, static_cast<lru_list_index>(lru - 1));
	mod_zone_page_state(z, isolated_counter_of(file), -static_cast<long>(taken));
	arch_local_irq_enable();
	page_list_free_to_cpu_cache(&l_hold, true);
}

unsigned long reclaim_list(lru_list_index lru, unsigned long nr, zone *z, reclaim_control *rc)
{
	if (lru_is_active(lru)) {
		// Only the file pair can be out of balance without swap.
		if (lru == LRU_ACTIVE_FILE &&
		    zone_page_state(z, NR_INACTIVE_FILE) < zone_page_state(z, NR_ACTIVE_FILE))
			reclaim_active_list(nr, z, rc, lru);
		return 0;
	}
	return reclaim_inactive_list(nr, z, rc, lru);
}

// ---- One zone --------------------------------------------------------------------------------

bool reclaim_zone(zone *z, reclaim_control *rc, bool is_classzone)
{
	unsigned long reclaimed_before = rc->nr_reclaimed;
	unsigned long scanned_before = rc->nr_scanned;
	bool force_scan = current_is_kswapd() && !zone_is_reclaimable(z);

	unsigned long targets[4] = {};
	unsigned long eligible = 0;
	bool any = false;
	constexpr lru_list_index file_lists[] = {LRU_INACTIVE_FILE, LRU_ACTIVE_FILE};
	for (lru_list_index lru : file_lists) {
		unsigned long size = static_cast<unsigned long>(zone_page_state(z, lru_counter_of(lru)));
		eligible += size;
		targets[lru] = size >> rc->priority;
		any |= targets[lru] != 0;
	}
	if (!any && force_scan) {
		for (lru_list_index lru : file_lists) {
			unsigned long size = static_cast<unsigned long>(zone_page_state(z, lru_counter_of(lru)));
			targets[lru] = size < SWAP_CLUSTER_PAGES ? size : SWAP_CLUSTER_PAGES;
		}
	}
	// A direct reclaimer at the first priority finishes its targets.
	bool scan_adjusted = !current_is_kswapd() && rc->priority == DEF_PRIORITY;

	unsigned long reclaimed = 0;
	while (targets[LRU_INACTIVE_ANON] || targets[LRU_ACTIVE_FILE] || targets[LRU_INACTIVE_FILE]) {
		for (unsigned int i = 0; i < 4; i++) {
			if (!targets[i])
				continue;
			unsigned long n = targets[i] < SWAP_CLUSTER_PAGES ? targets[i] : SWAP_CLUSTER_PAGES;
			targets[i] -= n;
			reclaimed += reclaim_list(static_cast<lru_list_index>(i), n, z, rc);
		}
		// The anonymous targets are 0: no rebalancing is left to do.
		if (reclaimed >= rc->nr_to_reclaim && !scan_adjusted)
			break;
	}
	rc->nr_reclaimed += reclaimed;
	vm_writeout_throttle(rc->gfp_mask);

	if (is_classzone) {
		shrink_slab(rc->gfp_mask, 0, rc->nr_scanned - scanned_before, eligible);
		slab_reclaim_tally *tally = get_current()->reclaim_state;
		if (tally) {
			rc->nr_reclaimed += tally->reclaimed_slab;
			tally->reclaimed_slab = 0;
		}
	}
	return rc->nr_reclaimed != reclaimed_before;
}

// ---- Direct reclaim ----------------------------------------------------------------------------

bool node_reserve_watermark_ok(pgdat *node)
{
	zone *z = &node->zones[ZONE_NORMAL];
	if (!zone_populated(z) || min_wmark_pages(z) == 0)
		return true;
	bool ok = static_cast<unsigned long>(zone_page_state(z, NR_FREE_PAGES)) > min_wmark_pages(z) / 2;
	if (!ok && waitqueue_active(kswapd_waitq(node))) {
		node->kswapd_classzone_idx = ZONE_NORMAL;
		wake_up_interruptible(kswapd_waitq(node));
	}
	return ok;
}

// Throttles a direct reclaimer while the node's reserve is low: true when
// it got a fatal signal (the caller returns at once so that it can exit).
bool throttle_direct_reclaim(gfp_t gfp, zonelist *list, const unsigned long *nodemask)
{
	task_struct *task = get_current();
	if (task->flags & PF_KTHREAD)
		return false;
	if (fatal_signal_pending(task))
		return true;
	pgdat *node = nullptr;
	for (zone_ref *ref = zonelist_skip_to_eligible_zone(list->refs, gfp_zone(gfp), nodemask); ref->z;
	     ref = zonelist_skip_to_eligible_zone(ref + 1, gfp_zone(gfp), nodemask)) {
		if (ref->zone_idx != ZONE_NORMAL)
			continue;
		node = ref->z->node;
		if (node_reserve_watermark_ok(node))
			return false;
		break;
	}
	if (!node)
		return false;
	if (!(gfp & GFP_MAY_FS))
		wait_event_interruptible_timeout(*reserve_waitq(node), node_reserve_watermark_ok(node), 250);
	else
		(void)wait_event_killable(*reserve_waitq(node), node_reserve_watermark_ok(node));
	return fatal_signal_pending(task);
}

bool reclaim_zonelist(zonelist *list, reclaim_control *rc)
{
	int high = gfp_zone(rc->gfp_mask);
	bool reclaimable = false;
	for (zone_ref *ref = zonelist_skip_to_eligible_zone(list->refs, high, rc->nodemask); ref->z;
	     ref = zonelist_skip_to_eligible_zone(ref + 1, high, rc->nodemask)) {
		zone *z = ref->z;
		if (!zone_populated(z))
			continue;
		int classzone = high;
		while (classzone > 0 && !zone_populated(&z->node->zones[classzone]))
			classzone--;
		if (rc->priority != DEF_PRIORITY && !zone_is_reclaimable(z))
			continue;
		if (reclaim_zone(z, rc, zone_idx(z) == classzone))
			reclaimable = true;
		if (zone_is_reclaimable(z))
			reclaimable = true;
	}
	return reclaimable;
}

unsigned long reclaim_sweeps(zonelist *list, reclaim_control *rc)
{
	for (;;) {
		unsigned long total_scanned = 0;
		bool reclaimable = false;
		do {
			rc->nr_scanned = 0;
			reclaimable = reclaim_zonelist(list, rc);
			total_scanned += rc->nr_scanned;
			if (rc->nr_reclaimed >= rc->nr_to_reclaim)
				break;
			if (rc->priority < WRITE_PRIORITY)
				rc->may_write = true;
			// Much scanned and little freed: the flushers are behind.
			if (total_scanned > rc->nr_to_reclaim + rc->nr_to_reclaim / 2) {
				writeback_wake_all_bdis(laptop_mode ? 0 : static_cast<long>(total_scanned),
							WB_REASON_TRY_TO_FREE_PAGES);
				rc->may_write = true;
			}
		} while (--rc->priority >= 0);
		if (rc->nr_reclaimed)
			return rc->nr_reclaimed;
		if (rc->retried)
			return reclaimable ? 1 : 0;
		rc->retried = true;
		rc->priority = DEF_PRIORITY;
	}
}

}  // namespace

unsigned long reclaim_direct_for_allocation(zonelist *list, unsigned int order, gfp_t gfp,
					    const unsigned long *nodemask)
{
	reclaim_control rc = {};
	rc.nr_to_reclaim = SWAP_CLUSTER_PAGES;
	rc.gfp_mask = (get_current()->flags & PF_MEMALLOC_NOIO) ? gfp & ~(GFP_MAY_IO | GFP_MAY_FS) : gfp;
	rc.order = static_cast<int>(order);
	rc.nodemask = nodemask;
	rc.priority = DEF_PRIORITY;
	rc.may_write = !laptop_mode;
	rc.may_unmap = true;
	if (throttle_direct_reclaim(rc.gfp_mask, list, nodemask))
		return 1;
	return reclaim_sweeps(list, &rc);
}

// ---- kswapd ----------------------------------------------------------------------------------

namespace {

bool zone_balanced_check(zone *z, int order, unsigned long gap, int classzone)
{
	return zone_watermark_check_safe(z, static_cast<unsigned int>(order), high_wmark_pages(z) + gap, classzone, 0);
}

bool node_balanced_check(pgdat *node, int order, int classzone)
{
	unsigned long managed = 0, balanced = 0;
	for (int i = 0; i <= classzone; i++) {
		zone *z = &node->zones[i];
		if (!zone_populated(z))
			continue;
		managed += z->managed;
		// A zone that cannot be reclaimed any more counts as balanced.
		if (!zone_is_reclaimable(z)) {
			balanced += z->managed;
			continue;
		}
		if (zone_balanced_check(z, order, 0, i))
			balanced += z->managed;
		else if (!order)
			return false;
	}
	if (order)
		return balanced >= managed / 4;
	return true;
}

int kswapd_balance_node(pgdat *node, int order, int *classzone)
{
	reclaim_control rc = {};
	rc.gfp_mask = GFP_STANDARD;
	rc.order = order;
	rc.priority = DEF_PRIORITY;
	rc.may_write = !laptop_mode;
	rc.may_unmap = true;
	int end_zone = 0;
	do {
		bool raise_priority = true;
		bool found = false;
		rc.nr_reclaimed = 0;
		for (int i = node->nr_zones - 1; i >= 0; i--) {
			zone *z = &node->zones[i];
			if (!zone_populated(z))
				continue;
			if (rc.priority != DEF_PRIORITY && !zone_is_reclaimable(z))
				continue;
			if (!zone_balanced_check(z, order, 0, 0)) {
				end_zone = i;
				found = true;
				break;
			}
			zone_flag_clear(z, ZF_CONGESTED);
			zone_flag_clear(z, ZF_DIRTY);
		}
		if (!found)
			break;
		if (rc.priority < WRITE_PRIORITY)
			rc.may_write = true;
		for (int i = 0; i <= end_zone; i++) {
			zone *z = &node->zones[i];
			if (!zone_populated(z))
				continue;
			if (rc.priority != DEF_PRIORITY && !zone_is_reclaimable(z))
				continue;
			rc.nr_scanned = 0;
			rc.nr_to_reclaim = high_wmark_pages(z) > SWAP_CLUSTER_PAGES ? high_wmark_pages(z) : SWAP_CLUSTER_PAGES;
			unsigned long gap = (z->managed + 99) / 100;
			if (gap > low_wmark_pages(z))
				gap = low_wmark_pages(z);
			if (zone_balanced_check(z, order, gap, end_zone)) {
				raise_priority = false;
				continue;
			}
			reclaim_zone(z, &rc, i == end_zone);
			zone_flag_clear(z, ZF_WRITEBACK);
			if (zone_is_reclaimable(z) && zone_balanced_check(z, order, 0, end_zone)) {
				zone_flag_clear(z, ZF_CONGESTED);
				zone_flag_clear(z, ZF_DIRTY);
			}
			if (rc.nr_scanned >= rc.nr_to_reclaim)
				raise_priority = false;
		}
		if (waitqueue_active(reserve_waitq(node)) && node_reserve_watermark_ok(node))
			wake_up_all(reserve_waitq(node));
		// Enough order-0 pages came free: the large request may now be met
		// by the allocator's own merging, or not at all.
		if (order && rc.nr_reclaimed >= (2UL << order))
			order = rc.order = 0;
		if (kthread_should_stop())
			break;
		if (raise_priority || !rc.nr_reclaimed)
			rc.priority--;
	} while (rc.priority >= 1 && !node_balanced_check(node, order, *classzone));
	*classzone = end_zone;
	return order;
}

bool kswapd_sleep_check(pgdat *node, int order, long remaining, int classzone)
{
	if (remaining)
		return false;
	// Throttled reclaimers wait for kswapd; it is going to sleep.
	if (waitqueue_active(reserve_waitq(node)))
		wake_up_all(reserve_waitq(node));
	return node_balanced_check(node, order, classzone);
}

void kswapd_try_to_sleep(pgdat *node, int order, int classzone)
{
	if (kthread_should_stop())
		return;
	DEFINE_WAIT(wait);
	long remaining = 0;
	prepare_to_wait(kswapd_waitq(node), &wait, TASK_INTERRUPTIBLE);
	// A short nap first: if the node stays balanced, sleep until woken.
	if (kswapd_sleep_check(node, order, remaining, classzone)) {
		remaining = schedule_timeout(RECLAIM_WAIT_TICKS);
		finish_wait(kswapd_waitq(node), &wait);
		prepare_to_wait(kswapd_waitq(node), &wait, TASK_INTERRUPTIBLE);
	}
	if (kswapd_sleep_check(node, order, remaining, classzone) && !kthread_should_stop())
		schedule();
	finish_wait(kswapd_waitq(node), &wait);
}

void kswapd_take_request(pgdat *node, int *order, int *classzone)
{
	*order = node->kswapd_max_order;
	*classzone = node->kswapd_classzone_idx;
	node->kswapd_max_order = 0;
	node->kswapd_classzone_idx = node->nr_zones - 1;
}

int kswapd_main(void *data)
{
	auto *node = static_cast<pgdat *>(data);
	task_struct *task = get_current();
	slab_reclaim_tally tally = {0};
	task->reclaim_state = &tally;
	// It frees memory: it may use the reserves and write to any device.
	task->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;

	int order = 0, new_order = 0, balanced_order = 0;
	int classzone = node->nr_zones - 1, new_classzone = classzone, balanced_classzone = classzone;
	for (;;) {
		if (balanced_classzone >= new_classzone && balanced_order == new_order)
			kswapd_take_request(node, &new_order, &new_classzone);
		if (order < new_order || classzone > new_classzone) {
			order = new_order;
			classzone = new_classzone;
		} else {
			kswapd_try_to_sleep(node, balanced_order, balanced_classzone);
			kswapd_take_request(node, &order, &classzone);
			new_order = order;
			new_classzone = classzone;
		}
		if (kthread_should_stop())
			break;
		balanced_classzone = classzone;
		balanced_order = kswapd_balance_node(node, order, &balanced_classzone);
	}
	task->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
	task->reclaim_state = nullptr;
	return 0;
}

}  // namespace

void kswapd_wake(zone *z, unsigned int order, int classzone_idx)
{
	if (!zone_populated(z))
		return;
	pgdat *node = z->node;
	int ord = static_cast<int>(order);
	if (node->kswapd_max_order < ord) {
		node->kswapd_max_order = ord;
		if (classzone_idx < node->kswapd_classzone_idx)
			node->kswapd_classzone_idx = classzone_idx;
	}
	if (!waitqueue_active(kswapd_waitq(node)))
		return;
	if (zone_balanced_check(z, ord, 0, 0))
		return;
	wake_up_interruptible(kswapd_waitq(node));
}

int kswapd_start(int nid)
{
	pgdat *node = &contig_page_data;
	if (node->kswapd)
		return 0;
	node->kswapd_classzone_idx = node->nr_zones - 1;
	task_struct *task = kthread_create_on_node(kswapd_main, node, nid, "kswapd%d", nid);
	if (IS_ERR(task)) {
		pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
		return static_cast<int>(PTR_ERR(task));
	}
	node->kswapd = task;
	wake_up_process(task);
	return 0;
}

namespace {

// Stored only: there is no swap to read clusters from.
int kswapd_boot_init()
{
	page_cluster = totalram_pages < 4096 ? 2 : 3;
	kswapd_start(0);
	return 0;
}
device_initcall(kswapd_boot_init);

}  // namespace

}  // namespace quarn

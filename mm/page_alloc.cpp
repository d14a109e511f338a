// The page allocator: a binary buddy system per zone with free lists
// split by mobility type, a per-CPU cache of single pages per zone, the
// watermark test and the slow path. The zone lock has no storage on this
// uniprocessor: taking it means masking interrupts.
#include "atomic_rmw.h"
#include "diagnostics.h"
#include "errno.h"
#include "internal.h"
#include "irqflags.h"
#include "mmzone.h"
#include "oom.h"
#include "page.h"
#include "printk.h"
#include "ratelimit.h"
#include "string.h"
#include "task_state.h"
#include "vmscan.h"
#include "vsprintf.h"

namespace quarn {

page *mem_map;
unsigned long totalram_pages;
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
bool page_group_by_mobility = true;
s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long highest_described_pfn;

namespace {

// A zone counter and its global sum, with interrupts already disabled
// (the zone lock): the free and allocation paths, which hold it.
inline void zone_page_state_add_locked(zone *z, zone_stat_item item, long delta)
{
	z->vm_stat[item] += static_cast<s32>(delta);
	vm_stat[item] += static_cast<s32>(delta);
}

// One carried allocation: which zones serve it and for what.
struct alloc_request {
	zonelist *list;
	const unsigned long *nodemask;
	zone *preferred_zone;
	int classzone_idx;
	unsigned int mobility;
	int high_zoneidx;
};

// Fallback types tried left to right when a request's own lists are empty.
constexpr unsigned int fallbacks[MOBILITY_TYPES][3] = {
	{MOBILITY_RECLAIMABLE, MOBILITY_MOVABLE, MOBILITY_RESERVE},
	{MOBILITY_UNMOVABLE, MOBILITY_MOVABLE, MOBILITY_RESERVE},
	{MOBILITY_RECLAIMABLE, MOBILITY_UNMOVABLE, MOBILITY_RESERVE},
	{MOBILITY_RESERVE, MOBILITY_RESERVE, MOBILITY_RESERVE},
};

const char *const page_flag_names[NR_PAGE_FLAGS] = {
	"locked",     "error",	     "referenced",   "uptodate",  "dirty",	 "lru",	      "active",	  "slab",
	"owner_priv_1", "arch_1",    "reserved",     "private",	  "private_2",	 "writeback", "head",	  "tail",
	"swapcache",  "mappedtodisk", "reclaim",     "swapbacked", "unevictable", "mlocked",
};

inline page *list_to_page(list_link *l) { return container_of(l, &page::lru); }

inline unsigned int gfp_mobility(gfp_t gfp)
{
	if (!page_group_by_mobility)
		return MOBILITY_UNMOVABLE;
	return ((gfp & GFP_MOVABLE) ? 2 : 0) + ((gfp & GFP_RECLAIMABLE) ? 1 : 0);
}

inline void set_buddy_order(page *pg, unsigned int order)
{
	pg->private_data = order;
	pg->mapcount = PAGE_BUDDY_MAPCOUNT;
}

inline void clear_buddy_order(page *pg)
{
	pg->mapcount = -1;
	pg->private_data = 0;
}

inline bool page_is_buddy(const page *pg, const page *buddy, unsigned int order)
{
	return buddy->mapcount == PAGE_BUDDY_MAPCOUNT && buddy->private_data == order &&
	       page_zone_index(pg) == page_zone_index(buddy);
}

// Position of a page block's nibble in the zone's bitmap: blocks count
// from the zone start rounded down to a block; the lowest-numbered block
// of a word uses its most significant nibble.
inline void pageblock_locate_in_zone(const zone *z, const page *pg, unsigned long **word, unsigned int *shift)
{
	unsigned long pfn = pfn_of_page(pg);
	unsigned long block = (pfn - round_down_to<unsigned long>(z->zone_start_pfn, PAGEBLOCK_NR_PAGES)) >> PAGEBLOCK_ORDER;
	*word = &z->pageblock_flags[block / 8];
	*shift = (7 - block % 8) * 4 + 1;
}

inline void pageblock_locate(const page *pg, unsigned long **word, unsigned int *shift)
{
	pageblock_locate_in_zone(page_zone(pg), pg, word, shift);
}

inline unsigned int pageblock_type_in_zone(const zone *z, const page *pg)
{
	unsigned long *word;
	unsigned int shift;
	pageblock_locate_in_zone(z, pg, &word, &shift);
	return (__atomic_load_n(word, __ATOMIC_RELAXED) >> shift) & 7;
}

// Every caller holds the zone lock.
inline void zero_pages_scanned(zone *z)
{
	long scanned = z->vm_stat[NR_PAGES_SCANNED];
	if (scanned)
		zone_page_state_add_locked(z, NR_PAGES_SCANNED, -scanned);
}

void dump_flags(u32 flags)
{
	printk(KERN_EMERG "flags: %#lx(", static_cast<unsigned long>(flags));
	flags &= (1u << NR_PAGE_FLAGS) - 1;
	const char *delim = "";
	for (unsigned int i = 0; i < NR_PAGE_FLAGS && flags; i++) {
		if (!(flags & (1u << i)))
			continue;
		flags &= ~(1u << i);
		printk(KERN_CONT "%s%s", delim, page_flag_names[i]);
		delim = "|";
	}
	if (flags)
		printk(KERN_CONT "%s%#lx", delim, static_cast<unsigned long>(flags));
	printk(KERN_CONT ")\n");
}

void dump_page_badflags(page *pg, const char *reason, u32 badflags)
{
	printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", static_cast<void *>(pg),
	       static_cast<int>(pg->_count), static_cast<int>(pg->mapcount + 1), static_cast<void *>(pg->mapping),
	       static_cast<unsigned long>(pg->index));
	dump_flags(pg->flags);
	if (reason)
		printk(KERN_ALERT "page dumped because: %s\n", reason);
	if (pg->flags & badflags) {
		printk(KERN_ALERT "bad because of flags:\n");
		dump_flags(pg->flags & badflags);
	}
}

// Reports a page in an impossible state. At most 60 reports are shown in
// a window of 60 seconds; the rest are counted. The page is left out of
// every list by the caller.
void bad_page(page *pg, const char *reason, u32 badflags)
{
	static unsigned long resume, nr_shown, nr_unshown;
	unsigned long now = mm_jiffies();
	if (nr_shown == 60) {
		if (static_cast<long>(now - resume) < 0) {
			nr_unshown++;
			goto out;
		}
		if (nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = now + 60 * 250;
	printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_task_comm(), pfn_of_page(pg));
	dump_page_badflags(pg, reason, badflags);
	mm_print_modules();
	mm_dump_stack();
out:
	pg->mapcount = -1;
	mm_taint_bad_page();
}

// Split a block of order high down to order low: each upper half goes to
// the head of the type's list one order below.
void expand(zone *z, page *pg, unsigned int low, unsigned int high, unsigned int type)
{
	unsigned long size = 1UL << high;
	while (high > low) {
		high--;
		size >>= 1;
		buddy_order_area *area = &z->free_area[high];
		list_add(&pg[size].lru, &area->free_list[type]);
		area->block_count++;
		set_buddy_order(&pg[size], high);
		pg[size].index = type;
	}
}

inline page *rmqueue_smallest(zone *z, unsigned int order, unsigned int type)
{
	buddy_order_area *area = &z->free_area[order];
	// Unrolled over the eleven orders, the walk costs more in set-up than
	// it saves.
#pragma clang loop unroll(disable)
	for (unsigned int o = order; o < MAX_ORDER; o++, area++) {
		list_link *head = &area->free_list[type];
		if (list_empty(head))
			continue;
		page *pg = list_to_page(head->next);
		list_del(&pg->lru);
		clear_buddy_order(pg);
		area->block_count--;
		expand(z, pg, order, o, type);
		pg->index = type;
		return pg;
	}
	return nullptr;
}

void pageblock_range_retype(page *pg, unsigned int order, unsigned int type)
{
	unsigned long blocks = 1UL << (order - PAGEBLOCK_ORDER);
	for (unsigned long i = 0; i < blocks; i++, pg += PAGEBLOCK_NR_PAGES)
		pageblock_mobility_set(pg, type);
}

// Takes the largest block of a fallback type and, when the rules allow,
// steals its page block for the requested type.
page *rmqueue_fallback(zone *z, unsigned int order, unsigned int start_type)
{
	for (int o = MAX_ORDER - 1; o >= static_cast<int>(order); o--) {
		buddy_order_area *area = &z->free_area[o];
		unsigned int type = MOBILITY_RESERVE;
		for (unsigned int fb : fallbacks[start_type]) {
			if (fb == MOBILITY_RESERVE)
				break;
			if (!list_empty(&area->free_list[fb])) {
				type = fb;
				break;
			}
		}
		if (type == MOBILITY_RESERVE)
			continue;
		page *pg = list_to_page(area->free_list[type].next);
		area->block_count--;
		if (o >= static_cast<int>(PAGEBLOCK_ORDER / 2) || start_type == MOBILITY_UNMOVABLE ||
		    start_type == MOBILITY_RECLAIMABLE || !page_group_by_mobility) {
			if (o >= static_cast<int>(PAGEBLOCK_ORDER)) {
				pageblock_range_retype(pg, o, start_type);
			} else {
				unsigned long moved = pageblock_move_free_pages(z, pg, start_type);
				if (moved >= PAGEBLOCK_NR_PAGES / 2 || !page_group_by_mobility)
					pageblock_mobility_set(pg, start_type);
			}
		}
		list_del(&pg->lru);
		clear_buddy_order(pg);
		expand(z, pg, order, o, start_type);
		pg->index = start_type;
		return pg;
	}
	return nullptr;
}

// The type's own lists are empty at every order from the requested one:
// steal from a fallback type, else try the reserve lists.
page *buddy_remove_fallback(zone *z, unsigned int order, unsigned int type)
{
	if (type == MOBILITY_RESERVE)
		return nullptr;
	page *pg = rmqueue_fallback(z, order, type);
	if (pg)
		return pg;
	return rmqueue_smallest(z, order, MOBILITY_RESERVE);
}

// Buddy removal; the zone lock (interrupts off) is held.
page *buddy_remove_block(zone *z, unsigned int order, unsigned int type)
{
	page *pg = rmqueue_smallest(z, order, type);
	if (pg)
		return pg;
	return buddy_remove_fallback(z, order, type);
}

// Moves up to count single pages from the buddy lists to a CPU list, so
// that the page taken first is handed out next.
int rmqueue_bulk(zone *z, int count, list_link *list, unsigned int type, bool cold)
{
	list_link *pos = list;
	int i;
	for (i = 0; i < count; i++) {
		page *pg = buddy_remove_block(z, 0, type);
		if (!pg)
			break;
		if (!cold)
			list_add(&pg->lru, pos);
		else
			list_add_tail(&pg->lru, pos);
		pos = &pg->lru;
	}
	if (i)
		zone_page_state_add_locked(z, NR_FREE_PAGES, -i);
	return i;
}

// Counts a taken block against the zone's fair batch.
inline void alloc_batch_charge(zone *z, long nr)
{
	zone_page_state_add_locked(z, NR_ALLOC_BATCH, -nr);
	if (zone_page_state(z, NR_ALLOC_BATCH) <= 0)
		z->zone_flags |= 1u << ZF_FAIR_DEPLETED;
}

// The first page of a CPU list (the last for a cold request).
inline page *pcp_list_take(cpu_page_cache *pcp, list_link *list, bool cold)
{
	page *pg = list_to_page(cold ? list->prev : list->next);
	list_del(&pg->lru);
	pcp->count--;
	return pg;
}

// The CPU list is empty: refill it with a batch and take its first page
// (the last for a cold request).
page *rmqueue_refill(zone *z, cpu_page_cache *pcp, list_link *list, unsigned int type, bool cold)
{
	pcp->count += rmqueue_bulk(z, pcp->batch, list, type, cold);
	if (list_empty(list))
		return nullptr;
	return pcp_list_take(pcp, list, cold);
}

// A single page's common case: the first page of the CPU list of the
// type or, when the list is empty and the batch is 1, a block of the type
// from the buddy lists (a refill of one page would hand that page straight
// out again, leaving the list and the count as they were; the buddy lists'
// unlink has already poisoned its links). Null when neither applies;
// nothing has changed then. The zone lock is held.
inline page *single_take_common(zone *z, cpu_page_cache *pcp, list_link *list,
				unsigned int type, bool cold)
{
	if (!list_empty(list))
		return pcp_list_take(pcp, list, cold);
	if (pcp->batch != 1)
		return nullptr;
	page *pg = rmqueue_smallest(z, 0, type);
	if (pg)
		zone_page_state_add_locked(z, NR_FREE_PAGES, -1);
	return pg;
}

// The rest of a single page's take after single_take_common found
// nothing: the fallback types with batch 1, else a refill.
page *single_take_rest(zone *z, cpu_page_cache *pcp, list_link *list, unsigned int type, bool cold)
{
	if (pcp->batch != 1)
		return rmqueue_refill(z, pcp, list, type, cold);
	page *pg = buddy_remove_fallback(z, 0, type);
	if (pg)
		zone_page_state_add_locked(z, NR_FREE_PAGES, -1);
	return pg;
}

// One page from the zone's CPU list of the type.
inline page *rmqueue_single(zone *z, gfp_t gfp, unsigned int type)
{
	bool cold = gfp & GFP_COLD;
	unsigned long flags = arch_local_irq_save();
	cpu_page_cache *pcp = z->pageset;
	list_link *list = &pcp->lists[type];
	page *pg = single_take_common(z, pcp, list, type, cold);
	if (!pg)
		pg = single_take_rest(z, pcp, list, type, cold);
	if (pg)
		alloc_batch_charge(z, 1);
	arch_local_irq_restore(flags);
	return pg;
}

// A block of order above 0, from the buddy lists.
page *rmqueue_block(zone *z, unsigned int order, unsigned int type)
{
	unsigned long flags = arch_local_irq_save();
	page *pg = buddy_remove_block(z, order, type);
	if (pg) {
		zone_page_state_add_locked(z, NR_FREE_PAGES, -(1L << order));
		alloc_batch_charge(z, 1L << order);
	}
	arch_local_irq_restore(flags);
	return pg;
}

// Why a page is not clean, checked in this order with the last that
// applies winning; null when it is. check_flags are the flags that must be
// clear at this point (at free or at preparation).
const char *page_bad_reason(const page *pg, u32 check_flags, const char *flags_reason, u32 *bad_flags)
{
	const char *reason = nullptr;
	*bad_flags = 0;
	if (pg->mapcount != -1)
		reason = "nonzero mapcount";
	if (pg->mapping)
		reason = "non-NULL mapping";
	if (pg->_count != 0)
		reason = "nonzero _count";
	if (pg->flags & check_flags) {
		reason = flags_reason;
		*bad_flags = check_flags;
	}
	return reason;
}

// The common case of page_bad_reason: nothing to report.
inline bool page_clean(const page *pg, u32 check_flags)
{
	return pg->mapcount == -1 && !pg->mapping && pg->_count == 0 && !(pg->flags & check_flags);
}

bool new_page_report(page *pg)
{
	u32 bad_flags;
	const char *reason = page_bad_reason(pg, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag set", &bad_flags);
	if (!reason)
		return false;
	bad_page(pg, reason, bad_flags);
	return true;
}

// A page leaving the free lists must be clean; a dirty one is reported
// and left out.
inline bool new_page_bad(page *pg)
{
	if (page_clean(pg, PAGE_FLAGS_CHECK_AT_PREP))
		return false;
	return new_page_report(pg);
}

void prep_compound_page(page *pg, unsigned int order)
{
	unsigned long nr = 1UL << order;
	pg[1].lru.next = reinterpret_cast<list_link *>(&compound_page_free);
	pg[1].lru.prev = reinterpret_cast<list_link *>(static_cast<uintptr_t>(order));
	page_flag_set(pg, PG_head);
	for (unsigned long i = 1; i < nr; i++) {
		pg[i]._count = 0;
		pg[i].private_data = reinterpret_cast<unsigned long>(pg);
		page_flag_set(&pg[i], PG_tail);
	}
}

inline bool prep_new_page(page *pg, unsigned int order, gfp_t gfp, unsigned int mode)
{
	unsigned long nr = 1UL << order;
	for (unsigned long i = 0; i < nr; i++)
		if (new_page_bad(&pg[i]))
			return false;
	pg->private_data = 0;
	pg->_count = 1;
	if (gfp & GFP_ZERO)
		for (unsigned long i = 0; i < nr; i++)
			memset(page_to_virt(&pg[i]), 0, PAGE_SIZE);
	if (order && (gfp & GFP_COMPOUND))
		prep_compound_page(pg, order);
	pg->index = (mode & AM_NO_WATERMARKS) ? PAGE_INDEX_RESERVE : 0;
	return true;
}

// The watermark test on the zone's free-page counter.
inline bool watermark_ok(const zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			 unsigned int alloc_mode)
{
	long min = static_cast<long>(mark);
	long free_pages = zone_page_state(z, NR_FREE_PAGES);
	if (alloc_mode & AM_HIGH)
		min -= min / 2;
	if (alloc_mode & AM_HARDER)
		min -= min / 4;
	free_pages -= (1L << order) - 1;
	if (free_pages <= min + z->lowmem_reserve[classzone_idx])
		return false;
	for (unsigned int o = 0; o < order; o++) {
		free_pages -= static_cast<long>(z->free_area[o].block_count) << o;
		min >>= 1;
		if (free_pages <= min)
			return false;
	}
	return true;
}

// A block of order above 0 from the zone, prepared for its user; a block
// that fails the new-page check is left out and another taken.
page *zone_take_block(zone *z, unsigned int order, gfp_t gfp, unsigned int mode,
		      unsigned int type)
{
	for (;;) {
		page *pg = rmqueue_block(z, order, type);
		if (!pg)
			return nullptr;
		if (prep_new_page(pg, order, gfp, mode))
			return pg;
	}
}

page *zone_take_single_after_bad(zone *z, gfp_t gfp, unsigned int mode, unsigned int type,
				 page *bad);

page *page_zeroed(page *pg)
{
	memset(page_to_virt(pg), 0, PAGE_SIZE);
	return pg;
}

// What a single page gets once it passed the new-page check.
inline page *single_page_ready(page *pg, gfp_t gfp, unsigned int mode)
{
	pg->private_data = 0;
	pg->_count = 1;
	pg->index = (mode & AM_NO_WATERMARKS) ? PAGE_INDEX_RESERVE : 0;
	if (gfp & GFP_ZERO)
		return page_zeroed(pg);
	return pg;
}

// zone_take_block for one page.
page *zone_take_single(zone *z, gfp_t gfp, unsigned int mode, unsigned int type)
{
	page *pg = rmqueue_single(z, gfp, type);
	if (!pg)
		return nullptr;
	if (!page_clean(pg, PAGE_FLAGS_CHECK_AT_PREP))
		return zone_take_single_after_bad(z, gfp, mode, type, pg);
	return single_page_ready(pg, gfp, mode);
}

// The page taken failed the new-page check: it is reported and left
// out, and another is taken.
page *zone_take_single_after_bad(zone *z, gfp_t gfp, unsigned int mode, unsigned int type, page *bad)
{
	new_page_report(bad);
	return zone_take_single(z, gfp, mode, type);
}

inline page *zone_take(zone *z, unsigned int order, gfp_t gfp, unsigned int mode, unsigned int type)
{
	return order == 0 ? zone_take_single(z, gfp, mode, type) : zone_take_block(z, order, gfp, mode, type);
}

inline zone_ref *eligible_zone(zone_ref *cursor, int highest_idx)
{
	while (cursor->z && cursor->zone_idx > highest_idx)
		cursor++;
	return cursor;
}

// The zonelist scan from the entry from on: each eligible zone that
// passes the fairness, dirty-limit and watermark tests is asked for the
// block. When a fair scan skipped a depleted zone and found nothing, the
// fair batches are reset and the whole list is scanned again without the
// fairness rule.
page *zonelist_scan_from(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac,
			 zone_ref *from)
{
	for (;;) {
		int fair_skipped = 0;
		for (zone_ref *ref = eligible_zone(from, ac->high_zoneidx); ref->z;
		     ref = eligible_zone(ref + 1, ac->high_zoneidx)) {
			zone *z = ref->z;
			if ((mode & AM_FAIR) && zone_flag_test(z, ZF_FAIR_DEPLETED)) {
				fair_skipped++;
				continue;
			}
			if ((mode & AM_WMARK_MASK) == AM_WMARK_LOW && (gfp & GFP_WRITE) && !zone_dirty_within_limit(z))
				continue;
			if (!(mode & AM_NO_WATERMARKS) &&
			    !watermark_ok(z, order, z->watermark[mode & AM_WMARK_MASK], ac->classzone_idx, mode))
				continue;
			page *pg = zone_take(z, order, gfp, mode, ac->mobility);
			if (pg)
				return pg;
		}
		if (!(mode & AM_FAIR) || !fair_skipped)
			return nullptr;
		mode &= ~AM_FAIR;
		zone_fair_batches_reset(ac->preferred_zone);
		from = ac->list->refs;
	}
}

page *freelist_alloc_from_zonelist(gfp_t gfp, unsigned int order, unsigned int mode, alloc_request *ac)
{
	return zonelist_scan_from(gfp, order, mode, ac, ac->list->refs);
}

unsigned int mode_from_gfp(gfp_t gfp, const alloc_task_state &task)
{
	unsigned int mode = AM_WMARK_MIN | AM_CPUSET | (gfp & GFP_HIGH);
	bool atomic = !(gfp & (GFP_MAY_SLEEP | GFP_NO_KSWAPD));
	if (atomic) {
		if (!(gfp & GFP_NO_RESERVES))
			mode |= AM_HARDER;
		mode &= ~AM_CPUSET;
	} else if (task.realtime && !task.in_interrupt) {
		mode |= AM_HARDER;
	}
	if (!(gfp & GFP_NO_RESERVES)) {
		if (gfp & GFP_USE_RESERVES)
			mode |= AM_NO_WATERMARKS;
		else if (task.serving_softirq && task.memalloc)
			mode |= AM_NO_WATERMARKS;
		else if (!task.in_interrupt && (task.memalloc || task.oom_victim))
			mode |= AM_NO_WATERMARKS;
	}
	return mode;
}

void kswapd_wake_all(unsigned int order, alloc_request *ac)
{
	for (zone_ref *ref = zonelist_skip_to_eligible_zone(ac->list->refs, ac->high_zoneidx, ac->nodemask); ref->z;
	     ref = zonelist_skip_to_eligible_zone(ref + 1, ac->high_zoneidx, ac->nodemask))
		kswapd_wake(ref->z, order, ac->classzone_idx);
}

// Direct reclaim in the allocating task, then one more try at the
// request's own watermark: the page, or none with *progress the pages
// reclaimed.
page *alloc_after_direct_reclaim(gfp_t gfp, unsigned int order, unsigned int mode, alloc_request *ac,
				 unsigned long *progress)
{
	slab_reclaim_tally tally = {0};
	mm_cond_resched();
	mm_reclaim_enter(&tally);
	*progress = reclaim_direct_for_allocation(ac->list, order, gfp, ac->nodemask);
	mm_reclaim_leave();
	mm_cond_resched();
	if (!*progress)
		return nullptr;
	page *pg = freelist_alloc_from_zonelist(gfp, order, mode, ac);
	if (!pg) {
		// Freed pages may sit in the CPU caches.
		cpu_caches_drain_all(nullptr);
		pg = freelist_alloc_from_zonelist(gfp, order, mode, ac);
	}
	return pg;
}

// The OOM step: the page if one came free meanwhile; *progress tells
// whether anything was done that makes another round worth it.
page *alloc_after_oom(gfp_t gfp, unsigned int order, alloc_request *ac, const alloc_task_state &task,
		      bool *progress)
{
	*progress = false;
	if (!oom_zones_try_lock(ac->list, gfp)) {
		// Another task is deciding: count it as progress and let it work.
		*progress = true;
		mm_sleep_one_tick();
		return nullptr;
	}
	// A kill may have just freed enough; the high mark keeps one racing
	// allocation from starting another kill.
	page *pg = freelist_alloc_from_zonelist(gfp | GFP_HARDWALL, order, AM_WMARK_HIGH | AM_CPUSET, ac);
	if (pg)
		goto out;
	if (!(gfp & GFP_NEVER_FAIL)) {
		if (task.dumping_core || order > 3)
			goto out;
		// Without file-system access reclaim could not do its best: no kill.
		if (!(gfp & GFP_MAY_FS)) {
			*progress = true;
			goto out;
		}
		if (gfp & GFP_THIS_NODE)
			goto out;
	}
	if (out_of_memory_for_allocation(ac->list, gfp, order, ac->nodemask, false) || (gfp & GFP_NEVER_FAIL))
		*progress = true;
out:
	oom_zones_unlock(ac->list, gfp);
	return pg;
}

page *alloc_slow_path(gfp_t gfp, unsigned int order, alloc_request *ac)
{
	constexpr long CONGESTION_TICKS = 5;
	unsigned long total_reclaimed = 0;
	for (;;) {
		if (!(gfp & GFP_NO_KSWAPD))
			kswapd_wake_all(order, ac);
		alloc_task_state task = alloc_task_state_get();
		unsigned int mode = mode_from_gfp(gfp, task);
		page *pg = freelist_alloc_from_zonelist(gfp, order, mode & ~AM_NO_WATERMARKS, ac);
		if (pg)
			return pg;
		if (mode & AM_NO_WATERMARKS) {
			ac->list = node_zonelist(0, gfp);
			for (;;) {
				pg = freelist_alloc_from_zonelist(gfp, order, AM_NO_WATERMARKS, ac);
				if (pg)
					return pg;
				if (!(gfp & GFP_NEVER_FAIL))
					break;
				mm_congestion_wait_if_zone_congested(ac->preferred_zone, CONGESTION_TICKS);
			}
		}
		// Reclaiming needs sleeping, and a task that reclaims already must
		// not recurse into it.
		if (!(gfp & GFP_MAY_SLEEP) || task.memalloc)
			break;
		if (task.oom_victim && !(gfp & GFP_NEVER_FAIL))
			break;

		unsigned long progress;
		pg = alloc_after_direct_reclaim(gfp, order, mode & ~AM_NO_WATERMARKS, ac, &progress);
		if (pg)
			return pg;
		total_reclaimed += progress;
		if (gfp & GFP_NO_RETRY)
			break;
		// Large blocks are worth retrying only when asked, and only until
		// as many pages as they hold were reclaimed.
		if (!(gfp & GFP_NEVER_FAIL) && order > 3 &&
		    (!(gfp & GFP_RETRY_HARD) || total_reclaimed >= (1UL << order)))
			break;
		if (progress) {
			mm_congestion_wait(CONGESTION_TICKS);
			continue;
		}
		bool oom_progress;
		pg = alloc_after_oom(gfp, order, ac, task, &oom_progress);
		if (pg)
			return pg;
		if (!oom_progress)
			break;
		mm_congestion_wait(CONGESTION_TICKS);
	}
	warn_alloc_failed(gfp, order, nullptr);
	return nullptr;
}

inline bool pcp_lists_empty(const cpu_page_cache *pcp)
{
	for (const list_link &l : pcp->lists)
		if (!list_empty(&l))
			return false;
	return true;
}

// Checks every page of a block being freed; false when the free must be
// abandoned.
bool free_pages_check_all(page *pg, unsigned int order)
{
	if (reinterpret_cast<uintptr_t>(pg->mapping) & 1)
		pg->mapping = nullptr;
	bool bad = false;
	unsigned long nr = 1UL << order;
	for (unsigned long i = 0; i < nr; i++) {
		page *p = &pg[i];
		if (!page_clean(p, PAGE_FLAGS_CHECK_AT_FREE)) {
			u32 bad_flags;
			const char *reason = page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE,
							     "PAGE_FLAGS_CHECK_AT_FREE flag(s) set", &bad_flags);
			bad_page(p, reason, bad_flags);
			bad = true;
			continue;
		}
		p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	}
	return !bad;
}

// A single page being freed: its anonymous-mapping mark dropped and, when
// it is clean, the flags checked at allocation cleared; false when it is
// not, and the full check must report it.
inline bool single_free_clean(page *pg)
{
	if (reinterpret_cast<uintptr_t>(pg->mapping) & 1)
		pg->mapping = nullptr;
	if (!page_clean(pg, PAGE_FLAGS_CHECK_AT_FREE))
		return false;
	pg->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	return true;
}

inline bool free_pages_prepare(page *pg, unsigned int order)
{
	if (order == 0 && single_free_clean(pg))
		return true;
	return free_pages_check_all(pg, order);
}

// Merges a block with its free buddies and links the result. The zone
// lock is held; the block's type is in its index.
void buddy_merge_and_link(zone *z, page *pg, unsigned int order)
{
	unsigned int type = pg->index;
	unsigned long page_idx = pfn_of_page(pg) & ((1UL << MAX_ORDER) - 1);
	// Merged blocks stay in the zone the block started in.
	unsigned int zone_index = page_zone_index(pg);
	buddy_order_area *area = &z->free_area[order];
	while (order < MAX_ORDER - 1) {
		unsigned long size = 1UL << order;
		page *buddy = (page_idx & size) ? pg - size : pg + size;
		if (buddy->mapcount != PAGE_BUDDY_MAPCOUNT || buddy->private_data != order ||
		    page_zone_index(buddy) != zone_index)
			break;
		list_del(&buddy->lru);
		area->block_count--;
		clear_buddy_order(buddy);
		// The combined block starts at the lower of the two.
		if (page_idx & size)
			pg = buddy;
		page_idx &= ~size;
		order++;
		area++;
	}
	set_buddy_order(pg, order);
	pg->index = type;
	list_link *head = &area->free_list[type];
	area->block_count++;
	if (order < MAX_ORDER - 2) {
		// When the next-higher buddy is free this block is likely to be
		// merged soon: keep it at the tail so that it is not handed out.
		unsigned long size = 1UL << order;
		page *higher = (page_idx & size) ? pg - size : pg;
		unsigned long higher_idx = page_idx & ~size;
		page *higher_buddy = (higher_idx & (size << 1)) ? higher - (size << 1) : higher + (size << 1);
		if (page_is_buddy(higher, higher_buddy, order + 1)) {
			list_add_tail(&pg->lru, head);
			return;
		}
	}
	list_add(&pg->lru, head);
}

void free_one_block(zone *z, page *pg, unsigned int order)
{
	unsigned long flags = arch_local_irq_save();
	zero_pages_scanned(z);
	zone_page_state_add_locked(z, NR_FREE_PAGES, 1L << order);
	buddy_merge_and_link(z, pg, order);
	arch_local_irq_restore(flags);
}

void buddy_free_block(page *pg, unsigned int order)
{
	if (!free_pages_prepare(pg, order))
		return;
	pg->index = pageblock_mobility_get(pg);
	free_one_block(page_zone(pg), pg, order);
}

}  // namespace

namespace {

// A single page that the fast case below does not take: onto the CPU
// list of its type, and a give-back when the list is full. The zone lock
// (flags) is held and released here.
void free_to_cpu_list(zone *z, cpu_page_cache *pcp, page *pg, unsigned int type, bool cold,
		      unsigned long flags)
{
	// A reserve page waits on the movable list but keeps its type.
	if (type >= MOBILITY_PCP_TYPES)
		type = MOBILITY_MOVABLE;
	if (!cold)
		list_add(&pg->lru, &pcp->lists[type]);
	else
		list_add_tail(&pg->lru, &pcp->lists[type]);
	pcp->count++;
	if (pcp->count >= pcp->high) {
		int batch = pcp->batch;
		pcp_lists_free_bulk_to_buddy(z, batch, pcp);
		pcp->count -= batch;
	}
	arch_local_irq_restore(flags);
}

}  // namespace

// Only calls whose return ends the free are made here, so that nothing
// outlives a call.
void page_free_to_cpu_cache(page *pg, bool cold)
{
	if (!single_free_clean(pg)) {
		// The full check reports the page; the free is abandoned.
		free_pages_check_all(pg, 0);
		return;
	}
	zone *z = page_zone(pg);
	unsigned int type = pageblock_type_in_zone(z, pg);
	pg->index = type;
	unsigned long flags = arch_local_irq_save();
	cpu_page_cache *pcp = z->pageset;
	if (!pcp_lists_empty(pcp) || pcp->count + 1 < pcp->high || pcp->batch <= 0) {
		free_to_cpu_list(z, pcp, pg, type, cold, flags);
		return;
	}
	// The page would be the only one on the lists when the give-back it
	// triggers runs: it goes straight to the buddy lists, with the links
	// its unlinking from the CPU list would have left.
	zero_pages_scanned(z);
	pg->lru.next = LIST_POISON1;
	pg->lru.prev = LIST_POISON2;
	zone_page_state_add_locked(z, NR_FREE_PAGES, 1);
	buddy_merge_and_link(z, pg, 0);
	pcp->count += 1 - pcp->batch;
	arch_local_irq_restore(flags);
}

void page_list_free_to_cpu_cache(list_link *pages, bool cold)
{
	page *pg, *next;
	list_for_each_entry_safe(pg, next, pages, lru)
		page_free_to_cpu_cache(pg, cold);
}

namespace {

void drain_zone_cache(zone *z)
{
	unsigned long flags = arch_local_irq_save();
	cpu_page_cache *pcp = z->pageset;
	if (pcp->count) {
		pcp_lists_free_bulk_to_buddy(z, pcp->count, pcp);
		pcp->count = 0;
	}
	arch_local_irq_restore(flags);
}

}  // namespace

void mod_zone_page_state(zone *z, zone_stat_item item, long delta)
{
	unsigned long flags = arch_local_irq_save();
	z->vm_stat[item] += static_cast<s32>(delta);
	vm_stat[item] += static_cast<s32>(delta);
	arch_local_irq_restore(flags);
}

pgdat *node_data_first() { return &contig_page_data; }
pgdat *node_data_next(pgdat *) { return nullptr; }

zone *zone_iter_next(zone *z)
{
	pgdat *node = z->node;
	if (z < node->zones + MAX_NR_ZONES - 1)
		return z + 1;
	return nullptr;
}

zone_ref *zonelist_skip_to_eligible_zone(zone_ref *cursor, int highest_idx, const unsigned long *)
{
	return eligible_zone(cursor, highest_idx);
}

unsigned int pageblock_mobility_get(const page *pg) { return pageblock_type_in_zone(page_zone(pg), pg); }

void pageblock_mobility_set(page *pg, unsigned int type)
{
	if (!page_group_by_mobility && type < MOBILITY_PCP_TYPES)
		type = MOBILITY_UNMOVABLE;
	unsigned long *word;
	unsigned int shift;
	pageblock_locate(pg, &word, &shift);
	unsigned long old = __atomic_load_n(word, __ATOMIC_RELAXED);
	unsigned long fresh;
	do {
		fresh = (old & ~(7UL << shift)) | (static_cast<unsigned long>(type) << shift);
	} while (!rmw_compare_exchange(word, &old, fresh, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

unsigned long pageblock_move_free_pages(zone *z, page *pg, unsigned int type)
{
	unsigned long pfn = pfn_of_page(pg);
	unsigned long start_pfn = round_down_to(pfn, PAGEBLOCK_NR_PAGES);
	unsigned long end_pfn = start_pfn + PAGEBLOCK_NR_PAGES - 1;
	if (start_pfn < z->zone_start_pfn)
		start_pfn = pfn;
	if (end_pfn >= z->zone_start_pfn + z->spanned)
		return 0;
	unsigned long moved = 0;
	for (unsigned long f = start_pfn; f <= end_pfn;) {
		page *p = page_of_pfn(f);
		if (p->mapcount != PAGE_BUDDY_MAPCOUNT) {
			f++;
			continue;
		}
		unsigned int order = static_cast<unsigned int>(p->private_data);
		list_move(&p->lru, &z->free_area[order].free_list[type]);
		p->index = type;
		f += 1UL << order;
		moved += 1UL << order;
	}
	return moved;
}

void free_area_init_lists(zone *z)
{
	for (buddy_order_area &area : z->free_area) {
		for (list_link &l : area.free_list)
			INIT_LIST_HEAD(&l);
		area.block_count = 0;
	}
}

void cpu_page_cache_init(cpu_page_cache *cache)
{
	cache->count = 0;
	cache->high = 0;
	cache->batch = 1;
	for (list_link &l : cache->lists)
		INIT_LIST_HEAD(&l);
}

void zone_fair_batches_reset(zone *preferred)
{
	for (zone *z = preferred->node->zones; z <= preferred; z++) {
		long target = static_cast<long>(high_wmark_pages(z)) - static_cast<long>(low_wmark_pages(z));
		mod_zone_page_state(z, NR_ALLOC_BATCH, target - zone_page_state(z, NR_ALLOC_BATCH));
		z->zone_flags &= ~(1u << ZF_FAIR_DEPLETED);
	}
}

void pcp_lists_free_bulk_to_buddy(zone *z, int count, cpu_page_cache *pcp)
{
	zero_pages_scanned(z);
	int held = 0;
	for (list_link &l : pcp->lists)
		for (list_link *p = l.next; p != &l; p = p->next)
			held++;
	if (count > held)
		count = held;
	unsigned int cursor = 0;
	int allowance = 0;
	while (count) {
		list_link *list;
		do {
			allowance++;
			if (++cursor == MOBILITY_PCP_TYPES)
				cursor = 0;
			list = &pcp->lists[cursor];
		} while (list_empty(list));
		// Only one list has pages: take them all from it.
		if (allowance == MOBILITY_PCP_TYPES)
			allowance = count;
		do {
			page *pg = list_to_page(list->prev);
			list_del(&pg->lru);
			zone_page_state_add_locked(z, NR_FREE_PAGES, 1);
			buddy_merge_and_link(z, pg, 0);
		} while (--count && --allowance && !list_empty(list));
	}
}

bool zone_watermark_check(zone *z, unsigned int order, unsigned long mark, int classzone_idx, unsigned int alloc_mode)
{
	return watermark_ok(z, order, mark, classzone_idx, alloc_mode);
}

bool zone_watermark_check_safe(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			       unsigned int alloc_mode)
{
	return watermark_ok(z, order, mark, classzone_idx, alloc_mode);
}

bool gfp_allows_reserve_access(gfp_t gfp)
{
	return mode_from_gfp(gfp, alloc_task_state_get()) & AM_NO_WATERMARKS;
}

namespace {

// The fast path is the zonelist scan at the low watermark, fairly.
constexpr unsigned int FAST_MODE = AM_WMARK_LOW | AM_CPUSET | AM_FAIR;

// An allocation that the preferred zone's fast take did not serve: the
// fast path's scan goes on from the entry from, then the slow path.
page *alloc_after_fast_take(gfp_t gfp, unsigned int order, alloc_request *ac, zone_ref *from)
{
	page *pg = zonelist_scan_from(gfp | GFP_HARDWALL, order, FAST_MODE, ac, from);
	if (pg)
		return pg;
	if (alloc_task_state_get().no_io)
		gfp &= ~(GFP_MAY_IO | GFP_MAY_FS);
	return alloc_slow_path(gfp, order, ac);
}

// The fast take of a block of order above 0 from the preferred zone.
page *fast_take_block(gfp_t gfp, unsigned int order, alloc_request *ac, zone_ref *preferred)
{
	page *pg = zone_take_block(preferred->z, order, gfp | GFP_HARDWALL, FAST_MODE, ac->mobility);
	if (pg)
		return pg;
	return alloc_after_fast_take(gfp, order, ac, preferred + 1);
}

// What the fast path's page gets once it passed the new-page check (the
// fast path never ignores watermarks: index 0).
inline page *fast_page_ready(page *pg, gfp_t gfp) { return single_page_ready(pg, gfp, FAST_MODE); }

// The fast take's page failed the new-page check: it is reported and left
// out, and the zone's take goes on the full way.
page *fast_take_after_bad(gfp_t gfp, alloc_request *ac, zone_ref *preferred, page *bad)
{
	new_page_report(bad);
	page *pg = zone_take_single(preferred->z, gfp | GFP_HARDWALL, FAST_MODE, ac->mobility);
	if (pg)
		return pg;
	return alloc_after_fast_take(gfp, 0, ac, preferred + 1);
}

// The fast take of a single page when its CPU list is empty and either a
// batch is refilled or the type's own buddy lists are empty at every
// order: the zone lock (flags) is still held.
page *fast_take_single_rest(gfp_t gfp, alloc_request *ac, zone_ref *preferred, unsigned long flags)
{
	zone *z = preferred->z;
	unsigned int type = ac->mobility;
	cpu_page_cache *pcp = z->pageset;
	page *pg = single_take_rest(z, pcp, &pcp->lists[type], type, gfp & GFP_COLD);
	if (pg)
		alloc_batch_charge(z, 1);
	arch_local_irq_restore(flags);
	if (!pg)
		return alloc_after_fast_take(gfp, 0, ac, preferred + 1);
	if (!page_clean(pg, PAGE_FLAGS_CHECK_AT_PREP))
		return fast_take_after_bad(gfp, ac, preferred, pg);
	return fast_page_ready(pg, gfp);
}

// The fast take of a single page from the preferred zone: what
// zone_take_single does, with its common case (a page on the CPU list,
// or with batch 1 a block of the type in the buddy lists) here and every
// other case handed over whole, so that nothing here outlives a call.
inline page *fast_take_single(gfp_t gfp, alloc_request *ac, zone_ref *preferred)
{
	zone *z = preferred->z;
	unsigned int type = ac->mobility;
	bool cold = gfp & GFP_COLD;
	unsigned long flags = arch_local_irq_save();
	cpu_page_cache *pcp = z->pageset;
	page *pg = single_take_common(z, pcp, &pcp->lists[type], type, cold);
	if (!pg)
		return fast_take_single_rest(gfp, ac, preferred, flags);
	alloc_batch_charge(z, 1);
	arch_local_irq_restore(flags);
	if (!page_clean(pg, PAGE_FLAGS_CHECK_AT_PREP))
		return fast_take_after_bad(gfp, ac, preferred, pg);
	return fast_page_ready(pg, gfp);
}

// The allocation, for its two entries.
inline page *alloc_pages_core(gfp_t gfp, unsigned int order, zonelist *list,
			      const unsigned long *nodemask)
{
	gfp &= gfp_allowed_mask;
	// No block that large exists: not worth a report.
	if (order >= MAX_ORDER)
		return nullptr;
	alloc_request ac = {list, nodemask, nullptr, 0, gfp_mobility(gfp), gfp_zone(gfp)};
	zone_ref *preferred = eligible_zone(list->refs, ac.high_zoneidx);
	if (!preferred->z)
		return nullptr;
	ac.preferred_zone = preferred->z;
	ac.classzone_idx = preferred->zone_idx;
	// The scan's common case, its first zone (the preferred one) passing
	// every test, is taken here; otherwise the scan starts at that zone.
	zone *z = preferred->z;
	if (!zone_flag_test(z, ZF_FAIR_DEPLETED) && !(gfp & GFP_WRITE) &&
	    watermark_ok(z, order, low_wmark_pages(z), ac.classzone_idx, FAST_MODE)) {
		if (order == 0)
			return fast_take_single(gfp, &ac, preferred);
		return fast_take_block(gfp, order, &ac, preferred);
	}
	return alloc_after_fast_take(gfp, order, &ac, preferred);
}

}  // namespace

page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, zonelist *list, const unsigned long *nodemask)
{
	return alloc_pages_core(gfp, order, list, nodemask);
}

page *alloc_pages(gfp_t gfp, unsigned int order)
{
	return alloc_pages_core(gfp, order, node_zonelist(0, gfp), nullptr);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	page *pg = alloc_pages(gfp, order);
	return pg ? reinterpret_cast<unsigned long>(page_to_virt(pg)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | GFP_ZERO, 0); }

void split_page(page *pg, unsigned int order)
{
	unsigned long nr = 1UL << order;
	for (unsigned long i = 1; i < nr; i++)
		pg[i]._count = 1;
}

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
	unsigned int order = size_to_order(size);
	unsigned long addr = __get_free_pages(gfp & ~GFP_COMPOUND, order);
	if (!addr)
		return nullptr;
	unsigned long alloc_end = addr + (PAGE_SIZE << order);
	unsigned long used = addr + round_up_to<unsigned long>(size, PAGE_SIZE);
	split_page(virt_to_page_inline(reinterpret_cast<void *>(addr)), order);
	for (; used < alloc_end; used += PAGE_SIZE)
		free_page(used);
	return reinterpret_cast<void *>(addr);
}

void free_pages_exact(void *addr, size_t size)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long end = a + round_up_to<unsigned long>(size, PAGE_SIZE);
	for (; a < end; a += PAGE_SIZE)
		free_page(a);
}

void __free_pages(page *pg, unsigned int order)
{
	if (rmw_sub_fetch(&pg->_count, 1, __ATOMIC_RELAXED) != 0)
		return;
	if (order == 0)
		page_free_to_cpu_cache(pg, false);
	else
		buddy_free_block(pg, order);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page_inline(reinterpret_cast<void *>(addr)), order);
}

void compound_page_free(page *pg) { buddy_free_block(pg, compound_order(pg)); }

page *kmem_pages_alloc(gfp_t gfp, unsigned int order) { return alloc_pages(gfp, order); }
page *kmem_pages_alloc_on_node(int, gfp_t gfp, unsigned int order) { return alloc_pages(gfp, order); }
void kmem_pages_free(page *pg, unsigned int order) { __free_pages(pg, order); }
void kmem_free_pages_at_address(unsigned long addr, unsigned int order) { free_pages(addr, order); }

void adjust_managed_page_count(page *pg, long delta)
{
	unsigned long flags = arch_local_irq_save();
	page_zone(pg)->managed += static_cast<u32>(delta);
	totalram_pages += delta;
	arch_local_irq_restore(flags);
}

void cpu_caches_drain_local(zone *z)
{
	if (z) {
		drain_zone_cache(z);
		return;
	}
	for (zone &each : contig_page_data.zones)
		if (zone_populated(&each))
			drain_zone_cache(&each);
}

void cpu_caches_drain_all(zone *z) { cpu_caches_drain_local(z); }

void warn_alloc_failed(gfp_t gfp, unsigned int order, const char *fmt, ...)
{
	static DEFINE_RATELIMIT_STATE(nopage_rs, 5 * 250, 10);
	if ((gfp & GFP_NO_WARN) || !__ratelimit(&nopage_rs))
		return;
	if (fmt) {
		va_list args;
		va_start(args, fmt);
		nested_format vaf = {fmt, &args};
		printk(KERN_WARNING "%pV", &vaf);
		va_end(args);
	}
	pr_warn("%s: page allocation failure: order:%d, mode:0x%x\n", current_task_comm(), static_cast<int>(order),
		static_cast<unsigned int>(gfp));
	mm_dump_stack();
	alloc_task_state task = alloc_task_state_get();
	unsigned int filter = 1;
	if (task.oom_victim || task.memalloc || task.exiting || task.in_interrupt || !(gfp & GFP_MAY_SLEEP))
		filter = 0;
	memory_info_print(filter);
}

void dump_page(page *pg, const char *reason) { dump_page_badflags(pg, reason, 0); }

#ifdef QUARN_HOST_TEST
void *page_address(const page *pg) { return page_to_virt(pg); }
#endif
page *virt_to_page(const void *addr) { return virt_to_page_inline(addr); }
unsigned long page_to_pfn(const page *pg) { return pfn_of_page(pg); }
page *pfn_to_page(unsigned long pfn) { return page_of_pfn(pfn); }
page *nth_page(page *pg, unsigned long n) { return pg + n; }

}  // namespace quarn

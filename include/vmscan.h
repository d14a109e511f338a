// Page reclaim: kswapd and direct reclaim scan the tails of the zones'
// LRU lists, free clean unmapped page-cache pages, start writeback of
// dirty ones and shrink the slab caches through the shrinkers. Without
// swap the anonymous lists are never scanned. Also the LRU services that
// memory locking uses to move pages to and from the unevictable list.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

struct page;
struct zone;
struct zonelist;
struct address_space;

// Pages per reclaim batch.
constexpr unsigned long SWAP_CLUSTER_PAGES = 32;

// Slab pages freed while a task reclaims: the slab allocator adds to the
// record the task's reclaim_state points at.
struct slab_reclaim_tally {
	unsigned long reclaimed_slab;
};

// Whether reclaim may ever take the page: not when its mapping is marked
// unevictable or the page is mlocked.
bool page_is_evictable(const page *pg);
// Takes a page off its LRU list with a reference: 0, or -EBUSY when it is
// on none.
int lru_isolate_page(page *pg);
// Returns an isolated page to the list it belongs on (the unevictable one
// when it may not be reclaimed) and drops the isolation reference.
void lru_putback_page(page *pg);

// The allocator's calls: wake kswapd for a zone short of pages, and
// reclaim in the allocating task (the pages reclaimed; any value above 0
// also means the allocation may retry rather than kill).
void kswapd_wake(zone *z, unsigned int order, int classzone_idx);
unsigned long reclaim_direct_for_allocation(zonelist *list, unsigned int order, gfp_t gfp,
					    const unsigned long *nodemask);
int kswapd_start(int nid);
// Page-cache pages only: anonymous ones never count without swap.
bool zone_is_reclaimable(zone *z);

// The reclaim settings (/proc/sys/vm).
extern int vm_swappiness;
extern int page_cluster;

}  // namespace quarn

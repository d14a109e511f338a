// The page cache's page lock and dirty state, as the other memory paths
// use them. The lock is bit 0 of the page's flags: a sleeping bit lock
// that orders a page against truncation, never held across a return to
// user space.
#pragma once

#include "page.h"

namespace quarn {

// Sleeps until the caller has set the locked bit itself.
void __lock_page(page *pg);
// Clears the locked bit and wakes the waiters.
void unlock_page(page *pg);

// True when the bit was clear and this call set it.
inline bool trylock_page(page *pg)
{
	return !(__atomic_fetch_or(&pg->flags, 1u << PG_locked, __ATOMIC_ACQUIRE) & (1u << PG_locked));
}
inline void lock_page(page *pg)
{
	if (!trylock_page(pg))
		__lock_page(pg);
}
inline bool page_locked(const page *pg) { return page_flag_test(pg, PG_locked); }

// 1 when the page became dirty, 0 when it already was.
int set_page_dirty(page *pg);
// The same, taking the page lock around the call.
int set_page_dirty_lock(page *pg);
// Throttles a task that dirtied pages of the mapping.
void balance_dirty_pages_ratelimited(address_space *mapping);

// Gathering page-cache pages in index order (references taken): up to nr
// pages from start; tagged pages from *index (advanced); pages and shadow
// entries with their indices.
unsigned int page_cache_gather_pages(address_space *mapping, unsigned long start, unsigned int nr, page **pages);
unsigned int find_get_pages_tag(address_space *mapping, unsigned long *index, int tag, unsigned int nr,
				page **pages);
unsigned int page_cache_gather_entries(address_space *mapping, unsigned long start, unsigned int nr, page **entries,
				       unsigned long *indices);

// Working-set detection: a file page was promoted to the active list.
void workingset_note_activation(page *pg);

}  // namespace quarn

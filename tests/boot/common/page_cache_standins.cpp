// The page lock and the dirty marks of the page-cache code, as plain bits
// for self-test kernels that run address spaces before the page cache is
// linked (only their own tasks take the lock). Link with the --wrap of
// each symbol below (page_cache_standins.cmake lists them).
#include "mm.h"
#include "page.h"
#include "pagemap.h"
#include "sched.h"

using namespace quarn;

extern "C" {

void __wrap__ZN5quarn11__lock_pageEPNS_4pageE(page *pg)
{
	while (!trylock_page(pg))
		schedule();
}

void __wrap__ZN5quarn11unlock_pageEPNS_4pageE(page *pg)
{
	__atomic_and_fetch(&pg->flags, ~(1u << PG_locked), __ATOMIC_RELEASE);
}

int __wrap__ZN5quarn14set_page_dirtyEPNS_4pageE(page *pg)
{
	return !(__atomic_fetch_or(&pg->flags, 1u << PG_dirty, __ATOMIC_RELAXED) & (1u << PG_dirty));
}

int __wrap__ZN5quarn19set_page_dirty_lockEPNS_4pageE(page *pg)
{
	return __wrap__ZN5quarn14set_page_dirtyEPNS_4pageE(pg);
}

void __wrap__ZN5quarn31balance_dirty_pages_ratelimitedEPNS_13address_spaceE(address_space *) {}

void __wrap__ZN5quarn26workingset_note_activationEPNS_4pageE(page *) {}

}  // extern "C"

// Reclaim as the page cache meets it: the shadow entries that reclaim
// leaves in place of evicted file pages, the refault test when such a
// slot is filled again, the list of page-cache tree nodes that hold only
// shadow entries (which the shadow-node shrinker frees), and taking one
// clean page out of its mapping the way reclaim does.
#pragma once

#include "list_lru.h"
#include "types.h"

namespace quarn {

struct address_space;
struct page;

// Tree nodes with shadow entries and no page, linked by their owner_link.
extern list_lru workingset_shadow_nodes;

// The shadow entry for an evicted file page.
void *workingset_evict_shadow(address_space *mapping, page *pg);
// True when a page refaulting into this shadow entry's slot is to be
// activated.
bool workingset_refault_check(void *shadow);
// A file page was promoted to the active list.
void workingset_note_activation(page *pg);
// Sets up the shadow-node list and its shrinker (device level).
int workingset_init_call();
// Removes a locked, clean, unmapped page from its mapping without a shadow
// entry (truncation): 1 when it was removed, its use count then 1 (the
// caller's reference).
int page_detach_from_mapping(address_space *mapping, page *pg);
// Moves pages that sit on the unevictable list but are evictable again to
// their inactive lists.
void lru_rescue_unevictable(page **pages, int nr);

}  // namespace quarn

// Reclaim's side of the page cache, until page reclaim exists: nothing
// evicts pages yet, so no shadow entries are left behind and no refault
// is ever seen; the list of shadow-only tree nodes stays a plain list that
// no shrinker walks; a page leaves its mapping without leaving a shadow.
// The reclaim code replaces this file.
#include "mm.h"
#include "pagemap.h"
#include "workingset.h"

namespace quarn {

struct list_lru {
	list_link items;
	long nr_items;
};

list_lru workingset_shadow_nodes = {{&workingset_shadow_nodes.items, &workingset_shadow_nodes.items}, 0};

bool list_lru_add(list_lru *lru, list_link *item)
{
	if (!list_empty(item))
		return false;
	list_add_tail(item, &lru->items);
	lru->nr_items++;
	return true;
}

bool list_lru_del(list_lru *lru, list_link *item)
{
	if (list_empty(item))
		return false;
	list_del_init(item);
	lru->nr_items--;
	return true;
}

bool workingset_refault_check(void *) { return false; }

void workingset_note_activation(page *) {}

int page_detach_from_mapping(address_space *mapping, page *pg)
{
	if (pg->mapping != mapping || page_dirty(pg) || page_writeback(pg) || page_mapped(pg))
		return 0;
	delete_from_page_cache(pg);
	return 1;
}

}  // namespace quarn

// List LRUs: a list and a count per node (one node), walked oldest first.
// The lists are protected by their users (see list_lru.h); nothing here
// takes a lock.
#include "errno.h"
#include "list_lru.h"
#include "slab.h"

namespace quarn {

int __list_lru_init(list_lru *lru, bool, void *)
{
	lru->node = static_cast<list_lru_node *>(kmalloc(sizeof(list_lru_node), GFP_STANDARD | GFP_ZERO));
	if (!lru->node)
		return -ENOMEM;
	INIT_LIST_HEAD(&lru->node[0].list);
	lru->node[0].nr_items = 0;
	return 0;
}

void list_lru_destroy(list_lru *lru)
{
	if (!lru->node)
		return;
	kfree(lru->node);
	lru->node = nullptr;
}

bool list_lru_add(list_lru *lru, list_link *item)
{
	if (!list_empty(item))
		return false;
	list_lru_node *node = &lru->node[0];
	list_add_tail(item, &node->list);
	node->nr_items++;
	return true;
}

bool list_lru_del(list_lru *lru, list_link *item)
{
	if (list_empty(item))
		return false;
	list_del_init(item);
	lru->node[0].nr_items--;
	return true;
}

unsigned long list_lru_count_one(list_lru *lru, int, void *)
{
	return static_cast<unsigned long>(lru->node[0].nr_items);
}

unsigned long list_lru_count_node(list_lru *lru, int nid) { return list_lru_count_one(lru, nid, nullptr); }

void list_lru_isolate(list_lru_node *node, list_link *item)
{
	list_del_init(item);
	node->nr_items--;
}

void list_lru_isolate_move(list_lru_node *node, list_link *item, list_link *head)
{
	list_move(item, head);
	node->nr_items--;
}

unsigned long list_lru_walk_one(list_lru *lru, int, void *, list_lru_walk_cb cb, void *arg,
				unsigned long *nr_to_walk)
{
	list_lru_node *node = &lru->node[0];
	list_lru_lock lock;
	unsigned long isolated = 0;
restart:
	for (list_link *item = node->list.next, *next = item->next; item != &node->list;
	     item = next, next = item->next) {
		// The budget falls across restarts too, so that a callback that
		// keeps asking for a retry cannot hold the walk for ever.
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		switch (cb(item, node, &lock, arg)) {
		case LRU_REMOVED:
			isolated++;
			break;
		case LRU_REMOVED_RETRY:
			isolated++;
			goto restart;
		case LRU_ROTATE:
			list_move_tail(item, &node->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			goto restart;
		default:
			__builtin_trap();
		}
	}
	return isolated;
}

unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb cb, void *arg,
				 unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, nullptr, cb, arg, nr_to_walk);
}

}  // namespace quarn

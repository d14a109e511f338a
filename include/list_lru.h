// Lists of reclaimable objects with their counts, one per memory node (one
// node here), walked by shrinkers from the oldest end. An object is on no
// list while its embedded link points to itself. The caller protects a
// list: the page cache with interrupts off, the VFS users with their own
// locks.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct list_lru_node {
	list_link list;	 // oldest item first
	s32 nr_items;
};

struct list_lru {
	list_lru_node *node;  // one record per node, allocated at initialisation
};

// What a walk callback did with its item.
enum lru_status : int {
	LRU_REMOVED = 0,	// taken off (list_lru_isolate or _move): counted
	LRU_REMOVED_RETRY = 1,	// taken off with the lock dropped: counted, restart from the head
	LRU_ROTATE = 2,		// moved to the young end
	LRU_SKIP = 3,		// left where it is
	LRU_RETRY = 4,		// the lock was dropped, the item stays: restart from the head
};

// The walk's lock: nothing to hold on one processor.
struct list_lru_lock {};

// Called with the item's link, its node record, the walk's lock and the
// caller's argument.
using list_lru_walk_cb = lru_status (*)(list_link *item, list_lru_node *node, list_lru_lock *lock, void *arg);

int __list_lru_init(list_lru *lru, bool memcg_aware, void *key);
inline int list_lru_init(list_lru *lru) { return __list_lru_init(lru, false, nullptr); }
void list_lru_destroy(list_lru *lru);
// True when added (it was on no list) / removed (it was on one).
bool list_lru_add(list_lru *lru, list_link *item);
bool list_lru_del(list_lru *lru, list_link *item);
unsigned long list_lru_count_one(list_lru *lru, int nid, void *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);
inline unsigned long list_lru_count(list_lru *lru) { return list_lru_count_node(lru, 0); }
// For walk callbacks: take the item off, or move it to another list.
void list_lru_isolate(list_lru_node *node, list_link *item);
void list_lru_isolate_move(list_lru_node *node, list_link *item, list_link *head);
// Walks the node from its oldest item, at most *nr_to_walk callbacks (the
// count falls by the callbacks made); the items counted as removed.
unsigned long list_lru_walk_one(list_lru *lru, int nid, void *memcg, list_lru_walk_cb cb, void *arg,
				unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb cb, void *arg,
				 unsigned long *nr_to_walk);
inline unsigned long list_lru_walk(list_lru *lru, list_lru_walk_cb cb, void *arg, unsigned long nr_to_walk)
{
	return list_lru_walk_node(lru, 0, cb, arg, &nr_to_walk);
}

}  // namespace quarn

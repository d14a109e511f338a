// Timer queues: a red-black tree of expiry times with the earliest entry
// cached, so the next expiry is read in constant time.
#pragma once

#include "rbtree.h"

namespace quarn {

struct timerqueue_entry {
	rbtree_node node;
	s64 expires;
};

struct timerqueue_root {
	rbtree_root head;
	timerqueue_entry *earliest;
};

inline void timerqueue_init_head(timerqueue_root *queue)
{
	queue->head.rb_node = nullptr;
	queue->earliest = nullptr;
}
inline void timerqueue_init(timerqueue_entry *entry) { RB_CLEAR_NODE(&entry->node); }
inline timerqueue_entry *timerqueue_getnext(const timerqueue_root *queue) { return queue->earliest; }

void timerqueue_add(timerqueue_root *queue, timerqueue_entry *entry);
void timerqueue_del(timerqueue_root *queue, timerqueue_entry *entry);
timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *entry);

}  // namespace quarn

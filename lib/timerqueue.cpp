// Timer queues. Equal expiry times go to the right, so they leave the
// queue in the order they were added.
#include "timerqueue.h"

namespace quarn {

void timerqueue_add(timerqueue_root *queue, timerqueue_entry *entry)
{
	rbtree_node **link = &queue->head.rb_node;
	rbtree_node *parent = nullptr;

	while (*link) {
		parent = *link;
		timerqueue_entry *ptr = rb_entry(parent, timerqueue_entry, node);
		if (entry->expires < ptr->expires)
			link = &(*link)->rb_left;
		else
			link = &(*link)->rb_right;
	}
	rbtree_link_node(&entry->node, parent, link);
	rb_insert_color(&entry->node, &queue->head);

	if (!queue->earliest || entry->expires < queue->earliest->expires)
		queue->earliest = entry;
}

void timerqueue_del(timerqueue_root *queue, timerqueue_entry *entry)
{
	if (queue->earliest == entry) {
		rbtree_node *next = rb_next(&entry->node);
		queue->earliest = next ? rb_entry(next, timerqueue_entry, node) : nullptr;
	}
	rb_erase(&entry->node, &queue->head);
	RB_CLEAR_NODE(&entry->node);
}

timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *entry)
{
	if (!entry)
		return nullptr;
	rbtree_node *next = rb_next(&entry->node);
	return next ? rb_entry(next, timerqueue_entry, node) : nullptr;
}

}  // namespace quarn

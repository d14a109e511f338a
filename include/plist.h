// Priority lists: one list of all nodes sorted by priority (lower first),
// equal priorities in insertion order, plus a ring of the first node of
// each distinct priority so that an insertion skips whole priority runs.
#pragma once

#include "list.h"

namespace quarn {

struct prio_list_head {
	list_link node_list;
};

struct prio_list_node {
	int prio;
	list_link prio_link;
	list_link node_link;
};

inline void prio_list_head_init(prio_list_head *head) { INIT_LIST_HEAD(&head->node_list); }
inline void prio_list_node_init(prio_list_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_link);
	INIT_LIST_HEAD(&node->node_link);
}
inline bool prio_list_head_empty(const prio_list_head *head) { return list_empty(&head->node_list); }
inline bool prio_list_node_empty(const prio_list_node *node) { return list_empty(&node->node_link); }
// The node of the lowest priority; the list must not be empty.
inline prio_list_node *prio_list_first(const prio_list_head *head)
{
	return list_entry(head->node_list.next, prio_list_node, node_link);
}
inline prio_list_node *prio_list_last(const prio_list_head *head)
{
	return list_entry(head->node_list.prev, prio_list_node, node_link);
}

// The insertion into a list that is not empty, and the ring's part of an
// unlink (node is the first of its priority).
void prio_list_add_sorted(prio_list_node *node, prio_list_head *head);
void prio_list_leave_ring(prio_list_node *node, prio_list_head *head);

// Into an empty list a node goes alone: the first of its priority, and a
// ring of one.
inline void prio_list_add(prio_list_node *node, prio_list_head *head)
{
	if (prio_list_head_empty(head))
		list_add_tail(&node->node_link, &head->node_list);
	else
		prio_list_add_sorted(node, head);
}

inline void prio_list_del(prio_list_node *node, prio_list_head *head)
{
	if (!list_empty(&node->prio_link))
		prio_list_leave_ring(node, head);
	list_del_init(&node->node_link);
}

}  // namespace quarn

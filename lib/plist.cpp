// Priority lists. A node is in the ring exactly when it is the first of
// its priority in the list; every other node has an empty prio_link.
#include "plist.h"

namespace quarn {

void prio_list_add_sorted(prio_list_node *node, prio_list_head *head)
{
	list_link *node_next = &head->node_list;
	prio_list_node *first = prio_list_first(head);
	prio_list_node *iter = first;
	prio_list_node *prev = nullptr;
	do {
		if (node->prio < iter->prio) {
			node_next = &iter->node_link;
			break;
		}
		prev = iter;
		iter = list_entry(iter->prio_link.next, prio_list_node, prio_link);
	} while (iter != first);

	// A run of node's priority exists already when the last first node
	// passed has it: node then joins the run, not the ring.
	if (!prev || prev->prio != node->prio)
		list_add_tail(&node->prio_link, &iter->prio_link);
	list_add_tail(&node->node_link, node_next);
}

void prio_list_leave_ring(prio_list_node *node, prio_list_head *head)
{
	if (node->node_link.next != &head->node_list) {
		prio_list_node *next = list_entry(node->node_link.next, prio_list_node, node_link);
		// The next node of the same priority takes node's place.
		if (list_empty(&next->prio_link))
			list_add(&next->prio_link, &node->prio_link);
	}
	list_del_init(&node->prio_link);
}

}  // namespace quarn

// klists: lists whose nodes are reference-counted, so an iterator
// standing on a node keeps it alive across a concurrent removal. The
// device model keeps its bus, driver and child lists in them.
#pragma once

#include "list.h"
#include "refcount.h"

namespace quarn {

struct klist_entry;

// The list lock has no storage on one processor without preemption:
// nothing can run between the link changes but an interrupt, and no
// interrupt handler walks a klist.
struct klist_head {
	list_link nodes;
	void (*get)(klist_entry *node);  // a node enters the list
	void (*put)(klist_entry *node);  // a node finally leaves it
};

struct klist_entry {
	unsigned long owner;  // the klist_head, bit 0 marks the node dead; 0 when on no list
	list_link link;
	reference_counter refs;  // the list's own reference plus one per iterator on it
};

struct klist_iterator {
	klist_head *list;
	klist_entry *cur;
};

void klist_init(klist_head *list, void (*get)(klist_entry *), void (*put)(klist_entry *));
void klist_add_head(klist_entry *node, klist_head *list);
void klist_add_tail(klist_entry *node, klist_head *list);
void klist_add_behind(klist_entry *node, klist_entry *position);
void klist_add_before(klist_entry *node, klist_entry *position);
int klist_node_attached(const klist_entry *node);
void klist_del(klist_entry *node);
// Deletes node and sleeps until no iterator holds it any more.
void klist_remove(klist_entry *node);

void klist_iter_init(klist_head *list, klist_iterator *iter);
void klist_iter_init_node(klist_head *list, klist_iterator *iter, klist_entry *node);
klist_entry *klist_next(klist_iterator *iter);
void klist_iter_exit(klist_iterator *iter);

// Reference handling of the nodes; the put hook runs outside the list lock.
void klist_node_setup(klist_head *list, klist_entry *node);
int klist_node_drop_ref(klist_entry *node);
void klist_node_put(klist_entry *node, bool kill);

}  // namespace quarn

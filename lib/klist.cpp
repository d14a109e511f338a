// klists. A node leaves its list only when its last reference goes; a
// node marked dead stays linked until then but iterators skip it.
#include "klist.h"

#include "sched.h"

namespace quarn {

namespace {

// Lives on the stack of klist_remove, which sleeps until klist_release sets woken.
struct klist_remove_waiter {
	list_link link;
	klist_entry *node;
	task_struct *task;
	int woken;
};

// Waiters of klist_remove; their lock, like the lists' own, needs no
// storage on this build.
LIST_HEAD(klist_remove_waiters);

// The mark shares the owner word with the list pointer. Bit 0 is free because klist_head holds
// pointers and is aligned accordingly.
constexpr unsigned long KNODE_DEAD = 1;

klist_head *knode_klist(const klist_entry *node) { return reinterpret_cast<klist_head *>(node->owner & ~KNODE_DEAD); }
bool knode_dead(const klist_entry *node) { return node->owner & KNODE_DEAD; }
void knode_set_klist(klist_entry *node, klist_head *list) { node->owner = reinterpret_cast<unsigned long>(list); }
void knode_kill(klist_entry *node) { node->owner |= KNODE_DEAD; }

klist_entry *to_klist_node(list_link *link) { return container_of(link, &klist_entry::link); }

}  // namespace

void klist_node_setup(klist_head *list, klist_entry *node)
{
	INIT_LIST_HEAD(&node->link);
	reference_counter_init(&node->refs);
	knode_set_klist(node, list);
	if (list->get)
		list->get(node);
}

namespace {

void klist_release(reference_counter *ref)
{
	klist_entry *node = container_of(ref, &klist_entry::refs);
	list_del(&node->link);

	klist_remove_waiter *waiter, *tmp;
	list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, link) {
		if (waiter->node != node)
			continue;
		// Must leave the waiter list before woken is set: the entry is on the stack of
		// klist_remove and vanishes when that returns.
		list_del(&waiter->link);
		waiter->woken = 1;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_process(waiter->task);
	}
	// Clears pointer and mark together, after which klist_node_attached returns 0.
	knode_set_klist(node, nullptr);
}

}  // namespace

int klist_node_drop_ref(klist_entry *node) { return reference_counter_put(&node->refs, klist_release); }

void klist_node_put(klist_entry *node, bool kill)
{
	// The list and its hook are fetched before the drop, because klist_release clears the owner.
	klist_head *list = knode_klist(node);
	void (*put)(klist_entry *) = list->put;

	// Marked before the drop, so iterators skip the node even while other references keep it
	// linked.
	if (kill)
		knode_kill(node);
	if (!klist_node_drop_ref(node))
		put = nullptr;
	// The hook runs outside the list lock.
	if (put)
		put(node);
}

void klist_init(klist_head *list, void (*get)(klist_entry *), void (*put)(klist_entry *))
{
	INIT_LIST_HEAD(&list->nodes);
	list->get = get;
	list->put = put;
}

void klist_add_head(klist_entry *node, klist_head *list)
{
	klist_node_setup(list, node);
	list_add(&node->link, &list->nodes);
}

void klist_add_tail(klist_entry *node, klist_head *list)
{
	klist_node_setup(list, node);
	list_add_tail(&node->link, &list->nodes);
}

// The new node joins the list of position, which must therefore still be attached.
void klist_add_behind(klist_entry *node, klist_entry *position)
{
	klist_node_setup(knode_klist(position), node);
	list_add(&node->link, &position->link);
}

void klist_add_before(klist_entry *node, klist_entry *position)
{
	klist_node_setup(knode_klist(position), node);
	list_add_tail(&node->link, &position->link);
}

int klist_node_attached(const klist_entry *node) { return node->owner != 0; }

void klist_del(klist_entry *node) { klist_node_put(node, true); }

// Waits until the node is really unlinked. A caller that itself holds a reference, for example
// through an iterator standing on the node, would sleep forever.
void klist_remove(klist_entry *node)
{
	klist_remove_waiter waiter;
	waiter.node = node;
	waiter.task = get_current();
	waiter.woken = 0;
	// Queued before klist_del, which may drop the last reference and look for waiters at once.
	list_add(&waiter.link, &klist_remove_waiters);

	klist_del(node);

	for (;;) {
		// Set before woken is tested, so a wake-up arriving between the test and schedule() makes
		// the task runnable again and is not lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&waiter.woken, __ATOMIC_SEQ_CST))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void klist_iter_init_node(klist_head *list, klist_iterator *iter, klist_entry *node)
{
	iter->list = list;
	iter->cur = node;
	if (node)
		reference_counter_get(&node->refs);
}

void klist_iter_init(klist_head *list, klist_iterator *iter) { klist_iter_init_node(list, iter, nullptr); }

// Carries one reference along the list: the old node's is dropped and the new node's taken. At the
// end it returns null with cur null, so a further call starts again from the head.
klist_entry *klist_next(klist_iterator *iter)
{
	void (*put)(klist_entry *) = iter->list->put;
	klist_entry *last = iter->cur;
	list_link *next;

	// The successor is read before the reference on last is dropped:
	// dropping it may unlink last.
	if (last) {
		next = last->link.next;
		if (!klist_node_drop_ref(last))
			put = nullptr;
	} else {
		next = iter->list->nodes.next;
	}

	iter->cur = nullptr;
	while (next != &iter->list->nodes) {
		klist_entry *node = to_klist_node(next);
		if (!knode_dead(node)) {
			reference_counter_get(&node->refs);
			iter->cur = node;
			break;
		}
		next = node->link.next;
	}

	if (put && last)
		put(last);
	return iter->cur;
}

// Needed when a walk stops early. After klist_next has returned null there is no reference to
// drop.
void klist_iter_exit(klist_iterator *iter)
{
	if (iter->cur) {
		klist_node_put(iter->cur, false);
		iter->cur = nullptr;
	}
}

}  // namespace quarn

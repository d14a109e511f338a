// Doubly linked circular lists and hash lists, embedded in the records they
// link. A head is a list_link whose next and prev point at itself when empty;
// a record is found from its node with list_entry (container_of).
#pragma once

#include "compiler.h"

namespace quarn {

struct list_link {
	list_link *next;
	list_link *prev;
};

// Poison values: a node that was deleted and is touched again faults on an
// address no mapping can hold.
#define LIST_POISON1 (reinterpret_cast<::quarn::list_link *>(0x00100100))
#define LIST_POISON2 (reinterpret_cast<::quarn::list_link *>(0x00200200))

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) ::quarn::list_link name = LIST_HEAD_INIT(name)

inline void INIT_LIST_HEAD(list_link *list) { list->next = list->prev = list; }

inline void __list_add(list_link *node, list_link *prev, list_link *next)
{
	next->prev = node;
	node->next = next;
	node->prev = prev;
	prev->next = node;
}

// Insert after head (stack order).
inline void list_add(list_link *node, list_link *head) { __list_add(node, head, head->next); }
// Insert before head (queue order).
inline void list_add_tail(list_link *node, list_link *head) { __list_add(node, head->prev, head); }

inline void __list_del(list_link *prev, list_link *next)
{
	next->prev = prev;
	prev->next = next;
}
inline void __list_del_entry(list_link *entry) { __list_del(entry->prev, entry->next); }
inline void list_del(list_link *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}
inline void list_del_init(list_link *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}
inline void list_replace(list_link *old, list_link *node)
{
	node->next = old->next;
	node->next->prev = node;
	node->prev = old->prev;
	node->prev->next = node;
}
inline void list_replace_init(list_link *old, list_link *node)
{
	list_replace(old, node);
	INIT_LIST_HEAD(old);
}
inline void list_move(list_link *entry, list_link *head)
{
	__list_del_entry(entry);
	list_add(entry, head);
}
inline void list_move_tail(list_link *entry, list_link *head)
{
	__list_del_entry(entry);
	list_add_tail(entry, head);
}
inline bool list_is_last(const list_link *entry, const list_link *head) { return entry->next == head; }
inline bool list_empty(const list_link *head) { return head->next == head; }
inline bool list_is_singular(const list_link *head) { return !list_empty(head) && head->next == head->prev; }
inline void list_rotate_left(list_link *head)
{
	if (!list_empty(head))
		list_move_tail(head->next, head);
}

inline void __list_splice(const list_link *list, list_link *prev, list_link *next)
{
	list_link *first = list->next;
	list_link *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}
// Join list in front of head's first entry; list itself is left stale.
inline void list_splice(const list_link *list, list_link *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}
inline void list_splice_tail(const list_link *list, list_link *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}
inline void list_splice_init(list_link *list, list_link *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}
inline void list_splice_tail_init(list_link *list, list_link *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}
// Move the entries from head's first up to and including entry to list.
inline void list_cut_position(list_link *list, list_link *head, list_link *entry)
{
	if (list_empty(head) || (list_is_singular(head) && head->next != entry && head != entry))
		return;
	if (entry == head) {
		INIT_LIST_HEAD(list);
		return;
	}
	list_link *new_first = entry->next;
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

#define list_entry(ptr, type, member) ::quarn::container_of(ptr, &type::member)
// The record of the node `ptr`, typed as what the cursor `pos` points at.
#define __entry_of(ptr, pos, member) \
	::quarn::container_of(ptr, &::quarn::pointee_t<decltype(pos)>::member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)
#define list_first_entry_or_null(head, type, member) \
	(::quarn::list_empty(head) ? nullptr : list_first_entry(head, type, member))

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// The loops end when the cursor reaches the record position of the head
// itself, compared as a pointer: the head lies in no record, so reading a
// member through that position (even its address) would be undefined.
#define list_for_each_entry(pos, head, member)                                  \
	for (pos = __entry_of((head)->next, pos, member);           \
	     pos != __entry_of(head, pos, member);                               \
	     pos = __entry_of(pos->member.next, pos, member))
#define list_for_each_entry_reverse(pos, head, member)                          \
	for (pos = __entry_of((head)->prev, pos, member);           \
	     pos != __entry_of(head, pos, member);                               \
	     pos = __entry_of(pos->member.prev, pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                          \
	for (pos = __entry_of((head)->next, pos, member),           \
	     n = __entry_of(pos->member.next, pos, member);         \
	     pos != __entry_of(head, pos, member);                               \
	     pos = n, n = __entry_of(n->member.next, n, member))

// Hash lists: a one-pointer head, and nodes that point back at the link
// that points at them, so that a node is removed without its bucket.
struct hash_list_node {
	hash_list_node *next;
	hash_list_node **pprev;
};

struct hash_list_head {
	hash_list_node *first;
};

inline void INIT_HLIST_NODE(hash_list_node *node) { node->next = nullptr, node->pprev = nullptr; }
inline bool hlist_unhashed(const hash_list_node *node) { return !node->pprev; }
inline bool hlist_empty(const hash_list_head *head) { return !head->first; }
inline void __hlist_del(hash_list_node *node)
{
	hash_list_node *next = node->next;
	*node->pprev = next;
	if (next)
		next->pprev = node->pprev;
}
inline void hlist_del(hash_list_node *node)
{
	__hlist_del(node);
	node->next = reinterpret_cast<hash_list_node *>(LIST_POISON1);
	node->pprev = reinterpret_cast<hash_list_node **>(LIST_POISON2);
}
inline void hlist_del_init(hash_list_node *node)
{
	if (!hlist_unhashed(node)) {
		__hlist_del(node);
		INIT_HLIST_NODE(node);
	}
}
inline void hlist_add_head(hash_list_node *node, hash_list_head *head)
{
	hash_list_node *first = head->first;
	node->next = first;
	if (first)
		first->pprev = &node->next;
	head->first = node;
	node->pprev = &head->first;
}
inline void hlist_add_before(hash_list_node *node, hash_list_node *next)
{
	node->pprev = next->pprev;
	node->next = next;
	next->pprev = &node->next;
	*node->pprev = node;
}
inline void hlist_add_behind(hash_list_node *node, hash_list_node *prev)
{
	node->next = prev->next;
	prev->next = node;
	node->pprev = &prev->next;
	if (node->next)
		node->next->pprev = &node->next;
}

#define hlist_entry(ptr, type, member) ::quarn::container_of(ptr, &type::member)
#define hlist_entry_safe(ptr, type, member) ((ptr) ? hlist_entry(ptr, type, member) : nullptr)
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_entry(pos, head, member)                                     \
	for (pos = ((head)->first ? __entry_of((head)->first, pos, member) : nullptr); pos;   \
	     pos = (pos->member.next ? __entry_of(pos->member.next, pos, member) : nullptr))

}  // namespace quarn

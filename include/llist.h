// Lock-less lists: a singly linked stack that any number of producers,
// interrupt handlers included, push to by compare-and-exchange. One
// consumer at a time may take single entries off.
#pragma once

#include "compiler.h"

namespace quarn {

struct llist_entry {
	llist_entry *next;
};

struct llist_anchor {
	llist_entry *first;
};

inline void init_llist_head(llist_anchor *list) { list->first = nullptr; }
inline bool llist_empty(const llist_anchor *list) { return __atomic_load_n(&list->first, __ATOMIC_RELAXED) == nullptr; }

bool llist_add_batch(llist_entry *first, llist_entry *last, llist_anchor *anchor);
inline bool llist_add(llist_entry *entry, llist_anchor *anchor) { return llist_add_batch(entry, entry, anchor); }
llist_entry *llist_del_first(llist_anchor *anchor);
llist_entry *llist_del_all(llist_anchor *anchor);
llist_entry *llist_reverse_order(llist_entry *entry);

#define llist_entry_of(ptr, type, member) ::quarn::container_of(ptr, &type::member)

}  // namespace quarn

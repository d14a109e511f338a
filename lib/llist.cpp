// Lock-less lists. The anchor is only ever changed by compare-and-
// exchange, which on the one processor is a compare and store with
// interrupts masked.
#include "llist.h"

#include "irqflags.h"

namespace quarn {

namespace {

llist_entry *anchor_cmpxchg(llist_anchor *anchor, llist_entry *old_first, llist_entry *new_first)
{
	unsigned long flags;
	local_irq_save(flags);
	llist_entry *seen = anchor->first;
	if (seen == old_first)
		anchor->first = new_first;
	local_irq_restore(flags);
	return seen;
}

}  // namespace

bool llist_add_batch(llist_entry *first, llist_entry *last, llist_anchor *anchor)
{
	llist_entry *seen = __atomic_load_n(&anchor->first, __ATOMIC_RELAXED);
	llist_entry *expected;
	do {
		expected = seen;
		last->next = expected;
	} while ((seen = anchor_cmpxchg(anchor, expected, first)) != expected);
	return expected == nullptr;
}

llist_entry *llist_del_first(llist_anchor *anchor)
{
	llist_entry *entry = __atomic_load_n(&anchor->first, __ATOMIC_RELAXED);
	for (;;) {
		if (!entry)
			return nullptr;
		llist_entry *old_entry = entry;
		llist_entry *next = entry->next;
		entry = anchor_cmpxchg(anchor, old_entry, next);
		if (entry == old_entry)
			return entry;
	}
}

llist_entry *llist_del_all(llist_anchor *anchor)
{
	unsigned long flags;
	local_irq_save(flags);
	llist_entry *first = anchor->first;
	anchor->first = nullptr;
	local_irq_restore(flags);
	return first;
}

llist_entry *llist_reverse_order(llist_entry *entry)
{
	llist_entry *reversed = nullptr;
	while (entry) {
		llist_entry *tmp = entry;
		entry = entry->next;
		tmp->next = reversed;
		reversed = tmp;
	}
	return reversed;
}

}  // namespace quarn

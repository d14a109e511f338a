// Bottom-up merge sort of a linked list: slot i of the table holds a
// sorted run of 2^i elements; each new element is merged with the runs
// below the first empty slot. Ties take the element of the earlier run,
// which keeps the sort stable.
#include "list_sort.h"

#include "printk.h"

namespace quarn {

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

}  // namespace

list_link *list_sort_merge(void *context, list_compare_fn compare, list_link *a, list_link *b)
{
	list_link head, *tail = &head;
	while (a && b) {
		if (compare(context, a, b) <= 0) {
			tail->next = a;
			a = a->next;
		} else {
			tail->next = b;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	return head.next;
}

namespace {

// The last merge also rebuilds the back links and closes the circle.
void merge_and_restore_back_links(void *context, list_compare_fn compare, list_link *head, list_link *a,
				  list_link *b)
{
	list_link *tail = head;
	u8 count = 0;

	while (a && b) {
		if (compare(context, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			a = a->next;
		} else {
			tail->next = b;
			b->prev = tail;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;

	do {
		// Every 256 elements the compare routine gets a chance to
		// reschedule on a very long list.
		if (!++count)
			compare(context, tail->next, tail->next);
		tail->next->prev = tail;
		tail = tail->next;
	} while (tail->next);

	tail->next = head;
	head->prev = tail;
}

bool warned_too_long;

}  // namespace

void list_sort(void *context, list_link *head, list_compare_fn compare)
{
	list_link *part[MAX_LIST_LENGTH_BITS + 1] = {};
	int max_lev = 0;

	if (list_empty(head))
		return;

	head->prev->next = nullptr;
	list_link *list = head->next;

	while (list) {
		list_link *cur = list;
		list = list->next;
		cur->next = nullptr;

		int lev;
		for (lev = 0; part[lev]; lev++) {
			cur = list_sort_merge(context, compare, part[lev], cur);
			part[lev] = nullptr;
		}
		if (lev > max_lev) {
			if (lev >= MAX_LIST_LENGTH_BITS) {
				if (!warned_too_long) {
					warned_too_long = true;
					printk(KERN_DEBUG "list too long for efficiency\n");
				}
				lev--;
			}
			max_lev = lev;
		}
		part[lev] = cur;
	}

	for (int lev = 0; lev < max_lev; lev++)
		if (part[lev])
			list = list_sort_merge(context, compare, part[lev], list);

	merge_and_restore_back_links(context, compare, head, part[max_lev], list);
}

}  // namespace quarn

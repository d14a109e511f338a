// Stable merge sort of a list_link list. compare(context, a, b) returns
// <= 0 when a may stay before b.
#pragma once

#include "list.h"

namespace quarn {

using list_compare_fn = int (*)(void *context, list_link *a, list_link *b);

void list_sort(void *context, list_link *head, list_compare_fn compare);

// Merges two null-terminated sorted chains; on a tie a comes first.
list_link *list_sort_merge(void *context, list_compare_fn compare, list_link *a, list_link *b);

}  // namespace quarn

// In-place heap sort of an array (not stable) and binary search of a
// sorted one.
#pragma once

#include "types.h"

namespace quarn {

using sort_compare_fn = int (*)(const void *a, const void *b);
using sort_swap_fn = void (*)(void *a, void *b, int size);

void sort_swap_words(void *a, void *b, int size);
void sort_swap_bytes(void *a, void *b, int size);
// swap null: a 4-byte exchange for size 4, else byte by byte.
void sort(void *base, size_t count, size_t size, sort_compare_fn compare, sort_swap_fn swap);

void *bsearch(const void *key, const void *base, size_t count, size_t size,
	      int (*compare)(const void *key, const void *element));

}  // namespace quarn

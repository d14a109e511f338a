// Heap sort on byte offsets: the children of the element at offset r lie
// at 2r + size and 2r + 2 * size.
#include "sort.h"

namespace quarn {

void sort_swap_words(void *a, void *b, int)
{
	u32 t = *static_cast<u32 *>(a);
	*static_cast<u32 *>(a) = *static_cast<u32 *>(b);
	*static_cast<u32 *>(b) = t;
}

void sort_swap_bytes(void *a, void *b, int size)
{
	char *x = static_cast<char *>(a), *y = static_cast<char *>(b);
	do {
		char t = *x;
		*x++ = *y;
		*y++ = t;
	} while (--size > 0);
}

namespace {

void sift_down(char *base, int r, int limit, int size, sort_compare_fn compare, sort_swap_fn swap)
{
	for (int c; r * 2 + size < limit; r = c) {
		c = r * 2 + size;
		if (c < limit - size && compare(base + c, base + c + size) < 0)
			c += size;
		if (compare(base + r, base + c) >= 0)
			break;
		swap(base + r, base + c, size);
	}
}

}  // namespace

void sort(void *base, size_t count, size_t size, sort_compare_fn compare, sort_swap_fn swap)
{
	char *bytes = static_cast<char *>(base);
	int esize = static_cast<int>(size);
	int n = static_cast<int>(count) * esize;

	if (!swap)
		swap = size == 4 ? sort_swap_words : sort_swap_bytes;

	for (int i = (static_cast<int>(count / 2) - 1) * esize; i >= 0; i -= esize)
		sift_down(bytes, i, n, esize, compare, swap);

	for (int i = n - esize; i > 0; i -= esize) {
		swap(bytes, bytes + i, esize);
		sift_down(bytes, 0, i, esize, compare, swap);
	}
}

}  // namespace quarn

// Binary search over [0, count) of an array sorted by compare.
#include "sort.h"

namespace quarn {

void *bsearch(const void *key, const void *base, size_t count, size_t size,
	      int (*compare)(const void *key, const void *element))
{
	size_t low = 0, high = count;
	while (low < high) {
		size_t mid = low + (high - low) / 2;
		const char *element = static_cast<const char *>(base) + mid * size;
		int result = compare(key, element);
		if (result < 0)
			high = mid;
		else if (result > 0)
			low = mid + 1;
		else
			return const_cast<char *>(element);
	}
	return nullptr;
}

}  // namespace quarn

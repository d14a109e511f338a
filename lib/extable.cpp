// Exception-table operations: sort, binary search and the trimming of a
// module's initialisation entries.
#include "extable.h"

#include "sort.h"

namespace quarn {

namespace {

int compare_insn(const void *a, const void *b)
{
	unsigned long x = static_cast<const exception_table_entry *>(a)->insn;
	unsigned long y = static_cast<const exception_table_entry *>(b)->insn;
	return x < y ? -1 : x > y ? 1 : 0;
}

bool in_range(unsigned long addr, unsigned long start, unsigned long size) { return addr - start < size; }

}  // namespace

void exception_table_sort(exception_table_entry *start, exception_table_entry *end)
{
	sort(start, static_cast<size_t>(end - start), sizeof(*start), compare_insn, nullptr);
}

const exception_table_entry *exception_table_bsearch(const exception_table_entry *first,
						     const exception_table_entry *last, unsigned long addr)
{
	// Indices rather than pointers: last may lie one entry below first.
	ptrdiff_t low = 0, high = last - first;
	while (low <= high) {
		// Half the entries between them, rounded down: never past high.
		ptrdiff_t mid = low + (high - low) / 2;
		if (first[mid].insn < addr)
			low = mid + 1;
		else if (first[mid].insn > addr)
			high = mid - 1;
		else
			return &first[mid];
	}
	return nullptr;
}

// The table is sorted and the area contiguous, so its entries can only
// sit at the two ends.
void exception_table_drop_range(const exception_table_entry **table, unsigned int *count,
				unsigned long start, unsigned long size)
{
	while (*count && in_range((*table)[0].insn, start, size)) {
		++*table;
		--*count;
	}
	while (*count && in_range((*table)[*count - 1].insn, start, size))
		--*count;
}

}  // namespace quarn

// Flexible arrays. Element n lies in part n / elems_per_part (computed by
// reciprocal division) or, when everything fits, in the base block.
#include "flex_array.h"

#include "errno.h"
#include "slab.h"

namespace quarn {

namespace {

bool elements_fit_in_base(const flex_array_base *fa)
{
	unsigned int data_size = static_cast<unsigned int>(fa->element_size) * static_cast<unsigned int>(fa->total_nr_elements);
	return data_size <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

}  // namespace

unsigned int flex_array_part_of(const flex_array_base *fa, unsigned int n)
{
	return reciprocal_divide(n, fa->reciprocal_elems);
}

namespace {

unsigned int index_inside_part(const flex_array_base *fa, unsigned int n, unsigned int part_nr)
{
	unsigned int part_offset = n - part_nr * static_cast<unsigned int>(fa->elems_per_part);
	return part_offset * static_cast<unsigned int>(fa->element_size);
}

unsigned char *base_elements(flex_array_base *fa) { return fa->elements_in_base; }

}  // namespace

flex_array_part *flex_array_get_part_alloc(flex_array_base *fa, unsigned int part_nr, gfp_t gfp)
{
	flex_array_part *part = fa->parts[part_nr];
	if (!part) {
		part = static_cast<flex_array_part *>(kmalloc(sizeof(flex_array_part), gfp));
		if (!part)
			return nullptr;
		if (!(gfp & __GFP_ZERO))
			__builtin_memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
		fa->parts[part_nr] = part;
	}
	return part;
}

namespace {

// The address of element n, or null when its part is missing; with alloc
// set a missing part is allocated with gfp first.
unsigned char *flex_array_element(flex_array_base *fa, unsigned int n, bool alloc, gfp_t gfp)
{
	if (elements_fit_in_base(fa))
		return base_elements(fa) + index_inside_part(fa, n, 0);
	unsigned int part_nr = flex_array_part_of(fa, n);
	flex_array_part *part = alloc ? flex_array_get_part_alloc(fa, part_nr, gfp) : fa->parts[part_nr];
	if (!part)
		return nullptr;
	return part->elements + index_inside_part(fa, n, part_nr);
}

bool part_is_free(const flex_array_part *part)
{
	for (unsigned char byte : part->elements)
		if (byte != FLEX_ARRAY_FREE)
			return false;
	return true;
}

}  // namespace

flex_array_base *flex_array_alloc(int element_size, unsigned int total, gfp_t gfp)
{
	unsigned int max_size = 0;
	if (element_size > 0)
		max_size = FLEX_ARRAY_NR_BASE_PTRS * (FLEX_ARRAY_PART_SIZE / static_cast<unsigned int>(element_size));
	if (element_size < 0 || total > max_size)
		return nullptr;

	flex_array_base *fa = static_cast<flex_array_base *>(kzalloc(sizeof(flex_array_base), gfp));
	if (!fa)
		return nullptr;
	fa->element_size = element_size;
	fa->total_nr_elements = static_cast<int>(total);
	if (element_size)
		fa->elems_per_part = static_cast<int>(FLEX_ARRAY_PART_SIZE / static_cast<unsigned int>(element_size));
	// An element above a page leaves no element per part, and then there
	// is nothing to divide by.
	if (fa->elems_per_part)
		fa->reciprocal_elems = reciprocal_value(static_cast<u32>(fa->elems_per_part));
	if (elements_fit_in_base(fa) && !(gfp & __GFP_ZERO))
		__builtin_memset(fa->elements_in_base, FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
	return fa;
}

void flex_array_free_parts(flex_array_base *fa)
{
	if (elements_fit_in_base(fa))
		return;
	for (flex_array_part *&part : fa->parts) {
		kfree(part);
		part = nullptr;
	}
}

void flex_array_free(flex_array_base *fa)
{
	flex_array_free_parts(fa);
	kfree(fa);
}

int flex_array_put(flex_array_base *fa, unsigned int n, const void *src, gfp_t gfp)
{
	if (n >= static_cast<unsigned int>(fa->total_nr_elements))
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	unsigned char *dst = flex_array_element(fa, n, true, gfp);
	if (!dst)
		return -ENOMEM;
	__builtin_memcpy(dst, src, static_cast<size_t>(fa->element_size));
	return 0;
}

int flex_array_clear(flex_array_base *fa, unsigned int n)
{
	if (n >= static_cast<unsigned int>(fa->total_nr_elements))
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	unsigned char *dst = flex_array_element(fa, n, false, 0);
	if (!dst)
		return -EINVAL;
	__builtin_memset(dst, FLEX_ARRAY_FREE, static_cast<size_t>(fa->element_size));
	return 0;
}

void *flex_array_get(flex_array_base *fa, unsigned int n)
{
	if (!fa->element_size || n >= static_cast<unsigned int>(fa->total_nr_elements))
		return nullptr;
	return flex_array_element(fa, n, false, 0);
}

void *flex_array_get_ptr(flex_array_base *fa, unsigned int n)
{
	void *element = flex_array_get(fa, n);
	if (!element)
		return nullptr;
	void *ptr;
	__builtin_memcpy(&ptr, element, sizeof(ptr));
	return ptr;
}

int flex_array_prealloc(flex_array_base *fa, unsigned int start, unsigned int count, gfp_t gfp)
{
	unsigned int total = static_cast<unsigned int>(fa->total_nr_elements);
	if (!start && !count)
		return 0;
	if (start >= total)
		return -ENOSPC;
	if (!count)
		return 0;
	unsigned int end = start + count - 1;
	if (end >= total || end < start)
		return -ENOSPC;
	if (!fa->element_size || elements_fit_in_base(fa))
		return 0;
	unsigned int end_part = flex_array_part_of(fa, end);
	for (unsigned int part_nr = flex_array_part_of(fa, start); part_nr <= end_part; part_nr++)
		if (!flex_array_get_part_alloc(fa, part_nr, gfp))
			return -ENOMEM;
	return 0;
}

int flex_array_shrink(flex_array_base *fa)
{
	if (!fa->total_nr_elements || !fa->element_size || elements_fit_in_base(fa))
		return 0;
	int freed = 0;
	for (flex_array_part *&part : fa->parts) {
		if (part && part_is_free(part)) {
			kfree(part);
			part = nullptr;
			freed++;
		}
	}
	return freed;
}

}  // namespace quarn

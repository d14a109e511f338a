// Flexible arrays: many fixed-size elements held in single pages, so no
// allocation above one page is ever needed. Small arrays keep their
// elements in the base block itself.
#pragma once

#include "gfp.h"
#include "math.h"
#include "types.h"

namespace quarn {

constexpr unsigned int FLEX_ARRAY_PART_SIZE = 4096;
constexpr unsigned int FLEX_ARRAY_BASE_SIZE = 4096;
constexpr unsigned int FLEX_ARRAY_BASE_BYTES_LEFT = FLEX_ARRAY_BASE_SIZE - 3 * sizeof(int) - sizeof(reciprocal_divisor);
constexpr unsigned int FLEX_ARRAY_NR_BASE_PTRS = FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(void *);
// Element bytes never written hold this value; a part made only of it is free.
constexpr unsigned char FLEX_ARRAY_FREE = 0x6c;

struct flex_array_part {
	unsigned char elements[FLEX_ARRAY_PART_SIZE];
};

struct flex_array_base {
	int element_size;
	int total_nr_elements;
	int elems_per_part;
	reciprocal_divisor reciprocal_elems;
	union {
		flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
		unsigned char elements_in_base[FLEX_ARRAY_BASE_BYTES_LEFT];
	};
};
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4076);
static_assert(sizeof(flex_array_base) == FLEX_ARRAY_BASE_SIZE);

flex_array_base *flex_array_alloc(int element_size, unsigned int total, gfp_t gfp);
void flex_array_free(flex_array_base *array);
void flex_array_free_parts(flex_array_base *array);
int flex_array_put(flex_array_base *array, unsigned int n, const void *src, gfp_t gfp);
int flex_array_clear(flex_array_base *array, unsigned int n);
void *flex_array_get(flex_array_base *array, unsigned int n);
void *flex_array_get_ptr(flex_array_base *array, unsigned int n);
int flex_array_prealloc(flex_array_base *array, unsigned int start, unsigned int count, gfp_t gfp);
int flex_array_shrink(flex_array_base *array);

// Element placement: the part of element n, and a part made on demand.
unsigned int flex_array_part_of(const flex_array_base *fa, unsigned int n);
flex_array_part *flex_array_get_part_alloc(flex_array_base *fa, unsigned int part_nr, gfp_t gfp);

}  // namespace quarn

// Page descriptors and whole-page allocation as the library sees them.
// With no high memory, every page has a kernel address in the direct map.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

constexpr unsigned long PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1UL << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

struct page;

void *page_address(const page *pg);
page *virt_to_page(const void *addr);
unsigned long page_to_pfn(const page *pg);
page *pfn_to_page(unsigned long pfn);
// The descriptor n places after pg in the descriptor array.
page *nth_page(page *pg, unsigned long n);

unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

inline unsigned long offset_in_page(const void *p) { return reinterpret_cast<uintptr_t>(p) & ~PAGE_MASK; }

}  // namespace quarn

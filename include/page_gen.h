// clear_page and copy_page, written at boot by the cache set-up to suit the
// data cache found (unrolled, prefetching ahead of the stores and loads).
#pragma once

#include "types.h"

namespace quarn {

// Page-aligned kernel addresses. Until generated, each is a jump to itself.
extern "C" void clear_page(void *page);
extern "C" void copy_page(void *to, const void *from);

// Each writes its routine once; later calls return at once.
void page_gen_build_clear();
void page_gen_build_copy();

}  // namespace quarn

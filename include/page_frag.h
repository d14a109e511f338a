// A page piece being filled: the sock's and the task's fragment that send
// data is copied into.
#pragma once

#include "types.h"

namespace quarn {

struct page;

// The page, the offset of the next byte, the page run's size.
struct page_frag {
	page *pg;
	u16 offset;
	u16 size;
};

}  // namespace quarn

// I/O priorities: a 16-bit value with the class in bits 13-15 and the
// level below. The schedulers here do not order by priority; a merged
// request keeps the more urgent of its parts'.
#include "blkdev_queue.h"

namespace quarn {

u16 ioprio_pick_best(u16 a, u16 b)
{
	// No class counts as best effort, level 4.
	constexpr u16 none_as = (2u << IOPRIO_CLASS_SHIFT) | 4;
	if (!ioprio_class(a))
		a = none_as;
	if (!ioprio_class(b))
		b = none_as;
	if (ioprio_class(a) == ioprio_class(b))
		return a < b ? a : b;
	return ioprio_class(a) < ioprio_class(b) ? a : b;
}

}  // namespace quarn

// A plain reference count: one holder at creation, get adds one, the put
// that takes the last one runs the release routine. On the one processor
// an atomic update is an update with interrupts masked.
#pragma once

#include "irqflags.h"

namespace quarn {

struct reference_counter {
	int refcount;
};

inline void reference_counter_init(reference_counter *ref) { ref->refcount = 1; }

inline void reference_counter_get(reference_counter *ref)
{
	unsigned long flags;
	local_irq_save(flags);
	ref->refcount++;
	local_irq_restore(flags);
}

// Takes a reference unless the count has already reached 0 (the object
// is on its way out); true when taken.
inline bool reference_counter_get_unless_zero(reference_counter *ref)
{
	unsigned long flags;
	local_irq_save(flags);
	bool live = ref->refcount != 0;
	if (live)
		ref->refcount++;
	local_irq_restore(flags);
	return live;
}

// Drops one reference; runs release and returns 1 when it was the last.
inline int reference_counter_put(reference_counter *ref, void (*release)(reference_counter *ref))
{
	unsigned long flags;
	local_irq_save(flags);
	int left = --ref->refcount;
	local_irq_restore(flags);
	if (left == 0) {
		release(ref);
		return 1;
	}
	return 0;
}

inline int reference_counter_read(const reference_counter *ref) { return ref->refcount; }

}  // namespace quarn

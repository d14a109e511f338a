// 64-bit atomic counters, each update with interrupts saved and disabled.
#include "atomic64.h"

#include "irqflags.h"

namespace quarn {

namespace {

// The counter's lock: interrupts off for the lifetime of the guard.
struct irq_guard {
	// Keeps the state found on entry, so a caller that already had interrupts off still has them
	// off afterwards.
	unsigned long flags;
	irq_guard() { local_irq_save(flags); }
	~irq_guard() { local_irq_restore(flags); }
};

}  // namespace

s64 atomic64_read(const atomic64_t *v)
{
	// The return value is loaded before the guard is destroyed, so an interrupt cannot change the
	// counter between its two halves on a 32-bit CPU.
	irq_guard guard;
	return v->counter;
}

void atomic64_set(atomic64_t *v, s64 value)
{
	irq_guard guard;
	v->counter = value;
}

void atomic64_add(s64 value, atomic64_t *v) { atomic64_add_return(value, v); }
void atomic64_sub(s64 value, atomic64_t *v) { atomic64_sub_return(value, v); }

s64 atomic64_add_return(s64 value, atomic64_t *v)
{
	irq_guard guard;
	// Unsigned arithmetic makes overflow wrap instead of being undefined.
	v->counter = static_cast<s64>(static_cast<u64>(v->counter) + static_cast<u64>(value));
	return v->counter;
}

s64 atomic64_sub_return(s64 value, atomic64_t *v)
{
	irq_guard guard;
	v->counter = static_cast<s64>(static_cast<u64>(v->counter) - static_cast<u64>(value));
	return v->counter;
}

s64 atomic64_xchg(atomic64_t *v, s64 value)
{
	irq_guard guard;
	s64 old = v->counter;
	v->counter = value;
	return old;
}

// The store took place exactly when the returned value equals expected.
s64 atomic64_cmpxchg(atomic64_t *v, s64 expected, s64 value)
{
	irq_guard guard;
	s64 old = v->counter;
	if (old == expected)
		v->counter = value;
	return old;
}

// Returns the decremented value even when it is not stored: 1 becomes 0, while 0 returns -1 and
// stays 0.
s64 atomic64_dec_if_positive(atomic64_t *v)
{
	irq_guard guard;
	s64 next = v->counter - 1;
	if (next >= 0)
		v->counter = next;
	return next;
}

int atomic64_add_unless(atomic64_t *v, s64 value, s64 unless)
{
	irq_guard guard;
	if (v->counter == unless)
		return 0;
	v->counter = static_cast<s64>(static_cast<u64>(v->counter) + static_cast<u64>(value));
	return 1;
}

}  // namespace quarn

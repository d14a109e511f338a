// Atomic counters and flag words. On the one MIPS32 core these compile to
// load-linked/store-conditional loops, so they stay correct against an
// interrupt handler that changes the same word between the load and the
// store. Ordering against other processors does not arise; the explicit
// barrier below is for memory-mapped devices and the reader protocols that
// ask for one.
#pragma once

#include "atomic_rmw.h"
#include "types.h"

namespace quarn {

struct atomic_t {
	int counter;
};

#define ATOMIC_INIT(value) { (value) }

inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
inline void atomic_set(atomic_t *v, int value) { __atomic_store_n(&v->counter, value, __ATOMIC_RELAXED); }

inline int atomic_add_return(int value, atomic_t *v)
{
	return rmw_add_fetch(&v->counter, value, __ATOMIC_RELAXED);
}
inline int atomic_sub_return(int value, atomic_t *v)
{
	return rmw_sub_fetch(&v->counter, value, __ATOMIC_RELAXED);
}
inline void atomic_add(int value, atomic_t *v) { atomic_add_return(value, v); }
inline void atomic_sub(int value, atomic_t *v) { atomic_sub_return(value, v); }
inline void atomic_inc(atomic_t *v) { atomic_add_return(1, v); }
inline void atomic_dec(atomic_t *v) { atomic_sub_return(1, v); }
inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
// The value found; the store happened only when it equals old.
inline int atomic_cmpxchg(atomic_t *v, int old, int value)
{
	rmw_compare_exchange(&v->counter, &old, value, false, __ATOMIC_RELAXED,
				    __ATOMIC_RELAXED);
	return old;
}

// An increment only from a non-zero count: the lock-free lookups' way of
// taking a reference to an object that may be on its way to being freed.
inline bool atomic_inc_not_zero(atomic_t *v)
{
	int c = atomic_read(v);
	while (c) {
		int seen = atomic_cmpxchg(v, c, c + 1);
		if (seen == c)
			return true;
		c = seen;
	}
	return false;
}

// Whole-word read-modify-write of flag words (the thread flags).
inline u32 atomic_fetch_or_u32(u32 *word, u32 mask) { return rmw_fetch_or(word, mask, __ATOMIC_RELAXED); }
inline u32 atomic_fetch_and_u32(u32 *word, u32 mask) { return rmw_fetch_and(word, mask, __ATOMIC_RELAXED); }
inline u32 atomic_cmpxchg_u32(u32 *word, u32 old, u32 value)
{
	rmw_compare_exchange(word, &old, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
	return old;
}

// A full barrier: the processor's sync, and no compiler reordering across it.
inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Compiler-only barrier. (A signal fence would do, but the compiler
// emits a sync for it on MIPS.)
inline void barrier() { asm volatile("" ::: "memory"); }

}  // namespace quarn

// Per-CPU reference counts: cheap gets and puts on a per-CPU word while the
// owner lives, switched to one shared atomic count when the owner is torn
// down, so that the drop to zero can be seen. In per-CPU mode the shared
// count carries a bias of 2^31 that keeps it from reaching zero.
//
// With one processor the per-CPU word is one word, and a get or put is an
// update of it with interrupts disabled.
#pragma once

#include "atomic.h"
#include "gfp.h"
#include "irqflags.h"
#include "rcupdate.h"
#include "types.h"

namespace quarn {

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref *ref);

struct percpu_ref {
	atomic_t count;
	// The per-CPU word's address with the mode in its two low bits.
	unsigned long percpu_count_ptr;
	percpu_ref_func_t release;
	percpu_ref_func_t confirm_switch;  // set while a switch to atomic is in progress
	bool force_atomic;
	rcu_head rcu;
};

constexpr unsigned long PERCPU_REF_ATOMIC = 1;
constexpr unsigned long PERCPU_REF_DEAD = 2;
constexpr unsigned long PERCPU_REF_ATOMIC_DEAD = PERCPU_REF_ATOMIC | PERCPU_REF_DEAD;
constexpr u32 PERCPU_COUNT_BIAS = 0x80000000u;

// percpu_ref_init flags: start (and stay) in atomic mode; start dead.
constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1;
constexpr unsigned int PERCPU_REF_INIT_DEAD = 2;

// 0 or -ENOMEM.
int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
// Marks the ref dead, switches it to atomic mode and drops the initial
// reference; confirm (may be null) runs once no get can see per-CPU mode.
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm);
inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }
// Live again with a reference, in per-CPU mode unless forced atomic.
void percpu_ref_reinit(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);

// The per-CPU word, when the ref is in per-CPU mode.
inline unsigned long *percpu_ref_percpu_word(percpu_ref *ref)
{
	unsigned long ptr = ref->percpu_count_ptr;
	return ptr & PERCPU_REF_ATOMIC_DEAD ? nullptr : reinterpret_cast<unsigned long *>(ptr);
}

inline void percpu_ref_get(percpu_ref *ref)
{
	unsigned long flags;
	local_irq_save(flags);
	if (unsigned long *word = percpu_ref_percpu_word(ref))
		(*word)++;
	else
		atomic_inc(&ref->count);
	local_irq_restore(flags);
}

inline void percpu_ref_put(percpu_ref *ref)
{
	unsigned long flags;
	local_irq_save(flags);
	bool released = false;
	if (unsigned long *word = percpu_ref_percpu_word(ref))
		(*word)--;
	else
		released = atomic_dec_and_test(&ref->count);
	local_irq_restore(flags);
	if (released)
		ref->release(ref);
}

// A reference unless the ref has been killed: whether one was taken.
inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
	unsigned long flags;
	local_irq_save(flags);
	bool got = true;
	if (unsigned long *word = percpu_ref_percpu_word(ref))
		(*word)++;
	else if (!(ref->percpu_count_ptr & PERCPU_REF_DEAD))
		atomic_inc(&ref->count);
	else
		got = false;
	local_irq_restore(flags);
	return got;
}

// Whether an atomic-mode ref has dropped to zero.
inline bool percpu_ref_is_zero(percpu_ref *ref)
{
	return !percpu_ref_percpu_word(ref) && !atomic_read(&ref->count);
}

}  // namespace quarn

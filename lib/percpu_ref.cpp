// Per-CPU reference counts: initialisation, the switches between per-CPU
// and atomic mode, kill and re-initialisation.
//
// A switch to atomic mode waits for a sched grace period: once it has
// passed no get or put that read the old mode is still running, so the
// per-CPU word can be folded into the shared count.
#include "percpu_ref.h"

#include "errno.h"
#include "percpu.h"
#include "wait.h"

namespace quarn {

namespace {

// Everybody waiting for some ref's switch to finish.
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

void percpu_ref_noop_confirm_switch(percpu_ref *) {}

unsigned long *percpu_word_of(percpu_ref *ref)
{
	return reinterpret_cast<unsigned long *>(ref->percpu_count_ptr & ~PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_wait_for_switch(percpu_ref *ref) { wait_event(percpu_ref_switch_waitq, !ref->confirm_switch); }

void percpu_ref_call_confirm_rcu(rcu_head *rcu)
{
	percpu_ref *ref = container_of(rcu, &percpu_ref::rcu);
	ref->confirm_switch(ref);
	ref->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);
	// Drops the reference the switch took; may release the ref.
	percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(rcu_head *rcu)
{
	percpu_ref *ref = container_of(rcu, &percpu_ref::rcu);
	// The bias goes in the same step: the count may now reach zero.
	atomic_add(static_cast<int>(static_cast<u32>(*percpu_word_of(ref)) - PERCPU_COUNT_BIAS), &ref->count);
	percpu_ref_call_confirm_rcu(rcu);
}

void percpu_ref_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm)
{
	if (!(ref->percpu_count_ptr & PERCPU_REF_ATOMIC)) {
		ref->percpu_count_ptr |= PERCPU_REF_ATOMIC;
		ref->confirm_switch = confirm ? confirm : percpu_ref_noop_confirm_switch;
		percpu_ref_get(ref);  // counted on the shared count now
		call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
		return;
	}
	if (!confirm)
		return;
	// Already atomic: only the confirmation is owed.
	percpu_ref_wait_for_switch(ref);
	ref->confirm_switch = confirm;
	percpu_ref_get(ref);
	call_rcu_sched(&ref->rcu, percpu_ref_call_confirm_rcu);
}

void percpu_ref_to_percpu(percpu_ref *ref)
{
	if (!(ref->percpu_count_ptr & PERCPU_REF_ATOMIC))
		return;
	percpu_ref_wait_for_switch(ref);
	atomic_add(static_cast<int>(PERCPU_COUNT_BIAS), &ref->count);
	*percpu_word_of(ref) = 0;
	ref->percpu_count_ptr &= ~PERCPU_REF_ATOMIC;
}

}  // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp)
{
	void *word = __alloc_percpu_gfp(sizeof(unsigned long), alignof(unsigned long), gfp);
	if (!word)
		return -ENOMEM;
	ref->percpu_count_ptr = reinterpret_cast<unsigned long>(word);
	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;

	u32 start;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= PERCPU_REF_ATOMIC;
		start = 0;
	} else {
		start = PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= PERCPU_REF_DEAD;
	else
		start++;
	atomic_set(&ref->count, static_cast<int>(start));
	ref->release = release;
	ref->confirm_switch = nullptr;
	return 0;
}

void percpu_ref_exit(percpu_ref *ref)
{
	unsigned long *word = percpu_word_of(ref);
	if (!word)
		return;
	free_percpu(word);
	ref->percpu_count_ptr = PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm)
{
	ref->percpu_count_ptr |= PERCPU_REF_DEAD;
	percpu_ref_to_atomic(ref, confirm);
	percpu_ref_put(ref);
}

void percpu_ref_reinit(percpu_ref *ref)
{
	ref->percpu_count_ptr &= ~PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	if (!ref->force_atomic)
		percpu_ref_to_percpu(ref);
}

void percpu_ref_switch_to_percpu(percpu_ref *ref)
{
	ref->force_atomic = false;
	if (!(ref->percpu_count_ptr & PERCPU_REF_DEAD))
		percpu_ref_to_percpu(ref);
}

}  // namespace quarn

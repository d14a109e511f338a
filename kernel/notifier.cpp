// Notifier chains. Insertion keeps the list sorted by priority and makes
// a new entry visible with one pointer store after its next is set, so
// that lock-free readers see either the old or the new list.
#include "notifier.h"

#include "errno.h"
#include "irqflags.h"
#include "mutex.h"
#include "rcupdate.h"
#include "setup.h"

namespace quarn {

namespace {

bool system_booting()
{
	return system_state == SYSTEM_BOOTING;
}

// With unless_present, an entry found on the way leaves the chain as it is.
int notifier_chain_insert(notifier_entry **nl, notifier_entry *n, bool unless_present = false)
{
	while (*nl) {
		if (unless_present && *nl == n)
			return 0;
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	__atomic_store_n(nl, n, __ATOMIC_RELEASE);
	return 0;
}

int notifier_chain_remove(notifier_entry **nl, notifier_entry *n)
{
	while (*nl) {
		if (*nl == n) {
			__atomic_store_n(nl, n->next, __ATOMIC_RELEASE);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

int notifier_chain_run_callbacks(notifier_entry **nl, unsigned long val, void *v, int nr_to_call,
				 int *nr_calls)
{
	int ret = NOTIFY_DONE;
	notifier_entry *nb = __atomic_load_n(nl, __ATOMIC_ACQUIRE);

	while (nb && nr_to_call) {
		// A callback may unregister itself: take next first.
		notifier_entry *next_nb = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

}  // namespace

// ---- Atomic chains: interrupts off for changes, RCU for readers ---------------

int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier_entry *n)
{
	unsigned long flags;

	local_irq_save(flags);
	int ret = notifier_chain_insert(&nh->head, n);
	local_irq_restore(flags);
	return ret;
}

int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier_entry *n)
{
	unsigned long flags;

	local_irq_save(flags);
	int ret = notifier_chain_remove(&nh->head, n);
	local_irq_restore(flags);
	// The caller may free the entry once no reader can still see it.
	synchronize_sched();
	return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls)
{
	rcu_read_lock();
	int ret = notifier_chain_run_callbacks(&nh->head, val, v, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v)
{
	return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Blocking chains: the read-write semaphore, none while booting -----------

int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier_entry *n)
{
	// Nothing else runs while booting, and the semaphore may not work yet.
	if (system_booting())
		return notifier_chain_insert(&nh->head, n);

	down_write(&nh->rwsem);
	int ret = notifier_chain_insert(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_chain *nh, notifier_entry *n)
{
	down_write(&nh->rwsem);
	int ret = notifier_chain_insert(&nh->head, n, true);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier_entry *n)
{
	if (system_booting())
		return notifier_chain_remove(&nh->head, n);

	down_write(&nh->rwsem);
	int ret = notifier_chain_remove(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;

	// An empty chain costs no lock.
	if (__atomic_load_n(&nh->head, __ATOMIC_RELAXED)) {
		down_read(&nh->rwsem);
		ret = notifier_chain_run_callbacks(&nh->head, val, v, nr_to_call, nr_calls);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v)
{
	return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Raw chains: the caller locks ----------------------------------------------

int raw_notifier_chain_register(raw_notifier_chain *nh, notifier_entry *n)
{
	return notifier_chain_insert(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_chain *nh, notifier_entry *n)
{
	return notifier_chain_remove(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
			      int *nr_calls)
{
	return notifier_chain_run_callbacks(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v)
{
	return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains: the mutex for changes, sleepable RCU for readers ------------

void srcu_init_notifier_head(srcu_notifier_chain *nh)
{
	mutex_init(&nh->mutex);
	nh->head = nullptr;
	// Without memory for its counters the domain has none: the chain
	// then refuses entries, and its callers find it empty.
	init_srcu_struct(&nh->srcu);
}

int srcu_notifier_chain_register(srcu_notifier_chain *nh, notifier_entry *n)
{
	if (!nh->srcu.per_cpu_ref)
		return -ENOMEM;
	// Nothing else runs while booting, and the mutex may not work yet.
	if (system_booting())
		return notifier_chain_insert(&nh->head, n);

	mutex_lock(&nh->mutex);
	int ret = notifier_chain_insert(&nh->head, n);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_chain *nh, notifier_entry *n)
{
	if (!nh->srcu.per_cpu_ref)
		return -ENOENT;
	if (system_booting())
		return notifier_chain_remove(&nh->head, n);

	mutex_lock(&nh->mutex);
	int ret = notifier_chain_remove(&nh->head, n);
	mutex_unlock(&nh->mutex);
	// The caller may free the entry once no walk can still see it.
	synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	if (!nh->srcu.per_cpu_ref)
		return NOTIFY_DONE;
	int index = srcu_read_lock(&nh->srcu);
	int ret = notifier_chain_run_callbacks(&nh->head, val, v, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, index);
	return ret;
}

int srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v)
{
	return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- The die chain -----------------------------------------------------------------

namespace {

ATOMIC_NOTIFIER_HEAD(die_chain);

}  // namespace

int register_die_notifier(notifier_entry *nb)
{
	// Kernel mappings of vmalloc space need no synchronising on this
	// processor: they live in the shared kernel page table.
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_entry *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

int die_chain_notify(unsigned long val, const char *str, exception_register_frame *regs, long err,
		     int trap, int sig)
{
	die_event_record args = {regs, str, err, trap, sig};
	return atomic_notifier_call_chain(&die_chain, val, &args);
}

}  // namespace quarn

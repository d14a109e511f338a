// Notifier chains: an owner calls its chain with an action and a data
// pointer, and every registered entry is called in priority order (higher
// first, equal ones in registration order) until one asks to stop. The
// kinds of head differ only in how they protect the list.
#pragma once

#include "mutex.h"
#include "semaphore.h"
#include "srcu.h"
#include "types.h"

namespace quarn {

struct notifier_entry {
	int (*notifier_call)(notifier_entry *nb, unsigned long action, void *data);
	notifier_entry *next;
	int priority;
};

// Callback results.
constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

// A negative error as a callback result, and back.
inline int notifier_from_errno(int err) { return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK; }
inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Callable from any context; readers walk under RCU.
struct atomic_notifier_chain {
	notifier_entry *head;
};
// Callbacks may sleep; the semaphore guards the list.
struct blocking_notifier_chain {
	rwsem rwsem;
	notifier_entry *head;
};
// The caller does all the locking.
struct raw_notifier_chain {
	notifier_entry *head;
};
// Callbacks may sleep; callers walk the list inside a sleepable-RCU read
// section, so a walk never holds up registration, and changes take the
// mutex. Set up at run time by srcu_init_notifier_head.
struct srcu_notifier_chain {
	mutex mutex;
	srcu_struct srcu;
	notifier_entry *head;
};
#define ATOMIC_NOTIFIER_HEAD(name) ::quarn::atomic_notifier_chain name = { nullptr }
#define BLOCKING_NOTIFIER_HEAD(name)                                           \
	::quarn::blocking_notifier_chain name = { __RWSEM_INITIALIZER((name).rwsem), nullptr }
#define RAW_NOTIFIER_HEAD(name) ::quarn::raw_notifier_chain name = { nullptr }

inline void ATOMIC_INIT_NOTIFIER_HEAD(atomic_notifier_chain *nh) { nh->head = nullptr; }
inline void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_chain *nh)
{
	init_rwsem(&nh->rwsem);
	nh->head = nullptr;
}
inline void RAW_INIT_NOTIFIER_HEAD(raw_notifier_chain *nh) { nh->head = nullptr; }

int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier_entry *nb);
int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier_entry *nb);
int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v);
// At most nr_to_call callbacks (-1: all); *nr_calls (may be null) counts them.
int __atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls);

int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier_entry *nb);
// Registers unless the entry is on the chain already.
int blocking_notifier_chain_cond_register(blocking_notifier_chain *nh, notifier_entry *nb);
int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier_entry *nb);
int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls);

int raw_notifier_chain_register(raw_notifier_chain *nh, notifier_entry *nb);
int raw_notifier_chain_unregister(raw_notifier_chain *nh, notifier_entry *nb);
int raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
			      int *nr_calls);

// A chain whose sleepable-RCU counters cannot be allocated stays unusable:
// registration fails with -ENOMEM and a call finds no entry.
void srcu_init_notifier_head(srcu_notifier_chain *nh);
int srcu_notifier_chain_register(srcu_notifier_chain *nh, notifier_entry *nb);
// Returns once no walk can still see the entry.
int srcu_notifier_chain_unregister(srcu_notifier_chain *nh, notifier_entry *nb);
int srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls);

// The die chain, called by the trap code before it reports.
struct exception_register_frame;
struct die_event_record {
	exception_register_frame *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

// Die events.
constexpr unsigned long DIE_OOPS = 1;
constexpr unsigned long DIE_FP = 2;
constexpr unsigned long DIE_TRAP = 3;
constexpr unsigned long DIE_RI = 4;
constexpr unsigned long DIE_PAGE_FAULT = 5;
constexpr unsigned long DIE_BREAK = 6;
constexpr unsigned long DIE_SSTEPBP = 7;
constexpr unsigned long DIE_MSAFP = 8;

int register_die_notifier(notifier_entry *nb);
int unregister_die_notifier(notifier_entry *nb);
int die_chain_notify(unsigned long val, const char *str, exception_register_frame *regs, long err,
		     int trap, int sig);

}  // namespace quarn

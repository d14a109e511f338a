// Read-copy-update as its users see it: readers take no lock, writers
// defer frees until every reader that could see the old data has gone.
#pragma once

#include "types.h"

namespace quarn {

struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *head);
};

// Runs func(head) after a grace period.
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
void call_rcu_sched(rcu_head *head, void (*func)(rcu_head *head));
// Waits until every reader that started before the call has finished.
void synchronize_rcu();

void rcu_read_lock();
void rcu_read_unlock();

// Boot step: installs the RCU softirq.
void rcu_boot_init();

}  // namespace quarn

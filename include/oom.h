// The out-of-memory killer as the allocator, the fault path, task exit and
// the proc files meet it.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

struct notifier_entry;
struct task_struct;
struct zonelist;

// /proc/sys/vm: panic instead of killing (1, or 2 always), kill the
// allocating task, print the task table.
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// The allocator's last step, with the zones' OOM lock held: true when it
// acted, false when it did nothing and the allocation should fail (victims
// that do not exit in time, and a request that may fail).
bool out_of_memory_for_allocation(zonelist *list, gfp_t gfp, unsigned int order, const unsigned long *nodemask,
				  bool force);
// The zones' OOM lock over the zones usable for gfp: false when another
// decision holds it.
bool oom_zones_try_lock(zonelist *list, gfp_t gfp);
void oom_zones_unlock(zonelist *list, gfp_t gfp);
// Callbacks asked to free memory before any kill (they add to the
// unsigned long count they are given).
int register_oom_notifier(notifier_entry *nb);
int unregister_oom_notifier(notifier_entry *nb);
// The badness of a task's process out of totalpages (0: never killed).
unsigned long oom_task_badness_score(task_struct *task, unsigned long totalpages);

}  // namespace quarn

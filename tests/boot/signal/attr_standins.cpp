// Test-only stand-ins for services the attribute calls use that other
// issues provide (the scheduler's nice setting and its permission).
// Weak: the real ones win once they are linked.
#include "capability.h"
#include "sched.h"
#include "task.h"

namespace quarn {

__attribute__((weak)) void set_user_nice(task_struct *task, long nice)
{
	task->nice_prio = NICE_TO_PRIO(static_cast<int>(nice));
}

__attribute__((weak)) bool sched_can_nice(task_struct *task, int nice)
{
	return static_cast<u32>(20 - nice) <= task->signal->rlim[RLIMIT_NICE].rlim_cur || capable(CAP_SYS_NICE);
}

}  // namespace quarn

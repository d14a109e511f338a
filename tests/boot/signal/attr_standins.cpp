// Test-only stand-ins for services the attribute calls use that other
// issues provide (the scheduler's nice setting and its permission, the
// command-name accessors of program execution). Weak: the real ones win
// once they are linked.
#include "capability.h"
#include "exec.h"
#include "sched.h"
#include "string.h"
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

__attribute__((weak)) char *get_task_comm(char *buf, task_struct *task)
{
	strlcpy(buf, task->comm, TASK_COMM_LEN);
	return buf;
}

__attribute__((weak)) void task_set_command_name(task_struct *task, const char *name)
{
	strlcpy(task->comm, name, TASK_COMM_LEN);
}

}  // namespace quarn

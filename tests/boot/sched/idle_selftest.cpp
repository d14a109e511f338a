// Self-test of the idle task at the end of the real start routine: the
// boot task has become the idle task, the exception set-up chose the wait
// routine (none with "nowait"), and the idle loop then waits in the
// roll-back wait (the emulator reports a halt: nothing can wake it) or,
// with "nowait", spins until the budget runs out.
//
// Linked with --wrap for cpu_idle_loop: runs where the boot task would
// start idling.
#include "../common/test_console.h"
#include "../../../kernel/sched/run_queue.h"
#include "idle.h"
#include "printk.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace quarn {
extern bool wait_disabled;
}

namespace {

using namespace quarn;

int passed, failed;

void check(bool ok, const char *what)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s\n", what);
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv()
{
	test_console_register();
	task_struct *self = get_current();
	check(self == &init_task, "the boot task reaches the idle loop");
	check(run_queue.idle_task == self && run_queue.current_task == self, "it is the run queue's idle task");
	check(self->sched_class == &idle_sched_class, "in the idle class");
	check(self->queued_state == TASK_ON_RQ_QUEUED, "marked queued, in no queue");
	check(sched_count_runnable() == 0, "nothing else runnable");
	if (wait_disabled)
		check(!cpu_wait, "nowait: no wait routine");
	else
		check(cpu_wait == mips_r4k_wait, "this core waits with the roll-back wait");
	printk("%d passed, %d failed\n", passed, failed);
	__real__ZN5quarn13cpu_idle_loopEv();
}

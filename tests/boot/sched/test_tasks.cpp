// Test-only task creation (see test_tasks.h). The tasks share nothing
// with the boot task but the run queue; they have no address space.
#include "test_tasks.h"

#include "../common/test_console.h"
#include "../../../kernel/sched/run_queue.h"
#include "cred.h"
#include "irqflags.h"
#include "printk.h"
#include "setup.h"
#include "string.h"

// Runs a test body as a kernel task of its own, with helpers that create more tasks, let them run
// and count check results. The run_ functions store the body in test_body and then spawn driver,
// which calls the body and afterwards finish, so a body that returns ends the run. spawn fills in
// a saved context by hand, and the new task first executes when the scheduler switches to it.
// Slots in the two static arrays are not reused: tasks_used only grows, even after tasks die.
extern "C" void selftest_ret_from_kernel_thread();

namespace quarn::selftest {

namespace {

// Enough for the workqueue self-test's kernel threads.
constexpr int MAX_TASKS = 64;

alignas(THREAD_STACK_SIZE) thread_stack_block stacks[MAX_TASKS];
task_struct tasks[MAX_TASKS];
int tasks_used;
int passed, failed;

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

}  // namespace

extern "C" [[noreturn]] void selftest_task_exit(int)
{
	// The state must change before schedule, which takes a task that is no longer running off the
	// queue. The loop behind it keeps the noreturn promise.
	set_current_state(TASK_DEAD);
	schedule();
	for (;;)
		barrier();
}

task_struct *spawn(int (*fn)(void *), void *arg, const char *name)
{
	if (tasks_used == MAX_TASKS) {
		printk("FAIL spawn: more than %d tasks\n", MAX_TASKS);
		finish();
	}
	int n = tasks_used++;
	task_struct *task = &tasks[n];
	thread_stack_block *block = &stacks[n];

	memset(task, 0, sizeof(*task));
	memset(&block->info, 0, sizeof(block->info));
	block->info.task = task;
	task->stack = block;
	task->run_state = TASK_RUNNING;
	atomic_set(&task->usage, 2);
	task->flags = PF_KTHREAD;
	task->sched_policy = SCHED_NORMAL;
	task->nice_prio = task->policy_prio = task->effective_prio = DEFAULT_PRIO;
	task->cpus_allowed = 1;
	task->pid = 100 + n;
	task->tgid = task->pid;
	strncpy(task->comm, name, sizeof(task->comm) - 1);
	// The first task's credentials: capability tests read them.
	task->real_cred = get_cred(&init_cred);
	task->cred = get_cred(&init_cred);
	INIT_LIST_HEAD(&task->pending.list);
	INIT_LIST_HEAD(&task->thread_node);
	sched_set_load_weight(task);

	// s0 and s1 are callee-saved registers, so fn and arg can wait in the saved set until the
	// entry routine placed in ra runs.
	task->thread.s[0] = static_cast<u32>(reinterpret_cast<uintptr_t>(fn));
	task->thread.s[1] = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
	task->thread.ra = static_cast<u32>(reinterpret_cast<uintptr_t>(&selftest_ret_from_kernel_thread));
	task->thread.sp = static_cast<u32>(reinterpret_cast<uintptr_t>(block) + BOOT_STACK_OFFSET - 16);
	// Saving and at once restoring the flags just reads the current status word, which the new
	// task then starts with.
	unsigned long status = arch_local_irq_save();
	arch_local_irq_restore(status);
	task->thread.cp0_status = static_cast<u32>(status);

	if (int err = sched_fork_task(0, task)) {
		printk("FAIL spawn: sched_fork_task gave %d\n", err);
		finish();
	}
	sched_wake_up_new_task(task);
	return task;
}

// The caller is the running fair task: moving its virtual run time far
// ahead makes every other queued task run before it again.
void settle()
{
	task_struct *self = get_current();

	// The count includes the caller, so a value above 1 means another task is runnable. The limit
	// of 100 rounds ends the loop even if one of them never blocks.
	for (int round = 0; round < 100 && sched_count_runnable() > 1; round++) {
		unsigned long flags = arch_local_irq_save();
		// A 64-bit addition takes several instructions on this 32-bit CPU; with interrupts off, no
		// tick sees it half done.
		self->fair.vruntime += 1ULL << 40;
		set_tsk_thread_flag(self, TIF_NEED_RESCHED);
		arch_local_irq_restore(flags);
		schedule();
	}
}

bool sleeping(const task_struct *task) { return task->run_state != TASK_RUNNING && !task->queued_state; }

bool dead(const task_struct *task) { return task->run_state == TASK_DEAD && !task->queued_state; }

void check(bool ok, const char *what, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected %ld got %ld\n", what, expected, actual);
}

task_struct *task_named(const char *name)
{
	task_struct *p;
	for_each_process(p)
		if (strcmp(p->comm, name) == 0)
			return p;
	return nullptr;
}

void finish()
{
	printk("%d passed, %d failed\n", passed, failed);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	arch_halt();
}

namespace {
int (*test_body)(void *);

int driver(void *)
{
	test_body(nullptr);
	finish();
}
}  // namespace

void run_after_boot(int (*body)(void *), void (*idle)())
{
	test_console_register();
	test_body = body;
	spawn(driver, nullptr, "selftest");
	schedule();
	idle();
	for (;;)
		barrier();
}

void run_in_task(int (*body)(void *))
{
	test_console_register();
	arch_local_irq_disable();
	sched_boot_init();
	test_body = body;
	spawn(driver, nullptr, "selftest");
	schedule();
	cpu_idle_loop();
}

}  // namespace quarn::selftest

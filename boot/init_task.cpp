// The first task and its stack block. The boot code runs on this stack
// from the kernel entry on; the boot task later becomes the idle task.
#include "sched.h"
#include "task.h"

// In initialised data, not the zero area: its thread_stack_info must hold
// its values before the entry clears the zero area and points gp at it.
__attribute__((section(".data.init_task"), aligned(quarn::THREAD_STACK_SIZE)))
quarn::thread_stack_block init_stack_block = {
	.info = {
		.task = &init_task,
		.flags = 0,
		.tls_value = 0,
		.cpu = 0,
		.preempt_count = 0,
		.unused = 0,
		.addr_limit = 0,  // kernel addresses pass the user-access checks
		.regs = nullptr,
		.syscall_nr = 0,
	},
};

// The boot task: nice 0, normal policy, pid 0. The scheduler's boot step
// makes it the idle task.
quarn::task_struct init_task = {
	.run_state = quarn::TASK_RUNNING,
	.stack = &init_stack_block,
	.usage = ATOMIC_INIT(2),
	.flags = quarn::PF_KTHREAD,
	.effective_prio = quarn::DEFAULT_PRIO,
	.nice_prio = quarn::DEFAULT_PRIO,
	.policy_prio = quarn::DEFAULT_PRIO,
	.sched_policy = quarn::SCHED_NORMAL,
	.cpus_allowed = 1,
	.pid = 0,
	.tgid = 0,
	.comm = "swapper",
};

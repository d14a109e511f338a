// The first task and its stack block. The boot code runs on this stack
// from the kernel entry on; the boot task later becomes the idle task.
#include "cred.h"
#include "nsproxy.h"
#include "pid.h"
#include "sched.h"
#include "task.h"

// In initialised data, not the zero area: its thread_stack_info must hold
// its values before the entry clears the zero area and points gp at it.
__attribute__((section(".data.init_task"), aligned(quarn::THREAD_STACK_SIZE)))
quarn::thread_stack_block init_stack_block = {
	.info = {
		.task = &init_task,
		// Misaligned user loads and stores are emulated from the first
		// task on; every task inherits the flag at fork.
		.flags = 1u << quarn::TIF_FIXADE,
		.tls_value = 0,
		.cpu = 0,
		.preempt_count = 0,
		.unused = 0,
		.addr_limit = 0,  // kernel addresses pass the user-access checks
		.regs = nullptr,
		.syscall_nr = 0,
	},
};

// The lists below start empty, pointing at themselves: the address of a
// member of the record being initialised is a constant, not a read.
#pragma clang diagnostic ignored "-Wuninitialized"

// The boot task: nice 0, normal policy, pid 0. The scheduler's boot step
// makes it the idle task. It heads the task list and is its own parent
// and group leader; the first process gets its credentials, signal
// record, handler table and namespaces by copy or reference.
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
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.pid = 0,
	.tgid = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.pids = {{{nullptr, nullptr}, &quarn::init_struct_pid},
		 {{nullptr, nullptr}, &quarn::init_struct_pid},
		 {{nullptr, nullptr}, &quarn::init_struct_pid}},
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.thread_node = {&quarn::init_signals.thread_head, &quarn::init_signals.thread_head},
	.cpu_timers = {LIST_HEAD_INIT(init_task.cpu_timers[0]), LIST_HEAD_INIT(init_task.cpu_timers[1]),
		       LIST_HEAD_INIT(init_task.cpu_timers[2])},
	.real_cred = &quarn::init_cred,
	.cred = &quarn::init_cred,
	.comm = "swapper",
	.sysvshm_list = LIST_HEAD_INIT(init_task.sysvshm_list),
	.nsproxy = &quarn::init_nsproxy,
	.signal = &quarn::init_signals,
	.sighand = &quarn::init_sighand,
	.pending = {LIST_HEAD_INIT(init_task.pending.list), {{0, 0, 0, 0}}},
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
};

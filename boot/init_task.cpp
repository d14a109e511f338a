// The first task and its stack block. The boot code runs on this stack
// from the kernel entry on; the boot task later becomes the idle task.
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

quarn::task_struct init_task = {
	.stack = &init_stack_block,
};

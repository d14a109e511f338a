// The identification lines printed before a stack or register dump.
#include "console.h"
#include "panic.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "task.h"
#include "thread_info.h"
#include "utsname.h"
#include "vsprintf.h"
#include "workqueue.h"

namespace quarn {

namespace {

// A description of the machine; nothing sets it on this board.
char dump_stack_arch_desc_str[128];

}  // namespace

// vsnprintf cuts the text to 127 characters plus the terminator, and each call replaces the text
// of the one before.
void stack_dump_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void stack_dump_print_header(const char *level)
{
	static const char version[] = UTS_VERSION;
	task_struct *task = get_current();

	// The version is printed up to its first space: "#1 Mon" comes out as "#1". Without a space
	// strcspn returns the full length and all of it is printed.
	printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", level, 0, task->pid, task->comm,
	       taint_text(), UTS_RELEASE, static_cast<int>(strcspn(version, " ")), version);
	if (dump_stack_arch_desc_str[0])
		printk("%sHardware name: %s\n", level, dump_stack_arch_desc_str);
	workqueue_print_worker_info(level, task);
}

void regs_dump_print_task_header(const char *level)
{
	task_struct *task = get_current();

	// The last two pointers of the task line come from different sources, current_thread_info()
	// and task->stack, so the dump shows when they disagree.
	stack_dump_print_header(level);
	printk("%stask: %p ti: %p task.ti: %p\n", level, static_cast<void *>(task),
	       static_cast<void *>(current_thread_info()), static_cast<void *>(task->stack));
}

}  // namespace quarn

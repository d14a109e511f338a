/*
 * Replaces the kernel services around the interrupt core with fakes that record calls for tests on
 * a single host thread. The quarn functions write to file-scope variables, and the fake_irq_env
 * functions let a test read or steer them, so reset() has to run before each test. Kernel threads
 * do not run by themselves: creation records the function, and run_thread() calls it directly. The
 * loop of such a thread ends because schedule() raises the flag that kthread_should_stop()
 * returns.
 */
#include "fake_irq_env.h"

#include "kernel_errno.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "err.h"
#include "errno.h"
#include "jiffies.h"
#include "kthread.h"
#include "async.h"
#include "module.h"
#include "moduleparam.h"
#include "mutex.h"
#include "smpboot.h"
#include "wait.h"
#include "rcupdate.h"
#include "sched.h"
#include "seq_file.h"
#include "task.h"
#include "thread_info.h"
#include "timer.h"

namespace {

// Stands for the kernel stack of the current task. current_thread_info() returns its info part,
// and reset() links it with current_task in both directions.
quarn::thread_stack_block current_block;
quarn::task_struct current_task;
std::vector<quarn::task_struct *> woken_tasks;
int yield_count;
void (*yield_action)();
std::vector<fake_irq_env::fake_thread> thread_list;
bool kthread_fails;
quarn::wheel_timer *armed_timer;
unsigned long armed_expiry;
std::vector<unsigned int> unexpected;
std::string seq_output;
// Set only while run_thread() is inside a thread function, so that a schedule() from ordinary test
// code does not request a stop.
bool running_thread;
void (*sleep_action)(unsigned int msecs);
bool stop_requested;

}  // namespace

namespace fake_irq_env {

quarn::task_struct *current() { return &current_task; }
void set_jiffies(unsigned long j) { quarn::jiffies = j; }
void advance_jiffies(unsigned long j) { quarn::jiffies = quarn::jiffies + j; }
std::vector<quarn::task_struct *> &woken() { return woken_tasks; }
int yields() { return yield_count; }
void set_yield_action(void (*action)()) { yield_action = action; }
std::vector<fake_thread> &threads() { return thread_list; }
void set_kthread_create_fails(bool fails) { kthread_fails = fails; }
quarn::wheel_timer *last_timer() { return armed_timer; }
unsigned long last_timer_expiry() { return armed_expiry; }
std::vector<unsigned int> &unexpected_lines() { return unexpected; }
std::string &seq_text() { return seq_output; }

void set_sleep_action(void (*action)(unsigned int msecs)) { sleep_action = action; }

// The index follows the order of creation and is not checked against the list. The call returns
// when the thread function does.
void run_thread(unsigned int index)
{
	running_thread = true;
	stop_requested = false;
	thread_list[index].fn(thread_list[index].data);
	running_thread = false;
	stop_requested = false;
}

void reset()
{
	// Clearing the block wipes the thread flags and preemption count of the previous test. The two
	// links are set afterwards, since the clearing would erase them.
	std::memset(&current_block, 0, sizeof(current_block));
	current_task = {};
	current_task.stack = &current_block;
	current_block.info.task = &current_task;
	woken_tasks.clear();
	yield_count = 0;
	yield_action = nullptr;
	// The list owns the task records made by kthread_create_on_node, so they are deleted before it
	// is cleared. Task pointers kept from before a reset are invalid afterwards.
	for (fake_thread &t : thread_list)
		delete t.task;
	thread_list.clear();
	kthread_fails = false;
	armed_timer = nullptr;
	armed_expiry = 0;
	unexpected.clear();
	seq_output.clear();
	sleep_action = nullptr;
	quarn::jiffies = 1000;
}

}  // namespace fake_irq_env

namespace quarn {

volatile unsigned long jiffies;

thread_stack_info *current_thread_info() { return &current_block.info; }
task_struct *get_current() { return &current_task; }
void set_current_state(long state) { current_task.run_state = state; }
void __set_current_state(long state) { current_task.run_state = state; }
// A fake thread that would sleep is asked to stop instead.
void schedule()
{
	// The thread sees the request at its next kthread_should_stop() check. Without it, a loop
	// waiting for work would spin for ever, as nothing else runs.
	if (running_thread)
		stop_requested = true;
}
int _cond_resched() { return 0; }
void yield()
{
	// Code that yields until some state changes depends on the action to change it, because no
	// other task exists here.
	yield_count++;
	if (yield_action)
		yield_action();
}
int wake_up_process(task_struct *task)
{
	// The wake-up is only noted, repeated ones included. The test decides when the thread runs.
	woken_tasks.push_back(task);
	return 1;
}
int sched_set_policy_unchecked(task_struct *, int, const sched_param *) { return 0; }
void __put_task_struct(task_struct *) {}

task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int, const char *fmt, ...)
{
	// A failed creation returns an error pointer and records nothing.
	if (kthread_fails)
		return ERR_PTR<task_struct>(-ENOMEM);
	char name[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	task_struct *task = new task_struct{};
	// A new thread has not started yet, so it is shown as sleeping until someone wakes it.
	task->run_state = TASK_UNINTERRUPTIBLE;
	thread_list.push_back({task, fn, data, name, false});
	return task;
}
int kthread_stop(task_struct *task)
{
	// Stopping only marks the entry. The function is not run and the record is kept, so a test can
	// still look at it.
	for (fake_irq_env::fake_thread &t : thread_list)
		if (t.task == task)
			t.stopped = true;
	return 0;
}
bool kthread_should_stop() { return stop_requested; }

// One tick is 4 ms and the division rounds up: 100 ms gives 25 ticks, and 1 ms still gives 1.
unsigned long msecs_to_jiffies(unsigned int m) { return (m + 3) / 4; }

void init_timer_key(wheel_timer *timer, unsigned int, const char *, void *)
{
	// A null next pointer is how Linux marks a timer that is not pending.
	timer->entry.next = nullptr;
	timer->slack = -1;
}
int mod_timer(wheel_timer *timer, unsigned long expires)
{
	// The timer is not linked anywhere and does not fire. Arming another one replaces what was
	// recorded.
	armed_timer = timer;
	armed_expiry = expires;
	timer->expires = expires;
	return 0;
}

bool try_module_get(module *) { return true; }
void module_put(module *) {}
void random_mix_interrupt_event(unsigned int, u32) {}
void rcu_note_bh_quiescent_irqs_off() {}
void dump_stack() {}
void async_synchronize_full() {}
// The parameter table's operations (the records are never parsed here).
const module_param_ops param_ops_int = {};
const module_param_ops param_ops_bool = {};

// Sleeping locks and wait queues: nothing else runs on the host, so a lock
// is always free and a wait never sleeps.
void __mutex_init(mutex *lock, const char *, void *) { lock->count = 1; }
void mutex_lock(mutex *lock) { lock->count--; }
void mutex_unlock(mutex *lock) { lock->count++; }
void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
long prepare_to_wait_event(waitqueue_head *, waitqueue_entry *, long) { return 0; }
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
void abort_exclusive_wait(waitqueue_head *, waitqueue_entry *, unsigned int, void *) {}
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }
// Returning the full timeout means the caller was woken before any time passed.
long schedule_timeout(long timeout) { return timeout; }

void msleep(unsigned int msecs)
{
	// The tick counter stands still during the sleep unless the action moves it.
	if (sleep_action)
		sleep_action(msecs);
}
// No reader can be in progress on the host: a grace period is over at once.
void call_rcu(rcu_head *head, void (*func)(rcu_head *)) { func(head); }

void mips_report_unexpected_irq(unsigned int line) { unexpected.push_back(line); }
// The error count is fixed at zero, which keeps the last line of the listing predictable.
int mips_show_error_irq_count(seq_file *file, int width) { return seq_printf(file, "%*s: %10u\n", width, "ERR", 0u); }

int seq_printf(seq_file *, const char *fmt, ...)
{
	// One call can add at most 511 characters. The file argument is ignored, so a null one will
	// do.
	char text[512];
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	seq_output += text;
	// Success is reported as 0, not as the number of characters.
	return n < 0 ? n : 0;
}
int seq_putc(seq_file *, char c)
{
	seq_output += c;
	return 0;
}
int seq_puts(seq_file *, const char *text)
{
	seq_output += text;
	return 0;
}

}  // namespace quarn

namespace quarn {

// No per-CPU threads: raises run only from the interrupt exit and
// bottom-half enables.
int smpboot_register_percpu_thread(percpu_thread_descriptor *) { return 0; }

}  // namespace quarn

// Host stand-ins for the random driver's neighbours (see fake_random_env.h).
#include "fs/host_first.h"

#include "fake_random_env.h"

#include <cstring>
#include <map>

#include "jiffies.h"
#include "random_internal.h"
#include "sched.h"
#include "sysctl.h"
#include "task.h"
#include "thread_info.h"
#include "timer.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"
#include "workqueue.h"

namespace {

// Supplies the kernel functions the random driver calls, backed by the variables declared here.
// The functions in namespace quarn read or change that state on the driver's behalf, and those in
// fake_random let a test set and inspect it. Nothing blocks or runs by itself: schedule() counts a
// sleep and calls the hook, in which a test makes the awaited condition true, and queued work
// waits for run_queued(). The variables outlive a test, so reset() has to come first in each one.
quarn::thread_stack_block stack_block;
quarn::task_struct the_task;
// Joins the task and its thread info in a static constructor, so the current-task functions work
// before the first test starts. The name "test" turns up in the driver's log lines.
struct task_init {
	task_init()
	{
		stack_block.info.task = &the_task;
		the_task.stack = &stack_block;
		the_task.pid = 42;
		std::strcpy(the_task.comm, "test");
	}
} task_init_once;

std::map<quarn::waitqueue_head *, int> wake_counts;
std::vector<quarn::work_struct *> work_list;
std::function<void()> sleep_hook;
int sleep_count;
bool irq_context, admin = true, stop_requested;
quarn::u32 cycle_count;
std::string text_shown;
int int_shown;

}  // namespace

namespace quarn {

volatile unsigned long jiffies;
// A non-null value that is not dereferenced here: queue_work_on ignores its queue argument.
workqueue *system_wq = reinterpret_cast<workqueue *>(0x1000);

u32 cp0_read_prid() { return 0x00018448; }  // a company field: the Count register counts
u32 cp0_read_count() { return cycle_count; }
u32 cp0_read_random() { return 0; }

thread_stack_info *current_thread_info() { return &stack_block.info; }
task_struct *get_current() { return &the_task; }
bool in_irq() { return irq_context; }
bool capable(int) { return admin; }
bool kthread_should_stop() { return stop_requested; }
ktime ktime_get_with_offset(int) { return 1700000000ll * 1000000000ll; }
u32 get_addr_limit() { return 0; }

int __get_user_4(u32 *value, uintptr_t addr)
{
	if (copy_from_user(value, user_ptr<const void>(addr), 4)) {
		*value = 0;
		return -EFAULT;
	}
	return 0;
}
int __put_user_4(u32 value, uintptr_t addr) { return copy_to_user(user_ptr<void>(addr), &value, 4) ? -EFAULT : 0; }

// ---- Sleeping and waking ------------------------------------------------------------

void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
// Counts the call and wakes nobody, as there is just one task.
void __wake_up(waitqueue_head *head, unsigned int, int, void *) { wake_counts[head]++; }
long prepare_to_wait_event(waitqueue_head *, waitqueue_entry *, long state)
{
	// A pending signal ends only an interruptible wait; in other states it is ignored.
	if (state == TASK_INTERRUPTIBLE && signal_pending(&the_task))
		return -ERESTARTSYS;
	return 0;
}
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }
void abort_exclusive_wait(waitqueue_head *, waitqueue_entry *, unsigned int, void *) {}

void schedule()
{
	// Counts all sleeps since the last reset. A condition that no hook makes true would loop here,
	// so the 1001st sleep records a failure and aborts.
	sleep_count++;
	if (sleep_hook)
		sleep_hook();
	// A sleep nothing ends would hang the test.
	if (sleep_count > 1000) {
		ADD_FAILURE() << "slept for ever";
		abort();
	}
}
long schedule_timeout(long timeout)
{
	schedule();
	// Reports the full timeout as left over, and jiffies does not move, so no time passes in a
	// timed sleep unless the hook advances it.
	return timeout;
}
int _cond_resched() { return 0; }

bool queue_work_on(int, workqueue *, work_struct *work)
{
	// Work that is already pending is refused, so an item is in the list at most once until
	// run_queued clears its flag.
	if (work->data & WORK_STRUCT_PENDING)
		return false;
	work->data |= WORK_STRUCT_PENDING;
	work_list.push_back(work);
	return true;
}

// The pseudo-random generator's reseed timer (never armed here).
void init_timer_key(wheel_timer *, unsigned int, const char *, void *) {}
int mod_timer(wheel_timer *, unsigned long) { return 0; }
void set_timer_slack(wheel_timer *, int) {}
// A tick is 4 ms, 250 a second, and parts of a tick round up: 1 ms gives 1 and 5 ms give 2.
unsigned long msecs_to_jiffies(unsigned int m) { return (m + 3) / 4; }

// ---- Files and sysctl ------------------------------------------------------------------

loff_t noop_llseek(filp *file, loff_t, int) { return file->pos; }
int fasync_helper(int, filp *, int, fasync_struct **) { return 0; }
void kill_fasync(fasync_struct **, int, int) {}

int proc_dostring(sysctl_table_entry *table, int, user_ptr<void>, size_t *, loff_t *)
{
	// Keeps the text for shown_text() and leaves the user buffer alone, so a test may pass a null
	// one. The data has to be a terminated string.
	text_shown = static_cast<const char *>(table->data);
	return 0;
}
int proc_dointvec(sysctl_table_entry *table, int, user_ptr<void>, size_t *, loff_t *)
{
	int_shown = *static_cast<const int *>(table->data);
	return 0;
}
int proc_dointvec_minmax(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	// The limits in the table entry are not applied, and a write stores nothing.
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

}  // namespace quarn

namespace fake_random {

using namespace quarn;

void reset()
{
	for (entropy_pool *pool : {&input_pool, &blocking_pool, &nonblocking_pool}) {
		// The pools differ in size, so the length comes from each pool's shape.
		std::memset(pool->words, 0, pool->shape->words * sizeof(u32));
		pool->entropy_count = 0;
		pool->entropy_total = 0;
		pool->initialized = 0;
		pool->add_position = 0;
		pool->input_rotation = 0;
		pool->last_pulled = 0;
		// Clears the pending flag along with the list below. Work dropped from the list but still
		// marked pending would be refused by queue_work_on from then on.
		pool->push_work.data = WORK_DATA_INIT;
	}
	read_wakeup_threshold = 64;
	write_wakeup_threshold = 896;
	urandom_min_reseed_secs = 60;
	wake_counts.clear();
	work_list.clear();
	sleep_hook = nullptr;
	sleep_count = 0;
	irq_context = false;
	admin = true;
	stop_requested = false;
	// Drops the signal and reschedule flags together.
	stack_block.info.flags = 0;
	jiffies = 0;
	cycle_count = 0;
	text_shown.clear();
}

// A queue that was never woken gets a new entry of 0, so asking about it is fine.
int wakeups(waitqueue_head *head) { return wake_counts[head]; }
std::vector<work_struct *> &queued() { return work_list; }
void run_queued()
{
	while (!work_list.empty()) {
		work_struct *work = work_list.front();
		work_list.erase(work_list.begin());
		// Cleared before the function runs, so the work can queue itself again; the loop then
		// picks that up as well.
		work->data &= ~WORK_STRUCT_PENDING;
		work->func(work);
	}
}
void set_sleep_hook(std::function<void()> hook) { sleep_hook = std::move(hook); }
int sleeps() { return sleep_count; }
void set_in_irq(bool on) { irq_context = on; }
void set_admin(bool on) { admin = on; }
void set_stop_requested(bool on) { stop_requested = on; }
void set_need_resched(bool on)
{
	if (on)
		set_ti_thread_flag(&stack_block.info, TIF_NEED_RESCHED);
	else
		clear_ti_thread_flag(&stack_block.info, TIF_NEED_RESCHED);
}
void set_signal_pending(bool on)
{
	if (on)
		set_ti_thread_flag(&stack_block.info, TIF_SIGPENDING);
	else
		clear_ti_thread_flag(&stack_block.info, TIF_SIGPENDING);
}
void set_cycle_count(u32 count) { cycle_count = count; }
std::string &shown_text() { return text_shown; }
int shown_int() { return int_shown; }

}  // namespace fake_random

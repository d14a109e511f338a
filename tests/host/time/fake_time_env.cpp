#include "kernel_errno.h"
#include "kernel_clock_ids.h"

#include "fake_time_env.h"

#include <cstring>

#include "capability.h"
#include "cpu_timers.h"
#include "clocksource.h"
#include "kthread.h"
#include "module.h"
#include "mutex.h"
#include "notifier.h"
#include "sched.h"
#include "smpboot.h"
#include "task.h"
#include "thread_info.h"
#include "sched_clock.h"
#include "timex.h"

namespace {

quarn::thread_stack_block current_block;
quarn::task_struct current_task;
std::vector<quarn::task_struct *> woken_tasks;
void (*schedule_action)();
bool capable_yes = true;

quarn::u64 counter_read(quarn::clocksource *) { return fake_time_env::counter; }

}  // namespace

namespace fake_time_env {

quarn::u64 counter;
unsigned long leap_at_second = ~0UL;
int leap;
quarn::clocksource counter_clocksource = {
	.read = counter_read,
	.mask = 0xFFFFFFFF,
	.name = "MIPS",
	.rating = 210,
	.flags = quarn::CLOCKSOURCE_CONTINUOUS,
};

quarn::task_struct *current() { return &current_task; }
std::vector<quarn::task_struct *> &woken() { return woken_tasks; }
void set_schedule_action(void (*action)()) { schedule_action = action; }
void set_capable(bool yes) { capable_yes = yes; }

void reset()
{
	std::memset(&current_block, 0, sizeof(current_block));
	current_task = {};
	current_task.stack = &current_block;
	current_task.effective_prio = 120;
	current_task.timer_slack_ns = 50000;
	current_block.info.task = &current_task;
	woken_tasks.clear();
	schedule_action = nullptr;
	capable_yes = true;
	leap_at_second = ~0UL;
	leap = 0;
}

}  // namespace fake_time_env

namespace quarn {

thread_stack_info *current_thread_info() { return &current_block.info; }
task_struct *get_current() { return &current_task; }
void set_current_state(long state) { current_task.run_state = state; }
void __set_current_state(long state) { current_task.run_state = state; }
void schedule()
{
	if (schedule_action)
		schedule_action();
}
int _cond_resched() { return 0; }
// The timer descriptors' hook when the wall clock is set.
void timerfd_realtime_changed() {}
void yield() {}
int wake_up_process(task_struct *task)
{
	woken_tasks.push_back(task);
	task->run_state = TASK_RUNNING;
	return 1;
}
bool capable(int) { return capable_yes; }
bool try_module_get(module *) { return true; }
void module_put(module *) {}
void dump_stack() {}
bool irq_force_threads;

void __mutex_init(mutex *lock, const char *, void *) { lock->count = 1; }
void mutex_lock(mutex *lock) { lock->count--; }
void mutex_unlock(mutex *lock) { lock->count++; }
int raw_notifier_chain_register(raw_notifier_chain *, notifier_entry *) { return 0; }
int raw_notifier_chain_unregister(raw_notifier_chain *, notifier_entry *) { return 0; }
int raw_notifier_call_chain(raw_notifier_chain *, unsigned long, void *) { return 0; }

// The tick's calls into the scheduler, RCU and interrupt work.
void cputime_account_tick(task_struct *, int) {}
void sched_periodic_tick() {}
void sched_update_load_averages(unsigned long) {}
void rcu_tick_note_quiescent_irqs_off(int) {}
void rcu_note_bh_quiescent_irqs_off() {}
void irq_work_tick_run() {}
void cpu_timers_tick(task_struct *) {}

// The clock discipline: a leap the tests ask for at a chosen second, and
// a request side that accepts everything.
int ntp_second_boundary(unsigned long secs)
{
	return secs == fake_time_env::leap_at_second ? fake_time_env::leap : 0;
}
// Free-running otherwise: every tick lasts its nominal 4,000,000 ns.
void ntp_reset() {}
s64 ntp_tick_length_get() { return static_cast<s64>(4000000) << 32; }
int ntp_check_timex(timex *) { return 0; }
int ntp_apply_timex(timex *, const timespec64 *, s32 *) { return 0; }
void ntp_kick_rtc_sync() {}

}  // namespace quarn

namespace quarn {

// No per-CPU threads: raises run only from the interrupt exit and
// bottom-half enables.
int smpboot_register_percpu_thread(percpu_thread_descriptor *) { return 0; }

}  // namespace quarn

// The processor's counter read in place is the test's counter.
quarn::u32 quarn::sched_clock_counter_in_place() { return static_cast<quarn::u32>(fake_time_env::counter); }

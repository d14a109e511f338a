// Host stand-ins for the neighbours of the interrupt core and the softirq
// code: the tick counter, the current task, the scheduler's wake-ups, the
// kernel threads, the wheel timer of the spurious poller, sequence files.
#pragma once

#include <string>
#include <vector>

namespace quarn {
struct task_struct;
struct wheel_timer;
}

namespace fake_irq_env {

// The task the code under test runs as; its thread flags and preemption
// count live in this record.
quarn::task_struct *current();
void set_jiffies(unsigned long j);
void advance_jiffies(unsigned long j);

// Tasks woken through wake_up_process, in order.
std::vector<quarn::task_struct *> &woken();
int yields();
// What yield() does each time (for example: run the softirqs).
void set_yield_action(void (*action)());

// Threads made by kthread_create_on_node, and those stopped.
struct fake_thread {
	quarn::task_struct *task;
	int (*fn)(void *data);
	void *data;
	std::string name;
	bool stopped;
};
std::vector<fake_thread> &threads();
void set_kthread_create_fails(bool fails);
// What msleep does (for example: raise interrupts meanwhile).
void set_sleep_action(void (*action)(unsigned int msecs));
// Runs thread index's function until it has no more work to do.
void run_thread(unsigned int index);

// The last timer armed with mod_timer and its expiry.
quarn::wheel_timer *last_timer();
unsigned long last_timer_expiry();

// Lines reported by mips_report_unexpected_irq.
std::vector<unsigned int> &unexpected_lines();

// Text written through seq_printf and friends.
std::string &seq_text();

void reset();

}  // namespace fake_irq_env

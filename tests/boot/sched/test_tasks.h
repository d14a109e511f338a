// Test-only task creation for the scheduler's self-test kernels, until
// kernel threads can be created: tasks with static stack blocks that run a
// function and die when it returns, the checks, and the end of the run.
#pragma once

#include "sched.h"

namespace quarn::selftest {

// Brings the scheduler up on the boot task (which becomes the idle task),
// starts the test body in a task of its own and idles; never returns.
[[noreturn]] void run_in_task(int (*body)(void *));
// The same at the end of the real start routine, where the boot task is
// already the idle task: idle is the idle loop to enter afterwards.
[[noreturn]] void run_after_boot(int (*body)(void *), void (*idle)());

// A new runnable kernel task running fn(arg) (nice 0, normal policy);
// it dies when fn returns.
task_struct *spawn(int (*fn)(void *), void *arg, const char *name);
// Lets every other runnable task run until it blocks or dies.
void settle();
// The task is asleep: off the run queue in a sleeping state.
bool sleeping(const task_struct *task);
bool dead(const task_struct *task);
// The first process whose command name is name (null when none).
task_struct *task_named(const char *name);

void check(bool ok, const char *what, long expected, long actual);
template <typename T>
long as_long(T value)
{
	if constexpr (__is_pointer(T))
		return static_cast<long>(reinterpret_cast<uintptr_t>(value));
	else
		return static_cast<long>(value);
}
// Each argument is evaluated once.
template <typename E, typename A>
void check_eq(E expected, A actual, const char *what)
{
	check(expected == actual, what, as_long(expected), as_long(actual));
}
#define CHECK_EQ(expected, actual, what) ::quarn::selftest::check_eq((expected), (actual), (what))
// Prints the summary and restarts the machine.
[[noreturn]] void finish();

}  // namespace quarn::selftest

// A cooperative stand-in for the scheduler and the thread creators, under
// which the workqueue, asynchronous-call and helper code runs on the host:
// every kernel thread is a record whose function is called again each
// time it is woken (the worker and rescuer loops resume at their top, which
// is where they continue after schedule), and a wait by the test itself
// runs the woken threads until it is satisfied.
#pragma once

#include <string>
#include <vector>

namespace quarn {
struct task_struct;
struct wheel_timer;
}

namespace fake_wq_env {

struct thread {
	std::string name;
	quarn::task_struct *task;
	int (*fn)(void *data);
	void *data;
	bool runnable;
	bool exited;
	bool stop_requested;
	int exit_code;
};

// Every thread made so far, oldest first.
std::vector<thread *> &threads();
thread *find_thread(const std::string &name);
std::vector<std::string> thread_names();
// Runs woken threads until none is runnable; the number of runs.
int settle();

// The timers armed and not deleted (mod_timer, add_timer_on).
bool timer_armed(const quarn::wheel_timer *timer);
// Fires the timer's function as the tick would.
void fire_timer(quarn::wheel_timer *timer);
void set_jiffies(unsigned long j);

// kthread_create_on_node fails while set.
void set_thread_create_fails(bool fails);
// The test's killable waits end at once, as by SIGKILL, while set.
void set_killed(bool on);

// The helper programs "executed": path, arguments and environment.
struct exec_call {
	std::string path;
	std::vector<std::string> argv;
	std::vector<std::string> envp;
};
std::vector<exec_call> &execs();
// The exec result, and the wait status the program exits with when the
// exec succeeded.
void set_exec_result(int result, int exit_status);

// The start-up of the workqueues, once per process: their pools and
// threads stay for every test.
void start_workqueues();
void reset();

}  // namespace fake_wq_env

/*
 * Replaces kernel services with versions that record the call or return a value chosen by the
 * test. The functions in quarn and the accessors in fake_services share the variables of the
 * unnamed namespace. The machine stops leave by longjmp, so a test must call setjmp on
 * machine_stop_target() before it runs code that ends in one.
 */
#include "fake_services.h"

#include "kmod.h"
#include "kmsg_dump.h"
#include "task.h"
#include "workqueue.h"

namespace {

bool slab_ready;
bool holds_capability = true;
std::jmp_buf stop_target;
std::string command;
std::vector<int> reasons;
std::vector<std::vector<std::string>> helpers;
int helper_result;

}  // namespace

namespace fake_services {

void set_slab_ready(bool ready) { slab_ready = ready; }
void set_capable(bool holds) { holds_capability = holds; }
std::jmp_buf &machine_stop_target() { return stop_target; }
std::string &restart_command() { return command; }
std::vector<int> &dump_reasons() { return reasons; }
std::vector<std::vector<std::string>> &helper_runs() { return helpers; }
void set_helper_result(int result) { helper_result = result; }
void reset()
{
	helpers.clear();
	helper_result = 0;
	slab_ready = false;
	holds_capability = true;
	command.clear();
	reasons.clear();
}

}  // namespace fake_services

namespace quarn {

bool slab_allocator_ready() { return slab_ready; }
bool capable(int) { return holds_capability; }
void kmsg_dump_run(kmsg_dump_reason reason) { reasons.push_back(reason); }

void (*pm_power_off)();

// Work runs at once; helpers are recorded with their argument vectors.
workqueue *system_wq;
bool queue_work_on(int, workqueue *, work_struct *work)
{
	// The work has finished before the caller gets control back, so tests need no flush.
	work->func(work);
	return true;
}
int call_usermodehelper(const char *path, char **argv, char **, int wait)
{
	// A run is stored as the path, the wait mode, then the arguments from argv[0] on, for example
	// path, "wait=1", "a", "b".
	std::vector<std::string> run = {path ? path : "(null)", "wait=" + std::to_string(wait)};
	for (char **a = argv; *a; a++)
		run.push_back(*a);
	helpers.push_back(run);
	return helper_result;
}

[[noreturn]] void mips_machine_restart(char *cmd)
{
	// Stored before the jump, since nothing after it runs. A null command is recorded as an empty
	// string.
	command = cmd ? cmd : "";
	std::longjmp(stop_target, fake_services::MACHINE_RESTART);
}
[[noreturn]] void mips_machine_halt() { std::longjmp(stop_target, fake_services::MACHINE_HALT); }
[[noreturn]] void mips_machine_power_off()
{
	std::longjmp(stop_target, fake_services::MACHINE_POWER_OFF);
}

}  // namespace quarn

namespace quarn {

int system_state;

// The one task of these tests.
task_struct *get_current()
{
	static task_struct task;
	return &task;
}

}  // namespace quarn

namespace quarn {

// The shutdown's steps outside the reboot code: no helper, device or file
// system exists here to stop.
int usermodehelper_disable_and_drain(int) { return 0; }
void device_shutdown_all() {}
void syscore_run_shutdown_hooks() {}
void sync_queue_emergency() {}

}  // namespace quarn

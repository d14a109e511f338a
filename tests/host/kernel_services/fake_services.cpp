#include "fake_services.h"

#include "kmsg_dump.h"
#include "task.h"

namespace {

bool slab_ready;
bool holds_capability = true;
std::jmp_buf stop_target;
std::string command;
std::vector<int> reasons;

}  // namespace

namespace fake_services {

void set_slab_ready(bool ready) { slab_ready = ready; }
void set_capable(bool holds) { holds_capability = holds; }
std::jmp_buf &machine_stop_target() { return stop_target; }
std::string &restart_command() { return command; }
std::vector<int> &dump_reasons() { return reasons; }
void reset()
{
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

[[noreturn]] void mips_machine_restart(char *cmd)
{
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

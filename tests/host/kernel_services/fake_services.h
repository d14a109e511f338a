// Host stand-ins for the neighbours of the parameter, notifier, panic and
// reboot code: the slab allocator's readiness, capabilities, the board's
// machine operations (which jump back into the test) and the log dumpers.
#pragma once

#include <csetjmp>
#include <string>
#include <vector>

namespace fake_services {

void set_slab_ready(bool ready);
void set_capable(bool holds);

// The machine operations end the test's jump: a test sets the target
// with setjmp before calling a path that stops the machine; the value
// longjmp returns names the operation.
constexpr int MACHINE_RESTART = 1;
constexpr int MACHINE_HALT = 2;
constexpr int MACHINE_POWER_OFF = 3;
std::jmp_buf &machine_stop_target();
// The command the restart got (empty for none).
std::string &restart_command();
// Reasons kmsg_dump_run was called with, in order.
std::vector<int> &dump_reasons();
// Helpers started: path, "wait=<mode>", then the arguments; and the
// result they give.
std::vector<std::vector<std::string>> &helper_runs();
void set_helper_result(int result);
void reset();

}  // namespace fake_services

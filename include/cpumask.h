// The CPU masks: possible, present, online and active, one bit per CPU
// (only CPU 0 exists). Setting a CPU online also sets it active.
#pragma once

namespace quarn {

void cpu_set_possible_state(unsigned int cpu, bool state);
void cpu_set_present_state(unsigned int cpu, bool state);
void cpu_set_online_state(unsigned int cpu, bool state);
void cpu_set_active_state(unsigned int cpu, bool state);

}  // namespace quarn

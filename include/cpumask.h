// The CPU masks: possible, present, online and active, one bit per CPU
// (only CPU 0 exists). Setting a CPU online also sets it active.
#pragma once

namespace quarn {

// A set of CPUs, one bit each.
struct cpumask {
	unsigned long bits[1];
};

inline bool cpumask_test_cpu(int cpu, const cpumask *mask) { return (mask->bits[0] >> cpu) & 1; }
inline int cpumask_weight(const cpumask *mask) { return __builtin_popcountl(mask->bits[0]); }

extern cpumask cpu_possible_mask;
extern cpumask cpu_present_mask;
extern cpumask cpu_online_mask;
extern cpumask cpu_active_mask;

inline int num_possible_cpus() { return cpumask_weight(&cpu_possible_mask); }
inline int num_online_cpus() { return cpumask_weight(&cpu_online_mask); }

void cpu_set_possible_state(unsigned int cpu, bool state);
void cpu_set_present_state(unsigned int cpu, bool state);
void cpu_set_online_state(unsigned int cpu, bool state);
void cpu_set_active_state(unsigned int cpu, bool state);

}  // namespace quarn

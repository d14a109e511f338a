// Calls on other CPUs. This build has one: every call runs at once on it,
// with interrupts off, whatever the CPU or wait arguments say.
#pragma once

#include "gfp.h"
#include "llist.h"

namespace quarn {

struct cpumask;

using smp_call_func_t = void (*)(void *info);

// A call record for the asynchronous form.
struct call_single_data {
	llist_entry llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data *csd);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// Only when CPU 0 is in the mask.
void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
// Only when cond_func(0, info) is true.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info,
		      bool wait, gfp_t gfp_flags);

}  // namespace quarn

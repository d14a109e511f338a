// Cross-CPU calls on the one CPU: the function runs here and now, with
// interrupts off as it would in another CPU's interrupt.
#include "smp.h"

#include "cpumask.h"
#include "irqflags.h"

namespace quarn {

namespace {

void call_local(smp_call_func_t func, void *info)
{
	unsigned long flags;

	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

}  // namespace

int smp_call_function_single(int, smp_call_func_t func, void *info, int)
{
	call_local(func, info);
	return 0;
}

int smp_call_function_single_async(int, call_single_data *csd)
{
	call_local(csd->func, csd->info);
	return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int)
{
	call_local(func, info);
	return 0;
}

void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool)
{
	if (cpumask_test_cpu(0, mask))
		call_local(func, info);
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info,
		      bool, gfp_t)
{
	if (cond_func(0, info))
		call_local(func, info);
}

}  // namespace quarn

// Cross-CPU calls on the one CPU: at once, with interrupts off, and only
// when CPU 0 is asked for.
#include "../kernel_errno.h"

#include "cpumask.h"
#include "irqflags.h"
#include "smp.h"

using namespace quarn;

namespace {

// Holds the sum of the values passed to record; with a 1 each time it equals the number of runs.
int calls;
bool irqs_were_off;
void record(void *info)
{
	calls += *static_cast<int *>(info);
	irqs_were_off = irqs_disabled();
}

TEST(SmpTest, CallsRunHereWithInterruptsOff)
{
	int one = 1;
	calls = 0;
	// Interrupts start out on, so finding them off inside record and on again afterwards shows
	// both the switch and its undoing.
	local_irq_enable();
	EXPECT_EQ(smp_call_function_single(0, record, &one, 1), 0);
	EXPECT_TRUE(irqs_were_off);
	EXPECT_FALSE(irqs_disabled()) << "restored afterwards";
	EXPECT_EQ(on_each_cpu(record, &one, 0), 0);
	call_single_data csd = {{nullptr}, record, &one, 0};
	EXPECT_EQ(smp_call_function_single_async(0, &csd), 0);
	// One run for each of the three calls above.
	EXPECT_EQ(calls, 3);

	// Bit 0 of the mask is CPU 0, so the value 1 selects it.
	cpumask empty = {{0}}, cpu0 = {{1}};
	on_each_cpu_mask(&empty, record, &one, true);
	EXPECT_EQ(calls, 3) << "an empty mask calls nothing";
	on_each_cpu_mask(&cpu0, record, &one, true);
	EXPECT_EQ(calls, 4);
	// The condition is asked with a CPU number, and false means record is not run there.
	on_each_cpu_cond([](int, void *) { return false; }, record, &one, true, 0);
	EXPECT_EQ(calls, 4);
	on_each_cpu_cond([](int cpu, void *) { return cpu == 0; }, record, &one, true, 0);
	EXPECT_EQ(calls, 5);
}

}  // namespace

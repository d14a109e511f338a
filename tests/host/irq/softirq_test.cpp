// Softirqs and tasklets: the pass and time budget of the exit step, when
// ksoftirqd is woken, the bottom-half enable, the preemption-count check,
// and the tasklet queues.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitops.h"
#include "fake_irq_env.h"
#include "fakes.h"
#include "interrupt.h"
#include "irq.h"
#include "sched.h"
#include "task.h"

using namespace quarn;

namespace {

// Stands in for the ksoftirqd thread. Its code never runs here: a wakeup shows only as this
// address in fake_irq_env::woken(), and a test that wants the thread's work done calls
// ksoftirqd_run() itself.
task_struct softirq_thread;
int vector_runs;

// Raises its own vector on each run, so work never runs out and only the budget of the exit step
// can end the passes.
void self_raising(softirq_action *)
{
	vector_runs++;
	softirq_raise(NET_TX_SOFTIRQ);
}

void counting(softirq_action *) { vector_runs++; }

// Leaves the count one higher than it found it, with no matching subtraction.
void count_leaking(softirq_action *) { preempt_count_add(1); }

u32 reserve_seen;
void reserve_noting(softirq_action *)
{
	vector_runs++;
	reserve_seen = get_current()->flags & PF_MEMALLOC;
}
void reserve_setting(softirq_action *) { get_current()->flags |= PF_MEMALLOC; }

std::vector<unsigned int> vector_order;
void tx_noting(softirq_action *) { vector_order.push_back(NET_TX_SOFTIRQ); }
void rx_noting(softirq_action *) { vector_order.push_back(NET_RX_SOFTIRQ); }

std::vector<unsigned long> tasklet_order;
void record_tasklet(unsigned long data) { tasklet_order.push_back(data); }

class Softirq : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_irq_env::reset();
		fakes::clear_kernel_log();
		irq_stat.softirq_pending = 0;
		// The table is emptied before the tasklet vectors are installed; the other order would
		// wipe them out again.
		for (softirq_action &entry : softirq_vector_table)
			entry.action = nullptr;
		softirq_setup_tasklet_vectors();
		softirq_thread = {};
		softirq_thread.run_state = TASK_INTERRUPTIBLE;
		ksoftirqd_task = &softirq_thread;
		vector_runs = 0;
		tasklet_order.clear();
		irq_force_threads = false;
	}
	void TearDown() override { ksoftirqd_task = nullptr; }
	static bool ksoftirqd_woken()
	{
		for (task_struct *t : fake_irq_env::woken())
			if (t == &softirq_thread)
				return true;
		return false;
	}
	// Plays one whole interrupt that raises the vector, so the handlers run inside the exit call.
	// The final enable leaves interrupts on for the rest of the test.
	static void interrupt_raising(unsigned int vector)
	{
		irq_enter_hardirq_context();
		softirq_raise(vector);
		irq_exit_hardirq_context();
		local_irq_enable();
	}
};

TEST_F(Softirq, ASelfRaisingVectorRunsTenPassesThenGoesToKsoftirqd)
{
	softirq_set_handler(NET_TX_SOFTIRQ, self_raising);
	interrupt_raising(NET_TX_SOFTIRQ);
	// The interrupt makes the first raise and each of the ten runs makes another. The tenth run's
	// raise is therefore the eleventh, and it stays pending.
	EXPECT_EQ(vector_runs, 10);
	EXPECT_TRUE(ksoftirqd_woken()) << "the eleventh raise wakes ksoftirqd";
	EXPECT_TRUE(irq_stat.softirq_pending & (1u << NET_TX_SOFTIRQ));
	EXPECT_EQ(preempt_count(), 0);

	// No new raise is made here: ksoftirqd_run() works off the bit left over from above. The
	// handler is swapped for one that does not raise again, so one run empties the pending set.
	softirq_set_handler(NET_TX_SOFTIRQ, counting);
	vector_runs = 0;
	EXPECT_NE(ksoftirqd_has_work(0), 0);
	ksoftirqd_run(0);
	EXPECT_EQ(vector_runs, 1);
	EXPECT_EQ(ksoftirqd_has_work(0), 0);
}

TEST_F(Softirq, ThePassesStopAtTheEndOfTheTick)
{
	// Static because a lambda without captures is needed to convert to a plain function pointer.
	// It is zeroed by hand, since its value would outlive a repeated run of the test.
	static int passes;
	passes = 0;
	softirq_set_handler(NET_TX_SOFTIRQ, [](softirq_action *) {
		// The clock moves on during the third pass, well before the limit of ten, so a count of 3
		// can only come from the time limit.
		if (++passes == 3)
			fake_irq_env::advance_jiffies(1);
		softirq_raise(NET_TX_SOFTIRQ);
	});
	interrupt_raising(NET_TX_SOFTIRQ);
	EXPECT_EQ(passes, 3);
	EXPECT_TRUE(ksoftirqd_woken());
}

TEST_F(Softirq, WhereARaiseWakesKsoftirqd)
{
	softirq_set_handler(BLOCK_SOFTIRQ, counting);
	irq_enter_hardirq_context();
	softirq_raise(BLOCK_SOFTIRQ);
	EXPECT_FALSE(ksoftirqd_woken()) << "inside a hard interrupt the exit step runs it";
	irq_exit_hardirq_context();
	local_irq_enable();
	EXPECT_EQ(vector_runs, 1);

	// The same raise with no interrupt around it: no exit step follows, so the work is handed to
	// the thread and vector_runs keeps the 1 from above.
	softirq_raise(BLOCK_SOFTIRQ);
	EXPECT_TRUE(ksoftirqd_woken()) << "in process context with bottom halves enabled";
	EXPECT_EQ(vector_runs, 1);
}

TEST_F(Softirq, WithThreadirqsTheExitStepOnlyWakesKsoftirqd)
{
	irq_force_threads = true;
	softirq_set_handler(BLOCK_SOFTIRQ, counting);
	interrupt_raising(BLOCK_SOFTIRQ);
	EXPECT_EQ(vector_runs, 0);
	EXPECT_TRUE(ksoftirqd_woken());
}

TEST_F(Softirq, AHandlerThatChangesThePreemptionCountIsReportedAndRepaired)
{
	softirq_set_handler(NET_RX_SOFTIRQ, count_leaking);
	interrupt_raising(NET_RX_SOFTIRQ);
	EXPECT_NE(fakes::kernel_log().find("softirq: huh, entered softirq 3 NET_RX "), std::string::npos)
		<< fakes::kernel_log();
	// Running the handlers adds 0x100 to the count; the handler leaks 1, which gives 0x101 on
	// exit.
	EXPECT_NE(fakes::kernel_log().find(" with preempt_count 00000100, exited with 00000101?\n"), std::string::npos)
		<< fakes::kernel_log();
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Softirq, TheMemoryReserveFlagIsOffForTheHandlersAndAsItWasAfter)
{
	softirq_set_handler(NET_RX_SOFTIRQ, reserve_noting);
	get_current()->flags |= PF_MEMALLOC;
	// Preset to the flag, so that the zero expected below must have been written by the handler.
	reserve_seen = PF_MEMALLOC;
	interrupt_raising(NET_RX_SOFTIRQ);
	EXPECT_EQ(vector_runs, 1);
	EXPECT_EQ(reserve_seen, 0u) << "off while the handlers run";
	EXPECT_TRUE(get_current()->flags & PF_MEMALLOC) << "given back after the passes";

	// The opposite case: the flag is clear before the interrupt and the handler sets it, so
	// restoring the earlier state means clearing it.
	softirq_set_handler(NET_RX_SOFTIRQ, reserve_setting);
	get_current()->flags &= ~PF_MEMALLOC;
	interrupt_raising(NET_RX_SOFTIRQ);
	EXPECT_FALSE(get_current()->flags & PF_MEMALLOC) << "a handler's flag is taken off again";
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Softirq, APassOfSeveralVectorsRunsThemLowestFirstAndCountsEach)
{
	vector_order.clear();
	softirq_set_handler(NET_TX_SOFTIRQ, tx_noting);
	softirq_set_handler(NET_RX_SOFTIRQ, rx_noting);
	// SetUp does not reset these counters, so the test compares against their values from before
	// the interrupt.
	u32 tx_runs = kstat.softirqs[NET_TX_SOFTIRQ], rx_runs = kstat.softirqs[NET_RX_SOFTIRQ];
	irq_enter_hardirq_context();
	// Raised in the reverse of the expected order, so the result shows that the vector number
	// decides and not the order of the raises.
	softirq_raise(NET_RX_SOFTIRQ);
	softirq_raise(NET_TX_SOFTIRQ);
	irq_exit_hardirq_context();
	local_irq_enable();
	EXPECT_EQ(vector_order, (std::vector<unsigned int>{NET_TX_SOFTIRQ, NET_RX_SOFTIRQ}));
	EXPECT_EQ(kstat.softirqs[NET_TX_SOFTIRQ], tx_runs + 1);
	EXPECT_EQ(kstat.softirqs[NET_RX_SOFTIRQ], rx_runs + 1);
	EXPECT_EQ(irq_stat.softirq_pending, 0u);
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Softirq, OnlyTheOutermostBottomHalfEnableRunsSoftirqs)
{
	softirq_set_handler(NET_RX_SOFTIRQ, counting);
	local_bh_disable();
	local_bh_disable();
	softirq_raise(NET_RX_SOFTIRQ);
	EXPECT_FALSE(ksoftirqd_woken()) << "bottom halves off count as interrupt context";
	// Each disable adds 0x200, so two make 0x400. This enable brings the count to 0x200, and only
	// the next one reaches 0 and runs the vector.
	local_bh_enable();
	EXPECT_EQ(vector_runs, 0) << "still nested (count 0x200)";
	local_bh_enable();
	EXPECT_EQ(vector_runs, 1);
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Softirq, ATaskletScheduledTwiceRunsOnce)
{
	tasklet t;
	tasklet_init(&t, record_tasklet, 7);
	tasklet_schedule(&t);
	// The scheduled bit is still set from the first call, so the tasklet is not queued a second
	// time.
	tasklet_schedule(&t);
	softirq_process_pending();
	EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{7}));
	EXPECT_FALSE(test_bit(TASKLET_STATE_SCHED, &t.state));
}

TEST_F(Softirq, ADisabledTaskletStaysQueuedUntilEnabled)
{
	tasklet t;
	tasklet_init(&t, record_tasklet, 1);
	tasklet_disable(&t);
	tasklet_schedule(&t);
	softirq_process_pending();
	EXPECT_TRUE(tasklet_order.empty());
	EXPECT_TRUE(irq_stat.softirq_pending & (1u << TASKLET_SOFTIRQ)) << "retried on the next pass";
	tasklet_enable(&t);
	// The tasklet is not scheduled again after the enable; this pass finds it still queued and its
	// vector still pending.
	softirq_process_pending();
	EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{1}));
}

TEST_F(Softirq, TheFrontOfTheHighListRunsFirst)
{
	tasklet first, second;
	tasklet_init(&first, record_tasklet, 1);
	tasklet_init(&second, record_tasklet, 2);
	unsigned long flags;
	// Unlike tasklet_hi_schedule(), this form is called with the scheduled bit already set and
	// interrupts already off.
	local_irq_save(flags);
	set_bit(TASKLET_STATE_SCHED, &first.state);
	__tasklet_hi_schedule_first(&first);
	local_irq_restore(flags);
	tasklet_hi_schedule(&second);
	softirq_process_pending();
	EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{1, 2}));
}

TEST_F(Softirq, KillingAnIdleTaskletReturnsAtOnce)
{
	tasklet t;
	tasklet_init(&t, record_tasklet, 1);
	tasklet_kill(&t);
	EXPECT_EQ(fake_irq_env::yields(), 0);
	EXPECT_EQ(t.state, 0u);
}

TEST_F(Softirq, KillingAQueuedTaskletWaitsUntilItHasRun)
{
	tasklet t;
	tasklet_init(&t, record_tasklet, 5);
	tasklet_schedule(&t);
	// Each yield lets the pending softirqs run, as they would while the killer waits. Without it
	// nothing would run the tasklet and the wait would not end.
	fake_irq_env::set_yield_action([] { softirq_process_pending(); });
	tasklet_kill(&t);
	EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{5}));
	EXPECT_GE(fake_irq_env::yields(), 1);
	EXPECT_EQ(t.state, 0u);
}

// Waiting in interrupt context can never end: the softirq that would run
// the tasklet cannot run there. The call must report and return.
TEST_F(Softirq, KillingATaskletFromAnInterruptReportsAndReturns)
{
	tasklet t;
	tasklet_init(&t, record_tasklet, 9);
	tasklet_schedule(&t);
	static int yields_in_interrupt;
	yields_in_interrupt = 0;
	fake_irq_env::set_yield_action([] {
		// A yield from interrupt context would spin here for good.
		if (++yields_in_interrupt > 1000)
			throw 1;
	});
	irq_enter_hardirq_context();
	EXPECT_NO_THROW(tasklet_kill(&t));
	// The count is taken off by hand because irq_exit_hardirq_context() would run the pending
	// tasklet, and the scheduled bit checked below would be gone.
	preempt_count_sub(HARDIRQ_OFFSET);
	EXPECT_EQ(yields_in_interrupt, 0);
	// An octal escape takes at most three digits, so the text starts with byte 1 and then the
	// character 5, the kernel's prefix for a notice.
	EXPECT_NE(fakes::kernel_log().find("\0015softirq: Attempt to kill tasklet from interrupt\n"), std::string::npos)
		<< fakes::kernel_log();
	EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state)) << "the tasklet is left alone";
	fake_irq_env::set_yield_action(nullptr);
	// Besides showing that the tasklet still works, this takes it off the queue before t, a local,
	// goes out of scope.
	softirq_process_pending();
	EXPECT_EQ(tasklet_order, (std::vector<unsigned long>{9}));
}

}  // namespace

// The interrupt core: flow handlers, line configuration and allocation,
// handler installation with its sharing rules, nested disabling, trigger
// and wake settings, the handler threads' one-shot masking, the spurious
// detector and the /proc listing.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitops.h"
#include "errno.h"
#include "jiffies.h"
#include "fake_irq_env.h"
#include "fakes.h"
#include "interrupt.h"
#include "irq.h"
#include "irqdomain.h"
#include "task.h"

using namespace quarn;

namespace {

// A controller that records what the core asks of it.
struct chip_log {
	// Entries read like "mask:40" and keep the order of the calls, so a test can compare whole
	// sequences.
	std::vector<std::string> calls;
	// A result of 1 makes test_set_type store its own trigger bits in the line state, 0 leaves
	// that to the core, and a negative value is a failure.
	int set_type_result = 0;
	int set_wake_result = 0;
	int retriggers = 0;
	void add(const char *what, unsigned int line) { calls.push_back(std::string(what) + ":" + std::to_string(line)); }
	// The colon is part of the prefix that is searched, so counting "mask" does not pick up
	// "mask_ack:40".
	int count(const std::string &what) const
	{
		int n = 0;
		for (const std::string &c : calls)
			if (c.rfind(what + ":", 0) == 0)
				n++;
		return n;
	}
} chip_calls;

// The mask and unmask callbacks leave d->state alone. The LINE_MASKED bit that the tests read is
// therefore the core's own bookkeeping.
void test_mask(irq_data *d) { chip_calls.add("mask", d->line); }
void test_unmask(irq_data *d) { chip_calls.add("unmask", d->line); }
void test_ack(irq_data *d) { chip_calls.add("ack", d->line); }
void test_mask_ack(irq_data *d) { chip_calls.add("mask_ack", d->line); }
void test_eoi(irq_data *d) { chip_calls.add("eoi", d->line); }
// A non-zero result tells the core that the chip raised the event again. No event follows by
// itself here, so tests look at the count.
int test_retrigger(irq_data *d)
{
	chip_calls.add("retrigger", d->line);
	chip_calls.retriggers++;
	return 1;
}
int test_set_type(irq_data *d, unsigned int type)
{
	chip_calls.add("set_type", d->line);
	if (chip_calls.set_type_result == 1)
		d->state = (d->state & ~LINE_TRIGGER_MASK) | TRIGGER_LEVEL_LOW;
	(void)type;
	return chip_calls.set_type_result;
}
int test_set_wake(irq_data *d, unsigned int on)
{
	chip_calls.add(on ? "wake_on" : "wake_off", d->line);
	return chip_calls.set_wake_result;
}

irq_chip test_chip = {
	.name = "TEST",
	.ack = test_ack,
	.mask = test_mask,
	.mask_ack = test_mask_ack,
	.unmask = test_unmask,
	.eoi = test_eoi,
	.retrigger = test_retrigger,
	.set_type = test_set_type,
	.set_wake = test_set_wake,
};

// Handlers whose result a test chooses.
int handler_result = IRQ_CLAIMED;
int handler_calls;
int thread_calls;
// Runs inside test_handler, where a test can inject another event or sample state. Its return
// value is not used.
int (*during_handler)(unsigned int line);

int test_handler(unsigned int line, void *)
{
	handler_calls++;
	if (during_handler)
		during_handler(line);
	return handler_result;
}
int thread_handler(unsigned int, void *)
{
	thread_calls++;
	return IRQ_CLAIMED;
}

// Only the addresses matter: they tell apart the sharers of a line and name the action to free.
int cookie_a, cookie_b;

class IrqCore : public ::testing::Test {
protected:
	// The log has to be cleared before irq_descs_early_init, because the boot test reads the line
	// which that call writes. The other globals go back to defaults so that no test depends on the
	// one before.
	void SetUp() override
	{
		fake_irq_env::reset();
		fakes::clear_kernel_log();
		irq_descs_early_init();
		chip_calls = {};
		handler_result = IRQ_CLAIMED;
		handler_calls = thread_calls = 0;
		during_handler = nullptr;
		irq_force_threads = false;
		noirqdebug = false;
		irqfixup = 0;
	}
	void TearDown() override
	{
		// Freeing the first action by its own cookie until none is left also covers shared lines.
		// It happens before the next reset() deletes the fake thread records.
		for (unsigned int line = 0; line < NR_IRQS; line++)
			while (irq_to_desc(line)->action)
				free_irq(line, irq_to_desc(line)->action->cookie);
	}
	// Chip and flow handler are set in one call, because a real flow handler is not accepted on a
	// line that still has the none chip.
	static void level_line(unsigned int line) { irq_set_chip_and_handler_name(line, &test_chip, handle_level_irq, nullptr); }
	static void edge_line(unsigned int line) { irq_set_chip_and_handler_name(line, &test_chip, handle_edge_irq, nullptr); }
	static irq_descriptor *desc(unsigned int line) { return irq_to_desc(line); }
	static bool masked(unsigned int line) { return desc(line)->irq_data.state & LINE_MASKED; }
	static bool disabled(unsigned int line) { return desc(line)->irq_data.state & LINE_DISABLED; }
};

TEST_F(IrqCore, BootReportsTheLineCountAndLinesStartUnconfigured)
{
	EXPECT_NE(fakes::kernel_log().find("NR_IRQS:256\n"), std::string::npos) << fakes::kernel_log();
	EXPECT_EQ(nr_irqs, 256);
	EXPECT_EQ(desc(10)->irq_data.chip, &none_irq_chip);
	// A depth of 1 means disabled once, so the first installation or enable can bring it to 0.
	EXPECT_EQ(desc(10)->depth, 1u);
	EXPECT_TRUE(disabled(10));
	// 256 is one past the last line, and the lookup answers null for it.
	EXPECT_EQ(irq_to_desc(256), nullptr);
}

TEST_F(IrqCore, AnEventOnAnUnassignedLineIsDumpedCountedAndReported)
{
	EXPECT_EQ(generic_handle_irq(256), -EINVAL);
	fakes::clear_kernel_log();
	// The result is 0 although nobody serves the line: the event did reach a flow handler, the one
	// for unassigned lines.
	EXPECT_EQ(generic_handle_irq(20), 0);
	EXPECT_EQ(kstat_irqs(20), 1u);
	ASSERT_EQ(fake_irq_env::unexpected_lines().size(), 1u);
	EXPECT_EQ(fake_irq_env::unexpected_lines()[0], 20u);
	EXPECT_NE(fakes::kernel_log().find("irq 20, desc: "), std::string::npos) << fakes::kernel_log();
	EXPECT_NE(fakes::kernel_log().find("depth: 1, count: 0, unhandled: 0\n"), std::string::npos);
}

TEST_F(IrqCore, ARealFlowNeedsARealChip)
{
	// The line still has the none chip, so the unassigned handler stays in place. The same flow
	// handler is taken once level_line has supplied a chip.
	irq_set_handler(30, handle_level_irq);
	EXPECT_EQ(desc(30)->handle_irq, handle_unassigned_irq);
	level_line(30);
	EXPECT_EQ(desc(30)->handle_irq, handle_level_irq);
}

TEST_F(IrqCore, ALevelEventWithoutActionIsCountedLeftPendingAndMasked)
{
	level_line(40);
	// The flow handler masks and acknowledges first, then finds no action and leaves without
	// unmasking. A level that stays asserted can therefore not fire again and again.
	generic_handle_irq(40);
	EXPECT_EQ(kstat_irqs(40), 1u);
	EXPECT_TRUE(desc(40)->istate & IRQS_PENDING);
	EXPECT_TRUE(masked(40));
	EXPECT_EQ(chip_calls.count("unmask"), 0);
}

TEST_F(IrqCore, ALevelEventRunsTheHandlerAndUnmasksTheLine)
{
	level_line(40);
	ASSERT_EQ(request_irq(40, test_handler, 0, "eth", &cookie_a), 0);
	// Drops what the installation logged, so that the exact comparison covers only the event.
	chip_calls.calls.clear();
	generic_handle_irq(40);
	EXPECT_EQ(handler_calls, 1);
	EXPECT_EQ(chip_calls.calls, (std::vector<std::string>{"mask_ack:40", "unmask:40"}));
	EXPECT_FALSE(masked(40));
}

// An edge that arrives while the handlers run is masked, acked, marked
// pending and replayed by the running loop after the line is unmasked.
TEST_F(IrqCore, AnEdgeDuringTheHandlerIsReplayedByTheRunningLoop)
{
	edge_line(50);
	ASSERT_EQ(request_irq(50, test_handler, 0, "edge", &cookie_a), 0);
	// A lambda used as a plain function pointer cannot capture locals, so the flag is static. It
	// is set again below because a static keeps its value when the test is repeated.
	static bool nested_once;
	nested_once = false;
	during_handler = [](unsigned int line) {
		// Without this guard the replayed handler run would inject yet another edge, and the loop
		// would not end.
		if (!nested_once) {
			nested_once = true;
			generic_handle_irq(line);
		}
		return 0;
	};
	chip_calls.calls.clear();
	generic_handle_irq(50);
	EXPECT_EQ(handler_calls, 2);
	// The first edge is acked, the nested one is masked and acked while the handler still runs,
	// and the unmask comes before the replay. Both handler runs belong to the outer call.
	EXPECT_EQ(chip_calls.calls,
		  (std::vector<std::string>{"ack:50", "mask_ack:50", "unmask:50"}));
	EXPECT_FALSE(desc(50)->istate & IRQS_PENDING);
}

TEST_F(IrqCore, ModifyStatusKeepsTheStateInStepAndIgnoresBitsOutsideTheMask)
{
	// The second argument holds the bits to clear and the third the bits to set. 0x80000 is
	// outside the accepted settings and has to vanish without a trace.
	irq_modify_status(60, 0, IRQ_LEVEL | TRIGGER_LEVEL_HIGH | 0x80000);
	EXPECT_EQ(desc(60)->settings, IRQ_LEVEL | TRIGGER_LEVEL_HIGH);
	EXPECT_TRUE(desc(60)->irq_data.state & LINE_LEVEL);
	EXPECT_EQ(desc(60)->irq_data.state & LINE_TRIGGER_MASK, TRIGGER_LEVEL_HIGH);
	irq_modify_status(60, IRQ_LEVEL | 0x80000, 0);
	EXPECT_FALSE(desc(60)->irq_data.state & LINE_LEVEL);
}

TEST_F(IrqCore, DescriptorAllocation)
{
	struct {
		int line;
		unsigned int from, count;
		int expected;
		const char *protects;
	} cases[] = {
		{-1, 1, 1, 1, "the lowest free line at or above from"},
		{-1, 1, 1, 2, "a taken line is skipped"},
		{1, 1, 1, -EEXIST, "a fixed line already taken"},
		{-1, 250, 10, -ENOMEM, "a run ending beyond 256"},
		{5, 6, 1, -EINVAL, "a fixed line below from"},
		{-1, 1, 0, -EINVAL, "an empty request"},
	};
	for (auto &c : cases)
		EXPECT_EQ(__irq_alloc_descs(c.line, c.from, c.count, 0, nullptr), c.expected) << c.protects;
	irq_free_descs(1, 2);
	EXPECT_EQ(__irq_alloc_descs(-1, 1, 2, 0, nullptr), 1) << "freed lines are reused";
	irq_free_descs(1, 2);
}

// ---- Installation ----

TEST_F(IrqCore, SharingNeedsAgreementAndASecondExclusiveRequestIsBusy)
{
	level_line(70);
	EXPECT_EQ(request_irq(70, test_handler, IRQA_SHARED, "a", &cookie_a), 0);
	EXPECT_EQ(request_irq(70, test_handler, IRQA_SHARED, "b", &cookie_b), 0);
	// Leaves the shared action "a" alone on the line, so that the refusals below are measured
	// against a single known holder.
	free_irq(70, &cookie_b);

	fakes::clear_kernel_log();
	EXPECT_EQ(request_irq(70, test_handler, 0, "c", &cookie_b), -EBUSY);
	// The log names the new request first and the holder second: flags 0 for "c" against 0x80, the
	// shared flag, for "a".
	EXPECT_NE(fakes::kernel_log().find("genirq: Flags mismatch irq 70. 00000000 (c) vs. 00000080 (a)\n"),
		  std::string::npos)
		<< fakes::kernel_log();

	fakes::clear_kernel_log();
	// The flag for probing changes only the logging. The request is refused just the same.
	EXPECT_EQ(request_irq(70, test_handler, IRQA_PROBE_SHARED, "d", &cookie_b), -EBUSY);
	EXPECT_EQ(fakes::kernel_log(), "") << "a probe expects the mismatch";
	EXPECT_EQ(desc(70)->action->next, nullptr) << "nothing of a refused action stays";
}

TEST_F(IrqCore, RequestArgumentChecks)
{
	level_line(71);
	struct {
		irq_handler_t handler;
		irq_handler_t thread;
		u32 flags;
		void *cookie;
		unsigned int line;
		int expected;
		const char *protects;
	} cases[] = {
		{test_handler, nullptr, IRQA_SHARED, nullptr, 71, -EINVAL, "shared without a cookie"},
		{test_handler, nullptr, IRQA_COND_SUSPEND, &cookie_a, 71, -EINVAL, "conditional suspend alone"},
		{test_handler, nullptr, IRQA_SHARED | IRQA_COND_SUSPEND | IRQA_NO_SUSPEND, &cookie_a, 71, -EINVAL,
		 "both suspend flags"},
		{nullptr, nullptr, 0, &cookie_a, 71, -EINVAL, "neither handler nor thread"},
		{test_handler, nullptr, 0, &cookie_a, 300, -EINVAL, "no such line"},
		{test_handler, nullptr, 0, &cookie_a, 72, -ENOSYS, "the none chip"},
	};
	for (auto &c : cases)
		EXPECT_EQ(request_threaded_irq(c.line, c.handler, c.thread, c.flags, "x", c.cookie), c.expected)
			<< c.protects;
	// The arguments are now valid, so it is the line's own setting that refuses.
	irq_set_status_flags(71, IRQ_NOREQUEST);
	EXPECT_EQ(request_irq(71, test_handler, 0, "x", &cookie_a), -EINVAL) << "no-request line";
}

TEST_F(IrqCore, AThreadedRequestWithoutPrimaryHandlerMustBeOneShot)
{
	level_line(73);
	// Without a primary handler nothing quiets the device in interrupt context. A level line that
	// is unmasked before the thread has run would fire again at once, so one-shot masking is
	// required.
	EXPECT_EQ(request_threaded_irq(73, nullptr, thread_handler, 0, "t", &cookie_a), -EINVAL);
	EXPECT_NE(fakes::kernel_log().find(
			  "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq 73\n"),
		  std::string::npos);
	// The thread is created before the flags are checked, so the failure path has to stop it
	// again.
	ASSERT_EQ(fake_irq_env::threads().size(), 1u);
	EXPECT_TRUE(fake_irq_env::threads()[0].stopped) << "the thread made for it is stopped";
	EXPECT_EQ(desc(73)->action, nullptr);

	// The copy is static because the line keeps a pointer to its chip, and TearDown still frees
	// the action after the test body has ended.
	static irq_chip safe_chip = test_chip;
	safe_chip.flags = CHIP_ONESHOT_SAFE;
	irq_set_chip_and_handler_name(74, &safe_chip, handle_level_irq, nullptr);
	EXPECT_EQ(request_threaded_irq(74, nullptr, thread_handler, 0, "t", &cookie_a), 0)
		<< "a one-shot-safe chip needs no masking";
}

TEST_F(IrqCore, NestedDisablingCountsAndTheLastEnableReplaysAPendingEdge)
{
	edge_line(80);
	ASSERT_EQ(request_irq(80, test_handler, 0, "e", &cookie_a), 0);
	// The depth goes 0, 1, 2 and back to 1 with the single enable. Only the step from 1 to 0
	// really enables the line.
	disable_irq(80);
	disable_irq(80);
	enable_irq(80);
	EXPECT_EQ(desc(80)->depth, 1u);
	EXPECT_TRUE(disabled(80)) << "disable, disable, enable leaves the line disabled";

	generic_handle_irq(80);  // an edge while disabled: pending
	// The edge is remembered in IRQS_PENDING and not lost, since an edge-triggered device would
	// not signal it again.
	EXPECT_EQ(handler_calls, 0);
	EXPECT_TRUE(desc(80)->istate & IRQS_PENDING);
	enable_irq(80);
	EXPECT_EQ(desc(80)->depth, 0u);
	EXPECT_FALSE(disabled(80));
	EXPECT_EQ(chip_calls.retriggers, 1) << "the pending edge is re-raised";
	// The depth is unsigned. Lowering it below 0 would wrap to a huge value and leave the line
	// disabled, so an extra enable must change nothing.
	enable_irq(80);
	EXPECT_EQ(desc(80)->depth, 0u) << "an unbalanced enable is ignored";
}

TEST_F(IrqCore, ANoAutoEnableLineWaitsForEnable)
{
	level_line(81);
	// The setting has to be in place before the request, because installation is the step that
	// would otherwise enable the line.
	irq_set_status_flags(81, IRQ_NOAUTOEN);
	ASSERT_EQ(request_irq(81, test_handler, 0, "n", &cookie_a), 0);
	EXPECT_EQ(desc(81)->depth, 1u);
	EXPECT_TRUE(disabled(81));
	enable_irq(81);
	EXPECT_FALSE(disabled(81));
}

TEST_F(IrqCore, FreeingTheLastActionShutsTheLineDownAndStopsItsThread)
{
	level_line(82);
	ASSERT_EQ(request_threaded_irq(82, test_handler, thread_handler, IRQA_ONESHOT, "t", &cookie_a), 0);
	ASSERT_EQ(fake_irq_env::threads().size(), 1u);
	EXPECT_EQ(fake_irq_env::threads()[0].name, "irq/82-t");
	free_irq(82, &cookie_a);
	// The line returns to the state it had at boot, disabled once and masked, ready for another
	// request.
	EXPECT_EQ(desc(82)->depth, 1u);
	EXPECT_TRUE(masked(82));
	EXPECT_TRUE(fake_irq_env::threads()[0].stopped);
	free_irq(82, &cookie_a);  // no such cookie: ignored
}

TEST_F(IrqCore, AOneShotLineStaysMaskedUntilItsThreadHasRun)
{
	level_line(83);
	// The primary handler now hands each event over to the thread.
	handler_result = IRQ_WAKE_THREAD;
	ASSERT_EQ(request_threaded_irq(83, test_handler, thread_handler, IRQA_ONESHOT, "t", &cookie_a), 0);
	fake_irq_env::run_thread(0);  // the wake-up at installation finds no work
	EXPECT_EQ(thread_calls, 0);
	generic_handle_irq(83);
	EXPECT_TRUE(masked(83));
	// Each one-shot action owns a bit in this mask, and the first action has bit 0. The line may
	// be unmasked only when no bit is left.
	EXPECT_EQ(desc(83)->threads_oneshot, 1u);
	// Counts woken threads that have not finished. The end of the thread's run brings it back to
	// 0.
	EXPECT_EQ(desc(83)->threads_active, 1);
	ASSERT_FALSE(fake_irq_env::woken().empty());
	// The wake-up is only recorded, so the masked state between the event and the thread can be
	// examined before the thread is run.
	EXPECT_EQ(fake_irq_env::woken().back(), fake_irq_env::threads()[0].task);

	fake_irq_env::run_thread(0);
	EXPECT_EQ(thread_calls, 1);
	EXPECT_FALSE(masked(83));
	EXPECT_EQ(desc(83)->threads_oneshot, 0u);
	EXPECT_EQ(desc(83)->threads_active, 0);
	// The spurious detector compares this counter between events to learn whether the thread
	// claimed the last one.
	EXPECT_EQ(desc(83)->threads_handled, 1);
}

// A second event while the thread runs re-wakes it: the line stays masked
// until the second run has ended.
TEST_F(IrqCore, AReWokenOneShotThreadKeepsTheLineMaskedForItsSecondRun)
{
	level_line(83);
	handler_result = IRQ_WAKE_THREAD;
	static bool masked_between_runs;
	masked_between_runs = false;
	ASSERT_EQ(request_threaded_irq(83, test_handler,
				       [](unsigned int line, void *) {
					       // The first run raises the line again while the thread is busy. This
					       // sets its run flag once more, so the end of the first run must not
					       // unmask. The second run records what it finds.
					       if (++thread_calls == 1)
						       generic_handle_irq(line);
					       else
						       masked_between_runs = irq_to_desc(line)->irq_data.state & LINE_MASKED;
					       return IRQ_CLAIMED;
				       },
				       IRQA_ONESHOT, "t", &cookie_a),
		  0);
	generic_handle_irq(83);
	// A single call covers both runs, because the thread looks for more work before it would
	// sleep.
	fake_irq_env::run_thread(0);
	EXPECT_EQ(thread_calls, 2);
	EXPECT_TRUE(masked_between_runs);
	EXPECT_FALSE(masked(83));
	EXPECT_EQ(desc(83)->threads_active, 0);
}

TEST_F(IrqCore, WakeSettingsCallTheChipOnlyOnTransitions)
{
	level_line(84);
	// The wake depth goes 0, 1, 2, 1 and 0. The chip is told only on leaving 0 and on coming back
	// to it, hence one call each way.
	EXPECT_EQ(irq_set_irq_wake(84, 1), 0);
	EXPECT_EQ(irq_set_irq_wake(84, 1), 0);
	EXPECT_EQ(irq_set_irq_wake(84, 0), 0);
	EXPECT_TRUE(desc(84)->irq_data.state & LINE_WAKEUP);
	EXPECT_EQ(chip_calls.count("wake_on"), 1);
	EXPECT_EQ(chip_calls.count("wake_off"), 0);
	EXPECT_EQ(irq_set_irq_wake(84, 0), 0);
	EXPECT_EQ(chip_calls.count("wake_off"), 1);
	EXPECT_FALSE(desc(84)->irq_data.state & LINE_WAKEUP);
	EXPECT_EQ(irq_set_irq_wake(84, 0), 0) << "unbalanced: ignored";
	EXPECT_EQ(chip_calls.count("wake_off"), 1);
}

TEST_F(IrqCore, TriggerSettings)
{
	level_line(85);
	// The chip accepts the request but settles on level low. The core has to copy that from the
	// line state and not keep the rising edge that was asked for.
	chip_calls.set_type_result = 1;
	EXPECT_EQ(irq_set_irq_type(85, TRIGGER_EDGE_RISING), 0);
	EXPECT_EQ(desc(85)->settings & TRIGGER_MASK, TRIGGER_LEVEL_LOW) << "the chip's own bits are copied";
	// The level flag follows the trigger type that is really in force, and it goes away again with
	// the edge setting below.
	EXPECT_TRUE(desc(85)->settings & IRQ_LEVEL);

	chip_calls.set_type_result = 0;
	EXPECT_EQ(irq_set_irq_type(85, TRIGGER_EDGE_RISING), 0);
	EXPECT_EQ(desc(85)->settings & TRIGGER_MASK, TRIGGER_EDGE_RISING);
	EXPECT_FALSE(desc(85)->settings & IRQ_LEVEL);

	chip_calls.set_type_result = -EINVAL;
	fakes::clear_kernel_log();
	// The chip's error is passed on to the caller, and the log gives the requested type as the
	// number 4.
	EXPECT_EQ(irq_set_irq_type(85, TRIGGER_LEVEL_HIGH), -EINVAL);
	EXPECT_NE(fakes::kernel_log().find("genirq: Setting trigger mode 4 for irq 85 failed ("), std::string::npos)
		<< fakes::kernel_log();
}

TEST_F(IrqCore, AWakeThreadResultWithoutThreadIsReportedOnce)
{
	level_line(86);
	handler_result = IRQ_WAKE_THREAD;
	ASSERT_EQ(request_irq(86, test_handler, 0, "nothread", &cookie_a), 0);
	generic_handle_irq(86);
	generic_handle_irq(86);
	const std::string text =
		"IRQ 86 device nothread returned IRQ_WAKE_THREAD but no thread function available.";
	std::string log = fakes::kernel_log();
	size_t first = log.find(text);
	EXPECT_NE(first, std::string::npos) << log;
	// The search resumes one character after the first hit, so a second report of the same text
	// would be found.
	EXPECT_EQ(log.find(text, first + 1), std::string::npos) << "once per action";
}

TEST_F(IrqCore, ForcedThreadingRunsTheHandlerInAThreadOnAOneShotLine)
{
	// Has to be set before the request, because the handler is moved to a thread during
	// installation.
	irq_force_threads = true;
	level_line(87);
	ASSERT_EQ(request_irq(87, test_handler, 0, "serial", &cookie_a), 0);
	ASSERT_EQ(fake_irq_env::threads().size(), 1u);
	EXPECT_EQ(fake_irq_env::threads()[0].name, "irq/87-serial");
	irq_action *action = desc(87)->action;
	// The caller's handler now sits in the thread slot, and the primary slot does no more than
	// wake the thread. The line becomes one-shot so that it stays masked until the handler has
	// run.
	EXPECT_EQ(action->thread_fn, test_handler);
	EXPECT_TRUE(action->flags & IRQA_ONESHOT);
	EXPECT_TRUE(test_bit(IRQT_FORCED, &action->thread_flags));
	generic_handle_irq(87);
	EXPECT_EQ(handler_calls, 0) << "the primary only wakes the thread";
	EXPECT_TRUE(masked(87));
	// Static for the same reason as other values shared with a hook: the lambda cannot capture.
	static s32 count_in_thread;
	during_handler = [](unsigned int) {
		count_in_thread = preempt_count();
		return 0;
	};
	fake_irq_env::run_thread(0);
	EXPECT_EQ(handler_calls, 1);
	// The handler was written for interrupt context, where softirqs do not cut in. The thread
	// keeps that promise by raising the preemption count around the call.
	EXPECT_EQ(count_in_thread, SOFTIRQ_DISABLE_OFFSET) << "bottom halves are off around it";
	EXPECT_FALSE(masked(87));
}

// ---- Spurious detection ----

void fire(unsigned int line, int times)
{
	for (int i = 0; i < times; i++)
		generic_handle_irq(line);
}

TEST_F(IrqCore, ALineThatNobodyAnswersIsDisabledAfterItsVerdict)
{
	level_line(90);
	ASSERT_EQ(request_irq(90, test_handler, IRQA_SHARED, "stuck", &cookie_a), 0);
	handler_result = IRQ_CLAIMED;
	// The verdict falls after 100000 events, and more than 99900 of them must be unhandled. 99
	// claimed and 99901 ignored events are just enough.
	fire(90, 99);
	handler_result = IRQ_IGNORED;
	fakes::clear_kernel_log();
	fire(90, 99901);
	EXPECT_TRUE(desc(90)->istate & IRQS_SPURIOUS_OFF);
	EXPECT_TRUE(disabled(90));
	EXPECT_EQ(desc(90)->depth, 1u);
	EXPECT_NE(fakes::kernel_log().find("irq 90: nobody cared (try booting with the \"irqpoll\" option)\n"),
		  std::string::npos);
	EXPECT_NE(fakes::kernel_log().find("Disabling IRQ #90\n"), std::string::npos);
	// The polling interval is 25 ticks. The fake tick counter does not move while the events fire,
	// so the sum is exact.
	EXPECT_EQ(fake_irq_env::last_timer_expiry(), jiffies + 25) << "the poller is armed";

	// A further sharer gives the line another chance.
	ASSERT_EQ(request_irq(90, test_handler, IRQA_SHARED, "other", &cookie_b), 0);
	// The new sharer may be the one whose device raises the line, so the verdict is lifted and the
	// depth returns to 0.
	EXPECT_FALSE(desc(90)->istate & IRQS_SPURIOUS_OFF);
	EXPECT_EQ(desc(90)->depth, 0u);
}

TEST_F(IrqCore, ALineAtTheThresholdStaysEnabled)
{
	level_line(91);
	ASSERT_EQ(request_irq(91, test_handler, 0, "busy", &cookie_a), 0);
	fire(91, 100);
	handler_result = IRQ_IGNORED;
	// 100 claimed and 99900 ignored events also make 100000, but 99900 is not more than the
	// threshold. The line stays on and both counts start again from 0.
	fire(91, 99900);
	EXPECT_FALSE(desc(91)->istate & IRQS_SPURIOUS_OFF);
	EXPECT_FALSE(disabled(91));
	EXPECT_EQ(desc(91)->unhandled, 0u) << "the counts restart";
	EXPECT_EQ(desc(91)->count, 0u);
}

TEST_F(IrqCore, IsolatedUnhandledEventsNeverAccumulate)
{
	level_line(92);
	ASSERT_EQ(request_irq(92, test_handler, 0, "rare", &cookie_a), 0);
	handler_result = IRQ_IGNORED;
	for (int i = 0; i < 5; i++) {
		// More than 25 ticks since the previous unhandled event starts the count again at 1, so
		// rare strays cannot add up to a verdict. A gap of exactly 25 still adds to it, as the end
		// of the test shows.
		fake_irq_env::advance_jiffies(26);
		generic_handle_irq(92);
		EXPECT_EQ(desc(92)->unhandled, 1u);
	}
	fake_irq_env::advance_jiffies(25);
	generic_handle_irq(92);
	EXPECT_EQ(desc(92)->unhandled, 2u) << "25 ticks apart still counts";
}

TEST_F(IrqCore, ABogusHandlerResultIsReportedAtMostAHundredTimes)
{
	level_line(93);
	ASSERT_EQ(request_irq(93, test_handler, 0, "bogus", &cookie_a), 0);
	// 4 is none of the results a handler may give. It must neither be taken for a claimed event
	// nor enter the statistics.
	handler_result = 4;
	fire(93, 150);
	std::string log = fakes::kernel_log();
	int reports = 0;
	for (size_t at = log.find("irq event 93: bogus return value 4\n"); at != std::string::npos;
	     at = log.find("irq event 93: bogus return value 4\n", at + 1))
		reports++;
	EXPECT_EQ(reports, 100);
	EXPECT_EQ(desc(93)->count, 0u) << "bogus results are not counted";
}

TEST_F(IrqCore, AThreadOnlyLineIsJudgedOneEventLate)
{
	level_line(94);
	handler_result = IRQ_WAKE_THREAD;
	ASSERT_EQ(request_threaded_irq(94, test_handler, thread_handler, IRQA_ONESHOT, "t", &cookie_a), 0);
	irq_descriptor *d = desc(94);
	// Whether the thread claims an event is not known until it has run, so each event is judged
	// when the next one arrives. The first has no predecessor and only sets the top bit of
	// threads_handled_last as a marker.
	generic_handle_irq(94);
	EXPECT_EQ(d->count, 0u) << "the first event only starts the deferred check";
	EXPECT_TRUE(d->threads_handled_last & static_cast<s32>(0x80000000u));
	d->threads_handled++;  // the thread claimed it meanwhile
	// The fake thread is not run in this test. Its run flag and one-shot bit are cleared by hand,
	// as the end of a run would do, so that the next event can wake it again.
	clear_bit(IRQT_RUN, &d->action->thread_flags);
	d->threads_oneshot = 0;
	generic_handle_irq(94);
	EXPECT_EQ(d->unhandled, 0u) << "threads_handled moved: handled";
	clear_bit(IRQT_RUN, &d->action->thread_flags);
	d->threads_oneshot = 0;
	// The counter has not moved since the previous event, so that one is charged as unhandled.
	generic_handle_irq(94);
	EXPECT_EQ(d->unhandled, 1u) << "threads_handled unchanged: unhandled";
	// TearDown still has to free this line, and no thread run has brought the count down.
	d->threads_active = 0;  // the wake-ups above were never run
}

TEST_F(IrqCore, IrqpollPollsTheOtherSharedLines)
{
	irqfixup = 2;
	level_line(95);
	level_line(96);
	static int polled;
	polled = 0;
	ASSERT_EQ(request_irq(95, test_handler, IRQA_SHARED | IRQA_IRQPOLL, "poller", &cookie_a), 0);
	ASSERT_EQ(request_irq(96,
			      [](unsigned int, void *) {
				      polled++;
				      return IRQ_CLAIMED;
			      },
			      IRQA_SHARED, "shared", &cookie_b),
		  0);
	generic_handle_irq(95);
	EXPECT_EQ(polled, 1);
}

// ---- /proc/interrupts ----

TEST_F(IrqCore, ProcInterruptsListsFiredOrInstalledLines)
{
	level_line(7);
	level_line(104);
	ASSERT_EQ(request_irq(7, test_handler, IRQA_TIMER, "timer", &cookie_a), 0);
	ASSERT_EQ(request_irq(104, test_handler, IRQA_SHARED, "serial", &cookie_b), 0);
	ASSERT_EQ(request_irq(104, test_handler, IRQA_SHARED, "second", &cookie_a), 0);
	fire(7, 3);
	for (long pos = 0; pos <= nr_irqs + 1; pos++)
		interrupts_show_line(nullptr, pos);
	EXPECT_EQ(fake_irq_env::seq_text(),
		  "           CPU0       \n"
		  "  7:          3      TEST  timer\n"
		  "104:          0      TEST  serial, second\n"
		  "ERR:          0\n");
}

// ---- Domains ----

TEST_F(IrqCore, DomainMappingsAreFoundAgainWithoutAllocating)
{
	// The domain covers 8 hardware numbers from 0 on lines from 0, so the number equals the line.
	// The mappings exist from the start, which is why 3 is found without being created.
	irq_domain *domain = irq_domain_add_legacy(nullptr, 8, 0, 0, &irq_domain_simple_ops, nullptr);
	ASSERT_NE(domain, nullptr);
	EXPECT_EQ(irq_find_mapping(domain, 3), 3u);
	EXPECT_EQ(irq_create_mapping(domain, 3), 3u) << "an existing mapping is returned";
	// One cell is too short for the two-cell form, which also needs a trigger type, but enough for
	// the one-cell form.
	u32 cell = 5;
	unsigned long hw;
	unsigned int type;
	EXPECT_EQ(irq_domain_xlate_twocell(domain, nullptr, &cell, 1, &hw, &type), -EINVAL);
	EXPECT_EQ(irq_domain_xlate_onecell(domain, nullptr, &cell, 1, &hw, &type), 0);
	EXPECT_EQ(hw, 5u);
	EXPECT_EQ(irq_domain_associate(domain, 3, 4), -EINVAL) << "a line that already has a domain";
	irq_domain_remove(domain);
}

}  // namespace

namespace {

// ---- Auto-probing ----

void fire_lines(const std::vector<unsigned int> &lines)
{
	for (unsigned int line : lines)
		generic_handle_irq(line);
}

// Kept outside the test because the sleep action is a plain function pointer and cannot capture
// it.
std::vector<unsigned int> early_lines;

TEST_F(IrqCore, ProbingTellsWhichArmedLineFired)
{
	for (unsigned int line : {10u, 11u, 12u, 13u})
		level_line(line);
	early_lines = {13};
	// Line 13 fires while the probe is being armed: spurious.
	fake_irq_env::set_sleep_action([](unsigned int msecs) {
		// Probing sleeps more than once. Firing only in the 100 ms sleep puts the event after the
		// lines are armed and before the candidates are collected.
		if (msecs == 100)
			fire_lines(early_lines);
	});
	unsigned long candidates = probe_irq_on();
	// Bit n of the result stands for line n.
	EXPECT_TRUE(candidates & (1u << 10));
	EXPECT_FALSE(candidates & (1u << 13)) << "a line that fired at once is left out";
	EXPECT_EQ(probe_irq_off(candidates), 0) << "nothing fired";

	probe_irq_on();
	generic_handle_irq(11);
	EXPECT_EQ(probe_irq_off(0), 11);

	probe_irq_on();
	generic_handle_irq(12);
	generic_handle_irq(10);
	EXPECT_EQ(probe_irq_off(0), -10) << "several fired: minus the first";

	probe_irq_on();
	generic_handle_irq(11);
	EXPECT_EQ(probe_irq_mask(0xFFFF), 1u << 11);
	EXPECT_EQ(desc(11)->depth, 1u) << "the probed lines are shut down again";
}

}  // namespace

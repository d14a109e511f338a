// Panic, taint, the oops markers, the restart paths and the reboot call.
#include "../kernel_errno.h"

#include <csetjmp>
#include <string>

#include "diagnostics.h"
#include "errno.h"
#include "../fake_numbers.h"
#include "fake_services.h"
#include "../fakes.h"
#include "irqflags.h"
#include "machine.h"
#include "notifier.h"
#include "sched.h"
#include "task.h"
#include "panic.h"
#include "uaccess.h"

using namespace quarn;

extern "C" long syscall_reboot(long magic1, long magic2, long cmd, user_ptr<const char> arg);

namespace {

// panic never returns: the blink routine of its final loop jumps back.
std::jmp_buf blink_target;
int blinks;
// Leaves panic's final loop on the first blink. The test must have called setjmp on blink_target
// in a function that is still running, or the jump has nowhere valid to land.
long blink_and_leave(int)
{
	blinks++;
	std::longjmp(blink_target, 1);
}
// Returning 0 lets the waiting loop carry on, so blinks ends up as the number of rounds it made.
long blink_and_count(int)
{
	blinks++;
	return 0;
}

std::string notified;
int record_panic(notifier_entry *, unsigned long, void *data)
{
	notified += static_cast<const char *>(data);
	// The separator makes a second notification visible: two would read "x;x;".
	notified += ";";
	return NOTIFY_DONE;
}

// Needs no return statement, because panic does not come back.
int panic_again(notifier_entry *, unsigned long, void *)
{
	panic("while panicking");
}

class PanicTest : public ::testing::Test {
protected:
	// A panic that ended in a jump leaves its state behind, so each test starts by resetting it
	// along with the fakes, the log and the counters. A null pm_power_off is the starting point
	// that the halt checks rely on.
	void SetUp() override
	{
		panic_reset_for_tests();
		fake_services::reset();
		fakes::clear_kernel_log();
		notified.clear();
		blinks = 0;
		pm_power_off = nullptr;
	}
	void TearDown() override
	{
		// Entries left on the global list would be called by the panics of later tests.
		for (notifier_entry *nb : registered_)
			atomic_notifier_chain_unregister(&panic_notifier_list, nb);
		// Leaving panic by longjmp skips whatever would have restored the interrupt state, so it
		// is set here for the next test.
		local_irq_enable();
	}
	// Registers an entry and remembers it for TearDown, which runs after the test body; entries
	// passed here must therefore be static.
	void on_panic(notifier_entry *nb)
	{
		atomic_notifier_chain_register(&panic_notifier_list, nb);
		registered_.push_back(nb);
	}
	// The entries outlive the test body: they are static.
	std::vector<notifier_entry *> registered_;
};

TEST_F(PanicTest, WithoutTimeoutItPrintsAndSpins)
{
	static notifier_entry nb = {record_panic, nullptr, 0};
	on_panic(&nb);
	panic_blink = blink_and_leave;
	// setjmp first returns 0, which starts the panic; after the jump it returns 1, so the panic is
	// skipped and the checks run.
	if (!setjmp(blink_target))
		panic("bad %s", "state");
	// An octal escape takes at most three digits, so "\0010" is the byte 1 followed by the
	// character 0, the log level prefix.
	EXPECT_EQ(fakes::kernel_log(), "\0010Kernel panic - not syncing: bad state\n"
				       "\0010---[ end Kernel panic - not syncing: bad state\n");
	EXPECT_EQ(notified, "bad state;") << "the panic chain gets the message";
	ASSERT_EQ(fake_services::dump_reasons().size(), 1u);
	EXPECT_EQ(fake_services::dump_reasons()[0], 1) << "dumped as a panic";
	EXPECT_FALSE(irqs_disabled()) << "the final loop runs with interrupts on";
}

TEST_F(PanicTest, APanicWhilePanickingGoesStraightToTheFinalLoop)
{
	// Priority 10 makes panic_again run first, so the nested panic begins before record_panic has
	// had its turn.
	static notifier_entry again = {panic_again, nullptr, 10}, record = {record_panic, nullptr, 0};
	on_panic(&again);
	on_panic(&record);
	panic_blink = blink_and_leave;
	if (!setjmp(blink_target))
		panic("first");
	EXPECT_EQ(fakes::kernel_log(), "\0010Kernel panic - not syncing: first\n")
		<< "the second panic prints nothing and does not start over";
	EXPECT_EQ(notified, "") << "the rest of the chain is not run again";
	EXPECT_EQ(blinks, 1);
}

TEST_F(PanicTest, WithATimeoutItWaitsThenRestarts)
{
	panic_timeout = 3;
	panic_blink = blink_and_count;
	if (!setjmp(fake_services::machine_stop_target()))
		panic("timed");
	EXPECT_EQ(fakes::kernel_log(), "\0010Kernel panic - not syncing: timed\n"
				       "\0010Rebooting in 3 seconds..");
	// 3000 ms divided by 200 ms gives 15 rounds.
	EXPECT_EQ(blinks, 15) << "one blink every 200 ms over 3 s";
	ASSERT_EQ(fake_services::dump_reasons().size(), 2u);
	EXPECT_EQ(fake_services::dump_reasons()[1], 3) << "the emergency restart dumps again";

	// The first panic ended in a jump, so its state must be cleared before a second one in the
	// same test; otherwise this one would count as a panic while panicking.
	panic_reset_for_tests();
	fakes::clear_kernel_log();
	blinks = 0;
	panic_timeout = -1;
	panic_blink = blink_and_count;
	// The value is kept because it names the machine operation that ended the panic, and 0 means
	// the first pass.
	int how = setjmp(fake_services::machine_stop_target());
	if (!how)
		panic("at once");
	EXPECT_EQ(how, fake_services::MACHINE_RESTART);
	EXPECT_EQ(fakes::kernel_log(), "\0010Kernel panic - not syncing: at once\n");
	EXPECT_EQ(blinks, 0) << "a negative timeout restarts without waiting";
}

TEST_F(PanicTest, TaintText)
{
	EXPECT_STREQ(taint_text(), "Not tainted");
	add_taint(TAINT_BAD_PAGE, LOCKDEP_STILL_OK);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	// Each taint bit has its own column: bit 5 puts B in the sixth and bit 9 puts W in the tenth,
	// with blanks between. G stands in the first column although bit 0 is clear.
	EXPECT_STREQ(taint_text(), "Tainted: G    B   W      ");
	EXPECT_EQ(taint_mask_get(), (1ul << 5) | (1ul << 9));
	EXPECT_EQ(test_taint(TAINT_WARN), 1);
	EXPECT_EQ(test_taint(TAINT_DIE), 0);
}

TEST_F(PanicTest, TaintThatMakesLockDebuggingUnreliable)
{
	// Has to be on beforehand, since the message appears only when the first add_taint switches it
	// off; the second finds it off already and prints nothing.
	debug_locks = 1;
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	EXPECT_EQ(fakes::kernel_log(), "\0014Disabling lock debugging due to kernel taint\n")
		<< "said once, when it switched lock debugging off";
	EXPECT_EQ(debug_locks, 0);
	debug_locks = 1;
}

TEST_F(PanicTest, OopsEndMarkersCountUp)
{
	// The bytes are read with the lowest first, so 8, 7, ... 1 becomes 0102030405060708. They are
	// used for the first marker only; the second is that number plus one, ending in 09.
	fake_numbers::set_random_bytes({8, 7, 6, 5, 4, 3, 2, 1});
	oops_mark_begin();
	oops_mark_end();
	oops_mark_begin();
	oops_mark_end();
	EXPECT_EQ(fakes::kernel_log(), "\0014---[ end trace 0102030405060708 ]---\n"
				       "\0014---[ end trace 0102030405060709 ]---\n");
	ASSERT_EQ(fake_services::dump_reasons().size(), 2u);
	EXPECT_EQ(fake_services::dump_reasons()[0], 2) << "dumped as an oops";
	// Puts lock debugging back on for the tests that follow.
	debug_locks = 1;
}

class RebootCallTest : public PanicTest {
protected:
	// Fills in the correct first magic number, so that tests vary only the second one, the command
	// and its argument.
	long reboot_call(unsigned long magic2, unsigned long cmd, const char *arg = nullptr)
	{
		return syscall_reboot(static_cast<long>(0xfee1dead), static_cast<long>(magic2),
				      static_cast<long>(cmd),
				      user_ptr<const char>(reinterpret_cast<uintptr_t>(arg)));
	}
	// The machine operation a stopping command reached, or 0 with its result.
	int stops(unsigned long cmd, const char *arg = nullptr, long *result = nullptr)
	{
		// The jump lands in this frame, which is still active while reboot_call runs. A command
		// that stops the machine gives the operation's code; one that returns gives 0, and only
		// then is *result written.
		int how = setjmp(fake_services::machine_stop_target());
		if (!how) {
			long r = reboot_call(672274793, cmd, arg);
			if (result)
				*result = r;
		}
		return how;
	}
};

TEST_F(RebootCallTest, MagicNumbersAndPermission)
{
	// The command 0x89ABCDEF only sets ctrl_alt_del_flag and returns, so the result depends on the
	// magic numbers alone.
	for (unsigned long magic2 : {672274793ul, 85072278ul, 369367448ul, 537993216ul})
		EXPECT_EQ(reboot_call(magic2, 0x89ABCDEF), 0) << magic2;
	EXPECT_EQ(reboot_call(1, 0x89ABCDEF), -EINVAL) << "a wrong second magic";
	EXPECT_EQ(syscall_reboot(1, 672274793, 0x89ABCDEF, user_ptr<const char>()), -EINVAL)
		<< "a wrong first magic";
	fake_services::set_capable(false);
	EXPECT_EQ(reboot_call(672274793, 0x89ABCDEF), -EPERM) << "without the boot capability";
	// The capability must be back before the unknown command is tried, or the answer would be
	// -EPERM and not -EINVAL.
	fake_services::set_capable(true);
	EXPECT_EQ(reboot_call(672274793, 0x12345), -EINVAL) << "an unknown command";
}

TEST_F(RebootCallTest, CtrlAltDel)
{
	EXPECT_EQ(reboot_call(672274793, 0), 0);
	EXPECT_EQ(ctrl_alt_del_flag, 0);
	EXPECT_EQ(reboot_call(672274793, 0x89ABCDEF), 0);
	EXPECT_EQ(ctrl_alt_del_flag, 1);
}

TEST_F(RebootCallTest, RestartHaltAndPowerOff)
{
	// Cleared so that the PF_NO_SETAFFINITY seen afterwards can only come from the restart.
	get_current()->flags = 0;
	EXPECT_EQ(stops(0x01234567), fake_services::MACHINE_RESTART);
	EXPECT_EQ(fakes::kernel_log(), "\0010reboot: Restarting system\n");
	EXPECT_TRUE(get_current()->flags & PF_NO_SETAFFINITY) << "pinned to the boot CPU";
	// The list keeps growing over the stops in this test, so the latest reason is the last
	// element.
	EXPECT_EQ(fake_services::dump_reasons().back(), 4);

	fakes::clear_kernel_log();
	EXPECT_EQ(stops(0xA1B2C3D4, "fast"), fake_services::MACHINE_RESTART);
	EXPECT_EQ(fakes::kernel_log(), "\0010reboot: Restarting system with command 'fast'\n");
	EXPECT_EQ(fake_services::restart_command(), "fast");

	fakes::clear_kernel_log();
	EXPECT_EQ(stops(0xCDEF0123), fake_services::MACHINE_HALT);
	EXPECT_EQ(fakes::kernel_log(), "\0010reboot: System halted\n");
	EXPECT_EQ(fake_services::dump_reasons().back(), 5);

	fakes::clear_kernel_log();
	EXPECT_EQ(stops(0x4321FEDC), fake_services::MACHINE_HALT)
		<< "without a power-off routine a power-off halts";
	// The routine can be empty: its presence selects the power-off path, and the jump comes from
	// the fake machine operation.
	pm_power_off = [] {};
	EXPECT_EQ(stops(0x4321FEDC), fake_services::MACHINE_POWER_OFF);
	EXPECT_EQ(fake_services::dump_reasons().back(), 6);
}

// The orderly requests run the command from the system workqueue and
// fall back to the immediate path: power-off only when forced.
TEST_F(RebootCallTest, OrderlyPowerOffAndReboot)
{
	using run = std::vector<std::string>;
	EXPECT_EQ(orderly_poweroff(false), 0);
	ASSERT_EQ(fake_services::helper_runs().size(), 1u);
	// The path appears twice because the program's own name is also its first argument.
	EXPECT_EQ(fake_services::helper_runs()[0], (run{"/sbin/poweroff", "wait=1", "/sbin/poweroff"}));

	fake_services::set_helper_result(-ENOENT);
	EXPECT_EQ(orderly_poweroff(false), 0) << "not forced: nothing further";
	EXPECT_EQ(fakes::kernel_log(), "");
	// The command line is split at blanks, so this becomes the path /bin/halt with the arguments
	// /bin/halt and -f. The buffer is global and is set back below.
	strcpy(poweroff_cmd, "/bin/halt -f");
	int how = setjmp(fake_services::machine_stop_target());
	if (!how)
		orderly_poweroff(true);
	EXPECT_EQ(fake_services::helper_runs().back(), (run{"/bin/halt", "wait=1", "/bin/halt", "-f"}));
	// Searched for and not compared whole, because the forced stop goes on to log its own line.
	EXPECT_NE(fakes::kernel_log().find("\0014reboot: Failed to start orderly shutdown: forcing the issue\n"),
		  std::string::npos);
	EXPECT_NE(how, 0) << "powered off (or halted: no power-off routine)";
	strcpy(poweroff_cmd, "/sbin/poweroff");

	fakes::clear_kernel_log();
	// The helper still fails with -ENOENT from above. orderly_reboot takes no force argument and
	// restarts the machine whenever the helper fails.
	how = setjmp(fake_services::machine_stop_target());
	if (!how)
		orderly_reboot();
	EXPECT_EQ(fake_services::helper_runs().back(), (run{"/sbin/reboot", "wait=1", "/sbin/reboot"}));
	EXPECT_NE(fakes::kernel_log().find("\0014reboot: Failed to start orderly reboot: forcing the issue\n"),
		  std::string::npos);
	EXPECT_EQ(how, fake_services::MACHINE_RESTART);
}

TEST_F(RebootCallTest, ARestartCommandFromABadAddress)
{
	static char page[16];
	// Reading the argument from this range faults, so the call returns -EFAULT before any machine
	// operation: stops gives 0 and fills in result. The range has to be cleared afterwards, or
	// later tests could fault too.
	fakes::set_user_fault_range(reinterpret_cast<uintptr_t>(page),
				    reinterpret_cast<uintptr_t>(page) + sizeof(page));
	long result = 0;
	EXPECT_EQ(stops(0xA1B2C3D4, page, &result), 0);
	EXPECT_EQ(result, -EFAULT);
	fakes::clear_user_fault_range();
}

TEST_F(PanicTest, RebootAndOopsOptions)
{
	// An s followed by a digit does not select the soft mode, so "w,s1" stays warm, while the
	// plain "s" below does select it.
	char warm[] = "w,s1";
	reboot_setup(warm);
	EXPECT_EQ(reboot_mode, REBOOT_WARM);
	char soft[] = "s";
	reboot_setup(soft);
	EXPECT_EQ(reboot_mode, REBOOT_SOFT);
	char cold[] = "x,c";
	reboot_setup(cold);
	EXPECT_EQ(reboot_mode, REBOOT_COLD) << "unknown letters are skipped";

	EXPECT_EQ(oops_setup(nullptr), -EINVAL);
	char value[] = "panic";
	EXPECT_EQ(oops_setup(value), 0);
	EXPECT_EQ(panic_on_oops, 1);
}

}  // namespace

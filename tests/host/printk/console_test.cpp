// The console layer: which consoles are enabled and preferred, the
// "console=" options, replay, boot consoles, levels and lost records.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>

#include "../../../kernel/printk/log.h"
#include "console.h"
#include "fake_log_env.h"
#include "printk.h"

using namespace quarn;
using fake_log::recording_console;

namespace {

// The address is a mere marker for comparison and does not point to a driver. Having this callback
// is what makes a console count as one with a terminal.
tty_driver *some_tty(console *, int *index)
{
	*index = 0;
	return reinterpret_cast<tty_driver *>(0x1000);
}

// A console whose setup returns an error must not be enabled or put on the list.
int failing_setup(console *, char *) { return -19; }

std::string last_options;
int recording_setup(console *, char *options)
{
	// "(none)" tells a setup called without options apart from one that was not called at all,
	// which leaves last_options as the test cleared it.
	last_options = options ? options : "(none)";
	return 0;
}

// The console list is global and points at recording_console objects that live on a test's stack.
// Resetting on both sides keeps consoles, options and log records of one test from reaching the
// next.
class ConsoleTest : public ::testing::Test {
protected:
	void SetUp() override { fake_log::reset_all(); }
	void TearDown() override { fake_log::reset_all(); }

	// "console=" as the boot code hands it over: a writable copy.
	void option(const char *text)
	{
		options_.push_back(std::string(text));
		console_option(options_.back().data());
	}
	// A list leaves its strings where they are when more are added, so pointers handed to
	// console_option earlier stay valid until the test ends. A growing vector could move them.
	std::list<std::string> options_;
};

// Both consoles start with index -1, the default of recording_console_init. With no option given,
// a is taken at once, and b is turned away although nothing is wrong with it.
TEST_F(ConsoleTest, WithoutOptionsTheFirstConsoleIsEnabledAndPreferred)
{
	recording_console a, b;
	fake_log::recording_console_init(&a, "ttyS", 0);
	a.con.device = some_tty;
	fake_log::recording_console_init(&b, "other", 0);
	register_console(&a.con);
	register_console(&b.con);
	EXPECT_TRUE(a.con.flags & CON_ENABLED);
	EXPECT_TRUE(a.con.flags & CON_CONSDEV) << "it has a terminal: it is /dev/console";
	EXPECT_EQ(a.con.index, 0) << "a negative index becomes 0";
	EXPECT_FALSE(b.con.flags & CON_ENABLED) << "only the first one without options";
	EXPECT_EQ(console_drivers, &a.con);
	EXPECT_EQ(a.con.next, nullptr) << "an unenabled console is not added";
}

TEST_F(ConsoleTest, OptionParsing)
{
	struct {
		const char *what;
		const char *text;
		const char *name;
		int index;
		const char *options;
	} cases[] = {
		{"a digit means ttyS, options after the comma", "0,115200n8", "ttyS", 0, "115200n8"},
		{"a name with its index", "ttyS1", "ttyS", 1, "(none)"},
		{"no index is 0", "lp", "lp", 0, "(none)"},
	};
	for (const auto &c : cases) {
		// The cases share one test, so the option of the previous case has to be dropped here or
		// it would still be there to match.
		fake_log::reset_all();
		option(c.text);
		EXPECT_EQ(console_set_on_cmdline, 1) << c.what;
		recording_console rc;
		// The index is left at -1, which lets the console take the index from the matching option:
		// "ttyS1" turns it into 1.
		fake_log::recording_console_init(&rc, c.name, 0);
		rc.con.setup = recording_setup;
		last_options.clear();
		register_console(&rc.con);
		EXPECT_TRUE(rc.con.flags & CON_ENABLED) << c.what;
		EXPECT_EQ(rc.con.index, c.index) << c.what;
		EXPECT_EQ(last_options, c.options) << c.what;
		// rc ends with this pass of the loop, so it must leave the global list first.
		unregister_console(&rc.con);
	}
}

TEST_F(ConsoleTest, AConsoleOfAnotherIndexIsNotEnabled)
{
	option("ttyS1");
	recording_console rc;
	// The console asks for index 0 by itself, so it cannot take over the 1 of the option as one
	// with a negative index would. Since an option exists, the rule that enables the first console
	// does not help it either.
	fake_log::recording_console_init(&rc, "ttyS", 0, 0);
	register_console(&rc.con);
	EXPECT_FALSE(rc.con.flags & CON_ENABLED);
	EXPECT_EQ(console_drivers, nullptr);
}

// Neither console has a device callback, so CON_CONSDEV on p comes from lp0 being the last option
// and not from a terminal.
TEST_F(ConsoleTest, TwoOptionsEnableBothAndTheLastIsPreferred)
{
	option("ttyS0");
	option("lp0");
	recording_console s, p;
	fake_log::recording_console_init(&s, "ttyS", 0);
	fake_log::recording_console_init(&p, "lp", 0);
	register_console(&s.con);
	register_console(&p.con);
	EXPECT_TRUE(s.con.flags & CON_ENABLED);
	EXPECT_TRUE(p.con.flags & CON_ENABLED);
	EXPECT_FALSE(s.con.flags & CON_CONSDEV);
	EXPECT_TRUE(p.con.flags & CON_CONSDEV);
	EXPECT_EQ(console_drivers, &p.con) << "the preferred console is first";
	EXPECT_EQ(p.con.next, &s.con);
}

TEST_F(ConsoleTest, AFailingSetupLeavesTheConsoleUnregistered)
{
	// The option matches the console, so registration gets as far as calling setup, and it is the
	// error from there that stops it.
	option("ttyS0");
	recording_console rc;
	fake_log::recording_console_init(&rc, "ttyS", 0);
	rc.con.setup = failing_setup;
	register_console(&rc.con);
	EXPECT_FALSE(rc.con.flags & CON_ENABLED);
	EXPECT_EQ(console_drivers, nullptr);
}

TEST_F(ConsoleTest, NineDistinctOptionsKeepEight)
{
	char name[8];
	// The options are c0 to c8. The ninth, c8, finds no room, so a console fixed at index 8 has no
	// option to match, while index 7 matches c7, the last one kept.
	for (int i = 0; i < 9; i++) {
		snprintf(name, sizeof(name), "c%d", i);
		option(name);
	}
	recording_console last;
	fake_log::recording_console_init(&last, "c", 8, 8);
	register_console(&last.con);
	EXPECT_FALSE(last.con.flags & CON_ENABLED) << "the ninth device was ignored";
	recording_console eighth;
	fake_log::recording_console_init(&eighth, "c", 0, 7);
	register_console(&eighth.con);
	EXPECT_TRUE(eighth.con.flags & CON_ENABLED);
}

TEST_F(ConsoleTest, ReplayGoesToTheNewConsoleOnly)
{
	recording_console a, b;
	fake_log::recording_console_init(&a, "a", CON_PRINTBUFFER);
	printk("before any console\n");
	register_console(&a.con);
	EXPECT_EQ(a.text, "before any console\nconsole [a0] enabled\n");

	// Without options b would be refused because a is already enabled, so b has to be named before
	// it registers.
	option("a0");
	option("b0");
	fake_log::recording_console_init(&b, "b", CON_PRINTBUFFER);
	register_console(&b.con);
	// The replay for b goes back over two records that a has already printed. If it went to both
	// consoles, a would show those lines twice.
	EXPECT_EQ(b.text, "before any console\nconsole [a0] enabled\nconsole [b0] enabled\n");
	EXPECT_EQ(a.text, "before any console\nconsole [a0] enabled\nconsole [b0] enabled\n")
		<< "the registered console sees only the new line";
}

// The boot console registers first and prints the log as it comes. When the real one arrives, the
// boot console is retired, but only after the message about it, so both texts end with the same
// line. The real console asks for a replay with CON_PRINTBUFFER and still does not get the boot
// console's opening line.
TEST_F(ConsoleTest, ARealConsoleRetiresTheBootConsole)
{
	recording_console boot, real;
	fake_log::recording_console_init(&boot, "ttyS", CON_PRINTBUFFER | CON_BOOT);
	fake_log::recording_console_init(&real, "ttyS", CON_PRINTBUFFER);
	real.con.device = some_tty;
	option("ttyS0");
	register_console(&boot.con);
	register_console(&real.con);
	EXPECT_EQ(real.text, "console [ttyS0] enabled\nbootconsole [ttyS0] disabled\n")
		<< "no replay: the boot console showed the log";
	EXPECT_EQ(boot.text, "bootconsole [ttyS0] enabled\nconsole [ttyS0] enabled\n"
			     "bootconsole [ttyS0] disabled\n");
	EXPECT_EQ(console_drivers, &real.con);
	EXPECT_EQ(real.con.next, nullptr);
	EXPECT_TRUE(real.con.flags & CON_CONSDEV);

	recording_console late;
	// The fixed index 1 appears in the refusal as "early1". That message is looked for in the text
	// of the real console, which is the only one left on the list.
	fake_log::recording_console_init(&late, "early", CON_BOOT, 1);
	register_console(&late.con);
	EXPECT_NE(real.text.find("Too late to register bootconsole early1\n"), std::string::npos);
	EXPECT_EQ(real.con.next, nullptr);
}

TEST_F(ConsoleTest, KeepBootconKeepsTheBootConsole)
{
	recording_console boot, real;
	fake_log::recording_console_init(&boot, "ttyS", CON_BOOT);
	fake_log::recording_console_init(&real, "ttyS", 0);
	real.con.device = some_tty;
	option("ttyS0");
	char empty[] = "";
	// This has to come before the real console registers, because that is the moment when boot
	// consoles are otherwise retired.
	keep_bootcon_setup(empty);
	register_console(&boot.con);
	register_console(&real.con);
	EXPECT_EQ(real.con.next, &boot.con) << "both stay";
	EXPECT_EQ(boot_consoles_retire(), 0);
	EXPECT_EQ(real.con.next, &boot.con) << "the late retirement respects keep_bootcon";
}

// No real console ever registers here, so the boot console is still active when
// boot_consoles_retire runs, and the list ends up empty. It still prints the line about its own
// removal.
TEST_F(ConsoleTest, LateRetirementUnregistersBootConsoles)
{
	recording_console boot;
	fake_log::recording_console_init(&boot, "early", CON_BOOT);
	register_console(&boot.con);
	EXPECT_EQ(boot_consoles_retire(), 0);
	EXPECT_EQ(console_drivers, nullptr);
	EXPECT_EQ(boot.text, "bootconsole [early0] enabled\nbootconsole [early0] disabled\n");
}

TEST_F(ConsoleTest, TheConsoleLevelFiltersAndIgnoreLoglevelLetsAllThrough)
{
	recording_console rc;
	fake_log::recording_console_init(&rc, "c", 0);
	register_console(&rc.con);
	rc.text.clear();
	printk(KERN_DEBUG "debug\n");
	printk(KERN_INFO "info\n");
	EXPECT_EQ(rc.text, "info\n");
	ignore_loglevel = true;
	printk(KERN_DEBUG "debug again\n");
	EXPECT_EQ(rc.text, "info\ndebug again\n");
	// The four records are the "console [c0] enabled" line from the registration and the three
	// messages, with numbering starting at 0.
	EXPECT_EQ(log_next_seq, 4u) << "filtered records are stored all the same";
}

TEST_F(ConsoleTest, UnregisteringAnUnknownConsole)
{
	recording_console on, off;
	fake_log::recording_console_init(&on, "on", 0);
	fake_log::recording_console_init(&off, "off", 0);
	register_console(&on.con);
	EXPECT_EQ(unregister_console(&off.con), 1);
	// The console was never registered, so its index is still the initial -1, which gives the odd
	// name "off-1".
	EXPECT_NE(on.text.find("console [off-1] disabled\n"), std::string::npos)
		<< "the message is printed even so";
	EXPECT_EQ(unregister_console(&on.con), 0);
	EXPECT_FALSE(on.con.flags & CON_ENABLED);
}

TEST_F(ConsoleTest, LostRecordsAreCounted)
{
	// Static, because log_buf still points here when the test body has returned and TearDown runs.
	static char small[512] __attribute__((aligned(8)));
	recording_console rc;
	fake_log::recording_console_init(&rc, "c", 0);
	register_console(&rc.con);
	log_buf = small;
	log_buf_len = sizeof(small);
	u64 start = log_next_seq;
	// These values have to change together with the buffer. First, next and console position must
	// agree, or the log would look for records in a buffer that holds none; the sequence numbers
	// go on from start.
	log_first_seq = console_seq = start;
	log_first_idx = log_next_idx = console_idx = 0;
	rc.text.clear();

	// The console lock is held meanwhile: records pile up and the oldest
	// are overwritten before the consoles get to them.
	console_lock();
	// Each text is 109 characters long, so five of them already exceed the 512 bytes and the eight
	// records cannot all stay.
	for (int i = 0; i < 8; i++)
		printk("record %d %s\n", i, std::string(100, 'x').c_str());
	u64 lost = log_first_seq - start;
	ASSERT_GT(lost, 0u);
	console_unlock();
	// Records count from 0, so the number lost is also the number of the first survivor. If 5 were
	// lost, the text would begin with "** 5 printk messages dropped ** record 5", and "record 4"
	// must not appear.
	std::string expected = "** " + std::to_string(lost) + " printk messages dropped ** record " +
			       std::to_string(lost);
	EXPECT_EQ(rc.text.substr(0, expected.size()), expected);
	EXPECT_NE(rc.text.find("record 7"), std::string::npos);
	EXPECT_EQ(rc.text.find("record " + std::to_string(lost - 1)), std::string::npos);
}

TEST_F(ConsoleTest, ALineBeingCollectedIsPrintedOnceAndReplayedWhole)
{
	recording_console a;
	fake_log::recording_console_init(&a, "a", 0);
	register_console(&a.con);
	a.text.clear();
	// Without a newline the line stays open in the log, yet the console shows the fragment
	// immediately. The second printk completes it, and the console must then print just the rest.
	printk("Checking ... ");
	EXPECT_EQ(a.text, "Checking ... ") << "the fragment appears at once";
	printk("ok\n");
	EXPECT_EQ(a.text, "Checking ... ok\n") << "its end follows, nothing twice";

	recording_console b;
	option("a0");
	option("b0");
	fake_log::recording_console_init(&b, "b", CON_PRINTBUFFER);
	register_console(&b.con);
	EXPECT_NE(b.text.find("Checking ... ok\n"), std::string::npos)
		<< "a replay shows the whole line";
}

TEST_F(ConsoleTest, StopAndStart)
{
	recording_console rc;
	fake_log::recording_console_init(&rc, "c", 0);
	register_console(&rc.con);
	rc.text.clear();
	// What is logged while the console is stopped is not made up for later: after console_start it
	// goes on with new records.
	console_stop(&rc.con);
	printk("unseen\n");
	console_start(&rc.con);
	printk("seen\n");
	EXPECT_EQ(rc.text, "seen\n");
}

TEST_F(ConsoleTest, TheTerminalBehindTheConsole)
{
	recording_console plain, tty;
	fake_log::recording_console_init(&plain, "plain", 0);
	fake_log::recording_console_init(&tty, "ttyS", 0);
	tty.con.device = some_tty;
	// The -1 shows that the index really comes from the console's callback, as some_tty writes 0
	// over it. plain has no such callback and so cannot supply a terminal.
	int index = -1;
	EXPECT_EQ(console_find_tty_driver(&index), nullptr);
	option("plain0");
	option("ttyS0");
	register_console(&plain.con);
	register_console(&tty.con);
	EXPECT_EQ(console_find_tty_driver(&index), reinterpret_cast<tty_driver *>(0x1000));
	EXPECT_EQ(index, 0);
}

}  // namespace

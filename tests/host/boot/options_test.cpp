// Boot options: what reaches the first program's argument and environment
// vectors, the early pass and the options of the start-up unit.
#include "host_headers.h"

#include <gtest/gtest.h>

#include "boot_test_util.h"
#include "console.h"
#include "init.h"
#include "setup.h"

using namespace quarn;
using boot_test::parse_command_line;
using boot_test::vector_of;

namespace {

// Stand-ins for options of other units: the console options ("console="
// is consumed in the main pass; "console=" also feeds "earlycon" early).
std::string earlycon_value;
// Keeps what the early pass handed over, so a test can compare it. A null val becomes "(null)",
// because building a std::string from a null pointer is undefined.
int fake_earlycon(char *val)
{
	earlycon_value = val ? val : "(null)";
	return 0;
}
// The result 1 marks the word as consumed, so "console=..." ends up in neither vector of the first
// program.
int fake_console(char *) { return 1; }

}  // namespace

// Both registrations are needed for one word on the command line: "console=" reaches fake_earlycon
// in the early pass and fake_console in the main pass.
early_param("earlycon", fake_earlycon);
boot_setup("console=", fake_console);

class BootOptions : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The option handlers write to globals that outlive a test, so each test starts again from
		// empty vectors, an empty log and level 7, the value that malformed options must leave in
		// place.
		boot_test::reset_init_state();
		fakes::clear_kernel_log();
		console_loglevel_setting = 7;
		reset_devices = 0;
		earlycon_value.clear();
	}
};

TEST_F(BootOptions, WordsReachTheFirstProgramAsTheyShould)
{
	// Traced word by word: "quiet" is an early option, "single" and "rootwaitx" match no option
	// and become arguments, the second FOO replaces the first in its slot, and the dotted
	// "usbcore.autosuspend=1" reaches neither vector. "a" and "b" follow the dashes and are
	// appended.
	parse_command_line("console=ttyS0,115200 quiet single FOO=bar FOO=baz "
			   "usbcore.autosuspend=1 rootwaitx -- a b");
	EXPECT_EQ(vector_of(init_argv),
		  (std::vector<std::string>{"init", "single", "rootwaitx", "a", "b"}));
	EXPECT_EQ(vector_of(init_envp), (std::vector<std::string>{"HOME=/", "TERM=quarn", "FOO=baz"}));
	EXPECT_EQ(earlycon_value, "ttyS0,115200") << "console= feeds the early console too";
	EXPECT_EQ(console_loglevel_setting, 4) << "quiet";
	EXPECT_EQ(too_many_kind, nullptr);
}

TEST_F(BootOptions, WordsAfterDashesAreArgumentsEvenWithValues)
{
	// Before the dashes "x=1" would be a variable and "quiet" an option; after them both are plain
	// arguments, so the environment keeps just its two defaults.
	parse_command_line("-- x=1 quiet");
	EXPECT_EQ(vector_of(init_argv), (std::vector<std::string>{"init", "x=1", "quiet"}));
	EXPECT_EQ(vector_of(init_envp), (std::vector<std::string>{"HOME=/", "TERM=quarn"}));
}

TEST_F(BootOptions, QuotedValueIsJoinedAgain)
{
	// The quotes keep the blank inside one word and are gone from the stored value, so "two" is
	// the next word and not part of MSG.
	parse_command_line("MSG=\"a b\" two");
	EXPECT_EQ(vector_of(init_envp), (std::vector<std::string>{"HOME=/", "TERM=quarn", "MSG=a b"}));
	EXPECT_EQ(vector_of(init_argv), (std::vector<std::string>{"init", "two"}));
}

TEST_F(BootOptions, EarlyOptionsSetTheConsoleLevel)
{
	struct {
		const char *line;
		int level;
		bool malformed;
	} cases[] = {
		{"loglevel=3", 3, false},
		{"debug", 10, false},
		{"quiet", 4, false},
		{"loglevel=abc", 7, true},  // no integer: level unchanged
		{"loglevel", 7, true},      // no value at all
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		// Set again for each case: without it, "loglevel=abc" would find the 4 left by "quiet"
		// instead of 7.
		console_loglevel_setting = 7;
		fakes::clear_kernel_log();
		parse_command_line(c.line);
		EXPECT_EQ(console_loglevel_setting, c.level);
		// The octal escape takes three digits at most, so "\0014" is the byte 1 followed by the
		// character '4', the level prefix of the message.
		bool logged = fakes::kernel_log().find("\0014Malformed early option 'loglevel'\n") !=
			      std::string::npos;
		EXPECT_EQ(logged, c.malformed) << fakes::kernel_log();
	}
	// The vectors are not reset between the cases, so this one check covers the words of all five
	// lines.
	EXPECT_EQ(vector_of(init_argv), (std::vector<std::string>{"init"}))
		<< "early options never reach the first program";
}

TEST_F(BootOptions, InitAndRdinitForgetEarlierArguments)
{
	// "init=" empties the argument slots after slot 0, so "a" and "b" vanish while "c", parsed
	// later, is stored.
	parse_command_line("a b init=/bin/x c");
	EXPECT_STREQ(init_path, "/bin/x");
	EXPECT_EQ(vector_of(init_argv), (std::vector<std::string>{"init", "c"}));

	boot_test::reset_init_state();
	parse_command_line("a rdinit=/sbin/first b");
	EXPECT_STREQ(rdinit_path, "/sbin/first");
	EXPECT_EQ(vector_of(init_argv), (std::vector<std::string>{"init", "b"}));
}

TEST_F(BootOptions, StartUpUnitOptions)
{
	parse_command_line("reset_devices initcall_blacklist=foo");
	EXPECT_EQ(reset_devices, 1);
	EXPECT_NE(fakes::kernel_log().find("initcall_blacklist requires CONFIG_KALLSYMS\n"),
		  std::string::npos);
	EXPECT_EQ(vector_of(init_envp),
		  (std::vector<std::string>{"HOME=/", "TERM=quarn", "initcall_blacklist=foo"}))
		<< "the blacklist word is not consumed";
}

TEST_F(BootOptions, ThirtyThirdPlainWordStopsTheBoot)
{
	std::string line;
	// Slot 0 holds "init", so w1 goes to slot 1 and w32 to slot 32, which gives 33 entries.
	for (int i = 1; i <= 32; i++)
		line += "w" + std::to_string(i) + " ";
	parse_command_line(line);
	EXPECT_EQ(too_many_kind, nullptr) << "32 words fill slots 1 to 32";
	EXPECT_EQ(vector_of(init_argv).size(), 33u);
	EXPECT_EQ(boot_test::panic_of(boot_check_init_vars), "no panic");

	boot_test::reset_init_state();
	// "extra" is the 33rd word. The parser just records it, and the panic comes later from
	// boot_check_init_vars; "later" does not overwrite the recorded word.
	parse_command_line(line + "extra later");
	ASSERT_STREQ(too_many_kind, "init");
	EXPECT_STREQ(too_many_param, "extra");
	EXPECT_EQ(boot_test::panic_of(boot_check_init_vars),
		  "Kernel panic - not syncing: Too many boot init vars at `extra'");
}

TEST_F(BootOptions, ThirtySecondNewVariableOverflowsTheEnvironment)
{
	std::string line;
	// HOME and TERM take slots 0 and 1, so V1 lands in slot 2 and V31 in slot 32.
	for (int i = 1; i <= 31; i++)
		line += "V" + std::to_string(i) + "=x ";
	parse_command_line(line);
	EXPECT_EQ(too_many_kind, nullptr) << "31 variables fill slots 2 to 32";
	// There is no reset before this second parse, so it works on the full vector: V5 is found in
	// slot 6, before the walk gets to the last slot.
	parse_command_line("V5=y");
	EXPECT_EQ(too_many_kind, nullptr) << "a replacement before slot 32 is fine";
	parse_command_line("V31=y");
	EXPECT_STREQ(too_many_kind, "env") << "the walk that reaches slot 32 trips the limit";

	boot_test::reset_init_state();
	parse_command_line(line + "NEW=1");
	EXPECT_STREQ(too_many_kind, "env");
	EXPECT_STREQ(too_many_param, "NEW=1");
}

TEST_F(BootOptions, TooManyArgumentsAfterDashesAreNotStored)
{
	// Each word brings its own leading blank, so the line reads "-- a1 a2" and so on up to a33,
	// one more than slots 1 to 32 can take.
	std::string line = "--";
	for (int i = 1; i <= 33; i++)
		line += " a" + std::to_string(i);
	parse_command_line(line);
	EXPECT_STREQ(too_many_kind, "init");
	EXPECT_STREQ(too_many_param, "a33");
	EXPECT_EQ(vector_of(init_argv).size(), 33u) << "slot 33 stays empty";
}

// User-mode helpers and module requests: the disabled state, the
// modprobe argument vector and environment, the exit status reaching the
// waiter, a failed exec's error, the name limit and the capability limits.
#include "../kernel_errno.h"

#include "fake_wq_env.h"
#include "fakes.h"
#include "kmod.h"
#include "sysctl.h"
#include "workqueue_internal.h"

using namespace quarn;

namespace {

// Queues, khelper and the disable level are shared by the whole process and outlive each test;
// SetUp resets just the exec record, the exec result and the modprobe path.
class Helpers : public ::testing::Test {
protected:
	static void SetUpTestSuite() { fake_wq_env::start_workqueues(); }
	void SetUp() override
	{
		fake_wq_env::execs().clear();
		fake_wq_env::set_exec_result(0, 0);
		strcpy(modprobe_program_path, "/sbin/modprobe");
	}
};

}  // namespace

// Has to run before the tests below that create khelper and leave helpers enabled, since the first
// two -EBUSY checks need neither to have happened.
TEST_F(Helpers, DisabledUntilTheInitThreadEnablesThem)
{
	char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
	EXPECT_EQ(-EBUSY, call_usermodehelper("/bin/true", argv, nullptr, UMH_WAIT_EXEC)) << "no khelper yet";
	usermodehelper_create_workqueue();
	ASSERT_NE(nullptr, fake_wq_env::find_thread("khelper")) << "its rescuer";
	EXPECT_EQ(-EBUSY, call_usermodehelper("/bin/true", argv, nullptr, UMH_WAIT_EXEC)) << "still disabled";
	EXPECT_EQ(-EAGAIN, usermodehelper_read_trylock());
	usermodehelper_set_disable_level(UMH_ENABLED);
	// A return of 0 holds the read side, so the unlock must follow; the -EAGAIN above is not
	// paired with one.
	EXPECT_EQ(0, usermodehelper_read_trylock());
	usermodehelper_read_unlock();

	EXPECT_EQ(0, call_usermodehelper("/bin/true", argv, nullptr, UMH_WAIT_EXEC));
	ASSERT_EQ(1u, fake_wq_env::execs().size());
	EXPECT_EQ("/bin/true", fake_wq_env::execs()[0].path);
	EXPECT_EQ(-EINVAL, call_usermodehelper(nullptr, argv, nullptr, UMH_WAIT_EXEC)) << "no path";

	EXPECT_EQ(-EINVAL, usermodehelper_disable_and_drain(UMH_ENABLED));
	EXPECT_EQ(0, usermodehelper_disable_and_drain(UMH_DISABLED)) << "nothing running";
	EXPECT_EQ(-EBUSY, call_usermodehelper("/bin/true", argv, nullptr, UMH_WAIT_EXEC));
	usermodehelper_set_disable_level(UMH_ENABLED);
}

TEST_F(Helpers, ModuleRequestRunsModprobeAndReportsItsStatus)
{
	usermodehelper_create_workqueue();
	usermodehelper_set_disable_level(UMH_ENABLED);
	// A wait status keeps the exit code in its second byte, so 256 stands for exit code 1 (1 <<
	// 8).
	fake_wq_env::set_exec_result(0, 256);
	EXPECT_EQ(256, request_module("net-pf-%d", 17)) << "the exit status reaches the waiter";
	ASSERT_EQ(1u, fake_wq_env::execs().size());
	// A reference into the vector: the next request may move its elements, so run is not to be
	// used past the checks right below.
	auto &run = fake_wq_env::execs()[0];
	EXPECT_EQ("/sbin/modprobe", run.path);
	EXPECT_EQ((std::vector<std::string>{"/sbin/modprobe", "-q", "--", "net-pf-17"}), run.argv);
	EXPECT_EQ((std::vector<std::string>{"HOME=/", "TERM=quarn", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"}),
		  run.envp);

	// A program that does not exist: the exec's error, since the child
	// exits with status 0.
	fake_wq_env::set_exec_result(-ENOENT, 0);
	EXPECT_EQ(-ENOENT, request_module("missing"));
	fake_wq_env::set_exec_result(0, 0);
	EXPECT_EQ(0, request_module_nowait("fs-%s", "tmpfs")) << "waits only for the start";
	EXPECT_EQ("fs-tmpfs", fake_wq_env::execs().back().argv[3]);

	std::string name(60, 'm');
	// Counted before the refused requests, so that the last check covers both the long name and
	// the cleared path.
	size_t before = fake_wq_env::execs().size();
	EXPECT_EQ(-ENAMETOOLONG, request_module("%s", name.c_str()));
	modprobe_program_path[0] = '\0';
	EXPECT_EQ(0, request_module("anything")) << "switched off";
	EXPECT_EQ(before, fake_wq_env::execs().size()) << "nothing ran";
}

TEST_F(Helpers, CapabilityLimitsCanOnlyShrink)
{
	sysctl_table_entry entry = {"bset", reinterpret_cast<void *>(1), 8, 0600, nullptr, usermodehelper_cap_sysctl,
				    nullptr, nullptr, nullptr};
	sysctl_table_entry *bset = &entry;
	auto write = [&](const char *text) {
		size_t len = strlen(text);
		loff_t pos = 0;
		return usermodehelper_cap_sysctl(bset, 1, user_ptr<void>(reinterpret_cast<uintptr_t>(text)), &len, &pos);
	};
	auto read = [&] {
		// len goes in as 63, which keeps a final zero in buf, and comes back as the length of the
		// text.
		char buf[64] = {};
		size_t len = sizeof(buf) - 1;
		loff_t pos = 0;
		usermodehelper_cap_sysctl(bset, 0, user_ptr<void>(reinterpret_cast<uintptr_t>(buf)), &len, &pos);
		return std::string(buf, len);
	};
	EXPECT_EQ("4294967295\t63\n", read());
	EXPECT_EQ(0, write("0 0"));
	EXPECT_EQ("0\t0\n", read());
	// A bit must be in the old limit to survive a write, so 0 combined with 4294967295 stays 0.
	// The limits remain 0 for the rest of the process.
	EXPECT_EQ(0, write("4294967295 63"));
	EXPECT_EQ("0\t0\n", read()) << "writing all ones does not restore them";
}

namespace quarn {
extern int max_threads;
}

TEST_F(Helpers, KilledWaiterLeavesTheRequestToTheHelper)
{
	usermodehelper_create_workqueue();
	usermodehelper_set_disable_level(UMH_ENABLED);
	// Static so that the cleanup, a plain function pointer, can reach it without a capture; zeroed
	// on each run.
	static int cleanups;
	cleanups = 0;
	static char path[] = "/bin/slow";
	static char *argv[] = {path, nullptr};
	usermodehelper_request *info = call_usermodehelper_setup(
		path, argv, nullptr, GFP_KERNEL, nullptr, [](usermodehelper_request *) { cleanups++; }, nullptr);
	fake_wq_env::set_killed(true);
	// The test must not touch info after this: the helper side owns the request and cleans it up
	// during settle.
	EXPECT_EQ(-ERESTARTSYS, call_usermodehelper_exec(info, UMH_WAIT_PROC | UMH_KILLABLE)) << "returns at once";
	fake_wq_env::set_killed(false);
	EXPECT_EQ(0, cleanups) << "the helper side still has it";
	fake_wq_env::settle();
	EXPECT_EQ(1u, fake_wq_env::execs().size()) << "the program ran all the same";
	EXPECT_EQ(1, cleanups) << "and the helper side freed the request";
}

TEST_F(Helpers, RunawayModuleRequestsAreRefused)
{
	usermodehelper_create_workqueue();
	usermodehelper_set_disable_level(UMH_ENABLED);
	fakes::clear_kernel_log();
	max_threads = 1;  // no request may run: half the limit is 0
	// Seven refusals against five messages show that the log is limited while the refusal is not.
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(-ENOMEM, request_module("loop"));
	max_threads = 1000;
	std::string log = fakes::kernel_log();
	size_t messages = 0;
	// The at++ steps past the start of each match; otherwise find would return the same one
	// forever.
	for (size_t at = 0; (at = log.find("request_module: runaway loop modprobe loop\n", at)) != std::string::npos; at++)
		messages++;
	EXPECT_EQ(5u, messages) << "at most five messages";
	EXPECT_EQ(0, request_module("loop")) << "within the limit again";
}

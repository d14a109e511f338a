// The /sys/kernel attribute routines.
#include "../kernel_errno.h"

#include "errno.h"
#include "ksysfs.h"
#include "rcupdate.h"

using namespace quarn;

namespace quarn {

// The test defines these variables itself with known starting values, so that the text of the show
// routines can be compared exactly.
u64 uevent_seqnum = 42;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
int file_caps_enabled = 1;
int rcu_expedited;

}  // namespace quarn

namespace {

std::string shown(long (*show)(char *))
{
	char page[4096];
	long n = show(page);
	// The string takes its length from n, not from a terminator, and a negative n becomes "error".
	return n < 0 ? "error" : std::string(page, n);
}

TEST(KsysfsTest, ShowsAndStores)
{
	EXPECT_EQ(shown(uevent_seqnum_show), "42\n");
	EXPECT_EQ(shown(uevent_helper_show), "/sbin/hotplug\n");
	EXPECT_EQ(shown(fscaps_show), "1\n");

	std::string path(256, 'p');
	EXPECT_EQ(uevent_helper_store(path.data(), path.size()), -ENOENT) << "256 bytes are too many";
	EXPECT_STREQ(uevent_helper, "/sbin/hotplug");
	EXPECT_EQ(uevent_helper_store("/bin/mdev\n", 10), 10);
	EXPECT_STREQ(uevent_helper, "/bin/mdev") << "without its newline";
	EXPECT_EQ(uevent_helper_store("", 0), 0);
	EXPECT_STREQ(uevent_helper, "");

	// Both the 0x prefix and the trailing newline are accepted; the refused "yes" further down
	// must leave this 1 in place.
	EXPECT_EQ(rcu_expedited_store("0x1\n", 4), 4);
	EXPECT_EQ(shown(rcu_expedited_show), "1\n");
	EXPECT_EQ(rcu_expedited_store("yes", 3), -EINVAL);
	EXPECT_EQ(rcu_expedited, 1);
}

}  // namespace

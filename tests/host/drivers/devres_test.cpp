// Managed device resources: what a release gives back, and in which order.
#include "kernel_errno.h"

#include "device.h"

namespace {

using namespace quarn;

// Releases are recorded by the value the payload holds.
std::vector<int> released;

// Expects an int payload, as add() allocates it.
void record_release(device *, void *res) { released.push_back(*static_cast<int *>(res)); }

// Nonzero means a match, unlike a strcmp-style comparison.
int match_value(device *, void *res, void *data) { return *static_cast<int *>(res) == *static_cast<int *>(data); }

struct DevresTest : ::testing::Test {
	device dev = {};
	void SetUp() override
	{
		// The zeroed device has null list links, so the head must be initialised before the first
		// devres_add. The released vector is global and would otherwise carry values over from the
		// test before.
		INIT_LIST_HEAD(&dev.devres_head);
		released.clear();
	}
	// Frees whatever a test left on the device, so a test may stop with resources still attached.
	void TearDown() override { device_release_all_resources(&dev); }
	// Attaches a payload whose value identifies it in the released vector. The device owns the
	// memory from devres_add on, so callers must not free the returned pointer.
	void *add(int value)
	{
		int *res = static_cast<int *>(devres_alloc(record_release, sizeof(int), GFP_KERNEL));
		*res = value;
		devres_add(&dev, res);
		return res;
	}
};

TEST_F(DevresTest, ReleasesNewestFirst)
{
	add(1);
	add(2);
	add(3);
	// The result counts the resources released, and the vector shows the last one added going
	// first.
	EXPECT_EQ(3, device_release_all_resources(&dev));
	EXPECT_EQ((std::vector<int>{3, 2, 1}), released);
	EXPECT_TRUE(list_empty(&dev.devres_head));
}

TEST_F(DevresTest, AClosedGroupReleasesOnlyWhatWasAddedInIt)
{
	// With a null id, the returned pointer is what names the group in the later calls.
	void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add(1);  // X
	devres_close_group(&dev, g);
	add(2);  // Y
	// The closing marker ends the group between 1 and 2, so only 1 goes, although 2 is newer.
	EXPECT_EQ(1, devres_release_group(&dev, g));
	EXPECT_EQ((std::vector<int>{1}), released);
	released.clear();
	device_release_all_resources(&dev);
	EXPECT_EQ((std::vector<int>{2}), released) << "Y stays with the device";
}

TEST_F(DevresTest, AnOpenGroupReleasesEverythingAfterItsMarkerWithNestedGroups)
{
	add(0);
	void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add(1);
	void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add(2);
	devres_close_group(&dev, inner);
	add(3);
	// The outer group was never closed, so it reaches to the end of the list: 3, 2 and 1 go,
	// including the 2 inside the closed inner group. 0 was added before the marker and stays.
	// Markers are not counted in the result.
	EXPECT_EQ(3, devres_release_group(&dev, outer));
	EXPECT_EQ((std::vector<int>{3, 2, 1}), released);
	released.clear();
	EXPECT_EQ(1, device_release_all_resources(&dev)) << "the markers of both groups went too";
	EXPECT_EQ((std::vector<int>{0}), released);
}

TEST_F(DevresTest, RemovingAGroupKeepsItsResources)
{
	void *g = devres_open_group(&dev, reinterpret_cast<void *>(0x1234), GFP_KERNEL);
	EXPECT_EQ(reinterpret_cast<void *>(0x1234), g) << "the caller's id is the group's";
	add(1);
	devres_close_group(&dev, g);
	// Takes away the grouping only; 1 stays on the device and is released with it below.
	devres_remove_group(&dev, g);
	EXPECT_EQ(0, devres_release_group(&dev, g)) << "no such group any more";
	EXPECT_EQ(1, device_release_all_resources(&dev));
	EXPECT_EQ((std::vector<int>{1}), released);
}

TEST_F(DevresTest, LookupsFindTheNewestMatch)
{
	add(5);
	add(6);
	int five = 5, seven = 7;
	// Without a match function, any resource with this release function will do, so the newest, 6,
	// is found.
	EXPECT_EQ(6, *static_cast<int *>(devres_find(&dev, record_release, nullptr, nullptr))) << "newest first";
	EXPECT_EQ(5, *static_cast<int *>(devres_find(&dev, record_release, match_value, &five)));
	EXPECT_EQ(nullptr, devres_find(&dev, record_release, match_value, &seven));

	// devres_get with an existing match frees the new payload.
	int *fresh = static_cast<int *>(devres_alloc(record_release, sizeof(int), GFP_KERNEL));
	*fresh = 5;
	void *got = devres_get(&dev, fresh, match_value, &five);
	// Only the pointer values are compared: fresh has been freed by now and must not be read.
	EXPECT_NE(static_cast<void *>(fresh), got);
	EXPECT_EQ(5, *static_cast<int *>(got));

	// Destroying one that is on no list changes nothing.
	EXPECT_EQ(-ENOENT, devres_destroy(&dev, record_release, match_value, &seven));
	// The resource leaves the list as it is released, which is why the same call further down
	// finds nothing. 6 is left for TearDown.
	EXPECT_EQ(0, devres_release(&dev, record_release, match_value, &five));
	EXPECT_EQ((std::vector<int>{5}), released) << "release calls the release function";
	EXPECT_EQ(-ENOENT, devres_release(&dev, record_release, match_value, &five));
}

int action_calls;
// The pointer carries a small number, and the sum tells which actions ran: 1 and 10 would give 11,
// the first alone gives 1.
void count_action(void *data) { action_calls += static_cast<int>(reinterpret_cast<uintptr_t>(data)); }

TEST_F(DevresTest, ManagedMemoryAndActions)
{
	action_calls = 0;
	char *s = devm_kstrdup(&dev, "korina", GFP_KERNEL);
	EXPECT_STREQ("korina", s);
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(s) % 8) << "payloads are 8-aligned";
	char *f = devm_kasprintf(&dev, GFP_KERNEL, "%s.%d", "serial", 12);
	EXPECT_STREQ("serial.12", f);
	EXPECT_EQ(nullptr, devm_kstrdup(&dev, nullptr, GFP_KERNEL));
	devm_kfree(&dev, s);
	EXPECT_EQ(0, devm_add_action(&dev, count_action, reinterpret_cast<void *>(1)));
	EXPECT_EQ(0, devm_add_action(&dev, count_action, reinterpret_cast<void *>(10)));
	// Both actions share the function, so the data has to match too for the right one to be
	// removed.
	devm_remove_action(&dev, count_action, reinterpret_cast<void *>(10));
	EXPECT_EQ(2, device_release_all_resources(&dev)) << "the string and one action";
	EXPECT_EQ(1, action_calls) << "a removed action does not run";
}

TEST(Devres, ADeviceWhoseListWasNeverSetUp)
{
	// No fixture here: the zeroed list head stays uninitialised, and the release has to report
	// that instead of walking null links.
	device dev = {};
	EXPECT_EQ(-ENODEV, device_release_all_resources(&dev));
}

}  // namespace

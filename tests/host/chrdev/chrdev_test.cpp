// The character-device registry and the device-number map behind it.
#include "../fs/host_first.h"

#include <gtest/gtest.h>

#include <string>

#include "cdev.h"
#include "devt_map.h"
#include "errno.h"
#include "fake_chrdev_env.h"
#include "mutex.h"
#include "vfs.h"

namespace {

using namespace quarn;

// The registry's one map, made once for the whole binary.
struct RegistryEnvironment : ::testing::Environment {
	void SetUp() override { chrdev_map_init(); }
};
const auto *registry_environment = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

std::string proc_devices_slot(int index)
{
	std::string text;
	chrdev_print_major_line(reinterpret_cast<seq_file *>(&text), index);
	return text;
}

TEST(ChrdevRanges, AClaimAcrossMajorsIsSplitAndRolledBackOnFailure)
{
	// 10:0 for 2^20 + 5 numbers: all of major 10 and 11:0-4.
	ASSERT_EQ(0, register_chrdev_region(MKDEV(10, 0), (1u << 20) + 5, "big"));
	EXPECT_EQ(" 10 big\n", proc_devices_slot(10));
	EXPECT_EQ(" 11 big\n", proc_devices_slot(11));
	unregister_chrdev_region(MKDEV(10, 0), (1u << 20) + 5);
	EXPECT_EQ("", proc_devices_slot(10));
	EXPECT_EQ("", proc_devices_slot(11));

	// The second piece collides (it encloses a claimed number): the first
	// is given back.
	ASSERT_EQ(0, register_chrdev_region(MKDEV(11, 2), 1, "blocker"));
	EXPECT_EQ(-EBUSY, register_chrdev_region(MKDEV(10, 0), (1u << 20) + 5, "big"));
	EXPECT_EQ("", proc_devices_slot(10));
	EXPECT_EQ(0, register_chrdev_region(MKDEV(10, 0), 1, "again"));
	unregister_chrdev_region(MKDEV(10, 0), 1);
	unregister_chrdev_region(MKDEV(11, 2), 1);
}

TEST(ChrdevRanges, OverlapsAreRefusedAndRangesListedByFirstMinor)
{
	ASSERT_EQ(0, register_chrdev_region(MKDEV(20, 0), 10, "low"));
	struct {
		unsigned int first, count;
		int expected;
		const char *what;
	} cases[] = {
		{5, 5, -EBUSY, "inside the claimed minors"},
		{9, 2, -EBUSY, "starting at the last claimed minor"},
		{0, 1, -EBUSY, "the first claimed minor"},
		{0, 20, -EBUSY, "enclosing the claimed minors"},
		{10, 10, 0, "right after the claimed minors"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, register_chrdev_region(MKDEV(20, c.first), c.count, "high")) << c.what;
	EXPECT_EQ(" 20 low\n 20 high\n", proc_devices_slot(20));
	unregister_chrdev_region(MKDEV(20, 10), 10);
	unregister_chrdev_region(MKDEV(20, 0), 10);
	EXPECT_EQ("", proc_devices_slot(20));
}

TEST(ChrdevRanges, DynamicMajorsCountDownPastUsedChains)
{
	u32 first = 0;
	ASSERT_EQ(0, alloc_chrdev_region(&first, 3, 2, "dyn-a"));
	EXPECT_EQ(MKDEV(254, 3), first);
	// Major 509 lives in chain 254 too; 254 is taken, so is 253 next.
	u32 second = 0;
	ASSERT_EQ(0, alloc_chrdev_region(&second, 0, 1, "dyn-b"));
	EXPECT_EQ(MKDEV(253, 0), second);
	unregister_chrdev_region(first, 2);
	unregister_chrdev_region(second, 1);

	ASSERT_EQ(0, register_chrdev_region(MKDEV(509, 0), 1, "high"));
	u32 third = 0;
	ASSERT_EQ(0, alloc_chrdev_region(&third, 0, 1, "dyn-c"));
	EXPECT_EQ(MKDEV(253, 0), third) << "chain 254 holds major 509";
	unregister_chrdev_region(third, 1);
	unregister_chrdev_region(MKDEV(509, 0), 1);
}

TEST(ChrdevRanges, ProcDevicesGroupsMajorsByChain)
{
	ASSERT_EQ(0, register_chrdev_region(MKDEV(256, 0), 1, "b"));
	ASSERT_EQ(0, register_chrdev_region(MKDEV(1, 0), 1, "a"));
	EXPECT_EQ("  1 a\n256 b\n", proc_devices_slot(1));
	EXPECT_EQ("", proc_devices_slot(255)) << "slots end at 254";
	unregister_chrdev_region(MKDEV(1, 0), 1);
	unregister_chrdev_region(MKDEV(256, 0), 1);
}

// ---- The device-number map on its own -------------------------------------------------

struct probe_log {
	int base_calls = 0;
	std::vector<int> calls;  // tags of the ranges whose get ran
};

probe_log *current_log;
kobject objects[4];
devt_map *current_map;
mutex map_lock;

kobject *tagged_get(quarn::dev_t, int *, void *data)
{
	int tag = static_cast<int>(reinterpret_cast<uintptr_t>(data));
	current_log->calls.push_back(tag);
	return tag < 0 ? nullptr : &objects[tag];
}

kobject *base_probe(quarn::dev_t, int *, void *)
{
	current_log->base_calls++;
	return nullptr;
}

int refusing_lock(quarn::dev_t, void *) { return -1; }

void *tag(int t) { return reinterpret_cast<void *>(static_cast<intptr_t>(t)); }

struct DevtMap : ::testing::Test {
	probe_log log;
	void SetUp() override
	{
		mutex_init(&map_lock);
		current_log = &log;
		current_map = devt_map_create(base_probe, &map_lock);
		ASSERT_NE(nullptr, current_map);
	}
	kobject *lookup(quarn::dev_t dev)
	{
		int index = -1;
		return devt_map_lookup(current_map, dev, &index);
	}
};

TEST_F(DevtMap, TheNarrowestRangeIsTriedAloneWhenItsProbeFindsNothing)
{
	ASSERT_EQ(0, devt_map_add_range(current_map, MKDEV(8, 0), 256, nullptr, tagged_get, nullptr, tag(1)));
	ASSERT_EQ(0, devt_map_add_range(current_map, MKDEV(8, 0), 16, nullptr, tagged_get, nullptr, tag(-1)));
	EXPECT_EQ(nullptr, lookup(MKDEV(8, 3)));
	EXPECT_EQ(std::vector<int>{-1}, log.calls) << "the range-256 record is not tried";
	EXPECT_EQ(0, log.base_calls);
	log.calls.clear();
	EXPECT_EQ(&objects[1], lookup(MKDEV(8, 20))) << "beyond the narrow range";
}

TEST_F(DevtMap, AnUncoveredNumberGoesToTheBaseProbeAndARegistrationItMadeIsFound)
{
	EXPECT_EQ(nullptr, lookup(MKDEV(30, 1)));
	EXPECT_EQ(1, log.base_calls);
	// A base probe that "loads the driver": the retry finds the new range.
	auto loading_probe = [](quarn::dev_t dev, int *, void *) -> kobject * {
		current_log->base_calls++;
		devt_map_add_range(current_map, dev, 1, nullptr, tagged_get, nullptr, tag(2));
		return nullptr;
	};
	devt_map *loading = devt_map_create(loading_probe, &map_lock);
	devt_map *plain = current_map;
	current_map = loading;
	int index = -1;
	EXPECT_EQ(&objects[2], devt_map_lookup(loading, MKDEV(31, 4), &index));
	EXPECT_EQ(0, index);
	current_map = plain;
}

TEST_F(DevtMap, MajorsSharingAChainAreToldApartByCoverage)
{
	ASSERT_EQ(0, devt_map_add_range(current_map, MKDEV(1, 0), 256, nullptr, tagged_get, nullptr, tag(0)));
	EXPECT_EQ(nullptr, lookup(MKDEV(256, 0)));
	EXPECT_TRUE(log.calls.empty()) << "major 1's record skipped";
	EXPECT_EQ(1, log.base_calls);
	EXPECT_EQ(&objects[0], lookup(MKDEV(1, 255)));
}

TEST_F(DevtMap, ARangeOverMoreThan255MajorsCoversItsFirst255)
{
	quarn::dev_t first = MKDEV(2, 0);
	unsigned long count = 300ul << MINORBITS;
	ASSERT_EQ(0, devt_map_add_range(current_map, first, count, nullptr, tagged_get, nullptr, tag(3)));
	// 255 records fill every chain; each covers the whole range.
	EXPECT_EQ(&objects[3], lookup(MKDEV(256, 9)));
	EXPECT_EQ(&objects[3], lookup(MKDEV(301, 0))) << "the last major, through a shared chain";
	EXPECT_EQ(nullptr, lookup(MKDEV(302, 0))) << "past the range";
	devt_map_remove_range(current_map, first, count);
	log.calls.clear();
	EXPECT_EQ(nullptr, lookup(MKDEV(2, 0)));
	EXPECT_TRUE(log.calls.empty());
}

TEST_F(DevtMap, ARefusingLockFallsThroughToTheWiderRange)
{
	ASSERT_EQ(0, devt_map_add_range(current_map, MKDEV(9, 0), 256, nullptr, tagged_get, nullptr, tag(1)));
	ASSERT_EQ(0, devt_map_add_range(current_map, MKDEV(9, 0), 4, nullptr, tagged_get, refusing_lock, tag(0)));
	EXPECT_EQ(&objects[1], lookup(MKDEV(9, 2)));
	EXPECT_EQ(std::vector<int>{1}, log.calls);
}

TEST_F(DevtMap, DeviceZeroBelongsToNobody)
{
	EXPECT_EQ(nullptr, lookup(0));
	EXPECT_EQ(0, log.base_calls);
}

// ---- Opening character-device nodes -----------------------------------------------

int opens;
int driver_open(inode_cache *, filp *) { return ++opens, 0; }
const file_ops driver_ops = {.open = driver_open};

struct ChrdevOpen : ::testing::Test {
	inode_cache inode = {};
	filp file = {};
	void SetUp() override
	{
		INIT_LIST_HEAD(&inode.devices);
		inode.mode = S_IFCHR | 0600;
		file.ops = &chrdev_default_ops;
		fake_chrdev::requests.clear();
		fake_chrdev::request_answer = -ENOENT;
		fake_chrdev::on_request = nullptr;
		opens = 0;
	}
};

TEST_F(ChrdevOpen, ANumberWithoutADriverAsksForItsModuleAndFails)
{
	inode.rdev = MKDEV(200, 7);
	EXPECT_EQ(-ENXIO, chrdev_file_open(&inode, &file));
	EXPECT_EQ(std::vector<std::string>{"char-major-200-7"}, fake_chrdev::requests);
	fake_chrdev::requests.clear();
	fake_chrdev::request_answer = 1;
	EXPECT_EQ(-ENXIO, chrdev_file_open(&inode, &file));
	EXPECT_EQ((std::vector<std::string>{"char-major-200-7", "char-major-200"}), fake_chrdev::requests)
		<< "the major alone only after a positive answer";
	EXPECT_EQ(nullptr, inode.device_or_pipe);
}

TEST_F(ChrdevOpen, AModuleThatRegistersOnRequestIsOpened)
{
	int major = 0;
	fake_chrdev::on_request = [&major](const std::string &) {
		major = __register_chrdev(0, 0, 1, "late", &driver_ops);
	};
	inode.rdev = MKDEV(254, 0);
	EXPECT_EQ(0, chrdev_file_open(&inode, &file));
	EXPECT_EQ(254, major);
	EXPECT_EQ(&driver_ops, file.ops);
	EXPECT_EQ(1, opens);
	cdev_release_ref(static_cast<cdev *>(inode.device_or_pipe));
	__unregister_chrdev(254, 0, 1, "late");
	chrdev_unbind_inode(&inode);
}

TEST_F(ChrdevOpen, TwoOpensBindTheInodeOnce)
{
	int major = __register_chrdev(0, 0, 4, "dyn", &driver_ops);
	ASSERT_GT(major, 0);
	inode.rdev = MKDEV(static_cast<unsigned int>(major), 2);
	filp second = {};
	second.ops = &chrdev_default_ops;
	ASSERT_EQ(0, chrdev_file_open(&inode, &file));
	ASSERT_EQ(0, chrdev_file_open(&inode, &second));
	auto *cd = static_cast<cdev *>(inode.device_or_pipe);
	ASSERT_NE(nullptr, cd);
	EXPECT_EQ(&inode.devices, cd->inodes.next);
	EXPECT_EQ(&cd->inodes, inode.devices.next) << "one binding";
	EXPECT_EQ(2, opens);
	EXPECT_TRUE(fake_chrdev::requests.empty());
	cdev_release_ref(cd);
	cdev_release_ref(cd);
	// The registration goes; the last reference unbinds the inode.
	__unregister_chrdev(static_cast<unsigned int>(major), 0, 4, "dyn");
	EXPECT_EQ(nullptr, inode.device_or_pipe);
}

}  // namespace

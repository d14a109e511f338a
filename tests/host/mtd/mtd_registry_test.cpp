// The MTD registry: numbers, the computed geometry, the unlock at
// registration, users, removal while in use, lookups, the class device's
// attributes, /proc/mtd and the registration of a driver's device.
#include "mtd_fixture.h"

#include "err.h"

namespace mtdtest {
namespace {

using Registry = MtdTest;

// A number belongs to a device only while its slot holds that device. Shifts and masks exist just
// for power-of-two sizes: 0x20000 is 2 to the 17th, giving shift 17 and mask 0x1FFFF, and 2048
// gives shift 11. The sizes 0x30000 and 3 get 0, which tells code to divide instead.
TEST_F(Registry, NumbersAreLowestFreeAndShiftsFollowTheSizes)
{
	counting_master &a = counting("a", 0x100000, 0x20000, 2048);
	counting_master &b = counting("b", 0x90000, 0x30000, 3);
	counting_master &c = counting("c", 0x100000, 0x20000);
	ASSERT_EQ(mtd_registry_add(&a.mtd), 0);
	ASSERT_EQ(mtd_registry_add(&b.mtd), 0);
	EXPECT_EQ(a.mtd.number, 0);
	EXPECT_EQ(b.mtd.number, 1);
	EXPECT_EQ(a.mtd.erase_shift, 17u);
	EXPECT_EQ(a.mtd.erase_mask, 0x1FFFFu);
	EXPECT_EQ(a.mtd.write_shift, 11u);
	EXPECT_EQ(b.mtd.erase_shift, 0u);
	EXPECT_EQ(b.mtd.erase_mask, 0u);
	EXPECT_EQ(b.mtd.write_mask, 0u);
	EXPECT_TRUE(fake_mtd::has_device("mtd0"));
	EXPECT_TRUE(fake_mtd::has_device("mtd0ro"));
	// The major number 90 sits above bit 20. Each device takes two minors, twice its number for
	// the plain node and one more for the read-only twin, so mtd1 has 2 and 3.
	EXPECT_EQ(fake_mtd::devices()["mtd1"].devt, (90u << 20) | 2);
	EXPECT_EQ(fake_mtd::devices()["mtd1ro"].devt, (90u << 20) | 3);

	ASSERT_EQ(mtd_registry_remove(&a.mtd), 0);
	EXPECT_FALSE(fake_mtd::has_device("mtd0"));
	EXPECT_FALSE(fake_mtd::has_device("mtd0ro")) << "released with its twin";
	ASSERT_EQ(mtd_registry_add(&c.mtd), 0);
	EXPECT_EQ(c.mtd.number, 0) << "the freed number is handed out again";
	// Its number field may still match a slot, but c is in it now. Removing by number alone would
	// take out the wrong device.
	EXPECT_EQ(mtd_registry_remove(&a.mtd), -ENODEV) << "no longer the holder of its number";
}

TEST_F(Registry, ThresholdDefaultsToTheStrength)
{
	counting_master &a = counting("a", 0x100000, 0x20000);
	counting_master &b = counting("b", 0x100000, 0x20000);
	a.mtd.ecc_strength = 4;
	b.mtd.ecc_strength = 4;
	// A threshold set by the driver is kept. Only 0 is replaced by the strength.
	b.mtd.bitflip_threshold = 2;
	mtd_registry_add(&a.mtd);
	mtd_registry_add(&b.mtd);
	EXPECT_EQ(a.mtd.bitflip_threshold, 4u);
	EXPECT_EQ(b.mtd.bitflip_threshold, 2u);
}

TEST_F(Registry, PowerUpLockedWritableDevicesAreUnlocked)
{
	counting_master &locked = counting("locked", 0x100000, 0x20000);
	counting_master &readonly = counting("readonly", 0x100000, 0x20000);
	counting_master &failing = counting("failing", 0x100000, 0x20000);
	// All three are flagged as locked at power-up and have an unlock method, so the writable flag
	// alone decides whether it is called.
	for (counting_master *m : {&locked, &readonly, &failing}) {
		m->mtd.unlock = counting_unlock;
		m->mtd.flags |= MTD_POWERUP_LOCKED;
	}
	readonly.mtd.flags &= ~MTD_WRITABLE;
	failing.mtd.name = "stuck";
	failing.unlock_result = -EIO;
	mtd_registry_add(&locked.mtd);
	mtd_registry_add(&readonly.mtd);
	mtd_registry_add(&failing.mtd);
	EXPECT_EQ(locked.unlock_calls, 1);
	EXPECT_EQ(readonly.unlock_calls, 0);
	EXPECT_TRUE(log_has("\0014stuck: unlock failed, writes may not work\n"));
	EXPECT_TRUE(fake_mtd::has_device("mtd2")) << "registered anyway";
}

// Shared by the four callbacks, which get only the device and no context of their own. It outlives
// a test, so the test clears it first.
std::vector<std::string> user_events;
void user_a_add(mtd_device *mtd) { user_events.push_back(std::string("a+") + mtd->name); }
void user_a_remove(mtd_device *mtd) { user_events.push_back(std::string("a-") + mtd->name); }
void user_b_add(mtd_device *mtd) { user_events.push_back(std::string("b+") + mtd->name); }
void user_b_remove(mtd_device *mtd) { user_events.push_back(std::string("b-") + mtd->name); }

TEST_F(Registry, UsersHearNewestFirstAndRemovalInUseIsRefused)
{
	user_events.clear();
	counting_master &old_dev = counting("old", 0x100000, 0x20000);
	counting_master &new_dev = counting("new", 0x100000, 0x20000);
	mtd_registry_add(&old_dev.mtd);
	mtd_user a = {user_a_add, user_a_remove, {}}, b = {user_b_add, user_b_remove, {}};
	// A new user is told at once about devices already present, which gives the two "old" events.
	// A device added later is announced to the newest user first, hence b before a.
	register_mtd_user(&a);
	register_mtd_user(&b);
	mtd_registry_add(&new_dev.mtd);
	EXPECT_EQ(user_events, (std::vector<std::string>{"a+old", "b+old", "b+new", "a+new"}));

	user_events.clear();
	mtd_device *got = get_mtd_device(nullptr, new_dev.mtd.number);
	ASSERT_EQ(got, &new_dev.mtd);
	// The users are told of the removal before the use count stops it, so they have let go of a
	// device that stays listed. The second attempt works once the reference is returned.
	EXPECT_EQ(mtd_registry_remove(&new_dev.mtd), -EBUSY);
	EXPECT_EQ(user_events, (std::vector<std::string>{"b-new", "a-new"}));
	EXPECT_TRUE(log_has("\0015Removing MTD device #1 (new) with use count 1\n"));
	EXPECT_NE(fake_mtd::read_proc("mtd").find("\"new\""), std::string::npos) << "still listed";
	put_mtd_device(got);
	EXPECT_EQ(mtd_registry_remove(&new_dev.mtd), 0);

	// Both users are locals, so they must be off the list before the test returns.
	unregister_mtd_user(&a);
	unregister_mtd_user(&b);
}

int refusing_get(mtd_device *) { return -EPERM; }

TEST_F(Registry, LookupsByNumberAndName)
{
	counting_master &root = counting("rootfs_onboard", 0x100000, 0x20000);
	counting_master &rootfs = counting("rootfs", 0x100000, 0x20000);
	counting_master &other = counting("other", 0x100000, 0x20000);
	mtd_registry_add(&root.mtd);
	mtd_registry_add(&rootfs.mtd);

	// When a pointer and a number are both given they have to agree.
	EXPECT_EQ(PTR_ERR(get_mtd_device(&root.mtd, 1)), -ENODEV) << "number 1 holds another device";
	// Only -1 means "search by pointer". Any other number without a device is an error.
	EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, -2)), -ENODEV);
	EXPECT_EQ(PTR_ERR(get_mtd_device(&other.mtd, -1)), -ENODEV) << "not registered";
	mtd_device *m = get_mtd_device(&rootfs.mtd, -1);
	ASSERT_EQ(m, &rootfs.mtd);
	EXPECT_EQ(m->use_count, 1);
	put_mtd_device(m);

	m = get_mtd_device_nm("rootfs");
	ASSERT_EQ(m, &rootfs.mtd) << "whole names only: not rootfs_onboard";
	put_mtd_device(m);
	EXPECT_EQ(PTR_ERR(get_mtd_device_nm("root")), -ENODEV);

	// The device's own method can refuse a user. Its error is passed on, and the count must stay
	// at 0 or the device could never be removed.
	root.mtd.get_device = refusing_get;
	EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, 0)), -EPERM);
	EXPECT_EQ(root.mtd.use_count, 0) << "no reference stays";
}

TEST_F(Registry, ClassDeviceShowsSixteenAttributesInOrder)
{
	counting_master &m = counting("flash", 0x4000000, 0x4000, 512);
	m.mtd.oobsize = 16;
	// The subpage size is the write size shifted right: 512 >> 1 is 256.
	m.mtd.subpage_shift = 1;
	m.mtd.ecc_strength = 1;
	m.mtd.ecc_step_size = 256;
	// In order: corrected bits, ECC failures, bad blocks, table blocks, as the texts below show.
	m.mtd.ecc_counters = {7, 2, 3, 4};
	// A type without a name is shown as "unknown" and does not keep the device from being
	// registered.
	m.mtd.type = 9;
	mtd_registry_add(&m.mtd);
	EXPECT_EQ(fake_mtd::attribute_names("mtd0"),
		  (std::vector<std::string>{"type", "flags", "size", "erasesize", "writesize", "subpagesize", "oobsize",
					    "numeraseregions", "name", "ecc_strength", "ecc_step_size",
					    "corrected_bits", "ecc_failures", "bad_blocks", "bbt_blocks",
					    "bitflip_threshold"}));
	EXPECT_TRUE(fake_mtd::attribute_names("mtd0ro").empty());
	struct {
		const char *attr, *text;
	} shows[] = {
		{"type", "unknown\n"},	   {"flags", "0x400\n"},	{"size", "67108864\n"},
		{"erasesize", "16384\n"},  {"writesize", "512\n"},	{"subpagesize", "256\n"},
		{"oobsize", "16\n"},	   {"numeraseregions", "0\n"}, {"name", "flash\n"},
		{"ecc_strength", "1\n"},   {"ecc_step_size", "256\n"}, {"corrected_bits", "7\n"},
		{"ecc_failures", "2\n"},   {"bad_blocks", "3\n"},	{"bbt_blocks", "4\n"},
		{"bitflip_threshold", "1\n"},
	};
	for (auto &s : shows)
		EXPECT_EQ(fake_mtd::read_attribute("mtd0", s.attr), s.text) << s.attr;
	m.mtd.type = 5;
	EXPECT_EQ(fake_mtd::read_attribute("mtd0", "type"), "unknown\n");
	m.mtd.type = MTD_MLCNANDFLASH;
	EXPECT_EQ(fake_mtd::read_attribute("mtd0", "type"), "mlc-nand\n");

	// The base follows the prefix, so 0x10 stores 16 and 010 stores 8. The result is the number of
	// bytes taken, with the trailing newline included: "010\n" is 4.
	EXPECT_EQ(fake_mtd::write_attribute("mtd0", "bitflip_threshold", "0x10"), 4);
	EXPECT_EQ(m.mtd.bitflip_threshold, 16u);
	EXPECT_EQ(fake_mtd::write_attribute("mtd0", "bitflip_threshold", "010\n"), 4);
	EXPECT_EQ(m.mtd.bitflip_threshold, 8u);
	// Trailing junk refuses the whole write, and the old value stays.
	EXPECT_EQ(fake_mtd::write_attribute("mtd0", "bitflip_threshold", "12x"), -EINVAL);
	EXPECT_EQ(m.mtd.bitflip_threshold, 8u);
}

TEST_F(Registry, ProcListsDevicesInNumberOrder)
{
	EXPECT_EQ(fake_mtd::read_proc("mtd"), "dev:    size   erasesize  name\n");
	counting_master &a = counting("boot", 0x400000, 0x4000);
	counting_master &b = counting("rootfs_onboard", 0x3c00000, 0x4000);
	// Added first, so it gets number 0 and the first line, although it was created second. Sizes
	// are printed as eight hex digits.
	mtd_registry_add(&b.mtd);
	mtd_registry_add(&a.mtd);
	EXPECT_EQ(fake_mtd::read_proc("mtd"), "dev:    size   erasesize  name\n"
					      "mtd0: 03c00000 00004000 \"rootfs_onboard\"\n"
					      "mtd1: 00400000 00004000 \"boot\"\n");
}

// Borrows the unlock counter, which is otherwise idle because this master has no unlock method.
void reboot_count(mtd_device *mtd) { counting_of(mtd)->unlock_calls++; }

TEST_F(Registry, DriverDeviceWithoutPartitionsIsRegisteredWhole)
{
	counting_master &m = counting("whole", 0x100000, 0x20000);
	m.mtd.reboot = reboot_count;
	// No parser finds partitions and the driver gives none, so the master itself becomes the
	// device.
	EXPECT_EQ(mtd_device_parse_register(&m.mtd, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_TRUE(fake_mtd::has_device("mtd0"));
	EXPECT_EQ(fake_mtd::module_requests.back(), "ofpart") << "a missing default parser is asked for as a module";
	ASSERT_EQ(fake_mtd::reboot_chain.size(), 1u);
	// Calls the recorded entry by hand, as a reboot would.
	fake_mtd::reboot_chain[0]->notifier_call(fake_mtd::reboot_chain[0], 0, nullptr);
	EXPECT_EQ(m.unlock_calls, 1) << "the reboot method ran";

	EXPECT_EQ(mtd_device_unregister(&m.mtd), 0);
	// An entry left behind would point at a device that is gone.
	EXPECT_TRUE(fake_mtd::reboot_chain.empty());
	EXPECT_FALSE(fake_mtd::has_device("mtd0"));

	fake_mtd::fail_next_register = -ENOMEM;
	// The caller sees -ENODEV, not the -ENOMEM from the device model.
	EXPECT_EQ(mtd_device_parse_register(&m.mtd, nullptr, nullptr, nullptr, 0), -ENODEV);
	EXPECT_EQ(mtd_device_unregister(&m.mtd), 0) << "never registered";
}

}  // namespace
}  // namespace mtdtest

namespace mtdtest {
namespace {

TEST_F(Registry, FailedStartUpLeavesNoProcFile)
{
	// The fixture has already started the core once. Clearing that world first means a /proc file
	// found below could only come from the second, failing start.
	fake_mtd::reset();
	fake_mtd::char_init_result = -EBUSY;
	EXPECT_EQ(mtd_core_init(), -EBUSY);
	// -16 is -EBUSY, the error handed out by the character device set-up.
	EXPECT_TRUE(log_has("\0013Error registering mtd class or bdi: -16\n"));
	EXPECT_FALSE(fake_mtd::has_proc("mtd"));
}

}  // namespace
}  // namespace mtdtest

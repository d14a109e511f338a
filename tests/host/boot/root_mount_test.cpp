// Root device names and the root mount: name_to_dev_t's forms, and the
// file-system types tried on /dev/root with their messages and panics.
#include "host_headers.h"

#include <gtest/gtest.h>

#include "boot_test_util.h"
#include "fs.h"
#include "mount_root.h"

using namespace quarn;

namespace {

// Each entry gives name, major, first minor, number of minors and the partitions' ids. The three
// names cover the different rules for partitions: sda takes bare digits (sda1), mmcblk0 ends in a
// digit and needs a "p" (mmcblk0p1), and mtdblock2 is a whole disk in spite of its last digit.
void use_disks()
{
	fake_boot::set_disks({
		{"sda", 8, 0, 16, {"1234ABCD-01", "1234ABCD-02"}},
		{"mtdblock2", 31, 2, 1, {}},
		{"mmcblk0", 179, 0, 8, {"", ""}},
	});
}

}  // namespace

class RootNames : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_boot::reset();
		fakes::clear_kernel_log();
		root_wait_flag = 0;
		// Comes after the reset, so that the tests see exactly these three disks.
		use_disks();
	}
};

TEST_F(RootNames, NameToDevT)
{
	// A result of 0 stands for "no device". In the hexadecimal form bits 8 to 19 are the major and
	// the other bits the minor: 1f02 gives 0x1f = 31 and 2, while 100013 gives major 0 and minor
	// 0x13 plus bit 20 moved down to bit 8, that is 0x113. PARTNROFF is added to the partition
	// found: id 1234ABCD-01 is partition 1, so an offset of 1 gives 8:2 and an offset of 5 finds
	// nothing.
	struct {
		const char *name;
		quarn::dev_t expected;
		const char *what;
	} cases[] = {
		{"1f02", MKDEV(31, 2), "hexadecimal user encoding"},
		{"31:2", MKDEV(31, 2), "major:minor"},
		{"31:2:7", MKDEV(31, 2), "three numbers, the third ignored"},
		{"1f:02", 0, "neither colon form, and hex stops at the colon"},
		{"4096:0", 0, "major beyond 12 bits"},
		{"8:1048576", 0, "minor beyond 20 bits"},
		{"100013", MKDEV(0, 0x113), "minor bits 8-19 from bits 20-31"},
		{"/dev/nfs", MKDEV(0, 255), "nfs"},
		{"/dev/ram", MKDEV(1, 0), "ram"},
		{"/dev/mtdblock2", MKDEV(31, 2), "a whole disk whose name ends in a digit"},
		{"/dev/sda", MKDEV(8, 0), "whole disk"},
		{"/dev/sda1", MKDEV(8, 1), "partition by trailing digits"},
		{"/dev/sda0", 0, "trailing digits begin with 0"},
		{"/dev/mmcblk0p1", MKDEV(179, 1), "<disk>p<n>"},
		{"/dev/nosuch1", 0, "no such disk"},
		{"/dev/12345", 0, "nothing but digits"},
		{"/dev/abcdefghijklmnopqrstuvwxyz012345", 0, "32 characters or more"},
		{"PARTUUID=1234abcd-02", MKDEV(8, 2), "partition id, case ignored"},
		{"PARTUUID=1234ABCD-01/PARTNROFF=1", MKDEV(8, 2), "offset from the found partition"},
		{"PARTUUID=1234ABCD-01/PARTNROFF=5", 0, "offset beyond the partitions"},
		{"PARTUUID=ffff", 0, "no partition has that id"},
	};
	for (auto &c : cases)
		EXPECT_EQ(name_to_dev_t(c.name), c.expected) << c.name << ": " << c.what;
	// An unknown id or an offset that is too large is a failed search, not bad syntax, so neither
	// may log the message for an invalid PARTUUID.
	EXPECT_EQ(fakes::kernel_log().find("PARTUUID= is invalid"), std::string::npos);
}

TEST_F(RootNames, InvalidPartuuidSwitchesOffRootwait)
{
	// The four kinds of bad syntax: an offset that is no number, an empty id, an empty id before
	// an offset, and a character left over after the number.
	const char *names[] = {"PARTUUID=x/PARTNROFF=y", "PARTUUID=", "PARTUUID=/PARTNROFF=1",
			       "PARTUUID=x/PARTNROFF=1z"};
	for (const char *name : names) {
		SCOPED_TRACE(name);
		fakes::clear_kernel_log();
		// Set in each round, because the call before has cleared it.
		root_wait_flag = 1;
		EXPECT_EQ(name_to_dev_t(name), 0u);
		EXPECT_EQ(fakes::kernel_log(),
			  "\0013VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"
			  "\0013Disabling rootwait; root= is invalid.\n");
		EXPECT_EQ(root_wait_flag, 0);
	}
}

class RootMount : public ::testing::Test {
protected:
	// The options parsed by a test write to these globals, so each one is put back to its start
	// value. The mount flags begin read-only and silent, which appears as 8001 in the recorded
	// calls.
	void SetUp() override
	{
		fake_boot::reset();
		fakes::clear_kernel_log();
		boot_test::reset_init_state();
		use_disks();
		root_name_option[0] = '\0';
		root_device_label = nullptr;
		root_fstype_list = nullptr;
		root_mount_options = nullptr;
		root_mount_flags = MS_RDONLY | MS_SILENT;
		root_delay_seconds = 0;
		root_wait_flag = 0;
		initrd_mount_flag = 1;
		root_device_number = 0;
		// Types marked "nodev" need no block device, which leaves yaffs2 and ext2, in this order,
		// as the defaults when rootfstype= is absent.
		fake_boot::set_filesystems("nodev\tsysfs\nnodev\tramfs\n\tyaffs2\nnodev\ttmpfs\n\text2\n");
	}

	// Picks the mount calls out of the record in the order they were made; the blank in "mount "
	// is part of the prefix. Node creation, chdir and chroot are left out.
	static std::vector<std::string> mounts()
	{
		std::vector<std::string> out;
		for (auto &c : fake_boot::calls())
			if (c.compare(0, 6, "mount ") == 0)
				out.push_back(c);
		return out;
	}
};

TEST_F(RootMount, TriesTheListedTypesAndMovesTheRoot)
{
	// "rw" takes MS_RDONLY out of the flags, so the hexadecimal flags in the record are 8000 and
	// not 8001.
	boot_test::parse_command_line("root=31:2 rootfstype=ext2,yaffs2 rootflags=tags rw");
	// -EINVAL means that the type does not fit, so the walk goes on to yaffs2. The 0L makes both
	// branches long, the type the lambda returns.
	fake_boot::set_mount_result([](const std::string &, const std::string &, const std::string &t,
				       unsigned long) { return t == "ext2" ? -EINVAL : 0L; });
	root_prepare_and_mount();

	EXPECT_EQ(mounts(), (std::vector<std::string>{
				    "mount /dev/root /root ext2 8000 tags",
				    "mount /dev/root /root yaffs2 8000 tags",
				    "mount . / - 2000 -",
			    }));
	auto &calls = fake_boot::calls();
	// Gives the position of a call in the record, or calls.size() when it is absent. An absent
	// first call therefore fails the EXPECT_LT checks below, and the EXPECT_NE on dev/ram tests
	// for presence alone.
	auto at = [&](const std::string &c) {
		return std::find(calls.begin(), calls.end(), c) - calls.begin();
	};
	EXPECT_LT(at("mknod dev/root 60600 1f02"), at("mount /dev/root /root ext2 8000 tags"))
		<< "/dev/root is made for 31:2 in the user encoding first";
	EXPECT_LT(at("chdir /root"), at("mount . / - 2000 -"));
	// The chroot must follow the move of the mount onto "/", and nothing may come after it.
	EXPECT_EQ(calls.back(), "chroot .");
	EXPECT_NE(fakes::kernel_log().find("\0016VFS: Mounted root (yaffs2 filesystem) on device 31:2.\n"),
		  std::string::npos)
		<< fakes::kernel_log();
	EXPECT_NE(at("mknod dev/ram 60600 100"), static_cast<long>(calls.size()))
		<< "/dev/ram is provided";
}

TEST_F(RootMount, DefaultTypesAreThoseThatNeedADevice)
{
	boot_test::parse_command_line("root=/dev/sda1");
	fake_boot::set_mount_result([](const std::string &d, const std::string &, const std::string &t,
				       unsigned long flags) {
		// The source "." is the final move, which has to succeed whatever the flags are; otherwise
		// the test would end in a panic.
		if (d == ".")
			return 0L;
		return (flags & MS_RDONLY) && t == "ext2" ? 0L : -EACCES;
	});
	root_prepare_and_mount();
	EXPECT_EQ(mounts(), (std::vector<std::string>{
				    "mount /dev/root /root yaffs2 8001 -",
				    "mount /dev/root /root ext2 8001 -",
				    "mount . / - 2000 -",
			    }));
	EXPECT_NE(fakes::kernel_log().find("(ext2 filesystem) readonly on device 8:1.\n"),
		  std::string::npos)
		<< fakes::kernel_log();
}

TEST_F(RootMount, ReadOnlySecondRound)
{
	boot_test::parse_command_line("root=31:2 rootfstype=yaffs2 rw");
	// A mount succeeds just when it is read-only, so the round with 8000 fails with -EACCES and
	// the list is walked again with MS_RDONLY added, giving 8001.
	fake_boot::set_mount_result([](const std::string &d, const std::string &, const std::string &,
				       unsigned long flags) {
		return d == "." || (flags & MS_RDONLY) ? 0L : -EACCES;
	});
	root_prepare_and_mount();
	EXPECT_EQ(mounts(), (std::vector<std::string>{
				    "mount /dev/root /root yaffs2 8000 -",
				    "mount /dev/root /root yaffs2 8001 -",
				    "mount . / - 2000 -",
			    }));
}

TEST_F(RootMount, NothingMountsThenPanic)
{
	boot_test::parse_command_line("root=31:2 rootfstype=ext2,yaffs2");
	// Each type is refused with -EINVAL, so the walk reaches the end of the list and the panic
	// names the device, with the tried types in the log.
	fake_boot::set_mount_result([](const std::string &, const std::string &, const std::string &,
				       unsigned long) { return -EINVAL; });
	EXPECT_EQ(boot_test::panic_of(root_prepare_and_mount), "Kernel panic - not syncing: VFS: Unable to mount root fs on "
				    "unknown-block(31,2)");
	EXPECT_NE(boot_test::log_text().find("List of all partitions:\n"
					     "No filesystem could mount root, tried:  ext2 yaffs2\n"),
		  std::string::npos)
		<< boot_test::log_text();
}

TEST_F(RootMount, OtherErrorsStopAtOnce)
{
	boot_test::parse_command_line("root=/dev/sda2 rootfstype=ext2,yaffs2");
	// Unlike -EINVAL and -EACCES, -ENXIO concerns the device and not the type, so yaffs2 is not
	// tried and the record holds a single mount. Its value is the -6 in the message.
	fake_boot::set_mount_result([](const std::string &, const std::string &, const std::string &,
				       unsigned long) { return -ENXIO; });
	EXPECT_EQ(boot_test::panic_of(root_prepare_and_mount), "Kernel panic - not syncing: VFS: Unable to mount root fs on "
				    "unknown-block(8,2)");
	EXPECT_EQ(mounts().size(), 1u);
	EXPECT_NE(fakes::kernel_log().find("VFS: Cannot open root device \"sda2\" or "
					   "unknown-block(8,2): error -6\n"
					   "Please append a correct \"root=\" boot option; here are "
					   "the available partitions:\n"),
		  std::string::npos)
		<< fakes::kernel_log();
}

TEST_F(RootMount, FlashRootIsMountedByName)
{
	// A name with "mtd:" goes to mount as it stands, without a device number. The delay is given
	// in seconds and slept in milliseconds, so 2 becomes "msleep 2000", before anything else is
	// done.
	boot_test::parse_command_line("root=mtd:rootfs rootfstype=jffs2 rootdelay=2");
	root_prepare_and_mount();
	EXPECT_EQ(mounts(), (std::vector<std::string>{
				    "mount mtd:rootfs /root jffs2 8001 -",
				    "mount . / - 2000 -",
			    }));
	// Searching without the leading slash finds both spellings, the "dev/root" of mknod and the
	// "/dev/root" of mount.
	for (auto &c : fake_boot::calls())
		EXPECT_EQ(c.find("dev/root"), std::string::npos) << "no device node: " << c;
	EXPECT_EQ(fake_boot::calls().front(), "msleep 2000");
	EXPECT_NE(fakes::kernel_log().find("Waiting 2 sec before mounting root device...\n"),
		  std::string::npos);
}

TEST_F(RootMount, OptionsTakeOnlyTheirOwnWords)
{
	// "rootwaitx" and "rox" merely begin like "rootwait" and "ro". They must pass through as
	// arguments, while the exact words set their flags and disappear.
	boot_test::parse_command_line("rootwaitx rox noinitrd rootwait");
	EXPECT_EQ(boot_test::vector_of(init_argv), (std::vector<std::string>{"init", "rootwaitx", "rox"}));
	EXPECT_EQ(root_wait_flag, 1);
	EXPECT_EQ(initrd_mount_flag, 0);
}

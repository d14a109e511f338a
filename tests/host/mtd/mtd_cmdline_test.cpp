// The "mtdparts=" parser: the grammar, its errors, the resolution against
// the master, which text counts, and registration through it.
#include "mtd_fixture.h"

#include "mtd_internal.h"

namespace mtdtest {
namespace {

// Feeds partition text to the parser and compares the array it returns with a literal list. Each
// parse call puts new text in place, sets up a bare master of the wanted size and asks for the
// partitions. The fixture owns the returned array, so the old one is freed before the next is
// requested and the last is freed in TearDown. The final test goes through registration instead
// and reads the result from the device attributes.
struct expected_part {
	const char *name;
	u64 offset, size;
	u32 mask;
};

class Cmdline : public MtdTest {
protected:
	// The partitions "master" of that size gets from the text.
	int parse(const char *text, u64 size, const char *master = "nand", const char *param = nullptr)
	{
		// The text has to be replaced before the parse, because a parsed text is kept and would
		// answer again.
		mtdparts_forget(text, param);
		cmdlinepart_take_parameter();
		counting_setup(&dev, master, size, 0x20000);
		kfree(parts);
		// Cleared because a failing parse may store nothing, and TearDown would then free the old
		// array a second time.
		parts = nullptr;
		return cmdlinepart_parse(&dev.mtd, &parts, nullptr);
	}

	void expect_parts(int count, std::initializer_list<expected_part> expected)
	{
		// Stops before the loop indexes past the entries the parser returned. A failed ASSERT
		// leaves only this helper, not the calling test.
		ASSERT_EQ(count, static_cast<int>(expected.size()));
		int i = 0;
		for (const expected_part &e : expected) {
			EXPECT_STREQ(parts[i].name, e.name) << i;
			EXPECT_EQ(parts[i].offset, e.offset) << e.name;
			EXPECT_EQ(parts[i].size, e.size) << e.name;
			EXPECT_EQ(parts[i].flag_mask, e.mask) << e.name;
			i++;
		}
	}

	void TearDown() override
	{
		kfree(parts);
		mtdparts_forget(nullptr, nullptr);
		MtdTest::TearDown();
	}

	counting_master dev;
	mtd_partition_spec *parts = nullptr;
};

constexpr u64 MiB = 1 << 20;

TEST_F(Cmdline, Definitions)
{
	// The "-" takes what is left: 64 MiB less 4 MiB is 60 MiB.
	expect_parts(parse("nand:4m(boot),-(rootfs)", 64 * MiB), {{"boot", 0, 4 * MiB, 0}, {"rootfs", 4 * MiB, 60 * MiB, 0}});
	// Without an offset a partition follows the one before: 1 MiB + 4 MiB puts b at 5 MiB.
	expect_parts(parse("nand:4m@1m(a)ro,4m(b)", 64 * MiB), {{"a", MiB, 4 * MiB, MTD_WRITABLE}, {"b", 5 * MiB, 4 * MiB, 0}});
	expect_parts(parse("nand:1m,1m", 64 * MiB), {{"Partition_000", 0, MiB, 0}, {"Partition_001", MiB, MiB, 0}});
	expect_parts(parse("nand:16k(x)rolk,0x8000@0x100000", 64 * MiB),
		     {{"x", 0, 0x4000, MTD_WRITABLE | MTD_POWERUP_LOCKED}, {"Partition_001", 0x100000, 0x8000, 0}});
	// Of two definitions for one device the later one counts.
	expect_parts(parse("nand:1m(a);nand:2m(b)", 64 * MiB), {{"b", 0, 2 * MiB, 0}});
	// A leading 0 reads as octal, so 010000 is 4096 bytes.
	expect_parts(parse("other:1m(a);nand:010000(oct)", 64 * MiB), {{"oct", 0, 0x1000, 0}});
	EXPECT_EQ(parse("other:1m(a)", 64 * MiB), 0) << "a definition of another device";
	// A master without a name takes the first definition.
	expect_parts(parse("nand:1m(a)", 64 * MiB, nullptr), {{"a", 0, MiB, 0}});
}

TEST_F(Cmdline, TruncationAndZeroSizedPartitions)
{
	// The third partition would start at 64 MiB, is cut to nothing and then left out, so the count
	// is 2.
	expect_parts(parse("nand:32m,32m,4m", 64 * MiB),
		     {{"Partition_000", 0, 32 * MiB, 0}, {"Partition_001", 32 * MiB, 32 * MiB, 0}});
	EXPECT_TRUE(log_has("\0014mtd: nand: partitioning exceeds flash size, truncating\n"));
	EXPECT_TRUE(log_has("\0014mtd: nand: skipping zero sized partition\n"));
}

TEST_F(Cmdline, Errors)
{
	struct {
		const char *text, *message;
	} cases[] = {
		{"nand:-(all),4m", "\0013mtd: no partitions allowed after a fill-up partition\n"},
		{"nand:2k(x)", "\0013mtd: partition size too small (800)\n"},
		{"nand:(x)", "\0013mtd: partition size too small (0)\n"},
		{"nand:4m(boot", "\0013mtd: no closing ) found in partition name\n"},
		{"4m(boot)", "\0013mtd: no mtd-id\n"},
		{"nand:4m(boot);", "\0013mtd: no mtd-id\n"},
		{"nand:4m(boot)x", "\0013mtd: bad character after partition (x)\n"},
		{"nand:4mlkro", "\0013mtd: bad character after partition (r)\n"},
	};
	for (auto &c : cases) {
		// The messages are compared for equality, so the log may hold nothing from the case
		// before.
		fakes::clear_kernel_log();
		EXPECT_EQ(parse(c.text, 64 * MiB), -EINVAL) << c.text;
		EXPECT_EQ(fakes::kernel_log(), c.message) << c.text;
	}
}

TEST_F(Cmdline, ParsedOnceAndKeptAfterAnError)
{
	// The first definition is complete when the second fails. The request still answers the error.
	EXPECT_EQ(parse("nand:1m(a);other:4m(boot", 64 * MiB), -EINVAL);
	// The next request uses what was parsed before the error.
	EXPECT_EQ(cmdlinepart_parse(&dev.mtd, &parts, nullptr), 1);
	EXPECT_STREQ(parts[0].name, "a");
}

TEST_F(Cmdline, TheParameterBeatsTheBootOption)
{
	expect_parts(parse("nand:1m(option)", 64 * MiB, "nand", "nand:2m(param)"), {{"param", 0, 2 * MiB, 0}});
}

TEST_F(Cmdline, ThousandsOfUnnamedPartitions)
{
	// One entry here and 1000 from the loop, 4004 KiB in all, so nothing is truncated.
	std::string text = "nand:4k";
	for (int i = 1; i < 1001; i++)
		text += ",4k";
	int count = parse(text.c_str(), 64 * MiB);
	ASSERT_EQ(count, 1001);
	EXPECT_STREQ(parts[999].name, "Partition_999");
	EXPECT_STREQ(parts[1000].name, "Partition_1000");
	EXPECT_EQ(parts[1000].offset, 1000u * 4096);
}

TEST_F(Cmdline, RegistrationThroughTheDefaultParsers)
{
	mtdparts_forget("nand:4m(boot)ro,-(rootfs_onboard)", nullptr);
	register_cmdline_parser();
	counting_master &nand = counting("nand", 64 * MiB, 0x4000);
	mtd_partition_spec own[] = {{"own", 0, 0, 0, nullptr}};
	ASSERT_EQ(mtd_device_parse_register(&nand.mtd, nullptr, nullptr, own, 1), 0);
	EXPECT_TRUE(log_has("\0015" "2 cmdlinepart partitions found on MTD device nand\n"));
	EXPECT_EQ(fake_mtd::read_attribute("mtd0", "name"), "boot\n");
	// The master has only the writable flag, and "ro" masks it out.
	EXPECT_EQ(fake_mtd::read_attribute("mtd0", "flags"), "0x0\n");
	EXPECT_EQ(fake_mtd::read_attribute("mtd1", "size"), "62914560\n");
	EXPECT_TRUE(fake_mtd::module_requests.empty());
}

}  // namespace
}  // namespace mtdtest

// "gen_nand": the probe of a board's NAND device, from its platform data
// to the registered partitions, and its refusals.
#include "nand_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "err.h"
#include "fake_mtd_env.h"
#include "ioport.h"
#include "mtd_internal.h"
#include "platform_device.h"
#include "printk.h"
#include "slab.h"

namespace quarn {

int gen_nand_init();
resource iomem_resource;

// The platform bus and managed resources as far as the driver uses them.
namespace {
// Filled in when gen_nand_init registers the driver. No bus matches devices here, so the tests
// call probe and remove through this pointer themselves.
platform_driver_desc *registered_driver;
// Cleanup actions from devm_add_action. TearDown runs them in order of registration, after the
// test body has returned and its board is gone, so their data must not point into the board.
std::vector<std::pair<void (*)(void *), void *>> device_actions;
// One byte more than 0x1000 because a resource's end is inclusive: 0x19400000 to 0x19401000 spans
// 0x1001 bytes.
u8 data_window[0x1001];
}  // namespace

int __platform_driver_register(platform_driver_desc *drv, module *)
{
	registered_driver = drv;
	return 0;
}
// The type test comes first in the condition, so num counts down on matching resources alone. With
// the board's single memory resource, num 0 finds it and num 1 yields null.
resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++)
		if ((dev->resources[i].flags & type) && num-- == 0)
			return &dev->resources[i];
	return nullptr;
}
// The result is one static object that the next call overwrites, so only the latest claim can be
// inspected. A claim cannot fail here.
resource *__devm_request_region(device *, resource *, u32 start, u32, const char *name)
{
	static resource claimed;
	claimed.start = start;
	claimed.name = name;
	return &claimed;
}
void *__ioremap(u32, unsigned long, unsigned long) { return data_window; }
void __iounmap(const volatile void *) {}
int devm_add_action(device *, void (*action)(void *), void *data)
{
	device_actions.push_back({action, data});
	return 0;
}
void *devm_kmalloc(device *, size_t size, gfp_t gfp) { return kmalloc(size, gfp); }
// The formatted text goes to printk as an argument, so a percent sign in it is not interpreted
// again. Text beyond 255 characters is cut off.
void dev_err(const device *, const char *fmt, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	printk("gen_nand: %s", text);
}

}  // namespace quarn

namespace {

using namespace quarn;

struct board {
	nandtest::nand_rig rig;
	platform_nand_data pdata = {};
	resource res[1] = {{0x19400000, 0x19401000, "nand_membase", IORESOURCE_MEM, nullptr, nullptr, nullptr}};
	platform_device pdev = {};
	int removes = 0;

	board()
	{
		// Static because pdata keeps a pointer to the table after the constructor returns.
		static const mtd_partition_spec parts[] = {
			{"Routerboard NAND boot", 0x400000, 0, 0, nullptr},
			{"rootfs_onboard", MTDPART_SIZ_FULL, MTDPART_OFS_NEXTBLK, 0, nullptr},
		};
		pdata.max_chips = 1;
		pdata.partition_count = 2;
		pdata.partitions = parts;
		pdata.command_delay_us = 25;
		rig.attach_board_hooks(&pdata);
		pdev.name = "gen_nand";
		pdev.id = -1;
		pdev.num_resources = 1;
		pdev.resources = res;
		pdev.dev.platform_data = &pdata;
		// The op_remove lambdas capture nothing, so they reach the removes counter through this
		// pointer. It names the board built last and must not be used once that board is gone.
		current = this;
	}
	int probe()
	{
		// Emptied just before the probe, so that the refusal tests can compare the whole log with
		// one message.
		nandtest::clear_log();
		return registered_driver->probe(&pdev);
	}
	static board *current;
};
board *board::current;

class GenNand : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_mtd::reset();
		mtd_core_init();
		// Null drops a partition string left by an earlier test, which would otherwise override
		// the board's table.
		mtdparts_forget(nullptr, nullptr);
		cmdlinepart_init();
		ASSERT_EQ(gen_nand_init(), 0);
		ASSERT_NE(registered_driver, nullptr);
	}
	void TearDown() override
	{
		for (auto &a : device_actions)
			a.first(a.second);
		device_actions.clear();
	}
};

TEST_F(GenNand, TheBoardsFlashBecomesItsPartitions)
{
	board b;
	b.pdata.op_remove = [](platform_device *) { board::current->removes++; };
	ASSERT_EQ(b.probe(), 0) << nandtest::log_text();
	std::string log = nandtest::log_text();
	EXPECT_NE(log.find("nand: device found, Manufacturer ID: 0xec, Chip ID: 0x76\n"), std::string::npos) << log;
	EXPECT_NE(log.find("Creating 2 MTD partitions on \"gen_nand\":\n"
			   "0x000000000000-0x000000400000 : \"Routerboard NAND boot\"\n"
			   "0x000000400000-0x000004000000 : \"rootfs_onboard\"\n"),
		  std::string::npos)
		<< log;
	mtd_device *root = get_mtd_device_nm("rootfs_onboard");
	ASSERT_FALSE(IS_ERR(root));
	// The chip ends at 0x4000000 and the boot partition at 0x400000: 67108864 - 4194304 =
	// 62914560.
	EXPECT_EQ(root->size, 62914560u);
	EXPECT_EQ(root->oobsize, 16u);
	EXPECT_EQ(root->ecc_strength, 1u);
	std::vector<u8> data(512, 0x5A), back(512);
	size_t done;
	EXPECT_EQ(mtd_write(root, 512, 512, &done, data.data()), 0);
	// Offset 512 is page 1 of the partition. The partition starts at chip page 0x400000 / 512 =
	// 8192, so the data lands in page 8193.
	EXPECT_EQ(b.rig.cells(0x400000 / 512 + 1)[0], 0x5A) << "the partition's offset added";
	EXPECT_EQ(mtd_read(root, 512, 512, &done, back.data()), 0);
	EXPECT_EQ(back, data);
	// Gives back the reference from get_mtd_device_nm before remove takes the partitions away.
	put_mtd_device(root);

	EXPECT_EQ(registered_driver->remove(&b.pdev), 0);
	EXPECT_EQ(b.removes, 1);
	EXPECT_TRUE(IS_ERR(get_mtd_device_nm("rootfs_onboard")));
}

TEST_F(GenNand, TheCommandLineWinsOverTheBoardsTable)
{
	board b;
	mtdparts_forget("gen_nand:1m(kernel),-(rest)", nullptr);
	ASSERT_EQ(b.probe(), 0);
	// 1m ends the first partition at 0x100000 and "-" takes what is left. The board's own table
	// would have started its second partition at 0x400000.
	EXPECT_NE(nandtest::log_text().find("0x000000100000-0x000004000000 : \"rest\""), std::string::npos)
		<< nandtest::log_text();
	EXPECT_EQ(registered_driver->remove(&b.pdev), 0);
	mtdparts_forget(nullptr, nullptr);
}

TEST_F(GenNand, Refusals)
{
	{
		board b;
		b.pdev.dev.platform_data = nullptr;
		EXPECT_EQ(b.probe(), -EINVAL);
		EXPECT_EQ(nandtest::log_text(), "gen_nand: platform_nand_data is missing\n");
	}
	{
		board b;
		b.pdata.max_chips = 0;
		EXPECT_EQ(b.probe(), -EINVAL);
		EXPECT_EQ(nandtest::log_text(), "gen_nand: invalid number of chips specified\n");
	}
	{
		board b;
		b.pdata.op_chip_fixup = [](mtd_device *) { return -EIO; };
		b.pdata.op_remove = [](platform_device *) { board::current->removes++; };
		EXPECT_EQ(b.probe(), -EIO);
		// A probe that fails after the board's hooks came into use still calls op_remove, once.
		EXPECT_EQ(b.removes, 1);
		EXPECT_EQ(nandtest::log_text().find("Scanning device for bad blocks"), std::string::npos)
			<< "stopped before the set-up";
	}
	{
		// No chip answers: the core's messages, then -ENXIO.
		board b;
		// Both read hooks change so that neither can deliver the rig's ID bytes.
		b.pdata.op_read_byte = [](mtd_device *) -> u8 { return 0; };
		b.pdata.op_read_buf = nullptr;
		EXPECT_EQ(b.probe(), -ENXIO);
		EXPECT_NE(nandtest::log_text().find("nand: No NAND device found\n"), std::string::npos)
			<< nandtest::log_text();
	}
}

}  // namespace

// The board data of the platform devices: the Ethernet port's address.
#include "../kernel_errno.h"

#include <cstring>
#include <string>

#include "../../../board/board.h"
#include "fake_board.h"
#include "ioport.h"
#include "korina.h"
#include "nand.h"
#include "pgtable.h"
#include "platform_device.h"
#include "rb532.h"
#include "serial_core.h"

namespace {

using namespace quarn;

TEST(Kmac, ValidAddressIsSetAndLogged)
{
	fake_board::reset();
	std::string word = "00:0c:42:00:00:01";
	EXPECT_EQ(rb532_kmac_option(word.data()), 0) << "not consumed: it also reaches init";
	const u8 expected[6] = {0x00, 0x0C, 0x42, 0x00, 0x00, 0x01};
	EXPECT_EQ(std::memcmp(korina_board_data.mac, expected, 6), 0);
	EXPECT_EQ(fake_board::log_text(), "korina mac = 00:0c:42:00:00:01\n");
}

TEST(Kmac, InvalidAddressKeepsTheDefault)
{
	fake_board::reset();
	const u8 before[6] = {0xDE, 0xCA, 0xFF, 0xC0, 0xFF, 0xEE};
	// Set by hand, because the global may still hold the address of the test before.
	std::memcpy(korina_board_data.mac, before, 6);
	// No hex digits, one byte short, and the wrong separator. The short one shows that the six
	// bytes are not changed piecemeal: a valid start must not reach the board data.
	for (const char *bad : {"zz", "00:0c:42:00:00", "00-0c-42-00-00-01"}) {
		fake_board::reset();
		std::string word = bad;
		EXPECT_EQ(rb532_kmac_option(word.data()), -22) << bad;
		EXPECT_EQ(std::memcmp(korina_board_data.mac, before, 6), 0) << bad;
		EXPECT_EQ(fake_board::log_text(), "korina mac = " + word + "\nInvalid mac\n") << bad;
	}
	EXPECT_STREQ(korina_board_data.name, "korina0");
}

// The device controller as the board's loader leaves it: chip select n's
// base at word 4n, its mask at word 4n + 1.
class DeviceSetup : public ::testing::Test {
protected:
	u32 devctl[24] = {};
	// 0xFF differs from the values that set-up writes, so an untouched latch can be told apart.
	u8 latch = 0xFF;
	uintptr_t saved;

	void SetUp() override
	{
		fake_board::reset();
		saved = rb532_devctl_regs;
		rb532_devctl_regs = reinterpret_cast<uintptr_t>(devctl);
		// Chip select 1 gets a base but mask 0, which the board code takes as no CompactFlash;
		// tests that want one add the mask.
		devctl[4 * 1 + 0] = 0x19800000;
		devctl[4 * 2 + 0] = 0x19400000;
		devctl[4 * 2 + 1] = 0xFFFFF000;
		devctl[4 * 3 + 0] = 0x19C00000;
		devctl[4 * 3 + 1] = 0xFFFFFF00;
		fake_board::ioremap_result = &latch;
		// A global that outlives the test; cleared so that the latch values expected below do not
		// depend on what ran before.
		latch_u5_state = 0;
		cf_slot0_res[0].start = cf_slot0_res[0].end = 0;
		mips_machtype = MACH_MIKROTIK_RB532;
	}
	void TearDown() override
	{
		// devctl and latch are members of the fixture, so no global may keep pointing at them
		// after the test.
		rb532_devctl_regs = saved;
		device_controller_3_base = nullptr;
		fake_board::ioremap_result = nullptr;
	}
};

TEST_F(DeviceSetup, WindowsComeFromTheChipSelects)
{
	EXPECT_EQ(rb532_setup_devices(), 0);
	EXPECT_FALSE(rb532_cf_fitted) << "chip select 1 mask 0: no CompactFlash";
	EXPECT_EQ(cf_slot0_res[0].start, 0u);
	EXPECT_EQ(nand_slot0_res[0].start, 0x19400000u);
	// The mask 0xFFFFF000 decodes 0x1000 bytes, and the end is base plus size, one past the last
	// byte: 0x19400000 + 0x1000.
	EXPECT_EQ(nand_slot0_res[0].end, 0x19401000u);

	// A mask on chip select 1 is enough for a second call to find CompactFlash: set-up reads the
	// registers anew each time.
	devctl[4 * 1 + 1] = 0xFFFFF000;
	EXPECT_EQ(rb532_setup_devices(), 0);
	EXPECT_TRUE(rb532_cf_fitted);
	EXPECT_EQ(cf_slot0_res[0].start, 0x19800000u);
	EXPECT_EQ(cf_slot0_res[0].end, 0x19801000u);
	EXPECT_EQ(cf_slot0_res[1].start, 149u);
}

TEST_F(DeviceSetup, LatchIsMappedAndSetForTheVariant)
{
	EXPECT_EQ(rb532_setup_devices(), 0);
	EXPECT_EQ(fake_board::ioremap_phys, 0x19C00000u) << "chip select 3's base";
	EXPECT_EQ(fake_board::ioremap_size, 1ul);
	EXPECT_EQ(fake_board::ioremap_flags, static_cast<unsigned long>(_CACHE_UNCACHED));
	// The two variants differ in bit 0 alone: 0x29 here, 0x28 on the RB532A.
	EXPECT_EQ(latch, 0x29) << "RB532";

	latch_u5_state = 0;
	mips_machtype = MACH_MIKROTIK_RB532A;
	EXPECT_EQ(rb532_setup_devices(), 0);
	EXPECT_EQ(latch, 0x28) << "RB532A";
}

TEST_F(DeviceSetup, UnmappableLatchFailsTheSetUp)
{
	fake_board::ioremap_result = nullptr;
	// This is -ENXIO, returned before the latch is written.
	EXPECT_EQ(rb532_setup_devices(), -6);
	EXPECT_EQ(latch, 0xFF) << "nothing written";
	EXPECT_EQ(fake_board::log_text(), "rb532: cannot remap device controller 3\n");
}

// The names the board registered, in order.
std::string registered_names()
{
	std::string names;
	// An id of -1 marks a device that is the sole one of its name, so korina shows as korina.-1.
	for (platform_device *p : fake_board::registered_devices)
		names += std::string(p->name) + "." + std::to_string(p->id) + " ";
	return names;
}

TEST_F(DeviceSetup, TheTableIsRegisteredInOrder)
{
	EXPECT_EQ(rb532_setup_devices(), 0);
	EXPECT_EQ(registered_names(), "korina.-1 gen_nand.-1 rb532-led.-1 rb532-button.-1 serial8250.0 rc32434_wdt.-1 ")
		<< "without CompactFlash its slot is left out";

	devctl[4 * 1 + 1] = 0xFFFFF000;
	EXPECT_EQ(rb532_setup_devices(), 0);
	EXPECT_EQ(registered_names(),
		  "korina.-1 gen_nand.-1 pata-rb532-cf.-1 rb532-led.-1 rb532-button.-1 serial8250.0 rc32434_wdt.-1 ");

	fake_board::platform_add_result = -12;
	EXPECT_EQ(rb532_setup_devices(), -12) << "the registration's error is the result";
}

TEST_F(DeviceSetup, DevicesCarryTheirData)
{
	// Must come before set-up, which copies the clock into the UART record.
	idt_cpu_freq = 264000000;
	devctl[4 * 1 + 1] = 0xFFFFF000;
	EXPECT_EQ(rb532_setup_devices(), 0);
	EXPECT_EQ(korina_dev0.dev.driver_data, static_cast<void *>(&korina_board_data));
	EXPECT_EQ(korina_dev0.num_resources, 7u);
	EXPECT_EQ(static_cast<rb532_cf_data *>(cf_slot0.dev.platform_data)->gpio_pin, 13u) << "ready pin";
	EXPECT_EQ(cf_slot0.resources, cf_slot0_res);
	EXPECT_EQ(rb532_wdt.resources, rb532_wdt_res);
	EXPECT_EQ(nand_slot0.resources, nand_slot0_res);
	EXPECT_EQ(nand_slot0.num_resources, 1u);

	const uart_port_record *uart = static_cast<uart_port_record *>(rb532_uart_dev.dev.platform_data);
	ASSERT_EQ(uart, rb532_uart);
	// On MIPS this is the uncached KSEG1 address of physical 0x18058000, usable without a mapping.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(uart[0].mapped_base), 0xB8058000u);
	EXPECT_EQ(uart[0].map_base, 0u) << "no window: it matches line 0 of the 8250 driver";
	EXPECT_EQ(uart[0].irq, 104u);
	// Registers are 4 bytes apart: register n is at n << 2.
	EXPECT_EQ(uart[0].reg_shift, 2u);
	EXPECT_EQ(uart[0].io_type, UPIO_MEM);
	EXPECT_EQ(uart[0].uart_flags, UARTF_BOOT_AUTOCONF);
	EXPECT_EQ(uart[0].type, 4u) << "16550A";
	EXPECT_EQ(uart[0].uartclk, 264000000u) << "the CPU clock";
	EXPECT_EQ(uart[1].uart_flags, 0u) << "the empty entry ends the table";
}

// The flash's board data: one chip, the boot partition and the root after
// it, 25 us without a ready line, and the hooks on the latch and GPIO 8.
TEST_F(DeviceSetup, TheNandChipIsDescribed)
{
	EXPECT_EQ(rb532_setup_devices(), 0);
	auto *pdata = static_cast<platform_nand_data *>(nand_slot0.dev.platform_data);
	ASSERT_EQ(pdata, &rb532_nand_data);
	EXPECT_EQ(pdata->max_chips, 1);
	EXPECT_EQ(pdata->command_delay_us, 25);
	EXPECT_EQ(pdata->chip_options, 0u);
	EXPECT_EQ(pdata->table_options, 0u) << "no flash table: rebuilt from the markers at every boot";
	ASSERT_EQ(pdata->partition_count, 2);
	EXPECT_STREQ(pdata->partitions[0].name, "Routerboard NAND boot");
	EXPECT_EQ(pdata->partitions[0].offset, 0u);
	EXPECT_EQ(pdata->partitions[0].size, 0x400000u);
	EXPECT_STREQ(pdata->partitions[1].name, "rootfs_onboard");
	// The root starts at the erase block after the boot partition's 4 MiB and takes the rest of
	// the chip, so no chip size is written down.
	EXPECT_EQ(pdata->partitions[1].offset, MTDPART_OFS_NEXTBLK);
	EXPECT_EQ(pdata->partitions[1].size, MTDPART_SIZ_FULL);

	// Ready: GPIO 8's bit of the bank's data register, no other line's.
	ASSERT_NE(pdata->op_dev_ready, nullptr);
	u32 regs[8] = {};
	uintptr_t saved = rb532_gpio_bank.regbase;
	rb532_gpio_bank.regbase = reinterpret_cast<uintptr_t>(regs);
	// All lines but 8 are high, so a hook that tested the whole register or another bit would
	// wrongly report ready. Index 2 is byte offset 8 from the bank's base.
	regs[2] = ~(1u << 8);
	EXPECT_EQ(pdata->op_dev_ready(nullptr), 0);
	regs[2] = 1u << 8;
	EXPECT_EQ(pdata->op_dev_ready(nullptr), 1);
	regs[2] = 0;
	EXPECT_EQ(pdata->op_dev_ready(nullptr), 0);
	// regs is local, so the bank must get its real address back.
	rb532_gpio_bank.regbase = saved;

	// The fix-up gives small pages the board's layout, large ones keep theirs.
	nand_chip_info chip = {};
	mtd_device mtd = {};
	// The hooks find the chip through driver_private, so it must be set before they are called.
	mtd.driver_private = &chip;
	mtd.writesize = 2048;
	EXPECT_EQ(pdata->op_chip_fixup(&mtd), 0);
	EXPECT_EQ(chip.ecc.layout, nullptr);
	mtd.writesize = 512;
	EXPECT_EQ(pdata->op_chip_fixup(&mtd), 0);
	ASSERT_NE(chip.ecc.layout, nullptr);
	const nand_oob_layout &l = *chip.ecc.layout;
	ASSERT_EQ(l.ecc_byte_count, 6u);
	const u32 ecc[] = {8, 9, 10, 13, 14, 15};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(l.ecc_positions[i], ecc[i]) << i;
	// The lengths 4 + 2 + 2 + 1 add up to the 9 available bytes, and a region of length 0 ends the
	// list. With the six ECC bytes that makes 15 of the bytes 0 to 15; byte 5 is in neither list.
	const nand_oob_free free[] = {{0, 4}, {6, 2}, {11, 2}, {4, 1}, {0, 0}};
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(l.free_regions[i].offset, free[i].offset) << i;
		EXPECT_EQ(l.free_regions[i].length, free[i].length) << i;
	}
	EXPECT_EQ(l.available, 9u);
}

// CLE (control 0x02) drives latch bit 2, ALE (0x04) latch bit 1, only when
// the lines change (0x80); a byte other than -1 goes to the data window.
TEST_F(DeviceSetup, TheNandCommandHookDrivesTheLatch)
{
	EXPECT_EQ(rb532_setup_devices(), 0);
	auto *pdata = static_cast<platform_nand_data *>(nand_slot0.dev.platform_data);
	u8 window = 0;
	nand_chip_info chip = {};
	chip.io_write_addr = &window;
	mtd_device mtd = {};
	mtd.driver_private = &chip;
	// The cases run in order on one latch, each starting from the lines the last one left. From
	// 0x29 after set-up, bit 2 gives 0x2D; ALE then replaces it with bit 1, 0x2B; control 0x05
	// lacks 0x80 and changes nothing; 0x81 clears both, back to 0x29. Data -1 leaves 0x12 in the
	// window.
	struct {
		const char *protects;
		int data;
		unsigned int control;
		u8 latch_after, window_after;
	} cases[] = {
		{"command: CLE up, ALE down, the byte out", 0x90, 0x83, 0x2D, 0x90},
		{"address: ALE up, CLE down", 0x00, 0x85, 0x2B, 0x00},
		{"no change flag: lines stay", 0x12, 0x05, 0x2B, 0x12},
		{"idle: both down, nothing written", -1, 0x81, 0x29, 0x12},
	};
	for (const auto &c : cases) {
		pdata->op_cmd_ctrl(&mtd, c.data, c.control);
		EXPECT_EQ(latch, c.latch_after) << c.protects;
		EXPECT_EQ(window, c.window_after) << c.protects;
	}
}

TEST(DeviceResources, TheTableOfTheBoard)
{
	struct {
		const resource &res;
		// The DMA windows have inclusive ends: the receive one ends at 0x18040013 and the transmit
		// one starts at 0x18040014. An interrupt has the same start and end.
		u32 start, end, flags;
		const char *name;
	} cases[] = {
		{korina_res[0], 0x18060000, 0x1806024C, IORESOURCE_MEM, "korina_regs"},
		{korina_res[1], 40, 40, IORESOURCE_IRQ, "korina_rx"},
		{korina_res[2], 41, 41, IORESOURCE_IRQ, "korina_tx"},
		{korina_res[3], 113, 113, IORESOURCE_IRQ, "korina_ovr"},
		{korina_res[4], 114, 114, IORESOURCE_IRQ, "korina_und"},
		{korina_res[5], 0x18040000, 0x18040013, IORESOURCE_MEM, "korina_dma_rx"},
		{korina_res[6], 0x18040014, 0x18040027, IORESOURCE_MEM, "korina_dma_tx"},
		{rb532_wdt_res[0], 0x18030030, 0x18030040, IORESOURCE_MEM, "rb532_wdt_res"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.res.start, c.start) << c.name;
		EXPECT_EQ(c.res.end, c.end) << c.name;
		EXPECT_EQ(c.res.flags, c.flags) << c.name;
		EXPECT_STREQ(c.res.name, c.name);
	}
}

}  // namespace

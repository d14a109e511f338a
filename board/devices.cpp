// The RB532's platform devices and their board data: the Ethernet port's
// name and MAC address ("kmac="), the resources of the on-chip and
// on-board devices, and the windows the device controller's chip selects
// give them; the NAND flash's chip description, partitions and control
// hooks (the latch drives its command and address lines); the table of
// devices registered with the platform bus.
#include "board.h"
#include "diagnostics.h"
#include "errno.h"
#include "gpio.h"
#include "init.h"
#include "io.h"
#include "ioport.h"
#include "korina.h"
#include "nand.h"
#include "pgtable.h"
#include "platform_device.h"
#include "printk.h"
#include "rb532.h"
#include "rc32434.h"
#include "serial_core.h"

namespace quarn {

// The device controller's registers; a host test points this at its own.
uintptr_t rb532_devctl_regs = RC32434_DEVCTL;

// Memory ranges are physical and inclusive; interrupt resources name
// their line.
resource korina_res[] = {
	{0x18060000, 0x1806024C, "korina_regs", IORESOURCE_MEM, nullptr, nullptr, nullptr},
	{RB532_KORINA_RX_IRQ, RB532_KORINA_RX_IRQ, "korina_rx", IORESOURCE_IRQ, nullptr, nullptr, nullptr},
	{RB532_KORINA_TX_IRQ, RB532_KORINA_TX_IRQ, "korina_tx", IORESOURCE_IRQ, nullptr, nullptr, nullptr},
	{RB532_KORINA_OVR_IRQ, RB532_KORINA_OVR_IRQ, "korina_ovr", IORESOURCE_IRQ, nullptr, nullptr,
	 nullptr},
	{RB532_KORINA_UND_IRQ, RB532_KORINA_UND_IRQ, "korina_und", IORESOURCE_IRQ, nullptr, nullptr,
	 nullptr},
	{0x18040000, 0x18040013, "korina_dma_rx", IORESOURCE_MEM, nullptr, nullptr, nullptr},
	{0x18040014, 0x18040027, "korina_dma_tx", IORESOURCE_MEM, nullptr, nullptr, nullptr},
};

// Filled from chip selects 2 and 1 at boot.
resource nand_slot0_res[] = {
	{0, 0, "nand_membase", IORESOURCE_MEM, nullptr, nullptr, nullptr},
};
resource cf_slot0_res[] = {
	{0, 0, "cf_membase", IORESOURCE_MEM, nullptr, nullptr, nullptr},
	{RB532_CF_IRQ, RB532_CF_IRQ, "cf_irq", IORESOURCE_IRQ, nullptr, nullptr, nullptr},
};

resource rb532_wdt_res[] = {
	{0x18030030, 0x18030040, "rb532_wdt_res", IORESOURCE_MEM, nullptr, nullptr, nullptr},
};

korina_device korina_board_data = {
	.name = "korina0",
	.mac = {0xDE, 0xCA, 0xFF, 0xC0, 0xFF, 0xEE},
	.dev = nullptr,
};

// A valid address is not consumed (0): the word also reaches the first
// program's environment.
__boot_text int rb532_kmac_option(char *str)
{
	pr_info("korina mac = %s\n", str);
	if (!mac_pton(str, korina_board_data.mac)) {
		pr_err("Invalid mac\n");
		return -EINVAL;
	}
	return 0;
}
boot_setup("kmac=", rb532_kmac_option);

namespace {

u32 devctl_read(u32 reg) { return ioread32(io_reg(io_fixed(rb532_devctl_regs), reg)); }

// A chip select's window: 4 KiB from its base (the end inclusive, as the
// board describes it).
void set_window(resource *res, unsigned int cs)
{
	res->start = devctl_read(DEVCTL_BASE(cs));
	res->end = res->start + 0x1000;
}

}  // namespace

bool rb532_cf_fitted;

// The CompactFlash slot's ready line.
rb532_cf_data rb532_cf_pdata = {RB532_GPIO_CF_READY};

// The 8250 driver's description of the UART, and the empty entry that
// ends the table (its clock is the CPU's, known at boot).
uart_port_record rb532_uart[2];

// ---- The NAND flash ----------------------------------------------------------------------

namespace {

// The chip's ready/busy line, polled after every command: GPIO 8 of the
// board's own bank, read from its data register in place.
int rb532_nand_ready(mtd_device *) { return rb532_gpio_read_level(nullptr, RB532_GPIO_NAND_READY) ? 1 : 0; }

constexpr u8 LATCH_NAND_CLE = 0x04, LATCH_NAND_ALE = 0x02;
constexpr u8 LATCH_NAND_LINES = LATCH_NAND_CLE | LATCH_NAND_ALE;

// The command latch (CLE, control bit 0x02) drives latch bit 2, the
// address latch (ALE, 0x04) latch bit 1; bytes go to the data window.
// Lines that already stand as asked are not written again.
void rb532_nand_cmd_ctrl(mtd_device *mtd, int data, unsigned int control)
{
	if (control & NAND_CTRL_CHANGE) {
		u8 or_mask = static_cast<u8>(((control & NAND_CLE) << 1) | ((control & NAND_ALE) >> 1));
		if ((get_latch_u5() & LATCH_NAND_LINES) != or_mask)
			set_latch_u5(or_mask, static_cast<u8>(LATCH_NAND_LINES & ~or_mask));
	}
	if (data != NAND_CMD_NONE)
		iowrite8(static_cast<u8>(data), mtd_to_nand(mtd)->io_write_addr);
}

// Small pages keep their ECC bytes clear of the factory marker (byte 5).
nand_oob_layout rb532_nand_ecc_layout = [] {
	nand_oob_layout l = {};
	const u32 ecc[] = {8, 9, 10, 13, 14, 15};
	for (u32 pos : ecc)
		l.ecc_positions[l.ecc_byte_count++] = pos;
	l.free_regions[0] = {0, 4};
	l.free_regions[1] = {6, 2};
	l.free_regions[2] = {11, 2};
	l.free_regions[3] = {4, 1};
	l.available = 9;
	return l;
}();

int rb532_nand_fixup(mtd_device *mtd)
{
	if (mtd->writesize == 512)
		mtd_to_nand(mtd)->ecc.layout = &rb532_nand_ecc_layout;
	return 0;
}

const mtd_partition_spec rb532_nand_partitions[] = {
	{"Routerboard NAND boot", 0x400000, 0, 0, nullptr},
	{"rootfs_onboard", MTDPART_SIZ_FULL, MTDPART_OFS_NEXTBLK, 0, nullptr},
};

}  // namespace

platform_nand_data rb532_nand_data;

platform_device korina_dev0 = {.name = "korina", .id = -1, .num_resources = 7, .resources = korina_res};
platform_device nand_slot0 = {.name = "gen_nand", .id = -1, .num_resources = 1, .resources = nand_slot0_res};
platform_device cf_slot0 = {.name = "pata-rb532-cf", .id = -1, .num_resources = 2, .resources = cf_slot0_res};
platform_device rb532_led = {.name = "rb532-led", .id = -1};
platform_device rb532_button = {.name = "rb532-button", .id = -1};
platform_device rb532_uart_dev = {.name = "serial8250", .id = 0};
platform_device rb532_wdt = {.name = "rc32434_wdt", .id = -1, .num_resources = 1, .resources = rb532_wdt_res};

namespace {

void rb532_uart_describe()
{
	uart_port_record *p = &rb532_uart[0];
	p->mapped_base = reinterpret_cast<u8 *>(RC32434_UART0);
	// No window to claim or map: the registers are reached through the
	// uncached segment, and the description then matches the board's
	// line 0 (same method, window 0).
	p->map_base = 0;
	p->irq = RB532_UART_IRQ;
	p->reg_shift = 2;
	p->io_type = UPIO_MEM;
	p->uart_flags = UARTF_BOOT_AUTOCONF;
	p->type = 4;  // a 16550A
	p->uartclk = idt_cpu_freq;
}

}  // namespace

__boot_text int rb532_setup_devices()
{
	// A chip select 1 mask of 0: no CompactFlash slot is fitted.
	rb532_cf_fitted = devctl_read(DEVCTL_MASK(DEVCTL_CS_CF)) != 0;
	if (rb532_cf_fitted)
		set_window(&cf_slot0_res[0], DEVCTL_CS_CF);
	set_window(&nand_slot0_res[0], DEVCTL_CS_NAND);

	u32 latch = devctl_read(DEVCTL_BASE(DEVCTL_CS_LATCH));
	device_controller_3_base = __ioremap(latch, 1, _CACHE_UNCACHED);
	if (!device_controller_3_base) {
		pr_err("rb532: cannot remap device controller 3\n");
		return -ENXIO;
	}

	// The NAND flash's lines: bits 3 and 5 set, 1, 2 and 7 clear; bit 0
	// only on the RB532.
	if (mips_machtype == MACH_MIKROTIK_RB532A)
		set_latch_u5(0x28, 0x87);
	else
		set_latch_u5(0x29, 0x86);

	rb532_nand_data.max_chips = 1;
	rb532_nand_data.partition_count = 2;
	rb532_nand_data.partitions = rb532_nand_partitions;
	rb532_nand_data.command_delay_us = 25;
	rb532_nand_data.op_chip_fixup = rb532_nand_fixup;
	rb532_nand_data.op_dev_ready = rb532_nand_ready;
	rb532_nand_data.op_cmd_ctrl = rb532_nand_cmd_ctrl;
	nand_slot0.dev.platform_data = &rb532_nand_data;

	rb532_uart_describe();
	rb532_uart_dev.dev.platform_data = rb532_uart;
	cf_slot0.dev.platform_data = &rb532_cf_pdata;
	korina_dev0.dev.driver_data = &korina_board_data;
	// The driver reads it as its platform data too: the driver data is
	// the driver core's to clear when a driver goes, and a driver bound
	// again would find nothing.
	korina_dev0.dev.platform_data = &korina_board_data;

	// In table order.
	platform_device *devices[7];
	int n = 0;
	devices[n++] = &korina_dev0;
	devices[n++] = &nand_slot0;
	if (rb532_cf_fitted)
		devices[n++] = &cf_slot0;
	devices[n++] = &rb532_led;
	devices[n++] = &rb532_button;
	devices[n++] = &rb532_uart_dev;
	devices[n++] = &rb532_wdt;
	return platform_add_devices(devices, n);
}
arch_initcall(rb532_setup_devices);

}  // namespace quarn

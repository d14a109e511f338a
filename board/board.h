// The board set-up's steps as mips_arch_setup runs them. Private to board/.
#pragma once

#include "gpio.h"
#include "io.h"
#include "types.h"

namespace quarn {

// The SoC's GPIO bank as a chip of the GPIO library, with the address of
// its register block (a host test points it at its own).
struct rb532_gpio_chip {
	gpiochip chip;
	uintptr_t regbase;
};
extern rb532_gpio_chip rb532_gpio_bank;

int rb532_gpio_read_level(gpiochip *chip, unsigned int pin);
void rb532_gpio_write_level(gpiochip *chip, unsigned int pin, int value);
int rb532_gpio_make_input(gpiochip *chip, unsigned int pin);
int rb532_gpio_make_output(gpiochip *chip, unsigned int pin, int value);
int rb532_gpio_register();

// An interrupt group: the sources that exist, and the address of its
// pending/test/mask block (a host test points it at its own).
struct rb532_irq_group {
	u32 valid_mask;
	uintptr_t base;
};
extern rb532_irq_group rb532_irq_groups[5];

struct irq_chip;
extern irq_chip rb532_group_irq_chip;

// The Ethernet port's board data, and "kmac=" that sets its address.
struct korina_device;
extern korina_device korina_board_data;
int rb532_kmac_option(char *str);

// The devices' resources, filled in at boot from the device controller.
struct resource;
extern resource korina_res[7];
extern resource nand_slot0_res[1];
extern resource cf_slot0_res[2];
extern resource rb532_wdt_res[1];
extern uintptr_t rb532_devctl_regs;
// Set by the device set-up when chip select 1 has a window.
extern bool rb532_cf_fitted;
// The platform devices of the table, and the UART's description.
struct platform_device;
struct uart_port_record;
extern platform_device korina_dev0, nand_slot0, cf_slot0, rb532_led, rb532_button, rb532_uart_dev, rb532_wdt;
extern uart_port_record rb532_uart[2];
// The NAND flash's chip description and hooks ("gen_nand").
struct platform_nand_data;
extern platform_nand_data rb532_nand_data;
// The "arch" initcall: windows, the latch mapping and its boot value.
int rb532_setup_devices();

// The latch's last value and its mapped address (set by the device set-up).
extern u8 latch_u5_state;
extern iomem_ptr device_controller_3_base;

// The command line from the boot loader's arguments and the embedded area.
void rb532_prom_setup_cmdline();
// The command line, then the RAM the DDR controller decodes.
void rb532_prom_init();
// Machine hooks, port base, PCI control and the board device masks.
void rb532_board_mem_setup();

// True once a "mem=" option has replaced the map.
bool boot_mem_user_defined();
// The early options "mem=", "rd_start=" and "rd_size=".
int early_parse_mem(char *p);
int rd_start_early(char *p);
int rd_size_early(char *p);
// Forgets a RAM disk that is not page-aligned or not in kernel segment 0;
// a valid one becomes the root device.
void mips_init_initrd();
// The usable RAM into boot memory: bitmap, free ranges, reservations.
void mips_bootmem_init();
// The same for an image that starts at frame image_start_pfn and whose
// zero area ends below frame reserved_end_pfn.
void bootmem_init_from_map(unsigned long image_start_pfn, unsigned long reserved_end_pfn);
// Every non-empty range reserved in memblock, reserved in boot memory too.
void mips_reserve_memblock_regions();
// The memory map and the kernel image in the resource tree.
void mips_resource_init();

}  // namespace quarn

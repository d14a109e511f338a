// The architecture set-up of the start routine: the processor, the command
// line and memory map from the boot loader and the board, the early
// options, boot memory, paging, the resource tree and the caches, in that
// order.
#include "board.h"
#include "bootinfo.h"
#include "cacheflush.h"
#include "cp0.h"
#include "cpu_data.h"
#include "init.h"
#include "io.h"
#include "machine.h"
#include "page.h"
#include "pgtable.h"
#include "printk.h"
#include "rb532.h"
#include "rc32434.h"
#include "sections.h"
#include "setup.h"
#include "string.h"

namespace quarn {

unsigned long mips_io_port_base = 0xFFFFFFFF;
iomem_ptr pci_reg;

namespace {

constexpr u32 PAGE_OFFSET = 0x80000000;
// PCI control: clear the enable bits 28-31 and bit 3 until the bridge is
// set up.
constexpr u32 PCIC_BOOT_MASK = 0x0FFFFFF7;

char arch_command_line[COMMAND_LINE_SIZE];

u32 kernel_phys(const void *addr) { return static_cast<u32>(reinterpret_cast<uintptr_t>(addr)) - PAGE_OFFSET; }
u32 page_round_down(u32 addr) { return addr & PAGE_MASK; }
u32 page_round_up(u32 addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }

}  // namespace

__boot_text void rb532_board_mem_setup()
{
	mips_machine_restart_hook = rb532_machine_restart;
	mips_machine_halt_hook = rb532_machine_halt;
	pm_power_off = rb532_machine_halt;

	mips_io_port_base = KSEG1_BASE;

	pci_reg = io_fixed(RC32434_PCI);
	iomem_ptr pcic = io_reg(pci_reg, PCI_PCIC);
	iowrite32(ioread32(pcic) & PCIC_BOOT_MASK, pcic);

	iowrite8(0, io_fixed(RB532_BOARD_DEV_MASK0));
	iowrite8(0, io_fixed(RB532_BOARD_DEV_MASK1));

	// No wired TLB entries.
	cp0_write_wired(0);
}

// Nothing of the boot-only memory needs the board's attention on the RB532.
__boot_text void board_boot_memory_release_hook() {}

__boot_text void mips_arch_setup(char **cmdline_p)
{
	mips_cpu_probe();
	rb532_prom_init();
	mips_cpu_report();
	rb532_board_mem_setup();

	// The image and its boot-only region, should the board's map not
	// cover them.
	boot_mem_add_part(page_round_down(kernel_phys(image_base)), page_round_up(kernel_phys(data_end)),
			  BOOT_MEM_RAM);
	boot_mem_add_part(page_round_up(kernel_phys(boot_only_start)),
			  page_round_down(kernel_phys(boot_only_end)), BOOT_MEM_INIT_RAM);

	pr_info("Determined physical RAM map:\n");
	boot_mem_print_map();

	strlcpy(boot_cmdline_text, arcs_command_text, sizeof(boot_cmdline_text));
	strlcpy(arch_command_line, boot_cmdline_text, sizeof(arch_command_line));
	*cmdline_p = arch_command_line;

	boot_parse_early_param();
	if (boot_mem_user_defined()) {
		pr_info("User-defined physical RAM map:\n");
		boot_mem_print_map();
	}

	mips_init_initrd();
	mips_bootmem_init();
	mips_paging_init();
	mips_reserve_memblock_regions();
	mips_resource_init();
	mips_cache_init();
}

}  // namespace quarn

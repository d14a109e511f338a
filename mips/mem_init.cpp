// Paging and memory start-up: the reference directory and the zones at the
// end of the architecture set-up, then the hand-over of boot memory to the
// page allocator, the shared zero page, and the small facts about memory
// the rest of the kernel asks the processor layer.
#include "pgtable.h"

#include "bootinfo.h"
#include "cpu_data.h"
#include "memblock.h"
#include "mipsregs.h"
#include "mmzone.h"
#include "page.h"
#include "panic.h"
#include "setup.h"
#include "thread_info.h"

namespace quarn {

unsigned long max_mapnr;
unsigned long high_memory;
unsigned long empty_zero_page;
unsigned long zero_page_mask;

namespace {

constexpr unsigned int CP0_LLADDR = 17;  // select 1: MAAR, 2: MAARI

void maar_init()
{
	if (!cpu_has_option(MIPS_CPU_MAAR))
		return;
	// The index register holds the highest index it accepts.
	mips_cp0_write(CP0_LLADDR, 2, 0xFFFFFFFF);
	unsigned int count = mips_cp0_read(CP0_LLADDR, 2) + 1;
	unsigned int used = static_cast<unsigned int>(mips_platform_maar_pairs(count / 2));
	for (unsigned int i = 2 * used; i < count; i++) {
		mips_cp0_write(CP0_LLADDR, 2, i);
		mips_cp0_write(CP0_LLADDR, 1, 0);
	}
}

}  // namespace

void mips_paging_init()
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	mips_pagetable_init();
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	zones_init_from_pfn_limits(max_zone_pfns);
}

void mips_setup_zero_page()
{
	page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
	if (!pg)
		panic("Oh boy, that early out of memory?");
	split_page(pg, 0);
	page_flag_set(pg, PG_reserved);
	adjust_managed_page_count(pg, -1);
	empty_zero_page = reinterpret_cast<unsigned long>(page_to_virt(pg));
	zero_page_mask = 0;
}

void mips_mem_init()
{
	max_mapnr = max_low_pfn;
	high_memory = KSEG0_BASE + (max_low_pfn << 12);
	maar_init();
	bootmem_release_all_free_pages();
	mips_setup_zero_page();
	memory_report_print(nullptr);
}

int mips_platform_maar_pairs(int)
{
	return 0;
}

int page_is_ram(unsigned long pfn)
{
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
			continue;
		unsigned long start = (static_cast<unsigned long>(e.addr) + 4095) >> 12;
		unsigned long end = (static_cast<unsigned long>(e.addr) + e.size) >> 12;
		if (pfn >= start && pfn < end)
			return 1;
	}
	return 0;
}

bool __virt_addr_valid(const void *kaddr)
{
	return (reinterpret_cast<unsigned long>(kaddr) - KSEG0_BASE) / 4096 < max_mapnr;
}

void mips_free_initrd_memory(unsigned long start, unsigned long end)
{
	free_reserved_area(reinterpret_cast<void *>(start), reinterpret_cast<void *>(end), 0xCC, "initrd");
}

void kernel_stack_account_pages(thread_stack_block *stack, int delta)
{
	mod_zone_page_state(page_zone(virt_to_page(stack)), NR_KERNEL_STACK, delta);
}

void cpu_data_set_delay_value(unsigned long lpj)
{
	cpu_data[0].udelay_val = lpj;
}

}  // namespace quarn

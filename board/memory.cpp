// The physical memory map: the RAM the board found (or the "mem=" options
// gave), the kernel image and the initial RAM disk, and how they go into
// boot memory and the resource tree.
#include "board.h"
#include "bootinfo.h"
#include "cmdline.h"
#include "errno.h"
#include "init.h"
#include "ioport.h"
#include "mm.h"
#include "mount_root.h"
#include "page.h"
#include "panic.h"
#include "printk.h"
#include "sections.h"
#include "setup.h"

namespace quarn {

boot_mem_map_table boot_mem_map;
unsigned long initrd_start_addr, initrd_end_addr;
int initrd_below_start_ok;

namespace {

constexpr u32 PAGE_OFFSET = 0x80000000;
// Low memory ends where kernel segment 0 does: 256 MiB are direct-mapped.
constexpr unsigned long LOWMEM_END_PFN = 0x10000;
constexpr u32 LOWMEM_END = 0x10000000;
// Bytes of one page descriptor, for the cost of untracked low frames.
constexpr unsigned long PAGE_DESCRIPTOR_SIZE = 32;
// The exception vectors lie at the start of kernel segment 0 (0x80000000
// to 0x80000400, written by the trap set-up): frame 0 is never RAM to give
// out, even when a "mem=" map starts at 0.
constexpr u64 VECTORS_END_PFN = 1;

constexpr dev_t ROOT_DEV_RAM0 = MKDEV(1, 0);

bool usermem __boot_data;

u32 kernel_phys(uintptr_t addr) { return static_cast<u32>(addr) - PAGE_OFFSET; }
u32 kernel_phys(const void *addr) { return kernel_phys(reinterpret_cast<uintptr_t>(addr)); }
constexpr u64 pfn_up(u64 addr) { return (addr + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr u64 pfn_down(u64 addr) { return addr >> PAGE_SHIFT; }
constexpr u32 pfn_phys(u64 pfn) { return static_cast<u32>(pfn << PAGE_SHIFT); }

// The whole page frames inside a map entry: [start, end).
struct pfn_range {
	u64 start, end;
};
pfn_range entry_pfns(const boot_mem_map_entry &entry)
{
	return {pfn_up(entry.addr), pfn_down(u64(entry.addr) + entry.size)};
}

resource code_resource = {0, 0, "Kernel code", IORESOURCE_MEM | IORESOURCE_BUSY, nullptr, nullptr, nullptr};
resource data_resource = {0, 0, "Kernel data", IORESOURCE_MEM | IORESOURCE_BUSY, nullptr, nullptr, nullptr};

}  // namespace

bool boot_mem_user_defined() { return usermem; }

__boot_text void boot_mem_add_region(u32 start, u32 size, u32 type)
{
	if (start + size < start) {
		pr_warn("Trying to add an invalid memory region, skipped\n");
		return;
	}

	// Regions of one type that touch or overlap grow into one.
	for (int x = 0; x < boot_mem_map.nr_map; x++) {
		boot_mem_map_entry *entry = &boot_mem_map.map[x];
		if (entry->type != type)
			continue;
		if (start + size < entry->addr || entry->addr + entry->size < start)
			continue;
		u32 top = entry->addr + entry->size > start + size ? entry->addr + entry->size
								  : start + size;
		entry->addr = entry->addr < start ? entry->addr : start;
		entry->size = top - entry->addr;
		return;
	}

	if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
		pr_err("Ooops! Too many entries in the memory map!\n");
		return;
	}
	boot_mem_map.map[boot_mem_map.nr_map++] = {start, size, type};
}

__boot_text void boot_mem_add_part(u32 start, u32 end, u32 type)
{
	if (start >= end)
		return;
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &entry = boot_mem_map.map[i];
		if (start >= entry.addr && start - entry.addr < entry.size)
			return;
	}
	boot_mem_add_region(start, end - start, type);
}

__boot_text void boot_mem_print_map()
{
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &entry = boot_mem_map.map[i];
		printk(KERN_INFO " memory: %0*llx @ %0*llx ", 8, static_cast<unsigned long long>(entry.size),
		       8, static_cast<unsigned long long>(entry.addr));
		switch (entry.type) {
		case BOOT_MEM_RAM: printk(KERN_CONT "(usable)\n"); break;
		case BOOT_MEM_INIT_RAM: printk(KERN_CONT "(usable after init)\n"); break;
		case BOOT_MEM_ROM_DATA: printk(KERN_CONT "(ROM data)\n"); break;
		case BOOT_MEM_RESERVED: printk(KERN_CONT "(reserved)\n"); break;
		default: printk(KERN_CONT "type %lu\n", static_cast<unsigned long>(entry.type)); break;
		}
	}
}

// "mem=SIZE[@START]": the first one replaces the map the board found.
__boot_text int early_parse_mem(char *p)
{
	if (!p)
		return -EINVAL;
	if (!usermem) {
		boot_mem_map.nr_map = 0;
		usermem = true;
	}
	unsigned long long start = 0;
	unsigned long long size = memparse(p, &p);
	if (*p == '@')
		start = memparse(p + 1, &p);
	// Values beyond 32 bits cannot name physical memory here.
	if (start > 0xFFFFFFFFull || size > 0xFFFFFFFFull) {
		pr_warn("Trying to add an invalid memory region, skipped\n");
		return 0;
	}
	boot_mem_add_region(static_cast<u32>(start), static_cast<u32>(size), BOOT_MEM_RAM);
	return 0;
}
early_param("mem", early_parse_mem);

// "rd_start=" and "rd_size=" in either order describe [start, start + size).
__boot_text int rd_start_early(char *p)
{
	if (!p)
		return -EINVAL;
	unsigned long start = static_cast<unsigned long>(memparse(p, &p));
	initrd_start_addr = start;
	initrd_end_addr += start;
	return 0;
}
early_param("rd_start", rd_start_early);

__boot_text int rd_size_early(char *p)
{
	if (!p)
		return -EINVAL;
	initrd_end_addr += static_cast<unsigned long>(memparse(p, &p));
	return 0;
}
early_param("rd_size", rd_size_early);

__boot_text void mips_init_initrd()
{
	if (initrd_start_addr && initrd_end_addr > initrd_start_addr) {
		if (initrd_start_addr & ~PAGE_MASK) {
			pr_err("initrd start must be page aligned\n");
		} else if (initrd_start_addr < PAGE_OFFSET) {
			pr_err("initrd start < PAGE_OFFSET\n");
		} else {
			root_device_number = ROOT_DEV_RAM0;
			return;
		}
	}
	initrd_start_addr = 0;
	initrd_end_addr = 0;
}

__boot_text static void finalize_initrd()
{
	unsigned long size = initrd_end_addr - initrd_start_addr;

	if (size == 0) {
		printk(KERN_INFO "Initrd not found or empty");
		goto disable;
	}
	if (pfn_up(kernel_phys(initrd_end_addr)) > max_low_pfn) {
		printk(KERN_ERR "Initrd extends beyond end of memory");
		goto disable;
	}
	bootmem_reserve_range(kernel_phys(initrd_start_addr), size, BOOTMEM_DEFAULT);
	initrd_below_start_ok = 1;
	pr_info("Initial ramdisk at: 0x%lx (%lu bytes)\n", initrd_start_addr, size);
	return;
disable:
	printk(KERN_CONT " - disabling initrd\n");
	initrd_start_addr = 0;
	initrd_end_addr = 0;
}

__boot_text void bootmem_init_from_map(unsigned long image_start_pfn, unsigned long reserved_end_pfn)
{
	// The bitmap goes into the lowest usable RAM above the image.
	const u64 reserved_end = reserved_end_pfn;
	u64 mapstart = ~0ull;
	u64 lowest = ~0ull, highest = 0;

	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &entry = boot_mem_map.map[i];
		if (entry.type != BOOT_MEM_RAM)
			continue;
		auto [start, end] = entry_pfns(entry);
		if (end > highest)
			highest = end;
		if (start < lowest)
			lowest = start;
		if (end <= reserved_end)
			continue;
		if (start >= mapstart)
			continue;
		mapstart = start > reserved_end ? start : reserved_end;
	}

	// No usable RAM, or none above the image for the bitmap: nothing the
	// allocators could run on.
	if (lowest >= highest || mapstart == ~0ull)
		panic("Incorrect memory mapping !!!");

	if (lowest > 0)
		pr_info("Wasting %lu bytes for tracking %lu unused pages\n",
			static_cast<unsigned long>(lowest * PAGE_DESCRIPTOR_SIZE),
			static_cast<unsigned long>(lowest));
	min_low_pfn = 0;
	max_pfn = static_cast<unsigned long>(highest);
	max_low_pfn = highest > LOWMEM_END_PFN ? LOWMEM_END_PFN : static_cast<unsigned long>(highest);

	// The RAM disk lies above the image: keep the bitmap clear of it. One
	// that ends beyond low memory is dropped below, and must not push the
	// bitmap out of RAM.
	if (initrd_end_addr) {
		u64 after = pfn_up(kernel_phys(initrd_end_addr));
		if (mapstart < after && after < max_low_pfn)
			mapstart = after;
	}

	unsigned long bootmap_size =
		bootmem_node_init(0, static_cast<unsigned long>(mapstart), min_low_pfn, max_low_pfn);

	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		auto [start, end] = entry_pfns(boot_mem_map.map[i]);
		if (start < min_low_pfn)
			start = min_low_pfn;
		if (end > max_low_pfn)
			end = max_low_pfn;
		if (start >= end)
			continue;
		memblock_add_memory_on_node(pfn_phys(start), pfn_phys(end - start), 0);
	}

	// Usable RAM on both sides of the image is free: the board's boot
	// loader keeps nothing below it once its arguments are copied into
	// the command line (rb532_prom_init, before this), and the MiB under
	// the load address is a thirty-second of the board's memory.
	auto release = [](u64 start, u64 end) {
		if (start < end)
			bootmem_release_range(pfn_phys(start), pfn_phys(end - start));
	};
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &entry = boot_mem_map.map[i];
		if (entry.type != BOOT_MEM_RAM)
			continue;
		auto [start, end] = entry_pfns(entry);
		if (end > max_low_pfn)
			end = max_low_pfn;
		release(start > VECTORS_END_PFN ? start : VECTORS_END_PFN, end < image_start_pfn ? end : image_start_pfn);
		release(start > reserved_end ? start : reserved_end, end);
	}

	bootmem_reserve_range(pfn_phys(mapstart), bootmap_size, BOOTMEM_DEFAULT);

	finalize_initrd();
}

__boot_text void mips_bootmem_init()
{
	bootmem_init_from_map(static_cast<unsigned long>(pfn_down(kernel_phys(image_base))),
			      static_cast<unsigned long>(pfn_up(kernel_phys(zero_area_end))));
}

// What the paging set-up took from memblock stays taken in boot memory.
__boot_text void mips_reserve_memblock_regions()
{
	const memblock_region_array &reserved = memblock.reserved;
	for (u32 i = 0; i < reserved.cnt; i++)
		if (reserved.regions[i].size)
			bootmem_reserve_range(reserved.regions[i].base, reserved.regions[i].size,
					      BOOTMEM_DEFAULT);
}

__boot_text void mips_resource_init()
{
	code_resource.start = kernel_phys(image_base);
	code_resource.end = kernel_phys(text_end) - 1;
	data_resource.start = kernel_phys(text_end);
	data_resource.end = kernel_phys(data_end) - 1;

	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &entry = boot_mem_map.map[i];
		if (entry.addr >= LOWMEM_END)
			continue;
		u32 last = entry.addr + entry.size - 1;
		auto *res = static_cast<resource *>(bootmem_alloc_or_panic(sizeof(resource), 16, 0));
		res->start = entry.addr;
		res->end = last < LOWMEM_END - 1 ? last : LOWMEM_END - 1;
		res->name = entry.type == BOOT_MEM_RAM || entry.type == BOOT_MEM_ROM_DATA ||
					    entry.type == BOOT_MEM_INIT_RAM
				    ? "System RAM"
				    : "reserved";
		res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		request_resource(&iomem_resource, res);
		// Only the RAM resource that holds the image takes these.
		request_resource(res, &code_resource);
		request_resource(res, &data_resource);
	}
}

}  // namespace quarn

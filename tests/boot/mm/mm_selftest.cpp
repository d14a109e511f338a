// Self-test kernel for memory management after the real start-up: the
// boot lines, the page allocator, kmalloc and caches, per-CPU areas and
// vmalloc on the emulated RB532, written through and read back; then the
// memory figures. Ends with a restart.
//
// Linked with --wrap of quarn::cpu_idle_loop: runs where the boot task would become
// the idle task.
#include "../common/capture_console.h"
#include "../common/test_console.h"
#include "machine.h"
#include "mmzone.h"
#include "page.h"
#include "percpu.h"
#include "printk.h"
#include "sections.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"

extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

using namespace quarn;

int passed, failed;

void check(bool ok, const char *name, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected %ld (%#lx) got %ld (%#lx)\n", name, expected, expected, actual, actual);
}

void check_logged(const char *text)
{
	if (captured_has(text)) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL the log lacks \"%s\"\n", text);
}

void check_boot_lines()
{
	check_logged("Zone ranges:\n");
	check_logged("  Normal   [mem 0x");
	check_logged("Early memory node ranges\n");
	check_logged("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: ");
	check_logged("Memory: ");
	check_logged("K reserved, 0K cma-reserved)\n");
	check_logged("SLUB: HWalign=16, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\n");
}

void check_pages()
{
	long before = global_page_state(NR_FREE_PAGES);
	page *block = alloc_pages(GFP_STANDARD | GFP_ZERO, 2);
	check(block != nullptr, "order-2 block", 1, 0);
	if (!block)
		return;
	auto *words = static_cast<u32 *>(page_to_virt(block));
	bool zero = true;
	for (unsigned long i = 0; i < 4 * PAGE_SIZE / 4; i++)
		zero &= words[i] == 0;
	check(zero, "GFP_ZERO clears all four pages", 1, 0);
	check(reinterpret_cast<uintptr_t>(words) >= 0x80000000 && reinterpret_cast<uintptr_t>(words) < 0xA0000000,
	      "a page's address is in the cached direct map", 0x80000000, reinterpret_cast<long>(words));
	__free_pages(block, 2);
	check(global_page_state(NR_FREE_PAGES) == before, "the block comes back", before,
	      global_page_state(NR_FREE_PAGES));
	check(alloc_pages(GFP_STANDARD, 11) == nullptr, "order 11 fails", 0, 1);
}

void check_kmalloc()
{
	check(kmalloc(0, GFP_STANDARD) == KMALLOC_ZERO_SIZE, "kmalloc(0) is the address 16", 16,
	      reinterpret_cast<long>(kmalloc(0, GFP_STANDARD)));
	static const size_t sizes[] = {1, 100, 128, 129, 192, 500, 1000, 2000, 4000, 8000, 8193, 20000};
	void *blocks[array_size(sizes)];
	for (size_t i = 0; i < array_size(sizes); i++) {
		blocks[i] = kmalloc(sizes[i], GFP_STANDARD);
		if (blocks[i])
			memset(blocks[i], static_cast<int>(i + 1), sizes[i]);
	}
	bool intact = true;
	for (size_t i = 0; i < array_size(sizes); i++) {
		auto *bytes = static_cast<unsigned char *>(blocks[i]);
		intact &= bytes && bytes[0] == i + 1 && bytes[sizes[i] - 1] == i + 1;
	}
	check(intact, "every kmalloc block keeps its own bytes", 1, 0);
	check(ksize(blocks[3]) == 256, "ksize of a 129-byte block", 256, static_cast<long>(ksize(blocks[3])));
	check(ksize(blocks[10]) == 16384, "ksize of an 8193-byte block", 16384, static_cast<long>(ksize(blocks[10])));
	for (void *b : blocks)
		kfree(b);
	kmem_cache *cache = kmem_cache_create("mm_selftest", 72, 0, CACHE_NO_LEAK_TRACE | CACHE_HWCACHE_ALIGN, nullptr);
	check(cache != nullptr, "a cache of its own", 1, 0);
	void *objects[200];
	for (void *&o : objects) {
		o = kmem_cache_alloc(cache, GFP_STANDARD);
		memset(o, 0xa5, 72);
	}
	bool distinct = true;
	for (size_t i = 1; i < array_size(objects); i++)
		distinct &= objects[i] != objects[i - 1];
	check(distinct, "200 objects", 1, 0);
	for (void *o : objects)
		kmem_cache_free(cache, o);
	kmem_cache_destroy(cache);
}

void check_percpu_and_vmalloc()
{
	auto *counter = static_cast<unsigned long *>(__alloc_percpu(sizeof(unsigned long), 4));
	check(counter && *counter == 0, "a zeroed per-CPU area", 0, counter ? static_cast<long>(*counter) : -1);
	free_percpu(counter);

	auto *area = static_cast<u32 *>(vmalloc(3 * PAGE_SIZE));
	check(reinterpret_cast<uintptr_t>(area) >= 0xC0000000, "vmalloc maps into the kernel area", 0xC0000000,
	      reinterpret_cast<long>(area));
	if (area) {
		for (unsigned long i = 0; i < 3 * PAGE_SIZE / 4; i++)
			area[i] = static_cast<u32>(i * 2654435761u);
		bool same = true;
		for (unsigned long i = 0; i < 3 * PAGE_SIZE / 4; i++)
			same &= area[i] == static_cast<u32>(i * 2654435761u);
		check(same, "vmalloc memory reads back through the TLB", 1, 0);
		page *second = vmalloc_to_page(area + PAGE_SIZE / 4);
		check(second && page_to_virt(second) != area, "vmalloc_to_page", 1, 0);
		auto *direct = static_cast<u32 *>(page_to_virt(second));
		check(direct[0] == static_cast<u32>((PAGE_SIZE / 4) * 2654435761u), "the same page in the direct map", 1, 0);
		vfree(area);
	}
	void *big = vmalloc(1025 * PAGE_SIZE);
	vm_area *region = big ? vm_area_find(big) : nullptr;
	check(region && (region->flags & AREA_PAGE_ARRAY_VMALLOCED), "a 1025-page vmalloc keeps its page array in vmalloc",
	      1, 0);
	vfree(big);
}

// The kernel's own use of the board's memory, by kind.
void print_figures()
{
	zone_watermarks_boot_init();
	unsigned long present = 0, managed = 0;
	for (zone &z : contig_page_data.zones) {
		present += z.present;
		managed += z.managed;
	}
	auto kb = [](unsigned long pages) { return pages << 2; };
	unsigned long image = static_cast<unsigned long>(image_end - image_base);
	printk("mm figure: free after start-up: %lu kB\n", kb(global_page_state(NR_FREE_PAGES)));
	printk("mm figure: min_free_kbytes: %d kB\n", min_free_kbytes);
	printk("mm figure: image: %lu kB\n", image >> 10);
	printk("mm figure: mem_map: %lu kB\n", static_cast<unsigned long>((contig_page_data.node_spanned_pages * sizeof(page) + 1023) >> 10));
	printk("mm figure: slab: %lu kB\n",
	       kb(global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE)));
	// The boot memory of the per-CPU first chunk, as its layout dump
	// says: "pcpu-alloc: s.. r.. d.. u.. alloc=COUNT*SIZE".
	const char *layout = strstr(captured_text(), "pcpu-alloc: s");
	const char *alloc = layout ? strstr(layout, " alloc=") : nullptr;
	unsigned long count = 0, size = 0;
	if (alloc) {
		const char *c = alloc + 7;
		for (; *c >= '0' && *c <= '9'; c++)
			count = count * 10 + static_cast<unsigned long>(*c - '0');
		for (c += *c == '*'; *c >= '0' && *c <= '9'; c++)
			size = size * 10 + static_cast<unsigned long>(*c - '0');
	}
	check(count * size != 0, "the per-CPU layout dump gives the first chunk's size", 1, 0);
	if (count * size)
		printk("mm figure: per-CPU first chunk: %lu kB\n", count * size >> 10);
	printk("mm figure: present: %lu kB\n", kb(present));
	printk("mm figure: managed: %lu kB\n", kb(managed));
}

}  // namespace

[[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv()
{
	test_console_register();
	// The capture console replays the whole log, the debug records too
	// (the per-CPU layout dump is one).
	int console_level = console_printk[0];
	console_printk[0] = 8;
	capture_console_register();
	console_printk[0] = console_level;
	gfp_allowed_mask = GFP_VALID_MASK;
	check_boot_lines();
	check_pages();
	check_kmalloc();
	check_percpu_and_vmalloc();
	print_figures();
	printk("%d passed, %d failed\n", passed, failed);
	char command[] = "";
	mips_machine_restart(command);
}

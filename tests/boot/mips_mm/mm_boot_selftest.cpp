// The processor's memory layer inside the real start-up: this kernel runs
// the start routine through the memory start-up (boot memory released,
// slab and vmalloc up) and takes over at the next step (sched_boot_init,
// through --wrap). By then the architecture
// set-up has probed the CPU and the caches, the exception code has
// installed the real vectors and the generated TLB handlers, and the page
// allocator hands out pages: the boot report, the fast paths behind the
// real vectors, DMA buffers, module memory and colour windows are checked
// against that.
#include "cacheflush.h"
#include "capture_console.h"
#include "cp0_access.h"
#include "cpu_data.h"
#include "dma_mapping.h"
#include "errno.h"
#include "highmem.h"
#include "io.h"
#include "mm.h"
#include "mm_types.h"
#include "mmzone.h"
#include "module_arch.h"
#include "page.h"
#include "pgtable.h"
#include "preempt.h"
#include "sched.h"
#include "task.h"
#include "setup.h"
#include "string.h"
#include "test_console.h"
#include "thread_info.h"
#include "tlbflush.h"
#include "tlbex.h"
#include "vsprintf.h"

#include "mm_test_support.h"

using namespace quarn;
using namespace mm_test;

// Replaces the scheduler's start-up step, so the tests run on the memory layer just as the real
// boot left it. Most of them allocate pages, reach them through a second path such as a page-table
// entry, an uncached alias, a colour window or an I/O mapping, and compare with the page's direct
// kernel address. The kernel's reference page directory serves as the user address space.
// Free-page counts, wired TLB entries, the preempt count and the directory are shared, so a test
// has to put back what it changes before the next one starts.
extern "C" void __wrap__ZN5quarn15sched_boot_initEv();

// Stand-ins while their owners have not landed; weak, so the real ones
// take over.
namespace quarn {
// A counter rather than a flag, so that nested sections work: faults are back on when the last one
// ends.
__attribute__((weak)) void pagefault_disable() { current_thread_info()->preempt_count++; }
__attribute__((weak)) void pagefault_enable() { current_thread_info()->preempt_count--; }
}  // namespace quarn

namespace {
unsigned long slow_start, slow_pages;
long slow_result;
}  // namespace

// The slow path, recorded (linked with --wrap).
extern "C" long __wrap__ZN5quarn23get_user_pages_unlockedEPNS_11task_structEPNS_9mm_structEmmiiPPNS_4pageE(
	quarn::task_struct *, quarn::mm_struct *, unsigned long start, unsigned long nr_pages, int, int, quarn::page **)
{
	// No page pointer is stored in the caller's array, so the tests look at the returned count and
	// the recorded arguments, not at entries from the slow path.
	slow_start = start;
	slow_pages = nr_pages;
	return slow_result;
}

namespace {

void check_log(const char *text) { check_text("boot log", captured_text(), text); }

unsigned long kaddr(page *pg) { return reinterpret_cast<unsigned long>(page_to_virt(pg)); }

void test_boot_report()
{
	check_log("CPU0 revision is: 0001800a (MIPS 4Kc)\n");
	// 8 kB in 4 ways is 2 kB per way, less than a page, so the index lies within the page offset.
	// The same holds for the data cache with 1 kB per way, hence "no aliases".
	check_log("Primary instruction cache 8kB, VIPT, 4-way, linesize 16 bytes.\n");
	check_log("Primary data cache 2kB, 2-way, VIPT, no aliases, linesize 16 bytes\n");
	check_log("Memory: ");
	// The start of KSEG0 is where the processor enters on a TLB refill, so its first word must be
	// that of the generated handler.
	check_eq("refill handler at the vector", tlbex_refill_handler[0], *reinterpret_cast<u32 *>(KSEG0_BASE));
	// test_colour_windows counts its wired entries from this zero.
	check_eq("nothing wired", 0, read_c0_wired());
	check_eq("the zero page is zero", 0, *reinterpret_cast<u32 *>(empty_zero_page + 100));
	// With 4 KiB pages, frame 0x100 is at 1 MiB and frame 0x10000 at 256 MiB.
	check_eq("page_is_ram of a RAM frame", 1, static_cast<unsigned long>(page_is_ram(0x100)));
	check_eq("page_is_ram beyond RAM", 0, static_cast<unsigned long>(page_is_ram(0x10000)));
}

// The fast paths behind the real vectors, on pages of the allocator.
void test_fast_paths()
{
	// One directory entry covers 4 MiB, so this address begins the second entry's range and is
	// described by ptes[0] of the new table.
	constexpr unsigned long USER = 0x00400000;
	page *table = alloc_page(GFP_KERNEL | __GFP_ZERO);
	page *data = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!table || !data) {
		check_eq("pages for the fast-path test", 1, 0);
		return;
	}
	auto *ptes = static_cast<pte_t *>(page_to_virt(table));
	kernel_reference_page_directory[pgd_index(USER)] = kaddr(table);
	// The entry starts with its permission and cache bits; the handlers add their marks when the
	// page is used.
	ptes[0] = pfn_pte(pfn_of_page(data), _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _page_cachable_default);
	*static_cast<u32 *>(page_to_virt(data)) = 0x600DF00D;

	// The first access finds no translation in the TLB and has to go through the refill vector and
	// the tables.
	check_eq("load through the real vectors", 0x600DF00D, load(USER));
	store(USER + 4, 0x12345678);
	check_eq("store through the real vectors", 0x12345678, static_cast<u32 *>(page_to_virt(data))[1]);
	// Has to follow both the load and the store, as those accesses make the fast paths write the
	// marks into the entry.
	check_eq("PTE marked", 0xD8, ptes[0] & 0xD8);

	// The order matters: take the table out, drop the cached translations, then free. If the pages
	// were freed first, a stale entry could still reach memory that has a new owner.
	kernel_reference_page_directory[pgd_index(USER)] = reinterpret_cast<pgd_t>(invalid_pte_table);
	local_flush_tlb_all();
	__free_page(data);
	__free_page(table);
}

void test_dma()
{
	// The allocator hands the page just freed out again.
	page *pg = alloc_page(GFP_KERNEL);
	// The filling tells cleared bytes from untouched ones below. It works because the allocation
	// that follows gets this same page.
	memset(page_to_virt(pg), 0xA5, PAGE_SIZE);
	unsigned long expected = kaddr(pg);
	__free_page(pg);

	dma_addr_t handle = 0;
	auto *buf = static_cast<u8 *>(mips_dma_alloc_coherent(nullptr, 1, &handle, GFP_KERNEL));
	unsigned long addr = reinterpret_cast<unsigned long>(buf);
	// The top three address bits select the segment. Both segments show the same physical memory,
	// so subtracting the base gives the bus address.
	check_eq("coherent buffer in the uncached alias", KSEG1_BASE, addr & 0xE0000000);
	check_eq("handle is the physical address", addr - KSEG1_BASE, handle);
	check_eq("same page again", expected - KSEG0_BASE, handle);
	check_eq("first byte cleared", 0, buf[0]);
	// The 0xA5 was written through the cache and is read here uncached, so it must have reached
	// memory by now.
	check_eq("only the size cleared", 0xA5, buf[1]);
	mips_dma_free_coherent(nullptr, 1, buf, handle);

	long before = global_page_state(NR_FREE_PAGES);
	void *big = mips_dma_alloc_coherent(nullptr, 3 * PAGE_SIZE, &handle, GFP_KERNEL);
	// Blocks come in powers of two, so three pages take a block of four, and the DMA buffer keeps
	// the spare page until it is freed.
	check_eq("four pages for three", before - 4, global_page_state(NR_FREE_PAGES));
	// The size must match the allocation, since the number of pages to return follows from it.
	mips_dma_free_coherent(nullptr, 3 * PAGE_SIZE, big, handle);
	check_eq("all four back", before, global_page_state(NR_FREE_PAGES));

	void *nc = dma_alloc_noncoherent(nullptr, 100, &handle, GFP_KERNEL);
	check_eq("non-coherent buffer cached", KSEG0_BASE, reinterpret_cast<unsigned long>(nc) & 0xE0000000);
	// Word 10 is at byte 40, well inside the 100 bytes asked for.
	check_eq("non-coherent buffer cleared", 0, static_cast<u32 *>(nc)[10]);
	// These calls have no result to compare; the test is that each direction runs to its end.
	dma_cache_sync(nullptr, nc, 100, DMA_TO_DEVICE);
	dma_cache_sync(nullptr, nc, 100, DMA_FROM_DEVICE);
	__dma_sync(virt_to_page(nc), 16, 64, DMA_BIDIRECTIONAL);
	dma_free_noncoherent(nullptr, 100, nc, handle);
}

void test_module_memory()
{
	long before = global_page_state(NR_FREE_PAGES);
	// 12188 bytes round up to three pages. Unlike the DMA buffer, the unused fourth page of the
	// block goes back at once.
	void *mem = mips_module_memory_alloc(3 * PAGE_SIZE - 100);
	unsigned long addr = reinterpret_cast<unsigned long>(mem);
	check_eq("module memory in the direct segment", KSEG0_BASE, addr & 0xE0000000);
	check_eq("three pages taken, the fourth given back", before - 3, global_page_state(NR_FREE_PAGES));
	page *pg = virt_to_page(mem);
	// The free call gets an address and no size, so the length is kept in the pages themselves:
	// the flag is set on pages 0 and 1, and clear on page 2, the last.
	check_eq("block continues after page 0", 1, page_flag_test(&pg[0], PG_owner_priv_1));
	check_eq("block continues after page 1", 1, page_flag_test(&pg[1], PG_owner_priv_1));
	check_eq("block ends with page 2", 0, page_flag_test(&pg[2], PG_owner_priv_1));
	mips_module_memory_free(mem);
	check_eq("module memory freed", before, global_page_state(NR_FREE_PAGES));
	// A mark left behind would go with the page to its next owner.
	check_eq("marks cleared", 0, page_flag_test(&pg[0], PG_owner_priv_1));
}

void test_colour_windows()
{
	page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	page *other = alloc_page(GFP_KERNEL | __GFP_ZERO);
	// The window takes its colour from the user address: page number 0x403 ends in 3, so the
	// window is at 0xFFFD3000, and 0x00401000 below gives 0xFFFD1000.
	auto *window = static_cast<u32 *>(mips_kmap_coherent(pg, 0x00403000));
	check_eq("window of colour 3", 0xFFFD3000, reinterpret_cast<unsigned long>(window));
	check_eq("one entry wired", 1, read_c0_wired());
	window[5] = 0xC0105E;
	check_eq("the window shows the page", 0xC0105E, static_cast<u32 *>(page_to_virt(pg))[5]);
	// The first window is still in use, so the second needs its own wired entry and must leave the
	// first one alone.
	auto *nested = static_cast<u32 *>(mips_kmap_coherent(other, 0x00401000));
	check_eq("nested window", 0xFFFD1000, reinterpret_cast<unsigned long>(nested));
	check_eq("two entries wired", 2, read_c0_wired());
	nested[0] = 7;
	check_eq("nested window shows its page", 7, *static_cast<u32 *>(page_to_virt(other)));
	// One level for each open window.
	check_eq("page faults off", 2, static_cast<unsigned long>(current_thread_info()->preempt_count));
	// Takes no argument and closes the window opened last, so windows must be released in reverse
	// order.
	mips_kunmap_coherent();
	check_eq("outer window still there", 0xC0105E, window[5]);
	mips_kunmap_coherent();
	check_eq("nothing wired again", 0, read_c0_wired());
	check_eq("page faults on again", 0, static_cast<unsigned long>(current_thread_info()->preempt_count));

	static_cast<u32 *>(page_to_virt(other))[9] = 99;
	// The destination comes first: pg receives the contents of other.
	mips_copy_user_page_coherent(pg, other, 0x00405000, nullptr);
	check_eq("copy-on-write copy", 99, static_cast<u32 *>(page_to_virt(pg))[9]);
	__free_page(other);
	__free_page(pg);
}

// Pinning walks the running space's tables with interrupts off.
void test_page_pinning()
{
	constexpr unsigned long USER = 0x00400000;
	page *table = alloc_page(GFP_KERNEL | __GFP_ZERO);
	page *data[3] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
	auto *ptes = static_cast<pte_t *>(page_to_virt(table));
	kernel_reference_page_directory[pgd_index(USER)] = kaddr(table);
	// Three neighbouring pages stop the walk in different ways: the first is writable, the second
	// read-only, the third not present.
	ptes[0] = pfn_pte(pfn_of_page(data[0]), _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _page_cachable_default);
	ptes[1] = pfn_pte(pfn_of_page(data[1]), _PAGE_PRESENT | _PAGE_READ | _page_cachable_default);
	ptes[2] = pfn_pte(pfn_of_page(data[2]), _PAGE_READ);  // not present

	// This structure is on the stack, so the task must get its saved mm back before the function
	// returns.
	mm_struct mm = {};
	mm.page_dir = kernel_reference_page_directory;
	task_struct *tsk = get_current();
	mm_struct *saved = tsk->mm;
	tsk->mm = &mm;
	// The range check uses this limit: user addresses pass, and 0x80000000 is refused.
	current_thread_info()->addr_limit = 0x80000000;

	page *pinned[4] = {};
	// Read before the first walk. The check below expects exactly one more, so it must come before
	// the later walks, which take further references.
	s32 count = data[0]->_count;
	check_eq("two present pages pinned", 2, static_cast<unsigned long>(__get_user_pages_fast(USER, 3, 0, pinned)));
	check_eq("in address order", reinterpret_cast<unsigned long>(data[1]), reinterpret_cast<unsigned long>(pinned[1]));
	check_eq("a reference taken", static_cast<unsigned long>(count + 1), static_cast<unsigned long>(data[0]->_count));
	check_eq("marked referenced", 1, page_flag_test(data[0], PG_referenced));
	// Page 0 may be written, page 1 may not, so the walk ends after one.
	check_eq("a write stops at the read-only page", 1,
		 static_cast<unsigned long>(__get_user_pages_fast(USER, 2, 1, pinned)));
	check_eq("kernel addresses refused", 0,
		 static_cast<unsigned long>(__get_user_pages_fast(0x80000000, 1, 0, pinned)));
	// This address belongs to the next directory entry, where no table was installed.
	check_eq("no table, nothing pinned", 0, static_cast<unsigned long>(__get_user_pages_fast(0x00800000, 1, 0, pinned)));

	// The walk pins pages 0 and 1 and the slow path reports one more: 2 + 1 = 3. It is therefore
	// asked to start at page 2, for a single page.
	slow_result = 1;
	check_eq("the slow path adds to what the walk pinned", 3,
		 static_cast<unsigned long>(get_user_pages_fast(USER, 3, 0, pinned)));
	check_eq("slow path from the first page not pinned", USER + 2 * PAGE_SIZE, slow_start);
	check_eq("for the rest", 1, slow_pages);
	slow_result = -EFAULT;
	// An error must not hide references already taken, or the caller would not know to drop them.
	// It is returned as such only when the count is zero, as in the next check.
	check_eq("a failing slow path keeps what was pinned", 2,
		 static_cast<unsigned long>(get_user_pages_fast(USER, 3, 0, pinned)));
	check_eq("nothing pinned: the slow path's error", static_cast<unsigned long>(-EFAULT),
		 static_cast<unsigned long>(get_user_pages_fast(0x00800000, 1, 0, pinned)));

	current_thread_info()->addr_limit = 0;
	tsk->mm = saved;
	kernel_reference_page_directory[pgd_index(USER)] = reinterpret_cast<pgd_t>(invalid_pte_table);
	// The walks took references that were not dropped one by one. Setting the counts back leaves
	// the allocator's own, so that __free_page really releases the pages.
	data[0]->_count = count;
	data[1]->_count = count;
	for (page *p : data)
		__free_page(p);
	__free_page(table);
}

// Device memory: the uncached segment below 512 MiB, a mapping in the
// mapped kernel area otherwise, never RAM in use.
void test_ioremap()
{
	// Below 512 MiB no page table is needed: 0xA0000000 + 0x18000000 = 0xB8000000.
	void *regs = __ioremap(0x18000000, 0x100, _CACHE_UNCACHED);
	check_eq("uncached registers through the segment", 0xB8000000, reinterpret_cast<unsigned long>(regs));
	__iounmap(regs);
	// A page the allocator handed out (a fixed address may fall on boot-time
	// reserved memory as the image grows).
	page *in_use = alloc_page(GFP_KERNEL);
	// A second mapping of memory that has an owner is refused with a null pointer.
	check_eq("RAM in use refused", 0,
		 reinterpret_cast<unsigned long>(__ioremap(pfn_of_page(in_use) << PAGE_SHIFT, 0x1000, 0x300)));
	__free_page(in_use);
	check_eq("empty range refused", 0, reinterpret_cast<unsigned long>(__ioremap(0x18000000, 0, 0x200)));
	// 0xFFFFF000 + 0x2000 passes the top of the 32-bit space and would end at 0x1000, below its
	// start.
	check_eq("wrapping range refused", 0, reinterpret_cast<unsigned long>(__ioremap(0xFFFFF000, 0x2000, 0x200)));

	// A reserved RAM page mapped cached: the same words through both.
	page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	// The reserved flag is what lets a RAM page be mapped here, unlike the page in use above. It
	// has to be cleared before the page is freed.
	page_flag_set(pg, PG_reserved);
	unsigned long phys = kaddr(pg) - KSEG0_BASE;
	// A cached mapping can't use the uncached segment, so this one gets page-table entries in the
	// vmalloc range, although the address is low.
	auto *mapped = static_cast<volatile u32 *>(__ioremap(phys + 0x10, 0x20, 0x300));
	unsigned long m = reinterpret_cast<unsigned long>(mapped);
	check_eq("mapped in the mapped kernel area", 1, m >= VMALLOC_START && m < VMALLOC_END);
	// Mappings are made in whole pages, and the offset within the page is added to the result.
	check_eq("offset kept", 0x10, m & 0xFFF);
	// Word 4 of the page is at byte 0x10, the offset that was mapped, so it must appear as
	// mapped[0].
	static_cast<u32 *>(page_to_virt(pg))[4] = 0xABCD1234;
	check_eq("the mapping reaches the page", 0xABCD1234, mapped[0]);
	__iounmap(const_cast<u32 *>(mapped));
	// No mapping was made at this address; the call must report it and return.
	__iounmap(reinterpret_cast<void *>(0xC7000000));
	check_text("unknown address reported", captured_text(), "iounmap: bad address c7000000");
	page_flag_clear(pg, PG_reserved);
	__free_page(pg);
}

void test_stack_accounting()
{
	long before = global_page_state(NR_KERNEL_STACK);
	// The second argument is a sign, +1 on creation and -1 on release, so the pair leaves the
	// counter where it was.
	kernel_stack_account_pages(&init_stack_block, 1);
	check_eq("a kernel stack counted", before + 1, global_page_state(NR_KERNEL_STACK));
	kernel_stack_account_pages(&init_stack_block, -1);
	check_eq("and uncounted", before, global_page_state(NR_KERNEL_STACK));
}

}  // namespace

void __wrap__ZN5quarn15sched_boot_initEv()
{
	// Comes before test_boot_report, which compares against the text this console has collected.
	capture_console_register();
	test_console_register();
	test_boot_report();
	test_fast_paths();
	test_dma();
	test_module_memory();
	test_colour_windows();
	test_stack_accounting();
	test_page_pinning();
	test_ioremap();
	finish();
}

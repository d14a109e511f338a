// Self-test kernel of the page-level services of address spaces after the
// real start-up: fault operations (fault-around, private copies, write
// notification, raw frames), special mappings, raw frames and kernel pages
// in user areas, batched teardown, pinning and remote copies, page walks,
// the LRU vectors and the reverse map.
//
// Linked with --wrap of quarn::cpu_idle_loop: runs where the boot task
// would become the idle task.
#include "vm_env.h"

#include "console.h"
#include "diagnostics.h"
#include "err.h"
#include "kstrtox.h"
#include "errno.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "rmap.h"
#include "slab.h"
#include "string.h"
#include "irqflags.h"
#include "jiffies.h"
#include "tlbflush.h"
#include "uaccess.h"
#include "vfs.h"

// The linker's __real_ name reaches the kernel's own idle loop, which is handed to the test runner
// together with body at the end.
extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

using namespace quarn;
using namespace vm_test;
using selftest::check;
using selftest::check_eq;

constexpr unsigned long RW = PROT_READ | PROT_WRITE;

unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
	return vm_mmap(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0);
}

// Both helpers go through the user access routines, so a missing or write-protected entry is
// faulted in as it would be for a program, and a refused access comes back as false.
bool uget(unsigned long addr, u32 *value) { return get_user(*value, user_ptr<const u32>(addr)) == 0; }
bool uput(unsigned long addr, u32 value) { return put_user(value, user_ptr<u32>(addr)) == 0; }
// A failed access is not reported here. Callers compare the result with the word they expect, and
// the start value matches none of those words.
u32 read_word(unsigned long addr)
{
	u32 v = 0xdeadbeef;
	uget(addr, &v);
	return v;
}
// The kernel's own view of a page. It lets a test look at the frame without going through, or
// changing, the user mapping under test.
u32 *kernel_words(page *pg) { return static_cast<u32 *>(page_to_virt(pg)); }

mm_struct *fresh_space()
{
	// The new space is entered before the old one is destroyed, since the task must not run on a
	// page directory that is being freed. Destroying it here also applies mm_destroy's leak checks
	// to the previous test, whose space stays alive until this call.
	mm_struct *old = get_current()->mm;
	mm_struct *mm = mm_create();
	mm_enter(mm);
	if (old)
		mm_destroy(old);
	return mm;
}

// An area with operations instead of a file: created through the special
// mapping entry with the test's own table.
vm_area_struct *ops_area(mm_struct *mm, unsigned long addr, unsigned long pages, unsigned long flags,
			 const vma_operations *ops, void *priv)
{
	// Creation and lookup share one write-locked section, so the area found is the one just
	// created. A failed creation gives null.
	down_write(&mm->mmap_lock);
	int err = special_mapping_create(mm, addr, pages * PAGE_SIZE, flags, ops, priv);
	vm_area_struct *vma = err ? nullptr : find_vma(mm, addr);
	up_write(&mm->mmap_lock);
	return vma;
}

// A "file" of pages standing for page-cache pages: a mapping word that
// no page-cache code reads, the index set.
constexpr int FILE_PAGES = 32;
// Filled once by make_file. The pages keep the reference from their allocation, so unmapping one
// in a test does not free it and later tests can map it again.
page *file_pages[FILE_PAGES];
// The alignment keeps the low bits of the address zero, so the pointer stored in page->mapping
// carries no tag bits.
alignas(8) char file_mapping_word[64];
int fault_calls, map_pages_calls, mkwrite_calls, pfn_mkwrite_calls;

void make_file()
{
	for (int i = 0; i < FILE_PAGES; i++) {
		page *pg = alloc_page(GFP_STANDARD | GFP_ZERO);
		pg->mapping = reinterpret_cast<address_space *>(file_mapping_word);
		pg->index = static_cast<u32>(i);
		// The first word names the page: index 3 holds 0xf11e0003 and index 21 holds 0xf11e0015. A
		// read through a user mapping therefore tells which page was mapped.
		kernel_words(pg)[0] = 0xf11e0000u + static_cast<u32>(i);
		file_pages[i] = pg;
	}
}

unsigned int test_fault(vm_area_struct *, vm_fault_request *req)
{
	fault_calls++;
	if (req->page_offset >= FILE_PAGES)
		return FAULT_RES_SIGBUS;
	page *pg = file_pages[req->page_offset];
	// The reference travels with the page to the fault code and ends up belonging to the entry it
	// installs. Without it, unmapping would eat the reference that file_pages relies on.
	get_page(pg);
	req->fault_page = pg;
	return 0;
}

// Maps every cached page the window asks for, as the page cache would.
void test_map_pages(vm_area_struct *vma, vm_fault_request *req)
{
	map_pages_calls++;
	// Entry, address and page offset describe the same page at the start and must advance
	// together, also when an occupied slot is skipped. The window's last offset is included, but
	// the loop ends earlier if the file does.
	pte_t *ptep = req->entry;
	unsigned long addr = req->address;
	for (u32 off = req->page_offset; off <= req->max_page_offset && off < FILE_PAGES; off++, ptep++,
		 addr += PAGE_SIZE) {
		// Overwriting a present entry would lose the reference and the mapping count that belong
		// to it.
		if (!pte_none(*ptep))
			continue;
		page *pg = file_pages[off];
		get_page(pg);
		lock_page(pg);
		fault_install_pte(vma, addr, pg, ptep, false, false);
		unlock_page(pg);
	}
}

// Answers 0 without having locked the page. The caller therefore has to look at page->mapping
// again after the call, which the test of a shared write checks by clearing that field.
unsigned int test_page_mkwrite(vm_area_struct *, vm_fault_request *)
{
	mkwrite_calls++;
	return 0;
}

unsigned int test_pfn_mkwrite(vm_area_struct *, vm_fault_request *)
{
	pfn_mkwrite_calls++;
	return 0;
}

// These tables differ just in which operations are null, and the fault code chooses its path by
// that. The empty table stands for an area that has operations but no way to produce a page.
const vma_operations no_fault_ops = {};
const vma_operations page_cache_ops = {.fault = test_fault};
const vma_operations around_ops = {.fault = test_fault, .map_pages = test_map_pages};
const vma_operations mkwrite_ops = {.fault = test_fault, .page_mkwrite = test_page_mkwrite};
const vma_operations pfn_ops = {.pfn_mkwrite = test_pfn_mkwrite};

// ---- Fault operations ------------------------------------------------------------------

void test_fault_operations()
{
	mm_struct *mm = fresh_space();
	const unsigned long base = 0x10000000;
	constexpr unsigned long R = VMA_READ | VMA_MAYREAD | VMA_MAYWRITE;

	vm_area_struct *vma = ops_area(mm, base, 1, R, &no_fault_ops, nullptr);
	check_eq(FAULT_RES_SIGBUS, handle_mm_fault(mm, vma, base, 0), "an area whose operations lack fault");
	unsigned long shared = map(base + 0x100000, PAGE_SIZE, RW, MAP_PRIVATE);
	vm_area_struct *anon = find_vma(mm, shared);
	// The flag is set by hand to build a shared area without operations, and taken off again below
	// so that the area is torn down as the private one it was created as.
	anon->vm_flags |= VMA_SHARED;
	check_eq(FAULT_RES_SIGBUS, handle_mm_fault(mm, anon, shared, FAULT_REQ_WRITE),
		 "an anonymous fault in a shared area without operations");
	anon->vm_flags &= ~VMA_SHARED;

	// Fault-around maps the window's cached pages in one call; a fault on
	// one of them afterwards needs no fault call.
	vma = ops_area(mm, base + 0x200000, FILE_PAGES, R, &around_ops, nullptr);
	// With offset 0, page n of the area is file_pages[n], so the expected words can be read off
	// the address.
	vma->page_offset = 0;
	fault_calls = map_pages_calls = 0;
	unsigned long va = vma->start;
	// The fault is on page 3, yet the window starts at page 0 and covers 16 pages. One map_pages
	// call fills entries 0 to 15, including the one that faulted, which is why the fault operation
	// is not called.
	check_eq(0xf11e0003U, read_word(va + 3 * PAGE_SIZE), "read through fault-around");
	check_eq(1, map_pages_calls, "one map_pages call");
	check_eq(0, fault_calls, "the faulting page came from fault-around");
	check(pte_present(pte_of(mm, va)) && pte_present(pte_of(mm, va + 15 * PAGE_SIZE)), "16 pages of the window mapped",
	      1, 0);
	check_eq(0L, static_cast<long>(pte_of(mm, va + 16 * PAGE_SIZE)), "nothing past the window");
	check_eq(16L, mm->rss_file, "the mapped pages count as file pages");
	check_eq(1, page_mapcount(file_pages[0]), "a mapped file page counts one mapping");
	// Page 16 lies in the second window, hence the word ending in 0x10 and a second map_pages
	// call.
	check_eq(0xf11e0010U, read_word(va + 16 * PAGE_SIZE), "the next window");
	check_eq(2, map_pages_calls, "one more call for it");

	// A private write copies the file's page into an anonymous one.
	vma = ops_area(mm, base + 0x400000, 4, R | VMA_WRITE, &page_cache_ops, nullptr);
	// Offset 4 makes the area's first page file page 4. The write goes to byte 8, that is word 2,
	// so word 0 of the copy still shows the file's data while word 2 of the file page has to stay
	// 0.
	vma->page_offset = 4;
	check(uput(vma->start + 8, 0x1234), "private write to a file page", 1, 0);
	page *copy = page_of_pfn(pfn_of(mm, vma->start));
	check(page_is_anon(copy), "the written page is an anonymous copy", 1, 0);
	check_eq(0xf11e0004U, kernel_words(copy)[0], "the copy holds the file's data");
	check_eq(0U, kernel_words(file_pages[4])[2], "the file's page is not written");
	// The other way to a private copy: the read first maps the file page itself read-only, and the
	// write then faults on a present entry. The write above met an empty entry and copied at once.
	check_eq(0xf11e0005U, read_word(vma->start + PAGE_SIZE), "a read maps the file's own page");
	check(uput(vma->start + PAGE_SIZE, 1), "then a write", 1, 0);
	check(page_of_pfn(pfn_of(mm, vma->start + PAGE_SIZE)) != file_pages[5], "copy on write of the mapped file page",
	      0, 0);
	check_eq(0xf11e0005U, kernel_words(file_pages[5])[0], "the file page keeps its data");

	// A shared write notifies the area; its answer 0 means the page went:
	// nothing is installed.
	vma = ops_area(mm, base + 0x600000, 2, R | VMA_WRITE | VMA_SHARED | VMA_MAYSHARE, &mkwrite_ops, nullptr);
	vma->page_offset = 8;
	mkwrite_calls = 0;
	page *pg = file_pages[8];
	address_space *mapping = pg->mapping;
	// A cleared mapping is what a page looks like after truncation. The fault then returns 0
	// without an entry, so the access would simply be tried again. The pointer is put back before
	// the real write below.
	pg->mapping = nullptr;
	check_eq(0U, handle_mm_fault(mm, vma, vma->start, FAULT_REQ_WRITE), "page truncated during page_mkwrite");
	check_eq(1, mkwrite_calls, "page_mkwrite asked");
	check_eq(0L, static_cast<long>(pte_of(mm, vma->start)), "nothing installed");
	pg->mapping = mapping;
	// This store replaces the identifying word of file page 8 for the rest of the run. Tests that
	// come later must not expect 0xf11e0008 there.
	check(uput(vma->start, 0x55), "shared write", 1, 0);
	check_eq(pfn_of_page(pg), pfn_of(mm, vma->start), "a shared write maps the page itself");
	check(page_flag_test(pg, PG_dirty), "and makes it dirty", 1, 0);
	check_eq(0x55U, kernel_words(pg)[0], "the write reaches the page");

	// A shared writable raw-frame area whose pfn_mkwrite agrees.
	vma = ops_area(mm, base + 0x800000, 1, VMA_READ | VMA_WRITE | VMA_SHARED | VMA_MAYREAD | VMA_MAYWRITE,
		       &pfn_ops, nullptr);
	page *frame = alloc_page(GFP_STANDARD | GFP_ZERO);
	down_write(&mm->mmap_lock);
	// The flag marks the entries as bare frame numbers, so unmapping does not touch the frame's
	// counts. It has to be set before the entry is installed.
	vma->vm_flags |= VMA_PFNMAP;
	pte_t *ptep = pte_lookup_or_alloc(mm, vma->start, nullptr);
	// The entry is present but write-protected, so the write fault takes the path for existing
	// entries, where pfn_mkwrite is asked, and not the path that looks for a page.
	set_pte(ptep, pte_wrprotect(pfn_pte(pfn_of_page(frame), static_cast<pte_t>(vma->page_prot))));
	up_write(&mm->mmap_lock);
	check_eq(FAULT_RES_WRITE, handle_mm_fault(mm, vma, vma->start, FAULT_REQ_WRITE), "pfn_mkwrite 0: reuse");
	check(pte_write(pte_of(mm, vma->start)), "the entry is writable", 1, 0);
	check_eq(1, pfn_mkwrite_calls, "pfn_mkwrite asked once");
	down_write(&mm->mmap_lock);
	// A raw-frame entry holds no reference, so nothing would keep the frame alive for it. The
	// entry has to go before the frame is freed.
	zap_vma_ptes(vma, vma->start, PAGE_SIZE);
	up_write(&mm->mmap_lock);
	__free_page(frame);
}

// ---- Special mappings ---------------------------------------------------------------------

void test_special_mapping()
{
	mm_struct *mm = fresh_space();
	// Static because the area goes on using the array after this function returns: faults look
	// pages up in it, and the space is torn down by the next test's fresh_space.
	static page *pages[3];
	pages[0] = file_pages[20];
	pages[1] = file_pages[21];
	// The null entry ends the array. The area is three pages long but has two pages behind it, so
	// offsets 0 and 1 can be mapped and offset 2 has to raise SIGBUS.
	pages[2] = nullptr;
	const unsigned long addr = 0x7fff0000 - 4 * PAGE_SIZE;
	down_write(&mm->mmap_lock);
	int err = special_mapping_install_pages(mm, addr, 3 * PAGE_SIZE, VMA_READ | VMA_EXEC | VMA_MAYREAD | VMA_MAYEXEC,
						pages);
	up_write(&mm->mmap_lock);
	check_eq(0, err, "special mapping installed");
	check_eq(3UL, mm->total_vm, "its pages counted");
	vm_area_struct *vma = find_vma(mm, addr);
	check(vma->vm_flags & VMA_DONTEXPAND, "it never expands", 1, 0);
	check_eq(0xf11e0015U, read_word(addr + PAGE_SIZE), "the second page of the array");
	check_eq(FAULT_RES_SIGBUS, handle_mm_fault(mm, vma, addr + 2 * PAGE_SIZE, 0),
		 "a fault past the last page of the array");
	// The range starts one page into the area installed above, so the insertion has to be refused.
	check_eq(-ENOMEM, special_mapping_install_pages(mm, addr + PAGE_SIZE, PAGE_SIZE, VMA_READ, pages),
		 "no special mapping over another area");
}

// ---- Raw frames and kernel pages ------------------------------------------------------------

void test_raw_frames()
{
	mm_struct *mm = fresh_space();
	page *frames = alloc_pages(GFP_STANDARD | GFP_ZERO, 1);
	// An order-1 allocation is one block of two frames. Splitting gives both frames a count of
	// their own, so that they can be freed one by one at the end.
	split_page(frames, 1);
	unsigned long pfn = pfn_of_page(frames);
	kernel_words(frames)[0] = 0xf4a3e000;
	kernel_words(frames + 1)[0] = 0xf4a3e001;

	unsigned long a = map(0x30000000, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	vm_area_struct *vma = find_vma(mm, a);
	down_write(&mm->mmap_lock);
	// A private writable area records its raw frames as one run, with the first frame number in
	// page_offset. That can describe a remap of the whole area but not of a part, so the one-page
	// call has to fail.
	check_eq(-EINVAL, remap_pfn_range(vma, a, pfn, PAGE_SIZE, vma->page_prot),
		 "raw frames over part of a private writable area");
	check_eq(0, remap_pfn_range(vma, a, pfn, 2 * PAGE_SIZE, vma->page_prot), "over the whole area");
	up_write(&mm->mmap_lock);
	// The mask has one bit for each of the four flags. Comparing the masked value with the mask
	// demands all four, where a plain truth test would pass with one.
	check_eq(0x04044400UL, vma->vm_flags & 0x04044400UL, "the area gains IO, PFNMAP, DONTEXPAND, DONTDUMP");
	check_eq(pfn, vma->page_offset, "its offset names the first frame");
	check_eq(0xf4a3e001U, read_word(a + PAGE_SIZE), "reads see the frames");
	unsigned long found = 0;
	check_eq(0, follow_pfn(vma, a + PAGE_SIZE, &found), "follow_pfn");
	check_eq(pfn + 1, found, "the frame behind the address");
	// The frame is shared with its owner, so the write has to go to a copy. After it, address a
	// maps an ordinary anonymous page while the next address still maps frame pfn + 1.
	check(uput(a, 7), "a write to a raw frame of a private area", 1, 0);
	check(pfn_of(mm, a) != pfn, "copy on write of a raw frame", static_cast<long>(pfn), static_cast<long>(pfn_of(mm, a)));
	check_eq(0xf4a3e000U, kernel_words(frames)[0], "the raw frame is not written");
	check_eq(7U, read_word(a), "the copy holds the write");
	check_eq(0xf4a3e001U, read_word(a + PAGE_SIZE), "the other frame stays mapped");

	unsigned long b = map(0x30100000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	vm_area_struct *anon = find_vma(mm, b);
	check_eq(-EINVAL, follow_pfn(anon, b, &found), "follow_pfn on an ordinary area");
	check_eq(-1, zap_vma_ptes(anon, b, PAGE_SIZE), "zap_vma_ptes needs raw frames");
	// The area's offset of 5 pages lies beyond the 4 pages of memory offered in the next call, so
	// nothing would be left to map.
	anon->page_offset = 5;
	check_eq(-EINVAL, vm_iomap_memory(anon, 0x10000000, 4 * PAGE_SIZE), "an area offset beyond the memory");

	// Kernel pages.
	page *kpage = alloc_page(GFP_STANDARD | GFP_ZERO);
	kernel_words(kpage)[0] = 0x6b706167;
	unsigned long c = map(0x30200000, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	vm_area_struct *shared = find_vma(mm, c);
	// Depends on the write to a further up: that write replaced the raw frame by an anonymous
	// copy, which serves here as the page that must be refused.
	page *anonpage = page_of_pfn(pfn_of(mm, a));
	down_write(&mm->mmap_lock);
	// The area has two pages, so c + 2 * PAGE_SIZE is the first address past its end.
	check_eq(-EFAULT, vm_insert_page(shared, c + 2 * PAGE_SIZE, kpage), "vm_insert_page outside the area");
	check_eq(-EINVAL, vm_insert_page(shared, c, anonpage), "vm_insert_page of an anonymous page");
	long file_before = mm->rss_file;
	// Taken just before the insertion, so the checks below measure its effect alone: one more
	// reference and one more file page. The refused second insertion must add to neither.
	s32 count = kpage->_count;
	check_eq(0, vm_insert_page(shared, c, kpage), "vm_insert_page");
	check_eq(-EBUSY, vm_insert_page(shared, c, kpage), "vm_insert_page on an occupied slot");
	up_write(&mm->mmap_lock);
	check(shared->vm_flags & VMA_MIXEDMAP, "the area becomes mixed", 1, 0);
	check_eq(count + 1, kpage->_count, "the entry holds a reference");
	check_eq(file_before + 1, mm->rss_file, "counted as a file page");
	check_eq(0x6b706167U, read_word(c), "the kernel page is visible");
	// The area goes before the page is freed, and the count must be back at its starting value,
	// leaving the allocation's own reference for __free_page.
	vm_munmap(c, 2 * PAGE_SIZE);
	check_eq(count, kpage->_count, "unmapping drops the reference");
	__free_page(kpage);
	// Unmapping frees the anonymous copy at a but leaves the raw frames alone, since their entries
	// held no reference. That is why both frames are freed by hand afterwards.
	vm_munmap(a, 2 * PAGE_SIZE);
	__free_page(frames);
	__free_page(frames + 1);
}

// More pages than the record and nine batch pages hold: the teardown
// flushes and frees midway and loses no page.
void test_big_teardown()
{
	mm_struct *mm = fresh_space();
	// The local record plus the largest number of full batches is what can be gathered before a
	// flush. The extra 100 pages force at least one flush in the middle of the range.
	constexpr unsigned long N = MMU_GATHER_LOCAL_PAGES + MMU_GATHER_MAX_BATCHES * PAGE_FREE_BATCH_MAX + 100;
	// One page serves for all N entries, so the test needs little memory, and a reference lost or
	// dropped twice shows directly in a single counter.
	page *kpage = alloc_page(GFP_STANDARD | GFP_ZERO);
	s32 count = kpage->_count;
	unsigned long a = map(0x40000000, N * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	vm_area_struct *vma = find_vma(mm, a);
	down_write(&mm->mmap_lock);
	int err = 0;
	for (unsigned long i = 0; i < N && !err; i++)
		err = vm_insert_page(vma, a + i * PAGE_SIZE, kpage);
	up_write(&mm->mmap_lock);
	check_eq(0, err, "one page inserted many times");
	check_eq(count + static_cast<s32>(N), kpage->_count, "each entry holds a reference");
	// Read before unmapping, because nr_ptes is back at 0 afterwards. The free-page check below
	// needs the number of tables that went.
	long tables = mm->nr_ptes;
	long free_before = global_page_state(NR_FREE_PAGES);
	check_eq(0, vm_munmap(a, N * PAGE_SIZE), "unmap them all");
	check_eq(count, kpage->_count, "every reference dropped");
	// mapcount starts at -1, so -1 means unmapped and 0 would mean one mapping.
	check_eq(-1, kpage->mapcount, "no mapping left");
	check_eq(0L, mm->nr_ptes, "the page tables went");
	// At least, not exactly, the number of tables: other memory may be freed during the unmap as
	// well.
	check(global_page_state(NR_FREE_PAGES) >= free_before + tables, "the tables are free memory again",
	      free_before + tables, global_page_state(NR_FREE_PAGES));
	__free_page(kpage);
}

// ---- Pinning, remote copies, walks ------------------------------------------------------------

int count_entries(pte_t *pte, unsigned long, unsigned long, mm_walk_request *walk)
{
	if (pte_present(*pte))
		(*static_cast<int *>(walk->private_data))++;
	return 0;
}

// Hole pages are counted in thousands, so one integer carries both totals. Two hole pages and two
// present entries give 2002, as long as the entries stay below 1000.
int count_holes(unsigned long start, unsigned long end, mm_walk_request *walk)
{
	(*static_cast<int *>(walk->private_data)) += 1000 * static_cast<int>((end - start) >> PAGE_SHIFT);
	return 0;
}

void test_user_page_access()
{
	mm_struct *mm = fresh_space();
	task_struct *tsk = get_current();
	unsigned long a = map(0x50000000, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	unsigned long io = map(0x50100000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	find_vma(mm, io)->vm_flags |= VMA_IO;
	page *pages[3] = {};

	down_read(&mm->mmap_lock);
	check_eq(-EFAULT, get_user_pages(tsk, mm, io, 1, 0, 0, pages, nullptr), "pinning inside an IO area");
	check_eq(0L, get_user_pages(tsk, mm, a, 0, 0, 0, pages, nullptr), "pinning nothing");
	// Three pages are asked for and two are mapped. Once some pages are pinned, the call returns
	// their number instead of the error met on the next one.
	check_eq(2L, get_user_pages(tsk, mm, a, 3, 1, 0, pages, nullptr), "pinning stops at the unmapped page");
	up_read(&mm->mmap_lock);
	check_eq(2L, mm->rss_anon, "the write pins faulted both pages in");
	check_eq(pfn_of(mm, a + PAGE_SIZE), pfn_of_page(pages[1]), "in address order");
	// Pinning took a reference on both pages, and the caller has to give them back.
	put_page(pages[0]);
	put_page(pages[1]);

	// A kill pending before the first page: the call is restarted.
	tsk->pending.signal.sig[0] |= 1u << (SIGKILL - 1);
	// The pending bit alone is not enough: the thread flag is what tells the kernel to look at the
	// pending set. Signal numbers start at 1, so SIGKILL sits at bit SIGKILL - 1.
	set_tsk_thread_flag(tsk, TIF_SIGPENDING);
	down_read(&mm->mmap_lock);
	check_eq(-512L, get_user_pages(tsk, mm, a, 1, 0, 0, pages, nullptr), "a fatal signal before any page");
	up_read(&mm->mmap_lock);
	// Both marks are removed again, or the remote accesses and the population below would be cut
	// short by the same pending kill.
	tsk->pending.signal.sig[0] &= ~(1u << (SIGKILL - 1));
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);

	// ptrace poking a read-only private text page: the page is copied and
	// written, the text itself stays.
	static page *text[2] = {file_pages[24], nullptr};
	const unsigned long t = 0x00400000;
	down_write(&mm->mmap_lock);
	special_mapping_install_pages(mm, t, PAGE_SIZE, VMA_READ | VMA_EXEC | VMA_MAYREAD | VMA_MAYWRITE | VMA_MAYEXEC,
				      text);
	up_write(&mm->mmap_lock);
	u32 word = 0x0000000d;  // break
	// VMA_MAYWRITE without VMA_WRITE is what allows this: the process itself cannot write, but a
	// forced access may, and it works on a private copy. Byte 16 is word 4 of the page.
	check_eq(4, task_access_remote_memory(tsk, t + 16, &word, 4, 1), "a forced write into read-only text");
	check_eq(0U, kernel_words(file_pages[24])[4], "the text's page is untouched");
	check_eq(0x0000000dU, read_word(t + 16), "the process sees the poked word");
	// Dirty but not writable is the mark of a copy made by a forced write. The lookup checks that
	// follow rest on this combination.
	pte_t pte = pte_of(mm, t);
	check(!pte_write(pte) && pte_dirty(pte), "its copy stays read-only", 0, static_cast<long>(pte));
	check(page_is_anon(page_of_pfn(pte_pfn(pte))), "and is anonymous", 1, 0);
	u32 back = 0;
	check_eq(4, task_access_remote_memory(tsk, t + 16, &back, 4, 0), "a remote read");
	check_eq(0x0000000dU, back, "reads the poked word");

	// A forced write accepts a read-only entry only while it maps the
	// anonymous copy: a file page showing through again faults anew.
	vm_area_struct *vma = find_vma(mm, t);
	unsigned int mask;
	down_read(&mm->mmap_lock);
	page *pg = page_lookup_in_vma(vma, t, GUP_WRITE | GUP_FORCE | GUP_COW, &mask);
	check(pg == page_of_pfn(pte_pfn(pte)), "the anonymous copy is accepted", 1, 0);
	pgd_t *pgd = pgd_offset(mm->page_dir, t);
	// Saved because the entry is about to be swapped for one that has no reference or mapping
	// count behind it. If it were not put back, teardown would drop counts the text page never
	// gained and lose the anonymous copy.
	pte_t copy_pte = *pte_offset(pgd, t);
	*pte_offset(pgd, t) = pte_mkdirty(pfn_pte(pfn_of_page(file_pages[24]), static_cast<pte_t>(vma->page_prot)));
	pg = page_lookup_in_vma(vma, t, GUP_WRITE | GUP_FORCE | GUP_COW, &mask);
	check(pg == nullptr, "a dirty read-only entry of a file page is refused", 0, reinterpret_cast<long>(pg));
	*pte_offset(pgd, t) = copy_pte;
	// Moving the space to a new ASID makes any translation cached during the swap unusable.
	tlb_flush_mm_by_new_asid(mm);
	up_read(&mm->mmap_lock);

	// Population with errors ignored goes past an area that fails.
	static page *short_array[2] = {file_pages[25], nullptr};
	// Two pages of area with one page in the array, so the second page raises SIGBUS when it is
	// faulted in.
	down_write(&mm->mmap_lock);
	special_mapping_install_pages(mm, 0x00500000, 2 * PAGE_SIZE, VMA_READ | VMA_MAYREAD, short_array);
	up_write(&mm->mmap_lock);
	// The range runs from the short area, across a large gap, to the end of the area at a. It
	// succeeds because the failing area is skipped, and the same two pages fail below when errors
	// count.
	check_eq(0, mm_prefault_range(0x00500000, 0x50000000 + 2 * PAGE_SIZE - 0x00500000, 1),
		 "population ignoring errors");
	check(pte_present(pte_of(mm, 0x00500000)), "the area's first page was faulted in", 1, 0);
	check(mm_prefault_range(0x00500000, 2 * PAGE_SIZE, 0) < 0, "without ignoring, the error", 1, 0);

	// Walks.
	mm_walk_request walk = {};
	int n = 0;
	walk.mm = mm;
	walk.entry_cb = count_entries;
	walk.private_data = &n;
	// The end must lie beyond the start, so an empty range is an error and not a successful walk
	// of zero pages.
	check_eq(-EINVAL, page_walk_range(a, a, &walk), "a walk of nothing");
	check_eq(0, page_walk_range(a, a + 2 * PAGE_SIZE, &walk), "a walk over the area");
	check_eq(2, n, "two present entries");
	n = 0;
	walk.gap_cb = count_holes;
	// The range is four pages long: one hole, the two mapped pages, one hole. The walk joins them
	// in one pass, calling gap_cb for the outer pages and entry_cb for the inner ones.
	check_eq(0, page_walk_range(a - PAGE_SIZE, a + 3 * PAGE_SIZE, &walk), "a walk with holes around");
	check_eq(2 * 1000 + 2, n, "two pages of holes, two entries");

	// The command line of a process that overwrote its arguments.
	const unsigned long args = 0x50000000 + PAGE_SIZE;
	copy_to_user(user_ptr<void>(args), "abc", 3);
	// Eight bytes, counting the literal's final 0. The argument area ends at "abc" with no 0 at
	// its end, so reading goes on into the environment up to the embedded 0, which gives 3 + 3 = 6
	// characters and leaves "ghi" out.
	copy_to_user(user_ptr<void>(args + 3), "def\0ghi", 8);
	mm->args_start = args;
	mm->args_end = args + 3;
	mm->environ_start = args + 3;
	mm->environ_end = args + 11;
	char buf[32] = {};
	check_eq(6, task_read_command_line(tsk, buf, sizeof(buf)), "arguments running into the environment");
	// The returned length of 6 does not count a terminator. strcmp finds one because buf was
	// zeroed.
	check_eq(0, strcmp(buf, "abcdef"), "joined up to the first 0");
}

// ---- LRU lists -------------------------------------------------------------------------------

void test_lru()
{
	// Empties the vectors left over from earlier tests. Otherwise the 14 pages added below would
	// not be exactly one full vector.
	lru_pagevecs_drain_local();
	page *pages[15];
	for (auto &pg : pages) {
		pg = alloc_page(GFP_STANDARD);
		// Sorts the page with the anonymous lists, whose counters the checks compare.
		pg->flags |= 1u << PG_swapbacked;
	}
	zone *z = page_zone(pages[0]);
	// Baselines, since the zone's lists already hold pages of others. The checks below look at
	// differences.
	long inactive = zone_page_state(z, NR_INACTIVE_ANON), active = zone_page_state(z, NR_ACTIVE_ANON);
	for (int i = 0; i < 14; i++)
		lru_cache_add_anon_page(pages[i]);
	check(!page_flag_test(pages[0], PG_lru), "14 pages wait in the vector", 0, 1);
	// The first call sets the referenced bit and the second turns that into active. The page is
	// still in the vector and on no list, so the flag alone changes and decides the list when the
	// vector is applied.
	mark_page_accessed(pages[13]);
	mark_page_accessed(pages[13]);
	check(page_flag_test(pages[13], PG_active), "accessed twice while queued: marked active", 1, 0);
	lru_cache_add_anon_page(pages[14]);
	check(page_flag_test(pages[0], PG_lru), "the 15th applies the first 14", 1, 0);
	check(!page_flag_test(pages[14], PG_lru), "and stays queued itself", 0, 1);
	// Of the 14 pages applied, page 13 was marked active, which leaves 13 inactive. Page 14 is in
	// neither count because it is still queued.
	check_eq(inactive + 13, zone_page_state(z, NR_INACTIVE_ANON), "13 on the inactive list");
	check_eq(active + 1, zone_page_state(z, NR_ACTIVE_ANON), "the accessed one on the active list");
	lru_pagevecs_drain_local();
	check(page_flag_test(pages[14], PG_lru), "drained", 1, 0);

	// An active page with the referenced bit clear: only marked.
	page_flag_clear(pages[13], PG_referenced);
	mark_page_accessed(pages[13]);
	check(page_flag_test(pages[13], PG_referenced) && page_flag_test(pages[13], PG_active),
	      "an active page is only marked referenced", 1, 0);

	// The pages still hold their own reference: dropping it frees them and
	// takes them off the lists.
	for (auto *pg : pages)
		put_page(pg);
	check_eq(inactive, zone_page_state(z, NR_INACTIVE_ANON), "freed pages leave the inactive list");
	check_eq(active, zone_page_state(z, NR_ACTIVE_ANON), "and the active list");

	// Segments of a whole page only.
	char *buf = static_cast<char *>(kmalloc(2 * PAGE_SIZE, GFP_STANDARD));
	page *got[2];
	// The second segment is one byte short of a page. The call takes the first, stops at the
	// second and reports 1 instead of failing.
	kernel_page_segment segs[2] = {{reinterpret_cast<void *>(__get_free_page(GFP_STANDARD)), PAGE_SIZE},
				       {buf, PAGE_SIZE - 1}};
	check_eq(1, get_kernel_pages(segs, 2, 0, got), "get_kernel_pages stops at a shorter segment");
	// Gives back the reference taken by get_kernel_pages. The allocation's own reference is
	// dropped by free_page.
	put_page(got[0]);
	free_page(reinterpret_cast<unsigned long>(segs[0].base));
	kfree(buf);

	pagevec pv;
	pagevec_init(&pv, 0);
	pagevec_add(&pv, pages[0]);
	// 0x1002 has bit 1 set, which an aligned page pointer cannot have. It sits between two real
	// pointers, so removing it also shows that the rest closes up in order.
	pagevec_add(&pv, reinterpret_cast<page *>(0x1002));
	pagevec_add(&pv, pages[1]);
	pagevec_strip_shadows(&pv);
	check_eq(2U, pagevec_count(&pv), "shadow entries stripped");
	check(pv.pages[0] == pages[0] && pv.pages[1] == pages[1], "pages kept in order", 1, 0);
}

// ---- Reverse map -----------------------------------------------------------------------------

void test_rmap()
{
	mm_struct *parent = fresh_space();
	unsigned long a = map(0x60000000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	// The first write faults in the anonymous page, and with it the area gets the anon_vma
	// examined below.
	uput(a, 1);
	page *pg = page_of_pfn(pfn_of(parent, a));
	vm_area_struct *pvma = find_vma(parent, a);
	anon_vma *root = pvma->anon_vma;
	check_eq(2UL, root->degree, "a new root counts itself and its area");

	mm_struct *c1 = mm_fork_copy(parent);
	mm_struct *c2 = mm_fork_copy(parent);
	check_eq(3, page_mapcount(pg), "mapped by three areas");
	vm_area_struct *v1 = find_vma(c1, a);
	check(v1->anon_vma != root && v1->anon_vma->root == root, "the child has an anon_vma under the root", 1, 0);
	// One reference for the root itself and one for the anon_vma of each child: 1 + 2 = 3.
	check_eq(3, atomic_read(&root->refcount), "each child holds the root");

	// Make all three entries young, then count.
	mm_struct *all[] = {parent, c1, c2};
	// Set by hand in all three spaces, so the count of 3 does not depend on what the fork or
	// earlier accesses left in the young bits.
	for (mm_struct *mm : all) {
		pgd_t *pgd = pgd_offset(mm->page_dir, a);
		*pte_offset(pgd, a) = pte_mkyoung(*pte_offset(pgd, a));
	}
	unsigned long flags;
	lock_page(pg);
	// The 1 tells the routine that the caller already holds the page lock. The walk clears the
	// young bits it counts, so the second call finds 0.
	check_eq(3, page_count_references(pg, 1, &flags), "three young references");
	check_eq(0, page_count_references(pg, 1, &flags), "the walk cleared them");
	unlock_page(pg);
	check_eq(0, page_mkclean(pg), "an anonymous page is not cleaned");

	// Locked area: the walk ends there with the flag.
	vm_area_struct *v2 = find_vma(c2, a);
	// Set by hand on the second child's area and removed afterwards, so the later teardown does
	// not treat the area as locked.
	v2->vm_flags |= VMA_LOCKED;
	lock_page(pg);
	page_count_references(pg, 1, &flags);
	check(flags & VMA_LOCKED, "a locked area reports the locked flag", 1, 0);
	unlock_page(pg);
	v2->vm_flags &= ~VMA_LOCKED;

	// The entry at a exists but maps another frame. The lookup has to compare frames, not just
	// find a present entry.
	check(page_find_pte(file_pages[0], parent, a, false) == nullptr, "page_find_pte refuses another page's entry", 1, 0);

	// A child's own copy is found only through the child.
	mm_enter(c1);
	// uput writes through the running task's space, which is why c1 had to be entered first. The
	// write breaks the sharing for c1, so the original goes from three mappings to two.
	uput(a, 2);
	page *copy = page_of_pfn(pfn_of(c1, a));
	check(page_anon_vma_of(copy) == v1->anon_vma, "a child's copy points at the child's anon_vma", 1, 0);
	check_eq(2, page_mapcount(pg), "the original lost one mapping");

	// The children go: the root's count falls back and the root stays.
	mm_enter(parent);
	// The parent was entered first because c1 was the running space until then. The children drop
	// their two references on the root, which takes its count from 3 back to 1.
	mm_destroy(c1);
	mm_destroy(c2);
	check_eq(1, atomic_read(&root->refcount), "the children's anon_vmas released the root");
	check_eq(1, page_mapcount(pg), "only the parent maps the page");

	// A child that exits leaves its anon_vma to its own child's areas with
	// degree 1; the next fork there adopts it instead of allocating.
	mm_struct *child = mm_fork_copy(parent);
	mm_struct *grandchild = mm_fork_copy(child);
	anon_vma *child_own = find_vma(child, a)->anon_vma;
	mm_destroy(child);
	// The pointer outlives the child because the grandchild's area is still linked to this
	// anon_vma. What remains of its degree is the grandchild's own anon_vma below it.
	check_eq(1UL, child_own->degree, "the exited child's anon_vma serves only the grandchild's");
	mm_struct *second = mm_fork_copy(grandchild);
	check(find_vma(second, a)->anon_vma == child_own,
	      "a fork adopts an anon_vma of degree 1 that is not the parent area's own", 1, 0);
	// second goes before grandchild, and the root's count of 1 afterwards shows that the adopted
	// anon_vma was released too, not just those allocated by a fork.
	mm_destroy(second);
	mm_destroy(grandchild);
	check_eq(1, atomic_read(&root->refcount), "every child anon_vma freed");
}


// ---- File mappings ------------------------------------------------------------------------------

// A file of the test's own: an inode whose page cache is file_pages,
// opened in a chosen mode, on a mount with chosen flags. Its mmap installs
// the page-cache fault operation of the test.
inode_cache test_inode;
super_block test_sb;
vfs_mount test_mount;
filp test_file;
int file_mmap_calls;

int test_file_mmap(filp *, vm_area_struct *vma)
{
	file_mmap_calls++;
	vma->ops = &page_cache_ops;
	return 0;
}

const file_ops test_file_operations = {.mmap = test_file_mmap};
const file_ops no_mmap_operations = {};

// There is one file record, reconfigured by each call. A caller therefore has to map before the
// next call, and areas mapped earlier see the changed mode and operations through their file
// pointer.
filp *open_test_file(u32 mode, int mnt_flags = 0, const file_ops *ops = &test_file_operations)
{
	test_file.mode = mode;
	test_file.ops = ops;
	test_mount.mnt_flags = mnt_flags;
	return &test_file;
}

void make_test_file()
{
	// Starts the mapping's area tree and counters afresh. Both callers run fresh_space first, so
	// no area is still linked to the tree at this point.
	address_space_init_once(&test_inode.data);
	test_inode.data.host = &test_inode;
	test_inode.mapping = &test_inode.data;
	test_inode.mode = 0100644;
	test_inode.sb = &test_sb;
	// Its mount is a bare record: writes through the mapping keep no times.
	test_inode.flags = IFLAG_NOCMTIME;
	atomic_set(&test_inode.writecount, 0);
	test_file.inode = &test_inode;
	test_file.mapping = &test_inode.data;
	test_file.path.mnt = &test_mount;
	// Never the last reference: the test owns the record.
	atomic_set(&test_file.count, 1000);
	for (page *pg : file_pages)
		pg->mapping = &test_inode.data;
}

unsigned long map_file(filp *file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		       unsigned long offset)
{
	return vm_mmap(file, addr, len, prot, flags, offset);
}

void test_file_mappings()
{
	mm_struct *mm = fresh_space();
	make_test_file();
	address_space *mapping = &test_inode.data;
	constexpr unsigned long RO = FMODE_READ, RDWR = FMODE_READ | FMODE_WRITE;

	struct {
		u32 mode;
		int mnt_flags;
		const file_ops *ops;
		unsigned long prot, flags;
		long expected;
		const char *what;
	} cases[] = {
		{FMODE_WRITE, 0, &test_file_operations, PROT_READ, MAP_PRIVATE, -EACCES, "a file opened write-only"},
		{RO, 0, &test_file_operations, RW, MAP_SHARED, -EACCES, "MAP_SHARED with PROT_WRITE on a read-only file"},
		{RO, 0, &no_mmap_operations, PROT_READ, MAP_PRIVATE, -ENODEV, "a file without an mmap operation"},
		{RO, mntf_noexec, &test_file_operations, PROT_READ | PROT_EXEC, MAP_PRIVATE, -EPERM,
		 "PROT_EXEC on a noexec mount"},
		{RO, 0, &test_file_operations, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, -EINVAL, "a file mapping growing down"},
		{RO, 0, &test_file_operations, PROT_READ, 0, -EINVAL, "a mapping type neither shared nor private"},
	};
	// A failed mapping returns its negative error number as an unsigned long, so the expected
	// value is cast the same way. Address 0 leaves the choice of place to the kernel.
	for (auto &c : cases)
		check_eq(static_cast<unsigned long>(c.expected),
			 map_file(open_test_file(c.mode, c.mnt_flags, c.ops), 0, PAGE_SIZE, c.prot, c.flags, 0), c.what);

	// A private writable mapping of a read-only file is fine: writes copy.
	unsigned long priv = map_file(open_test_file(RO), 0x11000000, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED,
				      2 * PAGE_SIZE);
	check_eq(0x11000000UL, priv, "MAP_PRIVATE with PROT_WRITE on a read-only file");
	vm_area_struct *pv = find_vma(mm, priv);
	check_eq(2UL, pv->page_offset, "the area's file offset");
	check(pv->ops == &page_cache_ops && pv->file == &test_file, "the file's mmap set the area up", 1, 0);
	check(mapping_has_user_mappings(mapping), "the mapping knows it is mapped", 1, 0);
	check_eq(1UL, mm->shared_vm / 4, "a file area counts in shared_vm");
	// The area starts at file page 2, so its second page is file page 3. The private write below
	// goes to its third page, which is file page 4.
	check_eq(0xf11e0003U, read_word(priv + PAGE_SIZE), "a read maps the file's page");
	check(uput(priv + 2 * PAGE_SIZE, 0x77), "a private write", 1, 0);
	check_eq(0U, kernel_words(file_pages[4])[0] == 0x77 ? 1U : 0U, "the file's page is not written");

	// A shared read-only mapping of a read-only file may never be made
	// writable.
	unsigned long ro_shared = map_file(open_test_file(RO), 0x11100000, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
	vm_area_struct *rv = find_vma(mm, ro_shared);
	// VMA_MAYSHARE still records that the caller asked for MAP_SHARED. Without VMA_MAYWRITE, a
	// later protection change cannot add write access.
	check(!(rv->vm_flags & (VMA_MAYWRITE | VMA_SHARED)) && (rv->vm_flags & VMA_MAYSHARE),
	      "shared without write mode: neither may-write nor shared", 0, static_cast<long>(rv->vm_flags));

	// A shared writable mapping counts as a writer of the mapping.
	unsigned long shared = map_file(open_test_file(RDWR), 0x11200000, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED, 0);
	check_eq(0x11200000UL, shared, "a shared writable mapping");
	check_eq(1, atomic_read(&mapping->i_mmap_writable), "it counts as a writer of the mapping");
	check(uput(shared + 4, 0xabc), "a write through it", 1, 0);
	check_eq(0xabcU, kernel_words(file_pages[0])[1], "reaches the file's page");
	// The result is the number of entries cleaned, here the one in the shared area.
	// Write-protecting it makes the next write fault again, so new dirtying is noticed.
	check_eq(1, page_mkclean(file_pages[0]), "page_mkclean write-protects the shared entry");
	check(!pte_write(pte_of(mm, shared)) && !pte_dirty(pte_of(mm, shared)), "clean and read-only now", 0, 0);
	check_eq(0, page_mkclean(file_pages[3]), "a page mapped only privately is not cleaned");
	check(uput(shared + 8, 1), "writing again faults it writable", 1, 0);

	// Fork: the child's copy of the shared area joins the file's areas
	// right after the original and counts as a writer too.
	mm_struct *child = mm_fork_copy(mm);
	check_eq(2, atomic_read(&mapping->i_mmap_writable), "the child's shared area is a writer too");
	// The search covers page 0, which both MAP_SHARED areas map, in parent and child alike. The
	// first two hits lie in different spaces because a copy goes directly behind its original.
	vm_area_struct *first = vma_file_tree_first(&mapping->i_mmap, 0, 0);
	vm_area_struct *after = first ? vma_file_tree_next(first, 0, 0) : nullptr;
	check(first && after && first->mm != after->mm, "both copies are in the file's tree", 1, 0);
	mm_enter(child);
	check(uput(shared + 12, 0x5eed), "the child writes the shared page", 1, 0);
	// The parent is entered again both to read through its own entry and because the child's space
	// is about to be destroyed.
	mm_enter(mm);
	check_eq(0x5eedU, read_word(shared + 12), "the parent sees the child's shared write");
	mm_destroy(child);
	check_eq(1, atomic_read(&mapping->i_mmap_writable), "the child's exit gives its count back");

	// Sealed against writing (negative count): no new shared writable
	// mapping; a deny-write mapping of a file open for writing fails.
	atomic_set(&mapping->i_mmap_writable, -1);
	check_eq(static_cast<unsigned long>(-EPERM), map_file(open_test_file(RDWR), 0, PAGE_SIZE, RW, MAP_SHARED, 0),
		 "a sealed file refuses shared writable mappings");
	// Back to the true value: one shared writable area is still mapped. The final check for 0
	// after unmapping depends on it.
	atomic_set(&mapping->i_mmap_writable, 1);
	// A positive count means open writers and a negative one means mappings that deny writing. The
	// two exclude each other, so the mapping fails here and takes the count to -1 once it is back
	// at 0.
	atomic_set(&test_inode.writecount, 1);
	check_eq(static_cast<unsigned long>(-ETXTBSY),
		 map_file(open_test_file(RO), 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, 0),
		 "a deny-write mapping of a file being written");
	atomic_set(&test_inode.writecount, 0);
	unsigned long text = map_file(open_test_file(RO), 0x11300000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_DENYWRITE, 0);
	check_eq(-1, atomic_read(&test_inode.writecount), "a deny-write mapping holds the write count down");
	vm_munmap(text, PAGE_SIZE);
	check_eq(0, atomic_read(&test_inode.writecount), "and gives it back when unmapped");

	// Unmapping a file range: private copies stay unless even they go.
	check(pte_present(pte_of(mm, priv + PAGE_SIZE)) && pte_present(pte_of(mm, priv + 2 * PAGE_SIZE)),
	      "a file page and a private copy mapped", 1, 0);
	// Eight pages from offset 0 cover everything mapped from the file: pages 2 to 5 privately and
	// 0 to 1 shared. The last argument, 0, spares private copies.
	unmap_mapping_range(mapping, 0, 8 * PAGE_SIZE, 0);
	check_eq(0L, static_cast<long>(pte_of(mm, priv + PAGE_SIZE)), "the file's own page is unmapped");
	check(pte_present(pte_of(mm, priv + 2 * PAGE_SIZE)), "the private copy stays", 1, 0);
	check_eq(0L, static_cast<long>(pte_of(mm, shared)), "the shared mapping's page is unmapped");
	// 2^45 bytes are 2^33 pages of 4 KiB, more than a 32-bit page number can hold. The end has to
	// be clamped, not wrapped, for the copy to be reached.
	unmap_mapping_range(mapping, 0, 1LL << 45, 1);
	check_eq(0L, static_cast<long>(pte_of(mm, priv + 2 * PAGE_SIZE)),
		 "with even copies, a hole reaching past 2^44 bytes removes the copy too");
	check_eq(0xf11e0003U, read_word(priv + PAGE_SIZE), "the pages come back by faults");

	vm_munmap(0x11000000, 0x00400000);
	check_eq(0, atomic_read(&mapping->i_mmap_writable), "no writer left after unmapping");
	check(!mapping_has_user_mappings(mapping), "nothing maps the file any more", 1, 0);
}

// The file tree's searches, on areas of the test file.
void test_file_tree()
{
	fresh_space();
	make_test_file();
	address_space *mapping = &test_inode.data;
	// The three areas cover file pages 0 to 9, 20 to 29 and again 0 to 9. Search ranges include
	// both ends, so [10, 19] fits exactly into the gap.
	unsigned long a = map_file(open_test_file(FMODE_READ), 0x12000000, 10 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0);
	unsigned long b = map_file(open_test_file(FMODE_READ), 0x12100000, 10 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED,
				   20 * PAGE_SIZE);
	unsigned long c = map_file(open_test_file(FMODE_READ), 0x12200000, 10 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0);
	mm_struct *mm = get_current()->mm;
	vm_area_struct *va = find_vma(mm, a), *vb = find_vma(mm, b), *vc = find_vma(mm, c);
	rbtree_root *root = &mapping->i_mmap;
	check(vma_file_tree_first(root, 10, 19) == nullptr, "no area covers [10, 19]", 1, 0);
	vm_area_struct *first = vma_file_tree_first(root, 5, 25);
	check(first == va, "[5, 25]: the first area first", 1, 0);
	vm_area_struct *second = vma_file_tree_next(first, 5, 25);
	check(second == vc, "then the one inserted later with the same start", 1, 0);
	check(vma_file_tree_next(second, 5, 25) == vb, "then the second range", 1, 0);
	check(vma_file_tree_next(vb, 5, 25) == nullptr, "then none", 1, 0);
	vm_munmap(0x12000000, 0x00300000);
}

// ---- Reports --------------------------------------------------------------------------------

// Counts the log lines of interest as a console sees them.
int bad_map_reports, suppressed_reports, remap_notices;
unsigned long suppressed_count;

void counting_write(console *, const char *text, unsigned int len)
{
	// The text comes with a length and need not end in 0, so it is copied and terminated for
	// strstr. Lines longer than 159 characters are cut.
	char line[160];
	unsigned int n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
	memcpy(line, text, n);
	line[n] = 0;
	if (strstr(line, "BUG: Bad page map in process"))
		bad_map_reports++;
	// The colon after "map" tells this summary from the report line matched above. The prefix is
	// 19 characters long, so p + 19 points at the number.
	if (const char *p = strstr(line, "BUG: Bad page map: ")) {
		suppressed_reports++;
		suppressed_count = simple_strtoul(p + 19, nullptr, 10);
	}
	if (strstr(line, "uses deprecated remap_file_pages() syscall"))
		remap_notices++;
}

int counting_match(console *, char *, int, char *) { return 0; }

console counting_console = {
	.name = "counting",
	.write = counting_write,
	.match = counting_match,
	.index = -1,
};

void test_reports()
{
	counting_console.flags = CON_ENABLED;
	register_console(&counting_console);
	// Only the reports' alert lines reach the consoles: the serial line
	// would take seconds for 61 stack dumps. (The first report's taint
	// would raise the console level: lock debugging goes off before.)
	debug_locks_off();
	int level = console_printk[0];
	// A message reaches the consoles when its level is below this value, so 2 lets through levels
	// 0 and 1. The old value is put back after the reports.
	console_printk[0] = 2;
	mm_struct *mm = fresh_space();
	unsigned long a = map(0x70000000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	vm_area_struct *vma = find_vma(mm, a);
	for (int i = 0; i < 61; i++)
		report_bad_page_map(vma, a, 0x1234, nullptr);
	check_eq(60, bad_map_reports, "61 bad page maps within a minute print 60 reports");
	check_eq(0, suppressed_reports, "the suppressed one is only counted");
	// A minute later (the clock moved on: sleeping it out costs seconds).
	unsigned long flags = arch_local_irq_save();
	// The 64-bit counter takes more than one store on a 32-bit CPU. With interrupts off, the timer
	// tick cannot come between them and see or leave a half-updated value.
	jiffies_64 = jiffies_64 + 61 * HZ;
	arch_local_irq_restore(flags);
	report_bad_page_map(vma, a, 0x1234, nullptr);
	// The call after the minute prints the summary for the one report held back and then its own
	// report, which raises the total from 60 to 61.
	check_eq(1, suppressed_reports, "after the minute the suppressed count comes first");
	check_eq(1UL, suppressed_count, "one report was suppressed");
	check_eq(61, bad_map_reports, "then the report");

	console_printk[0] = level;

	check_eq(-EINVAL, remap_file_pages_syscall(a, PAGE_SIZE, 1, 0, 0), "remap_file_pages with prot 1");
	check_eq(-EINVAL, remap_file_pages_syscall(a, PAGE_SIZE, 0, 3, 0), "remap_file_pages of a private area");
	// Both calls above fail with -EINVAL, yet one notice was printed: it comes before the
	// arguments are judged and is not repeated.
	check_eq(1, remap_notices, "the deprecation notice is printed once");
	unregister_console(&counting_console);
}

int body(void *)
{
	// The setup must come first, since mapping needs the area cache and the limits, and the file
	// pages must exist before the first test. The reports come last: they move the clock and
	// switch lock debugging off for good.
	vm_setup();
	make_file();

	test_fault_operations();
	test_special_mapping();
	test_raw_frames();
	test_big_teardown();
	test_user_page_access();
	test_lru();
	test_rmap();
	test_file_mappings();
	test_file_tree();
	test_reports();

	mm_struct *last = get_current()->mm;
	// Leaves the last space for the kernel's initial one, so that its page directory is no longer
	// loaded when it is destroyed and checked.
	mm_enter(nullptr);
	mm_destroy(last);
	return 0;
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv() { selftest::run_after_boot(body, __real__ZN5quarn13cpu_idle_loopEv); }

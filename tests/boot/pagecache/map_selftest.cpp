// Self-test kernel of file mappings through the page cache: faults on pcfs
// and tmpfs areas through handle_mm_fault and the area operations the
// page cache installs (read-around, fault-around, the first write to a
// shared page, faults beyond the end and after read errors), in an address
// space of the test task (the address-space tests' environment, vm_env).
#include "err.h"
#include "errno.h"
#include "mm.h"
#include "mm_types.h"
#include "pagemap.h"
#include "pagevec.h"
#include "pcfs.h"
#include "pgtable.h"
#include "shmem_fs.h"
#include "slab.h"
#include "vm_env.h"
#include "writeback.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

using namespace quarn;
using namespace quarn::selftest;
using namespace vm_test;

constexpr unsigned long BASE = 0x10000000;

// An area of pages pages at addr mapping file from page offset pgoff
// through the file's own mmap operation; null when it refuses.
vm_area_struct *map_file(mm_struct *mm, filp *file, unsigned long addr, unsigned long pages, unsigned long flags,
			 unsigned long pgoff, int *error)
{
	auto *vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | GFP_ZERO));
	vma->start = addr;
	vma->end = addr + pages * PAGE_SIZE;
	vma->mm = mm;
	vma->vm_flags = flags;
	vma->page_offset = pgoff;
	INIT_LIST_HEAD(&vma->anon_chain);
	vma->file = get_file(file);
	*error = file->ops->mmap(file, vma);
	// After mmap: its operations decide whether writes are notified.
	vma_set_prot_from_flags(vma);
	if (*error || mm_insert_vma(mm, vma)) {
		fput(file);
		kmem_cache_free(vm_area_cachep, vma);
		return nullptr;
	}
	return vma;
}

bool mapped_at(mm_struct *mm, unsigned long addr) { return pte_present(pte_of(mm, addr)); }

bool cached(address_space *mapping, unsigned long index)
{
	page *pg = find_get_page(mapping, index);
	if (pg)
		put_page(pg);
	return pg != nullptr;
}

unsigned int fault(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned int flags)
{
	down_read(&mm->mmap_lock);
	unsigned int ret = handle_mm_fault(mm, vma, addr, flags);
	if (!(ret & FAULT_RES_RETRY))
		up_read(&mm->mmap_lock);
	return ret;
}

constexpr unsigned long R = VMA_READ | VMA_MAYREAD | VMA_MAYWRITE;
constexpr unsigned long SHARED_RW = VMA_READ | VMA_WRITE | VMA_MAYREAD | VMA_MAYWRITE | VMA_SHARED | VMA_MAYSHARE;

void pcfs_mapping_tests(mm_struct *mm)
{
	filp *f = pcfs_open(64 * PAGE_SIZE);
	int err;
	vm_area_struct *vma = map_file(mm, f, BASE, 64, R, 0, &err);
	check(vma != nullptr, "a pcfs file maps through generic_file_mmap", 1, err);
	if (!vma)
		return;
	check(vma->ops == &page_cache_vm_operations, "with the page cache's area operations", 1, 0);

	// A miss reads around the fault: 32 pages from 16 before it; the page
	// itself, and the cached pages around it, get mapped.
	pcfs.reads = 0;
	unsigned int ret = fault(mm, vma, BASE + 20 * PAGE_SIZE, FAULT_REQ_USER);
	check(ret & FAULT_RES_MAJOR, "a miss is a major fault", 1, static_cast<long>(ret));
	CHECK_EQ(32, pcfs.reads, "it reads a window of 32 pages around the fault");
	check(cached(f->mapping, 4) && !cached(f->mapping, 3) && cached(f->mapping, 35) && !cached(f->mapping, 36),
	      "the window runs from 16 pages before", 1, 0);
	check(mapped_at(mm, BASE + 20 * PAGE_SIZE) && !mapped_at(mm, BASE + 21 * PAGE_SIZE),
	      "the faulting page is mapped", 1, 0);
	CHECK_EQ(1u, f->ra.mmap_miss, "and counts one miss");
	// The next fault finds the pages cached: fault-around maps its block.
	ret = fault(mm, vma, BASE + 22 * PAGE_SIZE, FAULT_REQ_USER);
	check(!(ret & FAULT_RES_MAJOR), "a hit is a minor fault", 1, static_cast<long>(ret));
	check(mapped_at(mm, BASE + 16 * PAGE_SIZE) && mapped_at(mm, BASE + 31 * PAGE_SIZE) &&
		      !mapped_at(mm, BASE + 32 * PAGE_SIZE),
	      "fault-around maps the cached pages of its 16-page block", 1, 0);
	CHECK_EQ(0u, f->ra.mmap_miss, "and the hits lower the miss count");
	page *pg = page_of_pfn(pfn_of(mm, BASE + 20 * PAGE_SIZE));
	check(matches_pattern(static_cast<u8 *>(page_address(pg)), 20 * PAGE_SIZE, PAGE_SIZE), "with the file's data",
	      1, 0);
	CHECK_EQ(1, page_mapcount(pg), "a mapped page counts its mapping");

	// Faults beyond the end of the file are bus errors.
	f->inode->size = 40 * PAGE_SIZE;
	CHECK_EQ(FAULT_RES_SIGBUS, fault(mm, vma, BASE + 50 * PAGE_SIZE, FAULT_REQ_USER), "a fault past the end");
	f->inode->size = 64 * PAGE_SIZE;

	// A page whose read fails: a bus error, and the window shrinks.
	pcfs.fail_reads = 100;
	unsigned int window = f->ra.ra_pages;
	CHECK_EQ(FAULT_RES_SIGBUS, fault(mm, vma, BASE + 60 * PAGE_SIZE, FAULT_REQ_USER) & FAULT_RES_SIGBUS,
		 "a fault on a page that cannot be read");
	CHECK_EQ(window / 4, f->ra.ra_pages, "cuts the window to a quarter");
	pcfs.fail_reads = 0;
	pcfs_close(f);

	// A shared writable mapping: the first write dirties the page.
	f = pcfs_open(4 * PAGE_SIZE);
	vma = map_file(mm, f, BASE + 0x400000, 4, SHARED_RW, 0, &err);
	check(vma != nullptr, "a shared writable pcfs mapping", 1, err);
	if (!vma)
		return;
	fault(mm, vma, BASE + 0x400000, FAULT_REQ_USER);
	pg = find_get_page(f->mapping, 0);
	check(pg && !page_dirty(pg), "a read fault leaves the page clean", 1, 0);
	ret = fault(mm, vma, BASE + 0x400000, FAULT_REQ_USER | FAULT_REQ_WRITE);
	check(!(ret & FAULT_RES_ERROR), "a write fault on the shared page", 0, static_cast<long>(ret));
	check(pg && page_dirty(pg), "page_mkwrite dirties the page", 1, 0);
	check(pte_write(pte_of(mm, BASE + 0x400000)), "and the entry becomes writable", 1, 0);
	check(mapping_tagged(f->mapping, PAGECACHE_TAG_DIRTY), "the mapping is tagged dirty", 1, 0);
	if (pg)
		put_page(pg);
	pcfs_close(f);

	// Random access: no read-around.
	f = pcfs_open(64 * PAGE_SIZE);
	vma = map_file(mm, f, BASE + 0x800000, 64, R | VMA_RAND_READ, 0, &err);
	if (vma) {
		pcfs.reads = 0;
		fault(mm, vma, BASE + 0x800000 + 10 * PAGE_SIZE, FAULT_REQ_USER);
		CHECK_EQ(1, pcfs.reads, "a random-access area reads only the page");
	}
	pcfs_close(f);
}

void tmpfs_mapping_tests(mm_struct *mm)
{
	filp *f = shmem_file_setup("map", 3 * PAGE_SIZE, SHMEM_NORESERVE);
	check(!IS_ERR(f), "a tmpfs file", 1, 0);
	if (IS_ERR(f))
		return;
	int err;
	vm_area_struct *vma = map_file(mm, f, BASE + 0xc00000, 3, SHARED_RW, 0, &err);
	check(vma && vma->ops == &shmem_vma_operations, "a tmpfs file maps with its own operations", 1, err);
	if (!vma)
		return;
	CHECK_EQ(0ul, f->mapping->nrpages, "the file has no pages yet");
	unsigned int ret = fault(mm, vma, BASE + 0xc00000 + PAGE_SIZE, FAULT_REQ_USER);
	check(!(ret & FAULT_RES_ERROR) && mapped_at(mm, BASE + 0xc00000 + PAGE_SIZE), "a fault fills a hole", 0,
	      static_cast<long>(ret));
	CHECK_EQ(1ul, f->mapping->nrpages, "with one new page");
	page *pg = find_get_page(f->mapping, 1);
	bool zeroed = pg && page_uptodate(pg);
	for (unsigned long i = 0; zeroed && i < PAGE_SIZE; i++)
		zeroed = static_cast<u8 *>(page_address(pg))[i] == 0;
	check(zeroed, "zeroed and uptodate", 1, 0);
	if (pg)
		put_page(pg);
	CHECK_EQ(FAULT_RES_SIGBUS, fault(mm, vma, BASE + 0xc00000 + 3 * PAGE_SIZE, FAULT_REQ_USER),
		 "a fault past the end of the file");
	fput(f);
}

int run(void *)
{
	vm_setup();
	task_struct *t = get_current();
	if (!t->files)
		t->files = &init_files;
	set_addr_limit(KERNEL_ADDR_LIMIT);
	check(pcfs_start(), "pcfs mounted", 1, 0);
	tmpfs_boot_init();
	mm_struct *mm = mm_create();
	mm_enter(mm);
	pcfs_mapping_tests(mm);
	tmpfs_mapping_tests(mm);
	mm_enter(nullptr);
	mm_destroy(mm);
	file_run_delayed_final_puts();
	return 0;
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv() { run_after_boot(run, __real__ZN5quarn13cpu_idle_loopEv); }

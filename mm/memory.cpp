// Page faults: user page tables are filled on demand. A missing entry of
// an anonymous area maps the zero page (read) or a fresh zeroed page
// (write); a file area asks its fault operation for the page-cache page;
// a write to a write-protected entry copies the page unless this mapping
// is its only user. Every path re-checks, after each point where it may
// have slept, that the slot still holds the entry it first saw before it
// installs anything: faults hold mmap_lock only for reading.
#include "cacheflush.h"
#include "diagnostics.h"
#include "highmem.h"
#include "init.h"
#include "jiffies.h"
#include "page_gen.h"
#include "pagemap.h"
#include "pagevec.h"
#include "panic.h"
#include "preempt.h"
#include "printk.h"
#include "rmap.h"
#include "sched.h"
#include "task.h"
#include "thread_info.h"
#include "tlbflush.h"
#include "uaccess.h"
#include "vma_internal.h"
#include "vmstat.h"

#include "internal.h"

namespace quarn {

unsigned long zero_pfn;

namespace {

int zero_pfn_init()
{
	zero_pfn = (empty_zero_page - KSEG0_BASE) >> PAGE_SHIFT;
	return 0;
}
core_initcall(zero_pfn_init);

pte_t *pte_buddy(pte_t *ptep)
{
	return reinterpret_cast<pte_t *>(reinterpret_cast<uintptr_t>(ptep) ^ sizeof(pte_t));
}

}  // namespace

// ---- Faults disabled ---------------------------------------------------------------
// A raised preemption count makes a user access fail at once instead of
// sleeping in the fault path (which treats any count as atomic context).

void pagefault_disable()
{
	preempt_count_add(PREEMPT_OFFSET);
	barrier();
}

void pagefault_enable()
{
	barrier();
	preempt_count_sub(PREEMPT_OFFSET);
}

// ---- Entries -----------------------------------------------------------------------

void pte_clear(pte_t *ptep)
{
	// The pair shares one TLB entry: a global buddy keeps the global bit
	// on this half too.
	if (*pte_buddy(ptep) & _PAGE_GLOBAL)
		set_pte(ptep, _PAGE_GLOBAL);
	else
		*ptep = 0;
}

void update_mmu_cache(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t pte = *ptep;
	tlb_load_entry_after_fault(vma, address, pte);
	mips_update_cache_after_pte(vma, address, pte);
}

bool pte_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, bool)
{
	if (*ptep == entry)
		return false;
	set_pte(ptep, entry);
	tlb_flush_user_page(vma, address);
	return true;
}

int pte_clear_young_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	if (!pte_young(*ptep))
		return 0;
	*ptep = pte_mkold(*ptep);
	tlb_flush_user_page(vma, address);
	return 1;
}

pte_t pte_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t old = *ptep;
	pte_clear(ptep);
	tlb_flush_user_page(vma, address);
	return old;
}

void page_dir_entry_clear_bad(pgd_t *pgd)
{
	printk("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", 33, *pgd);
	*pgd = reinterpret_cast<pgd_t>(invalid_pte_table);
}

int user_pte_table_alloc(mm_struct *mm, vm_area_struct *, pgd_t *pgd, unsigned long)
{
	page *pg = alloc_pages(GFP_STANDARD | GFP_RETRY_HARD, 0);
	if (!pg)
		return -ENOMEM;
	clear_page(page_to_virt(pg));
	inc_zone_page_state(pg, NR_PAGETABLE);
	// Another fault may have installed one while this one slept.
	if (pgd_none(*pgd)) {
		*pgd = reinterpret_cast<pgd_t>(page_to_virt(pg));
		mm->nr_ptes++;
	} else {
		dec_zone_page_state(pg, NR_PAGETABLE);
		__free_page(pg);
	}
	return 0;
}

// ---- Pages behind entries -----------------------------------------------------------

address_space *page_cache_mapping_of(const page *pg)
{
	const page *head = compound_head(const_cast<page *>(pg));
	if (page_flag_test(head, PG_slab))
		return nullptr;
	uintptr_t mapping = reinterpret_cast<uintptr_t>(head->mapping);
	if (mapping & 3)
		return nullptr;
	return reinterpret_cast<address_space *>(mapping);
}

void *page_rmapping_of(const page *pg)
{
	const page *head = compound_head(const_cast<page *>(pg));
	return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(head->mapping) & ~uintptr_t{3});
}

anon_vma *page_anon_vma_of(const page *pg)
{
	const page *head = compound_head(const_cast<page *>(pg));
	uintptr_t mapping = reinterpret_cast<uintptr_t>(head->mapping);
	if ((mapping & 3) != 1)
		return nullptr;
	return reinterpret_cast<anon_vma *>(mapping & ~uintptr_t{3});
}

page *vma_page_of_pte(vm_area_struct *vma, unsigned long address, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);
	if (vma->vm_flags & (VMA_PFNMAP | VMA_MIXEDMAP)) {
		if (vma->vm_flags & VMA_MIXEDMAP) {
			if (pfn >= max_mapnr)
				return nullptr;
			return page_of_pfn(pfn);
		}
		// A raw frame of the first remapping, or any frame of an area
		// that never copies, has no page of its own.
		unsigned long off = (address - vma->start) >> PAGE_SHIFT;
		if (pfn == vma->page_offset + off)
			return nullptr;
		if (!vma_flags_cow(vma->vm_flags))
			return nullptr;
	}
	if (is_zero_pfn(pfn))
		return nullptr;
	if (pfn > highest_described_pfn) {
		report_bad_page_map(vma, address, pte, nullptr);
		return nullptr;
	}
	return page_of_pfn(pfn);
}

// ---- Reports ---------------------------------------------------------------------------

void report_bad_page_map(vm_area_struct *vma, unsigned long addr, pte_t pte, page *pg)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	// At most 60 reports a minute.
	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pgd_t pgd = vma->mm->page_dir[pgd_index(addr)];
	printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", get_current()->comm,
	       static_cast<unsigned long long>(pte), static_cast<unsigned long long>(pgd));
	if (pg)
		dump_page(pg, "bad pte");
	printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n",
	       reinterpret_cast<void *>(addr), vma->vm_flags, static_cast<void *>(vma->anon_vma),
	       static_cast<void *>(vma_file_mapping(vma)), linear_index_of(vma, addr));
	printk(KERN_ALERT "file:%pD fault:%pf mmap:%pf readpage:%pf\n", static_cast<void *>(vma->file),
	       vma->ops ? reinterpret_cast<void *>(vma->ops->fault) : nullptr,
	       reinterpret_cast<void *>(vma_file_mmap_op(vma->file)),
	       reinterpret_cast<void *>(vma_file_readpage_op(vma->file)));
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void fault_print_vma_location(const char *prefix, unsigned long addr)
{
	mm_struct *mm = get_current()->mm;
	// Not where sleeping is forbidden: the lock and the buffer may wait.
	if (!mm || (current_thread_info()->preempt_count & ~PREEMPT_ACTIVE))
		return;
	if (!down_read_trylock(&mm->mmap_lock))
		return;
	vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->file && vma->start <= addr) {
		char *buf = reinterpret_cast<char *>(__get_free_page(GFP_STANDARD));
		if (buf) {
			const char *name = vma_file_path_name(vma->file, buf, PAGE_SIZE);
			printk("%s%s[%lx+%lx]", prefix, name, vma->start, vma->end - vma->start);
			free_page(reinterpret_cast<unsigned long>(buf));
		}
	}
	up_read(&mm->mmap_lock);
}

// ---- Calling the area's operations --------------------------------------------------------

unsigned int fault_call_vma_fault(vm_area_struct *vma, unsigned long address, unsigned long pgoff,
				  unsigned int flags, page *copy_page, page **out_page)
{
	vm_fault_request req = {};
	req.flags = flags;
	req.page_offset = static_cast<u32>(pgoff);
	req.address = address & PAGE_MASK;
	req.copy_page = copy_page;
	unsigned int ret = vma->ops->fault(vma, &req);
	*out_page = req.fault_page;
	if (ret & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_RETRY))
		return ret;
	// The caller always gets the page locked.
	if (req.fault_page && !(ret & FAULT_RES_LOCKED))
		lock_page(req.fault_page);
	return ret;
}

unsigned int fault_call_page_mkwrite(vm_area_struct *vma, page *pg, unsigned long address)
{
	vm_fault_request req = {};
	req.flags = FAULT_REQ_WRITE | FAULT_REQ_MKWRITE;
	req.page_offset = pg->index;
	req.address = address & PAGE_MASK;
	req.fault_page = pg;
	unsigned int ret = vma->ops->page_mkwrite(vma, &req);
	if (ret & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_LOCKED))
		return ret;
	lock_page(pg);
	// Truncated meanwhile: nothing is installed and the access repeats.
	if (!pg->mapping) {
		unlock_page(pg);
		return 0;
	}
	return ret | FAULT_RES_LOCKED;
}

void fault_install_pte(vm_area_struct *vma, unsigned long address, page *pg, pte_t *ptep, bool write, bool anon)
{
	if ((vma->vm_flags & VMA_EXEC) && page_flag_test(pg, PG_arch_1))
		__flush_icache_page(vma, pg);
	pte_t entry = pfn_pte(pfn_of_page(pg), static_cast<pte_t>(vma->page_prot));
	if (write) {
		entry = pte_mkdirty(entry);
		if (vma->vm_flags & VMA_WRITE)
			entry = pte_mkwrite(entry);
	}
	if (anon) {
		vma->mm->rss_anon++;
		anon_rmap_add_new_page(pg, vma, address);
	} else {
		vma->mm->rss_file++;
		file_rmap_add_page(pg);
	}
	set_pte(ptep, entry);
	update_mmu_cache(vma, address, ptep);
}

namespace {

struct fault_state {
	mm_struct *mm;
	vm_area_struct *vma;
	unsigned long address;
	pte_t *ptep;
	pgd_t *pgd;
	pte_t orig;  // the entry first seen in the slot
	unsigned int flags;
};

bool slot_changed(const fault_state &f) { return *f.ptep != f.orig; }

pte_t entry_for_new_anon_page(const vm_area_struct *vma, page *pg)
{
	pte_t entry = pfn_pte(pfn_of_page(pg), static_cast<pte_t>(vma->page_prot));
	if (vma->vm_flags & VMA_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));
	return entry;
}

// A zeroed page for a private mapping at address; none without memory.
page *alloc_zeroed_user_page(unsigned long address)
{
	page *pg = alloc_pages(GFP_USER_MOVABLE, 0);
	if (!pg)
		return nullptr;
	void *kaddr = page_to_virt(pg);
	clear_page(kaddr);
	// The user sees the page at another colour: no stale line may stay.
	if ((reinterpret_cast<unsigned long>(kaddr) ^ address) & shm_align_mask)
		flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
	return pg;
}

// The page below a growing stack's first page stays unmapped: a fault on
// that first page grows the stack by one more page.
int stack_guard_page_check(vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	if (!(vma->vm_flags & VMA_GROWSDOWN) || address != vma->start)
		return 0;
	vm_area_struct *prev = vma->prev;
	if (prev && prev->end == address)
		return (prev->vm_flags & VMA_GROWSDOWN) ? 0 : -ENOMEM;
	return stack_vma_grow_down(vma, address - PAGE_SIZE);
}

unsigned int anonymous_fault(fault_state &f)
{
	vm_area_struct *vma = f.vma;
	if (vma->vm_flags & VMA_SHARED)
		return FAULT_RES_SIGBUS;
	if (stack_guard_page_check(vma, f.address) < 0)
		return FAULT_RES_SIGSEGV;

	if (!(f.flags & FAULT_REQ_WRITE)) {
		pte_t entry = pfn_pte(zero_pfn_for_address(f.address), static_cast<pte_t>(vma->page_prot));
		if (!pte_none(*f.ptep))
			return 0;
		set_pte(f.ptep, entry);
		update_mmu_cache(vma, f.address, f.ptep);
		return 0;
	}

	if (anon_rmap_prepare_vma(vma))
		return FAULT_RES_OOM;
	page *pg = alloc_zeroed_user_page(f.address);
	if (!pg)
		return FAULT_RES_OOM;
	page_mark_uptodate(pg);
	pte_t entry = entry_for_new_anon_page(vma, pg);
	if (!pte_none(*f.ptep)) {
		put_page(pg);
		return 0;
	}
	f.mm->rss_anon++;
	anon_rmap_add_new_page(pg, vma, f.address);
	lru_add_new_anon_page(pg, vma);
	set_pte(f.ptep, entry);
	update_mmu_cache(vma, f.address, f.ptep);
	return 0;
}

void unlock_and_put(page *pg)
{
	unlock_page(pg);
	put_page(pg);
}

// Fault-around: up to 16 cached pages of the file around the address,
// mapped by one map_pages call, before the page itself is asked for.
constexpr unsigned long FAULT_AROUND_PAGES = 16;

void fault_around(fault_state &f, unsigned long pgoff)
{
	vm_area_struct *vma = f.vma;
	unsigned long nr = FAULT_AROUND_PAGES;
	unsigned long mask = ~(nr * PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long start = f.address & mask;
	if (start < vma->start)
		start = vma->start;
	unsigned long off = ((f.address - start) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
	pte_t *ptep = f.ptep - off;
	pgoff -= off;

	unsigned long max_pgoff = pgoff - ((start >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
	unsigned long area_last = vma_pages(vma) + vma->page_offset - 1;
	if (area_last < max_pgoff)
		max_pgoff = area_last;
	if (pgoff + nr - 1 < max_pgoff)
		max_pgoff = pgoff + nr - 1;

	while (!pte_none(*ptep)) {
		if (++pgoff > max_pgoff)
			return;
		start += PAGE_SIZE;
		if (start >= vma->end)
			return;
		ptep++;
	}

	vm_fault_request req = {};
	req.flags = f.flags;
	req.page_offset = static_cast<u32>(pgoff);
	req.address = start;
	req.max_page_offset = static_cast<u32>(max_pgoff);
	req.entry = ptep;
	vma->ops->map_pages(vma, &req);
}

unsigned int file_read_fault(fault_state &f, unsigned long pgoff)
{
	vm_area_struct *vma = f.vma;
	if (vma->ops->map_pages) {
		fault_around(f, pgoff);
		if (slot_changed(f))
			return 0;
	}
	page *pg;
	unsigned int ret = fault_call_vma_fault(vma, f.address, pgoff, f.flags, nullptr, &pg);
	if (ret & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_RETRY))
		return ret;
	if (slot_changed(f)) {
		unlock_and_put(pg);
		return ret;
	}
	fault_install_pte(vma, f.address, pg, f.ptep, false, false);
	unlock_page(pg);
	return ret;
}

unsigned int file_cow_fault(fault_state &f, unsigned long pgoff)
{
	vm_area_struct *vma = f.vma;
	if (anon_rmap_prepare_vma(vma))
		return FAULT_RES_OOM;
	page *new_page = alloc_pages(GFP_USER_MOVABLE, 0);
	if (!new_page)
		return FAULT_RES_OOM;

	page *pg;
	unsigned int ret = fault_call_vma_fault(vma, f.address, pgoff, f.flags, new_page, &pg);
	if (ret & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_RETRY)) {
		put_page(new_page);
		return ret;
	}
	if (pg)
		mips_copy_user_page_coherent(new_page, pg, f.address, vma);
	page_mark_uptodate(new_page);

	if (slot_changed(f)) {
		// Without a page the operation left the mapping's tree locked.
		if (pg)
			unlock_and_put(pg);
		else
			mapping_tree_unlock_read(vma_file_mapping(vma));
		put_page(new_page);
		return ret;
	}
	fault_install_pte(vma, f.address, new_page, f.ptep, true, true);
	lru_add_new_anon_page(new_page, vma);
	if (pg)
		unlock_and_put(pg);
	else
		mapping_tree_unlock_read(vma_file_mapping(vma));
	return ret;
}

// The tail of a write through a shared mapping: the page is dirty, the
// writer is throttled and the file's time moves.
void shared_dirty_tail(vm_area_struct *vma, page *pg, bool mkwrite_ran)
{
	int dirtied = set_page_dirty(pg);
	address_space *mapping = pg->mapping;
	unlock_page(pg);
	if ((dirtied || mkwrite_ran) && mapping)
		balance_dirty_pages_ratelimited(mapping);
	if (!mkwrite_ran)
		vma_file_update_time(vma->file);
}

unsigned int file_shared_fault(fault_state &f, unsigned long pgoff)
{
	vm_area_struct *vma = f.vma;
	page *pg;
	unsigned int ret = fault_call_vma_fault(vma, f.address, pgoff, f.flags, nullptr, &pg);
	if (ret & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_RETRY))
		return ret;
	bool mkwrite = vma->ops->page_mkwrite != nullptr;
	if (mkwrite) {
		unlock_page(pg);
		unsigned int tmp = fault_call_page_mkwrite(vma, pg, f.address);
		if (!tmp || (tmp & (FAULT_RES_ERROR | FAULT_RES_NOPAGE))) {
			put_page(pg);
			return tmp;
		}
	}
	if (slot_changed(f)) {
		unlock_and_put(pg);
		return ret;
	}
	fault_install_pte(vma, f.address, pg, f.ptep, true, false);
	shared_dirty_tail(vma, pg, mkwrite);
	return ret;
}

unsigned int file_fault(fault_state &f)
{
	unsigned long pgoff = linear_index_of(f.vma, f.address & PAGE_MASK);
	if (!(f.flags & FAULT_REQ_WRITE))
		return file_read_fault(f, pgoff);
	if (!(f.vma->vm_flags & VMA_SHARED))
		return file_cow_fault(f, pgoff);
	return file_shared_fault(f, pgoff);
}

// The write goes to the page already mapped: it becomes writable.
unsigned int wp_reuse(fault_state &f, page *old_page)
{
	vm_area_struct *vma = f.vma;
	(void)old_page;
	flush_cache_user_page_op(vma, f.address, pte_pfn(f.orig));
	pte_t entry = pte_mkdirty(pte_mkyoung(f.orig));
	if (vma->vm_flags & VMA_WRITE)
		entry = pte_mkwrite(entry);
	if (pte_set_access_flags(vma, f.address, f.ptep, entry, true))
		update_mmu_cache(vma, f.address, f.ptep);
	return FAULT_RES_WRITE;
}

// Whether this mapping is the page's only user. The map count is stored
// as mappings - 1: the logical count is compared. A page that someone
// pinned (get_user_pages) holds a reference of its own and is not reused,
// lest the pinned holder and this mapping part ways on a page they share.
bool anon_page_exclusive(page *pg)
{
	if (page_mapcount(pg) != 1)
		return false;
	if (pg->_count == 1)
		return true;
	// A new page waits in the LRU add vector with its extra reference.
	if (!page_flag_test(pg, PG_lru)) {
		lru_pagevecs_drain_local();
		return pg->_count == 1;
	}
	return false;
}

}  // namespace

unsigned int fault_copy_on_write(mm_struct *mm, vm_area_struct *vma, unsigned long address, pgd_t *,
				 pte_t *ptep, pte_t orig, page *old_page)
{
	if (anon_rmap_prepare_vma(vma))
		goto oom;
	{
		page *new_page;
		if (is_zero_pfn(pte_pfn(orig))) {
			new_page = alloc_zeroed_user_page(address);
			if (!new_page)
				goto oom;
		} else {
			new_page = alloc_pages(GFP_USER_MOVABLE, 0);
			if (!new_page)
				goto oom;
			if (old_page) {
				mips_copy_user_page_coherent(new_page, old_page, address, vma);
			} else {
				// A raw frame: the user's own view of it is the source.
				void *kaddr = page_to_virt(new_page);
				if (__copy_from_user_inatomic(kaddr, user_ptr<const void>(address & PAGE_MASK), PAGE_SIZE))
					clear_page(kaddr);
				flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
			}
		}
		page_mark_uptodate(new_page);

		bool installed = false;
		page *to_drop = new_page;
		if (*ptep == orig) {
			if (old_page) {
				if (!page_is_anon(old_page)) {
					mm->rss_file--;
					mm->rss_anon++;
				}
			} else {
				mm->rss_anon++;
			}
			flush_cache_user_page_op(vma, address, pte_pfn(orig));
			pte_t entry = entry_for_new_anon_page(vma, new_page);
			pte_clear_flush(vma, address, ptep);
			anon_rmap_add_new_page(new_page, vma, address);
			lru_add_new_anon_page(new_page, vma);
			set_pte(ptep, entry);
			update_mmu_cache(vma, address, ptep);
			if (old_page)
				rmap_remove_page(old_page);
			// The old page's mapping reference goes.
			to_drop = old_page;
			installed = true;
		}
		if (to_drop)
			put_page(to_drop);
		if (old_page) {
			if (installed && (vma->vm_flags & VMA_LOCKED)) {
				lock_page(old_page);
				page_munlock_one(old_page);
				unlock_page(old_page);
			}
			put_page(old_page);
		}
		return installed ? FAULT_RES_WRITE : 0;
	}
oom:
	if (old_page)
		put_page(old_page);
	return FAULT_RES_OOM;
}

namespace {

unsigned int wp_fault(fault_state &f)
{
	vm_area_struct *vma = f.vma;
	page *old_page = vma_page_of_pte(vma, f.address, f.orig);
	bool shared_writable = (vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == (VMA_WRITE | VMA_SHARED);

	if (!old_page) {
		if (shared_writable) {
			if (vma->ops && vma->ops->pfn_mkwrite) {
				vm_fault_request req = {};
				req.flags = FAULT_REQ_WRITE | FAULT_REQ_MKWRITE;
				req.page_offset = static_cast<u32>(linear_index_of(vma, f.address & PAGE_MASK));
				req.address = f.address & PAGE_MASK;
				unsigned int ret = vma->ops->pfn_mkwrite(vma, &req);
				if (ret & FAULT_RES_ERROR)
					return ret;
				if (slot_changed(f))
					return 0;
			}
			return wp_reuse(f, nullptr);
		}
		return fault_copy_on_write(f.mm, vma, f.address, f.pgd, f.ptep, f.orig, nullptr);
	}

	if (page_is_anon(old_page)) {
		if (!trylock_page(old_page)) {
			get_page(old_page);
			lock_page(old_page);
			if (slot_changed(f)) {
				unlock_and_put(old_page);
				return 0;
			}
			put_page(old_page);
		}
		if (anon_page_exclusive(old_page)) {
			anon_rmap_move_page(old_page, vma, f.address);
			unlock_page(old_page);
			return wp_reuse(f, old_page);
		}
		unlock_page(old_page);
		get_page(old_page);
		return fault_copy_on_write(f.mm, vma, f.address, f.pgd, f.ptep, f.orig, old_page);
	}

	if (shared_writable) {
		get_page(old_page);
		bool mkwrite = vma->ops && vma->ops->page_mkwrite;
		if (mkwrite) {
			unsigned int tmp = fault_call_page_mkwrite(vma, old_page, f.address);
			if (!tmp || (tmp & (FAULT_RES_ERROR | FAULT_RES_NOPAGE))) {
				put_page(old_page);
				return tmp;
			}
			if (slot_changed(f)) {
				unlock_and_put(old_page);
				return 0;
			}
		}
		unsigned int ret = wp_reuse(f, old_page);
		if (!mkwrite)
			lock_page(old_page);
		shared_dirty_tail(vma, old_page, mkwrite);
		put_page(old_page);
		return ret;
	}

	get_page(old_page);
	return fault_copy_on_write(f.mm, vma, f.address, f.pgd, f.ptep, f.orig, old_page);
}

}  // namespace

unsigned int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	__set_current_state(TASK_RUNNING);

	fault_state f;
	f.mm = mm;
	f.vma = vma;
	f.address = address;
	f.flags = flags;
	f.pgd = pgd_offset(mm->page_dir, address);
	if (pgd_none(*f.pgd) && user_pte_table_alloc(mm, vma, f.pgd, address))
		return FAULT_RES_OOM;
	f.ptep = pte_offset(f.pgd, address);
	f.orig = *f.ptep;

	if (!pte_present(f.orig)) {
		if (pte_none(f.orig)) {
			if (!vma->ops)
				return anonymous_fault(f);
			if (!vma->ops->fault)
				return FAULT_RES_SIGBUS;
			return file_fault(f);
		}
		// Nothing else but swap entries could be here, and there is no swap.
		return slot_changed(f) ? 0 : FAULT_RES_OOM;
	}

	if (slot_changed(f))
		return 0;
	pte_t entry = f.orig;
	if (flags & FAULT_REQ_WRITE) {
		if (!pte_write(entry))
			return wp_fault(f);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	if (pte_set_access_flags(vma, address, f.ptep, entry, flags & FAULT_REQ_WRITE))
		update_mmu_cache(vma, address, f.ptep);
	else if (flags & FAULT_REQ_WRITE)
		// Spurious: a stale TLB entry still said read-only.
		tlb_flush_user_page(vma, address);
	return 0;
}

}  // namespace quarn

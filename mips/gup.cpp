// Pinning user pages without the mmap lock: a walk of the running space's
// page tables with interrupts off, which keeps the tables from being freed
// under it. Pages that are not present (or not writable for a write) stop
// the walk; get_user_pages_fast hands the rest to the slow path.
#include "atomic_rmw.h"
#include "cpu_data.h"
#include "errno.h"
#include "irqflags.h"
#include "mm.h"
#include "mm_types.h"
#include "page.h"
#include "pgtable.h"
#include "sched.h"
#include "task.h"
#include "thread_info.h"

namespace quarn {

namespace {

bool gup_pte_range(pgd_t *pgdp, unsigned long addr, unsigned long end, int write, page **pages, int *nr)
{
	pte_t *ptep = pte_offset(pgdp, addr);
	for (; addr != end; addr += PAGE_SIZE, ptep++) {
		pte_t pte = *ptep;
		if (!pte_present(pte) || (write && !(pte & _PAGE_WRITE)))
			return false;
		page *pg = page_of_pfn(pte_pfn(pte));
		if (!page_is_tail(pg) || !__get_page_tail(pg))
			rmw_add_fetch(&pg->_count, 1, __ATOMIC_SEQ_CST);
		rmw_or_fetch(&pg->flags, 1u << PG_referenced, __ATOMIC_SEQ_CST);
		pages[(*nr)++] = pg;
	}
	return true;
}

// Interrupts off. The pages pinned, in address order from start.
int gup_walk(mm_struct *mm, unsigned long start, unsigned long end, int write, page **pages)
{
	int nr = 0;
	pgd_t *pgdp = pgd_offset(mm->page_dir, start);
	for (unsigned long addr = start; addr != end; pgdp++) {
		unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
		if (next == 0 || next > end)
			next = end;
		if (pgd_none(*pgdp) || !gup_pte_range(pgdp, addr, next, write, pages, &nr))
			break;
		addr = next;
	}
	return nr;
}

}  // namespace

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages)
{
	mm_struct *mm = get_current()->mm;
	start &= PAGE_MASK;
	unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
	unsigned long end = start + len;
	if ((start | len | end) & current_thread_info()->addr_limit)
		return 0;
	if (!mm || !len)
		return 0;
	unsigned long flags = arch_local_irq_save();
	int nr = gup_walk(mm, start, end, write, pages);
	arch_local_irq_restore(flags);
	return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages)
{
	task_struct *tsk = get_current();
	mm_struct *mm = tsk->mm;
	start &= PAGE_MASK;
	unsigned long end = start + (static_cast<unsigned long>(nr_pages) << PAGE_SHIFT);
	int nr = 0;
	if (!mm)
		return -EFAULT;

	// On an aliasing cache the slow path takes care of the colours.
	if (end >= start && !(cpu_data[0].dcache.flags & MIPS_CACHE_ALIASES)) {
		local_irq_disable();
		nr = gup_walk(mm, start, end, write, pages);
		local_irq_enable();
		if (nr == nr_pages)
			return nr;
	}
	start += static_cast<unsigned long>(nr) << PAGE_SHIFT;
	long ret = get_user_pages_unlocked(tsk, mm, start, (end - start) >> PAGE_SHIFT, write, 0, pages + nr);
	if (nr > 0)
		return ret < 0 ? nr : nr + static_cast<int>(ret);
	return static_cast<int>(ret);
}

}  // namespace quarn

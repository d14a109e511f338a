// Changing the protection of existing mappings (mprotect): the walk over
// the areas of a range, splitting and merging each part whose flags
// change, and rewriting the present entries of the part with the new
// protection. Runs with mmap_lock held for writing.
#include "cacheflush.h"
#include "pagevec.h"
#include "sched.h"
#include "syscalls.h"
#include "task.h"
#include "tlbflush.h"
#include "vma_internal.h"

namespace quarn {

namespace {

constexpr unsigned long PROT_SEM = 0x10;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;
constexpr u32 READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long VMA_ACCESS_FLAGS = VMA_READ | VMA_WRITE | VMA_EXEC;

// What survives of an entry when its protection changes: the frame, the
// cache attribute and the software accessed and modified bits.
constexpr pte_t PTE_KEPT_BITS = ~((1u << _PFN_SHIFT) - 1) | _CACHE_MASK | _PAGE_ACCESSED | _PAGE_MODIFIED;

pte_t pte_with_protection(pte_t old, unsigned long prot, bool dirty_accountable)
{
	pte_t entry = (old & PTE_KEPT_BITS) | (static_cast<pte_t>(prot) & ~_CACHE_MASK);
	if ((prot & _CACHE_MASK) == _CACHE_UNCACHED)
		entry = (entry & ~_CACHE_MASK) | _CACHE_UNCACHED;
	// The hardware bits follow the software ones: valid while accessed and
	// readable, dirty while modified and writable.
	if (entry & _PAGE_ACCESSED)
		entry = pte_mkyoung(entry);
	// A page known to be dirty takes no further write-notify fault.
	if (dirty_accountable && (entry & _PAGE_MODIFIED))
		entry |= _PAGE_WRITE;
	if (entry & _PAGE_MODIFIED)
		entry = pte_mkdirty(entry);
	return entry;
}

}  // namespace

unsigned long change_protection_range(vm_area_struct *vma, unsigned long start, unsigned long end,
				      unsigned long prot, bool dirty_accountable, bool keep_write)
{
	(void)keep_write;  // only automatic balancing asks for it, and it does not exist here
	mm_struct *mm = vma->mm;
	unsigned long changed = 0;
	flush_cache_user_range_op(vma, start, end);
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = pgd_piece_end(addr, end);
		pgd_t *pgd = pgd_offset(mm->page_dir, addr);
		if (pgd_none(*pgd)) {
			addr = next;
			continue;
		}
		if (pgd_bad(*pgd)) {
			page_dir_entry_clear_bad(pgd);
			addr = next;
			continue;
		}
		pte_t *ptep = pte_offset(pgd, addr);
		for (; addr < next; addr += PAGE_SIZE, ptep++) {
			pte_t old = *ptep;
			if (!pte_present(old))
				continue;
			pte_clear(ptep);
			set_pte(ptep, pte_with_protection(old, prot, dirty_accountable));
			changed++;
		}
	}
	if (changed)
		tlb_flush_user_range(vma, start, end);
	return changed;
}

int vma_change_protection_flags(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
				unsigned long end, unsigned long newflags)
{
	mm_struct *mm = vma->mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);
	long charged = 0;
	int error;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	// A private area becoming writable for the first time may gain
	// private copies of every page: they are charged now. Removing write
	// never gives the charge back.
	if ((newflags & VMA_WRITE) &&
	    !(oldflags & (VMA_ACCOUNT | VMA_WRITE | VMA_HUGETLB | VMA_SHARED | VMA_NORESERVE))) {
		if (cap_vm_commit_check(mm, nrpages))
			return -ENOMEM;
		charged = nrpages;
		newflags |= VMA_ACCOUNT;
	}

	{
		unsigned long pgoff = vma->page_offset + ((start - vma->start) >> PAGE_SHIFT);
		vm_area_struct *merged =
			vma_try_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->file, pgoff);
		if (merged) {
			*pprev = vma = merged;
			goto apply;
		}
	}
	*pprev = vma;
	if (start != vma->start) {
		error = vma_split_checked(mm, vma, start, 1);
		if (error)
			goto fail;
	}
	if (end != vma->end) {
		error = vma_split_checked(mm, vma, end, 0);
		if (error)
			goto fail;
	}

apply:
	vma->vm_flags = newflags;
	{
		bool dirty_accountable = vma_wants_write_notify(vma);
		vma_set_prot_from_flags(vma);
		change_protection_range(vma, start, end, vma->page_prot, dirty_accountable, false);
	}
	mm_vm_counters_account(mm, oldflags, vma->file, -nrpages);
	mm_vm_counters_account(mm, newflags, vma->file, nrpages);
	return 0;

fail:
	vm_unacct_memory(charged);
	return error;
}

long mprotect_syscall(unsigned long start, size_t len, unsigned long prot)
{
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = page_align(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM | PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if ((prot & PROT_READ) && (get_current()->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	const unsigned long access = prot & VMA_ACCESS_FLAGS;

	mm_struct *mm = get_current()->mm;
	down_write(&mm->mmap_lock);
	long error;
	vm_area_struct *prev;
	vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (!vma) {
		error = -ENOMEM;
		goto out;
	}
	if (grows == PROT_GROWSDOWN) {
		if (vma->start >= end) {
			error = -ENOMEM;
			goto out;
		}
		start = vma->start;
		if (!(vma->vm_flags & VMA_GROWSDOWN)) {
			error = -EINVAL;
			goto out;
		}
	} else {
		if (vma->start > start) {
			error = -ENOMEM;
			goto out;
		}
		// No area grows up on this processor.
		if (grows == PROT_GROWSUP) {
			error = -EINVAL;
			goto out;
		}
	}
	if (start > vma->start)
		prev = vma;

	for (unsigned long nstart = start;;) {
		unsigned long newflags = access | (vma->vm_flags & ~VMA_ACCESS_FLAGS);
		// Each access bit needs its may-bit, four places higher.
		if ((newflags & ~(newflags >> 4)) & VMA_ACCESS_FLAGS) {
			error = -EACCES;
			goto out;
		}
		unsigned long tmp = min_ul(vma->end, end);
		error = vma_change_protection_flags(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		if (nstart < prev->end)
			nstart = prev->end;
		if (nstart >= end)
			goto out;
		vma = prev->next;
		if (!vma || vma->start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_lock);
	return error;
}

}  // namespace quarn

// Memory locking: areas marked VMA_LOCKED keep their pages in memory. A
// page of such an area carries the mlocked bit while any locked area maps
// it, and sits on its zone's unevictable list, where reclaim never looks.
// Locking an area only sets the flag and counts locked_vm; the pages are
// marked as the caller's population faults them in. Unlocking clears the
// flag and then walks the pages in batches of one zone, asking the
// reverse map whether another locked area still holds each one.
// Changes of VMA_LOCKED hold mmap_lock for writing.
#include "capability.h"
#include "cred.h"
#include "irqflags.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "rmap.h"
#include "sched.h"
#include "syscalls.h"
#include "task.h"
#include "vma_internal.h"
#include "vmscan.h"

namespace quarn {

namespace {

constexpr unsigned long MCL_CURRENT = 1;
constexpr unsigned long MCL_FUTURE = 2;

unsigned long mlock_limit_pages() { return task_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT; }

// Takes an LRU page off its list for munlock, keeping the caller's
// reference as the isolation reference. Interrupts off.
void munlock_isolate_lru_page(page *pg)
{
	lru_list_index lru = page_lru(pg);
	page_flag_clear(pg, PG_lru);
	lru_list_del(pg, &page_zone(pg)->lruvec, lru);
}

}  // namespace

bool can_do_mlock()
{
	if (task_rlimit(RLIMIT_MEMLOCK) != 0)
		return true;
	return capable(CAP_IPC_LOCK);
}

// ---- Pages ----------------------------------------------------------------------------------

void page_mlock_set(page *pg)
{
	if (page_test_and_set_flag(pg, PG_mlocked))
		return;
	mod_zone_page_state(page_zone(pg), NR_MLOCK, 1);
	if (!lru_isolate_page(pg))
		lru_putback_page(pg);
}

void page_mlock_clear(page *pg)
{
	if (!page_test_and_clear_flag(pg, PG_mlocked))
		return;
	mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
	if (!lru_isolate_page(pg))
		lru_putback_page(pg);
}

void munlock_isolated_page(page *pg)
{
	// Another locked area may still map it: the walk marks it again.
	if (page_mapcount(pg) > 1)
		page_munlock_walk(pg);
	lru_putback_page(pg);
}

void page_munlock_one(page *pg)
{
	unsigned long flags = arch_local_irq_save();
	if (!page_test_and_clear_flag(pg, PG_mlocked)) {
		arch_local_irq_restore(flags);
		return;
	}
	mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
	if (!page_flag_test(pg, PG_lru)) {
		arch_local_irq_restore(flags);
		return;
	}
	get_page(pg);
	munlock_isolate_lru_page(pg);
	arch_local_irq_restore(flags);
	munlock_isolated_page(pg);
}

namespace {

// Phase 1 keeps the pages whose bit it cleared, isolated; phase 2 puts
// back those that need no walk; the rest are put back one by one.
void munlock_page_batch(pagevec *pvec, zone *z)
{
	pagevec putback;
	pagevec_init(&putback, 0);
	unsigned int nr = pagevec_count(pvec);
	long cleared = 0;

	arch_local_irq_disable();
	for (unsigned int i = 0; i < nr; i++) {
		page *pg = pvec->pages[i];
		if (page_test_and_clear_flag(pg, PG_mlocked)) {
			cleared++;
			if (page_flag_test(pg, PG_lru)) {
				munlock_isolate_lru_page(pg);
				continue;
			}
		}
		pagevec_add(&putback, pg);
		pvec->pages[i] = nullptr;
	}
	mod_zone_page_state(z, NR_MLOCK, -cleared);
	arch_local_irq_enable();
	// Only the lookup references of these pages go.
	pagevec_release(&putback);

	for (unsigned int i = 0; i < nr; i++) {
		page *pg = pvec->pages[i];
		if (!pg)
			continue;
		lock_page(pg);
		if (page_mapcount(pg) <= 1 && page_is_evictable(pg)) {
			pagevec_add(&putback, pg);
			page_flag_clear(pg, PG_unevictable);
			unlock_page(pg);
			continue;
		}
		get_page(pg);  // for the put-back, which drops one
		munlock_isolated_page(pg);
		unlock_page(pg);
		put_page(pg);  // the lookup's
	}
	// Adding them back drops the lookup references too.
	if (pagevec_count(&putback))
		__pagevec_lru_add(&putback);
}

// Adds the following pages of the same page table to a batch begun at
// start while their entries are present, their pages exist and sit in
// zone z; the address after the last page added.
unsigned long munlock_batch_fill(pagevec *pvec, vm_area_struct *vma, zone *z, unsigned long start,
				 unsigned long end)
{
	start += PAGE_SIZE;
	end = pgd_piece_end(start - PAGE_SIZE, end);
	pgd_t *pgd = pgd_offset(vma->mm->page_dir, start);
	if (pgd_none(*pgd) || start >= end)
		return start;
	pte_t *ptep = pte_offset(pgd, start);
	for (; start < end; start += PAGE_SIZE, ptep++) {
		if (!pagevec_space(pvec))
			break;
		if (!pte_present(*ptep))
			break;
		page *pg = vma_page_of_pte(vma, start, *ptep);
		if (!pg || page_zone(pg) != z)
			break;
		get_page(pg);
		pagevec_add(pvec, pg);
	}
	return start;
}

}  // namespace

void munlock_vma_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	vma->vm_flags &= ~VMA_LOCKED;
	while (start < end) {
		unsigned int page_mask;
		// The dump request gives no page for the zero page and other
		// special entries.
		page *pg = page_lookup_in_vma(vma, start, GUP_GET | GUP_DUMP, &page_mask);
		if (pg && !IS_ERR(pg)) {
			pagevec pvec;
			pagevec_init(&pvec, 0);
			pagevec_add(&pvec, pg);
			zone *z = page_zone(pg);
			start = munlock_batch_fill(&pvec, vma, z, start, end);
			munlock_page_batch(&pvec, z);
		} else {
			start += PAGE_SIZE;
		}
		cond_resched();
	}
}

// ---- Areas --------------------------------------------------------------------------------

namespace {

int mlock_fixup_range(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
		      unsigned long newflags)
{
	mm_struct *mm = vma->mm;
	int error = 0;
	bool lock = newflags & VMA_LOCKED;

	// Raw frames and I/O areas have no pages to lock.
	if (newflags == vma->vm_flags || (vma->vm_flags & VMA_SPECIAL))
		goto out;
	{
		unsigned long pgoff = vma->page_offset + ((start - vma->start) >> PAGE_SHIFT);
		vm_area_struct *merged =
			vma_try_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->file, pgoff);
		if (merged) {
			vma = merged;
			goto success;
		}
	}
	if (start != vma->start) {
		error = vma_split_checked(mm, vma, start, 1);
		if (error)
			goto out;
	}
	if (end != vma->end) {
		error = vma_split_checked(mm, vma, end, 0);
		if (error)
			goto out;
	}
success:
	{
		unsigned long pages = (end - start) >> PAGE_SHIFT;
		if (lock) {
			mm->locked_vm += pages;
			vma->vm_flags = newflags;
		} else {
			mm->locked_vm -= pages;
			munlock_vma_range(vma, start, end);
		}
	}
out:
	*prev = vma;
	return error;
}

int mlock_apply_range(unsigned long start, unsigned long len, bool on)
{
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	mm_struct *mm = get_current()->mm;
	vm_area_struct *prev;
	vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (!vma || vma->start > start)
		return -ENOMEM;
	if (start > vma->start)
		prev = vma;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = vma->vm_flags & ~VMA_LOCKED;
		if (on)
			newflags |= VMA_LOCKED;
		unsigned long tmp = min_ul(vma->end, end);
		int error = mlock_fixup_range(vma, &prev, nstart, tmp, newflags);
		if (error)
			return error;
		nstart = tmp;
		if (nstart < prev->end)
			nstart = prev->end;
		if (nstart >= end)
			return 0;
		vma = prev->next;
		if (!vma || vma->start != nstart)
			return -ENOMEM;
	}
}

int mlockall_apply(unsigned long flags)
{
	mm_struct *mm = get_current()->mm;
	if (flags & MCL_FUTURE)
		mm->default_flags |= VMA_LOCKED;
	else
		mm->default_flags &= ~VMA_LOCKED;
	if (flags == MCL_FUTURE)
		return 0;
	vm_area_struct *prev = nullptr;
	for (vm_area_struct *vma = mm->vma_list; vma; vma = prev->next) {
		unsigned long newflags = vma->vm_flags & ~VMA_LOCKED;
		if (flags & MCL_CURRENT)
			newflags |= VMA_LOCKED;
		// Errors are ignored: every other area is still changed.
		mlock_fixup_range(vma, &prev, vma->start, vma->end, newflags);
		cond_resched();
	}
	return 0;
}

void page_align_range(unsigned long *start, size_t *len)
{
	*len = page_align(*len + (*start & ~PAGE_MASK));
	*start &= PAGE_MASK;
}

}  // namespace

long mlock_syscall(unsigned long start, size_t len)
{
	if (!can_do_mlock())
		return -EPERM;
	lru_pagevecs_drain_all_cpus();
	page_align_range(&start, &len);

	mm_struct *mm = get_current()->mm;
	long error = -ENOMEM;
	down_write(&mm->mmap_lock);
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
	if (locked <= mlock_limit_pages() || capable(CAP_IPC_LOCK))
		error = mlock_apply_range(start, len, true);
	up_write(&mm->mmap_lock);
	if (error)
		return error;

	error = mm_prefault_range(start, len, 0);
	if (error == -EFAULT)
		return -ENOMEM;
	if (error == -ENOMEM)
		return -EAGAIN;
	return error < 0 ? error : 0;
}

long munlock_syscall(unsigned long start, size_t len)
{
	page_align_range(&start, &len);
	mm_struct *mm = get_current()->mm;
	down_write(&mm->mmap_lock);
	long error = mlock_apply_range(start, len, false);
	up_write(&mm->mmap_lock);
	return error;
}

long mlockall_syscall(unsigned long flags)
{
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	if (flags & MCL_CURRENT)
		lru_pagevecs_drain_all_cpus();

	mm_struct *mm = get_current()->mm;
	long error = -ENOMEM;
	down_write(&mm->mmap_lock);
	if (!(flags & MCL_CURRENT) || mm->total_vm <= mlock_limit_pages() || capable(CAP_IPC_LOCK))
		error = mlockall_apply(flags);
	up_write(&mm->mmap_lock);
	if (!error && (flags & MCL_CURRENT))
		mm_prefault_range(0, TASK_SIZE, 1);
	return error;
}

long munlockall_syscall()
{
	mm_struct *mm = get_current()->mm;
	down_write(&mm->mmap_lock);
	long ret = mlockall_apply(0);
	up_write(&mm->mmap_lock);
	return ret;
}

// ---- Locked shared memory -------------------------------------------------------------------

bool shm_lock_charge_user(loff_t size, uid_cache *user)
{
	unsigned long lock_limit = task_rlimit(RLIMIT_MEMLOCK);
	unsigned long pages = static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	bool allowed = lock_limit == RLIM_INFINITY || user->locked_shm + pages <= (lock_limit >> PAGE_SHIFT) ||
		       capable(CAP_IPC_LOCK);
	if (!allowed)
		return false;
	get_uid(user);
	user->locked_shm += pages;
	return true;
}

void shm_lock_uncharge_user(loff_t size, uid_cache *user)
{
	user->locked_shm -= static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	uid_record_put(user);
}

}  // namespace quarn

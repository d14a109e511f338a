// The pages behind user addresses, for the kernel: pinning them (exec's
// argument pages, I/O), copying another process's memory (ptrace, /proc),
// resolving one fault for a kernel operation (futex), faulting a range in
// ahead of use, and visiting every entry of a range. All hold mmap_lock
// for reading while they look at areas and page tables; the fault handler
// may drop it when asked to allow a retry.
#include "cacheflush.h"
#include "highmem.h"
#include "mmu_context.h"
#include "pagemap.h"
#include "pagevec.h"
#include "sched.h"
#include "string.h"
#include "task.h"
#include "vma_internal.h"

namespace quarn {

namespace {

constexpr int ERR_RESTART_SYS = -512;

// The stack's guard page: the first page of a growing stack whose
// neighbour below does not continue it.
bool stack_guard_page(const vm_area_struct *vma, unsigned long addr)
{
	if (!(vma->vm_flags & VMA_GROWSDOWN) || addr != vma->start)
		return false;
	const vm_area_struct *prev = vma->prev;
	return !(prev && prev->end == addr && (prev->vm_flags & VMA_GROWSDOWN));
}

int check_vma_flags(const vm_area_struct *vma, unsigned int gup_flags)
{
	unsigned long vm_flags = vma->vm_flags;
	if (vm_flags & (VMA_IO | VMA_PFNMAP))
		return -EFAULT;
	if (gup_flags & GUP_WRITE) {
		// Forcing a write breaks copy-on-write; it never writes a shared
		// mapping that may not be written.
		if (!(vm_flags & VMA_WRITE) && (!(gup_flags & GUP_FORCE) || !vma_flags_cow(vm_flags)))
			return -EFAULT;
	} else if (!(vm_flags & VMA_READ)) {
		if (!(gup_flags & GUP_FORCE) || !(vm_flags & VMA_MAYREAD))
			return -EFAULT;
	}
	return 0;
}

page *gup_no_page_table(vm_area_struct *vma, unsigned int flags)
{
	if ((flags & GUP_DUMP) && (!vma->ops || !vma->ops->fault))
		return ERR_PTR<page>(-EFAULT);
	return nullptr;
}

// A fault's error as an error number: out of memory, poisoned memory
// (reported as such only when asked), or no access.
int fault_error(unsigned int ret, bool report_poison)
{
	if (ret & FAULT_RES_OOM)
		return -ENOMEM;
	if (ret & (FAULT_RES_HWPOISON | FAULT_RES_HWPOISON_LARGE))
		return report_poison ? -EHWPOISON : -EFAULT;
	return -EFAULT;
}

void count_fault(task_struct *tsk, unsigned int ret)
{
	if (!tsk)
		return;
	if (ret & FAULT_RES_MAJOR)
		tsk->maj_flt++;
	else
		tsk->min_flt++;
}

// A fault for the page; 0 to look again, -ENOENT to skip it, -EBUSY when
// the fault dropped mmap_lock, or an error.
int gup_fault_in(task_struct *tsk, vm_area_struct *vma, unsigned long address, unsigned int *flags,
		 int *nonblocking)
{
	if ((*flags & GUP_MLOCK) && stack_guard_page(vma, address))
		return -ENOENT;
	unsigned int fault_flags = 0;
	if (*flags & GUP_WRITE)
		fault_flags |= FAULT_REQ_WRITE;
	if (nonblocking)
		fault_flags |= FAULT_REQ_ALLOW_RETRY;
	if (*flags & GUP_NOWAIT)
		fault_flags |= FAULT_REQ_ALLOW_RETRY | FAULT_REQ_RETRY_NOWAIT;
	if (*flags & GUP_TRIED)
		fault_flags |= FAULT_REQ_TRIED;

	unsigned int ret = handle_mm_fault(vma->mm, vma, address, fault_flags);
	if (ret & FAULT_RES_ERROR)
		return fault_error(ret, *flags & GUP_HWPOISON);
	count_fault(tsk, ret);
	if (ret & FAULT_RES_RETRY) {
		if (nonblocking)
			*nonblocking = 0;
		return -EBUSY;
	}
	// A forced write made a private copy that stays read-only: the next
	// lookup accepts the entry only while it still maps that copy.
	if ((ret & FAULT_RES_WRITE) && !(vma->vm_flags & VMA_WRITE))
		*flags |= GUP_COW;
	return 0;
}

// A write may use the entry: it is writable, or it is the anonymous copy
// that a forced copy-on-write just made (dirty, read-only). Anything else
// - a zapped copy that lets the file's page show through again - faults
// once more, so such a write never lands in a file's page cache.
bool can_follow_write(pte_t pte, const page *pg, unsigned int flags)
{
	if (pte_write(pte))
		return true;
	return (flags & (GUP_FORCE | GUP_COW)) == (GUP_FORCE | GUP_COW) && pte_dirty(pte) && pg && page_is_anon(pg);
}

long get_user_pages_retrying(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			     int write, int force, page **pages, vm_area_struct **vmas, int *locked,
			     bool notify_drop, unsigned int flags)
{
	if (pages)
		flags |= GUP_GET;
	if (write)
		flags |= GUP_WRITE;
	if (force)
		flags |= GUP_FORCE;

	long pages_done = 0;
	bool lock_dropped = false;
	for (;;) {
		long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
		if (!locked || !pages)
			return ret;
		if (ret > 0) {
			nr_pages -= static_cast<unsigned long>(ret);
			pages_done += ret;
			if (!nr_pages)
				break;
		}
		if (*locked) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		// The fault dropped the lock: again at the page that asked for
		// the retry, once, with no second retry.
		pages += ret;
		start += static_cast<unsigned long>(ret) << PAGE_SHIFT;
		*locked = 1;
		lock_dropped = true;
		down_read(&mm->mmap_lock);
		ret = __get_user_pages(tsk, mm, start, 1, flags | GUP_TRIED, pages, nullptr, nullptr);
		if (ret != 1) {
			if (!pages_done)
				pages_done = ret;
			break;
		}
		nr_pages--;
		pages_done++;
		if (!nr_pages)
			break;
		pages++;
		start += PAGE_SIZE;
	}
	if (notify_drop && lock_dropped && *locked) {
		up_read(&mm->mmap_lock);
		*locked = 0;
	}
	return pages_done;
}

}  // namespace

page *page_lookup_in_vma(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned int *page_mask)
{
	*page_mask = 0;
	pgd_t *pgd = pgd_offset(vma->mm->page_dir, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return gup_no_page_table(vma, flags);
	pte_t *ptep = pte_offset(pgd, address);
	pte_t pte = *ptep;
	if (!pte_present(pte))
		return pte_none(pte) ? gup_no_page_table(vma, flags) : nullptr;

	page *pg = vma_page_of_pte(vma, address, pte);
	if ((flags & GUP_WRITE) && !can_follow_write(pte, pg, flags))
		return nullptr;
	if (!pg) {
		if ((flags & GUP_DUMP) || !is_zero_pfn(pte_pfn(pte)))
			return ERR_PTR<page>(-EFAULT);
		pg = page_of_pfn(pte_pfn(pte));
	}
	if (flags & GUP_GET)
		get_page(pg);
	if (flags & GUP_TOUCH) {
		if ((flags & GUP_WRITE) && !pte_dirty(pte) && !page_flag_test(pg, PG_dirty))
			set_page_dirty(pg);
		mark_page_accessed(pg);
	}
	if ((flags & GUP_MLOCK) && (vma->vm_flags & VMA_LOCKED)) {
		if (pg->mapping && trylock_page(pg)) {
			lru_pagevecs_drain_local();
			page_mlock_set(pg);
			unlock_page(pg);
		}
	}
	return pg;
}

long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
		      unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *nonblocking)
{
	if (!nr_pages)
		return 0;
	if (!(gup_flags & GUP_FORCE))
		gup_flags |= GUP_NUMA;

	long i = 0;
	vm_area_struct *vma = nullptr;
	do {
		unsigned int foll_flags = gup_flags;
		unsigned int page_mask;
		page *pg;
		if (!vma || start >= vma->end) {
			vma = find_extend_vma(mm, start);
			if (!vma || check_vma_flags(vma, gup_flags))
				return i ? i : -EFAULT;
		}
	retry:
		if (fatal_signal_pending(get_current()))
			return i ? i : ERR_RESTART_SYS;
		cond_resched();
		pg = page_lookup_in_vma(vma, start, foll_flags, &page_mask);
		if (!pg) {
			int ret = gup_fault_in(tsk, vma, start, &foll_flags, nonblocking);
			switch (ret) {
			case 0:
				goto retry;
			case -EBUSY:
				return i;
			case -ENOENT:
				goto next_page;
			default:
				return i ? i : ret;
			}
		} else if (IS_ERR(pg)) {
			return i ? i : PTR_ERR(pg);
		}
		if (pages) {
			pages[i] = pg;
			if (page_is_anon(pg))
				__flush_anon_page(pg, start);
			__flush_dcache_page(pg);
		}
	next_page:
		if (vmas)
			vmas[i] = vma;
		i++;
		start += PAGE_SIZE;
		nr_pages--;
	} while (nr_pages);
	return i;
}

long get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
		    int force, page **pages, vm_area_struct **vmas)
{
	return get_user_pages_retrying(tsk, mm, start, nr_pages, write, force, pages, vmas, nullptr, false,
				       GUP_TOUCH);
}

long get_user_pages_locked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   int write, int force, page **pages, int *locked)
{
	return get_user_pages_retrying(tsk, mm, start, nr_pages, write, force, pages, nullptr, locked, true,
				       GUP_TOUCH);
}

long __get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			       int write, int force, page **pages, unsigned int gup_flags)
{
	int locked = 1;
	down_read(&mm->mmap_lock);
	long ret = get_user_pages_retrying(tsk, mm, start, nr_pages, write, force, pages, nullptr, &locked, false,
					   gup_flags | GUP_TOUCH);
	if (locked)
		up_read(&mm->mmap_lock);
	return ret;
}

long get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			     int write, int force, page **pages)
{
	return __get_user_pages_unlocked(tsk, mm, start, nr_pages, write, force, pages, 0);
}

int user_fault_resolve_for_address(task_struct *tsk, mm_struct *mm, unsigned long address, unsigned int fault_flags)
{
	vm_area_struct *vma = find_extend_vma(mm, address);
	if (!vma || address < vma->start)
		return -EFAULT;
	unsigned long need = (fault_flags & FAULT_REQ_WRITE) ? VMA_WRITE : VMA_READ;
	if (!(vma->vm_flags & need))
		return -EFAULT;
	unsigned int ret = handle_mm_fault(mm, vma, address, fault_flags);
	if (ret & FAULT_RES_ERROR)
		return fault_error(ret, true);
	count_fault(tsk, ret);
	return 0;
}

long vma_populate_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking)
{
	unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
	unsigned int gup_flags = GUP_TOUCH | GUP_MLOCK;
	// Copy-on-write is broken in advance in a private writable area.
	if ((vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == VMA_WRITE)
		gup_flags |= GUP_WRITE;
	if (vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC))
		gup_flags |= GUP_FORCE;
	return __get_user_pages(get_current(), vma->mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

int mm_prefault_range(unsigned long start, unsigned long len, int ignore_errors)
{
	mm_struct *mm = get_current()->mm;
	unsigned long end = start + len, nend;
	vm_area_struct *vma = nullptr;
	int locked = 0;
	long ret = 0;
	for (unsigned long nstart = start; nstart < end; nstart = nend) {
		// The lock may have been dropped by a fault: look again.
		if (!locked) {
			locked = 1;
			down_read(&mm->mmap_lock);
			vma = find_vma(mm, nstart);
		} else if (nstart >= vma->end) {
			vma = vma->next;
		}
		if (!vma || vma->start >= end)
			break;
		nend = min_ul(end, vma->end);
		if (vma->vm_flags & (VMA_IO | VMA_PFNMAP))
			continue;
		if (nstart < vma->start)
			nstart = vma->start;
		ret = vma_populate_range(vma, nstart, nend, &locked);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		nend = nstart + (static_cast<unsigned long>(ret) << PAGE_SHIFT);
		ret = 0;
	}
	if (locked)
		up_read(&mm->mmap_lock);
	return static_cast<int>(ret);
}

// ---- Another address space's memory -----------------------------------------------------

int remote_vm_copy(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len, int write)
{
	char *cursor = static_cast<char *>(buf);
	down_read(&mm->mmap_lock);
	while (len > 0) {
		page *pg = nullptr;
		vm_area_struct *vma;
		long ret = get_user_pages(tsk, mm, addr, 1, write, 1, &pg, &vma);
		if (ret <= 0)
			break;
		int offset = static_cast<int>(addr & ~PAGE_MASK);
		int bytes = len;
		if (bytes > static_cast<int>(PAGE_SIZE) - offset)
			bytes = static_cast<int>(PAGE_SIZE) - offset;
		char *maddr = static_cast<char *>(page_to_virt(pg));
		if (write) {
			mips_copy_to_user_page(vma, pg, addr, maddr + offset, cursor, static_cast<unsigned long>(bytes));
			set_page_dirty_lock(pg);
		} else {
			copy_from_user_page(vma, pg, addr, cursor, maddr + offset, static_cast<unsigned long>(bytes));
		}
		put_page(pg);
		len -= bytes;
		cursor += bytes;
		addr += static_cast<unsigned long>(bytes);
	}
	up_read(&mm->mmap_lock);
	return static_cast<int>(cursor - static_cast<char *>(buf));
}

int mm_access_remote_memory(mm_struct *mm, unsigned long addr, void *buf, int len, int write)
{
	return remote_vm_copy(nullptr, mm, addr, buf, len, write);
}

int task_access_remote_memory(task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = remote_vm_copy(tsk, mm, addr, buf, len, write);
	mmput(mm);
	return ret;
}

int task_read_command_line(task_struct *task, char *buffer, int buflen)
{
	int res = 0;
	mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	if (!mm->args_end)
		goto out_mm;
	{
		int len = static_cast<int>(mm->args_end - mm->args_start);
		if (len > buflen)
			len = buflen;
		res = task_access_remote_memory(task, mm->args_start, buffer, len, 0);
		// The process overwrote its argument area: what it wrote there,
		// up to the first 0, running on into the environment.
		if (res > 0 && buffer[res - 1] != '\0' && len < buflen) {
			len = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
			if (len < res) {
				res = len;
			} else {
				len = static_cast<int>(mm->environ_end - mm->environ_start);
				if (len > buflen - res)
					len = buflen - res;
				res += task_access_remote_memory(task, mm->environ_start, buffer + res, len, 0);
				res = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
			}
		}
	}
out_mm:
	mmput(mm);
	return res;
}

// ---- Page walks -------------------------------------------------------------------------

namespace {

int page_walk_dir_range(unsigned long addr, unsigned long end, mm_walk_request *walk)
{
	int err = 0;
	pgd_t *pgd = pgd_offset(walk->mm->page_dir, addr);
	do {
		unsigned long next = pgd_piece_end(addr, end);
		if (pgd_none(*pgd) || !walk->vma) {
			if (walk->gap_cb)
				err = walk->gap_cb(addr, next, walk);
			if (err)
				return err;
		} else if (walk->table_cb || walk->entry_cb) {
			if (walk->table_cb) {
				err = walk->table_cb(pgd, addr, next, walk);
				if (err)
					return err;
			}
			if (walk->entry_cb) {
				pte_t *ptep = pte_offset(pgd, addr);
				for (unsigned long a = addr; a != next; a += PAGE_SIZE, ptep++) {
					err = walk->entry_cb(ptep, a, a + PAGE_SIZE, walk);
					if (err)
						return err;
				}
			}
		}
		addr = next;
		pgd++;
	} while (addr != end);
	return 0;
}

int page_walk_test_vma(unsigned long start, unsigned long end, mm_walk_request *walk)
{
	if (walk->test_cb)
		return walk->test_cb(start, end, walk);
	// Raw frames have no pages to visit.
	if (walk->vma->vm_flags & VMA_PFNMAP) {
		int err = 1;
		if (walk->gap_cb)
			err = walk->gap_cb(start, end, walk);
		return err ? err : 1;
	}
	return 0;
}

}  // namespace

int page_walk_range(unsigned long start, unsigned long end, mm_walk_request *walk)
{
	if (start >= end || !walk->mm)
		return -EINVAL;
	int err = 0;
	vm_area_struct *vma = find_vma(walk->mm, start);
	do {
		unsigned long next;
		if (!vma) {
			walk->vma = nullptr;
			next = end;
		} else if (start < vma->start) {
			walk->vma = nullptr;
			next = min_ul(end, vma->start);
		} else {
			walk->vma = vma;
			next = min_ul(end, vma->end);
			vma = vma->next;
			err = page_walk_test_vma(start, next, walk);
			if (err > 0) {
				err = 0;
				start = next;
				continue;
			}
			if (err < 0)
				break;
		}
		if (walk->vma || walk->gap_cb)
			err = page_walk_dir_range(start, next, walk);
		if (err)
			break;
		start = next;
	} while (start < end);
	return err;
}

void use_mm(mm_struct *mm)
{
	task_struct *tsk = get_current();
	mm_struct *active = tsk->active_mm;
	if (active != mm) {
		mmgrab(mm);
		tsk->active_mm = mm;
	}
	tsk->mm = mm;
	mips_switch_mm(active, mm);
	if (active != mm)
		mmdrop(active);
}

void unuse_mm(mm_struct *) { get_current()->mm = nullptr; }

}  // namespace quarn

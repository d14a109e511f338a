// Resizing and moving mappings (mremap), and moving a range of page-table
// entries between two areas of one address space (also exec's stack
// shift). Runs with mmap_lock held for writing. Entries move unchanged:
// a page keeps its index, and the new area's page offset is chosen so
// that the reverse map still finds it at the new address.
#include "cacheflush.h"
#include "file.h"
#include "rmap.h"
#include "sched.h"
#include "syscalls.h"
#include "task.h"
#include "tlbflush.h"
#include "vfs.h"
#include "vma_internal.h"

namespace quarn {

namespace {

constexpr unsigned long MREMAP_MAYMOVE = 1;
constexpr unsigned long MREMAP_FIXED = 2;
// At most this much moves between two yields.
constexpr unsigned long MOVE_STEP_BYTES = 0x40000;

bool is_error_address(unsigned long value) { return value & ~PAGE_MASK; }

void move_entries(vm_area_struct *vma, pgd_t *old_pgd, unsigned long old_addr, unsigned long old_end,
		  vm_area_struct *new_vma, pgd_t *new_pgd, unsigned long new_addr, bool need_rmap_locks)
{
	address_space *mapping = nullptr;
	anon_vma *av = nullptr;
	// Without the locks a reverse-map walk could see the page at neither
	// address, or at both, while the entry is in flight.
	if (need_rmap_locks) {
		if (vma->file) {
			mapping = vma_file_mapping(vma);
			mapping_tree_lock_write(mapping);
		}
		if (vma->anon_vma) {
			av = vma->anon_vma;
			anon_vma_lock_write(av);
		}
	}
	(void)new_vma;
	pte_t *old_pte = pte_offset(old_pgd, old_addr);
	pte_t *new_pte = pte_offset(new_pgd, new_addr);
	for (; old_addr < old_end; old_addr += PAGE_SIZE, old_pte++, new_pte++) {
		pte_t entry = *old_pte;
		if (pte_none(entry))
			continue;
		pte_clear(old_pte);
		set_pte(new_pte, entry);
	}
	if (av)
		anon_vma_unlock_write(av);
	if (mapping)
		mapping_tree_unlock_write(mapping);
}

}  // namespace

unsigned long page_tables_move_range(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
				     unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
	mm_struct *mm = vma->mm;
	unsigned long old_end = old_addr + len;
	unsigned long old_start = old_addr;
	unsigned long extent;
	flush_cache_user_range_op(vma, old_addr, old_end);

	for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
		cond_resched();
		extent = pgd_piece_end(old_addr, old_end) - old_addr;
		pgd_t *old_pgd = pgd_offset(mm->page_dir, old_addr);
		if (pgd_none(*old_pgd))
			continue;
		pgd_t *new_pgd = pgd_offset(mm->page_dir, new_addr);
		if (pgd_none(*new_pgd) && user_pte_table_alloc(mm, new_vma, new_pgd, new_addr))
			break;
		unsigned long new_piece = ((new_addr + PGDIR_SIZE) & PGDIR_MASK) - new_addr;
		if (extent > new_piece)
			extent = new_piece;
		if (extent > MOVE_STEP_BYTES)
			extent = MOVE_STEP_BYTES;
		move_entries(vma, old_pgd, old_addr, old_addr + extent, new_vma, new_pgd, new_addr, need_rmap_locks);
	}
	if (old_addr > old_start)
		tlb_flush_user_range(vma, old_start, old_addr);
	return len + old_addr - old_end;
}

namespace {

// The area at addr when it may change from old_len to new_len bytes, with
// the growth charged (charged: the pages), or an error pointer.
vm_area_struct *mremap_check_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
				    long *charged)
{
	mm_struct *mm = get_current()->mm;
	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->start > addr)
		return ERR_PTR<vm_area_struct>(-EFAULT);
	if (old_len > vma->end - addr)
		return ERR_PTR<vm_area_struct>(-EFAULT);
	if (new_len > old_len) {
		if (vma->vm_flags & (VMA_DONTEXPAND | VMA_PFNMAP))
			return ERR_PTR<vm_area_struct>(-EFAULT);
		unsigned long pgoff = vma->page_offset + ((addr - vma->start) >> PAGE_SHIFT);
		if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
			return ERR_PTR<vm_area_struct>(-EINVAL);
	}
	unsigned long growth = new_len - old_len;
	if (vma->vm_flags & VMA_LOCKED) {
		unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + growth;
		if (locked > task_rlimit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			return ERR_PTR<vm_area_struct>(-EAGAIN);
	}
	if (!mm_may_expand(mm, growth >> PAGE_SHIFT))
		return ERR_PTR<vm_area_struct>(-ENOMEM);
	if (vma->vm_flags & VMA_ACCOUNT) {
		long pages = static_cast<long>(growth >> PAGE_SHIFT);
		if (cap_vm_commit_check(mm, pages))
			return ERR_PTR<vm_area_struct>(-ENOMEM);
		*charged = pages;
	}
	return vma;
}

unsigned long mremap_move_vma(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
			      unsigned long new_len, unsigned long new_addr, bool *locked)
{
	mm_struct *mm = vma->mm;
	// Unmapping the old range may split one area into three.
	if (mm->map_count >= max_map_count - 3)
		return err_value(-ENOMEM);

	unsigned long new_pgoff = vma->page_offset + ((old_addr - vma->start) >> PAGE_SHIFT);
	bool need_rmap_locks;
	vm_area_struct *new_vma = vma_copy_to(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma)
		return err_value(-ENOMEM);

	unsigned long moved_len = page_tables_move_range(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
	int err = 0;
	if (moved_len < old_len)
		err = -ENOMEM;
	else if (vma->file && vma->file->ops && vma->file->ops->mremap)
		err = vma->file->ops->mremap(vma->file, new_vma);
	if (err) {
		// Everything goes back, and the new area is the one removed.
		page_tables_move_range(new_vma, new_addr, vma, old_addr, moved_len, true);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = err_value(err);
	}

	unsigned long vm_flags = vma->vm_flags;
	unsigned long excess = 0;
	bool split = false;
	// The old range's charge moves with it: its unmap must not give it back.
	if (vm_flags & VMA_ACCOUNT) {
		vma->vm_flags &= ~VMA_ACCOUNT;
		excess = vma_pages(vma) - (old_len >> PAGE_SHIFT);
		if (old_addr > vma->start && old_addr + old_len < vma->end)
			split = true;
	}

	unsigned long hiwater_vm = mm->hiwater_vm;
	mm_vm_counters_account(mm, vma->vm_flags, vma->file, static_cast<long>(new_len >> PAGE_SHIFT));
	if (mm_unmap_range(mm, old_addr, old_len) < 0) {
		vm_unacct_memory(static_cast<long>(excess));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;

	if (excess) {
		vma->vm_flags |= VMA_ACCOUNT;
		if (split)
			vma->next->vm_flags |= VMA_ACCOUNT;
	}
	if (vm_flags & VMA_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	return new_addr;
}

bool vma_expandable(vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->end + delta;
	if (end < vma->end)
		return false;
	if (vma->next && vma->next->start < end)
		return false;
	return !is_error_address(get_unmapped_area(nullptr, vma->start, end - vma->start, 0, MAP_FIXED));
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
			bool *locked)
{
	mm_struct *mm = get_current()->mm;
	if (new_addr & ~PAGE_MASK)
		return err_value(-EINVAL);
	if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
		return err_value(-EINVAL);
	// Moving onto itself would unmap what is to be moved.
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return err_value(-EINVAL);
	int err = mm_unmap_range(mm, new_addr, new_len);
	if (err)
		return err_value(err);
	if (old_len >= new_len) {
		err = mm_unmap_range(mm, addr + new_len, old_len - new_len);
		if (err && old_len != new_len)
			return err_value(err);
		old_len = new_len;
	}
	long charged = 0;
	vm_area_struct *vma = mremap_check_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma))
		return err_value(static_cast<int>(PTR_ERR(vma)));
	unsigned long map_flags = MAP_FIXED;
	if (vma->vm_flags & VMA_MAYSHARE)
		map_flags |= MAP_SHARED;
	unsigned long ret = get_unmapped_area(vma->file, new_addr, new_len,
					      vma->page_offset + ((addr - vma->start) >> PAGE_SHIFT), map_flags);
	if (!is_error_address(ret))
		ret = mremap_move_vma(vma, addr, old_len, new_len, new_addr, locked);
	if (is_error_address(ret))
		vm_unacct_memory(charged);
	return ret;
}

}  // namespace

long mremap_syscall(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		    unsigned long new_addr)
{
	if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
		return -EINVAL;
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return -EINVAL;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	old_len = page_align(old_len);
	new_len = page_align(new_len);
	if (!new_len)
		return -EINVAL;

	mm_struct *mm = get_current()->mm;
	bool locked = false;
	long charged = 0;
	unsigned long ret;
	down_write(&mm->mmap_lock);

	if (flags & MREMAP_FIXED) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
		goto out_unlocked_charge;
	}

	// Shrinking never moves.
	if (old_len >= new_len) {
		int err = mm_unmap_range(mm, addr + new_len, old_len - new_len);
		ret = (err && old_len != new_len) ? err_value(err) : addr;
		goto out;
	}

	{
		vm_area_struct *vma = mremap_check_resize(addr, old_len, new_len, &charged);
		if (IS_ERR(vma)) {
			ret = err_value(static_cast<int>(PTR_ERR(vma)));
			goto out;
		}
		// Growing in place: the old range ends the area and room follows.
		if (old_len == vma->end - addr && vma_expandable(vma, new_len - old_len)) {
			long pages = static_cast<long>((new_len - old_len) >> PAGE_SHIFT);
			if (vma_adjust_bounds(vma, vma->start, addr + new_len, vma->page_offset, nullptr)) {
				ret = err_value(-ENOMEM);
				goto out;
			}
			mm_vm_counters_account(mm, vma->vm_flags, vma->file, pages);
			if (vma->vm_flags & VMA_LOCKED) {
				mm->locked_vm += static_cast<unsigned long>(pages);
				locked = true;
				new_addr = addr;
			}
			ret = addr;
			goto out;
		}
		ret = err_value(-ENOMEM);
		if (flags & MREMAP_MAYMOVE) {
			unsigned long map_flags = (vma->vm_flags & VMA_MAYSHARE) ? MAP_SHARED : 0;
			new_addr = get_unmapped_area(vma->file, 0, new_len,
						     vma->page_offset + ((addr - vma->start) >> PAGE_SHIFT), map_flags);
			ret = new_addr;
			if (!is_error_address(new_addr))
				ret = mremap_move_vma(vma, addr, old_len, new_len, new_addr, &locked);
		}
	}
out:
	if (is_error_address(ret))
		vm_unacct_memory(charged);
out_unlocked_charge:
	if (is_error_address(ret))
		locked = false;
	up_write(&mm->mmap_lock);
	if (locked && new_len > old_len)
		mm_prefault_range(new_addr + old_len, new_len - old_len, 1);
	return static_cast<long>(ret);
}

}  // namespace quarn

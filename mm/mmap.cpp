// Creating areas: file and anonymous mappings (mmap), the heap (brk), the
// growth of stacks on faults below them, and special mappings of a fixed
// page array (the vDSO). mmap and brk hold mmap_lock for writing and drop
// it before faulting a populated range in; stack growth runs under the
// read lock of the fault path and serialises on the area's anon_vma lock.
#include "capability.h"
#include "err.h"
#include "pagevec.h"
#include "printk.h"
#include "rmap.h"
#include "shmem_fs.h"
#include "sched.h"
#include "task.h"
#include "vma_internal.h"

namespace quarn {

namespace {

constexpr u32 READ_IMPLIES_EXEC = 0x0400000;

unsigned long calc_vm_flag_bits(unsigned long prot, unsigned long flags)
{
	unsigned long vm_flags = 0;
	if (prot & PROT_READ)
		vm_flags |= VMA_READ;
	if (prot & PROT_WRITE)
		vm_flags |= VMA_WRITE;
	if (prot & PROT_EXEC)
		vm_flags |= VMA_EXEC;
	if (flags & MAP_GROWSDOWN)
		vm_flags |= VMA_GROWSDOWN;
	if (flags & MAP_DENYWRITE)
		vm_flags |= VMA_DENYWRITE;
	if (flags & MAP_LOCKED)
		vm_flags |= VMA_LOCKED;
	return vm_flags;
}

// Locking pages beyond the memory-lock limit needs CAP_IPC_LOCK.
bool mlock_limit_exceeded(mm_struct *mm, unsigned long pages)
{
	unsigned long locked = mm->locked_vm + pages;
	unsigned long limit = task_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	return locked > limit && !capable(CAP_IPC_LOCK);
}

// The pages existing areas occupy inside [addr, end): a fixed mapping
// replaces them.
unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end)
{
	vm_area_struct *vma = find_vma_intersection(mm, addr, end);
	if (!vma)
		return 0;
	unsigned long nr_pages = (min_ul(end, vma->end) - max_ul(vma->start, addr)) >> PAGE_SHIFT;
	for (vma = vma->next; vma && vma->start < end; vma = vma->next)
		nr_pages += (min_ul(end, vma->end) - vma->start) >> PAGE_SHIFT;
	return nr_pages;
}

// Private writable memory is charged when it is mapped.
bool accountable_mapping(unsigned long vm_flags)
{
	return (vm_flags & (VMA_NORESERVE | VMA_SHARED | VMA_WRITE)) == VMA_WRITE;
}

}  // namespace

bool mm_may_expand(mm_struct *mm, unsigned long npages)
{
	return mm->total_vm + npages <= task_rlimit(RLIMIT_AS) >> PAGE_SHIFT;
}

unsigned long mmap_create_region(filp *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
				 unsigned long pgoff)
{
	mm_struct *mm = get_current()->mm;
	unsigned long pages = len >> PAGE_SHIFT;
	unsigned long charged = 0, taken_flags = vm_flags;
	vm_area_struct *vma, *prev;
	rbtree_node **link, *parent;
	int error;

	if (!mm_may_expand(mm, pages)) {
		unsigned long replaced = count_vma_pages_range(mm, addr, addr + len);
		if (!mm_may_expand(mm, pages - replaced))
			return err_value(-ENOMEM);
	}

	while (vma_find_links(mm, addr, addr + len, &prev, &link, &parent)) {
		if (mm_unmap_range(mm, addr, len))
			return err_value(-ENOMEM);
	}

	if (accountable_mapping(vm_flags)) {
		charged = pages;
		if (cap_vm_commit_check(mm, static_cast<long>(charged)))
			return err_value(-ENOMEM);
		vm_flags |= VMA_ACCOUNT;
	}

	vma = vma_try_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff);
	if (vma)
		goto out;

	vma = vma_alloc(GFP_STANDARD | GFP_ZERO);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_error;
	}
	vma->mm = mm;
	vma->start = addr;
	vma->end = addr + len;
	vma->vm_flags = vm_flags;
	vma->page_prot = vm_get_page_prot(vm_flags);
	vma->page_offset = pgoff;
	INIT_LIST_HEAD(&vma->anon_chain);

	if (file) {
		taken_flags = vm_flags;
		error = mmap_file_attach(vma, file);
		if (error) {
			mm_unmap_region(mm, vma, prev, vma->start, vma->end);
			goto free_vma;
		}
		// The file's mmap may have changed the area.
		addr = vma->start;
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VMA_SHARED) {
		error = shmem_attach_zero_backing(vma);
		if (error)
			goto free_vma;
	}

	vma_link_all(mm, vma, prev, link, parent);
	if (file)
		mmap_file_attach_done(file, taken_flags);
	file = vma->file;
out:
	mm_vm_counters_account(mm, vm_flags, file, static_cast<long>(pages));
	if (vm_flags & VMA_LOCKED) {
		if (!(vm_flags & VMA_SPECIAL))
			mm->locked_vm += pages;
		else
			vma->vm_flags &= ~VMA_LOCKED;
	}
	vma_set_prot_from_flags(vma);
	return addr;

free_vma:
	vma_free_record(vma);
unacct_error:
	if (charged)
		vm_unacct_memory(static_cast<long>(charged));
	return err_value(error);
}

unsigned long mmap_validate_and_map(filp *file, unsigned long addr, unsigned long len, unsigned long prot,
				    unsigned long flags, unsigned long pgoff, unsigned long *populate)
{
	mm_struct *mm = get_current()->mm;
	*populate = 0;

	if ((prot & PROT_READ) && (get_current()->personality & READ_IMPLIES_EXEC) &&
	    !(file && file_on_noexec_mount(file)))
		prot |= PROT_EXEC;
	if (!len)
		return err_value(-EINVAL);
	// A hint below the floor is moved up to it.
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = page_align(mmap_min_addr);
	}
	len = page_align(len);
	if (!len)
		return err_value(-ENOMEM);
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return err_value(-EOVERFLOW);
	if (mm->map_count > max_map_count)
		return err_value(-ENOMEM);

	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (addr & ~PAGE_MASK)
		return addr;

	unsigned long vm_flags = calc_vm_flag_bits(prot, flags) | mm->default_flags | VMA_MAYREAD | VMA_MAYWRITE |
				 VMA_MAYEXEC;
	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return err_value(-EPERM);
	if ((vm_flags & VMA_LOCKED) && mlock_limit_exceeded(mm, len >> PAGE_SHIFT))
		return err_value(-EAGAIN);

	if (file) {
		int error = mmap_file_check(file, prot, flags, &vm_flags);
		if (error)
			return err_value(error);
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if (vm_flags & VMA_GROWSDOWN)
				return err_value(-EINVAL);
			pgoff = 0;
			vm_flags |= VMA_SHARED | VMA_MAYSHARE;
			break;
		case MAP_PRIVATE:
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return err_value(-EINVAL);
		}
	}

	if ((flags & MAP_NORESERVE) && overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VMA_NORESERVE;

	addr = mmap_create_region(file, addr, len, vm_flags, pgoff);
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & VMA_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long vm_mmap_by_page_offset(filp *file, unsigned long addr, unsigned long len, unsigned long prot,
				     unsigned long flags, unsigned long pgoff)
{
	mm_struct *mm = get_current()->mm;
	unsigned long populate;
	down_write(&mm->mmap_lock);
	unsigned long ret = mmap_validate_and_map(file, addr, len, prot, flags, pgoff, &populate);
	up_write(&mm->mmap_lock);
	if (populate)
		mm_prefault_range(ret, populate, 1);
	return ret;
}

unsigned long vm_mmap(filp *file, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		      unsigned long offset)
{
	if (offset + page_align(len) < offset)
		return err_value(-EINVAL);
	if (offset & ~PAGE_MASK)
		return err_value(-EINVAL);
	return vm_mmap_by_page_offset(file, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

long mmap_syscall_body(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		       unsigned long fd, unsigned long pgoff)
{
	filp *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = mmap_file_get(fd);
		if (!file)
			return -EBADF;
	}
	unsigned long ret;
	if (flags & MAP_HUGETLB) {
		ret = err_value(-EINVAL);
	} else {
		flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
		ret = vm_mmap_by_page_offset(file, addr, len, prot, flags, pgoff);
	}
	if (file)
		vma_file_put(file);
	return static_cast<long>(ret);
}

// ---- The heap --------------------------------------------------------------------------

unsigned long mm_brk_extend(unsigned long addr, unsigned long len)
{
	mm_struct *mm = get_current()->mm;
	len = page_align(len);
	if (!len)
		return addr;

	unsigned long pages = len >> PAGE_SHIFT;
	unsigned long flags = VMA_READ | VMA_WRITE | VMA_EXEC | VMA_MAYREAD | VMA_MAYWRITE | VMA_MAYEXEC |
			      VMA_ACCOUNT | mm->default_flags;
	unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (error & ~PAGE_MASK)
		return error;
	if ((mm->default_flags & VMA_LOCKED) && mlock_limit_exceeded(mm, pages))
		return err_value(-EAGAIN);

	vm_area_struct *prev;
	rbtree_node **link, *parent;
	while (vma_find_links(mm, addr, addr + len, &prev, &link, &parent)) {
		if (mm_unmap_range(mm, addr, len))
			return err_value(-ENOMEM);
	}
	if (!mm_may_expand(mm, pages))
		return err_value(-ENOMEM);
	if (mm->map_count > max_map_count)
		return err_value(-ENOMEM);
	if (cap_vm_commit_check(mm, static_cast<long>(pages)))
		return err_value(-ENOMEM);

	unsigned long pgoff = addr >> PAGE_SHIFT;
	if (!vma_try_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff)) {
		vm_area_struct *vma = vma_alloc(GFP_STANDARD | GFP_ZERO);
		if (!vma) {
			vm_unacct_memory(static_cast<long>(pages));
			return err_value(-ENOMEM);
		}
		INIT_LIST_HEAD(&vma->anon_chain);
		vma->mm = mm;
		vma->start = addr;
		vma->end = addr + len;
		vma->page_offset = pgoff;
		vma->vm_flags = flags;
		vma->page_prot = vm_get_page_prot(flags);
		vma_link_all(mm, vma, prev, link, parent);
	}
	mm->total_vm += pages;
	if (flags & VMA_LOCKED)
		mm->locked_vm += pages;
	return addr;
}

unsigned long vm_brk(unsigned long addr, unsigned long len)
{
	mm_struct *mm = get_current()->mm;
	down_write(&mm->mmap_lock);
	unsigned long ret = mm_brk_extend(addr, len);
	bool populate = (mm->default_flags & VMA_LOCKED) != 0;
	up_write(&mm->mmap_lock);
	if (populate && !(ret & ~PAGE_MASK))
		mm_prefault_range(addr, len, 1);
	return ret;
}

long brk_syscall(unsigned long brk)
{
	task_struct *tsk = get_current();
	mm_struct *mm = tsk->mm;
	down_write(&mm->mmap_lock);

	unsigned long min_brk = tsk->brk_randomized ? mm->heap_start : mm->data_end;
	unsigned long data_limit = task_rlimit(RLIMIT_DATA);
	unsigned long newbrk = page_align(brk), oldbrk = page_align(mm->heap_end);
	if (brk < min_brk)
		goto out;
	if (data_limit < RLIM_INFINITY && (brk - mm->heap_start) + (mm->data_end - mm->data_start) > data_limit)
		goto out;
	if (oldbrk == newbrk)
		goto set_brk;
	if (brk <= mm->heap_end) {
		if (!mm_unmap_range(mm, newbrk, oldbrk - newbrk))
			goto set_brk;
		goto out;
	}
	// One free page stays above the heap.
	if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
		goto out;
	if (mm_brk_extend(oldbrk, newbrk - oldbrk) != oldbrk)
		goto out;

set_brk: {
	mm->heap_end = brk;
	bool populate = newbrk > oldbrk && (mm->default_flags & VMA_LOCKED);
	up_write(&mm->mmap_lock);
	if (populate)
		mm_prefault_range(oldbrk, newbrk - oldbrk, 1);
	return static_cast<long>(brk);
}
out:
	unsigned long retval = mm->heap_end;
	up_write(&mm->mmap_lock);
	return static_cast<long>(retval);
}

// ---- Stacks ------------------------------------------------------------------------------

namespace {

int stack_growth_check(vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	mm_struct *mm = vma->mm;
	if (!mm_may_expand(mm, grow))
		return -ENOMEM;
	// The guard page below is not counted.
	if (size - PAGE_SIZE > task_rlimit(RLIMIT_STACK))
		return -ENOMEM;
	if ((vma->vm_flags & VMA_LOCKED) && mlock_limit_exceeded(mm, grow))
		return -ENOMEM;
	if (cap_vm_commit_check(mm, static_cast<long>(grow)))
		return -ENOMEM;
	return 0;
}

}  // namespace

int stack_vma_grow_down(vm_area_struct *vma, unsigned long address)
{
	if (anon_rmap_prepare_vma(vma))
		return -ENOMEM;
	address &= PAGE_MASK;
	int error = cap_check_low_mmap_address(address);
	if (error)
		return error;

	anon_vma_lock_write(vma->anon_vma);
	if (address < vma->start) {
		unsigned long size = vma->end - address;
		unsigned long grow = (vma->start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		// The area's page index may not go below 0.
		if (grow <= vma->page_offset) {
			error = stack_growth_check(vma, size, grow);
			if (!error) {
				mm_struct *mm = vma->mm;
				if (vma->vm_flags & VMA_LOCKED)
					mm->locked_vm += grow;
				mm_vm_counters_account(mm, vma->vm_flags, vma->file, static_cast<long>(grow));
				vma_anon_trees_remove(vma);
				vma->start = address;
				vma->page_offset -= grow;
				vma_anon_trees_insert(vma);
				vma_gap_propagate(vma);
			}
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	return error;
}

int stack_vma_expand_down(vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	vm_area_struct *prev = vma->prev;
	if (prev && prev->end == address && !(prev->vm_flags & VMA_GROWSDOWN))
		return -ENOMEM;
	return stack_vma_grow_down(vma, address);
}

// ---- Special mappings --------------------------------------------------------------------------

namespace {

void special_mapping_close(vm_area_struct *) {}

unsigned int special_mapping_fault(vm_area_struct *vma, vm_fault_request *req)
{
	unsigned long pgoff = req->page_offset - vma->page_offset;
	page **pages = static_cast<page **>(vma->private_data);
	for (; pgoff && *pages; ++pages)
		pgoff--;
	if (!*pages)
		return FAULT_RES_SIGBUS;
	get_page(*pages);
	req->fault_page = *pages;
	return 0;
}

}  // namespace

const vma_operations special_mapping_vm_operations = {
	.open = nullptr,
	.close = special_mapping_close,
	.fault = special_mapping_fault,
	.map_pages = nullptr,
	.page_mkwrite = nullptr,
	.pfn_mkwrite = nullptr,
	.access = nullptr,
	.name = nullptr,
	.find_special_page = nullptr,
};

int special_mapping_create(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
			   const vma_operations *ops, void *priv)
{
	vm_area_struct *vma = vma_alloc(GFP_STANDARD | GFP_ZERO);
	if (!vma)
		return -ENOMEM;
	INIT_LIST_HEAD(&vma->anon_chain);
	vma->mm = mm;
	vma->start = addr;
	vma->end = addr + len;
	vma->vm_flags = vm_flags | mm->default_flags | VMA_DONTEXPAND;
	vma->page_prot = vm_get_page_prot(vma->vm_flags);
	vma->ops = ops;
	vma->private_data = priv;
	if (mm_insert_vma(mm, vma)) {
		vma_free_record(vma);
		return -ENOMEM;
	}
	mm->total_vm += len >> PAGE_SHIFT;
	return 0;
}

int special_mapping_install_pages(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
				  page **pages)
{
	return special_mapping_create(mm, addr, len, vm_flags, &special_mapping_vm_operations, pages);
}

// ---- remap_file_pages ----------------------------------------------------------------------------

long remap_file_pages_syscall(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			      unsigned long flags)
{
	static bool warned;
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "mmap: %s (%d) uses deprecated remap_file_pages() syscall. "
				    "See Documentation/vm/remap_file_pages.txt.\n",
		       get_current()->comm, get_current()->pid);
	}
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return -EINVAL;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return -EINVAL;

	mm_struct *mm = get_current()->mm;
	unsigned long populate = 0, ret = err_value(-EINVAL);
	down_write(&mm->mmap_lock);
	vm_area_struct *vma = find_vma(mm, start);
	if (vma && (vma->vm_flags & VMA_SHARED) && start >= vma->start && start + size <= vma->end) {
		if (pgoff == linear_index_of(vma, start)) {
			ret = 0;
		} else {
			unsigned long map_prot = 0;
			if (vma->vm_flags & VMA_READ)
				map_prot |= PROT_READ;
			if (vma->vm_flags & VMA_WRITE)
				map_prot |= PROT_WRITE;
			if (vma->vm_flags & VMA_EXEC)
				map_prot |= PROT_EXEC;
			unsigned long map_flags = MAP_SHARED | MAP_FIXED | MAP_POPULATE | (flags & MAP_NONBLOCK);
			if (vma->vm_flags & VMA_LOCKED) {
				map_flags |= MAP_LOCKED;
				munlock_vma_range(vma, start, start + size);
			}
			filp *file = vma->file;
			vma_file_get(file);
			ret = mmap_validate_and_map(file, start, size, map_prot, map_flags, pgoff, &populate);
			vma_file_put(file);
		}
	}
	up_write(&mm->mmap_lock);
	if (populate)
		mm_prefault_range(ret, populate, 1);
	if (!IS_ERR_VALUE(ret))
		ret = 0;
	return static_cast<long>(ret);
}

}  // namespace quarn

// Changing the area set: merging a new range into its neighbours, moving
// the boundaries between areas, splitting, copying and inserting areas,
// and removing ranges (munmap) or everything (the last user's exit).
// Every change holds mmap_lock for writing; the file tree lock and the
// anon_vma lock are taken inside it, file first.
#include "cacheflush.h"
#include "pagevec.h"
#include "rmap.h"
#include "sched.h"
#include "syscalls.h"
#include "task.h"
#include "vma_internal.h"

namespace quarn {

// ---- Merging ---------------------------------------------------------------------------

namespace {

// An anon_vma may be shared when it is the same, or when one side has none
// and the area (if any) links exactly one anon_vma.
bool anon_vma_mergeable(const anon_vma *a1, const anon_vma *a2, const vm_area_struct *vma)
{
	if ((!a1 || !a2) && (!vma || list_is_singular(&vma->anon_chain)))
		return true;
	return a1 == a2;
}

bool vma_compatible(const vm_area_struct *vma, unsigned long vm_flags, const anon_vma *anon, const filp *file)
{
	if (vma->vm_flags != vm_flags || vma->file != file)
		return false;
	// An area that must be told when it goes cannot absorb another.
	if (vma->ops && vma->ops->close)
		return false;
	return anon_vma_mergeable(anon, vma->anon_vma, vma);
}

}  // namespace

vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long start, unsigned long end,
			      unsigned long vm_flags, anon_vma *anon, filp *file, unsigned long pgoff)
{
	unsigned long pglen = (end - start) >> PAGE_SHIFT;
	if (vm_flags & VMA_SPECIAL)
		return nullptr;

	vm_area_struct *next = prev ? prev->next : mm->vma_list;
	vm_area_struct *area = next;
	// The new range covers next: the one after it is the neighbour.
	if (next && next->end == end)
		next = next->next;

	if (prev && prev->end == start && vma_compatible(prev, vm_flags, anon, file) &&
	    prev->page_offset + vma_pages(prev) == pgoff) {
		int err;
		if (next && end == next->start && vma_compatible(next, vm_flags, anon, file) &&
		    pgoff + pglen == next->page_offset &&
		    anon_vma_mergeable(prev->anon_vma, next->anon_vma, nullptr))
			err = vma_adjust_bounds(prev, prev->start, next->end, prev->page_offset, nullptr);
		else
			err = vma_adjust_bounds(prev, prev->start, end, prev->page_offset, nullptr);
		return err ? nullptr : prev;
	}

	if (next && end == next->start && vma_compatible(next, vm_flags, anon, file) &&
	    next->page_offset == pgoff + pglen) {
		int err;
		if (prev && start < prev->end)
			err = vma_adjust_bounds(prev, prev->start, start, prev->page_offset, nullptr);
		else
			err = vma_adjust_bounds(area, start, next->end, next->page_offset - pglen, nullptr);
		return err ? nullptr : area;
	}
	return nullptr;
}

// ---- Moving boundaries --------------------------------------------------------------------

void vma_anon_trees_remove(vm_area_struct *vma)
{
	anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_chain, same_vma)
		anon_chain_tree_remove(avc, &avc->anon_vma->rb_root);
}

void vma_anon_trees_insert(vm_area_struct *vma)
{
	anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_chain, same_vma)
		anon_chain_tree_insert(avc, &avc->anon_vma->rb_root);
}

int vma_adjust_bounds(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		      vm_area_struct *insert)
{
	mm_struct *mm = vma->mm;
	filp *file = vma->file;
	vm_area_struct *next = vma->next;
	int remove_next = 0;

	for (;;) {
		long adjust_next = 0;
		vm_area_struct *importer = nullptr, *exporter = nullptr;
		bool start_changed = false, end_changed = false;

		if (next && !insert) {
			if (remove_next || end >= next->end) {
				// vma swallows next (and, when end reaches beyond it,
				// the area after it in a second round).
				remove_next = 1 + (end > next->end);
				end = next->end;
				exporter = next;
				importer = vma;
			} else if (end > next->start) {
				// vma takes the lower pages of next.
				adjust_next = static_cast<long>((end - next->start) >> PAGE_SHIFT);
				exporter = next;
				importer = vma;
			} else if (end < vma->end) {
				// vma gives its upper pages to next.
				adjust_next = -static_cast<long>((vma->end - end) >> PAGE_SHIFT);
				exporter = vma;
				importer = next;
			}
			// Pages that change areas stay findable: the importer joins
			// the exporter's anon_vmas.
			if (exporter && exporter->anon_vma && !importer->anon_vma) {
				importer->anon_vma = exporter->anon_vma;
				int error = anon_rmap_clone_vma(importer, exporter);
				if (error) {
					importer->anon_vma = nullptr;
					return error;
				}
			}
		}

		address_space *mapping = file ? vma_file_mapping(vma) : nullptr;
		rbtree_root *root = nullptr;
		if (mapping) {
			root = mapping_tree_root(mapping);
			mapping_tree_lock_write(mapping);
			// Visible to the mapping at once; the area set gets it below.
			if (insert)
				vma_file_link_locked(insert);
		}

		anon_vma *av = vma->anon_vma;
		if (!av && adjust_next)
			av = next->anon_vma;
		if (av) {
			anon_vma_lock_write(av);
			vma_anon_trees_remove(vma);
			if (adjust_next)
				vma_anon_trees_remove(next);
		}
		if (root) {
			vma_file_tree_remove(vma, root);
			if (adjust_next)
				vma_file_tree_remove(next, root);
		}

		if (start != vma->start) {
			vma->start = start;
			start_changed = true;
		}
		if (end != vma->end) {
			vma->end = end;
			end_changed = true;
		}
		vma->page_offset = pgoff;
		if (adjust_next) {
			next->start += static_cast<unsigned long>(adjust_next) << PAGE_SHIFT;
			next->page_offset += static_cast<unsigned long>(adjust_next);
		}

		if (root) {
			if (adjust_next)
				vma_file_tree_insert(next, root);
			vma_file_tree_insert(vma, root);
		}

		if (remove_next) {
			vma_unlink_one(mm, next, vma);
			if (mapping)
				vma_file_unlink_locked(next);
		} else if (insert) {
			vm_area_struct *prev;
			rbtree_node **link, *parent;
			// The free slot exists: insert is the part vma gave up.
			vma_find_links(mm, insert->start, insert->end, &prev, &link, &parent);
			vma_link_list_and_tree(mm, insert, prev, link, parent);
			mm->map_count++;
		} else {
			if (start_changed)
				vma_gap_propagate(vma);
			if (end_changed) {
				if (!next)
					mm->highest_vm_end = end;
				else if (!adjust_next)
					vma_gap_propagate(next);
			}
		}

		if (av) {
			vma_anon_trees_insert(vma);
			if (adjust_next)
				vma_anon_trees_insert(next);
			anon_vma_unlock_write(av);
		}
		if (mapping)
			mapping_tree_unlock_write(mapping);

		if (!remove_next)
			return 0;

		if (file)
			vma_file_put(file);
		if (next->anon_vma)
			anon_vma_merge(vma, next);
		mm->map_count--;
		vma_free_record(next);
		next = vma->next;
		if (remove_next == 2)
			continue;
		if (next)
			vma_gap_propagate(next);
		else
			mm->highest_vm_end = end;
		return 0;
	}
}

// ---- Splitting and copying -------------------------------------------------------------------

int vma_split_at(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
	(void)mm;
	vm_area_struct *area = vma_alloc(GFP_STANDARD);
	if (!area)
		return -ENOMEM;
	*area = *vma;
	INIT_LIST_HEAD(&area->anon_chain);
	if (new_below) {
		area->end = addr;
	} else {
		area->start = addr;
		area->page_offset += (addr - vma->start) >> PAGE_SHIFT;
	}

	int err = anon_rmap_clone_vma(area, vma);
	if (err)
		goto out_free;
	if (area->file)
		vma_file_get(area->file);
	if (area->ops && area->ops->open)
		area->ops->open(area);

	if (new_below)
		err = vma_adjust_bounds(vma, addr, vma->end, vma->page_offset + ((addr - area->start) >> PAGE_SHIFT),
					area);
	else
		err = vma_adjust_bounds(vma, vma->start, addr, vma->page_offset, area);
	if (!err)
		return 0;

	if (area->ops && area->ops->close)
		area->ops->close(area);
	if (area->file)
		vma_file_put(area->file);
	anon_rmap_unlink_vma(area);
out_free:
	vma_free_record(area);
	return err;
}

int vma_split_checked(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= max_map_count)
		return -ENOMEM;
	return vma_split_at(mm, vma, addr, new_below);
}

vm_area_struct *vma_copy_to(vm_area_struct **vmap, unsigned long addr, unsigned long len,
			    unsigned long pgoff, bool *need_rmap_locks)
{
	vm_area_struct *vma = *vmap;
	mm_struct *mm = vma->mm;
	vm_area_struct *prev;
	rbtree_node **link, *parent;

	// An anonymous area without pages yet may take any offset: the moved
	// one merges more easily with its new neighbours.
	if (!vma->file && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;
	if (vma_find_links(mm, addr, addr + len, &prev, &link, &parent))
		return nullptr;
	vm_area_struct *area = vma_try_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->file, pgoff);
	if (area) {
		// The source may have been absorbed by the merge: the merged area
		// stands for it from now on.
		if (vma->start >= area->start && vma->start < area->end)
			*vmap = vma = area;
		*need_rmap_locks = area->page_offset <= vma->page_offset;
		return area;
	}
	area = vma_alloc(GFP_STANDARD);
	if (!area)
		return nullptr;
	*area = *vma;
	area->start = addr;
	area->end = addr + len;
	area->page_offset = pgoff;
	INIT_LIST_HEAD(&area->anon_chain);
	if (anon_rmap_clone_vma(area, vma)) {
		vma_free_record(area);
		return nullptr;
	}
	if (area->file)
		vma_file_get(area->file);
	if (area->ops && area->ops->open)
		area->ops->open(area);
	vma_link_all(mm, area, prev, link, parent);
	*need_rmap_locks = false;
	return area;
}

int mm_insert_vma(mm_struct *mm, vm_area_struct *vma)
{
	vm_area_struct *prev;
	rbtree_node **link, *parent;
	if (!vma->file)
		vma->page_offset = vma->start >> PAGE_SHIFT;
	if (vma_find_links(mm, vma->start, vma->end, &prev, &link, &parent))
		return -ENOMEM;
	if ((vma->vm_flags & VMA_ACCOUNT) && cap_vm_commit_check(mm, static_cast<long>(vma_pages(vma))))
		return -ENOMEM;
	vma_link_all(mm, vma, prev, link, parent);
	return 0;
}

// ---- Removing ------------------------------------------------------------------------------

vm_area_struct *vma_free(vm_area_struct *vma)
{
	vm_area_struct *next = vma->next;
	if (vma->ops && vma->ops->close)
		vma->ops->close(vma);
	if (vma->file)
		vma_file_put(vma->file);
	vma_free_record(vma);
	return next;
}

namespace {

// Takes the areas from vma on that start below end out of list and tree;
// they stay linked among themselves through next.
void vmas_detach(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long end)
{
	vm_area_struct *tail = nullptr;
	vma->prev = nullptr;
	do {
		vma_rb_erase(vma, &mm->vma_tree);
		mm->map_count--;
		tail = vma;
		vma = vma->next;
	} while (vma && vma->start < end);
	if (prev)
		prev->next = vma;
	else
		mm->vma_list = vma;
	if (vma) {
		vma->prev = prev;
		vma_gap_propagate(vma);
	} else {
		mm->highest_vm_end = prev ? prev->end : 0;
	}
	tail->next = nullptr;
	vmacache_invalidate(mm);
}

void hiwater_rss_update(mm_struct *mm)
{
	unsigned long rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}

// Subtracts the detached areas' pages, frees them and gives back what
// they had charged.
void vmas_remove_list(mm_struct *mm, vm_area_struct *vma)
{
	long accounted = 0;
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
	do {
		long pages = static_cast<long>(vma_pages(vma));
		if (vma->vm_flags & VMA_ACCOUNT)
			accounted += pages;
		mm_vm_counters_account(mm, vma->vm_flags, vma->file, -pages);
		vma = vma_free(vma);
	} while (vma);
	vm_unacct_memory(accounted);
}

}  // namespace

void mm_unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
		     unsigned long end)
{
	vm_area_struct *next = prev ? prev->next : mm->vma_list;
	mmu_gather_record tlb;
	lru_pagevecs_drain_local();
	mmu_gather_begin(&tlb, mm, start, end);
	hiwater_rss_update(mm);
	vmas_zap_range(&tlb, vma, start, end);
	page_tables_free_for_vmas(&tlb, vma, prev ? prev->end : 0, next ? next->start : 0);
	mmu_gather_finish(&tlb, start, end);
}

int mm_unmap_range(mm_struct *mm, unsigned long start, size_t len)
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	len = page_align(len);
	if (len == 0)
		return -EINVAL;

	vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		return 0;
	vm_area_struct *prev = vma->prev;
	unsigned long end = start + len;
	if (vma->start >= end)
		return 0;

	if (start > vma->start) {
		// A hole in the middle adds an area: refused at the limit before
		// anything changes.
		if (end < vma->end && mm->map_count >= max_map_count)
			return -ENOMEM;
		int error = vma_split_at(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}
	vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->start) {
		int error = vma_split_at(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->next : mm->vma_list;

	if (mm->locked_vm) {
		for (vm_area_struct *tmp = vma; tmp && tmp->start < end; tmp = tmp->next) {
			if (tmp->vm_flags & VMA_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_vma_range(tmp, tmp->start, tmp->end);
			}
		}
	}

	vmas_detach(mm, vma, prev, end);
	mm_unmap_region(mm, vma, prev, start, end);
	vmas_remove_list(mm, vma);
	return 0;
}

void mm_teardown_all_mappings(mm_struct *mm)
{
	if (mm->locked_vm) {
		for (vm_area_struct *vma = mm->vma_list; vma; vma = vma->next)
			if (vma->vm_flags & VMA_LOCKED)
				munlock_vma_range(vma, vma->start, vma->end);
	}
	vm_area_struct *vma = mm->vma_list;
	if (!vma)
		return;

	lru_pagevecs_drain_local();
	flush_cache_address_space_op(mm);
	mmu_gather_record tlb;
	mmu_gather_begin(&tlb, mm, 0, ~0UL);
	vmas_zap_range(&tlb, vma, 0, ~0UL);
	page_tables_free_for_vmas(&tlb, vma, 0, 0);
	mmu_gather_finish(&tlb, 0, ~0UL);

	long accounted = 0;
	while (vma) {
		if (vma->vm_flags & VMA_ACCOUNT)
			accounted += static_cast<long>(vma_pages(vma));
		vma = vma_free(vma);
	}
	vm_unacct_memory(accounted);
	mm->vma_list = nullptr;
	mm->vma_tree = RB_ROOT;
	mm->map_count = 0;
	mm->highest_vm_end = 0;
}

int vm_munmap(unsigned long start, size_t len)
{
	mm_struct *mm = get_current()->mm;
	down_write(&mm->mmap_lock);
	int ret = mm_unmap_range(mm, start, len);
	up_write(&mm->mmap_lock);
	return ret;
}

long munmap_syscall(unsigned long addr, size_t len) { return vm_munmap(addr, len); }

}  // namespace quarn

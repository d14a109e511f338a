// Finding areas and free ranges: the area list and the address-ordered
// tree, whose nodes carry the largest free gap below any area of their
// subtree so that a free range of a given length is found in logarithmic
// time; linking areas into both; the protection and page counters of an
// area.
#include "capability.h"
#include "cacheflush.h"
#include "sched.h"
#include "task.h"
#include "thread_info.h"
#include "vma_internal.h"

namespace quarn {

kmem_cache *vm_area_cachep;
int max_map_count = DEFAULT_MAX_MAP_COUNT;

namespace {

// The free gap just below vma: from the previous area's end (or 0).
unsigned long vma_own_gap(const vm_area_struct *vma)
{
	return vma->start - (vma->prev ? vma->prev->end : 0);
}

unsigned long vma_compute_subtree_gap(vm_area_struct *vma)
{
	unsigned long max = vma_own_gap(vma);
	if (vma->tree_node.rb_left) {
		unsigned long gap = vma_of_tree_node(vma->tree_node.rb_left)->subtree_gap;
		if (gap > max)
			max = gap;
	}
	if (vma->tree_node.rb_right) {
		unsigned long gap = vma_of_tree_node(vma->tree_node.rb_right)->subtree_gap;
		if (gap > max)
			max = gap;
	}
	return max;
}

void gap_propagate_cb(rbtree_node *rb, rbtree_node *stop)
{
	while (rb != stop) {
		vm_area_struct *vma = vma_of_tree_node(rb);
		unsigned long gap = vma_compute_subtree_gap(vma);
		if (vma->subtree_gap == gap)
			break;
		vma->subtree_gap = gap;
		rb = rb_parent(rb);
	}
}

void gap_copy_cb(rbtree_node *rb_old, rbtree_node *rb_new)
{
	vma_of_tree_node(rb_new)->subtree_gap = vma_of_tree_node(rb_old)->subtree_gap;
}

void gap_rotate_cb(rbtree_node *rb_old, rbtree_node *rb_new)
{
	vm_area_struct *old_vma = vma_of_tree_node(rb_old);
	vma_of_tree_node(rb_new)->subtree_gap = old_vma->subtree_gap;
	old_vma->subtree_gap = vma_compute_subtree_gap(old_vma);
}

constexpr rbtree_augment_ops vma_gap_ops = {gap_propagate_cb, gap_copy_cb, gap_rotate_cb};

}  // namespace

void vma_gap_propagate(vm_area_struct *vma) { gap_propagate_cb(&vma->tree_node, nullptr); }

void vma_rb_erase(vm_area_struct *vma, rbtree_root *root) { rb_erase_augmented(&vma->tree_node, root, &vma_gap_ops); }

// ---- Lookup -------------------------------------------------------------------------

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
	vm_area_struct *vma = vmacache_lookup(mm, addr);
	if (vma)
		return vma;
	rbtree_node *rb = mm->vma_tree.rb_node;
	while (rb) {
		vm_area_struct *tmp = vma_of_tree_node(rb);
		if (tmp->end > addr) {
			vma = tmp;
			if (tmp->start <= addr)
				break;
			rb = rb->rb_left;
		} else {
			rb = rb->rb_right;
		}
	}
	if (vma)
		vmacache_store(addr, vma);
	return vma;
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
	vm_area_struct *vma = find_vma(mm, addr);
	if (vma) {
		*pprev = vma->prev;
		return vma;
	}
	rbtree_node *rb = mm->vma_tree.rb_node;
	*pprev = nullptr;
	while (rb) {
		*pprev = vma_of_tree_node(rb);
		rb = rb->rb_right;
	}
	return nullptr;
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
	vm_area_struct *vma = find_vma(mm, start);
	if (vma && end <= vma->start)
		vma = nullptr;
	return vma;
}

int vma_find_links(mm_struct *mm, unsigned long start, unsigned long end, vm_area_struct **pprev,
		   rbtree_node ***plink, rbtree_node **pparent)
{
	rbtree_node **link = &mm->vma_tree.rb_node, *parent = nullptr, *prev_rb = nullptr;
	while (*link) {
		parent = *link;
		vm_area_struct *tmp = vma_of_tree_node(parent);
		if (tmp->end > start) {
			if (tmp->start < end)
				return -ENOMEM;
			link = &parent->rb_left;
		} else {
			prev_rb = parent;
			link = &parent->rb_right;
		}
	}
	*pprev = prev_rb ? vma_of_tree_node(prev_rb) : nullptr;
	*plink = link;
	*pparent = parent;
	return 0;
}

vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->start <= addr)
		return vma;
	if (!(vma->vm_flags & VMA_GROWSDOWN))
		return nullptr;
	unsigned long start = vma->start;
	if (stack_vma_expand_down(vma, addr))
		return nullptr;
	if (vma->vm_flags & VMA_LOCKED)
		vma_populate_range(vma, addr, start, nullptr);
	return vma;
}

namespace {

bool task_stack_in_vma(task_struct *tsk, const vm_area_struct *vma)
{
	unsigned long sp = task_stack_frame(tsk->stack)->regs[29];
	return sp >= vma->start && sp <= vma->end;
}

}  // namespace

task_struct *vma_find_stack_owner_task(task_struct *task, vm_area_struct *vma, bool whole_group)
{
	if (task_stack_in_vma(task, vma))
		return task;
	if (!whole_group || !task->signal)
		return nullptr;
	task_struct *t;
	list_for_each_entry(t, &task->signal->thread_head, thread_node)
		if (task_stack_in_vma(t, vma))
			return t;
	return nullptr;
}

// ---- Linking -------------------------------------------------------------------------

void vma_list_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev)
{
	vm_area_struct *next;
	vma->prev = prev;
	if (prev) {
		next = prev->next;
		prev->next = vma;
	} else {
		next = mm->vma_list;
		mm->vma_list = vma;
	}
	vma->next = next;
	if (next)
		next->prev = vma;
}

void vma_rbtree_link(mm_struct *mm, vm_area_struct *vma, rbtree_node **link, rbtree_node *parent)
{
	// The next area's own gap now ends at vma.
	if (vma->next)
		vma_gap_propagate(vma->next);
	else
		mm->highest_vm_end = vma->end;
	rb_link_node(&vma->tree_node, parent, link);
	vma->subtree_gap = 0;
	vma_gap_propagate(vma);
	__rb_insert_augmented(&vma->tree_node, &mm->vma_tree, gap_rotate_cb);
}

void vma_link_list_and_tree(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node **link,
			    rbtree_node *parent)
{
	vma_list_link(mm, vma, prev);
	vma_rbtree_link(mm, vma, link, parent);
}

void vma_link_all(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node **link,
		  rbtree_node *parent)
{
	address_space *mapping = vma_file_mapping(vma);
	if (mapping)
		mapping_tree_lock_write(mapping);
	vma_link_list_and_tree(mm, vma, prev, link, parent);
	if (mapping) {
		vma_file_link_locked(vma);
		mapping_tree_unlock_write(mapping);
	}
	mm->map_count++;
}

void vma_unlink_one(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev)
{
	vma_rb_erase(vma, &mm->vma_tree);
	vm_area_struct *next = vma->next;
	if (prev)
		prev->next = next;
	else
		mm->vma_list = next;
	if (next)
		next->prev = prev;
	vmacache_invalidate(mm);
}

// ---- Free ranges -----------------------------------------------------------------------

unsigned long vm_gap_search_bottom_up(const vm_unmapped_area_request *r)
{
	mm_struct *mm = get_current()->mm;
	unsigned long length = r->length + r->align_mask;
	if (length < r->length || r->high_limit < length)
		return err_value(-ENOMEM);
	unsigned long high_limit = r->high_limit - length;
	if (r->low_limit > high_limit)
		return err_value(-ENOMEM);
	unsigned long low_limit = r->low_limit + length;
	unsigned long gap_start, gap_end;

	if (!mm->vma_tree.rb_node)
		goto check_highest;
	{
		vm_area_struct *vma = vma_of_tree_node(mm->vma_tree.rb_node);
		if (vma->subtree_gap < length)
			goto check_highest;
		for (;;) {
			// The lowest gap that fits lies in the left subtree when it
			// has one and ends high enough.
			gap_end = vma->start;
			if (gap_end >= low_limit && vma->tree_node.rb_left) {
				vm_area_struct *left = vma_of_tree_node(vma->tree_node.rb_left);
				if (left->subtree_gap >= length) {
					vma = left;
					continue;
				}
			}
			gap_start = vma->prev ? vma->prev->end : 0;
		check_current:
			if (gap_start > high_limit)
				return err_value(-ENOMEM);
			if (gap_end >= low_limit && gap_end - gap_start >= length)
				goto found;
			if (vma->tree_node.rb_right) {
				vm_area_struct *right = vma_of_tree_node(vma->tree_node.rb_right);
				if (right->subtree_gap >= length) {
					vma = right;
					continue;
				}
			}
			// Up to the first ancestor reached from its left: its own gap
			// is the next candidate.
			for (;;) {
				rbtree_node *prev = &vma->tree_node;
				if (!rb_parent(prev))
					goto check_highest;
				vma = vma_of_tree_node(rb_parent(prev));
				if (prev == vma->tree_node.rb_left) {
					gap_start = vma->prev->end;
					gap_end = vma->start;
					goto check_current;
				}
			}
		}
	}

check_highest:
	gap_start = mm->highest_vm_end;
	if (gap_start > high_limit)
		return err_value(-ENOMEM);
found:
	if (gap_start < r->low_limit)
		gap_start = r->low_limit;
	gap_start += (r->align_offset - gap_start) & r->align_mask;
	return gap_start;
}

unsigned long vm_gap_search_top_down(const vm_unmapped_area_request *r)
{
	mm_struct *mm = get_current()->mm;
	unsigned long length = r->length + r->align_mask;
	if (length < r->length)
		return err_value(-ENOMEM);
	unsigned long gap_end = r->high_limit;
	if (gap_end < length)
		return err_value(-ENOMEM);
	unsigned long high_limit = gap_end - length;
	if (r->low_limit > high_limit)
		return err_value(-ENOMEM);
	unsigned long low_limit = r->low_limit + length;

	// Above the last area first.
	unsigned long gap_start = mm->highest_vm_end;
	if (gap_start <= high_limit)
		goto found_highest;
	if (!mm->vma_tree.rb_node)
		return err_value(-ENOMEM);
	{
		vm_area_struct *vma = vma_of_tree_node(mm->vma_tree.rb_node);
		if (vma->subtree_gap < length)
			return err_value(-ENOMEM);
		for (;;) {
			gap_start = vma->prev ? vma->prev->end : 0;
			if (gap_start <= high_limit && vma->tree_node.rb_right) {
				vm_area_struct *right = vma_of_tree_node(vma->tree_node.rb_right);
				if (right->subtree_gap >= length) {
					vma = right;
					continue;
				}
			}
		check_current:
			gap_end = vma->start;
			if (gap_end < low_limit)
				return err_value(-ENOMEM);
			if (gap_start <= high_limit && gap_end - gap_start >= length)
				goto found;
			if (vma->tree_node.rb_left) {
				vm_area_struct *left = vma_of_tree_node(vma->tree_node.rb_left);
				if (left->subtree_gap >= length) {
					vma = left;
					continue;
				}
			}
			for (;;) {
				rbtree_node *prev = &vma->tree_node;
				if (!rb_parent(prev))
					return err_value(-ENOMEM);
				vma = vma_of_tree_node(rb_parent(prev));
				if (prev == vma->tree_node.rb_right) {
					gap_start = vma->prev ? vma->prev->end : 0;
					goto check_current;
				}
			}
		}
	}

found:
	if (gap_end > r->high_limit)
		gap_end = r->high_limit;
found_highest:
	gap_end -= r->length;
	gap_end -= (gap_end - r->align_offset) & r->align_mask;
	return gap_end;
}

unsigned long get_unmapped_area(filp *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	if (len > TASK_SIZE)
		return err_value(-ENOMEM);
	place_area_fn place = file ? file_get_unmapped_area_op(file) : nullptr;
	if (!place)
		place = get_current()->mm->place_area;
	addr = place(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > TASK_SIZE - len)
		return err_value(-ENOMEM);
	if (addr & ~PAGE_MASK)
		return err_value(-EINVAL);
	int error = cap_check_low_mmap_address(addr);
	return error ? err_value(error) : addr;
}

// ---- Protection and counters ---------------------------------------------------------

unsigned long vm_get_page_prot(unsigned long vm_flags)
{
	return page_protection_map[vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC | VMA_SHARED)];
}

unsigned long vma_prot_modify(unsigned long oldprot, unsigned long vm_flags)
{
	unsigned long prot = vm_get_page_prot(vm_flags);
	if ((oldprot & _CACHE_MASK) == _CACHE_UNCACHED)
		prot = (prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
	return prot;
}

bool vma_wants_write_notify(vm_area_struct *vma)
{
	unsigned long flags = vma->vm_flags;
	if ((flags & (VMA_WRITE | VMA_SHARED)) != (VMA_WRITE | VMA_SHARED))
		return false;
	if (vma->ops && vma->ops->page_mkwrite)
		return true;
	// The file's mmap chose its own protection.
	if (vma->page_prot != vma_prot_modify(vma->page_prot, flags))
		return false;
	if (flags & VMA_PFNMAP)
		return false;
	return vma->file && file_accounts_dirty_pages(vma->file);
}

void vma_set_prot_from_flags(vm_area_struct *vma)
{
	unsigned long flags = vma->vm_flags;
	vma->page_prot = vma_prot_modify(vma->page_prot, flags);
	// Write-protected so that the first write to each page traps and
	// the page is marked dirty.
	if (vma_wants_write_notify(vma))
		vma->page_prot = vma_prot_modify(vma->page_prot, flags & ~VMA_SHARED);
}

void mm_vm_counters_account(mm_struct *mm, unsigned long flags, filp *file, long pages)
{
	mm->total_vm += pages;
	if (file) {
		mm->shared_vm += pages;
		if ((flags & (VMA_EXEC | VMA_WRITE)) == VMA_EXEC)
			mm->exec_vm += pages;
	} else if (flags & VMA_GROWSDOWN) {
		mm->stack_vm += pages;
	}
}

}  // namespace quarn

// What the address-space files share: area allocation, the gap-tracking
// tree callbacks, the pieces of linking and unlinking, and the few points
// where an area meets its file (reference, deny-write and shared-writable
// counts, the mapping's interval tree and its lock).
#pragma once

#include "capability.h"
#include "err.h"
#include "errno.h"
#include "gfp.h"
#include "mm.h"
#include "slab.h"
#include "sched.h"
#include "task.h"

namespace quarn {

constexpr unsigned long TASK_SIZE = USER_SPACE_LIMIT;

inline unsigned long page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }
inline unsigned long err_value(int error) { return static_cast<unsigned long>(static_cast<long>(error)); }

inline unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }
// The file page index of address in vma.
inline unsigned long linear_index_of(const vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->start) >> PAGE_SHIFT) + vma->page_offset;
}
// The end of addr's 4 MiB piece, or end when it comes first.
inline unsigned long pgd_piece_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
	return (boundary - 1 < end - 1) ? boundary : end;
}

// The current task's soft limit of a resource (infinity without a process record).
inline unsigned long task_rlimit(unsigned int which)
{
	const task_struct *tsk = get_current();
	return tsk->signal ? tsk->signal->rlim[which].rlim_cur : RLIM_INFINITY;
}

inline vm_area_struct *vma_of_tree_node(rbtree_node *rb) { return rb_entry(rb, vm_area_struct, tree_node); }

// A new area record (zeroed with GFP_ZERO), or none.
inline vm_area_struct *vma_alloc(gfp_t gfp)
{
	return static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp));
}
inline void vma_free_record(vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

// The area tree (gap-augmented).
void vma_rb_erase(vm_area_struct *vma, rbtree_root *root);
// Links vma into the list after prev (first without prev).
void vma_list_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev);
// Unlinks vma from list and tree; the caller fixes the next area's gap.
void vma_unlink_one(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev);
// List and tree, without the file (already linked by the caller).
void vma_link_list_and_tree(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node **link,
			    rbtree_node *parent);
// The anon interval trees around a change of vma's bounds.
void vma_anon_trees_remove(vm_area_struct *vma);
void vma_anon_trees_insert(vm_area_struct *vma);
// The protection value for flags, keeping an uncached attribute.
unsigned long vma_prot_modify(unsigned long oldprot, unsigned long vm_flags);

// ---- An area's file ----------------------------------------------------------------
// Files enter address spaces only through the VFS's mmap; these are the
// only points where the area code looks into a file.

address_space *vma_file_mapping(const vm_area_struct *vma);
void vma_file_get(filp *file);
void vma_file_put(filp *file);
// The mapping's area-tree lock.
void mapping_tree_lock_write(address_space *mapping);
void mapping_tree_unlock_write(address_space *mapping);
void mapping_tree_lock_read(address_space *mapping);
void mapping_tree_unlock_read(address_space *mapping);
rbtree_root *mapping_tree_root(address_space *mapping);
// Deny-write and shared-writable counts and the file tree; tree lock held.
void vma_file_link_locked(vm_area_struct *vma);
void vma_file_unlink_locked(vm_area_struct *vma);
// The file's modification time after a write through a shared mapping.
void vma_file_update_time(filp *file);
// The last component of the file's path in buf ("?" when it cannot be built).
const char *vma_file_path_name(filp *file, char *buf, unsigned long size);
// For reports: the file's mmap operation and its mapping's readpage.
void *vma_file_mmap_op(filp *file);
void *vma_file_readpage_op(filp *file);
// mmap of a file: the open file behind a descriptor (a reference taken),
// or none; the checks of the file's open mode, inode and mount, which
// adjust the area flags; taking the deny-write and shared-writable counts
// and a file reference and calling the file's mmap (0 or its error, with
// everything undone); dropping the counts taken for the flags given once
// the link holds its own.
filp *mmap_file_get(unsigned long fd);
int mmap_file_check(filp *file, unsigned long prot, unsigned long flags, unsigned long *vm_flags);
int mmap_file_attach(vm_area_struct *vma, filp *file);
void mmap_file_attach_done(filp *file, unsigned long taken_flags);
bool file_on_noexec_mount(filp *file);
// The file's own placement operation, or none.
place_area_fn file_get_unmapped_area_op(filp *file);
// Whether writes through a shared mapping of the file are dirty-accounted.
bool file_accounts_dirty_pages(filp *file);

}  // namespace quarn

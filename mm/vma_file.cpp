// Where an area meets its file: the file reference, the inode's deny-write
// count, the mapping's shared-writable count and interval tree, under the
// mapping's tree lock. Files come only from the VFS's mmap, so an area
// without a file needs none of this.
#include "vma_internal.h"

#include "vfs.h"

namespace quarn {

address_space *vma_file_mapping(const vm_area_struct *) { return nullptr; }

void vma_file_get(filp *) {}

void vma_file_put(filp *) {}

void mapping_tree_lock_write(address_space *) {}

void mapping_tree_unlock_write(address_space *) {}

void mapping_tree_lock_read(address_space *) {}

void mapping_tree_unlock_read(address_space *) {}

rbtree_root *mapping_tree_root(address_space *mapping) { return &mapping->i_mmap; }

void vma_file_link_locked(vm_area_struct *) {}

void vma_file_unlink_locked(vm_area_struct *) {}

bool file_accounts_dirty_pages(filp *) { return false; }

void vma_file_update_time(filp *) {}

const char *vma_file_path_name(filp *, char *, unsigned long) { return "?"; }

void *vma_file_mmap_op(filp *) { return nullptr; }

void *vma_file_readpage_op(filp *) { return nullptr; }

filp *mmap_file_get(unsigned long) { return nullptr; }

int mmap_file_check(filp *, unsigned long, unsigned long, unsigned long *) { return -ENODEV; }

int mmap_file_attach(vm_area_struct *, filp *) { return -ENODEV; }

void mmap_file_attach_done(vm_area_struct *, filp *) {}

bool file_on_noexec_mount(filp *) { return false; }

place_area_fn file_get_unmapped_area_op(filp *) { return nullptr; }

}  // namespace quarn

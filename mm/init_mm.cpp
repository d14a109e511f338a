// The kernel's own address space: no areas, the reference directory. Kernel
// threads borrow the last user space instead, and the boot task holds it
// as its active space until the first switch.
#include "mm.h"

namespace quarn {

mm_struct initial_mm = {
	.vma_list = nullptr,
	.vma_tree = RB_ROOT,
	.vmacache_seqnum = 0,
	.place_area = nullptr,
	.map_base = 0,
	.legacy_map_base = 0,
	.task_size = USER_SPACE_LIMIT,
	.highest_vm_end = 0,
	.page_dir = kernel_reference_page_directory,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.nr_ptes = 0,
	.map_count = 0,
	.mmap_lock = __RWSEM_INITIALIZER(initial_mm.mmap_lock),
	.mm_list_link = LIST_HEAD_INIT(initial_mm.mm_list_link),
};

void initial_mm_cpumask_clear() { initial_mm.cpu_vm_mask = 0; }

}  // namespace quarn

// Memory management as the start-up code sees it: the boot-memory
// allocator, the page-frame limits and counts, the release of reserved
// pages, and the allocators' boot steps in the order the start routine
// calls them.
#pragma once

#include "gfp.h"
#include "memblock.h"
#include "page.h"
#include "types.h"

namespace quarn {

// Boot-time memory (memblock.h): the page-frame limits, the boot-memory
// allocator the board fills, free_reserved_area; usable RAM pages
// (totalram_pages, page.h). ANDed with every allocation request:
// gfp_allowed_mask (gfp.h); all flags are allowed once the init thread
// starts the initcalls.

// Boot steps, in the start routine's order.
void percpu_areas_boot_setup();
void zonelists_rebuild_and_report();
void page_alloc_boot_hook();
void slub_boot_init();
void percpu_maps_move_to_heap();
void vmalloc_boot_init();
void slab_late_boot_hook();
void zone_pagesets_setup_percpu();
void anon_rmap_caches_init();
void dirty_writeback_boot_init();
// Init thread: start tmpfs (before the initcalls).
void tmpfs_boot_init();
// Empty the CPU mask of the kernel's own address-space record.
void initial_mm_cpumask_clear();

struct mm_struct;
struct vm_area_struct;

// The first area of mm whose end lies above addr, or null; mmap_sem held.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// Extends a grows-down area down to addr: 0 or a negative error (-ENOMEM
// when it would reach the previous mapping); mmap_sem held for reading.
int stack_vma_expand_down(vm_area_struct *vma, unsigned long addr);

// A request for a free gap: flags bit 0 searches top-down; the gap's
// start, less align_offset, has no bit of align_mask set.
struct vm_unmapped_area_request {
	u32 flags;
	u32 length;
	u32 low_limit;
	u32 high_limit;
	u32 align_mask;
	u32 align_offset;
};
constexpr u32 VM_UNMAPPED_AREA_TOPDOWN = 1;
// The lowest (highest) free gap of the current space that fits, or -ENOMEM.
unsigned long vm_gap_search_bottom_up(const vm_unmapped_area_request *r);
unsigned long vm_gap_search_top_down(const vm_unmapped_area_request *r);

// What handle_mm_fault is asked and what it answers.
constexpr unsigned int FAULT_FLAG_WRITE = 0x01;
constexpr unsigned int FAULT_FLAG_ALLOW_RETRY = 0x04;
constexpr unsigned int FAULT_FLAG_KILLABLE = 0x10;
constexpr unsigned int FAULT_FLAG_TRIED = 0x20;
constexpr unsigned int FAULT_FLAG_USER = 0x40;
constexpr unsigned int VM_FAULT_OOM = 0x1;
constexpr unsigned int VM_FAULT_SIGBUS = 0x2;
constexpr unsigned int VM_FAULT_MAJOR = 0x4;
constexpr unsigned int VM_FAULT_SIGSEGV = 0x40;
constexpr unsigned int VM_FAULT_RETRY = 0x400;
constexpr unsigned int VM_FAULT_ERROR = 0x873;

// Resolves a user fault; the result bits above. Called with mmap_sem held
// for reading, which it has released when it answers RETRY.
unsigned int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, unsigned int flags);
// After a user fault ran out of memory, without mmap_sem: runs the OOM
// killer; the access is retried.
void oom_from_page_fault();
// Continues the log line with "<prefix><file>[<start>+<size>]" when addr
// lies in a file mapping of the current space.
void fault_print_vma_location(const char *prefix, unsigned long addr);

struct page;
struct task_struct;

// Pins nr_pages of mm from start (taking and releasing mmap_sem itself);
// the number pinned or a negative error.
long get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			     int write, int force, page **pages);
// Pinning without the mmap lock (the processor layer's page-table walk):
// the pages pinned; never sleeps or faults.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);
// The same, with the slow path for what the walk could not pin: the
// number pinned or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);

// References on an address-space record (not on its mappings): a kernel
// thread that borrows the previous task's space holds one while it runs.
void mmgrab(mm_struct *mm);
void mmdrop(mm_struct *mm);

}  // namespace quarn

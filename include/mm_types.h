// The address-space records: an address space (mm_struct) is a set of
// non-overlapping areas (vm_area_struct) kept at once in an address-ordered
// list, in a red-black tree augmented with the largest free gap below each
// subtree, and (file areas) in the file's interval tree.
#pragma once

#include "atomic.h"
#include "list.h"
#include "pgtable.h"
#include "rbtree.h"
#include "semaphore.h"
#include "types.h"

namespace quarn {

// The processor's part of an address space.
struct mm_context {
	// The ASID counter value given to the space; 0 = none yet. Low 8 bits
	// the hardware id, the bits above its generation.
	u32 mm_asid;
	unsigned long vdso;
	// Non-zero while an FP-mode change of the process is in progress.
	atomic_t fp_mode_switch;
};

struct anon_vma;
struct core_state;
struct binfmt_handler;
struct filp;
struct page;
struct vm_area_struct;

// Where a new mapping of len bytes goes: an address or a negative error.
using place_area_fn = unsigned long (*)(filp *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);

// Area flags (vm_area_struct::vm_flags).
constexpr unsigned long VMA_NONE = 0x00000000;
constexpr unsigned long VMA_READ = 0x00000001;
constexpr unsigned long VMA_WRITE = 0x00000002;
constexpr unsigned long VMA_EXEC = 0x00000004;
constexpr unsigned long VMA_SHARED = 0x00000008;
constexpr unsigned long VMA_MAYREAD = 0x00000010;
constexpr unsigned long VMA_MAYWRITE = 0x00000020;
constexpr unsigned long VMA_MAYEXEC = 0x00000040;
constexpr unsigned long VMA_MAYSHARE = 0x00000080;
constexpr unsigned long VMA_GROWSDOWN = 0x00000100;
constexpr unsigned long VMA_PFNMAP = 0x00000400;
constexpr unsigned long VMA_DENYWRITE = 0x00000800;
constexpr unsigned long VMA_LOCKED = 0x00002000;
constexpr unsigned long VMA_IO = 0x00004000;
constexpr unsigned long VMA_SEQ_READ = 0x00008000;
constexpr unsigned long VMA_RAND_READ = 0x00010000;
constexpr unsigned long VMA_DONTCOPY = 0x00020000;
constexpr unsigned long VMA_DONTEXPAND = 0x00040000;
constexpr unsigned long VMA_ACCOUNT = 0x00100000;
constexpr unsigned long VMA_NORESERVE = 0x00200000;
constexpr unsigned long VMA_HUGETLB = 0x00400000;  // never set here
constexpr unsigned long VMA_DONTDUMP = 0x04000000;
constexpr unsigned long VMA_MIXEDMAP = 0x10000000;
// Areas that never merge with a neighbour.
constexpr unsigned long VMA_SPECIAL = VMA_IO | VMA_DONTEXPAND | VMA_PFNMAP | VMA_MIXEDMAP;

// A private area that may become writable: its writes copy.
inline bool vma_flags_cow(unsigned long flags) { return (flags & (VMA_SHARED | VMA_MAYWRITE)) == VMA_MAYWRITE; }

// What a fault operation is asked (flags: FAULT_REQ_* of mm.h).
struct vm_fault_request {
	u32 flags;
	u32 page_offset;		// the file page index of the fault
	unsigned long address;		// the faulting address rounded down to its page
	page *copy_page;		// a private write fault's new anonymous page
	// Set by fault to the page found (none when the operation installed
	// the entry itself or left the mapping's tree lock held instead); the
	// page being made writable for page_mkwrite.
	page *fault_page;
	u32 max_page_offset;		// map_pages: the last index it may map
	pte_t *entry;			// map_pages: the slot of the first page to map
};

// The operations of an area. Callers test each slot before calling it.
struct vma_operations {
	void (*open)(vm_area_struct *vma);
	void (*close)(vm_area_struct *vma);
	unsigned int (*fault)(vm_area_struct *vma, vm_fault_request *req);
	void (*map_pages)(vm_area_struct *vma, vm_fault_request *req);
	unsigned int (*page_mkwrite)(vm_area_struct *vma, vm_fault_request *req);
	unsigned int (*pfn_mkwrite)(vm_area_struct *vma, vm_fault_request *req);
	int (*access)(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(vm_area_struct *vma);
	page *(*find_special_page)(vm_area_struct *vma, unsigned long addr);
};

struct mm_struct;

struct vm_area_struct {
	unsigned long start;		// first address, page aligned
	unsigned long end;		// first address after the area
	vm_area_struct *next;		// neighbours in address order
	vm_area_struct *prev;
	rbtree_node tree_node;		// in mm->vma_tree, by address
	// The largest free gap below any area of this subtree.
	unsigned long subtree_gap;
	mm_struct *mm;
	unsigned long page_prot;	// the entry's protection bits
	unsigned long vm_flags;		// VMA_*
	// In the file mapping's interval tree, with the largest last page
	// index of the subtree.
	rbtree_node file_tree_node;
	unsigned long file_tree_last;
	list_link anon_chain;		// of anon_vma_chain::same_vma, newest first
	anon_vma *anon_vma;		// where new anonymous pages go; none until the first
	const vma_operations *ops;	// none for anonymous areas
	unsigned long page_offset;	// file page index of start
	filp *file;			// holds a reference; none for anonymous areas
	void *private_data;		// the owner's; the page array of a special mapping
};

// Words of the saved auxiliary vector.
constexpr unsigned int AT_VECTOR_SIZE = 42;

struct mm_struct {
	vm_area_struct *vma_list;	// the first area
	rbtree_root vma_tree;
	u32 vmacache_seqnum;		// tasks' lookup caches are valid while equal
	// The layout chosen when a program starts: the placement routine and
	// the base it searches from.
	place_area_fn place_area;
	unsigned long map_base;
	unsigned long legacy_map_base;
	unsigned long task_size;
	unsigned long highest_vm_end;	// the last area's end, 0 without areas
	pgd_t *page_dir;		// loaded into the refill path on a switch
	atomic_t mm_users;		// tasks using the space; the last tears it down
	atomic_t mm_count;		// references to the record; the last frees it
	long nr_ptes;			// user page tables
	s32 map_count;			// areas
	rwsem mmap_lock;		// the areas; taken for reading by the fault path
	list_link mm_list_link;		// on the list of spaces with swap entries
	unsigned long hiwater_rss;	// peak resident pages
	unsigned long hiwater_vm;	// peak total_vm
	unsigned long total_vm;		// pages mapped
	unsigned long locked_vm;
	unsigned long pinned_vm;
	unsigned long shared_vm;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long default_flags;	// VMA_* added to every new area
	unsigned long code_start, code_end;
	unsigned long data_start, data_end;
	unsigned long heap_start, heap_end;  // heap_end: the program break
	unsigned long stack_start;
	unsigned long args_start, args_end;
	unsigned long environ_start, environ_end;
	// Resident pages (one processor, no preemption: plain counts).
	long rss_file;
	long rss_anon;
	long rss_swapents;
	// The processor's part.
	mm_context context;
	unsigned long cpu_vm_mask;	// bit 0: the space has run on CPU 0
	// The record's life (task creation, exit and exec).
	binfmt_handler *binfmt;		// the executable format (holds a module reference)
	unsigned long flags;		// MMF_*: bits 0-1 dumpable mode, 2-8 core-dump filter
	core_state *core_state;		// never set: no core dumps in progress
	filp *exe_file;			// the program, with a reference
	// The auxiliary vector exec built (key, value pairs ending with key 0);
	// /proc/<pid>/auxv shows it.
	unsigned long saved_auxv[AT_VECTOR_SIZE];
};

// Bits of mm_struct::flags.
constexpr unsigned long MMF_DUMPABLE_MASK = 0x3;
constexpr unsigned long MMF_DUMP_FILTER_MASK = 0x1fc;
constexpr unsigned long MMF_INIT_MASK = 0x1ff;	// inherited at fork
constexpr unsigned long MMF_EXE_FILE_CHANGED = 1UL << 18;

// The kernel's own address space: no areas, the reference directory.
extern mm_struct initial_mm;

}  // namespace quarn

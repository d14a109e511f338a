// Memory management: the allocators' boot steps in the order the start
// routine calls them, and user address spaces: areas, page faults and
// page tables, teardown and fork copying, raw-frame and kernel-page
// insertion, mmap and brk, overcommit accounting and user-page access.
#pragma once

#include "gfp.h"
#include "memblock.h"
#include "mm_types.h"
#include "page.h"
#include "pgtable.h"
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
struct filp;
struct page;
struct task_struct;
struct kmem_cache;
struct address_space;
struct anon_vma;

// ---- Areas -------------------------------------------------------------------
// Callers hold mm->mmap_lock: for reading to look, for writing to change.

// The "vm_area_struct" cache (created with the process caches at boot).
extern kmem_cache *vm_area_cachep;
// "max_map_count": the most areas an address space may have.
extern int max_map_count;
constexpr int DEFAULT_MAX_MAP_COUNT = 65530;

// The first area of mm whose end lies above addr, or null.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// find_vma, and the area before the one found (the last one when none).
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
// The area that contains [start, end) in full, or null.
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end);
// Where an area for [start, end) hangs: 0, or -ENOMEM when it overlaps one.
int vma_find_links(mm_struct *mm, unsigned long start, unsigned long end, vm_area_struct **pprev,
		   rbtree_node ***plink, rbtree_node **pparent);
// The area holding addr's page, growing a stack below it down first.
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr);
// The task (of the group, with whole_group) whose user stack pointer lies
// in the area, or none.
task_struct *vma_find_stack_owner_task(task_struct *task, vm_area_struct *vma, bool whole_group);

// Links vma into the tree at a slot found by vma_find_links (fork).
void vma_rbtree_link(mm_struct *mm, vm_area_struct *vma, rbtree_node **link, rbtree_node *parent);
void vma_link_all(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node **link,
		  rbtree_node *parent);
// Recomputes the gaps from vma upwards.
void vma_gap_propagate(vm_area_struct *vma);

// Placement.
unsigned long get_unmapped_area(filp *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);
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

// Changing and removing areas.
int vm_munmap(unsigned long start, size_t len);
long munmap_syscall(unsigned long addr, size_t len);
int mm_insert_vma(mm_struct *mm, vm_area_struct *vma);
vm_area_struct *vma_copy_to(vm_area_struct **vmap, unsigned long addr, unsigned long len,
			    unsigned long pgoff, bool *need_rmap_locks);
int vma_split_checked(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
int vma_split_at(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long start, unsigned long end,
			      unsigned long vm_flags, anon_vma *anon, filp *file, unsigned long pgoff);
int vma_adjust_bounds(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		      vm_area_struct *insert);
int mm_unmap_range(mm_struct *mm, unsigned long start, size_t len);
// The last user of mm left: every area and page table goes.
void mm_teardown_all_mappings(mm_struct *mm);
// Adds pages (negative: removes them) to the counters an area of these
// flags and file counts in.
void mm_vm_counters_account(mm_struct *mm, unsigned long flags, filp *file, long pages);
// Closes, drops the file and frees an area; the next area.
vm_area_struct *vma_free(vm_area_struct *vma);

// Protection.
unsigned long vm_get_page_prot(unsigned long vm_flags);
// mprotect of one part [start, end) of vma (also exec's): *prev becomes
// the area that holds the part. 0 or a negative error.
int vma_change_protection_flags(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
				unsigned long end, unsigned long newflags);
// Rewrites the present entries of [start, end) with prot; the entries changed.
unsigned long change_protection_range(vm_area_struct *vma, unsigned long start, unsigned long end,
				      unsigned long prot, bool dirty_accountable, bool keep_write);
// Moves the entries of len bytes from old_addr in vma to new_addr in
// new_vma (also exec's stack shift); the bytes covered.
unsigned long page_tables_move_range(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
				     unsigned long new_addr, unsigned long len, bool need_rmap_locks);
void vma_set_prot_from_flags(vm_area_struct *vma);
bool vma_wants_write_notify(vm_area_struct *vma);

// ---- The per-task area cache ---------------------------------------------------------

constexpr unsigned int VMACACHE_SIZE = 4;
vm_area_struct *vmacache_lookup(mm_struct *mm, unsigned long addr);
void vmacache_store(unsigned long addr, vm_area_struct *vma);
// Areas were removed or relinked: every task's cache of mm goes stale.
void vmacache_invalidate(mm_struct *mm);
void vmacache_flush_all_users(mm_struct *mm);

// ---- Interval trees ------------------------------------------------------------------
// The file tree of a mapping (callers hold its tree lock) and an anon_vma's
// chain tree (callers hold the root's lock), keyed by page offsets.

struct anon_vma_chain;
void vma_file_tree_insert(vm_area_struct *vma, rbtree_root *root);
void vma_file_tree_insert_after(vm_area_struct *vma, vm_area_struct *prev, rbtree_root *root);
void vma_file_tree_remove(vm_area_struct *vma, rbtree_root *root);
vm_area_struct *vma_file_tree_first(rbtree_root *root, unsigned long first, unsigned long last);
vm_area_struct *vma_file_tree_next(vm_area_struct *vma, unsigned long first, unsigned long last);
void anon_chain_tree_insert(anon_vma_chain *avc, rbtree_root *root);
void anon_chain_tree_remove(anon_vma_chain *avc, rbtree_root *root);
anon_vma_chain *anon_chain_tree_first(rbtree_root *root, unsigned long first, unsigned long last);
anon_vma_chain *anon_chain_tree_next(anon_vma_chain *avc, unsigned long first, unsigned long last);

// ---- Stack growth (faults of a grows-down area) ---------------------------------------

// Extends a grows-down area down to addr: 0 or a negative error (-ENOMEM
// when it would reach the previous mapping); mmap_lock held for reading.
int stack_vma_expand_down(vm_area_struct *vma, unsigned long addr);
int stack_vma_grow_down(vm_area_struct *vma, unsigned long addr);

// ---- Page faults and page tables -----------------------------------------------------

// What handle_mm_fault and the fault operations are asked.
constexpr unsigned int FAULT_REQ_WRITE = 0x01;
constexpr unsigned int FAULT_REQ_MKWRITE = 0x02;
constexpr unsigned int FAULT_REQ_ALLOW_RETRY = 0x04;
constexpr unsigned int FAULT_REQ_RETRY_NOWAIT = 0x08;
constexpr unsigned int FAULT_REQ_KILLABLE = 0x10;
constexpr unsigned int FAULT_REQ_TRIED = 0x20;
constexpr unsigned int FAULT_REQ_USER = 0x40;
// What they answer (0: resolved, or nothing to do).
constexpr unsigned int FAULT_RES_OOM = 0x0001;
constexpr unsigned int FAULT_RES_SIGBUS = 0x0002;
constexpr unsigned int FAULT_RES_MAJOR = 0x0004;
constexpr unsigned int FAULT_RES_WRITE = 0x0008;
constexpr unsigned int FAULT_RES_HWPOISON = 0x0010;
constexpr unsigned int FAULT_RES_HWPOISON_LARGE = 0x0020;
constexpr unsigned int FAULT_RES_SIGSEGV = 0x0040;
constexpr unsigned int FAULT_RES_NOPAGE = 0x0100;
constexpr unsigned int FAULT_RES_LOCKED = 0x0200;
constexpr unsigned int FAULT_RES_RETRY = 0x0400;
constexpr unsigned int FAULT_RES_FALLBACK = 0x0800;
constexpr unsigned int FAULT_RES_ERROR = 0x0873;

// Resolves a user fault; the result bits above. Called with mmap_lock held
// for reading, which it has released when it answers RETRY. vma contains
// address (the caller grew a stack when needed).
unsigned int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, unsigned int flags);
// After a user fault ran out of memory, without mmap_lock: runs the OOM
// killer; the access is retried.
void oom_from_page_fault();
// Continues the log line with "<prefix><file>[<start>+<size>]" when addr
// lies in a file mapping of the current space.
void fault_print_vma_location(const char *prefix, unsigned long addr);

unsigned int fault_call_vma_fault(vm_area_struct *vma, unsigned long address, unsigned long pgoff,
				  unsigned int flags, page *copy_page, page **out_page);
unsigned int fault_call_page_mkwrite(vm_area_struct *vma, page *pg, unsigned long address);
void fault_install_pte(vm_area_struct *vma, unsigned long address, page *pg, pte_t *ptep, bool write,
		       bool anon);
// The page behind an entry of vma, or none (raw frames, the zero page).
page *vma_page_of_pte(vm_area_struct *vma, unsigned long address, pte_t pte);
// A user page table for the directory slot: 0 or -ENOMEM.
int user_pte_table_alloc(mm_struct *mm, vm_area_struct *vma, pgd_t *pgd, unsigned long address);
// Resets a bad directory entry to the empty table, with a report.
void page_dir_entry_clear_bad(pgd_t *pgd);
inline bool pgd_bad(pgd_t entry) { return (entry & ~PAGE_MASK) != 0; }

// The entry helpers: each keeps the even/odd global-bit rule.
bool pte_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, bool dirty);
int pte_clear_young_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t pte_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep);
// Clears an entry: the global bit alone stays when the buddy has it.
void pte_clear(pte_t *ptep);
// The TLB and cache after an entry was set.
void update_mmu_cache(vm_area_struct *vma, unsigned long address, pte_t *ptep);

inline pte_t pte_mkyoung(pte_t pte)
{
	pte |= _PAGE_ACCESSED;
	if (pte & _PAGE_READ)
		pte |= _PAGE_VALID;
	return pte;
}
inline pte_t pte_mkold(pte_t pte) { return pte & ~(_PAGE_ACCESSED | _PAGE_VALID); }
inline pte_t pte_mkdirty(pte_t pte)
{
	pte |= _PAGE_MODIFIED;
	if (pte & _PAGE_WRITE)
		pte |= _PAGE_DIRTY;
	return pte;
}
inline pte_t pte_mkclean(pte_t pte) { return pte & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }
inline pte_t pte_mkwrite(pte_t pte)
{
	pte |= _PAGE_WRITE;
	if (pte & _PAGE_MODIFIED)
		pte |= _PAGE_DIRTY;
	return pte;
}
inline pte_t pte_wrprotect(pte_t pte) { return pte & ~(_PAGE_WRITE | _PAGE_DIRTY); }
inline bool pte_write(pte_t pte) { return pte & _PAGE_WRITE; }
inline bool pte_dirty(pte_t pte) { return pte & _PAGE_MODIFIED; }
inline bool pte_young(pte_t pte) { return pte & _PAGE_ACCESSED; }

// The shared zero pages (one per cache colour): zero_pfn is the first.
extern unsigned long zero_pfn;
extern unsigned long highest_memmap_pfn;
inline bool is_zero_pfn(unsigned long pfn) { return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT); }
inline unsigned long zero_pfn_for_address(unsigned long addr)
{
	return (empty_zero_page - KSEG0_BASE + (addr & zero_page_mask)) >> PAGE_SHIFT;
}

void report_bad_page_map(vm_area_struct *vma, unsigned long addr, pte_t pte, page *pg);

// The anonymous-page copy of a private page.
inline bool page_is_anon(const page *pg) { return (reinterpret_cast<uintptr_t>(pg->mapping) & 3) == 1; }
void *page_rmapping_of(const page *pg);
anon_vma *page_anon_vma_of(const page *pg);
// Map count of a page: stored as (mappings - 1).
inline int page_mapcount(const page *pg) { return __atomic_load_n(&pg->mapcount, __ATOMIC_RELAXED) + 1; }
inline bool page_mapped(const page *pg) { return page_mapcount(pg) > 0; }

// ---- Teardown and copying ------------------------------------------------------------

constexpr unsigned int MMU_GATHER_LOCAL_PAGES = 8;
constexpr unsigned int MMU_GATHER_MAX_BATCHES = 9;

// One page of the page allocator: its header and 1021 slots.
constexpr unsigned int PAGE_FREE_BATCH_MAX = (PAGE_SIZE - 3 * sizeof(void *)) / sizeof(void *);
struct page_free_batch {
	page_free_batch *next;
	unsigned int nr;
	unsigned int max;
	page *pages[PAGE_FREE_BATCH_MAX];
};

// A teardown record, on the caller's stack.
struct mmu_gather_record {
	mm_struct *mm;
	unsigned long start, end;	// addresses whose TLB entries must go
	bool fullmm;			// the whole space (exit)
	bool need_flush_all;
	page_free_batch *active;	// where the next page goes
	// The first batch, inside the record: a page_free_batch's header and
	// its first slots.
	struct {
		page_free_batch *next;
		unsigned int nr;
		unsigned int max;
		page *pages[MMU_GATHER_LOCAL_PAGES];
	} local;
	unsigned int batch_count;	// batch pages taken
};

// Only the mapping's own pages go (private copies stay) when it is named.
struct zap_details {
	address_space *check_mapping;
};

void mmu_gather_begin(mmu_gather_record *tlb, mm_struct *mm, unsigned long start, unsigned long end);
bool mmu_gather_add_page(mmu_gather_record *tlb, page *pg);
void mmu_gather_flush(mmu_gather_record *tlb);
void mmu_gather_finish(mmu_gather_record *tlb, unsigned long start, unsigned long end);
void vma_zap_range(mmu_gather_record *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
		   zap_details *details);
void vmas_zap_range(mmu_gather_record *tlb, vm_area_struct *vma, unsigned long start, unsigned long end);
void vma_zap_range_single(vm_area_struct *vma, unsigned long address, unsigned long size,
			  zap_details *details);
void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows);
void page_tables_free_range(mmu_gather_record *tlb, unsigned long addr, unsigned long end,
			    unsigned long floor, unsigned long ceiling);
void page_tables_free_for_vmas(mmu_gather_record *tlb, vm_area_struct *vma, unsigned long floor,
			       unsigned long ceiling);
// Fork: the child's copy of vma's entries, copy-on-write. 0 or -ENOMEM.
int page_tables_copy_for_fork(mm_struct *dst, mm_struct *src, vm_area_struct *vma);

// ---- Raw frames and kernel pages in user areas ----------------------------------------

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    unsigned long prot);
int vm_iomap_memory(vm_area_struct *vma, phys_addr_t start, unsigned long len);
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg);
int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
using pte_fn_t = int (*)(pte_t *pte, unsigned long table, unsigned long addr, void *data);
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int follow_pfn(vm_area_struct *vma, unsigned long addr, unsigned long *pfn);
pte_t *pte_lookup_or_alloc(mm_struct *mm, unsigned long addr, void **lock);
int zap_vma_ptes(vm_area_struct *vma, unsigned long addr, unsigned long size);

// ---- Creating mappings ---------------------------------------------------------------

// The mmap ABI.
constexpr unsigned long PROT_NONE = 0x0;
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned long MAP_SHARED = 0x001;
constexpr unsigned long MAP_PRIVATE = 0x002;
constexpr unsigned long MAP_TYPE = 0x00f;
constexpr unsigned long MAP_FIXED = 0x010;
constexpr unsigned long MAP_NORESERVE = 0x0400;
constexpr unsigned long MAP_ANONYMOUS = 0x0800;
constexpr unsigned long MAP_GROWSDOWN = 0x1000;
constexpr unsigned long MAP_DENYWRITE = 0x2000;
constexpr unsigned long MAP_EXECUTABLE = 0x4000;
constexpr unsigned long MAP_LOCKED = 0x8000;
constexpr unsigned long MAP_POPULATE = 0x10000;
constexpr unsigned long MAP_NONBLOCK = 0x20000;
constexpr unsigned long MAP_HUGETLB = 0x80000;

unsigned long vm_mmap_by_page_offset(filp *file, unsigned long addr, unsigned long len, unsigned long prot,
				     unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(filp *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long offset);
long mmap_syscall_body(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		       unsigned long fd, unsigned long pgoff);
unsigned long mmap_validate_and_map(filp *file, unsigned long addr, unsigned long len, unsigned long prot,
				    unsigned long flags, unsigned long pgoff, unsigned long *populate);
unsigned long mmap_create_region(filp *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
				 unsigned long pgoff);
void mm_unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
		     unsigned long end);
unsigned long vm_brk(unsigned long addr, unsigned long len);
unsigned long mm_brk_extend(unsigned long addr, unsigned long len);
long brk_syscall(unsigned long brk);
long remap_file_pages_syscall(unsigned long start, unsigned long size, unsigned long prot,
			      unsigned long pgoff, unsigned long flags);
bool mm_may_expand(mm_struct *mm, unsigned long npages);
// A special mapping of a fixed page array (ended by a null entry).
int special_mapping_install_pages(mm_struct *mm, unsigned long addr, unsigned long len,
				  unsigned long vm_flags, page **pages);
int special_mapping_create(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
			   const vma_operations *ops, void *priv);
extern const vma_operations special_mapping_vm_operations;
// "mmap_min_addr": the lowest address a mapping may use without CAP_SYS_RAWIO.
extern unsigned long mmap_min_addr;

// ---- Overcommit --------------------------------------------------------------------

constexpr int OVERCOMMIT_GUESS = 0;
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;
extern int overcommit_memory;
extern int overcommit_ratio;
extern unsigned long overcommit_kbytes;
extern unsigned long user_reserve_kbytes;
extern unsigned long admin_reserve_kbytes;
extern int randomize_va_space;
// Pages charged by VMA_ACCOUNT areas. Changed only from task context on
// one processor without preemption: plain arithmetic.
extern s64 vm_committed_pages;
int overcommit_check_and_charge(mm_struct *mm, long pages, int cap_sys_admin);
unsigned long overcommit_limit_pages();
unsigned long vm_memory_committed();
inline void vm_unacct_memory(long pages) { vm_committed_pages -= pages; }
void committed_memory_counter_init();
int user_reserve_init();
int admin_reserve_init();

// ---- User-page access ----------------------------------------------------------------

constexpr unsigned int GUP_WRITE = 0x001;
constexpr unsigned int GUP_TOUCH = 0x002;
constexpr unsigned int GUP_GET = 0x004;
constexpr unsigned int GUP_DUMP = 0x008;
constexpr unsigned int GUP_FORCE = 0x010;
constexpr unsigned int GUP_NOWAIT = 0x020;
constexpr unsigned int GUP_MLOCK = 0x040;
constexpr unsigned int GUP_HWPOISON = 0x100;
constexpr unsigned int GUP_NUMA = 0x200;
constexpr unsigned int GUP_TRIED = 0x800;
// Internal: the fault broke copy-on-write for a forced write; the entry
// may then be read-only, and is accepted only while it still maps the
// anonymous copy.
constexpr unsigned int GUP_COW = 0x4000;

long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
		      unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *nonblocking);
long get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
		    int force, page **pages, vm_area_struct **vmas);
long get_user_pages_locked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   int write, int force, page **pages, int *locked);
// Pins nr_pages of mm from start (taking and releasing mmap_lock itself);
// the number pinned or a negative error.
long get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			     int write, int force, page **pages);
long __get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
			       int write, int force, page **pages, unsigned int gup_flags);
// Pinning without the mmap lock (the processor layer's page-table walk):
// the pages pinned; never sleeps or faults.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);
// The same, with the slow path for what the walk could not pin: the
// number pinned or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);
int user_fault_resolve_for_address(task_struct *tsk, mm_struct *mm, unsigned long address,
				   unsigned int fault_flags);
int mm_prefault_range(unsigned long start, unsigned long len, int ignore_errors);
long vma_populate_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
page *page_lookup_in_vma(vm_area_struct *vma, unsigned long address, unsigned int flags,
			 unsigned int *page_mask);
int mm_access_remote_memory(mm_struct *mm, unsigned long addr, void *buf, int len, int write);
int task_access_remote_memory(task_struct *tsk, unsigned long addr, void *buf, int len, int write);
int remote_vm_copy(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len, int write);
int task_read_command_line(task_struct *task, char *buffer, int buflen);

struct mm_walk_request {
	int (*table_cb)(pgd_t *pgd, unsigned long addr, unsigned long next, mm_walk_request *walk);
	int (*entry_cb)(pte_t *pte, unsigned long addr, unsigned long next, mm_walk_request *walk);
	int (*gap_cb)(unsigned long addr, unsigned long next, mm_walk_request *walk);
	int (*huge_cb)(pte_t *pte, unsigned long addr, unsigned long next, mm_walk_request *walk);
	int (*test_cb)(unsigned long addr, unsigned long next, mm_walk_request *walk);
	mm_struct *mm;
	vm_area_struct *vma;
	void *private_data;
};
int page_walk_range(unsigned long start, unsigned long end, mm_walk_request *walk);
void use_mm(mm_struct *mm);
void unuse_mm(mm_struct *mm);

// ---- Memory locking --------------------------------------------------------------------------

bool can_do_mlock();
void page_munlock_one(page *pg);
void page_mlock_set(page *pg);
void page_mlock_clear(page *pg);
void munlock_vma_range(vm_area_struct *vma, unsigned long start, unsigned long end);
// An isolated page that lost its mlocked bit: back to its list, unless
// another locked area still maps it.
void munlock_isolated_page(page *pg);

// The address-space record's users (the process code's): a task's space
// with a user count taken (none for kernel threads), and dropping it.
mm_struct *get_task_mm(task_struct *task);
void mmput(mm_struct *mm);

// Frees a record whose reference count fell to 0 (the process code's).
void __mmdrop(mm_struct *mm);
// References on an address-space record (not on its mappings): a kernel
// thread that borrows the previous task's space holds one while it runs.
inline void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }
inline void mmdrop(mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->end - vma->start) >> PAGE_SHIFT; }
inline unsigned long vma_last_pgoff(const vm_area_struct *vma) { return vma->page_offset + vma_pages(vma) - 1; }

// ---- The address-space record's life (task creation, exit, exec) -------
struct filp;
struct files_cache;

// A zeroed, initialised record for the current task, or null.
mm_struct *mm_allocate_initialised();
// The task's space for inspection in a ptrace mode: the space, null for
// kernel threads, or an error pointer (-EACCES, or the mutex's -EINTR).
mm_struct *mm_get_for_access(task_struct *task, unsigned int mode);
filp *get_mm_exe_file(mm_struct *mm);
void mm_replace_exe_file(mm_struct *mm, filp *file);
// Run when a task gives its space up at exit or exec: the robust futex
// lists, the child-TID word and the vfork parent.
void task_mm_release_cleanup(task_struct *task, mm_struct *mm);
// A private copy of the calling task's space for a new task, or null.
mm_struct *mm_duplicate_for_fork(task_struct *task);
// Exec: a shared descriptor table is replaced by a private copy; the old
// one comes back through displaced (none when it was not shared).
int files_unshare_for_exec(files_cache **displaced);
// The core-dump filter of a new space ("coredump_filter=").
extern unsigned long default_dump_filter;
// Clears the out-of-memory-victim state of an exiting task.
void oom_victim_exit_notify(task_struct *task);

// Locked shared memory: charging size bytes to a user's locked-memory
// allowance (true when allowed; a user reference is taken) and returning it.
struct uid_cache;
bool shm_lock_charge_user(loff_t size, uid_cache *user);
void shm_lock_uncharge_user(loff_t size, uid_cache *user);

}  // namespace quarn

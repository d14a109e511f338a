// The page cache: the pages of every file, one tree per address_space
// keyed by page index (byte offset >> 12), with the page lock and wait
// bits, lookup, insertion and removal, reading through a filler, the
// mapping's writeback and its recorded errors; readahead, truncation and
// the generic read, write and mapping paths that file systems install.
//
// A page found without its lock may be truncated at any moment: every
// holder re-checks the page's mapping after taking the page lock and looks
// again when it changed.
#pragma once

#include "atomic_rmw.h"
#include "page.h"
#include "vfs.h"
#include "workingset.h"

namespace quarn {

struct io_vector_iterator;
struct kernel_io_block;
struct list_link;
struct vm_area_struct;
struct vm_fault_request;
struct writeback_request;
struct bdi;
struct mm_struct;
struct vma_operations;

// ---- Mapping flags ------------------------------------------------------------
// Bits 0-24 of address_space::flags are the allocation mask of its pages.
constexpr unsigned int AS_EIO = 25;	     // a write error was seen
constexpr unsigned int AS_ENOSPC = 26;	     // a write ran out of space
constexpr unsigned int AS_UNEVICTABLE = 28;  // reclaim leaves its pages alone
constexpr unsigned int AS_EXITING = 29;	     // final truncation: no more shadow entries
constexpr unsigned long AS_GFP_MASK = 0x1ffffff;

inline gfp_t mapping_gfp_mask(const address_space *mapping)
{
	return static_cast<gfp_t>(mapping->flags & AS_GFP_MASK);
}
inline void mapping_set_gfp_mask(address_space *mapping, gfp_t mask)
{
	mapping->flags = (mapping->flags & ~AS_GFP_MASK) | mask;
}
inline bool mapping_flag_test(const address_space *mapping, unsigned int bit) { return (mapping->flags >> bit) & 1; }
inline void mapping_flag_set(address_space *mapping, unsigned int bit)
{
	rmw_fetch_or(&mapping->flags, 1ul << bit, __ATOMIC_RELAXED);
}
inline void mapping_flag_clear(address_space *mapping, unsigned int bit)
{
	rmw_fetch_and(&mapping->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
inline bool mapping_unevictable(const address_space *mapping) { return mapping_flag_test(mapping, AS_UNEVICTABLE); }
inline bool mapping_exiting(const address_space *mapping) { return mapping_flag_test(mapping, AS_EXITING); }
// A write error for the first waiter to report: -ENOSPC, or anything else as -EIO.
void mapping_set_error(address_space *mapping, int error);
// True while shared writable mappings exist.
inline bool mapping_writably_mapped(const address_space *mapping)
{
	return atomic_read(&mapping->i_mmap_writable) > 0;
}

// ---- Page-tree tags and entries ---------------------------------------------------
constexpr unsigned int PAGECACHE_TAG_DIRTY = 0;
constexpr unsigned int PAGECACHE_TAG_WRITEBACK = 1;
constexpr unsigned int PAGECACHE_TAG_TOWRITE = 2;

// An entry with bit 1 set is not a page: a shadow entry left by reclaim.
constexpr uintptr_t RADIX_TREE_EXCEPTIONAL_ENTRY = 2;
inline bool radix_tree_exceptional_entry(const void *entry)
{
	return reinterpret_cast<uintptr_t>(entry) & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
// Bit 0: the tree is being reshaped under the reader, which looks again.
inline bool radix_tree_deref_retry(const void *entry)
{
	return reinterpret_cast<uintptr_t>(entry) & RADIX_TREE_INDIRECT_PTR;
}

// The count word of a tree node: pages in bits 0-6, shadow entries above.
constexpr unsigned int RADIX_TREE_COUNT_SHIFT = 7;
constexpr unsigned int RADIX_TREE_COUNT_MASK = (1u << RADIX_TREE_COUNT_SHIFT) - 1;

// ---- Results of the mapping operations ----------------------------------------------
// A readpage found the page truncated under it: look it up again.
constexpr int AOP_TRUNCATED_PAGE = 0x80001;
// A writepage asks to keep the page active; the page stays locked.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;
// Write-begin flags: the write may not be interrupted; no file-system recursion.
constexpr unsigned int AOP_FLAG_UNINTERRUPTIBLE = 0x1;
constexpr unsigned int AOP_FLAG_CONT_EXPAND = 0x2;
constexpr unsigned int AOP_FLAG_NOFS = 0x4;

// The page operations of a file system; every slot may be empty.
struct mapping_operations {
	int (*writepage)(page *pg, writeback_request *wbc);
	int (*readpage)(filp *file, page *pg);
	int (*writepages)(address_space *mapping, writeback_request *wbc);
	// 1 when the page became dirty.
	int (*set_page_dirty)(page *pg);
	int (*readpages)(filp *file, address_space *mapping, list_link *pages, unsigned int nr_pages);
	int (*write_begin)(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
			   page **pagep, void **fsdata);
	int (*write_end)(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
			 page *pg, void *fsdata);
	unsigned long (*bmap)(address_space *mapping, unsigned long block);
	void (*invalidatepage)(page *pg, unsigned int offset, unsigned int length);
	int (*releasepage)(page *pg, gfp_t gfp);
	void (*freepage)(page *pg);
	ssize_t (*direct_IO)(kernel_io_block *iocb, io_vector_iterator *iter, loff_t offset);
	int (*migratepage)(address_space *mapping, page *newpage, page *pg, int mode);
	int (*launder_page)(page *pg);
	int (*is_partially_uptodate)(page *pg, unsigned long from, unsigned long count);
	void (*is_dirty_writeback)(page *pg, bool *dirty, bool *writeback);
	int (*error_remove_page)(address_space *mapping, page *pg);
};

// ---- Page flags, atomically ------------------------------------------------------------
inline bool page_test_and_set_flag(page *pg, page_flag_bit bit)
{
	return rmw_fetch_or(&pg->flags, 1u << bit, __ATOMIC_ACQ_REL) & (1u << bit);
}
inline bool page_test_and_clear_flag(page *pg, page_flag_bit bit)
{
	return rmw_fetch_and(&pg->flags, ~(1u << bit), __ATOMIC_ACQ_REL) & (1u << bit);
}
inline void page_set_flag_atomic(page *pg, page_flag_bit bit) { rmw_fetch_or(&pg->flags, 1u << bit, __ATOMIC_RELEASE); }
inline void page_clear_flag_atomic(page *pg, page_flag_bit bit)
{
	rmw_fetch_and(&pg->flags, ~(1u << bit), __ATOMIC_RELEASE);
}
inline bool page_uptodate(const page *pg) { return __atomic_load_n(&pg->flags, __ATOMIC_ACQUIRE) & (1u << PG_uptodate); }
// Publishes the page's contents before the flag that says they are there.
inline void page_mark_uptodate(page *pg) { page_set_flag_atomic(pg, PG_uptodate); }
inline bool page_dirty(const page *pg) { return page_flag_test(pg, PG_dirty); }
inline bool page_writeback(const page *pg) { return page_flag_test(pg, PG_writeback); }
inline bool page_has_private(const page *pg) { return pg->flags & ((1u << PG_private) | (1u << PG_private_2)); }
// The readahead mark shares the reclaim bit; it means readahead only
// while the page is not under writeback.
inline bool page_readahead_mark(const page *pg)
{
	return (pg->flags & ((1u << PG_reclaim) | (1u << PG_writeback))) == (1u << PG_reclaim);
}

// ---- The page lock and the wait bits ----------------------------------------------------
// The lock is bit 0 of the flags: a sleeping bit lock that orders reading a
// page in, truncating it and writing it; never held across a return to
// user space.

// The page's hashed queue in its zone's wait table.
waitqueue_head *page_waitqueue(page *pg);
// Sleeps (uninterruptibly, as I/O wait) until the caller has set the bit itself.
void __lock_page(page *pg);
// The same, but a fatal signal ends the wait: 0 when locked, else -EINTR.
int __lock_page_killable(page *pg);
void unlock_page(page *pg);

// True when the bit was clear and this call set it.
inline bool trylock_page(page *pg)
{
	return !(rmw_fetch_or(&pg->flags, 1u << PG_locked, __ATOMIC_ACQUIRE) & (1u << PG_locked));
}
inline void lock_page(page *pg)
{
	if (!trylock_page(pg))
		__lock_page(pg);
}
inline int lock_page_killable(page *pg) { return trylock_page(pg) ? 0 : __lock_page_killable(pg); }
inline bool page_locked(const page *pg) { return page_flag_test(pg, PG_locked); }

void wait_on_page_bit(page *pg, int bit);
int page_wait_bit_killable(page *pg, int bit);
// 0 at once when the bit is clear; -EAGAIN when the ticks ran out, -EINTR
// on a fatal signal.
int wait_on_page_bit_killable_timeout(page *pg, int bit, unsigned long timeout);
inline void wait_on_page_locked(page *pg)
{
	if (page_locked(pg))
		wait_on_page_bit(pg, PG_locked);
}
inline void wait_on_page_writeback(page *pg)
{
	if (page_writeback(pg))
		wait_on_page_bit(pg, PG_writeback);
}
struct waitqueue_entry;
void add_page_wait_queue(page *pg, waitqueue_entry *waiter);
void end_page_writeback(page *pg);
void page_endio(page *pg, int is_write, int error);

// ---- Lookup, insertion and removal -------------------------------------------------------
constexpr int PAGE_FIND_ACCESSED = 0x01;
constexpr int PAGE_FIND_LOCK = 0x02;
constexpr int PAGE_FIND_CREATE = 0x04;
constexpr int PAGE_FIND_WRITE = 0x08;
constexpr int PAGE_FIND_NOFS = 0x10;
constexpr int PAGE_FIND_NOWAIT = 0x20;

// A reference on a page found without locks: none when it is being freed
// (its count already reached 0), in which case the caller looks again.
inline bool page_cache_get_speculative(page *pg)
{
	s32 count = __atomic_load_n(&pg->_count, __ATOMIC_RELAXED);
	while (count > 0) {
		if (rmw_compare_exchange(&pg->_count, &count, count + 1, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

// A page with a reference, a shadow entry as it is, or null.
page *find_get_entry(address_space *mapping, unsigned long index);
// The same; a page is locked and confirmed to be still in the mapping.
page *find_lock_entry(address_space *mapping, unsigned long index);
page *pagecache_get_page(address_space *mapping, unsigned long index, int flags, gfp_t gfp);
inline page *find_get_page(address_space *mapping, unsigned long index)
{
	return pagecache_get_page(mapping, index, 0, 0);
}
inline page *find_lock_page(address_space *mapping, unsigned long index)
{
	return pagecache_get_page(mapping, index, PAGE_FIND_LOCK, 0);
}
inline page *find_or_create_page(address_space *mapping, unsigned long index, gfp_t gfp)
{
	return pagecache_get_page(mapping, index, PAGE_FIND_LOCK | PAGE_FIND_ACCESSED | PAGE_FIND_CREATE, gfp);
}
inline page *grab_cache_page(address_space *mapping, unsigned long index)
{
	return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}

// Gathering in index order (references taken): up to nr pages from start;
// tagged pages from *index (advanced); pages and shadow entries with their
// indices; the unbroken run of pages from start.
unsigned int page_cache_gather_pages(address_space *mapping, unsigned long start, unsigned int nr, page **pages);
unsigned int page_cache_gather_entries(address_space *mapping, unsigned long start, unsigned int nr,
				       page **entries, unsigned long *indices);
unsigned int find_get_pages_contig(address_space *mapping, unsigned long start, unsigned int nr, page **pages);
unsigned int find_get_pages_tag(address_space *mapping, unsigned long *index, int tag, unsigned int nr,
				page **pages);
unsigned long page_cache_next_hole(address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_hole(address_space *mapping, unsigned long index, unsigned long max_scan);

// 0, or a negative error (-EEXIST when a page is already there).
int add_to_page_cache_locked(page *pg, address_space *mapping, unsigned long index, gfp_t gfp);
// The same for an unlocked new page, which is then locked, in the cache and
// on its way to the LRU lists.
int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t gfp);
// Interrupts disabled by the caller; shadow takes the page's slot when given.
void page_cache_remove_locked(page *pg, void *shadow);
// A locked page leaves its mapping; the cache's reference is dropped.
void delete_from_page_cache(page *pg);
int replace_page_cache_page(page *old, page *newpage, gfp_t gfp);
int try_to_release_page(page *pg, gfp_t gfp);

inline page *page_cache_alloc_cold(address_space *mapping)
{
	return alloc_pages(mapping_gfp_mask(mapping) | GFP_COLD, 0);
}

// ---- Write-begin and filler helpers -------------------------------------------------------
int pagecache_write_begin(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
			  page **pagep, void **fsdata);
int pagecache_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
			page *pg, void *fsdata);
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned int flags);
using page_filler_fn = int (*)(void *data, page *pg);
// An uptodate page (referenced, unlocked) or an error pointer.
page *read_cache_page(address_space *mapping, unsigned long index, page_filler_fn filler, void *data);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
inline page *read_mapping_page(address_space *mapping, unsigned long index, filp *file)
{
	return read_cache_page(mapping, index, reinterpret_cast<page_filler_fn>(mapping->a_ops->readpage), file);
}

// ---- Writeback of a mapping --------------------------------------------------------------
// Byte positions are signed 64-bit and inclusive.
constexpr loff_t LLONG_MAX_POS = 0x7fffffffffffffffLL;
int mapping_start_writeback_range(address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(address_space *mapping);
int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
int filemap_flush(address_space *mapping);
int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait(address_space *mapping);
int filemap_write_and_wait(address_space *mapping);
int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end);
// Takes the recorded error bits: -EIO (which wins), -ENOSPC or 0.
int mapping_take_recorded_error(address_space *mapping);

// ---- Dirtying ----------------------------------------------------------------------------
// 1 when the page became dirty, 0 when it already was.
int set_page_dirty(page *pg);
// The same, taking the page lock around the call.
int set_page_dirty_lock(page *pg);
// Throttles a task that dirtied pages of the mapping.
void balance_dirty_pages_ratelimited(address_space *mapping);

// ---- Readahead ---------------------------------------------------------------------------
// The largest window and the chunk of forced readahead, in pages.
constexpr unsigned long READAHEAD_MAX_PAGES = 512;
void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, filp *file, unsigned long index,
			       unsigned long req_size);
void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, filp *file, page *pg,
				unsigned long index, unsigned long req_size);
// The pages it started reading.
unsigned int readahead_window_submit(address_space *mapping, filp *file, unsigned long first, unsigned long nr,
				     unsigned long async_size);
int readahead_force(address_space *mapping, filp *file, unsigned long first, unsigned long nr);
inline unsigned long readahead_clamp_window(unsigned long pages)
{
	return pages < READAHEAD_MAX_PAGES ? pages : READAHEAD_MAX_PAGES;
}
// For readpages operations: inserts each page of the list and fills it.
int read_cache_pages(address_space *mapping, list_link *pages, page_filler_fn filler, void *data);
// o32 call 4223: the 64-bit offset in an aligned register pair after a pad.
long syscall_readahead(int fd, long pad, u32 offset_low, u32 offset_high, size_t count);

// ---- Truncation and invalidation ----------------------------------------------------------
void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(address_space *mapping);
void truncate_pagecache(inode_cache *inode, loff_t newsize);
void truncate_setsize(inode_cache *inode, loff_t newsize);
void truncate_pagecache_range(inode_cache *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(inode_cache *inode, loff_t from, loff_t to);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2(address_space *mapping);
int generic_error_remove_page(address_space *mapping, page *pg);
int truncate_one_page(address_space *mapping, page *pg);
void page_invalidate_via_aops(page *pg, unsigned int offset, unsigned int length);
// Removes a shadow entry that still sits at index.
void page_cache_drop_shadow_entry(address_space *mapping, unsigned long index, void *entry);

// ---- Generic file read, write and mapping -------------------------------------------------
ssize_t generic_file_read_iter(kernel_io_block *iocb, io_vector_iterator *iter);
ssize_t generic_write_checks(kernel_io_block *iocb, io_vector_iterator *from);
ssize_t generic_perform_write(filp *file, io_vector_iterator *iter, loff_t pos);
ssize_t generic_file_direct_write(kernel_io_block *iocb, io_vector_iterator *from, loff_t pos);
ssize_t __generic_file_write_iter(kernel_io_block *iocb, io_vector_iterator *from);
ssize_t generic_file_write_iter(kernel_io_block *iocb, io_vector_iterator *from);
int generic_file_mmap(filp *file, vm_area_struct *vma);
int generic_file_readonly_mmap(filp *file, vm_area_struct *vma);
unsigned int filemap_fault(vm_area_struct *vma, vm_fault_request *req);
void filemap_map_pages(vm_area_struct *vma, vm_fault_request *req);
unsigned int filemap_page_mkwrite(vm_area_struct *vma, vm_fault_request *req);
// 1 when the page is locked; 0 when the fault gave up (mmap lock released
// unless retry-no-wait).
int page_lock_for_fault(page *pg, mm_struct *mm, unsigned int flags);
extern const vma_operations page_cache_vm_operations;

}  // namespace quarn

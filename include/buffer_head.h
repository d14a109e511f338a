// The buffer cache: one buffer_head per block-sized slice of a page-cache
// page, a ring of them per page (the page's private word holds the first),
// for the blocks of a device (its device inode's pages) and for the
// mapping of file blocks to device blocks (block-based page I/O, and the
// multi-page I/O that avoids buffers where it can).
#pragma once

#include "atomic.h"
#include "atomic_rmw.h"
#include "list.h"
#include "page.h"
#include "types.h"

namespace quarn {

struct address_space;
struct bdev_cache;
struct buffer_head;
struct filp;
struct inode_cache;
struct list_link;
struct super_block;
struct vm_area_struct;
struct vm_fault_request;
struct writeback_request;

// Bits of buffer_head::b_state (atomic bit operations).
enum buffer_state_bit : unsigned int {
	BUF_UPTODATE = 0,
	BUF_DIRTY = 1,
	BUF_LOCKED = 2,
	BUF_REQUESTED = 3,
	BUF_UPTODATE_LOCK = 4,
	BUF_MAPPED = 5,
	BUF_NEW = 6,
	BUF_ASYNC_READ = 7,
	BUF_ASYNC_WRITE = 8,
	BUF_DELAYED = 9,
	BUF_BOUNDARY = 10,
	BUF_WRITE_IO_ERROR = 11,
	BUF_UNWRITTEN = 12,
	BUF_QUIET = 13,
	BUF_META = 14,
	BUF_PRIO = 15,
	BUF_DEFER_COMPLETION = 16,
	BUF_PRIVATE_START = 17,
};

using bh_end_io_t = void (*)(buffer_head *bh, int uptodate);

struct buffer_head {
	unsigned long b_state;
	buffer_head *b_next_in_page;	// a ring once attached to the page
	page *b_host_page;
	u32 b_blocknr;			// in units of b_size; all ones when not set
	u32 b_size;
	char *b_data_addr;
	bdev_cache *b_block_device;
	bh_end_io_t b_io_done;
	void *b_io_private;
	list_link b_assoc_link;		// on an inode mapping's list of metadata buffers
	address_space *b_assoc_mapping;
	atomic_t b_use_count;
};

inline bool buffer_test(const buffer_head *bh, buffer_state_bit bit)
{
	return (__atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) >> bit) & 1;
}
inline void buffer_set(buffer_head *bh, buffer_state_bit bit) { rmw_fetch_or(&bh->b_state, 1ul << bit, __ATOMIC_RELEASE); }
inline void buffer_clear(buffer_head *bh, buffer_state_bit bit)
{
	rmw_fetch_and(&bh->b_state, ~(1ul << bit), __ATOMIC_RELEASE);
}
inline bool buffer_test_and_set(buffer_head *bh, buffer_state_bit bit)
{
	return rmw_fetch_or(&bh->b_state, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}
inline bool buffer_test_and_clear(buffer_head *bh, buffer_state_bit bit)
{
	return rmw_fetch_and(&bh->b_state, ~(1ul << bit), __ATOMIC_ACQ_REL) & (1ul << bit);
}
inline bool buffer_uptodate(const buffer_head *bh) { return buffer_test(bh, BUF_UPTODATE); }
inline bool buffer_dirty(const buffer_head *bh) { return buffer_test(bh, BUF_DIRTY); }
inline bool buffer_locked(const buffer_head *bh) { return buffer_test(bh, BUF_LOCKED); }
inline bool buffer_mapped(const buffer_head *bh) { return buffer_test(bh, BUF_MAPPED); }
inline bool buffer_new(const buffer_head *bh) { return buffer_test(bh, BUF_NEW); }
inline bool buffer_delay(const buffer_head *bh) { return buffer_test(bh, BUF_DELAYED); }
inline bool buffer_unwritten(const buffer_head *bh) { return buffer_test(bh, BUF_UNWRITTEN); }
inline bool buffer_boundary(const buffer_head *bh) { return buffer_test(bh, BUF_BOUNDARY); }
inline bool buffer_async_read(const buffer_head *bh) { return buffer_test(bh, BUF_ASYNC_READ); }
inline bool buffer_async_write(const buffer_head *bh) { return buffer_test(bh, BUF_ASYNC_WRITE); }
inline bool trylock_buffer(buffer_head *bh) { return !buffer_test_and_set(bh, BUF_LOCKED); }

inline bool page_has_buffers(const page *pg) { return page_flag_test(pg, PG_private); }
inline buffer_head *page_buffers(const page *pg) { return reinterpret_cast<buffer_head *>(page_private(pg)); }
inline void get_bh(buffer_head *bh) { atomic_inc(&bh->b_use_count); }
inline void put_bh(buffer_head *bh) { atomic_dec(&bh->b_use_count); }
inline unsigned long bh_offset(const buffer_head *bh)
{
	return reinterpret_cast<unsigned long>(bh->b_data_addr) & (PAGE_SIZE - 1);
}
inline void map_bh(buffer_head *bh, bdev_cache *bdev, u32 block)
{
	buffer_set(bh, BUF_MAPPED);
	bh->b_block_device = bdev;
	bh->b_blocknr = block;
}

// The block map of a block-based file system: maps file block `block` of
// the inode into the buffer (BUF_MAPPED, device and block number; a hole
// leaves it unmapped), allocating with create (then also BUF_NEW). On entry
// b_size holds the bytes the caller would like mapped; the map may lower
// it to the bytes mapped contiguously.
using block_map_fn = int (*)(inode_cache *inode, u32 block, buffer_head *bh, int create);

// Request flags single-buffer and page I/O use.
constexpr int BH_READ = 0;
constexpr int BH_WRITE = 0x1;
// RQ_WRITE | RQ_SYNC | RQ_NOIDLE.
constexpr int BH_WRITE_SYNC = 0x411;
constexpr int BH_READAHEAD = 0x4000;

// ---- Buffer heads (fs/buffer.cpp) --------------------------------------------------

// Set when the buffer heads allocated exceed their limit: reclaim and
// multi-page writeback shed buffers.
extern bool bh_over_limit;
extern unsigned long buffer_head_limit;

buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head *bh);
buffer_head *alloc_page_buffers(page *pg, unsigned long size, bool retry);
void create_empty_buffers(page *pg, unsigned long blocksize, unsigned long b_state);
void set_bh_page(buffer_head *bh, page *pg, unsigned long offset);
void init_buffer(buffer_head *bh, bh_end_io_t handler, void *priv);
void attach_page_buffers(page *pg, buffer_head *head);

buffer_head *__find_get_block(bdev_cache *bdev, u32 block, unsigned int size);
buffer_head *__getblk_gfp(bdev_cache *bdev, u32 block, unsigned int size, gfp_t gfp);
buffer_head *__bread_gfp(bdev_cache *bdev, u32 block, unsigned int size, gfp_t gfp);
void __breadahead(bdev_cache *bdev, u32 block, unsigned int size);
void __brelse(buffer_head *bh);
void __bforget(buffer_head *bh);
inline void brelse(buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
inline void bforget(buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}

void __lock_buffer(buffer_head *bh);
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
inline void lock_buffer(buffer_head *bh)
{
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}
inline void wait_on_buffer(buffer_head *bh)
{
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}
int bh_uptodate_or_lock(buffer_head *bh);
int bh_submit_read(buffer_head *bh);

int submit_bh(int rw, buffer_head *bh);
int _submit_bh(int rw, buffer_head *bh, unsigned long bio_flags);
void ll_rw_block(int rw, int nr, buffer_head *bhs[]);
void write_dirty_buffer(buffer_head *bh, int rw);
int __sync_dirty_buffer(buffer_head *bh, int rw);
int sync_dirty_buffer(buffer_head *bh);
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);
void mark_buffer_async_write(buffer_head *bh);
void buffer_io_error(buffer_head *bh, const char *suffix);

void mark_buffer_dirty(buffer_head *bh);
void mark_buffer_dirty_inode(buffer_head *bh, inode_cache *inode);
int __set_page_dirty_buffers(page *pg);
void buffer_check_dirty_writeback(page *pg, bool *dirty, bool *writeback);
int try_to_free_buffers(page *pg);
void unmap_underlying_metadata(bdev_cache *bdev, u32 block);
void touch_buffer(buffer_head *bh);

void invalidate_bh_lrus();
int sync_mapping_buffers(address_space *mapping);
void invalidate_inode_buffers(inode_cache *inode);
bool inode_has_associated_buffers(inode_cache *inode);
int inode_detach_clean_buffers(inode_cache *inode);

// Trims a bio at the end of its device (zeroing the cut part of a read).
struct bio;
void bio_trim_at_device_end(int rw, bio *b);

// ---- Block-based page I/O (fs/buffer_page_io.cpp) ------------------------------------

buffer_head *page_buffers_ensure(page *pg, inode_cache *inode, unsigned long b_state);
int block_read_full_page(page *pg, block_map_fn map);
int __block_write_begin(page *pg, loff_t pos, unsigned int len, block_map_fn map);
int block_write_begin(address_space *mapping, loff_t pos, unsigned int len, unsigned int flags, page **pagep,
		      block_map_fn map);
int block_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		    page *pg, void *fsdata);
int generic_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		      page *pg, void *fsdata);
int block_commit_write(page *pg, unsigned int from, unsigned int to);
void page_zero_new_buffers(page *pg, unsigned int from, unsigned int to);
int block_write_full_page(page *pg, block_map_fn map, writeback_request *wbc);
int block_write_page_buffers(page *pg, block_map_fn map, writeback_request *wbc);
void end_buffer_async_write(buffer_head *bh, int uptodate);
int __block_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf, block_map_fn map);
int block_page_mkwrite(vm_area_struct *vma, vm_fault_request *vmf, block_map_fn map);
int block_truncate_page(address_space *mapping, loff_t from, block_map_fn map);
void block_invalidatepage(page *pg, unsigned int offset, unsigned int length);
int block_is_partially_uptodate(page *pg, unsigned long from, unsigned long count);
u32 generic_block_bmap(address_space *mapping, u32 block, block_map_fn map);
int generic_cont_expand_simple(inode_cache *inode, loff_t size);
int cont_write_begin(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		     page **pagep, void **fsdata, block_map_fn map, loff_t *bytes);
int nobh_write_begin(address_space *mapping, loff_t pos, unsigned int len, unsigned int flags, page **pagep,
		     void **fsdata, block_map_fn map);
int nobh_write_end(filp *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		   page *pg, void *fsdata);
int nobh_truncate_page(address_space *mapping, loff_t from, block_map_fn map);
int nobh_writepage(page *pg, block_map_fn map, writeback_request *wbc);

// ---- Multi-page I/O (fs/mpage.cpp) ---------------------------------------------------

int mpage_readpages(address_space *mapping, list_link *pages, unsigned int nr_pages, block_map_fn map);
int mpage_readpage(page *pg, block_map_fn map);
int mpage_writepages(address_space *mapping, writeback_request *wbc, block_map_fn map);
int mpage_writepage(page *pg, block_map_fn map, writeback_request *wbc);

// Boot step: the "buffer_head" cache and the limit.
void buffer_head_cache_init();

}  // namespace quarn

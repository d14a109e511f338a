// The buffer cache: buffer heads and their limit, the rings of buffers on
// page-cache pages, the per-CPU lookup cache of recent blocks, growing a
// device's page cache to hold a block, reading and writing single
// buffers, dirtying, the metadata buffers associated with an inode, and
// freeing a page's buffers. The blocks themselves live in the pages of
// the device inode (block_dev.cpp).
#include "buffer_head.h"

#include "bio.h"
#include "syscalls.h"
#include "blkdev_queue.h"
#include "block_dev.h"
#include "capability.h"
#include "cacheflush.h"
#include "diagnostics.h"
#include "exit.h"
#include "irqflags.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "ratelimit.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "vmscan.h"
#include "wait.h"
#include "writeback.h"

namespace quarn {

// Tells whether more buffer heads exist than buffer_head_limit. It is a hint that can lag behind
// the true count, and alloc_buffer_head does not refuse by it.
bool bh_over_limit;
unsigned long buffer_head_limit;

namespace {

kmem_cache *bh_cachep;

// The recently used buffers, most recent first; each entry holds a use
// count. Only file systems and block-device files look blocks up, always
// in process context and never preempted, so the array needs no lock.
// Empty entries hold bh_lru_empty, which no lookup matches (its size is
// 0), so that the walks need no test for an empty entry; they are always
// at the end of the array.
constexpr int BH_LRU_SIZE = 16;
buffer_head bh_lru_empty;
buffer_head *bh_lru[BH_LRU_SIZE] = {&bh_lru_empty, &bh_lru_empty, &bh_lru_empty, &bh_lru_empty,
				    &bh_lru_empty, &bh_lru_empty, &bh_lru_empty, &bh_lru_empty,
				    &bh_lru_empty, &bh_lru_empty, &bh_lru_empty, &bh_lru_empty,
				    &bh_lru_empty, &bh_lru_empty, &bh_lru_empty, &bh_lru_empty};

// Buffer heads allocated, and the count of allocations and frees since
// the limit was last checked.
struct {
	int nr;
	int ratelimit;
} bh_accounting;

// Records of one 4096-byte page: the share of the limit per page.
constexpr unsigned long BH_PER_PAGE = 78;

// At most 10 messages in 5 seconds, shared by all devices.
DEFINE_RATELIMIT_STATE(buffer_io_ratelimit, 5 * HZ, 10);

// Called for each allocation and free. 4096 calls only count; the next one compares with the limit
// and starts over.
void bh_limit_recompute()
{
	if (bh_accounting.ratelimit < 4096) {
		bh_accounting.ratelimit++;
		return;
	}
	bh_accounting.ratelimit = 0;
	bh_over_limit = static_cast<unsigned long>(bh_accounting.nr) > buffer_head_limit;
}

// Starts writeback and reclaims a little so that buffer heads can be had again.
void bh_free_more_memory()
{
	// Yields so that the woken writeback can run before this task reclaims for itself. GFP_NOFS
	// keeps the reclaim from calling back into a file system whose locks the caller may hold.
	writeback_wake_all_bdis(1024, WBR_FREE_MORE_MEMORY);
	yield();
	zonelist *list = node_zonelist(0, GFP_NOFS);
	zone_ref *ref = zonelist_skip_to_eligible_zone(list->refs, gfp_zone(GFP_NOFS), nullptr);
	if (ref->z)
		reclaim_direct_for_allocation(list, 0, GFP_NOFS, nullptr);
}

// In use, dirty or locked: any of these keeps a page's buffers from being freed. Both state bits
// come from one load, so they belong to the same moment.
bool buffer_busy(const buffer_head *bh)
{
	return atomic_read(&bh->b_use_count) ||
	       (__atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) & ((1ul << BUF_DIRTY) | (1ul << BUF_LOCKED)));
}

// Needs an associated buffer. A write error is handed to the mapping as AS_EIO before the link to
// it is cleared, so that it can still be reported after the buffer is gone.
void bh_assoc_unlink(buffer_head *bh)
{
	list_del_init(&bh->b_assoc_link);
	if (buffer_test(bh, BUF_WRITE_IO_ERROR))
		mapping_flag_set(bh->b_assoc_mapping, AS_EIO);
	bh->b_assoc_mapping = nullptr;
}

// Reverses attach_page_buffers, including the page reference taken there. The caller must have
// kept the ring's head, as the page no longer leads to it.
void clear_page_buffers(page *pg)
{
	page_clear_flag_atomic(pg, PG_private);
	set_page_private(pg, 0);
	put_page(pg);
}

// ---- The lookup cache -------------------------------------------------------------

buffer_head *lookup_bh_lru(bdev_cache *bdev, u32 block, unsigned int size)
{
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		buffer_head *bh = bh_lru[i];
		if (bh->b_blocknr == block && bh->b_block_device == bdev && bh->b_size == size) {
			// A hit at entry 3 moves entries 0 to 2 down to 1 to 3 and goes to entry 0. The caller
			// gets a count of its own; the cache keeps the one it has.
			for (; i; i--)
				bh_lru[i] = bh_lru[i - 1];
			bh_lru[0] = bh;
			get_bh(bh);
			return bh;
		}
	}
	return nullptr;
}

// The buffer goes to entry 0 with a count of the cache's; the entries
// before its old place move down one, and when it was not in the cache
// the last one falls out. One pass over the array.
void bh_lru_install(buffer_head *bh)
{
	if (bh_lru[0] == bh)
		return;
	// Taken before the old entry's count is dropped, so that a buffer moving to the front is
	// counted throughout.
	get_bh(bh);
	buffer_head *carried = bh;
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		buffer_head *old = bh_lru[i];
		bh_lru[i] = carried;
		if (old == bh) {
			// Its old entry's count goes; nothing falls out.
			__brelse(bh);
			return;
		}
		carried = old;
	}
	if (carried != &bh_lru_empty)
		__brelse(carried);
}

// The buffer of the block in the device's page cache, bypassing the LRU.
buffer_head *__find_get_block_slow(bdev_cache *bdev, u32 block)
{
	inode_cache *bd_inode = bdev->bd_device_inode;
	// With blocks of 1024 bytes and pages of 4096, the shift is 2 and block 13 lies in page 3.
	unsigned long index = block >> (PAGE_SHIFT - bd_inode->blkbits);
	page *pg = pagecache_get_page(bd_inode->mapping, index, PAGE_FIND_ACCESSED, 0);
	if (!pg)
		return nullptr;
	buffer_head *ret = nullptr;
	if (page_has_buffers(pg)) {
		buffer_head *head = page_buffers(pg), *bh = head;
		bool all_mapped = true;
		do {
			if (!buffer_mapped(bh)) {
				all_mapped = false;
			} else if (bh->b_blocknr == block) {
				ret = bh;
				get_bh(bh);
				break;
			}
			bh = bh->b_next_in_page;
		} while (bh != head);
		// Every block of the page is mapped, yet not this one: the page's
		// buffers were built for another block size or numbering.
		if (!ret && all_mapped) {
			char name[DISK_NAME_LEN];
			printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
			       static_cast<unsigned long long>(block), static_cast<unsigned long long>(head->b_blocknr));
			printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, static_cast<size_t>(head->b_size));
			printk("device %s blocksize: %d\n", bdevname(bdev, name), 1 << bd_inode->blkbits);
		}
	}
	// The page reference can go: the count on the buffer found makes it busy, which stops
	// try_to_free_buffers from freeing the ring.
	put_page(pg);
	return ret;
}

// ---- Growing the device's page cache --------------------------------------------------

// Fills in the unmapped buffers of a device page from its first block; the
// first block beyond the device.
u32 bh_device_page_init(page *pg, bdev_cache *bdev, u32 block, unsigned int size)
{
	buffer_head *head = page_buffers(pg), *bh = head;
	bool uptodate = page_uptodate(pg);
	loff_t bytes = bdev->bd_device_inode->size;
	// A device of size 0 sets no limit, and all blocks get mapped. Otherwise only whole blocks
	// count: 10240 bytes in blocks of 4096 give 2, so blocks 0 and 1 exist and the rest of the
	// bytes is out of reach.
	u32 end_block = ~0u;
	if (bytes) {
		unsigned int bits = 8;
		do {
			bits++;
		} while ((1u << bits) < size);
		end_block = static_cast<u32>(bytes >> bits);
	}
	do {
		// Mapped buffers are left alone, as they may be in use. On a page set up earlier, this
		// fills in just the blocks that were beyond the end then, for a device that has grown
		// since.
		if (!buffer_mapped(bh)) {
			init_buffer(bh, nullptr, nullptr);
			bh->b_block_device = bdev;
			bh->b_blocknr = block;
			if (uptodate)
				buffer_set(bh, BUF_UPTODATE);
			if (block < end_block)
				buffer_set(bh, BUF_MAPPED);
		}
		block++;
		bh = bh->b_next_in_page;
	} while (bh != head);
	return end_block;
}

// 1 when the page holding the block has buffers of the size, 0 when
// memory was short, -ENXIO for a block beyond the device.
int grow_buffers(bdev_cache *bdev, u32 block, unsigned int size, gfp_t gfp)
{
	// For blocks of 1024 bytes in a 4096-byte page sizebits becomes 2: block 13 gives page 3,
	// whose first block is 12.
	unsigned int sizebits = 0;
	while ((size << sizebits) < PAGE_SIZE)
		sizebits++;
	unsigned long index = block >> sizebits;
	u32 first = static_cast<u32>(index << sizebits);
	inode_cache *inode = bdev->bd_device_inode;
	// Without __GFP_FS, reclaim cannot enter a file system again while the caller may hold its
	// locks.
	gfp_t mask = (mapping_gfp_mask(inode->mapping) & ~__GFP_FS) | GFP_NEVER_FAIL | gfp;
	page *pg = find_or_create_page(inode->mapping, index, mask);
	if (!pg)
		return 0;
	int ret = 0;
	u32 end_block;
	if (page_has_buffers(pg)) {
		if (page_buffers(pg)->b_size == size) {
			end_block = bh_device_page_init(pg, bdev, first, size);
			ret = block < end_block ? 1 : -ENXIO;
			goto out;
		}
		// Buffers of another size must go before new ones are attached. If one is busy the result
		// is 0, and the caller frees memory and tries again.
		if (!try_to_free_buffers(pg))
			goto out;
	}
	{
		buffer_head *head = alloc_page_buffers(pg, size, false);
		if (!head)
			goto out;
		buffer_head *tail = head;
		while (tail->b_next_in_page)
			tail = tail->b_next_in_page;
		// alloc_page_buffers returns a list ending in null. It is closed to a ring before it is
		// attached, because walks over a page's buffers run until they meet the head again.
		tail->b_next_in_page = head;
		attach_page_buffers(pg, head);
		end_block = bh_device_page_init(pg, bdev, first, size);
		ret = block < end_block ? 1 : -ENXIO;
	}
out:
	unlock_page(pg);
	put_page(pg);
	return ret;
}

buffer_head *__getblk_slow(bdev_cache *bdev, u32 block, unsigned int size, gfp_t gfp)
{
	unsigned int lbs = bdev_logical_block_size(bdev);
	if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
		printk(KERN_ERR "logical block size: %d\n", lbs);
		dump_stack();
		return nullptr;
	}
	// grow_buffers only prepares the page; the next lookup finds the buffer and takes the count.
	// Should the page be reclaimed in between, the loop goes round again. It ends with a buffer or
	// with a block beyond the device, not for want of memory.
	for (;;) {
		if (buffer_head *bh = __find_get_block(bdev, block, size))
			return bh;
		int ret = grow_buffers(bdev, block, size, gfp);
		if (ret < 0)
			return nullptr;
		if (ret == 0)
			bh_free_more_memory();
	}
}

buffer_head *__bread_slow(buffer_head *bh)
{
	lock_buffer(bh);
	// Tested again under the lock, as another task may have read the block while this one waited
	// for it.
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	// This count belongs to the read and is dropped by end_buffer_read_sync. The caller's own is
	// returned with the buffer, or dropped when the read fails and the result is null.
	get_bh(bh);
	bh->b_io_done = end_buffer_read_sync;
	submit_bh(BH_READ, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return nullptr;
}

void bh_bio_done(bio *b, int error)
{
	auto *bh = static_cast<buffer_head *>(b->bio_private);
	if (error == -EOPNOTSUPP)
		bio_set_flag(b, BIO_NOT_SUPPORTED);
	// Passed on to the buffer so that buffer_io_error keeps silent about it.
	if (bio_flagged(b, BIO_SILENT))
		buffer_set(bh, BUF_QUIET);
	bh->b_io_done(bh, bio_flagged(b, BIO_OK));
	bio_put(b);
}

// The buffer lock's sleep: as I/O wait, uninterruptibly.
int bh_wait_io(bit_wait_key *key) { return bit_wait_io(key); }

}  // namespace

// ---- Buffer heads --------------------------------------------------------------------

buffer_head *alloc_buffer_head(gfp_t gfp)
{
	auto *bh = static_cast<buffer_head *>(kmem_cache_alloc(bh_cachep, gfp | __GFP_ZERO));
	if (!bh)
		return nullptr;
	INIT_LIST_HEAD(&bh->b_assoc_link);
	bh_accounting.nr++;
	bh_limit_recompute();
	return bh;
}

// The buffer must already be off any inode's list and out of its page's ring; neither is undone
// here.
void free_buffer_head(buffer_head *bh)
{
	kmem_cache_free(bh_cachep, bh);
	bh_accounting.nr--;
	bh_limit_recompute();
}

void buffer_head_cache_init()
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
				      nullptr);
	// Allows buffer heads a tenth of the free pages: 100000 pages give 10000 for records, a limit
	// of 780000.
	buffer_head_limit = (nr_free_buffer_pages() * 10 / 100) * BH_PER_PAGE;
}

void set_bh_page(buffer_head *bh, page *pg, unsigned long offset)
{
	bh->b_host_page = pg;
	bh->b_data_addr = static_cast<char *>(page_address(pg)) + offset;
}

void init_buffer(buffer_head *bh, bh_end_io_t handler, void *priv)
{
	bh->b_io_done = handler;
	bh->b_io_private = priv;
}

// Works from the end of the page to its start, so that the list comes out in rising order: for
// 1024 bytes the offsets are 3072, 2048, 1024 and 0. The offset is signed, and going below 0 marks
// success. A failed allocation frees the partial list; with retry set it then starts again and
// does not return null.
buffer_head *alloc_page_buffers(page *pg, unsigned long size, bool retry)
{
	for (;;) {
		buffer_head *head = nullptr;
		long offset = static_cast<long>(PAGE_SIZE);
		while ((offset -= static_cast<long>(size)) >= 0) {
			buffer_head *bh = alloc_buffer_head(GFP_NOFS);
			if (!bh)
				break;
			bh->b_next_in_page = head;
			bh->b_blocknr = ~0u;
			bh->b_size = static_cast<u32>(size);
			set_bh_page(bh, pg, static_cast<unsigned long>(offset));
			head = bh;
		}
		if (offset < 0)
			return head;
		while (head) {
			buffer_head *bh = head;
			head = head->b_next_in_page;
			free_buffer_head(bh);
		}
		if (!retry)
			return nullptr;
		bh_free_more_memory();
	}
}

void attach_page_buffers(page *pg, buffer_head *head)
{
	get_page(pg);
	page_set_flag_atomic(pg, PG_private);
	set_page_private(pg, reinterpret_cast<unsigned long>(head));
}

void create_empty_buffers(page *pg, unsigned long blocksize, unsigned long b_state)
{
	buffer_head *head = alloc_page_buffers(pg, blocksize, true), *bh = head, *tail = head;
	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->b_next_in_page;
	} while (bh);
	tail->b_next_in_page = head;
	// The page's state is copied to its new buffers; otherwise a dirty page would have only clean
	// buffers and its data might not be written.
	bool dirty = page_dirty(pg), uptodate = page_uptodate(pg);
	if (dirty || uptodate) {
		bh = head;
		do {
			if (dirty)
				buffer_set(bh, BUF_DIRTY);
			if (uptodate)
				buffer_set(bh, BUF_UPTODATE);
			bh = bh->b_next_in_page;
		} while (bh != head);
	}
	// Attached last, so that nobody finds an unfinished ring through the page.
	attach_page_buffers(pg, head);
}

// ---- Lookup ----------------------------------------------------------------------

buffer_head *__find_get_block(bdev_cache *bdev, u32 block, unsigned int size)
{
	buffer_head *bh = lookup_bh_lru(bdev, block, size);
	if (bh) {
		touch_buffer(bh);
		return bh;
	}
	// The slow lookup returns a counted buffer, and installing it adds a separate count for the
	// cache.
	bh = __find_get_block_slow(bdev, block);
	if (bh)
		bh_lru_install(bh);
	return bh;
}

buffer_head *__getblk_gfp(bdev_cache *bdev, u32 block, unsigned int size, gfp_t gfp)
{
	buffer_head *bh = __find_get_block(bdev, block, size);
	if (!bh)
		bh = __getblk_slow(bdev, block, size, gfp);
	return bh;
}

buffer_head *__bread_gfp(bdev_cache *bdev, u32 block, unsigned int size, gfp_t gfp)
{
	buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
	if (bh && !buffer_uptodate(bh))
		bh = __bread_slow(bh);
	return bh;
}

// Starts the read and does not wait for it or report errors. The caller's count goes at once,
// since the read holds its own.
void __breadahead(bdev_cache *bdev, u32 block, unsigned int size)
{
	buffer_head *bh = __getblk_gfp(bdev, block, size, GFP_MOVABLE);
	if (bh) {
		ll_rw_block(BH_READAHEAD, 1, &bh);
		brelse(bh);
	}
}

void __brelse(buffer_head *bh)
{
	// A count already at 0 is left there rather than made negative.
	if (atomic_read(&bh->b_use_count))
		put_bh(bh);
}

// For a block whose contents no longer matter: the pending write is cancelled and the tie to an
// inode cut. Uses up the caller's count, as __brelse does.
void __bforget(buffer_head *bh)
{
	buffer_clear(bh, BUF_DIRTY);
	if (bh->b_assoc_mapping)
		bh_assoc_unlink(bh);
	__brelse(bh);
}

void touch_buffer(buffer_head *bh) { mark_page_accessed(bh->b_host_page); }

void invalidate_bh_lrus()
{
	for (buffer_head *&bh : bh_lru) {
		if (bh != &bh_lru_empty)
			__brelse(bh);
		bh = &bh_lru_empty;
	}
}

// ---- Locking ---------------------------------------------------------------------

void __lock_buffer(buffer_head *bh)
{
	// Waking does not hand the lock over. Another task may take it first, so the bit is tried
	// again after each sleep.
	while (buffer_test_and_set(bh, BUF_LOCKED))
		out_of_line_wait_on_bit(&bh->b_state, BUF_LOCKED, bh_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head *bh)
{
	// Cleared before the wake-up, so that a woken task finds the lock free.
	buffer_clear(bh, BUF_LOCKED);
	wake_up_bit(&bh->b_state, BUF_LOCKED);
}

void __wait_on_buffer(buffer_head *bh) { out_of_line_wait_on_bit(&bh->b_state, BUF_LOCKED, bh_wait_io, TASK_UNINTERRUPTIBLE); }

// Returns 1, unlocked, when the data are valid, and 0 with the lock held when they must be read.
// The second case is what bh_submit_read expects.
int bh_uptodate_or_lock(buffer_head *bh)
{
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		if (!buffer_uptodate(bh))
			return 0;
		unlock_buffer(bh);
	}
	return 1;
}

// The buffer must be locked on entry. The lock is released here when there is nothing to read, and
// otherwise by end_buffer_read_sync.
int bh_submit_read(buffer_head *bh)
{
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_io_done = end_buffer_read_sync;
	submit_bh(BH_READ, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

// ---- Submission ------------------------------------------------------------------

void bio_trim_at_device_end(int rw, bio *b)
{
	sector_t maxsector = static_cast<sector_t>(b->bio_bdev->bd_device_inode->size >> SECTOR_SHIFT);
	// No size, or a start beyond the end: the block layer fails the I/O.
	if (!maxsector || b->bio_sector >= maxsector)
		return;
	// On a device of 10 sectors, a buffer of 4096 bytes at sector 8 has 2 sectors left, so 3072
	// bytes are cut off. For a read the cut part is zeroed, since no device data will fill it.
	maxsector -= b->bio_sector;
	if ((b->bio_size >> SECTOR_SHIFT) <= maxsector)
		return;
	unsigned int truncated = b->bio_size - (maxsector << SECTOR_SHIFT);
	b->bio_size -= truncated;
	bvec_entry *last = &b->bio_vecs[b->bio_vec_count - 1];
	last->vec_len -= truncated;
	if (!(rw & RQ_WRITE)) {
		page_zero(last->vec_page, last->vec_offset + last->vec_len, truncated);
		__flush_dcache_page(last->vec_page);
	}
}

int _submit_bh(int rw, buffer_head *bh, unsigned long bio_flags)
{
	// Only a rewrite clears an earlier write error.
	if (buffer_test_and_set(bh, BUF_REQUESTED) && (rw & RQ_WRITE))
		buffer_clear(bh, BUF_WRITE_IO_ERROR);
	bio *b = bio_alloc_bioset(GFP_NOIO, 1, fs_bio_set);
	// Block numbers count in the buffer's own size: block 5 of 4096 bytes starts at sector 40.
	b->bio_sector = bh->b_blocknr * (bh->b_size >> SECTOR_SHIFT);
	b->bio_bdev = bh->b_block_device;
	b->bio_vecs[0] = {bh->b_host_page, bh->b_size, static_cast<u32>(bh_offset(bh))};
	b->bio_vec_count = 1;
	b->bio_size = bh->b_size;
	b->bio_end_io = bh_bio_done;
	b->bio_private = bh;
	b->bio_state |= static_cast<u32>(bio_flags);
	bio_trim_at_device_end(rw, b);
	if (buffer_test(bh, BUF_META))
		rw |= static_cast<int>(RQ_METADATA);
	if (buffer_test(bh, BUF_PRIO))
		rw |= static_cast<int>(RQ_PRIORITY);
	// Without this extra reference the bio could be freed by its completion before the flag below
	// is read.
	bio_get(b);
	submit_bio(rw, b);
	int ret = bio_flagged(b, BIO_NOT_SUPPORTED) ? -EOPNOTSUPP : 0;
	bio_put(b);
	return ret;
}

int submit_bh(int rw, buffer_head *bh) { return _submit_bh(rw, bh, 0); }

void ll_rw_block(int rw, int nr, buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		buffer_head *bh = bhs[i];
		// Locked buffers are skipped, not waited for. Data that must reach the disk need
		// write_dirty_buffer or __sync_dirty_buffer instead.
		if (!trylock_buffer(bh))
			continue;
		if (rw == BH_WRITE) {
			// Cleared before the write starts, so that a change made meanwhile marks the buffer
			// dirty again and is not lost.
			if (buffer_test_and_clear(bh, BUF_DIRTY)) {
				bh->b_io_done = end_buffer_write_sync;
				get_bh(bh);
				submit_bh(BH_WRITE, bh);
				continue;
			}
		} else if (!buffer_uptodate(bh)) {
			bh->b_io_done = end_buffer_read_sync;
			get_bh(bh);
			submit_bh(rw, bh);
			continue;
		}
		unlock_buffer(bh);
	}
}

void write_dirty_buffer(buffer_head *bh, int rw)
{
	// Waits for I/O already running on the buffer, so that contents changed since it began are
	// written as well. The new write itself is not waited for.
	lock_buffer(bh);
	if (!buffer_test_and_clear(bh, BUF_DIRTY)) {
		unlock_buffer(bh);
		return;
	}
	bh->b_io_done = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(rw, bh);
}

// Returns 0 for a clean buffer. A failed write is seen from the missing up-to-date bit, which
// end_buffer_write_sync clears, and gives -EIO.
int __sync_dirty_buffer(buffer_head *bh, int rw)
{
	int ret = 0;
	lock_buffer(bh);
	if (buffer_test_and_clear(bh, BUF_DIRTY)) {
		get_bh(bh);
		bh->b_io_done = end_buffer_write_sync;
		ret = submit_bh(rw, bh);
		wait_on_buffer(bh);
		if (!ret && !buffer_uptodate(bh))
			ret = -EIO;
	} else {
		unlock_buffer(bh);
	}
	return ret;
}

int sync_dirty_buffer(buffer_head *bh) { return __sync_dirty_buffer(bh, BH_WRITE_SYNC); }

void end_buffer_read_sync(buffer_head *bh, int uptodate)
{
	if (uptodate)
		buffer_set(bh, BUF_UPTODATE);
	else
		buffer_clear(bh, BUF_UPTODATE);
	// Unlocked before the count is dropped: once the count is gone the buffer may be freed.
	unlock_buffer(bh);
	put_bh(bh);
}

void end_buffer_write_sync(buffer_head *bh, int uptodate)
{
	if (uptodate) {
		buffer_set(bh, BUF_UPTODATE);
	} else {
		buffer_io_error(bh, ", lost sync page write");
		// Stays set until the buffer is submitted for writing again. If it is detached or freed
		// before that, bh_assoc_unlink and try_to_free_buffers turn it into AS_EIO.
		buffer_set(bh, BUF_WRITE_IO_ERROR);
		buffer_clear(bh, BUF_UPTODATE);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

void mark_buffer_async_write(buffer_head *bh)
{
	bh->b_io_done = end_buffer_async_write;
	buffer_set(bh, BUF_ASYNC_WRITE);
}

void buffer_io_error(buffer_head *bh, const char *suffix)
{
	// The quiet bit is tested first, so that silenced errors do not use up the message allowance.
	if (buffer_test(bh, BUF_QUIET) || !__ratelimit(&buffer_io_ratelimit))
		return;
	char name[DISK_NAME_LEN];
	printk(KERN_ERR "Buffer I/O error on dev %s, logical block %llu%s\n", bdevname(bh->b_block_device, name),
	       static_cast<unsigned long long>(bh->b_blocknr), suffix);
}

// ---- Dirtying --------------------------------------------------------------------

void mark_buffer_dirty(buffer_head *bh)
{
	// Tested twice: a buffer already dirty costs no atomic operation.
	if (buffer_dirty(bh)) {
		// Orders the caller's change of the data before the second look. If the bit is still set
		// then, whoever clears it later to write the buffer sees the new data.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh))
			return;
	}
	if (!buffer_test_and_set(bh, BUF_DIRTY))
		__set_page_dirty_nobuffers(bh->b_host_page);
}

int __set_page_dirty_buffers(page *pg)
{
	// A page no longer in any mapping has no accounting to update; only its flag is set.
	if (!page_cache_mapping_of(pg))
		return !page_test_and_set_flag(pg, PG_dirty);
	if (page_has_buffers(pg)) {
		// The buffers are marked before the page, so that writeback finding the page dirty also
		// finds buffers to write.
		buffer_head *head = page_buffers(pg), *bh = head;
		do {
			buffer_set(bh, BUF_DIRTY);
			bh = bh->b_next_in_page;
		} while (bh != head);
	}
	return __set_page_dirty_nobuffers(pg);
}

void mark_buffer_dirty_inode(buffer_head *bh, inode_cache *inode)
{
	address_space *mapping = &inode->data;
	mark_buffer_dirty(bh);
	// Remembers the mapping the buffer lives in. sync_mapping_buffers takes null here to mean that
	// nothing was ever associated.
	if (!mapping->private_data)
		mapping->private_data = bh->b_host_page->mapping;
	// A buffer has one association at a time, and the first stays; marking it again for another
	// inode does not move it.
	if (!bh->b_assoc_mapping) {
		list_move_tail(&bh->b_assoc_link, &mapping->private_list);
		bh->b_assoc_mapping = mapping;
	}
}

void unmap_underlying_metadata(bdev_cache *bdev, u32 block)
{
	buffer_head *old = __find_get_block_slow(bdev, block);
	if (old) {
		// An old cached copy of the block must not be written over its new contents. Clearing the
		// bit stops future writes, and the wait lets one already running finish.
		buffer_clear(old, BUF_DIRTY);
		wait_on_buffer(old);
		buffer_clear(old, BUF_REQUESTED);
		__brelse(old);
	}
}

void buffer_check_dirty_writeback(page *pg, bool *dirty, bool *writeback)
{
	*dirty = false;
	*writeback = false;
	if (!page_has_buffers(pg))
		return;
	if (page_writeback(pg))
		*writeback = true;
	buffer_head *head = page_buffers(pg), *bh = head;
	do {
		// A locked buffer counts as under writeback, since I/O holds the buffer lock until it
		// completes.
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->b_next_in_page;
	} while (bh != head);
}

// ---- Associated buffers ------------------------------------------------------------

void invalidate_inode_buffers(inode_cache *inode)
{
	// Only cuts the ties to the inode. The buffers stay cached, and dirty ones stay dirty.
	list_link *list = &inode->data.private_list;
	while (!list_empty(list))
		bh_assoc_unlink(container_of(list->next, &buffer_head::b_assoc_link));
}

bool inode_has_associated_buffers(inode_cache *inode) { return !list_empty(&inode->data.private_list); }

int inode_detach_clean_buffers(inode_cache *inode)
{
	list_link *list = &inode->data.private_list;
	while (!list_empty(list)) {
		buffer_head *bh = container_of(list->next, &buffer_head::b_assoc_link);
		// Stops at the first dirty buffer and returns 0; the clean ones before it are already
		// detached.
		if (buffer_dirty(bh))
			return 0;
		bh_assoc_unlink(bh);
	}
	return 1;
}

int sync_mapping_buffers(address_space *mapping)
{
	list_link *list = &mapping->private_list;
	if (!mapping->private_data || list_empty(list))
		return 0;
	int err = 0, err2 = 0;
	LIST_HEAD(tmp);
	task_plug plug;
	blk_start_plug(&plug);
	while (!list_empty(list)) {
		buffer_head *bh = container_of(list->next, &buffer_head::b_assoc_link);
		// bh_assoc_unlink clears the mapping, so it is saved and put back while the buffer waits
		// on tmp. Write errors then reach the right mapping at the second unlink.
		address_space *owner = bh->b_assoc_mapping;
		bh_assoc_unlink(bh);
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_assoc_link, &tmp);
			bh->b_assoc_mapping = owner;
			// A buffer that is locked but clean is already being written. It is only waited for in
			// the second loop.
			if (buffer_dirty(bh)) {
				get_bh(bh);
				write_dirty_buffer(bh, BH_WRITE_SYNC);
				brelse(bh);
			}
		}
	}
	// Lets the gathered requests go to the device before the waiting begins.
	blk_finish_plug(&plug);
	while (!list_empty(&tmp)) {
		buffer_head *bh = container_of(tmp.prev, &buffer_head::b_assoc_link);
		get_bh(bh);
		address_space *owner = bh->b_assoc_mapping;
		bh_assoc_unlink(bh);
		// Dirtied again while it was written: it stays associated.
		if (buffer_dirty(bh)) {
			list_add(&bh->b_assoc_link, &owner->private_list);
			bh->b_assoc_mapping = owner;
		}
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
	}
repeat:
	// Waits for buffers that went onto the list while the loops above slept. Each wait may let the
	// list change, so the walk starts over after it.
	for (list_link *p = list->prev; p != list; p = p->prev) {
		buffer_head *bh = container_of(p, &buffer_head::b_assoc_link);
		if (buffer_locked(bh)) {
			get_bh(bh);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err2 = -EIO;
			brelse(bh);
			goto repeat;
		}
	}
	return err ? err : err2;
}

// ---- Freeing ---------------------------------------------------------------------

int try_to_free_buffers(page *pg)
{
	// Expects a page that has buffers, and returns 1 only when all of them were freed. The first
	// loop merely tests, so a single busy buffer leaves the page as it was, except that write
	// errors are already passed to the mapping.
	if (page_writeback(pg))
		return 0;
	address_space *mapping = pg->mapping;
	buffer_head *head = page_buffers(pg), *bh = head;
	do {
		if (buffer_test(bh, BUF_WRITE_IO_ERROR) && mapping)
			mapping_flag_set(mapping, AS_EIO);
		if (buffer_busy(bh))
			return 0;
		bh = bh->b_next_in_page;
	} while (bh != head);
	do {
		if (bh->b_assoc_mapping)
			bh_assoc_unlink(bh);
		bh = bh->b_next_in_page;
	} while (bh != head);
	clear_page_buffers(pg);
	// The page's data are in no buffer now: its dirty mark counts no more.
	if (mapping && page_test_and_clear_flag(pg, PG_dirty))
		account_page_cleaned(pg, mapping);
	bh = head;
	do {
		// Read before the buffer is freed. The loop ends on the head's address, which is compared
		// but not followed.
		buffer_head *next = bh->b_next_in_page;
		free_buffer_head(bh);
		bh = next;
	} while (bh != head);
	return 1;
}

// ---- bdflush --------------------------------------------------------------------

long syscall_bdflush(int func, long)
{
	static int msg_count;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Five warnings in all, counted across processes. Callers without the privilege were turned
	// away above and do not use them up.
	if (msg_count < 5) {
		msg_count++;
		printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", get_current()->comm);
		printk(KERN_INFO "Fix your initscripts?\n");
	}
	// Function 1 ends the calling process. Any other value does nothing and returns 0.
	if (func == 1)
		do_exit(0);
	return 0;
}

}  // namespace quarn

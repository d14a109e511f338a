// Host stand-ins for the buffer cache's neighbours (see fake_bufcache_env.h).
#include "../fs/host_first.h"

#include "fake_bufcache_env.h"
#include "fakes.h"

#include <cstdlib>
#include <map>

#include "bio.h"
#include "blkdev_queue.h"
#include "block_dev.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "slab.h"
#include "task.h"
#include "vmscan.h"
#include "wait.h"
#include "writeback.h"

namespace quarn {

namespace {

// A page record and its data: the data is page aligned and the record
// sits just before it, so that either gives the other.
constexpr size_t PAGE_RECORD_SPACE = PAGE_SIZE;

task_struct test_task;
thread_stack_block stack_block;
// The key is mapping first, then index, so a walk over the map meets the pages of one mapping
// together and in index order; write_cache_pages depends on that.
std::map<std::pair<address_space *, unsigned long>, page *> page_cache;
// A bio does not name its device here, so submit_bio takes this one. make_device sets it, which
// means one device can be in use at a time.
fake_bufcache::test_device *the_device;

// Allocates two pages: the record takes the last sizeof(page) bytes of the first, and the data
// fills the second. The memory is cleared because aligned_alloc leaves it undefined, and the count
// starts at 1 for the creator.
page *host_page_alloc()
{
	auto *mem = static_cast<char *>(aligned_alloc(PAGE_SIZE, PAGE_RECORD_SPACE + PAGE_SIZE));
	memset(mem, 0, PAGE_RECORD_SPACE + PAGE_SIZE);
	auto *pg = reinterpret_cast<page *>(mem + PAGE_RECORD_SPACE - sizeof(page));
	pg->_count = 1;
	return pg;
}

}  // namespace

task_struct *get_current() { return &test_task; }
thread_stack_info *current_thread_info() { return &stack_block.info; }
// One record past pg is the first byte of the data.
void *page_address(const page *pg) { return const_cast<char *>(reinterpret_cast<const char *>(pg + 1)); }
// The reverse of page_address: an address anywhere in the data page is rounded down to its start,
// and the record lies just before it. It holds just for memory from host_page_alloc.
page *virt_to_page(const void *addr)
{
	uintptr_t base = reinterpret_cast<uintptr_t>(addr) & ~(PAGE_SIZE - 1);
	return reinterpret_cast<page *>(base) - 1;
}
bool __get_page_tail(page *) { return false; }
// Lowers the count and nothing more; a page whose count reaches 0 stays allocated.
void put_page(page *pg) { __atomic_sub_fetch(&pg->_count, 1, __ATOMIC_RELAXED); }
void mark_page_accessed(page *) {}
void page_zero(page *pg, size_t offset, size_t len) { memset(static_cast<char *>(page_address(pg)) + offset, 0, len); }
volatile unsigned long jiffies = 1000;
void __flush_dcache_page(page *) {}
void __lock_page(page *pg) { pg->flags |= 1u << PG_locked; }
void unlock_page(page *pg) { page_clear_flag_atomic(pg, PG_locked); }
void end_page_writeback(page *pg) { page_clear_flag_atomic(pg, PG_writeback); }
int __test_set_page_writeback(page *pg, bool) { return page_test_and_set_flag(pg, PG_writeback); }
// Ends the I/O of a whole page: a read sets the up-to-date or the error mark before it unlocks the
// page, so whoever gets the lock next finds the result in place. A write ends the writeback state.
void page_endio(page *pg, int is_write, int error)
{
	if (!is_write) {
		if (!error)
			page_mark_uptodate(pg);
		else
			page_set_flag_atomic(pg, PG_error);
		unlock_page(pg);
	} else {
		end_page_writeback(pg);
	}
}
address_space *page_cache_mapping_of(const page *pg) { return pg->mapping; }
// Returns nonzero just when the page was clean before, so a second call on a dirty page gives 0.
int __set_page_dirty_nobuffers(page *pg) { return !page_test_and_set_flag(pg, PG_dirty); }
int set_page_dirty(page *pg) { return __set_page_dirty_buffers(pg); }
void account_page_cleaned(page *, address_space *) {}
// Counts the page as skipped and sets its dirty mark again without touching its buffers, so a
// later pass finds it.
int redirty_page_for_writepage(writeback_request *wbc, page *pg)
{
	wbc->pages_skipped++;
	return __set_page_dirty_nobuffers(pg);
}
void wait_for_stable_page(page *) {}
// An error of 0 changes nothing. -ENOSPC has a flag of its own, and every other error is recorded
// as AS_EIO.
void mapping_set_error(address_space *mapping, int error)
{
	if (error)
		mapping_flag_set(mapping, error == -ENOSPC ? AS_ENOSPC : AS_EIO);
}

// Finds a page, or makes one if PAGE_FIND_CREATE is given, and returns null otherwise. The caller
// gets a reference on top of the cache's, so a new page comes back with a count of 2, and locked
// if PAGE_FIND_LOCK is given.
page *pagecache_get_page(address_space *mapping, unsigned long index, int flags, gfp_t)
{
	auto it = page_cache.find({mapping, index});
	page *pg = it == page_cache.end() ? nullptr : it->second;
	if (!pg && (flags & PAGE_FIND_CREATE)) {
		pg = host_page_alloc();
		pg->mapping = mapping;
		pg->index = static_cast<u32>(index);
		page_cache[{mapping, index}] = pg;
		mapping->nrpages++;
	}
	if (!pg)
		return nullptr;
	get_page(pg);
	if (flags & PAGE_FIND_LOCK)
		lock_page(pg);
	return pg;
}
int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t)
{
	// Tested before anything is written, so a refused page keeps its mapping, index and count.
	if (page_cache.count({mapping, index}))
		return -EEXIST;
	pg->mapping = mapping;
	pg->index = static_cast<u32>(index);
	lock_page(pg);
	// This reference belongs to the cache; the caller keeps the one it already had.
	get_page(pg);
	page_cache[{mapping, index}] = pg;
	mapping->nrpages++;
	return 0;
}
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned int)
{
	return pagecache_get_page(mapping, index, PAGE_FIND_LOCK | PAGE_FIND_CREATE, 0);
}
// The result 1 means that the page can go, which holds at once for a page without buffers;
// otherwise the buffers decide.
int try_to_release_page(page *pg, gfp_t) { return page_has_buffers(pg) ? try_to_free_buffers(pg) : 1; }
void page_invalidate_via_aops(page *pg, unsigned int offset, unsigned int length)
{
	block_invalidatepage(pg, offset, length);
}
void pagecache_isize_extended(inode_cache *, loff_t, loff_t) {}
void __mark_inode_dirty(inode_cache *inode, int flags) { inode->state |= static_cast<unsigned long>(flags); }
int pagecache_write_begin(filp *, address_space *, loff_t, unsigned int, unsigned int, page **, void **)
{
	return -EINVAL;
}
int pagecache_write_end(filp *, address_space *, loff_t, unsigned int, unsigned int, page *, void *) { return -EINVAL; }
void balance_dirty_pages_ratelimited(address_space *) {}
int inode_newsize_ok(const inode_cache *, loff_t) { return 0; }
int file_update_time(filp *) { return 0; }
int __sb_start_write(super_block *, int, bool) { return 1; }
void __sb_end_write(super_block *, int) {}
int generic_writepages(address_space *, writeback_request *) { return 0; }
// Every dirty page of the mapping in index order.
int write_cache_pages(address_space *mapping, writeback_request *wbc, writepage_fn writepage, void *data)
{
	// Pages of other mappings and clean pages are passed over. The first error from writepage ends
	// the walk, and the dirty pages after it stay dirty.
	for (auto &entry : page_cache) {
		if (entry.first.first != mapping || !page_dirty(entry.second))
			continue;
		page *pg = entry.second;
		lock_page(pg);
		// Cleared before the call, so that a dirty mark set by writepage itself, as in
		// redirty_page_for_writepage, survives. writepage gets the page locked.
		page_clear_flag_atomic(pg, PG_dirty);
		int ret = writepage(pg, wbc, data);
		if (ret)
			return ret;
	}
	return 0;
}

// ---- Waiting, with every bio complete at once: a bit is clear when waited for ----------

int out_of_line_wait_on_bit(void *, int, wait_bit_action_f, unsigned int) { return 0; }
void wake_up_bit(void *, int) {}
int bit_wait_io(bit_wait_key *) { return 0; }
void yield() {}
unsigned long nr_free_buffer_pages() { return 1000; }
void writeback_wake_all_bdis(long, int) {}
zone_ref *zonelist_skip_to_eligible_zone(zone_ref *cursor, int, const unsigned long *) { return cursor; }
unsigned long reclaim_direct_for_allocation(zonelist *, unsigned int, gfp_t, const unsigned long *) { return 0; }
pgdat contig_page_data;
void dump_stack() {}
bool capable(int) { return true; }
[[noreturn]] void do_exit(long) { abort(); }
void blk_start_plug(task_plug *) {}
void blk_finish_plug(task_plug *) {}
const char *bdevname(bdev_cache *, char *buf)
{
	// The caller's buffer needs room for 8 bytes. This is the name that appears in the expected
	// I/O error messages.
	strcpy(buf, "testdev");
	return buf;
}
blkdev_queue *bdev_get_queue(bdev_cache *bdev) { return bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr; }
// Direct page transfers are refused here and in the write below, so data moves through submit_bio,
// where the tests can see it.
int bdev_read_page(bdev_cache *, sector_t, page *) { return -EOPNOTSUPP; }
int bdev_write_page(bdev_cache *, sector_t, page *, writeback_request *) { return -EOPNOTSUPP; }

// ---- Bios over the test disk --------------------------------------------------------

bioset *fs_bio_set;

// The vectors lie directly behind the bio in one allocation, so a single free releases both.
// calloc sets the size and the vector count to 0; the one reference is the caller's.
bio *bio_alloc_bioset(gfp_t, unsigned int nr_vecs, bioset *)
{
	auto *b = static_cast<bio *>(calloc(1, sizeof(bio) + nr_vecs * sizeof(bvec_entry)));
	b->bio_vecs = b->bio_inline_vecs;
	b->bio_vec_capacity = static_cast<u16>(nr_vecs);
	b->bio_state = 1u << BIO_OK;
	atomic_set(&b->bio_refs, 1);
	return b;
}
void bio_put(bio *b)
{
	if (atomic_dec_and_test(&b->bio_refs))
		free(b);
}
unsigned int bio_get_nr_vecs(bdev_cache *) { return 128; }
// Returns 0 when the vectors are used up, which tells the caller to submit this bio and start
// another; otherwise the whole length is taken.
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset)
{
	if (b->bio_vec_count == b->bio_vec_capacity)
		return 0;
	b->bio_vecs[b->bio_vec_count++] = {pg, len, offset};
	b->bio_size += len;
	return static_cast<int>(len);
}
// Does the whole transfer before it returns, so there is never a bio in flight and the waiting
// functions above have nothing to wait for.
void submit_bio(int rw, bio *b)
{
	fake_bufcache::test_device *d = the_device;
	// Recorded for failing bios too, and before the end handler runs, because that handler may
	// release b.
	d->bios.push_back({b->bio_sector, b->bio_size, b->bio_vec_count, static_cast<u32>(rw)});
	u8 *disk = d->data.data() + static_cast<size_t>(b->bio_sector) * 512;
	// With an error set the length is 0, so neither the disk nor the memory changes.
	u32 left = d->error ? 0 : b->bio_size;
	// bio_size limits the copy, not the sum of the vectors: two vectors of 1024 with a size of
	// 1536 copy 1024 and then 512 bytes.
	for (unsigned int i = 0; i < b->bio_vec_count && left; i++) {
		bvec_entry &v = b->bio_vecs[i];
		u32 len = v.vec_len < left ? v.vec_len : left;
		char *mem = static_cast<char *>(page_address(v.vec_page)) + v.vec_offset;
		if (rw & RQ_WRITE)
			memcpy(disk, mem, len);
		else
			memcpy(mem, disk, len);
		disk += len;
		left -= len;
	}
	b->bio_op = static_cast<u32>(rw);
	// As bio_endio: a failed bio is no longer OK.
	if (d->error)
		bio_clear_flag(b, BIO_OK);
	// Must stay the last use of b, since the handler may drop the final reference.
	b->bio_end_io(b, d->error);
}

}  // namespace quarn

namespace fake_bufcache {

using namespace quarn;

test_device *make_device(sector_t sectors)
{
	// The cache for buffer heads is set up once for the process, while each test makes its own
	// device.
	static bool booted;
	if (!booted) {
		buffer_head_cache_init();
		booted = true;
	}
	auto *d = new test_device{};
	// The disk starts as zeros: 64 sectors give 32768 bytes.
	d->data.assign(static_cast<size_t>(sectors) * 512, 0);
	d->queue = new blkdev_queue{};
	d->queue->limits.logical_block_size = 512;
	d->disk.queue = d->queue;
	set_capacity(&d->disk, sectors);
	bdev_cache *bdev = &d->bdev;
	bdev->bd_gendisk = &d->disk;
	// The inode is part of bdev, and so are its mapping and disk part of the same test_device, so
	// they live exactly as long as it does.
	bdev->bd_device_inode = &bdev->bd_inode;
	bdev->bd_inode.size = static_cast<loff_t>(sectors) * 512;
	// 1 << 10 = 1024 bytes, the block size that most of the buffer tests ask for; it must agree
	// with that size for blocks to be found in the page cache.
	bdev->bd_inode.blkbits = 10;
	bdev->bd_inode.mapping = &bdev->bd_inode.data;
	// The mapping needs the way back to its inode, where the size and blkbits are kept.
	bdev->bd_inode.data.host = &bdev->bd_inode;
	INIT_LIST_HEAD(&bdev->bd_inode.data.private_list);
	bdev->bd_whole = bdev;
	bdev->bd_partition = &d->disk.part0;
	the_device = d;
	return d;
}

void destroy_device(test_device *d)
{
	// Comes first, because the lookup cache holds counts on buffers that point to this device, and
	// those entries must not outlive it.
	invalidate_bh_lrus();
	the_device = nullptr;
	// The queue is a separate allocation; the disk is a member of d and goes with it.
	delete d->queue;
	delete d;
}

// An inode with an empty mapping of its own and no device behind it. It belongs to the caller, who
// hands it back to destroy_file.
inode_cache *make_file(loff_t size, unsigned int blkbits)
{
	auto *inode = new inode_cache{};
	inode->size = size;
	inode->blkbits = blkbits;
	inode->mapping = &inode->data;
	inode->data.host = inode;
	INIT_LIST_HEAD(&inode->data.private_list);
	return inode;
}

void destroy_file(inode_cache *inode) { delete inode; }

// The page comes back locked and with a reference for the caller, and is created if the cache
// lacks it.
page *cached_page(address_space *mapping, unsigned long index)
{
	return pagecache_get_page(mapping, index, PAGE_FIND_LOCK | PAGE_FIND_CREATE, 0);
}

// This page is in no mapping and not in the cache, and its one reference is the caller's, which
// suits code that adds pages itself.
page *new_page(unsigned long index)
{
	page *pg = host_page_alloc();
	pg->index = static_cast<u32>(index);
	return pg;
}

// Takes neither a reference nor the lock and creates nothing, so a test can look at the cache
// without changing it.
page *lookup(address_space *mapping, unsigned long index)
{
	auto it = page_cache.find({mapping, index});
	return it == page_cache.end() ? nullptr : it->second;
}

void reset()
{
	// The keys hold addresses of mappings. A new device may be given the address of a deleted one,
	// and would then find the old pages.
	page_cache.clear();
	fakes::clear_kernel_log();
}

}  // namespace fake_bufcache

// Self-test kernel of the page cache, the generic file read and write
// paths, readahead, dirty and writeback state, truncation, the dirty
// sysctls and tmpfs, after the real start routine, over pcfs (pcfs.h).
//
// Linked with --wrap for cpu_idle_loop: runs where the boot task would
// start idling.
#include "backing_dev.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "iov_iter.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "sched.h"
#include "pcfs.h"
#include "standins.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"
#include "test_tasks.h"
#include "uaccess.h"
#include "vfs.h"
#include "writeback.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

using namespace quarn;
using namespace quarn::selftest;

user_ptr<char> ubuf(void *p) { return user_ptr<char>(reinterpret_cast<uintptr_t>(p)); }
user_ptr<const char> ucbuf(const void *p) { return user_ptr<const char>(reinterpret_cast<uintptr_t>(p)); }

bool cached(address_space *mapping, unsigned long index)
{
	page *pg = find_get_page(mapping, index);
	if (!pg)
		return false;
	put_page(pg);
	return true;
}

bool page_flag_of(address_space *mapping, unsigned long index, page_flag_bit bit)
{
	page *pg = find_get_page(mapping, index);
	if (!pg)
		return false;
	bool set = page_flag_test(pg, bit);
	put_page(pg);
	return set;
}

u8 page_buf[2 * PAGE_SIZE];

// ---- Reading and readahead ----------------------------------------------------------------

void readahead_tests()
{
	filp *f = pcfs_open(64 * PAGE_SIZE);
	address_space *m = f->mapping;
	CHECK_EQ(32u, f->ra.ra_pages, "window pages come from the device");

	// A first read of one page at 0 with a 32-page window: 4 pages, the
	// mark on the second.
	pcfs.reads = 0;
	loff_t pos = 0;
	CHECK_EQ(static_cast<ssize_t>(PAGE_SIZE), vfs_read(f, ubuf(page_buf), PAGE_SIZE, &pos), "read of page 0");
	check(matches_pattern(page_buf, 0, PAGE_SIZE), "page 0 reads the file's data", 1, 0);
	CHECK_EQ(4, pcfs.reads, "first read reads a window of 4 pages");
	check(cached(m, 3) && !cached(m, 4), "window ends at page 3", 1, 0);
	check(page_flag_of(m, 1, PG_reclaim) && !page_flag_of(m, 0, PG_reclaim), "the mark is on page 1", 1, 0);

	// Reaching the mark starts a window of 8 at page 4, marked on its first.
	CHECK_EQ(static_cast<ssize_t>(PAGE_SIZE), vfs_read(f, ubuf(page_buf), PAGE_SIZE, &pos), "read of page 1");
	CHECK_EQ(12, pcfs.reads, "the mark started 8 more pages");
	check(cached(m, 11) && !cached(m, 12), "second window ends at page 11", 1, 0);
	check(page_flag_of(m, 4, PG_reclaim), "the second window's mark is on page 4", 1, 0);
	check(!page_flag_of(m, 1, PG_reclaim), "reaching the mark clears it", 1, 0);
	pcfs_close(f);

	// A random read far from anything cached reads just that page.
	f = pcfs_open(64 * PAGE_SIZE);
	pcfs.reads = 0;
	pos = 40 * PAGE_SIZE;
	vfs_read(f, ubuf(page_buf), 100, &pos);
	// Page 40 at a file start position the stream cannot have reached:
	// the context has no history, so this is a small random read.
	CHECK_EQ(1, pcfs.reads, "a random read of one page reads one page");
	CHECK_EQ(0u, f->ra.size, "a random read leaves the window alone");
	pcfs_close(f);

	// Window pages 0: nothing beyond the page asked for.
	pcfs_bdi.ra_pages = 0;
	f = pcfs_open(64 * PAGE_SIZE);
	pcfs_bdi.ra_pages = VM_MAX_READAHEAD_PAGES;
	pcfs.reads = 0;
	pos = 0;
	vfs_read(f, ubuf(page_buf), 2 * PAGE_SIZE, &pos);
	CHECK_EQ(2, pcfs.reads, "without readahead only the pages read are read");
	pcfs_close(f);

	// Reads at and across the end of the file.
	f = pcfs_open(PAGE_SIZE + 100);
	pos = PAGE_SIZE + 100;
	CHECK_EQ(0L, static_cast<long>(vfs_read(f, ubuf(page_buf), 10, &pos)), "a read at the end of the file gives 0");
	pos = PAGE_SIZE;
	CHECK_EQ(100L, static_cast<long>(vfs_read(f, ubuf(page_buf), 2 * PAGE_SIZE, &pos)),
		 "a read across the end stops at the size");
	check(matches_pattern(page_buf, PAGE_SIZE, 100), "the last bytes are the file's", 1, 0);
	pcfs_close(f);

	// A page that stays not uptodate: -EIO, and the window shrinks to a quarter.
	f = pcfs_open(8 * PAGE_SIZE);
	pcfs.fail_reads = 100;
	pos = 5 * PAGE_SIZE;
	CHECK_EQ(static_cast<long>(-EIO), static_cast<long>(vfs_read(f, ubuf(page_buf), 10, &pos)),
		 "a failed page read gives -EIO");
	CHECK_EQ(8u, f->ra.ra_pages, "a read error cuts the window to a quarter");
	pcfs.fail_reads = 0;
	pcfs_close(f);

	// The readahead call: counts of 0 read nothing on a page boundary, one
	// page elsewhere; a write-only descriptor is refused.
	f = pcfs_open(16 * PAGE_SIZE);
	int fd = get_unused_fd_flags(0);
	fd_install(static_cast<unsigned int>(fd), get_file(f));
	pcfs.reads = 0;
	CHECK_EQ(0L, syscall_readahead(fd, 0, 2 * PAGE_SIZE, 0, 0), "readahead of 0 bytes");
	CHECK_EQ(0, pcfs.reads, "readahead of 0 bytes at a page boundary reads nothing");
	syscall_readahead(fd, 0, 2 * PAGE_SIZE + 1, 0, 0);
	CHECK_EQ(1, pcfs.reads, "readahead of 0 bytes inside a page reads that page");
	syscall_readahead(fd, 0, 0, 0, 8 * PAGE_SIZE);
	check(cached(f->mapping, 7) && !cached(f->mapping, 8), "readahead reads the range asked", 1, 0);
	f->mode &= ~FMODE_READ;
	CHECK_EQ(static_cast<long>(-EBADF), syscall_readahead(fd, 0, 0, 0, 100), "readahead on a file not open for reading");
	f->mode |= FMODE_READ;
	sys_close(static_cast<unsigned int>(fd));
	CHECK_EQ(static_cast<long>(-EBADF), syscall_readahead(fd, 0, 0, 0, 100), "readahead on a closed descriptor");
	pcfs_close(f);
}

// ---- The cache itself --------------------------------------------------------------------------

void cache_tests()
{
	filp *f = pcfs_open(16 * PAGE_SIZE);
	address_space *m = f->mapping;
	long file_pages = global_page_state(NR_FILE_PAGES);

	page *pg = pagecache_get_page(m, 3, PAGE_FIND_LOCK | PAGE_FIND_CREATE, mapping_gfp_mask(m));
	check(pg && page_locked(pg) && pg->index == 3 && pg->mapping == m, "create gives a locked page at its index", 1, 0);
	CHECK_EQ(1ul, m->nrpages, "the mapping counts one page");
	CHECK_EQ(file_pages + 1, global_page_state(NR_FILE_PAGES), "nr_file_pages counts the page");
	CHECK_EQ(static_cast<page *>(nullptr), pagecache_get_page(m, 3, PAGE_FIND_LOCK | PAGE_FIND_NOWAIT, 0),
		 "lock without waiting on a locked page gives nothing");
	page *other = alloc_page(GFP_KERNEL);
	CHECK_EQ(-EEXIST, add_to_page_cache_lru(other, m, 3, GFP_KERNEL), "inserting where a page is gives -EEXIST");
	put_page(other);
	unlock_page(pg);
	page *again = find_lock_page(m, 3);
	CHECK_EQ(pg, again, "the page that won is found");
	unlock_page(again);
	put_page(again);

	// A second task sleeps on the page lock until the holder lets go.
	lock_page(pg);
	static page *contended;
	static int took_lock;
	contended = pg;
	took_lock = 0;
	task_struct *waiter = spawn(
		[](void *) {
			lock_page(contended);
			took_lock = 1;
			unlock_page(contended);
			return 0;
		},
		nullptr, "locker");
	settle();
	check(sleeping(waiter) && !took_lock, "a locked page puts the second locker to sleep", 1, took_lock);
	unlock_page(pg);
	settle();
	CHECK_EQ(1, took_lock, "unlock wakes it and it takes the lock");
	check(!page_locked(pg), "and lets go", 1, 0);

	// Holes and runs.
	page *p4 = pagecache_get_page(m, 4, PAGE_FIND_CREATE, mapping_gfp_mask(m));
	unlock_page(p4);
	page *p6 = pagecache_get_page(m, 6, PAGE_FIND_CREATE, mapping_gfp_mask(m));
	unlock_page(p6);
	CHECK_EQ(5ul, page_cache_next_hole(m, 3, 10), "the next hole after pages 3 and 4");
	CHECK_EQ(2ul, page_cache_prev_hole(m, 4, 10), "the hole before pages 3 and 4");
	page *run[8];
	unsigned int n = find_get_pages_contig(m, 3, 8, run);
	CHECK_EQ(2u, n, "the run from 3 stops at the hole");
	for (unsigned int i = 0; i < n; i++)
		put_page(run[i]);
	n = page_cache_gather_pages(m, 0, 8, run);
	CHECK_EQ(3u, n, "gathering finds every page");
	check(n == 3 && run[0]->index == 3 && run[2]->index == 6, "gathered in index order", 1, 0);
	for (unsigned int i = 0; i < n; i++)
		put_page(run[i]);

	// The index wraps past the largest one.
	page *last = pagecache_get_page(m, ~0ul, PAGE_FIND_CREATE, mapping_gfp_mask(m));
	unlock_page(last);
	CHECK_EQ(0ul, page_cache_next_hole(m, ~0ul, 4), "the next hole after the last index wraps to 0");
	lock_page(last);
	delete_from_page_cache(last);
	unlock_page(last);
	put_page(last);

	// read_cache_page fills through the mapping's readpage.
	pcfs.reads = 0;
	page *rp = read_cache_page_gfp(m, 9, GFP_KERNEL);
	check(!IS_ERR(rp) && page_uptodate(rp) && !page_locked(rp), "read_cache_page gives an uptodate page", 1, 0);
	check(!IS_ERR(rp) && matches_pattern(static_cast<u8 *>(page_address(rp)), 9 * PAGE_SIZE, PAGE_SIZE),
	      "with the file's data", 1, 0);
	if (!IS_ERR(rp))
		put_page(rp);
	pcfs.fail_reads = 1;
	rp = read_cache_page_gfp(m, 10, GFP_KERNEL);
	CHECK_EQ(static_cast<long>(-EIO), IS_ERR(rp) ? PTR_ERR(rp) : 0L, "a filler that fails gives -EIO");

	put_page(pg);
	put_page(p4);
	put_page(p6);
	truncate_inode_pages(m, 0);
	CHECK_EQ(0ul, m->nrpages, "truncation empties the mapping");
	CHECK_EQ(file_pages, global_page_state(NR_FILE_PAGES), "nr_file_pages is back");
	pcfs_close(f);
}

// ---- Writing and writeback -------------------------------------------------------------------

void write_tests()
{
	filp *f = pcfs_open(0);
	address_space *m = f->mapping;
	long dirty = global_page_state(NR_FILE_DIRTY);
	long written = global_page_state(NR_WRITTEN);
	s64 reclaimable = pcfs_bdi.stat[BDI_RECLAIMABLE];
	static const char text[] = "0123456789";

	loff_t pos = 5000;
	CHECK_EQ(10L, static_cast<long>(vfs_write(f, ucbuf(text), 10, &pos)), "write of 10 bytes");
	CHECK_EQ(5010LL, f->inode->size, "the file grows to the end of the write");
	check(mapping_tagged(m, PAGECACHE_TAG_DIRTY), "the page is tagged dirty", 1, 0);
	CHECK_EQ(dirty + 1, global_page_state(NR_FILE_DIRTY), "nr_dirty counts it");
	CHECK_EQ(reclaimable + 1, pcfs_bdi.stat[BDI_RECLAIMABLE], "the device counts it");
	check(f->inode->state & ISTATE_DIRTY_PAGES, "the inode is marked dirty", 1, 0);

	pcfs.writes = 0;
	CHECK_EQ(0, filemap_write_and_wait(m), "writeback of the file");
	CHECK_EQ(1, pcfs.writes, "one page written");
	CHECK_EQ(dirty, global_page_state(NR_FILE_DIRTY), "nr_dirty is back");
	CHECK_EQ(written + 1, global_page_state(NR_WRITTEN), "nr_written counts the page");
	check(!mapping_tagged(m, PAGECACHE_TAG_DIRTY) && !mapping_tagged(m, PAGECACHE_TAG_WRITEBACK),
	      "no tags left", 1, 0);
	check(!memcmp(pcfs.disk + PAGE_SIZE + 904, text, 10), "the data reached the disk", 1, 0);

	// A write error is reported once, to the first waiter.
	pos = 100;
	vfs_write(f, ucbuf(text), 10, &pos);
	pcfs.write_error = -EIO;
	CHECK_EQ(-EIO, filemap_write_and_wait(m), "a failed write-back is reported");
	pcfs.write_error = 0;
	CHECK_EQ(0, filemap_fdatawait(m), "and only once");
	pos = 100;
	vfs_write(f, ucbuf(text), 10, &pos);
	pcfs.write_error = -ENOSPC;
	CHECK_EQ(-ENOSPC, filemap_fdatawrite(m) ?: filemap_fdatawait(m), "a no-space error stays -ENOSPC");
	pcfs.write_error = 0;

	// A file of size 0 leaves the recorded bits for later.
	filp *empty = pcfs_open(0);
	mapping_set_error(empty->mapping, -EIO);
	CHECK_EQ(0, filemap_fdatawait(empty->mapping), "waiting on an empty file gives 0");
	check(mapping_flag_test(empty->mapping, AS_EIO), "and leaves the error recorded", 1, 0);
	CHECK_EQ(-EIO, mapping_take_recorded_error(empty->mapping), "the recorded error");
	pcfs_close(empty);

	// Mode none stops after the pages asked; a cyclic walk resumes.
	for (int i = 0; i < 4; i++) {
		pos = static_cast<loff_t>(i) * PAGE_SIZE;
		vfs_write(f, ucbuf(text), 10, &pos);
	}
	writeback_request wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 2;
	wbc.flags = WBC_RANGE_CYCLIC;
	pcfs.writes = 0;
	m->writeback_index = 0;
	mapping_write_dirty_pages(m, &wbc);
	CHECK_EQ(2, pcfs.writes, "mode none writes the pages asked");
	CHECK_EQ(1ul, m->writeback_index, "a cyclic walk records where it stopped");
	wbc.nr_to_write = 100;
	mapping_write_dirty_pages(m, &wbc);
	CHECK_EQ(4, pcfs.writes, "the next cyclic walk writes the rest");

	// Writes with the append flag start at the size.
	f->flags |= O_APPEND;
	pos = 0;
	loff_t size = f->inode->size;
	vfs_write(f, ucbuf(text), 10, &pos);
	CHECK_EQ(size + 10, f->inode->size, "an append write goes to the end");
	f->flags &= ~O_APPEND;

	// A write of nothing changes nothing.
	f->inode->mtime = {0, 0};
	pos = 0;
	CHECK_EQ(0L, static_cast<long>(vfs_write(f, ucbuf(text), 0, &pos)), "a write of 0 bytes");
	CHECK_EQ(0, f->inode->mtime.tv_sec, "touches no times");

	// The file-size limit: at the limit SIGXFSZ and -EFBIG; across it the
	// write is shortened.
	task_struct *task = get_current();
	signal_cache *saved = task->signal;
	static signal_cache limits;
	for (auto &r : limits.rlim)
		r = {RLIM_INFINITY, RLIM_INFINITY};
	limits.rlim[RLIMIT_FSIZE].rlim_cur = 20000;
	task->signal = &limits;
	int before = signals_sent[SIGXFSZ];
	pos = 20000;
	CHECK_EQ(static_cast<long>(-EFBIG), static_cast<long>(vfs_write(f, ucbuf(text), 10, &pos)),
		 "a write at the file-size limit");
	CHECK_EQ(before + 1, signals_sent[SIGXFSZ], "sends SIGXFSZ");
	pos = 19996;
	CHECK_EQ(4L, static_cast<long>(vfs_write(f, ucbuf(text), 10, &pos)), "a write across the limit is shortened");
	CHECK_EQ(before + 1, signals_sent[SIGXFSZ], "without a signal");
	task->signal = saved;

	// Without the large-file flag a file stops at 2 GiB - 1.
	f->flags &= ~O_LARGEFILE;
	pos = 0x7FFFFFFF;
	CHECK_EQ(static_cast<long>(-EFBIG), static_cast<long>(vfs_write(f, ucbuf(text), 10, &pos)),
		 "a non-large-file write at 2 GiB");
	f->flags |= O_LARGEFILE;

	// The data-sync flag flushes before returning.
	f->flags |= O_DSYNC;
	pcfs.writes = 0;
	pos = 300;
	vfs_write(f, ucbuf(text), 10, &pos);
	CHECK_EQ(1, pcfs.writes, "a data-sync write is written back at once");
	pcfs.write_error = -EIO;
	pos = 300;
	CHECK_EQ(static_cast<long>(-EIO), static_cast<long>(vfs_write(f, ucbuf(text), 10, &pos)),
		 "a flush error replaces the count");
	pcfs.write_error = 0;
	f->flags &= ~O_DSYNC;
	pcfs_close(f);
}

// ---- Truncation -----------------------------------------------------------------------

void truncate_tests()
{
	filp *f = pcfs_open(3 * PAGE_SIZE);
	address_space *m = f->mapping;
	loff_t pos = 0;
	vfs_read(f, ubuf(page_buf), 2 * PAGE_SIZE, &pos);
	vfs_read(f, ubuf(page_buf), PAGE_SIZE, &pos);
	check(cached(m, 0) && cached(m, 1) && cached(m, 2), "three pages cached", 1, 0);

	// Truncating into a page zeroes its tail and keeps it.
	truncate_setsize(f->inode, 5000);
	CHECK_EQ(5000LL, f->inode->size, "the new size");
	check(cached(m, 1) && !cached(m, 2), "pages past the size are gone", 1, 0);
	page *pg = find_get_page(m, 1);
	const u8 *data = static_cast<u8 *>(page_address(pg));
	bool zeroed = true;
	for (unsigned long i = 904; i < PAGE_SIZE; i++)
		zeroed &= data[i] == 0;
	check(zeroed && matches_pattern(data, PAGE_SIZE, 904), "the page keeps its head and loses its tail", 1, 0);
	put_page(pg);

	// A hole inside one page zeroes only that range and removes nothing.
	truncate_pagecache_range(f->inode, 10, 19);
	pg = find_get_page(m, 0);
	data = static_cast<u8 *>(page_address(pg));
	check(data[9] == pattern_byte(0, 9) && data[10] == 0 && data[19] == 0 && data[20] == pattern_byte(0, 20),
	      "a punched hole inside a page zeroes only [lstart, lend]", 1, 0);
	put_page(pg);
	check(cached(m, 0), "and keeps the page", 1, 0);

	// Dirty pages are not dropped by the clean-page invalidation.
	pos = 0;
	vfs_write(f, ucbuf("x"), 1, &pos);
	CHECK_EQ(1ul, invalidate_mapping_pages(m, 0, ~0ul), "only the clean page goes");
	check(cached(m, 0) && !cached(m, 1), "the dirty page stays", 1, 0);
	CHECK_EQ(-EBUSY, invalidate_inode_pages2(m), "strict invalidation of a dirty page without launder");
	check(cached(m, 0), "leaves the page", 1, 0);
	truncate_inode_pages_final(m);
	check(mapping_exiting(m) && m->nrpages == 0, "final truncation empties and marks the mapping", 1, 0);
	pcfs_close(f);
}

// ---- Backing devices ---------------------------------------------------------------------

void bdi_tests()
{
	driver_core_init();
	CHECK_EQ(0, bdi_class_init(), "the class bdi");
	static bdi dev;
	CHECK_EQ(0, bdi_setup_and_register(&dev, "a-name-longer-than-twenty-eight-characters"), "a registered device");
	check(dev.dev && !strcmp(dev_name(dev.dev), "a-name-longer-than-twenty-ei-0"),
	      "its name is cut to 28 characters and numbered", 1, 0);
	device *first = dev.dev;
	CHECK_EQ(0, bdi_register(&dev, nullptr, "again"), "registering it again");
	CHECK_EQ(first, dev.dev, "makes no second device");
	check(bdi_state_bit(&dev, BDI_REGISTERED), "it is marked registered", 1, 0);

	char buf[32];
	CHECK_EQ(2L, bdi_read_ahead_kb_store(&dev, "6\n", 2), "read_ahead_kb of 6");
	CHECK_EQ(1ul, dev.ra_pages, "is one page");
	bdi_read_ahead_kb_show(&dev, buf);
	check(!strcmp(buf, "4\n"), "and reads back as 4", 1, 0);
	CHECK_EQ(static_cast<long>(-EINVAL), bdi_read_ahead_kb_store(&dev, "x", 1), "read_ahead_kb refuses text");
	CHECK_EQ(1L, bdi_max_ratio_store(&dev, "5", 1), "max_ratio of 5");
	CHECK_EQ(static_cast<long>(-EINVAL), bdi_min_ratio_store(&dev, "6", 1), "min_ratio above max_ratio");
	CHECK_EQ(1L, bdi_min_ratio_store(&dev, "5", 1), "min_ratio of 5");
	CHECK_EQ(static_cast<long>(-EINVAL), bdi_max_ratio_store(&dev, "4", 1), "max_ratio below min_ratio");
	CHECK_EQ(static_cast<long>(-EINVAL), bdi_max_ratio_store(&dev, "101", 3), "max_ratio above 100");
	bdi_set_max_ratio(&dev, 100);
	CHECK_EQ(static_cast<long>(-EINVAL), bdi_min_ratio_store(&dev, "100", 3), "min ratios may not sum to 100");
	bdi_stable_pages_required_show(&dev, buf);
	check(!strcmp(buf, "0\n"), "stable_pages_required reads 0", 1, 0);

	// Congestion waits only sleep when something is congested.
	CHECK_EQ(5L, wait_iff_congested(&contig_page_data.zones[ZONE_NORMAL], 0, 5), "no congestion: no sleep");
	set_bdi_congested(&dev, 0);
	check(bdi_write_congested(&dev), "a congested device", 1, 0);
	clear_bdi_congested(&dev, 0);
	check(!bdi_write_congested(&dev), "and no longer", 1, 0);

	bdi_destroy(&dev);
	check(!dev.dev && !bdi_state_bit(&dev, BDI_REGISTERED), "destroying takes the device away", 1, 0);
	CHECK_EQ(0u, dev.min_ratio, "and returns its minimum ratio");
}

int run(void *)
{
	task_struct *t = get_current();
	if (!t->fs)
		t->fs = &init_fs;
	if (!t->files)
		t->files = &init_files;
	set_addr_limit(KERNEL_ADDR_LIMIT);
	bool started = pcfs_start();
	check(started, "pcfs mounted", 1, 0);
	if (!started)
		return 0;
	long file_pages = global_page_state(NR_FILE_PAGES);
	readahead_tests();
	cache_tests();
	write_tests();
	truncate_tests();
	bdi_tests();
	CHECK_EQ(file_pages, global_page_state(NR_FILE_PAGES), "the closed files' pages are freed");
	dirty_tests();
	tmpfs_tests();
	return 0;
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv() { run_after_boot(run, __real__ZN5quarn13cpu_idle_loopEv); }

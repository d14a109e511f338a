// Readahead: file pages read into the cache before they are asked for.
// Each open file keeps a small window record; sequential streams (also
// interleaved ones, and streams whose record was lost) grow the window
// geometrically up to the device's maximum, and a mark on one page of
// each window starts the next one while the current one is consumed.
// Readahead never fails its caller: pages that cannot be allocated end
// the window early, and read errors are left to the reader that waits.
#include "backing_dev.h"
#include "errno.h"
#include "file.h"
#include "pagemap.h"
#include "pagevec.h"
#include "vfs.h"

namespace quarn {

namespace {

// New window pages: cache-cold, given up under memory pressure, no report.
constexpr gfp_t READAHEAD_GFP_HINTS = GFP_COLD | GFP_NO_RETRY | GFP_NO_WARN;

unsigned long roundup_pow_of_two(unsigned long n)
{
	unsigned long r = 1;
	while (r < n)
		r <<= 1;
	return r;
}

}  // namespace

// The first window for a request of req pages.
unsigned long readahead_initial_size(unsigned long req, unsigned long max)
{
	unsigned long r = roundup_pow_of_two(req);
	if (r <= max / 32)
		r *= 4;
	else if (r <= max / 4)
		r *= 2;
	else
		r = max;
	return r;
}

// The window after one of cur pages.
unsigned long readahead_next_size(unsigned long cur, unsigned long max)
{
	unsigned long next = cur < max / 16 ? cur * 4 : cur * 2;
	return next < max ? next : max;
}

void file_ra_state_init(file_ra_state *ra, address_space *mapping)
{
	ra->ra_pages = static_cast<unsigned int>(inode_to_bdi(mapping->host)->ra_pages);
	ra->prev_pos = -1;
}

namespace {

// A page readahead allocated but could not put in the cache.
void readahead_release_unused_page(address_space *mapping, page *pg)
{
	if (page_has_private(pg)) {
		// A new page: its lock cannot be contended.
		if (!trylock_page(pg))
			__lock_page(pg);
		pg->mapping = mapping;
		page_invalidate_via_aops(pg, 0, PAGE_SIZE);
		pg->mapping = nullptr;
		unlock_page(pg);
	}
	put_page(pg);
}

void readahead_release_list(address_space *mapping, list_link *pages)
{
	while (!list_empty(pages)) {
		page *victim = container_of(pages->prev, &page::lru);
		list_del(&victim->lru);
		readahead_release_unused_page(mapping, victim);
	}
}

}  // namespace

int read_cache_pages(address_space *mapping, list_link *pages, page_filler_fn filler, void *data)
{
	while (!list_empty(pages)) {
		page *pg = container_of(pages->prev, &page::lru);
		list_del(&pg->lru);
		if (add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL)) {
			readahead_release_unused_page(mapping, pg);
			continue;
		}
		put_page(pg);
		int ret = filler(data, pg);
		if (ret) {
			readahead_release_list(mapping, pages);
			return ret;
		}
	}
	return 0;
}

unsigned int readahead_window_submit(address_space *mapping, filp *file, unsigned long first, unsigned long nr,
				     unsigned long async_size)
{
	inode_cache *inode = mapping->host;
	loff_t size = inode->size;
	if (size == 0)
		return 0;
	unsigned long last_index = static_cast<unsigned long>((size - 1) >> PAGE_SHIFT);

	LIST_HEAD(pages);
	unsigned int count = 0;
	for (unsigned long i = 0; i < nr; i++) {
		unsigned long index = first + i;
		if (index > last_index)
			break;
		page *cached = static_cast<page *>(radix_tree_lookup(&mapping->page_tree, index));
		if (cached && !radix_tree_exceptional_entry(cached))
			continue;
		page *pg = alloc_page(mapping_gfp_mask(mapping) | READAHEAD_GFP_HINTS);
		if (!pg)
			break;
		pg->index = static_cast<u32>(index);
		list_add(&pg->lru, &pages);
		if (i == nr - async_size)
			page_flag_set(pg, PG_reclaim);
		count++;
	}
	if (!count)
		return 0;

	const mapping_operations *ops = mapping->a_ops;
	if (ops->readpages) {
		ops->readpages(file, mapping, &pages, count);
		// Whatever the operation did not take goes back.
		put_pages_list(&pages);
	} else {
		// The list holds the pages newest first: insert in ascending index order.
		while (!list_empty(&pages)) {
			page *pg = container_of(pages.prev, &page::lru);
			list_del(&pg->lru);
			if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL))
				ops->readpage(file, pg);
			put_page(pg);
		}
	}
	return count;
}

int readahead_force(address_space *mapping, filp *file, unsigned long first, unsigned long nr)
{
	if (!mapping->a_ops || (!mapping->a_ops->readpage && !mapping->a_ops->readpages))
		return -EINVAL;
	nr = readahead_clamp_window(nr);
	while (nr) {
		unsigned long chunk = nr < READAHEAD_MAX_PAGES ? nr : READAHEAD_MAX_PAGES;
		readahead_window_submit(mapping, file, first, chunk, 0);
		first += chunk;
		nr -= chunk;
	}
	return 0;
}

namespace {

// The state's window, submitted; merged with the next one first when the
// mark would fall on the very page being read.
unsigned long readahead_submit_state(address_space *mapping, filp *file, file_ra_state *ra,
				     unsigned long offset, unsigned long max)
{
	if (offset == ra->start && ra->size == ra->async_size) {
		ra->async_size = static_cast<unsigned int>(readahead_next_size(ra->size, max));
		ra->size += ra->async_size;
	}
	return readahead_window_submit(mapping, file, ra->start, ra->size, ra->async_size);
}

unsigned long readahead_on_demand(address_space *mapping, file_ra_state *ra, filp *file, bool hit_readahead_mark,
				  unsigned long offset, unsigned long req)
{
	unsigned long max = readahead_clamp_window(ra->ra_pages);

	if (offset == 0)
		goto initial;

	// The reader reached the mark or the end of the current window: the
	// stream goes on.
	if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
		ra->start += ra->size;
		ra->size = static_cast<unsigned int>(readahead_next_size(ra->size, max));
		ra->async_size = ra->size;
		return readahead_submit_state(mapping, file, ra, offset, max);
	}

	// A mark with no matching state: interleaved streams, or the state was
	// lost. Find where the cached run ahead of us ends.
	if (hit_readahead_mark) {
		unsigned long start = page_cache_next_hole(mapping, offset + 1, max);
		if (!start || start - offset > max)
			return 0;
		ra->start = start;
		ra->size = static_cast<unsigned int>(start - offset + req);
		ra->size = static_cast<unsigned int>(readahead_next_size(ra->size, max));
		ra->async_size = ra->size;
		return readahead_submit_state(mapping, file, ra, offset, max);
	}

	if (req > max)
		goto initial;

	// The same or the next page as the last read: a sequential start.
	if (offset - static_cast<unsigned long>(ra->prev_pos >> PAGE_SHIFT) <= 1)
		goto initial;

	// Context readahead: the cached history just below the offset.
	{
		unsigned long history = offset - 1 - page_cache_prev_hole(mapping, offset - 1, max);
		if (history <= req)
			// A small random read: just what was asked, state untouched.
			return readahead_window_submit(mapping, file, offset, req, 0);
		// Everything from the start of the file is cached: a long stream.
		if (history >= offset)
			history *= 2;
		ra->start = static_cast<u32>(offset);
		unsigned long size = history + req;
		ra->size = static_cast<unsigned int>(size < max ? size : max);
		ra->async_size = 1;
		return readahead_submit_state(mapping, file, ra, offset, max);
	}

initial:
	ra->start = static_cast<u32>(offset);
	ra->size = static_cast<unsigned int>(readahead_initial_size(req, max));
	ra->async_size = ra->size > req ? static_cast<unsigned int>(ra->size - req) : ra->size;
	return readahead_submit_state(mapping, file, ra, offset, max);
}

}  // namespace

void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, filp *file, unsigned long index,
			       unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	if (file && (file->mode & FMODE_RANDOM)) {
		readahead_force(mapping, file, index, req_size);
		return;
	}
	readahead_on_demand(mapping, ra, file, false, index, req_size);
}

void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, filp *file, page *pg,
				unsigned long index, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	// Under writeback the bit asks reclaim to take the page soon.
	if (page_writeback(pg))
		return;
	page_clear_flag_atomic(pg, PG_reclaim);
	if (bdi_read_congested(inode_to_bdi(mapping->host)))
		return;
	readahead_on_demand(mapping, ra, file, true, index, req_size);
}

long syscall_readahead(int fd, long, u32 offset_low, u32 offset_high, size_t count)
{
	loff_t offset = static_cast<loff_t>((static_cast<u64>(offset_high) << 32) | offset_low);
	fd_handle h = __fdget(static_cast<unsigned int>(fd));
	filp *file = h.file();
	if (!file)
		return -EBADF;
	long ret = -EBADF;
	if (file->mode & FMODE_READ) {
		address_space *mapping = file->mapping;
		ret = -EINVAL;
		if (mapping && mapping->a_ops) {
			unsigned long first = static_cast<unsigned long>(offset >> PAGE_SHIFT);
			unsigned long last = static_cast<unsigned long>((offset + static_cast<loff_t>(count) - 1) >> PAGE_SHIFT);
			ret = readahead_force(mapping, file, first, last - first + 1);
		}
	}
	fdput(h);
	return ret;
}

}  // namespace quarn

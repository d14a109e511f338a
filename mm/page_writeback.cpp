// Dirty and writeback state of page-cache pages, and the walk that writes
// a mapping's dirty pages through its writepage operation. The flag bits,
// the tree tags and the zone, system, device and task counters change
// together; device counters and tags are changed with interrupts disabled
// because writeback completion runs in interrupt context.
#include "backing_dev.h"
#include "blkdev.h"
#include "errno.h"
#include "irqflags.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "rmap.h"
#include "sched.h"
#include "task.h"
#include "writeback.h"

namespace quarn {

namespace {

// Upper bound on the pages tagged in one stretch with interrupts disabled. A larger batch means
// fewer passes but a longer interrupt delay.
constexpr unsigned long WRITEBACK_TAG_BATCH = 4096;

bdi *mapping_bdi(address_space *mapping) { return inode_to_bdi(mapping->host); }

void tree_tag_set(address_space *mapping, unsigned long index, unsigned int tag)
{
	radix_tree_tag_set(&mapping->page_tree, index, tag);
}

void tree_tag_clear(address_space *mapping, unsigned long index, unsigned int tag)
{
	radix_tree_tag_clear(&mapping->page_tree, index, tag);
}

}  // namespace

// The processor's pages dirtied since the last throttle check (one processor).
int bdp_ratelimits;

// ---- Dirtying --------------------------------------------------------------------------

void account_page_dirtied(page *pg, address_space *mapping)
{
	// A device without dirty accounting is skipped here and on the cleaning paths alike. Both
	// sides must test the same capability, or the dirty counts would drift.
	bdi *dev = mapping_bdi(mapping);
	if (!bdi_cap_account_dirty(dev))
		return;
	zone *z = page_zone(pg);
	mod_zone_page_state(z, NR_FILE_DIRTY, 1);
	mod_zone_page_state(z, NR_DIRTIED, 1);
	dev->stat[BDI_RECLAIMABLE]++;
	dev->stat[BDI_DIRTIED]++;
	get_current()->nr_dirtied++;
	bdp_ratelimits++;
}

// Takes back only the two counts of pages dirty right now. NR_DIRTIED and BDI_DIRTIED count
// dirtying events and stay as they are.
void account_page_cleaned(page *pg, address_space *mapping)
{
	bdi *dev = mapping_bdi(mapping);
	if (!bdi_cap_account_dirty(dev))
		return;
	mod_zone_page_state(page_zone(pg), NR_FILE_DIRTY, -1);
	dev->stat[BDI_RECLAIMABLE]--;
}

// Takes back the event counts for a page that goes back to dirty without having been written, so
// the same data is not counted as dirtied twice.
void account_page_redirty(page *pg)
{
	address_space *mapping = pg->mapping;
	if (!mapping)
		return;
	bdi *dev = mapping_bdi(mapping);
	if (!bdi_cap_account_dirty(dev))
		return;
	get_current()->nr_dirtied--;
	mod_zone_page_state(page_zone(pg), NR_DIRTIED, -1);
	dev->stat[BDI_DIRTIED]--;
}

// Returns 1 only to the caller that turned the flag from clean to dirty. The atomic test-and-set
// picks that one caller, so the counters and the tag change once per transition.
int __set_page_dirty_nobuffers(page *pg)
{
	if (page_test_and_set_flag(pg, PG_dirty))
		return 0;
	address_space *mapping = page_cache_mapping_of(pg);
	// A page outside any mapping keeps the flag, but there is no tree to tag and no device to
	// charge.
	if (!mapping)
		return 1;
	unsigned long flags = arch_local_irq_save();
	account_page_dirtied(pg, mapping);
	tree_tag_set(mapping, pg->index, PAGECACHE_TAG_DIRTY);
	arch_local_irq_restore(flags);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, ISTATE_DIRTY_PAGES);
	return 1;
}

// Sets the flag without counters or tags. The plain test first spares an atomic operation on a
// page that is already dirty.
int page_set_dirty_flag_only(page *pg)
{
	if (page_dirty(pg))
		return 0;
	return !page_test_and_set_flag(pg, PG_dirty);
}

// The mapping's own operation comes first, then the buffer version. A page without a mapping gets
// just the flag. Nonzero means the page was newly dirtied.
int set_page_dirty(page *pg)
{
	address_space *mapping = page_cache_mapping_of(pg);
	if (mapping) {
		// A page dirtied again is no longer a candidate for early reclaim.
		if (page_flag_test(pg, PG_reclaim))
			page_clear_flag_atomic(pg, PG_reclaim);
		if (mapping->a_ops && mapping->a_ops->set_page_dirty)
			return mapping->a_ops->set_page_dirty(pg);
		return __set_page_dirty_buffers(pg);
	}
	if (!page_dirty(pg))
		return !page_test_and_set_flag(pg, PG_dirty);
	return 0;
}

// For callers that do not hold the page lock. Taking it can sleep, so this must not run in
// interrupt context.
int set_page_dirty_lock(page *pg)
{
	lock_page(pg);
	int ret = set_page_dirty(pg);
	unlock_page(pg);
	return ret;
}

// For a writepage that cannot write now. Setting the page dirty adds one to NR_DIRTIED again and
// account_page_redirty takes it off: a page dirtied once, cleaned for I/O and redirtied still
// counts 1.
int redirty_page_for_writepage(writeback_request *wbc, page *pg)
{
	wbc->pages_skipped++;
	int ret = __set_page_dirty_nobuffers(pg);
	account_page_redirty(pg);
	return ret;
}

// Returns nonzero when the caller now has to write the page. The tree's dirty tag stays set until
// __test_set_page_writeback, so between the two calls the tag can be set on a page whose flag is
// clear.
int clear_page_dirty_for_io(page *pg)
{
	address_space *mapping = page_cache_mapping_of(pg);
	if (mapping && bdi_cap_account_dirty(mapping_bdi(mapping))) {
		// A user mapping may have dirtied the page through its page
		// table: move that dirtiness to the page before cleaning it.
		if (page_mkclean(pg))
			set_page_dirty(pg);
		// The counters drop only if this call cleared the flag, so two cleaners cannot both
		// subtract the page.
		if (page_test_and_clear_flag(pg, PG_dirty)) {
			mod_zone_page_state(page_zone(pg), NR_FILE_DIRTY, -1);
			mapping_bdi(mapping)->stat[BDI_RECLAIMABLE]--;
			return 1;
		}
		return 0;
	}
	return page_test_and_clear_flag(pg, PG_dirty);
}

// ---- Writeback state ------------------------------------------------------------------------

int __test_set_page_writeback(page *pg, bool keep_write)
{
	// Returns the previous flag: nonzero means the page was already under writeback and is not
	// counted again.
	address_space *mapping = page_cache_mapping_of(pg);
	int old;
	if (mapping) {
		bdi *dev = mapping_bdi(mapping);
		unsigned long flags = arch_local_irq_save();
		old = page_test_and_set_flag(pg, PG_writeback);
		if (!old) {
			tree_tag_set(mapping, pg->index, PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(dev))
				dev->stat[BDI_WRITEBACK]++;
		}
		// If the page was dirtied again after being cleaned for I/O, the dirty tag must survive,
		// or later walks would miss the new data.
		if (!page_dirty(pg))
			tree_tag_clear(mapping, pg->index, PAGECACHE_TAG_DIRTY);
		// With keep_write the TOWRITE tag stays, so a walk using that tag can still find the page.
		if (!keep_write)
			tree_tag_clear(mapping, pg->index, PAGECACHE_TAG_TOWRITE);
		arch_local_irq_restore(flags);
	} else {
		old = page_test_and_set_flag(pg, PG_writeback);
	}
	if (!old)
		mod_zone_page_state(page_zone(pg), NR_WRITEBACK, 1);
	return old;
}

// Ends what __test_set_page_writeback began. Only the call that really cleared the flag takes the
// page off the counters and adds it to NR_WRITTEN.
int page_clear_writeback_state(page *pg)
{
	address_space *mapping = page_cache_mapping_of(pg);
	int old;
	if (mapping) {
		bdi *dev = mapping_bdi(mapping);
		unsigned long flags = arch_local_irq_save();
		old = page_test_and_clear_flag(pg, PG_writeback);
		if (old) {
			tree_tag_clear(mapping, pg->index, PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(dev)) {
				dev->stat[BDI_WRITEBACK]--;
				__bdi_writeout_inc(dev);
			}
		}
		arch_local_irq_restore(flags);
	} else {
		old = page_test_and_clear_flag(pg, PG_writeback);
	}
	if (old) {
		mod_zone_page_state(page_zone(pg), NR_WRITEBACK, -1);
		mod_zone_page_state(page_zone(pg), NR_WRITTEN, 1);
	}
	return old;
}

// Only devices that need the data unchanged during a write make the caller wait. On others the
// page may be modified while it is being written.
void wait_for_stable_page(page *pg)
{
	address_space *mapping = pg->mapping;
	if (!mapping || !(mapping_bdi(mapping)->capabilities & BDI_CAP_STABLE_WRITES))
		return;
	wait_on_page_writeback(pg);
}

// ---- Writing a mapping's dirty pages -------------------------------------------------------

void tag_pages_for_writeback(address_space *mapping, unsigned long start, unsigned long end)
{
	// Copies the dirty tag to TOWRITE before a walk, so pages dirtied later cannot keep the walk
	// going forever. With 10,000 dirty pages the passes tag 4096, 4096 and 1808, and the short
	// last pass ends the loop. A start of 0 means the index wrapped past the top.
	unsigned long tagged;
	do {
		unsigned long flags = arch_local_irq_save();
		tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, WRITEBACK_TAG_BATCH,
							PAGECACHE_TAG_DIRTY, PAGECACHE_TAG_TOWRITE);
		arch_local_irq_restore(flags);
		cond_resched();
	} while (tagged >= WRITEBACK_TAG_BATCH && start);
}

int write_cache_pages(address_space *mapping, writeback_request *wbc, writepage_fn writepage, void *data)
{
	int ret = 0;
	bool done = false;
	bool cycled;
	bool range_whole = false;
	unsigned long writeback_index = 0;
	unsigned long index, end;

	// A cyclic walk resumes where the last one stopped. Starting at 0 covers the whole file, so no
	// wrap is needed and cycled is already true.
	if (wbc->flags & WBC_RANGE_CYCLIC) {
		writeback_index = mapping->writeback_index;
		index = writeback_index;
		cycled = index == 0;
		end = ~0UL;
	} else {
		// Byte offsets become page indexes, and the end is inclusive: with 4 KiB pages, bytes 5000
		// to 8191 give index 1 to 1.
		index = static_cast<unsigned long>(wbc->range_start >> PAGE_SHIFT);
		end = static_cast<unsigned long>(wbc->range_end >> PAGE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX_POS)
			range_whole = true;
		cycled = true;
	}
	unsigned int tag = (wbc->sync_mode == WB_SYNC_ALL || (wbc->flags & WBC_TAGGED_WRITEPAGES))
				   ? PAGECACHE_TAG_TOWRITE
				   : PAGECACHE_TAG_DIRTY;
	unsigned long done_index;
	pagevec pvec;
	pagevec_init(&pvec, 0);
retry:
	if (tag == PAGECACHE_TAG_TOWRITE)
		tag_pages_for_writeback(mapping, index, end);
	done_index = index;
	while (!done && index <= end) {
		// One is added after the clamp: for index 0 and end ~0UL, end - index + 1 would overflow
		// to 0 and fetch nothing.
		unsigned long want = end - index;
		unsigned int nr = static_cast<unsigned int>(want < PAGEVEC_SIZE - 1 ? want : PAGEVEC_SIZE - 1) + 1;
		bool wrapped_index = false;
		unsigned long before = index;
		// Moves index past the pages found and takes a reference on each, which pagevec_release
		// drops below.
		pvec.nr = find_get_pages_tag(mapping, &index, static_cast<int>(tag), nr, pvec.pages);
		if (!pvec.nr)
			break;
		if (index < before)
			wrapped_index = true;  // the last page had index 0xFFFFFFFF
		for (unsigned int i = 0; i < pvec.nr; i++) {
			page *pg = pvec.pages[i];
			if (pg->index > end) {
				done = true;
				break;
			}
			done_index = pg->index;
			lock_page(pg);
			// The lookup ran without the page lock. By now the page may have left the mapping or
			// been cleaned by someone else.
			if (pg->mapping != mapping || !page_dirty(pg)) {
				unlock_page(pg);
				continue;
			}
			// The write in flight may carry older data. A WB_SYNC_ALL walk waits and writes again,
			// while a WB_SYNC_NONE walk leaves the page for later.
			if (page_writeback(pg)) {
				if (wbc->sync_mode == WB_SYNC_NONE) {
					unlock_page(pg);
					continue;
				}
				wait_on_page_writeback(pg);
			}
			if (!clear_page_dirty_for_io(pg)) {
				unlock_page(pg);
				continue;
			}
			int err = writepage(pg, wbc, data);
			// With this result writepage has left the page locked, so it is unlocked here and not
			// treated as an error.
			if (err == AOP_WRITEPAGE_ACTIVATE) {
				unlock_page(pg);
				err = 0;
			}
			if (err) {
				ret = err;
				// Resume after the failing page, so that the next cyclic walk does not stop at it
				// again.
				done_index = pg->index + 1;
				done = true;
				break;
			}
			// The budget only stops WB_SYNC_NONE. A WB_SYNC_ALL walk goes on until no tagged page
			// is left, and nr_to_write may go negative.
			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
		}
		pagevec_release(&pvec);
		cond_resched();
		if (wrapped_index)
			break;
	}
	if (!cycled && !done) {
		// Wrap once: from the start of the file up to where this walk began.
		cycled = true;
		index = 0;
		// Cannot underflow, because cycled is false only for a nonzero start. With a start of 100,
		// the first walk covers 100 upwards and the second 0 to 99.
		end = writeback_index - 1;
		goto retry;
	}
	if ((wbc->flags & WBC_RANGE_CYCLIC) || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}

namespace {

// Records every nonzero result of the mapping's writepage in the mapping.
int writepage_record_error(page *pg, writeback_request *wbc, void *data)
{
	// The error stays with the mapping after the walk is over, and is also returned so that
	// write_cache_pages stops.
	auto *mapping = static_cast<address_space *>(data);
	int ret = mapping->a_ops->writepage(pg, wbc);
	if (ret && ret != AOP_WRITEPAGE_ACTIVATE)
		mapping_set_error(mapping, ret);
	return ret;
}

}  // namespace

int generic_writepages(address_space *mapping, writeback_request *wbc)
{
	if (!mapping->a_ops || !mapping->a_ops->writepage)
		return 0;
	return write_cache_pages(mapping, wbc, writepage_record_error, mapping);
}

// With no budget nothing is written, whatever the sync mode. Otherwise the mapping's own
// writepages is preferred over the generic walk.
int mapping_write_dirty_pages(address_space *mapping, writeback_request *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops && mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

// The caller passes the page locked. The lock is given up by writepage, or here when there was
// nothing to write.
int write_one_page(page *pg, int wait)
{
	address_space *mapping = pg->mapping;
	writeback_request wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	int ret = 0;
	if (wait)
		wait_on_page_writeback(pg);
	if (clear_page_dirty_for_io(pg)) {
		// Once writepage unlocks the page it could be freed. This reference keeps it valid for the
		// wait and the PG_error test.
		get_page(pg);
		ret = mapping->a_ops->writepage(pg, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(pg);
			if (page_flag_test(pg, PG_error))
				ret = -EIO;
		}
		put_page(pg);
	} else {
		unlock_page(pg);
	}
	return ret;
}

bool mapping_tagged(address_space *mapping, unsigned int tag) { return radix_tree_tagged(&mapping->page_tree, tag); }

}  // namespace quarn

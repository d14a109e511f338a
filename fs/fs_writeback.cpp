// Inode writeback: the per-device lists of dirty inodes, the queue of
// writeback work and the worker of each backing device (queued work, then
// periodic writeback of old data, then background writeback down to the
// threshold), the single-inode writes of fsync and eviction, the expiry of
// time-stamp-only dirtiness, and the sync calls' superblock writeback.
//
// One processor without kernel preemption: the device's list lock and the
// inode lock reduce to ordering; queuing runs with softirqs off.
#include "atomic_rmw.h"
#include "backing_dev.h"
#include "blkdev.h"
#include "block_dev.h"
#include "completion.h"
#include "dcache.h"
#include "init.h"
#include "interrupt.h"
#include "jiffies.h"
#include "mmzone.h"
#include "pagemap.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"
#include "vfs.h"
#include "wait.h"
#include "workqueue.h"
#include "writeback.h"
#include "internal.h"
#include "../mm/writeback_internal.h"

namespace quarn {

// Age in seconds at which dirty time stamps are written.
unsigned int dirtytime_expire_interval = 12 * 60 * 60;

namespace {

// The time stamps of an inode moved from the dirty-time list are written now.
constexpr unsigned long ISTATE_DIRTY_TIME_EXPIRED = 0x1000;
constexpr unsigned long ISTATE_DIRTY_INODE = ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC;
constexpr unsigned long ISTATE_DIRTY = ISTATE_DIRTY_INODE | ISTATE_DIRTY_PAGES;
constexpr int ISTATE_SYNC_BIT = 7;

// Bits of writeback_work::bits.
constexpr u32 WORK_TAGGED = 0x1;
constexpr u32 WORK_PERIODIC = 0x2;
constexpr u32 WORK_RANGE_CYCLIC = 0x4;
constexpr u32 WORK_BACKGROUND = 0x8;
constexpr u32 WORK_FOR_SYNC = 0x10;

// A non-integrity writeback writes at least this many pages of an inode
// per turn, and the rescuer at most this many in all.
constexpr long MIN_WRITEBACK_PAGES = 1024;
constexpr long MAX_WRITEBACK_PAGES = 0x7fffffff;
// The share of the dirty limit one inode may take per turn.
constexpr unsigned long DIRTY_SCOPE = 8;

struct writeback_work {
	long pages;		// still to write
	super_block *sb;	// only this file system's inodes; none: all
	unsigned long *oldest;	// only inodes dirtied at or before it
	int sync_mode;
	u32 bits;		// WORK_*
	int reason;		// writeback_reason
	list_link link;		// in bdi::work_list
	completion *done;	// none: freed when finished
};

inode_cache *wb_inode(list_link *link) { return container_of(link, &inode_cache::wb_list); }

long dirty_page_estimate()
{
	return global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) + inode_estimate_dirty_count();
}

// Dirtied after t (a tick ahead of now counts as very old: the clock wrapped).
bool inode_dirtied_after(const inode_cache *inode, unsigned long t)
{
	return time_after(inode->dirtied_when, t) && time_before_eq(inode->dirtied_when, jiffies);
}

void bdi_queue_work_item(bdi *dev, writeback_work *work)
{
	local_bh_disable();
	if (!bdi_state_bit(dev, BDI_REGISTERED)) {
		local_bh_enable();
		// Nothing writes for a device that went away.
		if (work->done)
			complete(work->done);
		else
			kfree(work);
		return;
	}
	list_add_tail(&work->link, &dev->work_list);
	mod_delayed_work(bdi_wq, &dev->wb.dwork, 0);
	local_bh_enable();
}

void bdi_wake_worker(bdi *dev)
{
	local_bh_disable();
	if (bdi_state_bit(dev, BDI_REGISTERED))
		mod_delayed_work(bdi_wq, &dev->wb.dwork, 0);
	local_bh_enable();
}

writeback_work *next_work_item(bdi *dev)
{
	writeback_work *work = nullptr;
	local_bh_disable();
	if (!list_empty(&dev->work_list)) {
		work = container_of(dev->work_list.next, &writeback_work::link);
		list_del_init(&work->link);
	}
	local_bh_enable();
	return work;
}

// The dirty list is kept by dirtying time, newest at the head: an inode
// put back there must not be older than the head.
void redirty_tail(inode_cache *inode, bdi_writeback *wb)
{
	if (!list_empty(&wb->b_dirty)) {
		inode_cache *tail = wb_inode(wb->b_dirty.next);
		if (time_before(inode->dirtied_when, tail->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	list_move(&inode->wb_list, &wb->b_dirty);
}

// To be tried again later in the same work.
void requeue_io(inode_cache *inode, bdi_writeback *wb) { list_move(&inode->wb_list, &wb->b_more_io); }

int inode_sync_action(bit_wait_key *key) { return bit_wait(key); }

void inode_wait_sync_bit(inode_cache *inode)
{
	while (inode->state & ISTATE_SYNC)
		out_of_line_wait_on_bit(&inode->state, ISTATE_SYNC_BIT, inode_sync_action, TASK_UNINTERRUPTIBLE);
}

// Sleeps once, until the inode's writeback ends (it may be gone then).
void inode_sleep_sync_bit(inode_cache *inode)
{
	if (inode->state & ISTATE_SYNC)
		out_of_line_wait_on_bit(&inode->state, ISTATE_SYNC_BIT, inode_sync_action, TASK_UNINTERRUPTIBLE);
}

void inode_sync_complete(inode_cache *inode)
{
	inode->state &= ~static_cast<unsigned long>(ISTATE_SYNC);
	inode_add_to_lru_if_unused(inode);
	smp_mb();
	wake_up_bit(&inode->state, ISTATE_SYNC_BIT);
}

// Moves the inodes of from dirtied no later than the limit (no limit:
// all) to the head of to, grouped by superblock; the number moved.
int writeback_move_expired(list_link *from, list_link *to, const unsigned long *limit, bool time_only)
{
	LIST_HEAD(tmp);
	super_block *sb = nullptr;
	bool regroup = false;
	int moved = 0;
	while (!list_empty(from)) {
		inode_cache *inode = wb_inode(from->prev);
		if (limit && inode_dirtied_after(inode, *limit))
			break;
		list_move(&inode->wb_list, &tmp);
		moved++;
		if (time_only)
			inode->state |= ISTATE_DIRTY_TIME_EXPIRED;
		// The block devices' inodes are written with any file system.
		if (super_is_bdev_pseudo(inode->sb))
			continue;
		if (sb && sb != inode->sb)
			regroup = true;
		sb = inode->sb;
	}
	if (!regroup) {
		list_splice(&tmp, to);
		return moved;
	}
	// Each file system's inodes together, so that it is locked once per pass.
	while (!list_empty(&tmp)) {
		sb = wb_inode(tmp.prev)->sb;
		for (list_link *pos = tmp.prev, *prev; pos != &tmp; pos = prev) {
			prev = pos->prev;
			if (wb_inode(pos)->sb == sb)
				list_move(pos, to);
		}
	}
	return moved;
}

void writeback_queue_expired(bdi_writeback *wb, writeback_work *work)
{
	list_splice_init(&wb->b_more_io, &wb->b_io);
	writeback_move_expired(&wb->b_dirty, &wb->b_io, work->oldest, false);
	unsigned long time_limit = jiffies - dirtytime_expire_interval * HZ;
	writeback_move_expired(&wb->b_dirty_time, &wb->b_io, (work->bits & WORK_FOR_SYNC) ? nullptr : &time_limit, true);
}

int write_inode_record(inode_cache *inode, writeback_request *wbc)
{
	if (inode->sb->s_op->write_inode && !is_bad_inode(inode))
		return inode->sb->s_op->write_inode(inode, wbc);
	return 0;
}

// Writes one inode's pages and record; the caller set its sync bit.
int writeback_inode_core(inode_cache *inode, writeback_request *wbc)
{
	address_space *mapping = inode->mapping;
	int ret = mapping_write_dirty_pages(mapping, wbc);
	// Data before the record: some file systems change the record when data I/O completes.
	if (wbc->sync_mode == WB_SYNC_ALL && !(wbc->flags & WBC_FOR_SYNC)) {
		int err = filemap_fdatawait(mapping);
		if (!ret)
			ret = err;
	}
	unsigned long dirty = inode->state & ISTATE_DIRTY;
	if (inode->state & ISTATE_DIRTY_TIME) {
		if ((dirty & ISTATE_DIRTY_INODE) || (inode->state & ISTATE_DIRTY_TIME_EXPIRED) ||
		    time_after(jiffies, inode->dirtied_time_when + dirtytime_expire_interval * HZ))
			dirty |= ISTATE_DIRTY_TIME | ISTATE_DIRTY_TIME_EXPIRED;
	} else {
		inode->state &= ~ISTATE_DIRTY_TIME_EXPIRED;
	}
	inode->state &= ~dirty;
	smp_mb();
	// Pages dirtied while they were written keep the inode dirty.
	if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		inode->state |= ISTATE_DIRTY_PAGES;
	if (dirty & ISTATE_DIRTY_TIME)
		__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC);
	if (dirty & ~static_cast<unsigned long>(ISTATE_DIRTY_PAGES)) {
		int err = write_inode_record(inode, wbc);
		if (!ret)
			ret = err;
	}
	return ret;
}

// Where a written inode goes next.
void requeue_inode(inode_cache *inode, bdi_writeback *wb, writeback_request *wbc)
{
	if (inode->state & ISTATE_FREEING)
		return;
	// Written in one shot: a sync that comes again must not take it again.
	if ((inode->state & ISTATE_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || (wbc->flags & WBC_TAGGED_WRITEPAGES)))
		inode->dirtied_when = jiffies;
	if (wbc->pages_skipped) {
		redirty_tail(inode, wb);
		return;
	}
	if (mapping_tagged(inode->mapping, PAGECACHE_TAG_DIRTY)) {
		// The chunk was used up: next turn. Otherwise something blocked
		// the writes: wait a while rather than spin.
		if (wbc->nr_to_write <= 0)
			requeue_io(inode, wb);
		else
			redirty_tail(inode, wb);
	} else if (inode->state & ISTATE_DIRTY) {
		redirty_tail(inode, wb);
	} else if (inode->state & ISTATE_DIRTY_TIME) {
		inode->dirtied_when = jiffies;
		list_move(&inode->wb_list, &wb->b_dirty_time);
	} else {
		list_del_init(&inode->wb_list);
	}
}

long writeback_chunk_size(bdi *dev, writeback_work *work)
{
	if (work->sync_mode == WB_SYNC_ALL || (work->bits & WORK_TAGGED))
		return MAX_WRITEBACK_PAGES;
	long pages = static_cast<long>(dev->avg_write_bandwidth / 2);
	long limit = static_cast<long>(global_dirty_limit / DIRTY_SCOPE);
	if (limit < pages)
		pages = limit;
	if (work->pages < pages)
		pages = work->pages;
	return (pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES * MIN_WRITEBACK_PAGES;
}

writeback_request request_of(const writeback_work *work)
{
	writeback_request wbc = {};
	wbc.sync_mode = work->sync_mode;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_POS;
	if (work->bits & WORK_TAGGED)
		wbc.flags |= WBC_TAGGED_WRITEPAGES;
	if (work->bits & WORK_PERIODIC)
		wbc.flags |= WBC_FOR_KUPDATE;
	if (work->bits & WORK_BACKGROUND)
		wbc.flags |= WBC_FOR_BACKGROUND;
	if (work->bits & WORK_FOR_SYNC)
		wbc.flags |= WBC_FOR_SYNC;
	if (work->bits & WORK_RANGE_CYCLIC)
		wbc.flags |= WBC_RANGE_CYCLIC;
	return wbc;
}

// Writes the inodes of one file system at the tail of the I/O list; the
// pages written (and one more per inode made clean).
long writeback_super_inodes(super_block *sb, bdi_writeback *wb, writeback_work *work)
{
	writeback_request wbc = request_of(work);
	unsigned long start_time = jiffies;
	long wrote = 0;
	while (!list_empty(&wb->b_io)) {
		inode_cache *inode = wb_inode(wb->b_io.prev);
		if (inode->sb != sb) {
			if (work->sb) {
				redirty_tail(inode, wb);
				continue;
			}
			// Another file system: the caller locks that one.
			break;
		}
		// New inodes need no periodic writeout yet; the freer writes those being freed.
		if (inode->state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
			redirty_tail(inode, wb);
			continue;
		}
		if ((inode->state & ISTATE_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			requeue_io(inode, wb);
			continue;
		}
		if (inode->state & ISTATE_SYNC) {
			inode_sleep_sync_bit(inode);
			continue;
		}
		// The sync bit pins the inode: eviction waits for it.
		inode->state |= ISTATE_SYNC;
		long chunk = writeback_chunk_size(inode_to_bdi(inode), work);
		wbc.nr_to_write = chunk;
		wbc.pages_skipped = 0;
		writeback_inode_core(inode, &wbc);
		work->pages -= chunk - wbc.nr_to_write;
		wrote += chunk - wbc.nr_to_write;
		if (!(inode->state & ISTATE_DIRTY_ALL))
			wrote++;
		requeue_inode(inode, wb, &wbc);
		inode_sync_complete(inode);
		cond_resched();
		// Back to the caller often enough for its tests of other work and
		// of the background threshold.
		if (wrote && (time_after(jiffies, start_time + HZ / 10) || work->pages <= 0))
			break;
	}
	return wrote;
}

long writeback_all_supers(bdi_writeback *wb, writeback_work *work)
{
	unsigned long start_time = jiffies;
	long wrote = 0;
	while (!list_empty(&wb->b_io)) {
		inode_cache *inode = wb_inode(wb->b_io.prev);
		super_block *sb = inode->sb;
		// A file system being mounted or unmounted waits for the next pass.
		if (!super_try_read_lock_live(sb)) {
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_super_inodes(sb, wb, work);
		up_read(&sb->s_umount);
		if (wrote && (time_after(jiffies, start_time + HZ / 10) || work->pages <= 0))
			break;
	}
	return wrote;
}

bool writeback_over_background(bdi *dev)
{
	unsigned long background, dirty;
	dirty_thresholds_compute_global(&background, &dirty);
	if (static_cast<unsigned long>(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS)) >
	    background)
		return true;
	return static_cast<u64>(dev->stat[BDI_RECLAIMABLE]) > bdi_dirty_threshold_share(dev, background);
}

// Executes one item; the pages written.
long writeback_run_work(bdi_writeback *wb, writeback_work *work)
{
	bdi *dev = wb->owner;
	unsigned long start = jiffies;
	long pages = work->pages;
	unsigned long oldest = jiffies;
	work->oldest = &oldest;
	for (;;) {
		if (work->pages <= 0)
			break;
		// Background and periodic work may run for ever: they give way to
		// queued work and start again after it.
		if ((work->bits & (WORK_BACKGROUND | WORK_PERIODIC)) && !list_empty(&dev->work_list))
			break;
		if ((work->bits & WORK_BACKGROUND) && !writeback_over_background(dev))
			break;
		if (work->bits & WORK_PERIODIC)
			oldest = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		else if (work->bits & WORK_BACKGROUND)
			oldest = jiffies;
		if (list_empty(&wb->b_io))
			writeback_queue_expired(wb, work);
		long progress;
		if (work->sb)
			progress = writeback_super_inodes(work->sb, wb, work);
		else
			progress = writeback_all_supers(wb, work);
		bdi_update_bandwidth(dev, 0, 0, 0, 0, 0, start);
		if (progress)
			continue;
		if (list_empty(&wb->b_more_io))
			break;
		// Nothing written: wait for an inode being written elsewhere
		// rather than spin.
		inode_sleep_sync_bit(wb_inode(wb->b_more_io.prev));
	}
	return pages - work->pages;
}

long writeback_periodic(bdi_writeback *wb)
{
	if (!dirty_writeback_interval)
		return 0;
	unsigned long due = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
	if (time_before(jiffies, due))
		return 0;
	wb->last_old_flush = jiffies;
	long pages = dirty_page_estimate();
	if (!pages)
		return 0;
	writeback_work work = {};
	work.pages = pages;
	work.sync_mode = WB_SYNC_NONE;
	work.bits = WORK_PERIODIC | WORK_RANGE_CYCLIC;
	work.reason = WBR_PERIODIC;
	return writeback_run_work(wb, &work);
}

long writeback_background(bdi_writeback *wb)
{
	if (!writeback_over_background(wb->owner))
		return 0;
	writeback_work work = {};
	work.pages = MAX_WRITEBACK_PAGES;
	work.sync_mode = WB_SYNC_NONE;
	work.bits = WORK_BACKGROUND | WORK_RANGE_CYCLIC;
	work.reason = WBR_BACKGROUND;
	return writeback_run_work(wb, &work);
}

long writeback_do_work(bdi *dev)
{
	bdi_writeback *wb = &dev->wb;
	long wrote = 0;
	rmw_fetch_or(&dev->state, 1ul << BDI_WRITEBACK_RUNNING, __ATOMIC_RELAXED);
	while (writeback_work *work = next_work_item(dev)) {
		wrote += writeback_run_work(wb, work);
		if (work->done)
			complete(work->done);
		else
			kfree(work);
	}
	wrote += writeback_periodic(wb);
	wrote += writeback_background(wb);
	rmw_fetch_and(&dev->state, ~(1ul << BDI_WRITEBACK_RUNNING), __ATOMIC_RELAXED);
	return wrote;
}

// The rescuer's share: a little of everything, without waiting.
void writeback_rescue(bdi *dev)
{
	bdi_writeback *wb = &dev->wb;
	writeback_work work = {};
	work.pages = MIN_WRITEBACK_PAGES;
	work.sync_mode = WB_SYNC_NONE;
	work.bits = WORK_RANGE_CYCLIC;
	work.reason = WBR_RESCUER;
	if (list_empty(&wb->b_io))
		writeback_queue_expired(wb, &work);
	writeback_all_supers(wb, &work);
}

void queue_and_wait(bdi *dev, writeback_work *work)
{
	completion done;
	init_completion(&done);
	work->done = &done;
	bdi_queue_work_item(dev, work);
	wait_for_completion(&done);
}

void block_dump_report(inode_cache *inode)
{
	if (!inode->ino && !strcmp(inode->sb->s_id, "bdev"))
		return;
	const char *name = "?";
	dentry *entry = d_find_alias(inode);
	if (entry) {
		name = entry->name;
		if (!*name)
			name = "?";
	}
	task_struct *task = get_current();
	printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", task->comm, task->pid, inode->ino, name,
	       inode->sb->s_id);
	if (entry)
		dput(entry);
}

// The expiry of lazily kept time stamps: every device with such inodes
// is woken now and then.
void dirtytime_wakeup_work(work_struct *work);
delayed_work dirtytime_work;

void dirtytime_wakeup_work(work_struct *)
{
	for (list_link *p = bdi_list.next; p != &bdi_list; p = p->next) {
		bdi *dev = container_of(p, &bdi::bdi_list);
		if (!list_empty(&dev->wb.b_dirty_time))
			bdi_wake_worker(dev);
	}
	schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
}

int dirtytime_work_boot_start()
{
	INIT_DELAYED_WORK(&dirtytime_work, dirtytime_wakeup_work);
	schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
	return 0;
}

}  // namespace

fs_initcall(dirtytime_work_boot_start);

int dirtytime_interval_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *length,
			      loff_t *pos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, pos);
	if (ret == 0 && write)
		mod_delayed_work(system_wq, &dirtytime_work, 0);
	return ret;
}

// ---- Marking inodes dirty ---------------------------------------------------------------

void __mark_inode_dirty(inode_cache *inode, int flags)
{
	super_block *sb = inode->sb;
	unsigned long bits = static_cast<unsigned long>(flags);
	if ((bits & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)) && sb->s_op->inode_dirtied)
		sb->s_op->inode_dirtied(inode, flags);
	if (bits & ISTATE_DIRTY_INODE)
		bits &= ~static_cast<unsigned long>(ISTATE_DIRTY_TIME);
	bool time_only = bits & ISTATE_DIRTY_TIME;
	smp_mb();
	if ((inode->state & bits) == bits || (time_only && (inode->state & ISTATE_DIRTY_INODE)))
		return;
	if (block_dump)
		block_dump_report(inode);
	if ((inode->state & bits) == bits || (time_only && (inode->state & ISTATE_DIRTY_INODE)))
		return;
	bool was_dirty = inode->state & ISTATE_DIRTY;
	if (bits & ISTATE_DIRTY_INODE)
		inode->state &= ~static_cast<unsigned long>(ISTATE_DIRTY_TIME);
	inode->state |= bits;
	// An inode being written is placed by its writer; only hashed inodes
	// (and the block devices') are listed; one already dirty keeps its
	// place in the time order.
	if (inode->state & ISTATE_SYNC)
		return;
	if (!S_ISBLK(inode->mode) && hlist_unhashed(&inode->hash_link))
		return;
	if ((inode->state & ISTATE_FREEING) || was_dirty)
		return;
	bdi *dev = inode_to_bdi(inode);
	// A device that never writes back keeps no lists of its inodes.
	if (!bdi_cap_writeback_dirty(dev))
		return;
	bdi_writeback *wb = &dev->wb;
	bool wake = !bdi_has_pending_dirty_inodes(dev);
	inode->dirtied_when = jiffies;
	if (time_only)
		inode->dirtied_time_when = jiffies;
	list_move(&inode->wb_list, (inode->state & ISTATE_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time);
	// The first dirty inode of an idle device starts its worker's clock.
	if (wake)
		bdi_schedule_delayed_writeback(dev);
}

// ---- Queuing work -------------------------------------------------------------------------

void bdi_kick_background_writeback(bdi *dev) { bdi_wake_worker(dev); }

void bdi_queue_writeback_work(bdi *dev, long nr_pages, bool range_cyclic, int reason)
{
	auto *work = static_cast<writeback_work *>(kzalloc(sizeof(writeback_work), GFP_ATOMIC));
	if (!work) {
		// The worker still does its periodic and background writeback.
		bdi_wake_worker(dev);
		return;
	}
	work->sync_mode = WB_SYNC_NONE;
	work->pages = nr_pages;
	if (range_cyclic)
		work->bits |= WORK_RANGE_CYCLIC;
	work->reason = reason;
	bdi_queue_work_item(dev, work);
}

void bdi_writeback_pages_cyclic(bdi *dev, long nr_pages, int reason)
{
	bdi_queue_writeback_work(dev, nr_pages, true, reason);
}

void writeback_wake_all_bdis(long nr_pages, int reason)
{
	if (!nr_pages)
		nr_pages = dirty_page_estimate();
	for (list_link *p = bdi_list.next; p != &bdi_list; p = p->next) {
		bdi *dev = container_of(p, &bdi::bdi_list);
		if (bdi_has_pending_dirty_inodes(dev))
			bdi_queue_writeback_work(dev, nr_pages, false, reason);
	}
}

void bdi_writeback_workfn(work_struct *work)
{
	bdi_writeback *wb = container_of(to_delayed_work(work), &bdi_writeback::dwork);
	bdi *dev = wb->owner;
	task_struct *task = get_current();
	workqueue_set_worker_description("flush-%s", dev->dev ? dev_name(dev->dev) : "unregistered");
	task->flags |= PF_SWAPWRITE;
	if (!workqueue_current_is_rescuer() || !bdi_state_bit(dev, BDI_REGISTERED)) {
		// A device that went away still has its queued items finished.
		do {
			writeback_do_work(dev);
		} while (!list_empty(&dev->work_list));
	} else {
		writeback_rescue(dev);
	}
	if (!list_empty(&dev->work_list))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	else if (bdi_has_pending_dirty_inodes(dev) && dirty_writeback_interval)
		bdi_schedule_delayed_writeback(dev);
	task->flags &= ~PF_SWAPWRITE;
}

// ---- Superblock writeback -------------------------------------------------------------------

void writeback_inodes_sb_nr(super_block *sb, long nr_pages, int reason)
{
	bdi *dev = static_cast<bdi *>(sb->s_bdi);
	if (!dev || dev == &noop_bdi)
		return;
	writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.bits = WORK_TAGGED;
	work.pages = nr_pages;
	work.reason = reason;
	queue_and_wait(dev, &work);
}

void writeback_inodes_sb(super_block *sb, int reason) { writeback_inodes_sb_nr(sb, dirty_page_estimate(), reason); }

int try_to_writeback_inodes_sb_nr(super_block *sb, long nr_pages, int reason)
{
	if (writeback_in_progress(static_cast<bdi *>(sb->s_bdi)))
		return 1;
	if (!down_read_trylock(&sb->s_umount))
		return 0;
	writeback_inodes_sb_nr(sb, nr_pages, reason);
	up_read(&sb->s_umount);
	return 1;
}

int try_to_writeback_inodes_sb(super_block *sb, int reason)
{
	return try_to_writeback_inodes_sb_nr(sb, dirty_page_estimate(), reason);
}

void sync_inodes_sb(super_block *sb)
{
	bdi *dev = static_cast<bdi *>(sb->s_bdi);
	if (!dev || dev == &noop_bdi)
		return;
	writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.pages = MAX_WRITEBACK_PAGES;
	work.bits = WORK_FOR_SYNC;
	work.reason = WBR_SYNC;
	queue_and_wait(dev, &work);
	super_for_each_cached_inode(
		sb,
		[](inode_cache *inode, void *) {
			filemap_fdatawait(inode->mapping);
			cond_resched();
		},
		nullptr);
}

// ---- Single inodes --------------------------------------------------------------------------

namespace {

int writeback_inode_once(inode_cache *inode, writeback_request *wbc)
{
	if (inode->state & ISTATE_SYNC) {
		if (wbc->sync_mode != WB_SYNC_ALL)
			return 0;
		inode_wait_sync_bit(inode);
	}
	// A clean inode with nothing under writeback stays where it is: the
	// worker may be walking the lists it is on.
	if (!(inode->state & ISTATE_DIRTY_ALL) &&
	    (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->mapping, PAGECACHE_TAG_WRITEBACK)))
		return 0;
	inode->state |= ISTATE_SYNC;
	int ret = writeback_inode_core(inode, wbc);
	if (!(inode->state & ISTATE_DIRTY_ALL))
		list_del_init(&inode->wb_list);
	inode_sync_complete(inode);
	return ret;
}

}  // namespace

int write_inode_now(inode_cache *inode, int sync)
{
	writeback_request wbc = {};
	wbc.nr_to_write = MAX_WRITEBACK_PAGES;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_POS;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	if (!bdi_cap_writeback_dirty(inode_to_bdi(inode)))
		wbc.nr_to_write = 0;
	return writeback_inode_once(inode, &wbc);
}

int sync_inode(inode_cache *inode, writeback_request *wbc) { return writeback_inode_once(inode, wbc); }

int sync_inode_metadata(inode_cache *inode, int wait)
{
	writeback_request wbc = {};
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.nr_to_write = 0;
	return sync_inode(inode, &wbc);
}

void writeback_unlist_inode(inode_cache *inode) { list_del_init(&inode->wb_list); }

void inode_wait_writeback_done(inode_cache *inode) { inode_wait_sync_bit(inode); }

}  // namespace quarn

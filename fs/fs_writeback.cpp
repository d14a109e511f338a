// Dirty inodes, until inode writeback exists (it belongs to the block
// layer and its buffer cache, which have not landed): an inode marked
// dirty keeps its dirty bits and tells its file system, and writing it
// now asks the file system to write the record. Nothing queues inodes
// for background writeback yet; the file systems that exist keep
// everything in memory and need none. So there is no flusher to wake or
// queue work for, and no time-stamp expiry work to re-arm. The sync
// calls' superblock writeback writes the cached inodes in the caller.
//
// The block layer's inode writeback replaces this file when it lands.
#include "backing_dev.h"
#include "blkdev.h"
#include "pagemap.h"
#include "sysctl.h"
#include "vfs.h"
#include "writeback.h"

namespace quarn {

// Age in seconds at which dirty time stamps are written.
unsigned int dirtytime_expire_interval = 12 * 60 * 60;

int dirtytime_interval_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *length,
			      loff_t *pos)
{
	return proc_dointvec_minmax(table, write, buffer, length, pos);
}

void bdi_kick_background_writeback(bdi *) {}
void bdi_queue_writeback_work(bdi *, long, bool, int) {}
void bdi_writeback_workfn(work_struct *) {}

void __mark_inode_dirty(inode_cache *inode, int flags)
{
	super_block *sb = inode->sb;
	if ((flags & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)) && sb->s_op->inode_dirtied)
		sb->s_op->inode_dirtied(inode, flags);
	// Times become part of a full record once the record itself is dirty.
	if (flags & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES))
		flags &= ~ISTATE_DIRTY_TIME;
	else if (inode->state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC))
		flags &= ~ISTATE_DIRTY_TIME;
	inode->state |= static_cast<unsigned long>(flags);
}

namespace {

void write_one_inode_now(inode_cache *inode, void *sync) { write_inode_now(inode, *static_cast<int *>(sync)); }

// Every cached inode with pages, written in the caller: nothing for the
// in-memory file systems (the no-op device).
void write_sb_inodes_now(super_block *sb, int sync)
{
	if (!sb->s_bdi || sb->s_bdi == &noop_bdi)
		return;
	super_for_each_cached_inode(sb, write_one_inode_now, &sync);
}

}  // namespace

// No device keeps a list of dirty inodes yet, so none has work to start.
void writeback_wake_all_bdis(long, int) {}

void writeback_inodes_sb(super_block *sb, int) { write_sb_inodes_now(sb, 0); }

void sync_inodes_sb(super_block *sb) { write_sb_inodes_now(sb, 1); }

int write_inode_now(inode_cache *inode, int sync)
{
	writeback_request wbc = {};
	wbc.nr_to_write = 0x7fffffff;
	wbc.range_end = LLONG_MAX_POS;
	wbc.sync_mode = sync ? WB_SYNC_ALL : 0;
	int ret = 0;
	if (inode->data.nrpages)
		ret = sync ? filemap_write_and_wait(inode->mapping) : filemap_fdatawrite(inode->mapping);
	if (!ret && (inode->state & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_TIME)) &&
	    inode->sb->s_op->write_inode)
		ret = inode->sb->s_op->write_inode(inode, &wbc);
	if (!ret)
		inode->state &= ~static_cast<unsigned long>(ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_TIME);
	return ret;
}

}  // namespace quarn

// Test-only stand-ins for the services the page cache and tmpfs call that
// their owners have not landed yet (reclaim's page removal and working-set
// test, the VFS's attribute, time, fsync and simple-library helpers, the
// in-memory attribute lists, signals). All are weak:
// the real ones take over as they land. Each does the least the tests need.
#include "capability.h"
#include "dcache.h"
#include "errno.h"
#include "mm.h"
#include "page.h"
#include "pagemap.h"
#include "pagevec.h"
#include "preempt.h"
#include "signal.h"
#include "slab.h"
#include "standins.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "vfs.h"
#include "xattr.h"
#include "workingset.h"
#include "writeback.h"

namespace quarn::selftest {
int signals_sent[32];
}  // namespace quarn::selftest

namespace quarn {

#define WEAK __attribute__((weak))
// Replaces the kernel's own weak stand-in (which stores no attribute):
// the tmpfs tests need working lists. The owner's real lists replace
// these too (delete them then).
#define OVERRIDE

// ---- Reclaim: a clean page leaves the way truncation takes it ------------------------------
WEAK int page_detach_from_mapping(address_space *, page *pg)
{
	delete_from_page_cache(pg);
	return 1;
}

// ---- Signals and writeback workers --------------------------------------------------------
// send_sig is wrapped: the file-size test swaps in a signal record of its own.
extern "C" int __wrap__ZN5quarn8send_sigEiPNS_11task_structEi(int signal, task_struct *, int)
{
	if (signal > 0 && signal < 32)
		selftest::signals_sent[signal]++;
	return 0;
}
WEAK void __mark_inode_dirty(inode_cache *inode, int flags) { inode->state |= static_cast<unsigned long>(flags); }

// ---- VFS helpers ------------------------------------------------------------------------
namespace {
inode_timespec now_of(const inode_cache *inode)
{
	timespec now = current_fs_time_granular(inode->sb->s_time_gran);
	return {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
}
}  // namespace

WEAK void touch_atime(const vfs_path *path) { path->dentry->inode->atime = now_of(path->dentry->inode); }
WEAK int file_update_time(filp *file)
{
	inode_cache *inode = file->inode;
	inode->mtime = inode->ctime = now_of(inode);
	return 0;
}
WEAK int file_remove_suid(filp *) { return 0; }
WEAK int vfs_fsync_range(filp *file, loff_t start, loff_t end, int datasync)
{
	if (!file->ops->fsync)
		return -EINVAL;
	return file->ops->fsync(file, start, end, datasync);
}
WEAK int inode_newsize_ok(const inode_cache *inode, loff_t size)
{
	if (size > inode->size) {
		task_struct *task = get_current();
		u32 limit = task->signal ? task->signal->rlim[RLIMIT_FSIZE].rlim_cur : RLIM_INFINITY;
		if (limit != RLIM_INFINITY && size > static_cast<loff_t>(limit)) {
			send_sig(SIGXFSZ, task, 0);
			return -EFBIG;
		}
		if (size > inode->sb->s_maxbytes)
			return -EFBIG;
	}
	return 0;
}
WEAK int inode_change_ok(const inode_cache *inode, attr_change_request *attr)
{
	if (attr->valid & ATTR_SIZE)
		return inode_newsize_ok(inode, attr->size);
	return 0;
}
WEAK void setattr_copy(inode_cache *inode, const attr_change_request *attr)
{
	if (attr->valid & ATTR_MODE)
		inode->mode = attr->mode;
	if (attr->valid & ATTR_UID)
		inode->uid = attr->uid;
	if (attr->valid & ATTR_GID)
		inode->gid = attr->gid;
}
WEAK dentry *simple_lookup(inode_cache *, dentry *entry, unsigned int)
{
	d_add(entry, nullptr);
	return nullptr;
}
WEAK extern const file_ops simple_dir_operations = {};
WEAK bool simple_empty(dentry *entry)
{
	list_link *pos;
	list_for_each(pos, &entry->children) {
		dentry *child = container_of(pos, &dentry::child);
		if (child->inode)
			return false;
	}
	return true;
}
WEAK int noop_fsync(filp *, loff_t, loff_t, int) { return 0; }

// Nothing in these tests leaves shadow entries.
WEAK bool workingset_refault_check(void *) { return false; }
WEAK void workingset_note_activation(page *) {}

}  // namespace quarn

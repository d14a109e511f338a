// Open files: allocation against the system-wide limit, references, the
// final release (never run in the context that drops the last
// reference) and the counters of /proc/sys/fs/file-nr and file-max.
#include "capability.h"
#include "cdev.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "eventpoll.h"
#include "internal.h"
#include "llist.h"
#include "pid.h"
#include "preempt.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"
#include "task_work.h"
#include "workqueue.h"

namespace quarn {

// Allocated files, the second count (always 0) and the limit.
unsigned long files_stat[3] = {0, 0, 8192};

namespace {

kmem_cache *filp_cachep;
s64 nr_files;
s64 reported_high;
llist_anchor delayed_fput_list;
delayed_work delayed_fput_work;
bool delayed_fput_work_ready;

unsigned long &max_files = files_stat[2];

void file_free_rcu(rcu_head *head)
{
	filp *f = reinterpret_cast<filp *>(head);
	if (f->cred)
		put_cred(f->cred);
	kmem_cache_free(filp_cachep, f);
}

// The deferral link doubles as the grace-period record.
void file_free(filp *f)
{
	nr_files--;
	call_rcu_sched(reinterpret_cast<rcu_head *>(&f->deferral_next), file_free_rcu);
}

}  // namespace

long filp_count_allocated() { return nr_files < 0 ? 0 : static_cast<long>(nr_files); }
unsigned long get_max_files() { return max_files; }

filp *filp_alloc_empty()
{
	if (static_cast<u64>(nr_files) >= max_files && !vfs_capable(CAP_SYS_ADMIN)) {
		s64 exact = nr_files < 0 ? 0 : nr_files;
		if (static_cast<u64>(exact) >= max_files) {
			if (exact > reported_high) {
				printk(KERN_INFO "VFS: file-max limit %lu reached\n", max_files);
				reported_high = exact;
			}
			return ERR_PTR<filp>(-ENFILE);
		}
	}
	filp *f = static_cast<filp *>(kmem_cache_alloc(filp_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!f)
		return ERR_PTR<filp>(-ENOMEM);
	nr_files++;
	f->cred = get_current()->cred;
	if (f->cred)
		get_cred(f->cred);
	atomic_set(&f->count, 1);
	__mutex_init(&f->f_pos_lock, "&f->f_pos_lock", nullptr);
	INIT_LIST_HEAD(&f->ep_links);
	INIT_LIST_HEAD(&f->ep_check_link);
	return f;
}

filp *alloc_file(const vfs_path *path, u32 mode, const file_ops *ops)
{
	filp *f = filp_alloc_empty();
	if (IS_ERR(f))
		return f;
	f->path = *path;
	f->inode = path->dentry->inode;
	f->mapping = f->inode ? f->inode->mapping : nullptr;
	if ((mode & FMODE_READ) && (ops->read || ops->read_iter))
		mode |= FMODE_CAN_READ;
	if ((mode & FMODE_WRITE) && (ops->write || ops->write_iter))
		mode |= FMODE_CAN_WRITE;
	f->mode = mode;
	f->ops = ops;
	return f;
}

filp *get_file(filp *file)
{
	atomic_inc(&file->count);
	return file;
}

void filp_final_release(filp *file)
{
	dentry *d = file->path.dentry;
	vfs_mount *mnt = file->path.mnt;
	inode_cache *inode = file->inode;

	vfs_notify_close(file);
	if (inode->flctx && !(file->mode & FMODE_PATH))
		locks_file_release(file);
	if (!list_empty(&file->ep_links))
		epoll_release_watched_file(file);
	if ((file->flags & FASYNC) && file->ops && file->ops->fasync)
		file->ops->fasync(-1, file, 0);
	if (file->ops && file->ops->release)
		file->ops->release(inode, file);
	// An opened character device holds its cdev until here.
	if (S_ISCHR(inode->mode) && inode->device_or_pipe && !(file->mode & FMODE_PATH))
		cdev_release_ref(static_cast<cdev *>(inode->device_or_pipe));
	put_pid(file->owner.pid);  // the SIGIO owner
	if ((file->mode & (FMODE_READ | FMODE_WRITE | FMODE_PATH)) == FMODE_READ)
		atomic_dec(&inode->readcount);
	if (file->mode & FMODE_WRITER) {
		atomic_dec(&inode->writecount);
		mount_writer_put_file(file);
	}
	file->path.dentry = nullptr;
	file->path.mnt = nullptr;
	file->inode = nullptr;
	file_free(file);
	dput(d);
	mntput(mnt);
}

namespace {

void delayed_release_entry(llist_entry *node)
{
	while (node) {
		llist_entry *next = node->next;
		filp_final_release(reinterpret_cast<filp *>(node));
		node = next;
	}
}

}  // namespace

namespace {

void delayed_fput_workfn(work_struct *) { file_run_delayed_final_puts(); }

// The deferral pair (link, function) serves as the task-work record.
void fput_task_work(task_work_record *work) { filp_final_release(reinterpret_cast<filp *>(work)); }

}  // namespace

static_assert(offsetof(filp, deferral_next) == 0 && offsetof(filp, deferral_fn) == sizeof(void *));

// A user task releases its file on the way back to user mode; interrupt
// context, kernel threads and tasks past their exit work hand it to the
// delayed list and its work item. The deferral link's first word is the
// list node.
void fput(filp *file)
{
	if (!atomic_dec_and_test(&file->count))
		return;
	task_struct *task = get_current();
	if (!(preempt_count() & IN_INTERRUPT_MASK) && !(task->flags & PF_KTHREAD)) {
		task_work_record *work = reinterpret_cast<task_work_record *>(&file->deferral_next);
		init_task_work(work, fput_task_work);
		if (!task_work_queue(task, work, true))
			return;
	}
	if (llist_add(reinterpret_cast<llist_entry *>(&file->deferral_next), &delayed_fput_list) &&
	    delayed_fput_work_ready && system_wq)
		schedule_delayed_work(&delayed_fput_work, 1);
}

void file_run_delayed_final_puts()
{
	delayed_release_entry(llist_del_all(&delayed_fput_list));
}

// Runs the releases that a task's own closes queued, before the system
// call returns: never inside fput itself, never from interrupts.
void fput_run_task_deferred()
{
	if (llist_empty(&delayed_fput_list) || (preempt_count() & IN_INTERRUPT_MASK))
		return;
	file_run_delayed_final_puts();
}

void filp_put_unopened(filp *file)
{
	if (atomic_dec_and_test(&file->count))
		file_free(file);
}

int filp_nr_files_sysctl_read(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			      size_t *lenp, loff_t *ppos)
{
	files_stat[0] = static_cast<unsigned long>(filp_count_allocated());
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

void filp_cache_create()
{
	filp_cachep = kmem_cache_create("filp", sizeof(filp), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void filp_cache_init(unsigned long pages)
{
	filp_cache_create();
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput_workfn);
	delayed_fput_work_ready = true;
	unsigned long n = static_cast<unsigned long>(static_cast<u32>(pages) * 4u / 10u);
	max_files = n < 8192 ? 8192 : n;
	nr_files = 0;
}

}  // namespace quarn

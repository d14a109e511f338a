// Host stand-ins for what the VFS calls outside itself: the current task,
// sleeping locks that never contend, wait queues nobody sleeps on, the
// boot hash-table allocator, the address limit and the capability test.
#include "host_first.h"

#include <cstdlib>
#include <cstring>

#include "block_dev.h"
#include "cdev.h"
#include "fake_fs.h"
#include "genhd.h"
#include "ramfs.h"
#include "idr.h"
#include "mmzone.h"
#include "slab.h"
#include "semaphore.h"
#include "shrinker.h"
#include "sysctl.h"
#include "task.h"
#include "task_work.h"
#include "thread_info.h"
#include "vfs.h"
#include "wait.h"
#include "workqueue.h"

namespace {

quarn::thread_stack_block stack_block;
quarn::task_struct task;
quarn::u32 addr_limit = quarn::KERNEL_ADDR_LIMIT;

}  // namespace

namespace fake_fs {

bool privileged = true;

}  // namespace fake_fs

#include "cred.h"

namespace quarn {

thread_stack_info *current_thread_info()
{
	stack_block.info.task = &task;
	task.stack = &stack_block;
	return &stack_block.info;
}
task_struct *get_current()
{
	task.stack = &stack_block;
	return &task;
}
void set_current_state(long state) { task.run_state = state; }
void __set_current_state(long state) { task.run_state = state; }
void schedule() {}
// No memory pressure on the host: superblock shrinkers are never called.
int register_shrinker(shrinker *) { return 0; }
void unregister_shrinker(shrinker *) {}
long schedule_timeout(long t) { return t; }
int _cond_resched() { return 0; }

void __mutex_init(mutex *lock, const char *, void *)
{
	lock->count = 1;
	INIT_LIST_HEAD(&lock->wait_list);
}
void mutex_lock(mutex *lock) { lock->count--; }
void mutex_unlock(mutex *lock) { lock->count++; }
int mutex_trylock(mutex *lock)
{
	if (lock->count != 1)
		return 0;
	lock->count = 0;
	return 1;
}

void __init_rwsem(rwsem *sem, const char *, void *)
{
	sem->activity = 0;
	INIT_LIST_HEAD(&sem->wait_list);
}
void down_read(rwsem *sem) { sem->activity++; }
int down_read_trylock(rwsem *sem)
{
	if (sem->activity < 0)
		return 0;
	sem->activity++;
	return 1;
}
void up_read(rwsem *sem) { sem->activity--; }
void down_write(rwsem *sem) { sem->activity = -1; }
void up_write(rwsem *sem) { sem->activity = 0; }

void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
void prepare_to_wait(waitqueue_head *, waitqueue_entry *, long) {}
long prepare_to_wait_event(waitqueue_head *, waitqueue_entry *, long) { return 0; }
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 0; }
void abort_exclusive_wait(waitqueue_head *, waitqueue_entry *, unsigned int, void *) {}
void synchronize_sched() {}

u32 get_addr_limit() { return addr_limit; }
u32 set_addr_limit(u32 limit)
{
	u32 old = addr_limit;
	addr_limit = limit;
	return old;
}

// Privileged, or holding the capability in the current credentials.
bool capable(int cap)
{
	return fake_fs::privileged || (task.cred && cap_raised(task.cred->cap_effective, cap));
}
// No supplementary groups: a task is in its own file-system group only.
bool in_group_p(u32 gid) { return gid == current_fsgid(); }
// The tests' credentials are static: the last put frees nothing.
void __put_cred(cred_jar *) {}

void *boot_hash_table_alloc(const char *, unsigned long bucket_size, unsigned long entries, int, int,
			    unsigned int *shift_out, unsigned int *mask_out, unsigned long, unsigned long)
{
	unsigned long n = entries ? entries : 1024;
	unsigned int shift = 0;
	while ((1ul << shift) < n)
		shift++;
	*shift_out = shift;
	*mask_out = (1u << shift) - 1;
	return calloc(1ul << shift, bucket_size);
}

int proc_doulongvec_minmax(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *) { return 0; }
[[noreturn]] void panic(const char *, ...) { abort(); }

// Pid records are the tests' own statics.
void put_pid(pid *) {}

void __mark_inode_dirty(inode_cache *, int) {}
int write_inode_now(inode_cache *, int) { return 0; }
void writeback_unlist_inode(inode_cache *inode) { list_del_init(&inode->wb_list); }
void inode_wait_writeback_done(inode_cache *) {}
void truncate_inode_pages_final(address_space *) {}
void file_ra_state_init(file_ra_state *ra, address_space *) { ra->prev_pos = -1; }
extern const file_ops chrdev_default_ops = {};
void chrdev_unbind_inode(inode_cache *) {}
void cdev_release_ref(cdev *) {}

// The in-memory root as a bare directory: nothing is created in it here.
int ramfs_setup_super(super_block *sb, void *, int)
{
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_maxbytes = 0x7fffffffffffffffLL;
	sb->s_magic = 0x858458f6;
	sb->s_time_gran = 1;
	inode_cache *inode = new_inode(sb);
	if (!inode)
		return -ENOMEM;
	inode->ino = get_next_ino();
	inode_init_owner(inode, nullptr, S_IFDIR | 0755);
	inc_nlink(inode);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}
void ramfs_sb_kill(super_block *sb) { kill_litter_super(sb); }
int ramfs_init_register() { return 0; }
extern const file_ops blkdev_file_ops = {};
void bdev_detach_inode(inode_cache *) {}
// No superblock here has a block device.
int bdev_read_only(bdev_cache *) { return 0; }
void invalidate_bdev(bdev_cache *) {}
extern const file_ops pipe_file_ops = {};
// No file is watched by event poll here.
void epoll_release_watched_file(filp *) {}
// No task work or workqueue here: final releases go to the delayed list,
// which the tests drain themselves.
int task_work_queue(task_struct *, task_work_record *, bool) { return -ESRCH; }
__attribute__((weak)) workqueue *system_wq;
__attribute__((weak)) bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return false; }
__attribute__((weak)) void init_timer_key(wheel_timer *, unsigned int, const char *, void *) {}
__attribute__((weak)) void delayed_work_timer_fn(unsigned long) {}
const char *kstrdup_const(const char *text, gfp_t gfp) { return kstrdup(text, gfp); }
void kfree_const(const char *text) { kfree(text); }

}  // namespace quarn

// What the lock code needs around it on the host: one current task with
// a descriptor table of its own (tests switch it to play two owners), and
// services that the range and deadlock logic never reaches (a lease
// break never waits here: there is no other task to wait for).
#include "../fs/host_first.h"

#include "fake_lock_env.h"

#include <cstdlib>

#include "cred.h"
#include "panic.h"
#include "printk.h"
#include "pid.h"
#include "seq_file.h"
#include "task.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

volatile unsigned long jiffies;
volatile u64 jiffies_64;

namespace {
task_struct fake_task;
pid fake_pid;
cred_jar fake_cred;
}  // namespace

task_struct *get_current()
{
	if (!fake_task.group_leader) {
		fake_task.group_leader = &fake_task;
		fake_task.pids[PIDTYPE_PID].pid = &fake_pid;
		fake_task.cred = &fake_cred;
	}
	return &fake_task;
}

void lock_fake_set_owner(void *files) { get_current()->files = static_cast<files_cache *>(files); }

const cred_jar *current_cred() { return get_current()->cred; }
void put_pid(pid *) {}
int pid_vnr(pid *) { return 42; }
bool capable(int) { return true; }
// One task: a mutex is free at count 1 (the rest of the sleeping locks:
// fake_locks.cpp); inode references are counted.
int mutex_trylock(mutex *lock)
{
	if (lock->count != 1)
		return 0;
	lock->count--;
	return 1;
}
void ihold(inode_cache *inode) { atomic_inc(&inode->count); }
void iput(inode_cache *inode) { atomic_dec(&inode->count); }
void __init_waitqueue_head(waitqueue_head *head, const char *, void *)
{
	INIT_LIST_HEAD(&head->task_list);
}
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
long prepare_to_wait_event(waitqueue_head *, waitqueue_entry *, long) { return -ERESTARTSYS; }
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
void schedule() {}
long schedule_timeout(long t) { return t; }
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 0; }
int seq_printf(seq_file *, const char *, ...) { return 0; }
int fasync_helper(int, filp *, int, fasync_struct **) { return 0; }
void kill_fasync(fasync_struct **, int, int) {}
int __f_setown(filp *, pid *, int, int) { return 0; }
void file_owner_clear(filp *) {}
filp *fget_raw(unsigned int) { return nullptr; }
int printk(const char *, ...) { return 0; }
void panic(const char *, ...) { abort(); }
void fput(filp *) {}
fd_handle __fdget(unsigned int) { return {0}; }
void fdput(fd_handle) {}

}  // namespace quarn

// Host stand-ins for what the mount code calls outside the VFS: the first
// task and namespace proxy, task work and the delayed work (both refuse,
// so that final cleanups wait on the delayed list, which the tests run),
// the proc inode numbers of namespaces, the namespace capability test
// and the clock of nsfs inodes.
#include "host_first.h"

#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "kernfs.h"
#include "kmod.h"
#include "kobject.h"
#include "libfs.h"
#include "nsproxy.h"
#include "sched.h"
#include "sysfs.h"
#include "task.h"
#include "task_work.h"
#include "timekeeping.h"
#include "tty.h"
#include "workqueue.h"

extern "C" {
quarn::task_struct init_task;
}

namespace quarn {

nsproxy init_nsproxy;
user_namespace init_user_ns;

namespace {

unsigned int next_inum = 0xF0000000;

// The task list has only its head, and the test task uses the proxy.
struct first_task_setup {
	first_task_setup()
	{
		INIT_LIST_HEAD(&init_task.tasks);
		atomic_set(&init_nsproxy.count, 1);
		get_current()->nsproxy = &init_nsproxy;
	}
} first_task_setup_instance;

}  // namespace

void __wake_up_locked(waitqueue_head *, unsigned int, int) {}
void __put_task_struct(task_struct *) {}
int proc_inum_allocate(unsigned int *inum)
{
	*inum = next_inum++;
	return 0;
}
void proc_inum_release(unsigned int) {}
bool ns_capable(user_namespace *, int cap) { return capable(cap); }
timespec current_kernel_time() { return {}; }

// ---- sysfs and the kobject layer are not linked: the mount start-up finds
// them empty, and the "fs" directory is a record nobody looks into ---------
void kernfs_cache_init() {}
int sysfs_init_root_and_fs() { return 0; }
kobject *kobject_create_and_add(const char *, kobject *)
{
	static kobject fs_directory;
	return &fs_directory;
}

// ---- The mount tables' task: the test task --------------------------------
task_struct *get_proc_task(const inode_cache *) { return get_current(); }

// ---- Neither modules, nor terminals, nor the simple library's pseudo file
// systems (nsfs is never mounted here) --------------------------------------
int __request_module(bool, const char *, ...) { return -ENOENT; }
void tty_hangup_current_terminal() {}
dentry *mount_pseudo(fs_type_entry *, const char *, const super_block_ops *, const dentry_ops *, unsigned long)
{
	return ERR_PTR<dentry>(-ENODEV);
}
int simple_statfs(dentry *, fs_statistics *) { return -ENOSYS; }

}  // namespace quarn

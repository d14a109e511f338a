// Host stand-ins for what the mount code calls outside the VFS: the first
// task and namespace proxy, task work and the delayed work (both refuse,
// so that final cleanups wait on the delayed list, which the tests run),
// the proc inode numbers of namespaces, the namespace capability test
// and the clock of nsfs inodes.
#include "host_first.h"

#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "nsproxy.h"
#include "sched.h"
#include "task.h"
#include "task_work.h"
#include "timekeeping.h"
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

}  // namespace quarn

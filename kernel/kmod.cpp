// User-mode helpers and module requests. A request is queued on the
// ordered "khelper" workqueue, whose worker starts it as a new kernel
// thread; that thread drops the kernel-thread state and executes the
// program. The completion pointer passes between waiter and helper with an
// atomic exchange, so exactly one of them frees the request.
#include "atomic_rmw.h"
#include "kmod.h"

#include "capability.h"
#include "completion.h"
#include "cred.h"
#include "errno.h"
#include "exec.h"
#include "exit.h"
#include "irqflags.h"
#include "printk.h"
#include "sched.h"
#include "semaphore.h"
#include "signal.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"
#include "syscalls.h"
#include "sysctl.h"
#include "task.h"
#include "vsprintf.h"
#include "wait.h"

namespace quarn {

char modprobe_program_path[MODPROBE_PATH_LEN] = "/sbin/modprobe";

namespace {

// The helper thread of a request that waits for the exit shares the
// file-system information and files; both signal SIGCHLD.
constexpr unsigned long WAIT_CHILD_CLONE_FLAGS = 0x612;
constexpr unsigned long EXEC_CHILD_CLONE_FLAGS = SIGCHLD;
constexpr unsigned long RUNNING_HELPERS_TIMEOUT = 5 * HZ;
constexpr int MODULE_NAME_LEN = 60;
constexpr unsigned int MAX_KMOD_CONCURRENT = 50;
constexpr int MAX_KMOD_LOOP_MESSAGES = 5;

workqueue *usermodehelper_wq;

int usermodehelper_disable_level = UMH_DISABLED;
DECLARE_RWSEM(usermodehelper_rwsem);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

atomic_t usermodehelper_running_count;
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// Intersected into every helper's bounding and inheritable sets.
DEFINE_SPINLOCK(usermodehelper_cap_lock);
kernel_cap usermodehelper_cap_bset = {{0xFFFFFFFF, 0x0000003F}};
kernel_cap usermodehelper_cap_inheritable = {{0xFFFFFFFF, 0x0000003F}};

atomic_t kmod_concurrent;
int kmod_loop_msg;

const char *const modprobe_envp[] = {"HOME=/", "TERM=quarn", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};

void usermodehelper_free(usermodehelper_request *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

// The helper side is done: the waiter, if it still waits, frees the
// request; otherwise it is freed here.
void usermodehelper_complete(usermodehelper_request *info)
{
	completion *done = rmw_exchange(&info->complete, nullptr, __ATOMIC_SEQ_CST);
	if (done)
		complete(done);
	else
		usermodehelper_free(info);
}

// The helper's own thread: from kernel thread to the program.
int usermodehelper_exec_child(void *arg)
{
	usermodehelper_request *info = static_cast<usermodehelper_request *>(arg);
	task_struct *self = get_current();

	unsigned long flags;
	local_irq_save(flags);
	signal_reset_handlers(self, 1);
	local_irq_restore(flags);
	set_user_nice(self, 0);

	int retval = -ENOMEM;
	cred_jar *new_cred = prepare_kernel_cred(nullptr);
	if (new_cred) {
		spin_lock(&usermodehelper_cap_lock);
		new_cred->cap_bset = cap_intersect(usermodehelper_cap_bset, new_cred->cap_bset);
		new_cred->cap_inheritable = cap_intersect(usermodehelper_cap_inheritable, new_cred->cap_inheritable);
		spin_unlock(&usermodehelper_cap_lock);

		retval = info->init ? info->init(info, new_cred) : 0;
		if (retval) {
			abort_creds(new_cred);
		} else {
			commit_creds(new_cred);
			retval = exec_program_by_path(pathname_from_kernel_string(info->path), info->argv, info->envp);
		}
	}

	info->retval = retval;
	if (!(info->wait & UMH_WAIT_PROC))
		usermodehelper_complete(info);
	// On success the thread goes on in the new program.
	if (!retval)
		return 0;
	do_exit(0);
}

// Waits for the program's exit so that its status reaches the waiter.
int usermodehelper_wait_child(void *arg)
{
	usermodehelper_request *info = static_cast<usermodehelper_request *>(arg);
	kernel_sigaction(SIGCHLD, 0);
	long pid = spawn_kernel_thread_task(usermodehelper_exec_child, info, EXEC_CHILD_CLONE_FLAGS);
	if (pid < 0) {
		info->retval = static_cast<int>(pid);
	} else {
		// A failed exec exits with 0: the child's own error then stands.
		int status = -ECHILD;
		syscall_wait4(static_cast<int>(pid), user_ptr<int>{reinterpret_cast<uintptr_t>(&status)}, 0,
			      user_ptr<void>{0});
		if (status)
			info->retval = status;
	}
	usermodehelper_complete(info);
	do_exit(0);
}

void usermodehelper_work_fn(work_struct *work)
{
	usermodehelper_request *info = container_of(work, &usermodehelper_request::work);
	long pid;
	if (info->wait & UMH_WAIT_PROC)
		pid = spawn_kernel_thread_task(usermodehelper_wait_child, info, WAIT_CHILD_CLONE_FLAGS);
	else
		pid = spawn_kernel_thread_task(usermodehelper_exec_child, info, EXEC_CHILD_CLONE_FLAGS);
	if (pid < 0) {
		info->retval = static_cast<int>(pid);
		usermodehelper_complete(info);
	}
}

void helper_lock() { atomic_inc(&usermodehelper_running_count); }

void helper_unlock()
{
	if (atomic_dec_and_test(&usermodehelper_running_count))
		wake_up(&running_helpers_waitq);
}

void free_modprobe_argv(usermodehelper_request *info)
{
	kfree(info->argv[3]);
	kfree(info->argv);
}

int call_modprobe(const char *module_name, int wait)
{
	char **argv = static_cast<char **>(kmalloc(5 * sizeof(char *), GFP_KERNEL));
	if (!argv)
		return -ENOMEM;
	char *name = kstrdup(module_name, GFP_KERNEL);
	if (!name) {
		kfree(argv);
		return -ENOMEM;
	}
	argv[0] = modprobe_program_path;
	argv[1] = const_cast<char *>("-q");
	argv[2] = const_cast<char *>("--");
	argv[3] = name;
	argv[4] = nullptr;
	usermodehelper_request *info =
		call_usermodehelper_setup(modprobe_program_path, argv, const_cast<char **>(modprobe_envp),
					  GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
	if (!info) {
		kfree(name);
		kfree(argv);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------

usermodehelper_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
						  int (*init)(usermodehelper_request *info, cred_jar *new_cred),
						  void (*cleanup)(usermodehelper_request *info), void *data)
{
	auto *info = static_cast<usermodehelper_request *>(kzalloc(sizeof(usermodehelper_request), gfp));
	if (!info)
		return nullptr;
	INIT_WORK(&info->work, usermodehelper_work_fn);
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

int call_usermodehelper_exec(usermodehelper_request *info, int wait)
{
	DECLARE_COMPLETION(done);
	int retval = 0;

	if (!info->path) {
		usermodehelper_free(info);
		return -EINVAL;
	}
	helper_lock();
	if (!usermodehelper_wq || usermodehelper_disable_level) {
		retval = -EBUSY;
		usermodehelper_free(info);
		goto unlock;
	}
	info->complete = wait == UMH_NO_WAIT ? nullptr : &done;
	info->wait = wait;
	queue_work(usermodehelper_wq, &info->work);
	if (wait == UMH_NO_WAIT)
		goto unlock;

	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_killable(&done);
		if (retval) {
			// Killed: if the helper side has not finished it will find
			// no completion and free the request itself.
			if (rmw_exchange(&info->complete, nullptr, __ATOMIC_SEQ_CST))
				goto unlock;
			wait_for_completion(&done);
		}
	} else {
		wait_for_completion(&done);
	}
	retval = info->retval;
	usermodehelper_free(info);
unlock:
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
	usermodehelper_request *info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

int __request_module(bool wait, const char *fmt, ...)
{
	if (!modprobe_program_path[0])
		return 0;

	char module_name[MODULE_NAME_LEN];
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(module_name, sizeof(module_name), fmt, args);
	va_end(args);
	if (len >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;

	unsigned int limit = MAX_KMOD_CONCURRENT;
	if (static_cast<unsigned int>(max_threads / 2) < limit)
		limit = static_cast<unsigned int>(max_threads / 2);
	if (static_cast<unsigned int>(atomic_inc_return(&kmod_concurrent)) > limit) {
		if (kmod_loop_msg < MAX_KMOD_LOOP_MESSAGES) {
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
			kmod_loop_msg++;
		}
		atomic_dec(&kmod_concurrent);
		return -ENOMEM;
	}
	int ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
	atomic_dec(&kmod_concurrent);
	return ret;
}

// ---- Enabling and disabling helpers ---------------------------------------------------

void usermodehelper_create_workqueue()
{
	usermodehelper_wq = alloc_ordered_workqueue("khelper", WORKQ_MEM_RECLAIM);
}

void usermodehelper_set_disable_level(int level)
{
	down_write(&usermodehelper_rwsem);
	usermodehelper_disable_level = level;
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&usermodehelper_rwsem);
}

int usermodehelper_disable_and_drain(int level)
{
	if (!level)
		return -EINVAL;
	down_write(&usermodehelper_rwsem);
	usermodehelper_disable_level = level;
	up_write(&usermodehelper_rwsem);

	long left = wait_event_timeout(running_helpers_waitq, atomic_read(&usermodehelper_running_count) == 0,
				       static_cast<long>(RUNNING_HELPERS_TIMEOUT));
	if (left)
		return 0;
	usermodehelper_set_disable_level(UMH_ENABLED);
	return -EAGAIN;
}

int usermodehelper_read_trylock()
{
	DEFINE_WAIT(wait);
	int ret = 0;
	down_read(&usermodehelper_rwsem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!usermodehelper_disable_level)
			break;
		if (usermodehelper_disable_level == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&usermodehelper_rwsem);
		if (ret)
			break;
		schedule();
		down_read(&usermodehelper_rwsem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	if (timeout < 0)
		return -EINVAL;
	DEFINE_WAIT(wait);
	down_read(&usermodehelper_rwsem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disable_level)
			break;
		up_read(&usermodehelper_rwsem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&usermodehelper_rwsem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock() { up_read(&usermodehelper_rwsem); }

// ---- /proc/sys/kernel/usermodehelper ------------------------------------------------

int usermodehelper_cap_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			      loff_t *ppos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	kernel_cap *cap;
	if (table->data == reinterpret_cast<void *>(1))
		cap = &usermodehelper_cap_bset;
	else if (table->data == reinterpret_cast<void *>(2))
		cap = &usermodehelper_cap_inheritable;
	else
		return -EINVAL;

	unsigned long words[2];
	spin_lock(&usermodehelper_cap_lock);
	words[0] = cap->cap[0];
	words[1] = cap->cap[1];
	spin_unlock(&usermodehelper_cap_lock);

	sysctl_table_entry t = *table;
	t.data = words;
	t.maxlen = sizeof(words);
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	// Capabilities can only be taken away.
	if (write) {
		kernel_cap written = {{static_cast<u32>(words[0]), static_cast<u32>(words[1])}};
		spin_lock(&usermodehelper_cap_lock);
		*cap = cap_intersect(*cap, written);
		spin_unlock(&usermodehelper_cap_lock);
	}
	return 0;
}

}  // namespace quarn

// Namespace proxies. Only the mount namespace can be new (clone and
// unshare with a new mount namespace); every other kind exists once, and
// asking for a new one is refused.
#include "nsproxy.h"

#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "net_namespace.h"
#include "syscalls.h"
#include "vfs.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "utsname.h"

namespace quarn {

// The IPC code's namespace.
extern ipc_namespace init_ipc_ns;

nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
};

namespace {

kmem_cache *nsproxy_cachep;

void mnt_ns_put(mnt_namespace *ns)
{
	if (ns)
		mnt_namespace_put(ns);
}

}  // namespace

void nsproxy_cache_init() { nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, SLAB_PANIC, nullptr); }

nsproxy *nsproxy_create(unsigned long flags, task_struct *task, user_namespace *user_ns, fs_cache *new_fs)
{
	nsproxy *old = task->nsproxy;
	nsproxy *ns = static_cast<nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	if (!ns)
		return ERR_PTR<nsproxy>(-ENOMEM);
	atomic_set(&ns->count, 1);

	// The mount namespace: a copy with a new one asked for, else the same
	// one with a reference (the mount code's).
	if (old->mnt_ns) {
		ns->mnt_ns = mnt_namespace_copy(flags, old->mnt_ns, user_ns, new_fs);
		if (IS_ERR(ns->mnt_ns)) {
			long err = PTR_ERR(ns->mnt_ns);
			kmem_cache_free(nsproxy_cachep, ns);
			return ERR_PTR<nsproxy>(err);
		}
	} else {
		ns->mnt_ns = old->mnt_ns;
	}

	// No other kind of namespace can be made.
	int err = 0;
	if (flags & (CF_NEW_UTS_NS | CF_NEW_IPC_NS | CF_NEW_PID_NS | CF_NEW_NET_NS))
		err = -EINVAL;
	if (err) {
		mnt_ns_put(ns->mnt_ns);
		kmem_cache_free(nsproxy_cachep, ns);
		return ERR_PTR<nsproxy>(err);
	}
	ns->uts_ns = old->uts_ns;
	ns->ipc_ns = old->ipc_ns;
	ns->pid_ns_for_children = old->pid_ns_for_children;
	ns->net_ns = old->net_ns;
	return ns;
}

int nsproxy_copy_for_fork(unsigned long flags, task_struct *task)
{
	nsproxy *old = task->nsproxy;
	if (!old)
		return 0;
	if (!(flags & CLONE_NAMESPACE_FLAGS)) {
		get_nsproxy(old);
		return 0;
	}
	if (!ns_capable(task->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// The undo list is shared with the caller, whose namespace it belongs to.
	if ((flags & (CF_NEW_IPC_NS | CF_SHARE_SEM_UNDO)) == (CF_NEW_IPC_NS | CF_SHARE_SEM_UNDO))
		return -EINVAL;

	nsproxy *ns = nsproxy_create(flags, task, task->cred->user_ns, task->fs);
	if (IS_ERR(ns))
		return static_cast<int>(PTR_ERR(ns));
	task->nsproxy = ns;
	return 0;
}

int nsproxy_unshare(unsigned long flags, nsproxy **new_nsp, cred_jar *new_cred, fs_cache *new_fs)
{
	if (!(flags & CLONE_NAMESPACE_FLAGS))
		return 0;
	user_namespace *user_ns = new_cred ? new_cred->user_ns : &init_user_ns;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	task_struct *task = get_current();
	nsproxy *ns = nsproxy_create(flags, task, user_ns, new_fs ? new_fs : task->fs);
	if (IS_ERR(ns))
		return static_cast<int>(PTR_ERR(ns));
	*new_nsp = ns;
	return 0;
}

void nsproxy_free(nsproxy *ns)
{
	mnt_ns_put(ns->mnt_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

void nsproxy_switch(task_struct *task, nsproxy *ns)
{
	nsproxy *old = task->nsproxy;
	__atomic_store_n(&task->nsproxy, ns, __ATOMIC_RELEASE);
	if (old && atomic_dec_and_test(&old->count))
		nsproxy_free(old);
}

void nsproxy_exit(task_struct *task) { nsproxy_switch(task, nullptr); }

long syscall_setns(int fd, int nstype)
{
	task_struct *task = get_current();
	filp *file = nsfs_file_from_fd(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);

	ns_common *ns = static_cast<ns_common *>(file->inode->private_data);
	long err = -EINVAL;
	if (!nstype || ns->ops->type == nstype) {
		nsproxy *proxy = nsproxy_create(0, task, &init_user_ns, task->fs);
		if (IS_ERR(proxy)) {
			err = PTR_ERR(proxy);
		} else {
			err = ns->ops->install(proxy, ns);
			if (err)
				nsproxy_free(proxy);
			else
				nsproxy_switch(task, proxy);
		}
	}
	fput(file);
	return err;
}

}  // namespace quarn

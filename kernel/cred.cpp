// Credentials: the prepare/commit protocol, overrides, the copies a new
// task gets and the release at reaping.
//
// A published record is never written: every change goes through a copy
// from prepare_creds that commit_creds installs or abort_creds drops.
// Records are freed one grace period after their last reference, so that
// readers that found them under RCU stay safe.
#include "binfmts.h"
#include "cred.h"

#include "capability.h"
#include "errno.h"
#include "mm_types.h"
#include "panic.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vfs.h"

namespace quarn {

user_namespace init_user_ns = {ATOMIC_INIT(3), 0};

int overflowuid = 65534;
int overflowgid = 65534;

cred_jar init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = 0,
	.gid = 0,
	.suid = 0,
	.sgid = 0,
	.euid = 0,
	.egid = 0,
	.fsuid = 0,
	.fsgid = 0,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
	.rcu = {},
};

namespace {

kmem_cache *cred_jar_cache;

void cred_free_after_grace(rcu_head *head)
{
	cred_jar *cred = container_of(head, &cred_jar::rcu);

	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", static_cast<void *>(cred),
		      atomic_read(&cred->usage));
	if (cred->group_info)
		put_group_info(cred->group_info);
	uid_record_put(cred->user);
	kmem_cache_free(cred_jar_cache, cred);
}

// A reference unless the record is already on its way out (usage 0).
bool get_cred_unless_zero(const cred_jar *cred)
{
	atomic_t *usage = &const_cast<cred_jar *>(cred)->usage;
	int old = atomic_read(usage);
	while (old != 0) {
		int seen = atomic_cmpxchg(usage, old, old + 1);
		if (seen == old)
			return true;
		old = seen;
	}
	return false;
}

cred_jar *cred_alloc_copy(const cred_jar *old)
{
	cred_jar *cred = static_cast<cred_jar *>(kmem_cache_alloc(cred_jar_cache, GFP_KERNEL));
	if (!cred)
		return nullptr;
	memcpy(cred, old, sizeof(*cred));
	atomic_set(&cred->usage, 1);
	get_group_info(cred->group_info);
	get_uid(cred->user);
	return cred;
}

}  // namespace

void cred_create_cache()
{
	cred_jar_cache =
		kmem_cache_create("cred_jar", sizeof(cred_jar), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

const cred_jar *current_cred() { return get_current()->cred; }

const cred_jar *current_real_cred() { return get_current()->real_cred; }

void __put_cred(cred_jar *cred) { call_rcu(&cred->rcu, cred_free_after_grace); }

cred_jar *prepare_creds() { return cred_alloc_copy(get_current()->cred); }

cred_jar *cred_prepare_for_exec() { return prepare_creds(); }

int commit_creds(cred_jar *cred)
{
	task_struct *task = get_current();
	const cred_jar *old = task->real_cred;

	get_cred(cred);  // the task holds two: objective and subjective

	// Changed identity or new privileges: other processes may no longer
	// inspect or signal it as freely as before.
	if (old->euid != cred->euid || old->egid != cred->egid || old->fsuid != cred->fsuid ||
	    old->fsgid != cred->fsgid || !cap_issubset(cred->cap_permitted, old->cap_permitted)) {
		if (task->mm) {
			unsigned long mode = static_cast<unsigned long>(suid_dumpable);
			task->mm->flags = (task->mm->flags & ~MMF_DUMPABLE_MASK) | (mode & MMF_DUMPABLE_MASK);
		}
		task->pdeath_signal = 0;
		smp_mb();
	}

	if (cred->user != old->user)
		atomic_inc(&cred->user->processes);
	// Publication order for RCU readers: objective, then subjective.
	__atomic_store_n(&task->real_cred, cred, __ATOMIC_RELEASE);
	__atomic_store_n(&task->cred, cred, __ATOMIC_RELEASE);
	if (cred->user != old->user)
		atomic_dec(&old->user->processes);

	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(cred_jar *cred) { put_cred(cred); }

const cred_jar *override_creds(const cred_jar *cred)
{
	task_struct *task = get_current();
	const cred_jar *old = task->cred;

	get_cred(cred);
	__atomic_store_n(&task->cred, cred, __ATOMIC_RELEASE);
	return old;
}

void revert_creds(const cred_jar *old)
{
	task_struct *task = get_current();
	const cred_jar *override = task->cred;

	__atomic_store_n(&task->cred, old, __ATOMIC_RELEASE);
	put_cred(override);
}

const cred_jar *cred_get_task_reference(task_struct *task)
{
	const cred_jar *cred;

	rcu_read_lock();
	do
		cred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
	while (!get_cred_unless_zero(cred));
	rcu_read_unlock();
	return cred;
}

cred_jar *prepare_kernel_cred(task_struct *daemon)
{
	const cred_jar *old = daemon ? cred_get_task_reference(daemon) : get_cred(&init_cred);
	cred_jar *cred = cred_alloc_copy(old);
	put_cred(old);
	return cred;
}

int set_security_override(cred_jar *, u32) { return 0; }

int set_security_override_from_ctx(cred_jar *, const char *secctx)
{
	// Security contexts are not supported; the text is measured first, as
	// a context lookup would.
	(void)strlen(secctx);
	return -EOPNOTSUPP;
}

int set_create_files_as(cred_jar *cred, inode_cache *inode)
{
	cred->fsuid = inode->uid;
	cred->fsgid = inode->gid;
	return 0;
}

int cred_copy_for_fork(task_struct *task, unsigned long clone_flags)
{
	if (clone_flags & CF_THREAD) {
		task->real_cred = get_cred(task->cred);
		get_cred(task->cred);
		atomic_inc(&task->cred->user->processes);
		return 0;
	}

	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	if (clone_flags & CF_NEW_USER_NS) {
		abort_creds(cred);
		return -EINVAL;
	}
	atomic_inc(&cred->user->processes);
	task->cred = task->real_cred = get_cred(cred);
	return 0;
}

void cred_release_task(task_struct *task)
{
	const cred_jar *cred = task->real_cred;
	task->real_cred = nullptr;
	put_cred(cred);

	cred = task->cred;
	task->cred = nullptr;
	put_cred(cred);
}

}  // namespace quarn

// The id calls: process, thread and parent ids, and the user and group
// ids with their changes. Every change prepares a copy of the caller's
// credentials, applies the rule, and commits or aborts it; privilege is
// CAP_SETUID for uids and CAP_SETGID for gids.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "pid.h"
#include "sched.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"

namespace quarn {

namespace {

constexpr u32 ID_UNCHANGED = 0xffffffff;

bool uid_privileged() { return ns_capable(&init_user_ns, CAP_SETUID); }
bool gid_privileged() { return ns_capable(&init_user_ns, CAP_SETGID); }

// The capability sets follow the uid change of that kind; then commit.
long fix_capabilities_and_commit(cred_jar *cred, const cred_jar *old, int kind)
{
	int retval = cap_task_fix_setuid(cred, old, kind);
	if (retval < 0) {
		abort_creds(cred);
		return retval;
	}
	return commit_creds(cred);
}

}  // namespace

// The per-user record of the new real uid replaces the prepared
// credentials' one; a user over its process limit makes the next exec fail.
int cred_set_user(cred_jar *cred)
{
	uid_cache *user = uid_record_alloc(cred->uid);
	if (!user)
		return -EAGAIN;

	task_struct *task = get_current();
	if (atomic_read(&user->processes) >= static_cast<int>(task->signal->rlim[RLIMIT_NPROC].rlim_cur) &&
	    user != &root_user)
		task->flags |= PF_NPROC_EXCEEDED;
	else
		task->flags &= ~PF_NPROC_EXCEEDED;

	uid_record_put(cred->user);
	cred->user = user;
	return 0;
}

// Only the initial pid namespace exists (a new one is refused at clone):
// every caller sees the top-level numbers, which the task record keeps.
long syscall_getpid() { return get_current()->tgid; }

long syscall_gettid() { return get_current()->pid; }

long syscall_getppid()
{
	rcu_read_lock();
	long nr = __atomic_load_n(&get_current()->real_parent, __ATOMIC_CONSUME)->tgid;
	rcu_read_unlock();
	return nr;
}

long syscall_getuid() { return from_kuid_munged(current_cred()->uid); }
long syscall_geteuid() { return from_kuid_munged(current_cred()->euid); }
long syscall_getgid() { return from_kgid_munged(current_cred()->gid); }
long syscall_getegid() { return from_kgid_munged(current_cred()->egid); }

long syscall_setuid(u32 uid)
{
	if (uid == ID_UNCHANGED)
		return -EINVAL;
	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	const cred_jar *old = current_cred();

	int retval = -EPERM;
	if (uid_privileged()) {
		cred->suid = cred->uid = uid;
		if (uid != old->uid) {
			retval = cred_set_user(cred);
			if (retval < 0)
				goto error;
		}
	} else if (uid != old->uid && uid != cred->suid) {
		goto error;
	}
	cred->fsuid = cred->euid = uid;

	return fix_capabilities_and_commit(cred, old, LSM_SETID_ID);

error:
	abort_creds(cred);
	return retval;
}

long syscall_setgid(u32 gid)
{
	if (gid == ID_UNCHANGED)
		return -EINVAL;
	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	const cred_jar *old = current_cred();

	if (gid_privileged()) {
		cred->gid = cred->egid = cred->sgid = cred->fsgid = gid;
	} else if (gid == old->gid || gid == old->sgid) {
		cred->egid = cred->fsgid = gid;
	} else {
		abort_creds(cred);
		return -EPERM;
	}
	return commit_creds(cred);
}

long syscall_setreuid(u32 ruid, u32 euid)
{
	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	const cred_jar *old = current_cred();

	int retval = -EPERM;
	if (ruid != ID_UNCHANGED) {
		cred->uid = ruid;
		if (old->uid != ruid && old->euid != ruid && !uid_privileged())
			goto error;
	}
	if (euid != ID_UNCHANGED) {
		cred->euid = euid;
		if (old->uid != euid && old->euid != euid && old->suid != euid && !uid_privileged())
			goto error;
	}
	if (cred->uid != old->uid) {
		retval = cred_set_user(cred);
		if (retval < 0)
			goto error;
	}
	if (ruid != ID_UNCHANGED || (euid != ID_UNCHANGED && euid != old->uid))
		cred->suid = cred->euid;
	cred->fsuid = cred->euid;

	return fix_capabilities_and_commit(cred, old, LSM_SETID_RE);

error:
	abort_creds(cred);
	return retval;
}

long syscall_setregid(u32 rgid, u32 egid)
{
	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	const cred_jar *old = current_cred();

	if (rgid != ID_UNCHANGED) {
		if (old->gid == rgid || old->egid == rgid || gid_privileged())
			cred->gid = rgid;
		else
			goto error;
	}
	if (egid != ID_UNCHANGED) {
		if (old->gid == egid || old->egid == egid || old->sgid == egid || gid_privileged())
			cred->egid = egid;
		else
			goto error;
	}
	if (rgid != ID_UNCHANGED || (egid != ID_UNCHANGED && egid != old->gid))
		cred->sgid = cred->egid;
	cred->fsgid = cred->egid;
	return commit_creds(cred);

error:
	abort_creds(cred);
	return -EPERM;
}

namespace {

// Each given id must equal one of the old real, effective and saved ids.
bool one_of(u32 id, u32 a, u32 b, u32 c) { return id == ID_UNCHANGED || id == a || id == b || id == c; }

}  // namespace

long syscall_setresuid(u32 ruid, u32 euid, u32 suid)
{
	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	const cred_jar *old = current_cred();

	int retval = -EPERM;
	if (!uid_privileged()) {
		if (!one_of(ruid, old->uid, old->euid, old->suid) || !one_of(euid, old->uid, old->euid, old->suid) ||
		    !one_of(suid, old->uid, old->euid, old->suid))
			goto error;
	}
	if (ruid != ID_UNCHANGED) {
		cred->uid = ruid;
		if (ruid != old->uid) {
			retval = cred_set_user(cred);
			if (retval < 0)
				goto error;
		}
	}
	if (euid != ID_UNCHANGED)
		cred->euid = euid;
	if (suid != ID_UNCHANGED)
		cred->suid = suid;
	cred->fsuid = cred->euid;

	return fix_capabilities_and_commit(cred, old, LSM_SETID_RES);

error:
	abort_creds(cred);
	return retval;
}

long syscall_setresgid(u32 rgid, u32 egid, u32 sgid)
{
	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	const cred_jar *old = current_cred();

	if (!gid_privileged()) {
		if (!one_of(rgid, old->gid, old->egid, old->sgid) || !one_of(egid, old->gid, old->egid, old->sgid) ||
		    !one_of(sgid, old->gid, old->egid, old->sgid)) {
			abort_creds(cred);
			return -EPERM;
		}
	}
	if (rgid != ID_UNCHANGED)
		cred->gid = rgid;
	if (egid != ID_UNCHANGED)
		cred->egid = egid;
	if (sgid != ID_UNCHANGED)
		cred->sgid = sgid;
	cred->fsgid = cred->egid;
	return commit_creds(cred);
}

namespace {

long put_three_ids(u32 real, u32 effective, u32 saved, user_ptr<u32> rp, user_ptr<u32> ep, user_ptr<u32> sp,
		   u32 (*munge)(u32))
{
	if (put_user(munge(real), rp) || put_user(munge(effective), ep) || put_user(munge(saved), sp))
		return -EFAULT;
	return 0;
}

}  // namespace

long syscall_getresuid(user_ptr<u32> ruidp, user_ptr<u32> euidp, user_ptr<u32> suidp)
{
	const cred_jar *cred = current_cred();
	return put_three_ids(cred->uid, cred->euid, cred->suid, ruidp, euidp, suidp, from_kuid_munged);
}

long syscall_getresgid(user_ptr<u32> rgidp, user_ptr<u32> egidp, user_ptr<u32> sgidp)
{
	const cred_jar *cred = current_cred();
	return put_three_ids(cred->gid, cred->egid, cred->sgid, rgidp, egidp, sgidp, from_kgid_munged);
}

namespace {

// The fs id changes: the result is always the old fs id. An accepted id
// (one of the caller's ids, or with the privilege) that differs is set;
// for uids the capability sets follow.
long set_fs_id(u32 id, bool is_uid)
{
	const cred_jar *old = current_cred();
	u32 old_fs = is_uid ? old->fsuid : old->fsgid;
	long result = is_uid ? from_kuid_munged(old_fs) : from_kgid_munged(old_fs);
	if (id == ID_UNCHANGED)
		return result;

	cred_jar *cred = prepare_creds();
	if (!cred)
		return result;
	bool accepted = is_uid ? (id == old->uid || id == old->euid || id == old->suid || id == old->fsuid ||
				  uid_privileged())
			       : (id == old->gid || id == old->egid || id == old->sgid || id == old->fsgid ||
				  gid_privileged());
	if (accepted && id != old_fs) {
		if (is_uid)
			cred->fsuid = id;
		else
			cred->fsgid = id;
		if (!is_uid || cap_task_fix_setuid(cred, old, LSM_SETID_FS) == 0) {
			commit_creds(cred);
			return result;
		}
	}
	abort_creds(cred);
	return result;
}

}  // namespace

long syscall_setfsuid(u32 uid) { return set_fs_id(uid, true); }

long syscall_setfsgid(u32 gid) { return set_fs_id(gid, false); }

}  // namespace quarn

// Capabilities: whether a task holds one, the capget and capset calls,
// and the fixed rules other subsystems call at their decision points.
// Every test is made against the initial (only) user namespace.
#include "capability.h"

#include "cred.h"
#include "dcache.h"
#include "errno.h"
#include "file.h"
#include "vfs.h"
#include "init.h"
#include "mm.h"
#include "panic.h"
#include "pid.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "sysctl.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"

namespace quarn {

// Read by get_file_caps on each exec. When it is zero, files are treated as carrying no
// capabilities; the no_file_caps boot option clears it.
int file_caps_enabled = 1;
// The configured floor for mappings. update_mmap_min_addr copies it into mmap_min_addr, so a
// change here takes effect there only after that call.
unsigned long dac_mmap_min_addr = 4096;

namespace {

// The once-only notices of the old interface versions.
bool warned_v1;
bool warned_v2;

// There is one user namespace: every credentials record lives in it.
int cap_capable(const cred_jar *cred, int cap) { return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM; }

bool uid_is_root(u32 uid) { return uid == 0; }

}  // namespace

// Both the namespace and the last argument are ignored, so the answer depends only on the
// effective set of cred. It returns 0 or -EPERM, which callers compare with 0 to get a bool.
int cap_check_in_user_ns(const cred_jar *cred, user_namespace *, int cap, int) { return cap_capable(cred, cap); }

// Tests the calling task and, on success only, marks it with PF_SUPERPRIV. Call it only when the
// privilege is about to be relied on, since asking leaves a trace on the task. An invalid cap
// never returns: it logs and spins.
bool ns_capable(user_namespace *ns, int cap)
{
	if (!cap_valid(cap)) {
		printk(KERN_CRIT "capability: capable() called with invalid cap=%u\n", static_cast<unsigned int>(cap));
		// A caller passed a number that names no capability: a kernel
		// fault that cannot be answered safely either way.
		for (;;)
			barrier();
	}
	if (cap_check_in_user_ns(current_cred(), ns, cap, 1) == 0) {
		get_current()->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool capable_wrt_inode_uidgid(const inode_cache *, int cap) { return capable(cap); }

// Unlike ns_capable, an invalid cap is simply refused here, and success does not set PF_SUPERPRIV,
// because the caller's own privilege was not what counted.
bool file_ns_capable(const filp *file, user_namespace *ns, int cap)
{
	if (!cap_valid(cap))
		return false;
	// The credentials that opened the file decide, not the caller's.
	return cap_check_in_user_ns(file->cred, ns, cap, 1) == 0;
}

// Looks at another task's real_cred, which can be replaced while we read it. The RCU read section
// keeps the record alive until the bit has been tested, so the pointer must not be used after the
// unlock.
bool has_ns_capability(task_struct *task, user_namespace *ns, int cap)
{
	rcu_read_lock();
	bool held = cap_check_in_user_ns(__atomic_load_n(&task->real_cred, __ATOMIC_CONSUME), ns, cap, 1) == 0;
	rcu_read_unlock();
	return held;
}

bool has_ns_capability_noaudit(task_struct *task, user_namespace *ns, int cap)
{
	rcu_read_lock();
	bool held = cap_check_in_user_ns(__atomic_load_n(&task->real_cred, __ATOMIC_CONSUME), ns, cap, 0) == 0;
	rcu_read_unlock();
	return held;
}

bool task_holds_capability_noaudit(task_struct *task, int cap)
{
	return has_ns_capability_noaudit(task, &init_user_ns, cap);
}

// ---- The rules --------------------------------------------------------------------

int cap_ptrace_traceme(task_struct *parent)
{
	int ret = 0;
	rcu_read_lock();
	const cred_jar *cred = __atomic_load_n(&parent->real_cred, __ATOMIC_CONSUME);
	const cred_jar *child = current_cred();
	// The current task is the one to be traced. The parent passes if it already holds everything
	// the child is permitted, or failing that if it has CAP_SYS_PTRACE. With child 0x3 and parent
	// 0x1, bit 0x2 is missing and CAP_SYS_PTRACE decides.
	if (!cap_issubset(child->cap_permitted, cred->cap_permitted) &&
	    cap_check_in_user_ns(cred, &init_user_ns, CAP_SYS_PTRACE, 1) != 0)
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

// Shared by the scheduler, nice and I/O priority rules. A caller may adjust a task whose permitted
// set lies within its own; otherwise it needs CAP_SYS_NICE. The subset test comes first, so
// PF_SUPERPRIV is not set when the privilege was not needed.
int cap_safe_nice(task_struct *task)
{
	bool subset;
	rcu_read_lock();
	subset = cap_issubset(__atomic_load_n(&task->real_cred, __ATOMIC_CONSUME)->cap_permitted,
			      current_cred()->cap_permitted);
	rcu_read_unlock();
	if (!subset && !ns_capable(&init_user_ns, CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

int cap_task_setscheduler(task_struct *task) { return cap_safe_nice(task); }

int cap_check_setioprio(task_struct *task, int) { return cap_safe_nice(task); }

int cap_task_setnice(task_struct *task, int) { return cap_safe_nice(task); }

int cap_check_settime() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_permit_netlink_send() { return 0; }

// Copies the three sets by value inside one read section, so they come from a single credentials
// record and stay usable after the unlock.
int cap_capget(task_struct *target, kernel_cap *effective, kernel_cap *inheritable, kernel_cap *permitted)
{
	rcu_read_lock();
	const cred_jar *cred = __atomic_load_n(&target->real_cred, __ATOMIC_CONSUME);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

// Checks everything before writing, so a refusal leaves new_cred untouched. The caller owns
// new_cred and must commit or abort it according to the result.
int cap_capset(cred_jar *new_cred, const cred_jar *old, const kernel_cap *effective,
	       const kernel_cap *inheritable, const kernel_cap *permitted)
{
	// Without CAP_SETPCAP the inheritable set may only take bits the
	// caller holds.
	if (cap_capable(current_cred(), CAP_SETPCAP) != 0 &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	// Nobody may add to the inheritable set what the bounding set lacks.
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	// The permitted set can only shrink, and effective stays within it.
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	return 0;
}

// Adjusts the capability sets after a uid change; new_cred must already carry the new ids, as they
// are compared with those in old. LSM_SETID_FS looks at fsuid alone, the other kinds at uid, euid
// and suid.
int cap_task_fix_setuid(cred_jar *new_cred, const cred_jar *old, int kind)
{
	u32 securebits = current_cred()->securebits;

	switch (kind) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (securebits & SECFLAG_NO_UID_FIXUP)
			return 0;
		// All uids leaving root drop the privilege unless keep-caps asks
		// otherwise; the effective set follows the effective uid.
		if ((uid_is_root(old->uid) || uid_is_root(old->euid) || uid_is_root(old->suid)) &&
		    !uid_is_root(new_cred->uid) && !uid_is_root(new_cred->euid) && !uid_is_root(new_cred->suid) &&
		    !(securebits & SECFLAG_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		// This applies even with keep-caps set. Going from uids 0/0/0 to 1000/1000/1000 with
		// keep-caps leaves the permitted set whole but the effective set empty, so the task has to
		// raise what it needs through capset.
		if (uid_is_root(old->euid) && !uid_is_root(new_cred->euid))
			new_cred->cap_effective = CAP_EMPTY_SET;
		// Regaining a root euid restores the effective set from whatever is still permitted; if
		// the permitted set was emptied earlier, nothing comes back.
		if (!uid_is_root(old->euid) && uid_is_root(new_cred->euid))
			new_cred->cap_effective = new_cred->cap_permitted;
		return 0;
	case LSM_SETID_FS:
		if (securebits & SECFLAG_NO_UID_FIXUP)
			return 0;
		// Only the bits in CAP_FS_SET follow the fsuid; the rest of the effective set stays as it
		// was. On the way back to root they return only where the permitted set still has them.
		if (uid_is_root(old->fsuid) && !uid_is_root(new_cred->fsuid))
			new_cred->cap_effective = cap_drop(new_cred->cap_effective, CAP_FS_SET);
		if (!uid_is_root(old->fsuid) && uid_is_root(new_cred->fsuid))
			new_cred->cap_effective = cap_combine(new_cred->cap_effective,
							      cap_intersect(new_cred->cap_permitted, CAP_FS_SET));
		return 0;
	default:
		return -EINVAL;
	}
}

// Options that change something do all their checks before prepare_creds, so no error path has a
// prepared record to abort. An option not handled here gives -ENOSYS, which differs from the
// errors of the handled ones.
int cap_task_prctl(int option, unsigned long arg2)
{
	const cred_jar *old = current_cred();
	cred_jar *cred;

	switch (option) {
	case 23:  // bounding-set read
		// arg2 is compared as unsigned long before the narrowing cast, so a huge value cannot wrap
		// into a valid capability number.
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return cap_raised(old->cap_bset, static_cast<int>(arg2)) ? 1 : 0;
	case 24:  // bounding-set drop
		if (!ns_capable(&init_user_ns, CAP_SETPCAP))
			return -EPERM;
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		cred = prepare_creds();
		if (!cred)
			return -ENOMEM;
		cap_lower(cred->cap_bset, static_cast<int>(arg2));
		return commit_creds(cred);
	case 27:  // get secure bits
		return static_cast<int>(old->securebits);
	case 28: {  // set secure bits
		u32 locks = old->securebits & SECFLAG_ALL_LOCKS;
		u32 bits = static_cast<u32>(arg2);
		// Each lock bit sits one above the flag it guards, hence the shift. With lock 0x2 set, 0x2
		// >> 1 is 0x1, so a request that changes bit 0x1 is refused. Locks already set must also
		// stay set, unknown bits are rejected, and CAP_SETPCAP is required.
		if (((locks >> 1) & (old->securebits ^ bits)) || ((locks & ~bits) & SECFLAG_ALL_LOCKS) ||
		    (arg2 & ~static_cast<unsigned long>(SECFLAG_ALL_LOCKS | SECFLAG_ALL_BITS)) ||
		    cap_capable(old, CAP_SETPCAP) != 0)
			return -EPERM;
		cred = prepare_creds();
		if (!cred)
			return -ENOMEM;
		cred->securebits = bits;
		return commit_creds(cred);
	}
	case 7:  // get keep-caps
		return (old->securebits & SECFLAG_KEEP_CAPS) ? 1 : 0;
	case 8:  // set keep-caps
		if (arg2 > 1)
			return -EINVAL;
		// No capability is needed to change keep-caps; only its lock prevents it, and it does so
		// even when the requested value equals the present one.
		if (old->securebits & SECFLAG_KEEP_CAPS_LOCKED)
			return -EPERM;
		cred = prepare_creds();
		if (!cred)
			return -ENOMEM;
		if (arg2)
			cred->securebits |= SECFLAG_KEEP_CAPS;
		else
			cred->securebits &= ~SECFLAG_KEEP_CAPS;
		return commit_creds(cred);
	default:
		return -ENOSYS;
	}
}

int cap_check_setxattr_name(dentry *, const char *name, const void *, size_t, int)
{
	// The exact name must be tested before the prefix, which it also matches. That way file
	// capabilities need CAP_SETFCAP, while other "security." names need CAP_SYS_ADMIN. Names
	// outside that prefix pass here.
	if (!strcmp(name, "security.capability"))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (!strncmp(name, "security.", 9) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_check_removexattr_name(dentry *dentry, const char *name)
{
	return cap_check_setxattr_name(dentry, name, nullptr, 0, 0);
}

int cap_vm_commit_check(mm_struct *mm, long pages)
{
	// Lacking the capability is not a refusal, only an input to the overcommit decision. Calling
	// the check directly instead of capable() also keeps PF_SUPERPRIV from being set on ordinary
	// mappings.
	int cap_sys_admin = cap_check_in_user_ns(current_cred(), &init_user_ns, CAP_SYS_ADMIN, 0) == 0;
	return overcommit_check_and_charge(mm, pages, cap_sys_admin);
}

int cap_check_low_mmap_address(unsigned long addr)
{
	// The address is compared first, so ordinary mappings never consult the capability. With the
	// initial floor of 4096, address 4095 needs CAP_SYS_RAWIO and 4096 does not.
	if (addr < dac_mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	return 0;
}

// ---- Program execution --------------------------------------------------------------

namespace {

// Applies the file's sets to the new credentials; -EPERM when the file
// wants its permitted set effective and the bounding set withholds part.
int bprm_caps_from_vfs_caps(const cpu_vfs_cap_data *caps, exec_cap_request *req, bool *effective)
{
	cred_jar *cred = req->cred;
	*effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	if (caps->magic_etc & VFS_CAP_REVISION_MASK)
		req->has_file_caps = true;

	for (int i = 0; i < 2; i++) {
		u32 permitted = caps->permitted.cap[i];
		u32 inheritable = caps->inheritable.cap[i];
		// The file's permitted bits pass through the bounding set, its inheritable bits through
		// the task's inheritable set. With bounding 0xF, file permitted 0x3, and 0x10 in both
		// inheritable sets, the result is 0x3 | 0x10 = 0x13.
		cred->cap_permitted.cap[i] =
			(cred->cap_bset.cap[i] & permitted) | (cred->cap_inheritable.cap[i] & inheritable);
		// If the file wants 0x3 but only 0x1 was granted, a file with the effective flag fails to
		// execute, since such a program may not notice the loss. Without the flag it runs with
		// 0x1.
		if (permitted & ~cred->cap_permitted.cap[i])
			if (*effective)
				return -EPERM;
	}
	return 0;
}

// The permitted set is cleared first, so anything the old credentials held is not carried over on
// the paths where the file contributes nothing.
int get_file_caps(exec_cap_request *req, bool *effective)
{
	req->cred->cap_permitted = CAP_EMPTY_SET;
	*effective = false;
	if (!file_caps_enabled || req->file_on_nosuid_mount)
		return 0;

	cpu_vfs_cap_data caps;
	int ret = cap_get_vfs_caps_from_disk(req->file_dentry, &caps);
	// A file with no capability attribute is the normal case and becomes success with an empty
	// set. Other errors go back to the caller and stop the exec; a malformed attribute is also
	// logged.
	if (ret < 0) {
		if (ret == -EINVAL)
			printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", ret,
			       req->filename);
		else if (ret == -ENODATA)
			ret = 0;
		goto out;
	}
	ret = bprm_caps_from_vfs_caps(&caps, req, effective);

out:
	if (ret) {
		// The first word may already have been filled in when the second one failed, so the
		// partial result is wiped.
		req->cred->cap_permitted = CAP_EMPTY_SET;
		*effective = false;
	}
	return ret;
}

bool warned_setuid_and_fcaps;

}  // namespace

// Decodes the little-endian attribute byte by byte, which works on any host byte order and
// alignment. The size must match the revision exactly, and nothing past the header word is read
// until it does.
int cap_decode_vfs_caps(const u8 *data, int size, cpu_vfs_cap_data *caps)
{
	memset(caps, 0, sizeof(*caps));
	if (size < 4)
		return -EINVAL;
	auto word = [data](int i) {
		const u8 *p = data + 4 * i;
		return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
		       static_cast<u32>(p[3]) << 24;
	};
	caps->magic_etc = word(0);
	int tocopy;
	switch (caps->magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if (size != static_cast<int>(XATTR_CAPS_SZ_1))
			return -EINVAL;
		tocopy = 1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != static_cast<int>(XATTR_CAPS_SZ_2))
			return -EINVAL;
		tocopy = 2;
		break;
	default:
		return -EINVAL;
	}
	// Word 0 is the header, followed by permitted and inheritable pairs: pass 0 reads words 1 and
	// 2, pass 1 reads words 3 and 4. Revision 1 stops after the first pass, leaving the high words
	// zero from the memset.
	for (int i = 0; i < tocopy; i++) {
		caps->permitted.cap[i] = word(1 + 2 * i);
		caps->inheritable.cap[i] = word(2 + 2 * i);
	}
	caps->permitted.cap[1] &= CAP_HIGH_WORD_MASK;
	caps->inheritable.cap[1] &= CAP_HIGH_WORD_MASK;
	return 0;
}

int cap_get_vfs_caps_from_disk(const dentry *entry, cpu_vfs_cap_data *caps)
{
	memset(caps, 0, sizeof(*caps));
	// A missing entry, inode or getxattr operation is reported just like an absent attribute, so
	// callers have one "no capabilities" result to handle.
	inode_cache *inode = entry ? entry->inode : nullptr;
	if (!inode || !inode->ops->getxattr)
		return -ENODATA;

	u8 data[XATTR_CAPS_SZ_2];
	ssize_t size = inode->ops->getxattr(const_cast<dentry *>(entry), "security.capability", data, sizeof(data));
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return static_cast<int>(size);
	return cap_decode_vfs_caps(data, static_cast<int>(size), caps);
}

int cap_inode_has_file_caps(dentry *entry)
{
	inode_cache *inode = entry->inode;
	if (!inode->ops->getxattr)
		return 0;
	// A null buffer of size zero asks only for the attribute's length. Errors and an empty value
	// both count as having none.
	return inode->ops->getxattr(entry, "security.capability", nullptr, 0) > 0;
}

int cap_inode_drop_file_caps(dentry *entry)
{
	inode_cache *inode = entry->inode;
	if (!inode->ops->removexattr)
		return 0;
	return inode->ops->removexattr(entry, "security.capability");
}

// Works out the new program's sets in req->cred, which must already hold the uids and gids the
// program would get. The order matters: file sets, then root's grant, then the limits for unsafe
// execs, and last the ids and effective set derived from the outcome.
int cap_exec_compute_new_caps(exec_cap_request *req)
{
	const cred_jar *old = current_cred();
	cred_jar *cred = req->cred;
	bool effective = false;

	int ret = get_file_caps(req, &effective);
	if (ret < 0)
		return ret;

	if (!(cred->securebits & SECFLAG_NO_ROOT_CAPS)) {
		// A set-uid-root program with file capabilities gets only those.
		if (req->has_file_caps && !uid_is_root(cred->uid) && uid_is_root(cred->euid)) {
			if (!warned_setuid_and_fcaps) {
				warned_setuid_and_fcaps = true;
				printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. "
						 "Therefore not raising all capabilities.\n",
				       req->filename);
			}
		} else if (uid_is_root(cred->euid) || uid_is_root(cred->uid)) {
			// For root this replaces the file's grant. A real uid of root is enough for the
			// permitted set, but only a root euid makes it effective.
			cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
			if (uid_is_root(cred->euid))
				effective = true;
		}
	}

	// Tested before the reduction below, so the personality bits are cleared even if the gain is
	// then taken away.
	if (!cap_issubset(cred->cap_permitted, old->cap_permitted))
		req->per_clear |= PER_CLEAR_ON_SETID;

	// A traced, shared or no-new-privileges exec gains nothing.
	if ((cred->euid != old->uid || cred->egid != old->gid ||
	     !cap_issubset(cred->cap_permitted, old->cap_permitted)) &&
	    (req->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
		// A caller with CAP_SETUID keeps the changed ids unless no-new-privileges is set. The
		// permitted set is cut to the old one in either case.
		if (!ns_capable(&init_user_ns, CAP_SETUID) || (req->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			cred->euid = cred->uid;
			cred->egid = cred->gid;
		}
		cred->cap_permitted = cap_intersect(cred->cap_permitted, old->cap_permitted);
	}

	// Must follow the possible reset of euid and egid above, or the saved and filesystem ids would
	// keep the refused values.
	cred->suid = cred->fsuid = cred->euid;
	cred->sgid = cred->fsgid = cred->egid;
	// Effective is all or nothing: the whole permitted set or none of it. Keep-caps is dropped
	// below, so it does not carry over into the new program.
	cred->cap_effective = effective ? cred->cap_permitted : CAP_EMPTY_SET;
	req->cap_effective = effective;
	cred->securebits &= ~SECFLAG_KEEP_CAPS;
	return 0;
}

// Judges the credentials current at the time of the call, not req->cred, while req->cap_effective
// comes from cap_exec_compute_new_caps, which must have run before. Differing real and effective
// ids require secure mode for root as well.
bool cap_exec_needs_secure_mode(const exec_cap_request *req)
{
	const cred_jar *cred = current_cred();
	if (!uid_is_root(cred->uid)) {
		if (req->cap_effective)
			return true;
		if (!cap_isclear(cred->cap_permitted))
			return true;
	}
	return cred->euid != cred->uid || cred->egid != cred->gid;
}

// ---- capget and capset ---------------------------------------------------------------

namespace {

// The version's word count, or an error: -EFAULT for a header outside the
// caller's reach, -EINVAL (with the current version written back) for an
// unknown version.
int cap_validate_header(user_ptr<cap_user_header> header, unsigned int *tocopy)
{
	if (!access_ok(header, sizeof(cap_user_header)))
		return -EFAULT;
	u32 version;
	if (get_user(version, header.cast<u32>()))
		return -EFAULT;

	const char *comm = get_current()->comm;
	switch (version) {
	case CAPABILITY_VERSION_1:
		if (!warned_v1) {
			warned_v1 = true;
			printk(KERN_INFO "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
			       comm);
		}
		*tocopy = 1;
		return 0;
	case CAPABILITY_VERSION_2:
		if (!warned_v2) {
			warned_v2 = true;
			printk(KERN_INFO "capability: warning: `%s' uses deprecated v2 capabilities in a way that "
					 "may be insecure\n",
			       comm);
		}
		*tocopy = 2;
		return 0;
	case CAPABILITY_VERSION_3:
		*tocopy = 2;
		return 0;
	default:
		if (put_user(CAPABILITY_VERSION_3, header.cast<u32>()))
			return -EFAULT;
		return -EINVAL;
	}
}

}  // namespace

long syscall_capget(user_ptr<cap_user_header> header, user_ptr<cap_user_data> dataptr)
{
	unsigned int tocopy = 0;
	int ret = cap_validate_header(header, &tocopy);
	// A null data pointer turns the call into a version probe: the header check has already
	// written back the current version, so its -EINVAL becomes 0. A header that cannot be accessed
	// still gives -EFAULT.
	if (dataptr.is_null())
		return ret == -EINVAL ? 0 : ret;
	if (ret)
		return ret;

	int pid;
	// The pid is the second 32-bit word of the header, right after the version.
	if (get_user(pid, header.cast<int>() + 1))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	task_struct *target = get_current();
	kernel_cap effective, inheritable, permitted;
	// Held from the lookup to the end of the copy, so the found task cannot be freed in between.
	// Copying to user space waits until after the unlock because it may fault and sleep.
	rcu_read_lock();
	if (pid && pid != task_pid_vnr(target)) {
		target = find_task_by_vpid(pid);
		if (!target) {
			rcu_read_unlock();
			return -ESRCH;
		}
	}
	cap_capget(target, &effective, &inheritable, &permitted);
	rcu_read_unlock();

	cap_user_data kdata[2];
	for (unsigned int i = 0; i < tocopy; i++) {
		kdata[i].effective = effective.cap[i];
		kdata[i].permitted = permitted.cap[i];
		kdata[i].inheritable = inheritable.cap[i];
	}
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

long syscall_capset(user_ptr<cap_user_header> header, user_ptr<const cap_user_data> data)
{
	unsigned int tocopy = 0;
	int ret = cap_validate_header(header, &tocopy);
	if (ret)
		return ret;

	int pid;
	if (get_user(pid, header.cast<int>() + 1))
		return -EFAULT;
	// Only the caller's own sets can change.
	if (pid != 0 && pid != task_pid_vnr(get_current()))
		return -EPERM;

	// A version 1 caller supplies one word, and the second stays zero. A successful call therefore
	// clears capabilities 32 and up from all three sets.
	cap_user_data kdata[2] = {};
	if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	kernel_cap effective = CAP_EMPTY_SET, inheritable = CAP_EMPTY_SET, permitted = CAP_EMPTY_SET;
	for (unsigned int i = 0; i < tocopy; i++) {
		effective.cap[i] = kdata[i].effective;
		permitted.cap[i] = kdata[i].permitted;
		inheritable.cap[i] = kdata[i].inheritable;
	}
	// Drops bits beyond the last known capability, so stray high bits do not make the subset tests
	// in cap_capset fail.
	effective.cap[1] &= CAP_HIGH_WORD_MASK;
	permitted.cap[1] &= CAP_HIGH_WORD_MASK;
	inheritable.cap[1] &= CAP_HIGH_WORD_MASK;

	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	if (cap_capset(cred, current_cred(), &effective, &inheritable, &permitted)) {
		// The prepared record is still ours after a refusal and must be released; commit_creds
		// takes it over on success.
		abort_creds(cred);
		return -EPERM;
	}
	return commit_creds(cred);
}

// ---- Settings ------------------------------------------------------------------------

namespace {

void update_mmap_min_addr() { mmap_min_addr = dac_mmap_min_addr; }

// Makes the configured floor take effect during early boot, before any sysctl write can do so.
int mmap_min_addr_init()
{
	update_mmap_min_addr();
	return 0;
}
early_initcall(mmap_min_addr_init);

int no_file_caps_option(char *)
{
	file_caps_enabled = 0;
	return 1;
}
boot_setup("no_file_caps", no_file_caps_option);

}  // namespace

int mmap_min_addr_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	// Reading is open to anyone; only a write needs CAP_SYS_RAWIO, checked before the handler can
	// store a value.
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	// Has to come after the handler so that a newly written value is the one copied. After a read
	// it just copies the same value again.
	update_mmap_min_addr();
	return ret;
}

}  // namespace quarn

// Capabilities: the 38 rights of a task's credentials, the tests that
// decide whether the current task holds one, and the fixed rules other
// subsystems call at their decision points. There is no pluggable security
// layer: a decision point calls its rule directly.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;
struct cred_jar;
struct user_namespace;
struct inode_cache;
struct dentry;
struct filp;
struct mm_struct;

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_FILE_IMMUTABLE = 9;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_BROADCAST = 11;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_IPC_OWNER = 15;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_PACCT = 20;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_LEASE = 28;
constexpr int CAP_AUDIT_WRITE = 29;
constexpr int CAP_AUDIT_CONTROL = 30;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_MAC_OVERRIDE = 32;
constexpr int CAP_MAC_ADMIN = 33;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_BLOCK_SUSPEND = 36;
constexpr int CAP_AUDIT_READ = 37;
constexpr int CAP_LAST_CAP = CAP_AUDIT_READ;
constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// Secure bits; each lock (odd bit) freezes the bit below it.
constexpr u32 SECFLAG_NO_ROOT_CAPS = 0x1;
constexpr u32 SECFLAG_NO_ROOT_CAPS_LOCKED = 0x2;
constexpr u32 SECFLAG_NO_UID_FIXUP = 0x4;
constexpr u32 SECFLAG_NO_UID_FIXUP_LOCKED = 0x8;
constexpr u32 SECFLAG_KEEP_CAPS = 0x10;
constexpr u32 SECFLAG_KEEP_CAPS_LOCKED = 0x20;
constexpr u32 SECFLAG_ALL_BITS = 0x15;
constexpr u32 SECFLAG_ALL_LOCKS = 0x2a;

// The ABI of capget and capset.
constexpr u32 CAPABILITY_VERSION_1 = 0x19980330;
constexpr u32 CAPABILITY_VERSION_2 = 0x20071026;
constexpr u32 CAPABILITY_VERSION_3 = 0x20080522;
struct cap_user_header {
	u32 version;
	int pid;
};
struct cap_user_data {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};

// A 64-bit capability set, low word first; bits 0 to 37 are valid.
struct kernel_cap {
	u32 cap[2];
};

// Set operations; the high word of a set taken from outside is masked.
constexpr u32 CAP_HIGH_WORD_MASK = 0x3f;
constexpr kernel_cap CAP_EMPTY_SET = {{0, 0}};
constexpr kernel_cap CAP_FULL_SET = {{0xffffffff, CAP_HIGH_WORD_MASK}};
// The file-system subset: 0, 1, 2, 3, 4, 9, 27 and 32.
constexpr kernel_cap CAP_FS_SET = {{0x0800021f, 0x1}};
inline bool cap_raised(const kernel_cap &set, int cap) { return (set.cap[cap >> 5] >> (cap & 31)) & 1; }
inline void cap_raise(kernel_cap &set, int cap) { set.cap[cap >> 5] |= 1u << (cap & 31); }
inline void cap_lower(kernel_cap &set, int cap) { set.cap[cap >> 5] &= ~(1u << (cap & 31)); }
inline kernel_cap cap_combine(const kernel_cap &a, const kernel_cap &b)
{
	return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
inline kernel_cap cap_intersect(const kernel_cap &a, const kernel_cap &b)
{
	return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
inline kernel_cap cap_drop(const kernel_cap &a, const kernel_cap &drop)
{
	return {{a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1]}};
}
inline bool cap_isclear(const kernel_cap &a) { return !(a.cap[0] | a.cap[1]); }
// Every bit of a is also set in b.
inline bool cap_issubset(const kernel_cap &a, const kernel_cap &b) { return cap_isclear(cap_drop(a, b)); }

// The tests. The marking ones set PF_SUPERPRIV in the current task on
// success.
bool capable(int cap);
bool ns_capable(user_namespace *ns, int cap);
bool capable_wrt_inode_uidgid(const inode_cache *inode, int cap);
bool file_ns_capable(const filp *file, user_namespace *ns, int cap);
bool has_ns_capability(task_struct *task, user_namespace *ns, int cap);
bool has_ns_capability_noaudit(task_struct *task, user_namespace *ns, int cap);
// Whether the task's objective credentials hold cap, without marking the
// privilege as used.
bool task_holds_capability_noaudit(task_struct *task, int cap);
// 0 when the credentials' effective set has cap, else -EPERM.
int cap_check_in_user_ns(const cred_jar *cred, user_namespace *ns, int cap, int audit);

// The rules (0 permits, a negative error refuses).
int cap_ptrace_traceme(task_struct *parent);
int cap_safe_nice(task_struct *task);
int cap_task_setscheduler(task_struct *task);
int cap_check_setioprio(task_struct *task, int ioprio);
int cap_task_setnice(task_struct *task, int nice);
int cap_check_settime();
int cap_permit_netlink_send();
int cap_capget(task_struct *target, kernel_cap *effective, kernel_cap *inheritable, kernel_cap *permitted);
int cap_capset(cred_jar *new_cred, const cred_jar *old, const kernel_cap *effective,
	       const kernel_cap *inheritable, const kernel_cap *permitted);
// Kinds of id change for cap_task_fix_setuid.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;
int cap_task_fix_setuid(cred_jar *new_cred, const cred_jar *old, int kind);
// A capability option of prctl, or -ENOSYS when the option is none of them.
int cap_task_prctl(int option, unsigned long arg2);
int cap_check_setxattr_name(dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_check_removexattr_name(dentry *dentry, const char *name);
int cap_vm_commit_check(mm_struct *mm, long pages);
int cap_check_low_mmap_address(unsigned long addr);

// File capabilities ("security.capability"), decoded.
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap permitted;
	kernel_cap inheritable;
};
constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr size_t XATTR_CAPS_SZ_1 = 12;
constexpr size_t XATTR_CAPS_SZ_2 = 20;
int cap_get_vfs_caps_from_disk(const dentry *dentry, cpu_vfs_cap_data *caps);
// The attribute's bytes decoded: 0 or -EINVAL (size and revision must match).
int cap_decode_vfs_caps(const u8 *data, int size, cpu_vfs_cap_data *caps);
int cap_inode_has_file_caps(dentry *dentry);
int cap_inode_drop_file_caps(dentry *dentry);

// What program execution hands the capability rules: the prepared
// credentials, the file, and the flags the rules read and set.
struct exec_cap_request {
	cred_jar *cred;		    // the new credentials
	dentry *file_dentry;	    // the program's directory entry
	bool file_on_nosuid_mount;  // the mount has MS_NOSUID
	const char *filename;
	u32 unsafe;		    // LSM_UNSAFE_* : traced, shared, no new privileges
	bool cap_effective;	    // the program runs with its permitted set effective
	bool has_file_caps;
	u32 per_clear;		    // personality bits to clear
};
constexpr u32 LSM_UNSAFE_SHARE = 0x1;
constexpr u32 LSM_UNSAFE_PTRACE = 0x2;
constexpr u32 LSM_UNSAFE_PTRACE_CAP = 0x4;
constexpr u32 LSM_UNSAFE_NO_NEW_PRIVS = 0x8;
constexpr u32 PER_CLEAR_ON_SETID = 0x740000;
int cap_exec_compute_new_caps(exec_cap_request *req);
bool cap_exec_needs_secure_mode(const exec_cap_request *req);

// Settings: file capabilities on ("no_file_caps" clears it), the lowest
// address a mapping may use (sysctl "mmap_min_addr") and the effective
// minimum the mapping code reads.
extern int file_caps_enabled;
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;

}  // namespace quarn

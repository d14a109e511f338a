// Task credentials: user and group ids, secure bits, capability sets, the
// per-user accounting record and the supplementary groups.
//
// A published record is never changed: prepare a private copy, change it,
// then commit or abort it. Readers use the task's pointers under RCU; only
// the task itself replaces its own pointers.
#pragma once

#include "atomic.h"
#include "capability.h"
#include "list.h"
#include "rcupdate.h"
#include "types.h"

// A host test may have read the host C library's limit first.
#ifdef QUARN_HOST_TEST
#undef NGROUPS_MAX
#endif

namespace quarn {

struct task_struct;
struct inode_cache;

// The only user namespace.
struct user_namespace {
	atomic_t count;
	int level;
};
extern user_namespace init_user_ns;

// Per-user accounting, hashed by uid.
struct uid_cache {
	atomic_t count;
	atomic_t processes;	  // tasks whose real uid this is (RLIMIT_NPROC)
	atomic_t sigpending;	  // queued signals (RLIMIT_SIGPENDING)
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	atomic_t epoll_watches;
	unsigned long locked_shm;  // locked shared-memory pages (System V IPC)
	hash_list_node uidhash_node;
	u32 uid;
};
extern uid_cache root_user;

// Supplementary groups: up to NGROUPS_SMALL in the inline block, more in
// whole pages of NGROUPS_PER_BLOCK; sorted ascending (unsigned).
constexpr int NGROUPS_SMALL = 32;
constexpr int NGROUPS_PER_BLOCK = 4096 / sizeof(u32);
constexpr int NGROUPS_MAX = 65536;
struct group_info {
	atomic_t usage;
	int ngroups;
	int nblocks;
	u32 small_block[NGROUPS_SMALL];
	u32 *blocks[1];  // nblocks pointers
};
extern group_info init_groups;

inline u32 group_at(const group_info *gi, int i)
{
	return gi->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK];
}
inline u32 &group_at(group_info *gi, int i) { return gi->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK]; }

struct cred_jar {
	atomic_t usage;
	u32 uid;   // real
	u32 gid;
	u32 suid;  // saved
	u32 sgid;
	u32 euid;  // effective
	u32 egid;
	u32 fsuid;
	u32 fsgid;
	u32 securebits;  // SECFLAG_* (capability.h)
	kernel_cap cap_inheritable;
	kernel_cap cap_permitted;
	kernel_cap cap_effective;
	kernel_cap cap_bset;	// the bounding set
	uid_cache *user;	// of the real uid, one reference held
	user_namespace *user_ns;
	group_info *group_info;	// one reference held
	rcu_head rcu;
};

extern cred_jar init_cred;

// The ids reported in place of one that cannot be shown (-1): settings
// "overflowuid" and "overflowgid", 0 to 65535.
extern int overflowuid;
extern int overflowgid;
constexpr u32 INVALID_UID = 0xffffffff;
inline u32 from_kuid_munged(u32 id) { return id == INVALID_UID ? static_cast<u32>(overflowuid) : id; }
inline u32 from_kgid_munged(u32 id) { return id == INVALID_UID ? static_cast<u32>(overflowgid) : id; }

// The current task's subjective and objective credentials.
const cred_jar *current_cred();
const cred_jar *current_real_cred();
inline u32 current_uid() { return current_cred()->uid; }
inline u32 current_euid() { return current_cred()->euid; }
inline user_namespace *current_user_ns() { return &init_user_ns; }

// References. The last put frees after a grace period.
void __put_cred(cred_jar *cred);
inline cred_jar *get_new_cred(cred_jar *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}
inline const cred_jar *get_cred(const cred_jar *cred)
{
	return get_new_cred(const_cast<cred_jar *>(cred));
}
inline void put_cred(const cred_jar *cred)
{
	cred_jar *c = const_cast<cred_jar *>(cred);
	if (atomic_dec_and_test(&c->usage))
		__put_cred(c);
}

// The prepare/commit protocol.
cred_jar *prepare_creds();
cred_jar *cred_prepare_for_exec();
int commit_creds(cred_jar *cred);
void abort_creds(cred_jar *cred);
const cred_jar *override_creds(const cred_jar *cred);
void revert_creds(const cred_jar *old);
// The task's objective credentials with a reference.
const cred_jar *cred_get_task_reference(task_struct *task);
// Credentials for a kernel service: a copy of the task's, or of
// init_cred for none; null when out of memory.
cred_jar *prepare_kernel_cred(task_struct *daemon);
int set_security_override(cred_jar *cred, u32 secid);
int set_security_override_from_ctx(cred_jar *cred, const char *secctx);
int set_create_files_as(cred_jar *cred, inode_cache *inode);
// Task creation and reaping.
int cred_copy_for_fork(task_struct *task, unsigned long clone_flags);
void cred_release_task(task_struct *task);

// Per-user records; uid_cache_init (an initcall) creates their cache and
// hashes root_user.
int uid_cache_init();
uid_cache *uid_record_alloc(u32 uid);
uid_cache *uid_record_lookup(u32 uid);
void uid_record_put(uid_cache *up);
inline uid_cache *get_uid(uid_cache *up)
{
	atomic_inc(&up->count);
	return up;
}

// Supplementary groups.
group_info *groups_alloc(int gidsetsize);
void groups_free(group_info *gi);
inline group_info *get_group_info(group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
inline void put_group_info(group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}
void groups_sort(group_info *gi);
void set_groups(cred_jar *cred, group_info *gi);
int set_current_groups(group_info *gi);
int groups_search_sorted(const group_info *gi, u32 gid);
// Whether gid is the current file-system (effective) group or a
// supplementary one.
bool in_group_p(u32 gid);
bool in_egroup_p(u32 gid);
bool groups_may_set();

// Whether gid is the current file-system group or a supplementary one.
bool in_group_p(u32 gid);

// Boot step: the "cred_jar" cache.
void cred_create_cache();

}  // namespace quarn

// The namespace proxy: the record through which a task reaches its
// namespaces. Only the mount namespace can be new; every other kind
// exists once.
#pragma once

#include "atomic.h"

namespace quarn {

struct task_struct;
struct uts_namespace;
// The IPC space (ipc.h): there is one.
struct ipc_space;
using ipc_namespace = ipc_space;
// The mount code's record (mount_namespace).
struct mount_namespace;
using mnt_namespace = mount_namespace;
struct pid_namespace;
struct net;
struct user_namespace;
struct cred_jar;
struct fs_cache;
struct dentry;

struct nsproxy {
	atomic_t count;
	uts_namespace *uts_ns;
	ipc_namespace *ipc_ns;
	mnt_namespace *mnt_ns;	// filled in for the first task by the mount code
	pid_namespace *pid_ns_for_children;
	net *net_ns;
};

extern nsproxy init_nsproxy;

// What a namespace file's inode points at: the namespace's common part,
// with the operations of its kind.
struct ns_common;
struct proc_ns_operations {
	const char *name;
	int type;  // the CF_NEW_* flag of the kind
	ns_common *(*get)(task_struct *task);
	void (*put)(ns_common *ns);
	int (*install)(nsproxy *proxy, ns_common *ns);
};
struct ns_common {
	dentry *stashed;  // the namespace file system's dentry of it, or null
	const proc_ns_operations *ops;
	unsigned int inum;
};

// The namespace flags of the clone word that ask for a new namespace.
constexpr unsigned long CLONE_NAMESPACE_FLAGS = 0x6c020000;

int nsproxy_copy_for_fork(unsigned long flags, task_struct *task);
int nsproxy_unshare(unsigned long flags, nsproxy **new_nsp, cred_jar *new_cred, fs_cache *new_fs);
nsproxy *nsproxy_create(unsigned long flags, task_struct *task, user_namespace *user_ns, fs_cache *new_fs);
void nsproxy_free(nsproxy *ns);
// Stores the new proxy (none at exit) and drops the old one.
void nsproxy_switch(task_struct *task, nsproxy *ns);
void nsproxy_exit(task_struct *task);

// The mount code's side: a copy of a mount namespace for a new proxy
// (the same one, with a reference, unless a new one is asked for), and
// the drop of a reference.
mnt_namespace *mnt_namespace_copy(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns, fs_cache *fs);
void mnt_namespace_put(mnt_namespace *ns);

inline void get_nsproxy(nsproxy *ns) { atomic_inc(&ns->count); }
inline void put_nsproxy(nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		nsproxy_free(ns);
}

// Boot step: the "nsproxy" cache.
void nsproxy_cache_init();

}  // namespace quarn

// Process identifiers: the pid record, its numbers in the (only) pid
// namespace, the hash that finds a record by number, and the links through
// which tasks use a record as their process, process-group or session id.
//
// Readers look records and tasks up under RCU (or with interrupts off, the
// task-list lock of this uniprocessor); writers change links and the hash
// with interrupts disabled.
#pragma once

#include "atomic.h"
#include "list.h"
#include "rcupdate.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct task_struct;
struct kmem_cache;
struct vfs_mount;
struct dentry;
struct user_namespace;

// Id types of a task's links. PIDTYPE_ANY matches any type in lookups that
// take one (the wait calls).
constexpr int PIDTYPE_PID = 0;
constexpr int PIDTYPE_PGID = 1;
constexpr int PIDTYPE_SID = 2;
constexpr int PIDTYPE_MAX = 3;
constexpr int PIDTYPE_ANY = 3;

// Numbers: 1 to pid_max - 1; after a wrap the search starts at
// RESERVED_PIDS. One bitmap page holds the whole range.
constexpr int PID_MAX_DEFAULT = 32768;
constexpr int PID_MAX_LIMIT = 32768;
constexpr int RESERVED_PIDS = 300;
constexpr unsigned int BITS_PER_PAGE = 4096 * 8;
constexpr int PIDMAP_ENTRIES = (PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE;

// One bitmap page of a namespace and the clear bits left in it.
struct pidmap {
	atomic_t nr_free;
	unsigned long *page;
};

// nr_hashed: while PIDNS_HASH_ADDING is set new records may be hashed;
// the low bits count the hashed numbers.
constexpr u32 PIDNS_HASH_ADDING = 1u << 31;

struct pid_namespace {
	atomic_t count;
	pidmap pidmap[PIDMAP_ENTRIES];
	rcu_head rcu;
	int last_pid;
	u32 nr_hashed;
	task_struct *child_reaper;
	kmem_cache *pid_cachep;
	unsigned int level;
	pid_namespace *parent;
	// The namespace's internal proc instance and its "self" and
	// "thread-self" entries, the "gid=" group and the "hidepid=" level
	// (filled by proc).
	vfs_mount *proc_mnt;
	dentry *proc_self;
	dentry *proc_thread_self;
	u32 pid_gid;
	int hide_pid;
	user_namespace *user_ns;
	work_struct proc_work;  // releases the proc instance
};

extern pid_namespace init_pid_ns;

// A number of a record in one namespace, hashed by (nr, ns).
struct upid {
	int nr;
	pid_namespace *ns;
	hash_list_node pid_chain;
};

// A pid record: numbers[level + 1] follow; only level 0 exists here.
struct pid {
	atomic_t count;
	unsigned int level;
	hash_list_head tasks[PIDTYPE_MAX];  // of pid_link::node
	rcu_head rcu;
	upid numbers[1];
};

extern pid init_struct_pid;

// A task's link to the record of one id type.
struct pid_link {
	hash_list_node node;
	pid *pid;
};

// The setting "pid_max" (301 to 32768).
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

// Lookups. Callers hold the RCU read lock or have interrupts disabled.
pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
// find_vpid with a reference taken, or null.
pid *find_get_pid(int nr);
// The first task on the record's list of that type, or none.
task_struct *pid_task(pid *p, int type);
task_struct *get_pid_task(pid *p, int type);
// The task whose PID record has that number, or none.
task_struct *pid_ns_find_task(int nr, pid_namespace *ns);
task_struct *find_task_by_vpid(int nr);
// The task's record of that type (through the group leader for PGID and
// SID) with the count raised, or null.
pid *get_task_pid(task_struct *task, int type);
// A record's number in ns; 0 for null or a record not visible there.
int pid_nr_ns(pid *p, pid_namespace *ns);
// The number of a record as the current task sees it.
int pid_vnr(pid *p);
int pid_nr(pid *p);
// The number of the task's record of that type in ns (the caller's when
// null); 0 once the task is reaped.
int __task_pid_nr_ns(task_struct *task, int type, pid_namespace *ns);
int task_tgid_nr_ns(task_struct *task, pid_namespace *ns);
pid_namespace *task_active_pid_ns(task_struct *task);
// The record with the smallest number >= nr, or null (/proc listing).
pid *pid_find_at_or_above(int nr, pid_namespace *ns);
// The next used number above last, -1 when none.
int pid_bitmap_next_used(pid_namespace *ns, int last);

inline pid *get_pid(pid *p)
{
	if (p)
		atomic_inc(&p->count);
	return p;
}
void put_pid(pid *p);

// Life of records and links (interrupts disabled for the link calls).
pid *pid_alloc(pid_namespace *ns);
void pid_free(pid *p);
void pid_attach_task(task_struct *task, int type);
void pid_detach_task(task_struct *task, int type);
void pid_relink_task(task_struct *task, int type, pid *p);
void pid_move_link_to_task(task_struct *old_task, task_struct *new_task, int type);

// Number allocation in one namespace (used by pid_alloc): a number or
// -ENOMEM / -EAGAIN; and the release of one.
int pid_bitmap_alloc_number(pid_namespace *ns);
void pid_bitmap_free_number(upid *number);

// Boot steps.
void pid_hash_table_init();
void pid_map_and_cache_init();

}  // namespace quarn

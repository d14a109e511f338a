// Process identifiers as their users see them: the pid record, lookup by
// number in the only pid namespace, and the boot steps of the pid tables.
#pragma once

namespace quarn {

struct pid;
struct pid_namespace;
struct task_struct;

// Id types of a task's links.
constexpr int PIDTYPE_PID = 0;
constexpr int PIDTYPE_PGID = 1;
constexpr int PIDTYPE_SID = 2;

extern pid_namespace init_pid_ns;

// The task whose PID record has that number in the namespace, or none.
task_struct *pid_ns_find_task(int nr, pid_namespace *ns);
// The task's record of that type with its count raised.
pid *get_task_pid(task_struct *task, int type);
// The number of the task's record of that type in ns (the caller's when
// null); 0 once the task is reaped.
int __task_pid_nr_ns(task_struct *task, int type, pid_namespace *ns);

// The pid record of a process id in the caller's view, with a reference
// taken, or null; put_pid drops a reference (null allowed).
pid *find_get_pid(int nr);
void put_pid(pid *p);
// The number of a pid record as the current task sees it (0 for null).
int pid_vnr(pid *p);

// Boot steps.
void pid_hash_table_init();
void pid_map_and_cache_init();

}  // namespace quarn

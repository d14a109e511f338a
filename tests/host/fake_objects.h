// Host stand-ins for the services the kernel-object, uevent and
// reference-count code calls: a small sysfs that keeps directory names per
// parent, the user-mode helper (runs are recorded, not started), sleeping
// locks and wait queues that never sleep, work items run on request, and
// the per-CPU allocator.
#pragma once

#include <string>
#include <vector>

namespace quarn {
struct kobject;
struct task_struct;
struct work_struct;
}

namespace fake_objects {

// A recorded helper run: what it would have started and how it waited.
struct helper_run {
	std::string path;
	std::vector<std::string> argv;
	std::vector<std::string> envp;
	int wait;
};
std::vector<helper_run> &helper_runs();
// The result call_usermodehelper_exec gives (0 unless set).
void set_helper_result(int result);

// The names of the directories below a kobject's directory (or the root
// for null), and whether one exists at all.
std::vector<std::string> sysfs_children(const quarn::kobject *parent);
bool sysfs_has_dir(const quarn::kobject *kobj);
// Attribute files created in the kobject's directory.
std::vector<std::string> sysfs_files(const quarn::kobject *kobj);
// Creating a file of that name fails with err (until cleared with "").
void sysfs_fail_file(const std::string &name, int err);
// Directory nodes not yet freed.
int sysfs_live_nodes();

// Work items queued through queue_work_on, oldest first; running them
// clears their pending bit first, as a worker does. The number run.
std::vector<quarn::work_struct *> &queued_work();
int run_queued_work();

// The task get_current returns (null unless set).
void set_current_task(quarn::task_struct *task);

void reset();

}  // namespace fake_objects

// Host stand-ins for the kernel-object and reference-count services (see
// fake_objects.h). The sleeping primitives return at once: on the host
// nothing else runs that could wake a sleeper.
#include "kernel_errno.h"

#include <map>
#include <set>

#include "fake_objects.h"

#include "errno.h"
#include "kmod.h"
#include "kobject.h"
#include "mutex.h"
#include "interrupt.h"
#include "percpu.h"
#include "thread_info.h"
#include "workqueue.h"
#include "slab.h"
#include "wait.h"

namespace quarn {

// A directory node. The parent pointer is a plain link that takes no reference, and refs counts
// the directory's own hold plus those added by kernfs_get.
struct kernfs_node_cache {
	kernfs_node_cache *parent;
	std::string name;
	int refs;
	bool namespaced;
	std::vector<std::string> files;
};

}  // namespace quarn

using namespace quarn;

namespace {

kernfs_node_cache sysfs_root{nullptr, "", 1, false, {}};
// Keyed by parent node and name, so equal names clash only under the same parent. Create, rename,
// move and remove must each keep this set in step with the parent and name stored in the node.
std::set<std::pair<kernfs_node_cache *, std::string>> dir_names;
std::map<std::string, int> failing_files;
int live_nodes;
int helper_result;
task_struct *current_task;

// A null parent means the root, while a parent that has no directory gives null, which the create
// path turns into -ENOENT.
kernfs_node_cache *parent_node(kobject *parent) { return parent ? parent->dir_node : &sysfs_root; }

}  // namespace

namespace fake_objects {

std::vector<helper_run> &helper_runs()
{
	static std::vector<helper_run> runs;
	return runs;
}

void set_helper_result(int result) { helper_result = result; }

// Names come out sorted, not in creation order, because the set orders them. A parent without a
// directory matches no entry and gives an empty list.
std::vector<std::string> sysfs_children(const kobject *parent)
{
	const kernfs_node_cache *node = parent ? parent->dir_node : &sysfs_root;
	std::vector<std::string> names;
	for (auto &entry : dir_names)
		if (entry.first == node)
			names.push_back(entry.second);
	return names;
}

bool sysfs_has_dir(const kobject *kobj) { return kobj->dir_node != nullptr; }

std::vector<std::string> sysfs_files(const kobject *kobj)
{
	return kobj->dir_node ? kobj->dir_node->files : std::vector<std::string>{};
}

// The rule goes by file name alone, whichever kobject the file is created on, and err is handed
// back unchanged, so pass a negative errno value.
void sysfs_fail_file(const std::string &name, int err)
{
	if (name.empty())
		failing_files.clear();
	else
		failing_files[name] = err;
}

int sysfs_live_nodes() { return live_nodes; }

void set_current_task(task_struct *task) { current_task = task; }

std::vector<quarn::work_struct *> &queued_work()
{
	static std::vector<quarn::work_struct *> queued;
	return queued;
}

// The item leaves the queue and loses its pending bit before its function runs, so the function
// may queue the same item again. The loop then runs it in this same call and counts it twice; an
// item that requeues itself every time would keep the loop from ending.
int run_queued_work()
{
	int runs = 0;
	while (!queued_work().empty()) {
		quarn::work_struct *work = queued_work().front();
		queued_work().erase(queued_work().begin());
		work->data &= ~quarn::WORK_STRUCT_PENDING;
		work->func(work);
		runs++;
	}
	return runs;
}

// Directory names and the live node count are kept, since they belong to kobjects that may still
// exist; those go away through sysfs_remove_kobject_dir and kernfs_put.
void reset()
{
	helper_runs().clear();
	helper_result = 0;
	failing_files.clear();
	current_task = nullptr;
	queued_work().clear();
}

}  // namespace fake_objects

namespace quarn {

// ---- sysfs ----

int sysfs_create_kobject_dir(kobject *kobj, const void *)
{
	kernfs_node_cache *parent = parent_node(kobj->parent);
	if (!parent)
		return -ENOENT;
	// The insert is both the duplicate test and the reservation of the name; on a clash nothing
	// has been allocated and the kobject is unchanged.
	if (!dir_names.insert({parent, kobj->name}).second)
		return -EEXIST;
	// The node starts with one reference, the one sysfs_remove_kobject_dir drops.
	kobj->dir_node = new kernfs_node_cache{parent, kobj->name, 1, false, {}};
	live_nodes++;
	return 0;
}

void kernfs_get(kernfs_node_cache *node)
{
	if (node)
		node->refs++;
}

void kernfs_put(kernfs_node_cache *node)
{
	if (node && --node->refs == 0) {
		live_nodes--;
		delete node;
	}
}

void kernfs_mark_namespaced(kernfs_node_cache *node) { node->namespaced = true; }

// The name is released at once, so a new directory may take it even while someone still holds the
// old node. The node itself is freed only with its last reference. A second call finds dir_node
// null and does nothing.
void sysfs_remove_kobject_dir(kobject *kobj)
{
	kernfs_node_cache *node = kobj->dir_node;
	kobj->dir_node = nullptr;
	if (!node)
		return;
	dir_names.erase({node->parent, node->name});
	kernfs_put(node);
}

int sysfs_rename_kobject_dir(kobject *kobj, const char *new_name, const void *)
{
	kernfs_node_cache *node = kobj->dir_node;
	// Claiming the new name before dropping the old one means a clash changes nothing: with
	// siblings "a" and "b", renaming "a" to "b" gives -EEXIST and both stay. Renaming a directory
	// to its present name fails in the same way.
	if (!dir_names.insert({node->parent, new_name}).second)
		return -EEXIST;
	dir_names.erase({node->parent, node->name});
	node->name = new_name;
	return 0;
}

// Unlike creation, a new parent without a directory falls back to the root. Directories below the
// moved one need no update, because their entries refer to its node and not to a path.
int sysfs_move_kobject_dir(kobject *kobj, kobject *new_parent, const void *)
{
	kernfs_node_cache *node = kobj->dir_node;
	kernfs_node_cache *parent = new_parent && new_parent->dir_node ? new_parent->dir_node : &sysfs_root;
	if (!dir_names.insert({parent, node->name}).second)
		return -EEXIST;
	dir_names.erase({node->parent, node->name});
	node->parent = parent;
	return 0;
}

int sysfs_create_file_ns(kobject *kobj, const sysfs_attr *attr, const void *)
{
	// The injected failure is looked up first, so a failing file is not added to the list.
	// Otherwise the kobject must already have its directory, since dir_node is used without a
	// test.
	auto failing = failing_files.find(attr->name);
	if (failing != failing_files.end())
		return failing->second;
	kobj->dir_node->files.push_back(attr->name);
	return 0;
}

// ---- User-mode helpers ----

__attribute__((weak)) usermodehelper_request *call_usermodehelper_setup(
	const char *path, char **argv, char **envp, gfp_t gfp, int (*init)(usermodehelper_request *, cred_jar *),
	void (*cleanup)(usermodehelper_request *), void *data)
{
	auto *info = static_cast<usermodehelper_request *>(kzalloc(sizeof(usermodehelper_request), gfp));
	if (!info)
		return nullptr;
	// The path, argv and envp are kept as pointers, so the caller's strings must stay valid until
	// call_usermodehelper_exec has copied them.
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

__attribute__((weak)) int call_usermodehelper_exec(usermodehelper_request *info, int wait)
{
	// The strings are copied into the record before cleanup runs, because cleanup may free the
	// argv and envp they come from. The init hook is not called, as no process is started.
	fake_objects::helper_run run{info->path, {}, {}, wait};
	for (char **a = info->argv; a && *a; a++)
		run.argv.push_back(*a);
	for (char **e = info->envp; e && *e; e++)
		run.envp.push_back(*e);
	fake_objects::helper_runs().push_back(run);
	if (info->cleanup)
		info->cleanup(info);
	// The request is freed here whatever result is returned, so the caller must not use it after
	// this call.
	kfree(info);
	return helper_result;
}

// ---- Sleeping locks and wait queues ----

__attribute__((weak)) void mutex_lock(mutex *lock) { lock->count = 0; }
__attribute__((weak)) void mutex_unlock(mutex *lock) { lock->count = 1; }
// A count of 1 means free and 0 means held. This is the call that can report a held lock;
// mutex_lock simply sets 0 and never waits.
__attribute__((weak)) int mutex_trylock(mutex *lock)
{
	if (lock->count != 1)
		return 0;
	lock->count = 0;
	return 1;
}
__attribute__((weak)) void __mutex_init(mutex *lock, const char *, void *)
{
	lock->count = 1;
	INIT_LIST_HEAD(&lock->wait_list);
}

__attribute__((weak)) void __init_waitqueue_head(waitqueue_head *head, const char *, void *)
{
	INIT_LIST_HEAD(&head->task_list);
}
__attribute__((weak)) void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
__attribute__((weak)) void prepare_to_wait(waitqueue_head *, waitqueue_entry *, long) {}
__attribute__((weak)) long prepare_to_wait_event(waitqueue_head *, waitqueue_entry *, long) { return 0; }
__attribute__((weak)) void finish_wait(waitqueue_head *, waitqueue_entry *) {}
__attribute__((weak)) int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }

// Not weak, so linking this fake replaces the weak get_current of the other fakes, and
// set_current_task takes effect.
task_struct *get_current() { return current_task; }

// ---- Work items: queued here, run when the test says ----

__attribute__((weak)) workqueue *system_wq;
// The pending bit keeps an item from being queued twice: a second call before it runs returns
// false. The CPU and the workqueue are ignored, so all items share one list.
__attribute__((weak)) bool queue_work_on(int, workqueue *, work_struct *work)
{
	if (work->data & WORK_STRUCT_PENDING)
		return false;
	work->data |= WORK_STRUCT_PENDING;
	fake_objects::queued_work().push_back(work);
	return true;
}
// Succeeds only for an item still in the list. One that run_queued_work has already taken out,
// such as an item cancelling itself from its own function, gives false.
__attribute__((weak)) bool cancel_work_sync(work_struct *work)
{
	auto &queued = fake_objects::queued_work();
	for (auto it = queued.begin(); it != queued.end(); ++it) {
		if (*it == work) {
			queued.erase(it);
			work->data &= ~WORK_STRUCT_PENDING;
			return true;
		}
	}
	return false;
}

// ---- Execution context ----

__attribute__((weak)) thread_stack_info *current_thread_info()
{
	static thread_stack_info info;
	return &info;
}
__attribute__((weak)) void __local_bh_enable_ip(unsigned long, s32 amount) { preempt_count_sub(amount); }

// ---- Per-CPU areas ----

__attribute__((weak)) void *__alloc_percpu_gfp(size_t size, size_t, gfp_t gfp)
{
	// One zeroed block of a single copy's size stands in for the whole per-CPU area.
	return __kmalloc(size, gfp | __GFP_ZERO);
}
__attribute__((weak)) void *__alloc_percpu(size_t size, size_t align)
{
	return __alloc_percpu_gfp(size, align, GFP_KERNEL);
}
__attribute__((weak)) void free_percpu(void *ptr) { kfree(ptr); }

}  // namespace quarn

// Per-CPU hotplug threads: creation parked, the loop that runs the
// descriptor's hooks, and stopping. Registrations are serialised by a
// mutex; the only CPU is CPU 0.
#include "smpboot.h"

#include "err.h"
#include "errno.h"
#include "kthread.h"
#include "mutex.h"
#include "sched.h"
#include "slab.h"
#include "task.h"

namespace quarn {

namespace {

constexpr unsigned int ONLINE_CPU = 0;

DEFINE_MUTEX(smpboot_threads_lock);
LIST_HEAD(hotplug_threads);

// percpu_thread_state::status.
enum { HP_THREAD_NONE, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct percpu_thread_state {
	unsigned int cpu;
	int status;
	percpu_thread_descriptor *ht;
};

int smpboot_thread_loop(void *data)
{
	percpu_thread_state *td = static_cast<percpu_thread_state *>(data);
	percpu_thread_descriptor *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			if (ht->cleanup)
				ht->cleanup(td->cpu, true);
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		if (td->status == HP_THREAD_NONE) {
			__set_current_state(TASK_RUNNING);
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (td->status == HP_THREAD_PARKED) {
			__set_current_state(TASK_RUNNING);
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (!ht->thread_should_run(td->cpu)) {
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			ht->thread_fn(td->cpu);
		}
	}
}

int smpboot_create_thread(percpu_thread_descriptor *ht, unsigned int cpu)
{
	if (*ht->store)
		return 0;
	auto *td = static_cast<percpu_thread_state *>(kzalloc(sizeof(percpu_thread_state), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	task_struct *task = kthread_create_on_cpu(smpboot_thread_loop, td, cpu, ht->thread_comm);
	if (IS_ERR(task)) {
		kfree(td);
		return static_cast<int>(PTR_ERR(task));
	}
	get_task_struct(task);
	*ht->store = task;
	// The thread is parked and off the run queue.
	if (ht->create)
		ht->create(cpu);
	return 0;
}

void smpboot_destroy_threads(percpu_thread_descriptor *ht)
{
	task_struct *task = *ht->store;
	if (!task)
		return;
	kthread_stop(task);
	put_task_struct(task);
	*ht->store = nullptr;
}

}  // namespace

int smpboot_register_percpu_thread(percpu_thread_descriptor *ht)
{
	mutex_lock(&smpboot_threads_lock);
	int err = smpboot_create_thread(ht, ONLINE_CPU);
	if (err) {
		smpboot_destroy_threads(ht);
		mutex_unlock(&smpboot_threads_lock);
		return err;
	}
	if (ht->pre_unpark)
		ht->pre_unpark(ONLINE_CPU);
	kthread_unpark(*ht->store);
	list_add(&ht->list, &hotplug_threads);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

void smpboot_unregister_percpu_thread(percpu_thread_descriptor *ht)
{
	mutex_lock(&smpboot_threads_lock);
	list_del(&ht->list);
	smpboot_destroy_threads(ht);
	mutex_unlock(&smpboot_threads_lock);
}

}  // namespace quarn

// Kernel threads: the creator "kthreadd" and its request queue, the first
// code of every kernel thread, the stop and park protocols, and kthread
// workers.
//
// A kernel thread's record lives on its own stack for its whole life; the
// task's vfork completion pointer points at the record's exited
// completion, which is how the record is found from the task and why the
// exit path completes it when the thread dies.
#include "atomic_rmw.h"
#include "kthread.h"

#include "completion.h"
#include "err.h"
#include "errno.h"
#include "exit.h"
#include "mempool.h"
#include "sched.h"
#include "setup.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Every kernel thread shares the creator's file-system information and
// open files, and signals SIGCHLD when it exits.
constexpr unsigned long KTHREAD_CLONE_FLAGS = 0x612;

// kthread_record::flags bits.
constexpr unsigned int KTHREAD_IS_PER_CPU = 0;
constexpr unsigned int KTHREAD_SHOULD_STOP = 1;
constexpr unsigned int KTHREAD_SHOULD_PARK = 2;
constexpr unsigned int KTHREAD_IS_PARKED = 3;

struct kthread_create_request {
	int (*threadfn)(void *data);
	void *data;
	int node;
	task_struct *result;
	// The requester's completion; cleared by whichever side gives up or
	// finishes first, so that exactly one side frees the request.
	completion *done;
	list_link list;
};

struct kthread_record {
	unsigned long flags;
	unsigned int cpu;
	void *data;
	completion parked;
	completion exited;
};

LIST_HEAD(kthread_create_list);

completion *take_done(kthread_create_request *create)
{
	return rmw_exchange(&create->done, nullptr, __ATOMIC_SEQ_CST);
}

kthread_record *to_kthread(task_struct *task)
{
	completion *exited = task->vfork_done;
	return exited ? container_of(exited, &kthread_record::exited) : nullptr;
}

bool current_flag(unsigned int bit)
{
	kthread_record *self = to_kthread(get_current());
	return self && test_bit(bit, &self->flags);
}

void kthread_parkme_self(kthread_record *self)
{
	__set_current_state(TASK_PARKED);
	while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
		if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
			complete(&self->parked);
		schedule();
		__set_current_state(TASK_PARKED);
	}
	clear_bit(KTHREAD_IS_PARKED, &self->flags);
	__set_current_state(TASK_RUNNING);
}

void kthread_unpark_locked(task_struct *task, kthread_record *record)
{
	clear_bit(KTHREAD_SHOULD_PARK, &record->flags);
	if (test_and_clear_bit(KTHREAD_IS_PARKED, &record->flags)) {
		if (test_bit(KTHREAD_IS_PER_CPU, &record->flags))
			kthread_bind(task, record->cpu);
		// Only the parked state ends: an ordinary wake-up must not.
		sched_wake_up_state(task, TASK_PARKED);
	}
}

// The first code of every new kernel thread.
int kthread_start(void *arg)
{
	kthread_create_request *create = static_cast<kthread_create_request *>(arg);
	int (*threadfn)(void *) = create->threadfn;
	void *data = create->data;
	kthread_record self;
	self.flags = 0;
	self.cpu = 0;
	self.data = data;
	init_completion(&self.parked);
	init_completion(&self.exited);
	task_struct *task = get_current();
	task->vfork_done = &self.exited;

	completion *done = take_done(create);
	if (!done) {
		// The requester gave up: the request is ours to free.
		kfree(create);
		do_exit(-EINTR);
	}
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = task;
	complete(done);
	// Asleep until the creator's user wakes or unparks us.
	schedule();

	int ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
		kthread_parkme_self(&self);
		ret = threadfn(data);
	}
	do_exit(ret);
}

void create_kthread(kthread_create_request *create)
{
	long pid = spawn_kernel_thread_task(kthread_start, create, KTHREAD_CLONE_FLAGS);
	if (pid >= 0)
		return;
	completion *done = take_done(create);
	if (!done) {
		kfree(create);
		return;
	}
	create->result = ERR_PTR<task_struct>(pid);
	complete(done);
}

task_struct *kthread_create_on_node_va(int (*threadfn)(void *), void *data, int node, const char *namefmt,
				       va_list args)
{
	// Before the start routine made kthreadd nobody can create threads.
	if (!kthreadd_task)
		return ERR_PTR<task_struct>(-ENOSYS);
	auto *create = static_cast<kthread_create_request *>(kmalloc(sizeof(kthread_create_request), GFP_KERNEL));
	if (!create)
		return ERR_PTR<task_struct>(-ENOMEM);
	DECLARE_COMPLETION(done);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;

	unsigned long flags;
	local_irq_save(flags);
	list_add_tail(&create->list, &kthread_create_list);
	local_irq_restore(flags);
	wake_up_process(kthreadd_task);

	if (wait_for_completion_killable(&done)) {
		// Killed: if kthreadd has not finished with the request it will
		// see the cleared pointer and free it.
		if (take_done(create))
			return ERR_PTR<task_struct>(-EINTR);
		wait_for_completion(&done);
	}
	task_struct *task = create->result;
	if (!IS_ERR(task)) {
		vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
		// Whatever was done to kthreadd's policy is not inherited.
		sched_param param = {0};
		sched_set_policy_unchecked(task, SCHED_NORMAL, &param);
	}
	kfree(create);
	return task;
}

}  // namespace

// ---- Creation ---------------------------------------------------------------------

task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char *namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	task_struct *task = kthread_create_on_node_va(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

task_struct *kthread_create_on_cpu(int (*threadfn)(void *), void *data, unsigned int cpu, const char *namefmt)
{
	task_struct *task = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
	if (IS_ERR(task))
		return task;
	kthread_record *record = to_kthread(task);
	set_bit(KTHREAD_IS_PER_CPU, &record->flags);
	record->cpu = cpu;
	kthread_park(task);
	return task;
}

void kthread_bind(task_struct *task, unsigned int)
{
	task->flags |= PF_NO_SETAFFINITY;
}

int kthreadd(void *)
{
	task_struct *self = get_current();
	strlcpy(self->comm, "kthreadd", sizeof(self->comm));
	signal_ignore_all(self);
	self->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		local_irq_disable();
		while (!list_empty(&kthread_create_list)) {
			kthread_create_request *create =
				list_first_entry(&kthread_create_list, kthread_create_request, list);
			list_del_init(&create->list);
			local_irq_enable();
			create_kthread(create);
			local_irq_disable();
		}
		local_irq_enable();
	}
}

// ---- Stop and park ------------------------------------------------------------------

bool kthread_should_stop() { return current_flag(KTHREAD_SHOULD_STOP); }

bool kthread_should_park() { return current_flag(KTHREAD_SHOULD_PARK); }

bool kthread_freezable_should_stop(bool *was_frozen)
{
	if (was_frozen)
		*was_frozen = false;
	return kthread_should_stop();
}

void kthread_parkme()
{
	if (kthread_record *self = to_kthread(get_current()))
		kthread_parkme_self(self);
}

int kthread_park(task_struct *task)
{
	kthread_record *record = to_kthread(task);
	if (!record)
		return -ENOSYS;
	if (!test_bit(KTHREAD_IS_PARKED, &record->flags)) {
		set_bit(KTHREAD_SHOULD_PARK, &record->flags);
		if (task != get_current()) {
			wake_up_process(task);
			wait_for_completion(&record->parked);
		}
	}
	return 0;
}

void kthread_unpark(task_struct *task)
{
	if (kthread_record *record = to_kthread(task))
		kthread_unpark_locked(task, record);
}

int kthread_stop(task_struct *task)
{
	get_task_struct(task);
	if (kthread_record *record = to_kthread(task)) {
		set_bit(KTHREAD_SHOULD_STOP, &record->flags);
		kthread_unpark_locked(task, record);
		wake_up_process(task);
		wait_for_completion(&record->exited);
	}
	int ret = task->exit_code;
	put_task_struct(task);
	return ret;
}

void *kthread_task_data(task_struct *task) { return to_kthread(task)->data; }

void *kthread_probe_data(task_struct *task)
{
	completion *exited = nullptr;
	void *data = nullptr;
	if (probe_kernel_read(&exited, &task->vfork_done, sizeof(exited)) || !exited)
		return nullptr;
	kthread_record *record = container_of(exited, &kthread_record::exited);
	if (probe_kernel_read(&data, &record->data, sizeof(data)))
		return nullptr;
	return data;
}

// ---- kthread workers ------------------------------------------------------------

void __init_kthread_worker(kthread_worker *worker)
{
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	worker->task = nullptr;
	worker->current_work = nullptr;
}

int kthread_worker_fn(void *arg)
{
	kthread_worker *worker = static_cast<kthread_worker *>(arg);
	worker->task = get_current();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			spin_lock_irq(&worker->lock);
			worker->task = nullptr;
			spin_unlock_irq(&worker->lock);
			return 0;
		}
		kthread_work *work = nullptr;
		spin_lock_irq(&worker->lock);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, kthread_work, node);
			list_del_init(&work->node);
		}
		worker->current_work = work;
		spin_unlock_irq(&worker->lock);

		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else {
			schedule();
		}
	}
}

namespace {

// Links the item before pos (the tail when pos is the list head).
void kthread_work_insert(kthread_worker *worker, kthread_work *work, list_link *pos)
{
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (worker->task && !worker->current_work)
		wake_up_process(worker->task);
}

struct kthread_flush_marker {
	kthread_work work;
	completion done;
};

void kthread_flush_fn(kthread_work *work)
{
	complete(&container_of(work, &kthread_flush_marker::work)->done);
}

void init_flush_marker(kthread_flush_marker *marker)
{
	init_kthread_work(&marker->work, kthread_flush_fn);
	init_completion(&marker->done);
}

}  // namespace

bool queue_kthread_work(kthread_worker *worker, kthread_work *work)
{
	unsigned long flags;
	spin_lock_irqsave(&worker->lock, flags);
	bool queued = list_empty(&work->node);
	if (queued)
		kthread_work_insert(worker, work, &worker->work_list);
	spin_unlock_irqrestore(&worker->lock, flags);
	return queued;
}

void flush_kthread_work(kthread_work *work)
{
	kthread_flush_marker marker;
	init_flush_marker(&marker);

	for (;;) {
		kthread_worker *worker = work->worker;
		if (!worker)
			return;
		spin_lock_irq(&worker->lock);
		if (work->worker != worker) {
			// Moved to another worker meanwhile: look again.
			spin_unlock_irq(&worker->lock);
			continue;
		}
		bool noop = false;
		if (!list_empty(&work->node))
			kthread_work_insert(worker, &marker.work, work->node.next);
		else if (worker->current_work == work)
			kthread_work_insert(worker, &marker.work, worker->work_list.next);
		else
			noop = true;
		spin_unlock_irq(&worker->lock);
		if (!noop)
			wait_for_completion(&marker.done);
		return;
	}
}

void flush_kthread_worker(kthread_worker *worker)
{
	kthread_flush_marker marker;
	init_flush_marker(&marker);
	queue_kthread_work(worker, &marker.work);
	wait_for_completion(&marker.done);
}

}  // namespace quarn

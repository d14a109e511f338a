// The deadline class: tasks of the deadline policy and tasks boosted into
// it by priority inheritance. Each has a reservation (a runtime budget
// within each relative deadline, renewed every period); the queued task
// with the earliest absolute deadline runs. A task that exhausts its
// budget is throttled until its replenishment timer fires at the
// deadline (the constant-bandwidth server). The running task stays in the
// tree; the leftmost node is cached, so the pick costs the same whatever
// the number of tasks.
//
// Called with interrupts disabled (the run-queue lock); the replenishment
// timers run in hard-interrupt context.
#include "run_queue.h"

#include "hrtimer.h"
#include "irqflags.h"
#include "printk.h"
#include "rtmutex.h"

namespace quarn {

deadline_bandwidth_limit dl_bandwidth;

namespace {

bool dl_lag_reported;

task_struct *dl_task_of(sched_deadline_node *node) { return container_of(node, &task_struct::dl); }

sched_deadline_node *dl_node_of(rbtree_node *node) { return container_of(node, &sched_deadline_node::tree_node); }

bool dl_on_tree(const sched_deadline_node *node) { return !RB_EMPTY_NODE(&node->tree_node); }

bool dl_is_leftmost(cpu_run_queue *rq, sched_deadline_node *node) { return rq->dl.leftmost == &node->tree_node; }

// Equal deadlines go to the right: they run in arrival order.
void dl_tree_insert(cpu_run_queue *rq, sched_deadline_node *node)
{
	deadline_run_queue *dl = &rq->dl;
	rbtree_node **link = &dl->tasks.rb_node;
	rbtree_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (dl_time_before(node->deadline, dl_node_of(parent)->deadline)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		dl->leftmost = &node->tree_node;
	rb_link_node(&node->tree_node, parent, link);
	rb_insert_color(&node->tree_node, &dl->tasks);
	dl->queued_count++;
	rq->queued_count++;
}

void dl_tree_erase(cpu_run_queue *rq, sched_deadline_node *node)
{
	deadline_run_queue *dl = &rq->dl;

	if (!dl_on_tree(node))
		return;
	if (dl->leftmost == &node->tree_node)
		dl->leftmost = rb_erase_leftmost(&node->tree_node, &dl->tasks);
	else
		rb_erase(&node->tree_node, &dl->tasks);
	RB_CLEAR_NODE(&node->tree_node);
	dl->queued_count--;
	rq->queued_count--;
}

// A new instance from the donor's parameters, starting now.
void dl_start_instance(cpu_run_queue *rq, sched_deadline_node *node, const sched_deadline_node *pi)
{
	node->deadline = rq_clock(rq) + pi->relative_deadline;
	node->remaining = static_cast<s64>(pi->runtime);
}

void dl_replenish(cpu_run_queue *rq, sched_deadline_node *node, const sched_deadline_node *pi)
{
	// A boosted task of another policy has no reservation of its own.
	if (node->relative_deadline == 0)
		dl_start_instance(rq, node, pi);
	dl_instance inst = {node->deadline, node->remaining};
	if (dl_replenish_instance(&inst, rq_clock(rq), pi->runtime, pi->relative_deadline, pi->period) &&
	    !dl_lag_reported) {
		dl_lag_reported = true;
		printk_defer_to_irq_work("sched: DL replenish lagged to much\n");
	}
	node->deadline = inst.deadline;
	node->remaining = inst.remaining;
	node->yielded = 0;
	node->throttled = 0;
}

// A waking task keeps its instance while the deadline is ahead and the
// remaining budget fits the reserved bandwidth until then.
void dl_update_instance(cpu_run_queue *rq, sched_deadline_node *node, const sched_deadline_node *pi)
{
	u64 now = rq_clock(rq);

	if (dl_time_before(node->deadline, now) ||
	    dl_entity_overflow(node->deadline, now, node->remaining, pi->runtime, pi->period))
		dl_start_instance(rq, node, pi);
}

// Arms the timer at the throttled instance's deadline, moved from the
// run-queue clock to the timer's clock. False when it cannot fire in the
// future (or the task is boosted): then the caller replenishes at once.
bool dl_start_timer(cpu_run_queue *rq, task_struct *task)
{
	sched_deadline_node *node = &task->dl;
	hrtimer *timer = &node->replenish_timer;

	if (node->boosted)
		return false;
	ktime now = hrtimer_cb_get_time(timer);
	ktime expiry = static_cast<ktime>(node->deadline) + (now - static_cast<ktime>(rq_clock(rq)));
	if ((expiry - now) / 1000 < 0)
		return false;
	hrtimer_start(timer, expiry, HRTIMER_MODE_ABS);
	return hrtimer_active(timer);
}

void dl_enqueue_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	sched_deadline_node *node = &task->dl;
	const sched_deadline_node *pi;
	task_struct *donor = rt_mutex_get_top_task(task);

	if (node->boosted && donor && dl_prio(donor->policy_prio))
		pi = &donor->dl;
	else if (dl_prio(task->policy_prio))
		pi = node;
	else
		return;
	// The replenishment timer queues a throttled task.
	if (node->throttled && !(flags & ENQUEUE_REPLENISH))
		return;

	if (node->is_new) {
		dl_start_instance(rq, node, pi);
		node->is_new = 0;
	} else if (flags & ENQUEUE_WAKEUP) {
		dl_update_instance(rq, node, pi);
	} else if (flags & ENQUEUE_REPLENISH) {
		dl_replenish(rq, node, pi);
	}
	dl_tree_insert(rq, node);
}

// Charges the running deadline task; an exhausted budget throttles it.
void dl_update_curr(cpu_run_queue *rq)
{
	task_struct *curr = rq->current_task;
	sched_deadline_node *node = &curr->dl;

	if (!dl_prio(curr->effective_prio) || !dl_on_tree(node))
		return;
	u64 now = rq_clock_task(rq);
	s64 delta = static_cast<s64>(now - curr->fair.slice_start);
	if (delta <= 0)
		return;
	curr->fair.total_runtime += static_cast<u64>(delta);
	account_group_exec_runtime(curr, static_cast<u64>(delta));
	curr->fair.slice_start = now;

	if (!node->yielded)
		node->remaining -= delta;
	if (node->remaining <= 0) {
		node->throttled = 1;
		dl_tree_erase(rq, node);
		if (node->boosted || !dl_start_timer(rq, curr))
			dl_enqueue_task(rq, curr, ENQUEUE_REPLENISH);
		if (!dl_is_leftmost(rq, node))
			sched_mark_resched(rq);
	}

	// Deadline time counts toward the real-time bandwidth too.
	if (rt_bandwidth_enabled() && rt_bandwidth_account(&rq->rt))
		rq->rt.rt_time += static_cast<u64>(delta);
}

void dl_dequeue_task(cpu_run_queue *rq, task_struct *task, int)
{
	dl_update_curr(rq);
	dl_tree_erase(rq, &task->dl);
}

// Gives up the rest of the instance: the charge that follows throttles
// the task until its deadline, when the timer renews it.
void dl_yield_task(cpu_run_queue *rq)
{
	task_struct *task = rq->current_task;

	if (task->dl.remaining > 0) {
		task->dl.yielded = 1;
		task->dl.remaining = 0;
	}
	sched_update_rq_clock(rq);
	dl_update_curr(rq);
	rq_clock_skip_update(rq);
}

void dl_check_preempt_curr(cpu_run_queue *rq, task_struct *task, int)
{
	if (dl_time_before(task->dl.deadline, rq->current_task->dl.deadline))
		sched_mark_resched(rq);
}

task_struct *dl_pick_next_task(cpu_run_queue *rq, task_struct *prev)
{
	deadline_run_queue *dl = &rq->dl;

	if (prev->sched_class == &dl_sched_class)
		dl_update_curr(rq);
	if (!dl->queued_count)
		return nullptr;
	prev->sched_class->put_previous(rq, prev);
	task_struct *next = dl_task_of(dl_node_of(dl->leftmost));
	next->fair.slice_start = rq_clock_task(rq);
	return next;
}

void dl_put_prev_task(cpu_run_queue *rq, task_struct *) { dl_update_curr(rq); }

void dl_set_curr_task(cpu_run_queue *rq) { rq->current_task->fair.slice_start = rq_clock_task(rq); }

void dl_task_tick(cpu_run_queue *rq, task_struct *, int) { dl_update_curr(rq); }

// A deadline task cannot fork (the core refuses it).
void dl_task_fork(task_struct *) {}

void dl_cancel_timer(task_struct *task)
{
	// Only the callback itself could be running: it never cancels.
	while (hrtimer_try_to_cancel(&task->dl.replenish_timer) < 0)
		barrier();
}

void dl_task_dead(task_struct *task)
{
	unsigned long flags;

	local_irq_save(flags);
	this_rq()->dl.admitted_bw.total -= task->dl.bandwidth;
	task->dl.bandwidth = 0;
	local_irq_restore(flags);
	dl_cancel_timer(task);
}

void dl_switched_from(cpu_run_queue *, task_struct *task)
{
	if (hrtimer_active(&task->dl.replenish_timer))
		dl_cancel_timer(task);
	sched_clear_deadline_params(task);
}

void dl_switched_to(cpu_run_queue *rq, task_struct *task)
{
	if (!task_on_rq_queued(task) || task_current(rq, task))
		return;
	if (dl_prio(rq->current_task->effective_prio))
		dl_check_preempt_curr(rq, task, 0);
	else
		sched_mark_resched(rq);
}

void dl_prio_changed(cpu_run_queue *rq, task_struct *task, int)
{
	if (task_on_rq_queued(task) || task_current(rq, task))
		sched_mark_resched(rq);
}

void dl_update_curr_slot(cpu_run_queue *rq) { dl_update_curr(rq); }

}  // namespace

// The deadline of a throttled instance: replenish it and queue it again.
int dl_replenish_timer_fn(hrtimer *timer)
{
	sched_deadline_node *node = container_of(timer, &sched_deadline_node::replenish_timer);
	task_struct *task = dl_task_of(node);
	cpu_run_queue *rq = task_rq(task);

	while (__atomic_load_n(&task->queued_state, __ATOMIC_RELAXED) == TASK_ON_RQ_MIGRATING)
		barrier();
	if (!dl_prio(task->effective_prio) || node->is_new || node->boosted || !node->throttled)
		return HRTIMER_NORESTART;
	sched_update_rq_clock(rq);
	// Throttled on its way to sleep: the wake-up queues it.
	if (!task_on_rq_queued(task)) {
		dl_replenish(rq, node, node);
		return HRTIMER_NORESTART;
	}
	dl_enqueue_task(rq, task, ENQUEUE_REPLENISH);
	if (dl_prio(rq->current_task->effective_prio))
		dl_check_preempt_curr(rq, task, 0);
	else
		sched_mark_resched(rq);
	return HRTIMER_NORESTART;
}

void dl_init_task_timer(sched_deadline_node *node)
{
	hrtimer_init(&node->replenish_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	node->replenish_timer.function = dl_replenish_timer_fn;
}

void init_dl_bandwidth(deadline_bandwidth_limit *limit, u64 period, u64 runtime)
{
	limit->period = period;
	limit->runtime = runtime;
}

void init_deadline_run_queue(deadline_run_queue *dl)
{
	dl->tasks = RB_ROOT;
	dl->leftmost = nullptr;
	dl->queued_count = 0;
	dl->admitted_bw.limit = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF
							   : sched_bw_ratio(global_rt_period_ns(), global_rt_runtime_ns());
	dl->admitted_bw.total = 0;
}

const sched_class_ops dl_sched_class = {
	.next_lower_class = &rt_sched_class,
	.add_runnable = dl_enqueue_task,
	.remove_runnable = dl_dequeue_task,
	.yield_current = dl_yield_task,
	.yield_to_target = nullptr,
	.check_preempt = dl_check_preempt_curr,
	.pick_next = dl_pick_next_task,
	.put_previous = dl_put_prev_task,
	.set_current = dl_set_curr_task,
	.tick = dl_task_tick,
	.on_fork = dl_task_fork,
	.on_dead = dl_task_dead,
	.switched_from = dl_switched_from,
	.switched_to = dl_switched_to,
	.priority_changed = dl_prio_changed,
	.round_robin_interval = nullptr,
	.update_current_runtime = dl_update_curr_slot,
};

}  // namespace quarn

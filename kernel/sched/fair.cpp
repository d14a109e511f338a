// The fair class: normal, batch and idle-policy tasks share the processor
// in proportion to their weights. Each task's virtual run time advances
// more slowly the heavier it is; the queued task with the smallest one
// runs next. One level: no groups, no bandwidth limit, no balancing.
//
// Called with interrupts disabled (the run-queue lock).
#include "run_queue.h"

#include "irqflags.h"

#include "div64.h"

namespace quarn {

// The working values equal the base values: one processor, factor 1.
namespace {
constexpr unsigned int FAIR_BASE_LATENCY_NS = 6000000;
constexpr unsigned int FAIR_BASE_MIN_GRANULARITY_NS = 750000;
constexpr unsigned int FAIR_BASE_WAKEUP_GRANULARITY_NS = 1000000;
constexpr unsigned int NSEC_PER_TICK = 4000000;
}  // namespace

unsigned int fair_latency_ns = FAIR_BASE_LATENCY_NS;
unsigned int fair_min_granularity_ns = FAIR_BASE_MIN_GRANULARITY_NS;
unsigned int fair_wakeup_granularity_ns = FAIR_BASE_WAKEUP_GRANULARITY_NS;
unsigned int fair_nr_latency = FAIR_BASE_LATENCY_NS / FAIR_BASE_MIN_GRANULARITY_NS;
int sysctl_sched_child_runs_first;

void sched_late_init_granularity()
{
	constexpr unsigned int factor = 1;

	fair_latency_ns = factor * FAIR_BASE_LATENCY_NS;
	fair_min_granularity_ns = factor * FAIR_BASE_MIN_GRANULARITY_NS;
	fair_wakeup_granularity_ns = factor * FAIR_BASE_WAKEUP_GRANULARITY_NS;
	fair_nr_latency = fair_latency_ns / fair_min_granularity_ns;
}

namespace {

task_struct *task_of(sched_fair_entity *se) { return container_of(se, &task_struct::fair); }

sched_fair_entity *entity_of(rbtree_node *node) { return container_of(node, &sched_fair_entity::tree_node); }

// Virtual run times compare by their signed difference, so the 64-bit
// wrap of min_vruntime (about 1 ms after boot) does not disturb ordering.
bool entity_before(const sched_fair_entity *a, const sched_fair_entity *b)
{
	return static_cast<s64>(a->vruntime - b->vruntime) < 0;
}

u64 max_vruntime(u64 current, u64 candidate)
{
	return static_cast<s64>(candidate - current) > 0 ? candidate : current;
}

u64 min_vruntime(u64 current, u64 candidate)
{
	return static_cast<s64>(candidate - current) < 0 ? candidate : current;
}

void update_load_add(load_weight *lw, u32 weight)
{
	lw->weight += weight;
	lw->inv_weight = 0;
}

void update_load_sub(load_weight *lw, u32 weight)
{
	lw->weight -= weight;
	lw->inv_weight = 0;
}

// Virtual time of a real delta: unchanged at nice 0.
u64 calc_delta_fair(u64 delta, sched_fair_entity *se)
{
	if (se->load.weight != NICE_0_LOAD)
		delta = fair_calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

u64 fair_sched_vslice(fair_run_queue *fair, sched_fair_entity *se)
{
	return calc_delta_fair(fair_sched_slice(fair, se), se);
}

sched_fair_entity *first_entity(fair_run_queue *fair)
{
	return fair->leftmost ? entity_of(fair->leftmost) : nullptr;
}

sched_fair_entity *next_entity(sched_fair_entity *se)
{
	rbtree_node *next = rb_next(&se->tree_node);
	return next ? entity_of(next) : nullptr;
}

// -1, 0 or 1 as fair_wakeup_preempt_entity; inline for the pick and the
// wake-up paths.
inline int wakeup_preempt(const sched_fair_entity *curr, sched_fair_entity *se)
{
	s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);

	if (vdiff <= 0)
		return -1;
	u64 gran = calc_delta_fair(fair_wakeup_granularity_ns, se);
	return static_cast<u64>(vdiff) > gran ? 1 : 0;
}

inline void update_min_vruntime(fair_run_queue *fair)
{
	sched_fair_entity *curr = fair->curr;
	u64 vruntime = fair->min_vruntime;

	if (curr)
		vruntime = curr->vruntime;
	if (fair->leftmost) {
		sched_fair_entity *se = entity_of(fair->leftmost);
		vruntime = curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
	}
	fair->min_vruntime = max_vruntime(fair->min_vruntime, vruntime);
	fair->min_vruntime_copy = fair->min_vruntime;
}

// fair_update_curr inline on the class's own paths. True when time was
// charged, min_vruntime being then up to date with the current entity
// and the tree as they are.
// now is the task clock, which a caller that has just updated it passes
// on rather than have it read back.
inline bool update_curr_at(cpu_run_queue *rq, u64 now)
{
	fair_run_queue *fair = &rq->fair;
	sched_fair_entity *curr = fair->curr;

	if (!curr)
		return false;
	s64 delta = static_cast<s64>(now - curr->slice_start);
	// The usual case for a second charge after one clock update.
	if (delta <= 0)
		return false;
	curr->slice_start = now;
	curr->total_runtime += static_cast<u64>(delta);
	curr->vruntime += calc_delta_fair(static_cast<u64>(delta), curr);
	update_min_vruntime(fair);
	account_group_exec_runtime(task_of(curr), static_cast<u64>(delta));
	return true;
}

inline bool update_curr(cpu_run_queue *rq) { return update_curr_at(rq, rq_clock_task(rq)); }

// Equal keys go to the right: they run in arrival order.
void fair_tree_insert(fair_run_queue *fair, sched_fair_entity *se)
{
	rbtree_node **link = &fair->tasks.rb_node;
	rbtree_node *parent = nullptr;
	bool leftmost = true;

	// An empty tree: the entity becomes its black root, as the general
	// insert would leave it.
	if (!*link) {
		rbtree_link_node(&se->tree_node, nullptr, link);
		se->tree_node.parent_colour = RB_BLACK;
		fair->leftmost = &se->tree_node;
		return;
	}
	while (*link) {
		parent = *link;
		if (entity_before(se, entity_of(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		fair->leftmost = &se->tree_node;
	rb_link_node(&se->tree_node, parent, link);
	rb_insert_color(&se->tree_node, &fair->tasks);
}

void fair_tree_erase(fair_run_queue *fair, sched_fair_entity *se)
{
	rbtree_node *node = &se->tree_node;
	// The only entity queued (the usual case with one task runnable):
	// the tree becomes empty, as the general erase would leave it.
	if (fair->tasks.rb_node == node && rb_childless(node)) {
		fair->tasks.rb_node = nullptr;
		fair->leftmost = nullptr;
		return;
	}
	if (fair->leftmost == node)
		fair->leftmost = rb_erase_leftmost(node, &fair->tasks);
	else
		rb_erase(node, &fair->tasks);
}

void fair_clear_buddies(fair_run_queue *fair, sched_fair_entity *se)
{
	// Most often none is set: one test for the three.
	if (!fair_has_buddies(fair))
		return;
	if (fair->last == se)
		fair->last = nullptr;
	if (fair->next == se)
		fair->next = nullptr;
	if (fair->skip == se)
		fair->skip = nullptr;
}

// A task of the idle policy is never anyone's buddy.
void fair_set_next_buddy(fair_run_queue *fair, sched_fair_entity *se)
{
	if (idle_policy(static_cast<int>(task_of(se)->sched_policy)))
		return;
	fair->next = se;
}

void fair_set_last_buddy(fair_run_queue *fair, sched_fair_entity *se)
{
	if (idle_policy(static_cast<int>(task_of(se)->sched_policy)))
		return;
	fair->last = se;
}

// Where a waking, new or returning entity starts: near min_vruntime, so
// a sleeper gets at most half a latency of credit and a new task starts
// one virtual slice late; never moved backwards.
void place_sleeper(fair_run_queue *fair, sched_fair_entity *se)
{
	u64 thresh = fair_latency_ns;
	if (sched_feat(FEAT_GENTLE_FAIR_SLEEPERS))
		thresh >>= 1;
	se->vruntime = max_vruntime(se->vruntime, fair->min_vruntime - thresh);
}

void place_new_entity(fair_run_queue *fair, sched_fair_entity *se)
{
	u64 vruntime = fair->min_vruntime;
	if (sched_feat(FEAT_START_DEBIT))
		vruntime += fair_sched_vslice(fair, se);
	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline void set_next_entity(cpu_run_queue *rq, sched_fair_entity *se)
{
	fair_run_queue *fair = &rq->fair;

	if (se->queued)
		fair_tree_erase(fair, se);
	fair_set_curr(rq, se);
}

// The pick among the queued entities, of which left is the leftmost and
// second_of_left() gives the one after it.
// Marked for the pipe ping-pong round trip.
template <typename Second>
[[gnu::always_inline]] inline sched_fair_entity *pick_entity(fair_run_queue *fair, sched_fair_entity *left,
							     Second second_of_left)
{
	sched_fair_entity *se = left;

	// No buddy at all (the usual case after a sleep): the leftmost.
	if (!fair_has_buddies(fair))
		return left;
	// Skip a yielding task if the next one is not too far behind.
	if (fair->skip == se) {
		sched_fair_entity *second = second_of_left();
		if (second && wakeup_preempt(second, left) < 1)
			se = second;
	}
	// Prefer the task preempted last, then the one a wake-up favoured,
	// as long as that is not unfair by more than the wake-up granularity.
	if (fair->last && wakeup_preempt(fair->last, left) < 1)
		se = fair->last;
	// A woken next buddy is often the leftmost itself: not behind it.
	if (fair->next && (fair->next == left || wakeup_preempt(fair->next, left) < 1))
		se = fair->next;
	fair_clear_buddies(fair, se);
	return se;
}

// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline sched_fair_entity *pick_next_entity(fair_run_queue *fair)
{
	sched_fair_entity *left = first_entity(fair);

	return pick_entity(fair, left, [left] { return next_entity(left); });
}

// The enqueue of an entity off the queue up to its tree insert.
// Marked for the pipe ping-pong round trip.
// now is the task clock (as for update_curr_at).
[[gnu::always_inline]] inline void enqueue_off_queue(cpu_run_queue *rq, sched_fair_entity *se, int flags, u64 now)
{
	fair_run_queue *fair = &rq->fair;

	// Not a wake-up: the value was kept relative while off the queue.
	if (!(flags & ENQUEUE_WAKEUP))
		se->vruntime += fair->min_vruntime;
	update_curr_at(rq, now);
	// Read once, as in entity_leaves.
	u32 weight = se->load.weight;
	update_load_add(&fair->load, weight);
	update_load_add(&rq->fair_load, weight);
	fair->queued_count++;
	if (flags & ENQUEUE_WAKEUP)
		place_sleeper(fair, se);
	se->queued = 1;
	fair->h_queued_count++;
	rq->queued_count++;
}

// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline void enqueue_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	fair_run_queue *fair = &rq->fair;
	sched_fair_entity *se = &task->fair;

	if (!se->queued) {
		enqueue_off_queue(rq, se, flags, rq_clock_task(rq));
		// The insert reads none of the counts: last, it leaves nothing to
		// keep across its calls.
		if (se != fair->curr)
			fair_tree_insert(fair, se);
		return;
	}
	fair->h_queued_count++;
	rq->queued_count++;
}

}  // namespace

[[gnu::always_inline]] void fair_enqueue_task(cpu_run_queue *rq, task_struct *task, int flags) { enqueue_task(rq, task, flags); }

namespace {

// What every dequeue does once the entity is out of the tree (or was the
// running one, which is not in it). Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline void entity_leaves(cpu_run_queue *rq, sched_fair_entity *se, int flags)
{
	fair_run_queue *fair = &rq->fair;
	// Read once: the first store could be the weight's, for the compiler.
	u32 weight = se->load.weight;

	se->queued = 0;
	update_load_sub(&fair->load, weight);
	update_load_sub(&rq->fair_load, weight);
	fair->queued_count--;
	// A sleeper keeps its absolute value and is placed when it wakes.
	if (!(flags & DEQUEUE_SLEEP))
		se->vruntime -= fair->min_vruntime;
}

// The running entity leaves the queue (it goes to sleep, the usual case,
// or changes class). Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline void dequeue_running_entity(cpu_run_queue *rq, sched_fair_entity *se, int flags,
							   u64 now)
{
	fair_run_queue *fair = &rq->fair;

	bool charged = update_curr_at(rq, now);
	fair_clear_buddies(fair, se);
	entity_leaves(rq, se, flags);
	// When it goes to sleep right after its charge, the current entity and
	// the tree are as the charge found them, and min_vruntime as it left
	// it.
	if (!(charged && (flags & DEQUEUE_SLEEP)))
		update_min_vruntime(fair);
	fair->h_queued_count--;
	rq->queued_count--;
}

// A waiting entity leaves the queue. The tree erase makes calls: apart,
// so that a task going to sleep is dequeued without a frame to keep
// values across them. Marked for the pipe ping-pong round trip.
[[gnu::noinline]] void dequeue_waiting_entity(cpu_run_queue *rq, sched_fair_entity *se, int flags)
{
	fair_run_queue *fair = &rq->fair;

	update_curr(rq);
	fair_clear_buddies(fair, se);
	fair_tree_erase(fair, se);
	entity_leaves(rq, se, flags);
	update_min_vruntime(fair);
	fair->h_queued_count--;
	rq->queued_count--;
}

}  // namespace

// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] void fair_dequeue_task_at(cpu_run_queue *rq, task_struct *task, int flags, u64 now)
{
	sched_fair_entity *se = &task->fair;

	if (se == rq->fair.curr)
		dequeue_running_entity(rq, se, flags, now);
	else
		dequeue_waiting_entity(rq, se, flags);
}

[[gnu::always_inline]] void fair_dequeue_task(cpu_run_queue *rq, task_struct *task, int flags)
{
	fair_dequeue_task_at(rq, task, flags, rq_clock_task(rq));
}

namespace {

void fair_yield_task(cpu_run_queue *rq)
{
	task_struct *curr = rq->current_task;
	sched_fair_entity *se = &curr->fair;

	if (rq->queued_count == 1)
		return;
	fair_clear_buddies(&rq->fair, se);
	if (curr->sched_policy != SCHED_BATCH) {
		sched_update_rq_clock(rq);
		fair_update_curr(rq);
		// yield's schedule would update the clock again: skip that.
		rq_clock_skip_update(rq);
	}
	rq->fair.skip = se;
}

bool fair_yield_to_task(cpu_run_queue *rq, task_struct *task, bool)
{
	sched_fair_entity *se = &task->fair;

	if (!se->queued)
		return false;
	fair_set_next_buddy(&rq->fair, se);
	fair_yield_task(rq);
	return true;
}

// The switch that follows a wake-up updates the clock: a running task
// still queued that is to be switched away skips the update before it
// (the core's check_preempt_done, which the class's own wake-up does).
inline void note_clock_skip(cpu_run_queue *rq, const task_struct *curr)
{
	if (task_on_rq_queued(curr))
		rq_clock_skip_update(rq);
}

// The wake-up preemption test, with the running entity charged up to the
// clock: true when the running task is marked for rescheduling (it was
// already, or the woken task preempts it).
// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline bool check_preempt_wakeup(cpu_run_queue *rq, task_struct *task)
{
	task_struct *curr = rq->current_task;
	fair_run_queue *fair = &rq->fair;
	sched_fair_entity *se = &curr->fair, *pse = &task->fair;

	// The woken task itself: a task woken before it switched away, which
	// the class's own wake-up never sees.
	if ((se == pse) || test_tsk_need_resched(curr))
		return test_tsk_need_resched(curr);
	// Any waking normal task preempts an idle-policy one.
	if ((idle_policy(static_cast<int>(curr->sched_policy))) &&
	    (!idle_policy(static_cast<int>(task->sched_policy))))
		goto preempt;
	// Batch and idle-policy tasks never preempt on wake-up.
	if ((task->sched_policy != SCHED_NORMAL) || !sched_feat(FEAT_WAKEUP_PREEMPTION))
		return false;
	if (wakeup_preempt(se, pse) != 1)
		return false;
	fair_set_next_buddy(fair, pse);

preempt:
	// sched_mark_resched: the flag was found clear above.
	sched_change_flags_irqs_off(task_thread_info(curr), 1u << TIF_NEED_RESCHED, 0);
	if (!se->queued || curr == rq->idle_task)
		return true;
	// Nothing above changes the count: the queue's size at the wake-up.
	if (sched_feat(FEAT_LAST_BUDDY) && fair->queued_count >= fair_nr_latency)
		fair_set_last_buddy(fair, se);
	return true;
}

void fair_check_preempt_wakeup(cpu_run_queue *rq, task_struct *task, int)
{
	update_curr(rq);
	check_preempt_wakeup(rq, task);
}

// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline void put_prev_entity(cpu_run_queue *rq, sched_fair_entity *se)
{
	fair_run_queue *fair = &rq->fair;

	if (se->queued) {
		update_curr(rq);
		fair_tree_insert(fair, se);
		fair->curr = nullptr;
		return;
	}
	fair_put_prev_left(rq);
}

// The running entity prev is put back into a tree that holds one entity,
// waiting, and the pick takes one of the two out again. Decided without
// the tree: the one not picked is left as the tree's black root, as the
// insert and erase would leave it. Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline task_struct *pick_of_two(cpu_run_queue *rq, sched_fair_entity *prev, sched_fair_entity *waiting)
{
	fair_run_queue *fair = &rq->fair;

	// put_prev_entity's charge, with the tree as it is.
	update_curr(rq);
	fair->curr = nullptr;
	// Equal keys go to the right of the waiting one.
	bool prev_first = entity_before(prev, waiting);
	sched_fair_entity *left = prev_first ? prev : waiting;
	sched_fair_entity *second = prev_first ? waiting : prev;
	sched_fair_entity *se = pick_entity(fair, left, [second] { return second; });
	sched_fair_entity *other = se == prev ? waiting : prev;
	rbtree_link_node(&other->tree_node, nullptr, &fair->tasks.rb_node);
	other->tree_node.parent_colour = RB_BLACK;
	fair->leftmost = &other->tree_node;
	// se is out of the tree already.
	fair_set_curr(rq, se);
	return task_of(se);
}

// The pick once the previous task is put back.
// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] inline task_struct *pick_and_set_next(cpu_run_queue *rq)
{
	sched_fair_entity *se = pick_next_entity(&rq->fair);
	set_next_entity(rq, se);
	return task_of(se);
}

// prev put back into a tree that holds more than one entity (or one with
// prev out of the queue and a buddy set), and the pick: the tree's insert,
// walk and erase. Out of line: uncommon after a fair task, and in place it
// was written out twice more in the switch step.
[[gnu::noinline]] task_struct *put_prev_and_pick(cpu_run_queue *rq, task_struct *prev)
{
	put_prev_entity(rq, &prev->fair);
	return pick_and_set_next(rq);
}

}  // namespace

[[gnu::always_inline]] void fair_put_prev_task(cpu_run_queue *rq, task_struct *task) { put_prev_entity(rq, &task->fair); }

void fair_wake_up_task(cpu_run_queue *rq, task_struct *task, u64 now)
{
	fair_run_queue *fair = &rq->fair;
	sched_fair_entity *se = &task->fair;

	if (se->queued) {
		enqueue_task(rq, task, ENQUEUE_WAKEUP);
		update_curr_at(rq, now);
		if (check_preempt_wakeup(rq, task))
			note_clock_skip(rq, rq->current_task);
		return;
	}
	// The enqueue charges the running entity at the clock the test needs.
	enqueue_off_queue(rq, se, ENQUEUE_WAKEUP, now);
	if (check_preempt_wakeup(rq, task))
		note_clock_skip(rq, rq->current_task);
	// The test reads nothing of the tree, and the insert nothing the test
	// writes: last, the insert leaves nothing to keep across its calls.
	if (se != fair->curr)
		fair_tree_insert(fair, se);
}

// The pick after a fair task (the switch step's fair-only shortcut): a
// prev still queued (preempted) against one waiting entity is decided
// without the tree. Inline in the switch step, which then keeps one frame
// (the pipe and futex ping-pong round trips).
// Marked for the pipe ping-pong round trip.
[[gnu::always_inline]] task_struct *fair_pick_next_after_fair(cpu_run_queue *rq, task_struct *prev)
{
	fair_run_queue *fair = &rq->fair;

	// A queued prev is counted: the queue is not empty.
	if (prev->fair.queued) {
		rbtree_node *root = fair->tasks.rb_node;
		if (root && rb_childless(root))
			return pick_of_two(rq, &prev->fair, entity_of(root));
	} else if (!fair->queued_count) {
		return nullptr;
	}
	return put_prev_and_pick(rq, prev);
}

task_struct *fair_pick_next_task(cpu_run_queue *rq, task_struct *prev)
{
	if (prev->sched_class == &fair_sched_class)
		return fair_pick_next_after_fair(rq, prev);
	if (!rq->fair.queued_count)
		return nullptr;
	prev->sched_class->put_previous(rq, prev);
	return pick_and_set_next(rq);
}

namespace {

void fair_set_curr_task(cpu_run_queue *rq) { set_next_entity(rq, &rq->current_task->fair); }

void fair_task_tick(cpu_run_queue *rq, task_struct *curr, int)
{
	fair_run_queue *fair = &rq->fair;
	sched_fair_entity *se = &curr->fair;

	update_curr(rq);
	if (fair->queued_count <= 1)
		return;

	u64 ideal = fair_sched_slice(fair, se);
	u32 ran = static_cast<u32>(se->total_runtime - se->total_at_slice_start);
	if (ran > ideal) {
		sched_mark_resched(rq);
		// The slice is used up: no buddy may hold the processor for it.
		fair_clear_buddies(fair, se);
		return;
	}
	if (ran < fair_min_granularity_ns)
		return;
	sched_fair_entity *left = first_entity(fair);
	s64 delta = static_cast<s64>(se->vruntime - left->vruntime);
	if (delta < 0)
		return;
	if (static_cast<u64>(delta) > ideal)
		sched_mark_resched(rq);
}

// A new child starts one virtual slice behind min_vruntime, or in its
// parent's place when the child is to run first.
void fair_task_fork(task_struct *task)
{
	cpu_run_queue *rq = this_rq();
	fair_run_queue *fair = &rq->fair;
	sched_fair_entity *se = &task->fair;
	unsigned long flags;

	local_irq_save(flags);
	sched_update_rq_clock(rq);
	sched_fair_entity *curr = fair->curr;
	if (curr) {
		fair_update_curr(rq);
		se->vruntime = curr->vruntime;
	}
	place_new_entity(fair, se);
	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 swap = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = swap;
		sched_mark_resched(rq);
	}
	se->vruntime -= fair->min_vruntime;
	local_irq_restore(flags);
}

// Leaving the class while asleep: no unlimited credit on return.
void fair_switched_from(cpu_run_queue *rq, task_struct *task)
{
	sched_fair_entity *se = &task->fair;

	if (!task_on_rq_queued(task) && task->run_state != TASK_RUNNING) {
		place_sleeper(&rq->fair, se);
		se->vruntime -= rq->fair.min_vruntime;
	}
}

void fair_switched_to(cpu_run_queue *rq, task_struct *task)
{
	if (!task_on_rq_queued(task))
		return;
	if (rq->current_task == task)
		sched_mark_resched(rq);
	else
		sched_check_preempt_curr(rq, task, 0);
}

void fair_prio_changed(cpu_run_queue *rq, task_struct *task, int old_prio)
{
	if (!task_on_rq_queued(task))
		return;
	if (rq->current_task == task) {
		if (task->effective_prio > old_prio)
			sched_mark_resched(rq);
	} else {
		sched_check_preempt_curr(rq, task, 0);
	}
}

unsigned int fair_rr_interval(cpu_run_queue *rq, task_struct *task)
{
	if (!rq->fair.load.weight)
		return 0;
	return static_cast<unsigned int>(div_u64(fair_sched_slice(&rq->fair, &task->fair), NSEC_PER_TICK));
}

}  // namespace

// value * weight / lw->weight, dividing by multiplying with the cached
// inverse.
u64 fair_calc_delta(u64 delta, u32 weight, load_weight *lw)
{
	if (!lw->inv_weight)
		lw->inv_weight = lw->weight ? 0xFFFFFFFFu / lw->weight : 0xFFFFFFFFu;

	u64 factor = static_cast<u64>(weight) * lw->inv_weight;
	unsigned int shift = 32;
	while (factor >> 32) {
		factor >>= 1;
		shift--;
	}
	return mul_u64_u32_shr(delta, static_cast<u32>(factor), shift);
}

// The entity's share of a period that stretches once more tasks run than
// the latency can serve with the minimum granularity.
u64 fair_sched_slice(fair_run_queue *fair, sched_fair_entity *se)
{
	u32 n = fair->queued_count + !se->queued;
	u64 period = n <= fair_nr_latency ? fair_latency_ns : static_cast<u64>(fair_min_granularity_ns) * n;
	load_weight *load = &fair->load;
	load_weight with_se;

	if (!se->queued) {
		with_se = fair->load;
		update_load_add(&with_se, se->load.weight);
		load = &with_se;
	}
	return fair_calc_delta(period, se->load.weight, load);
}

// -1: se is not behind curr; 1: se is behind by more than the wake-up
// granularity (scaled to se's weight); 0: in between.
int fair_wakeup_preempt_entity(sched_fair_entity *curr, sched_fair_entity *se) { return wakeup_preempt(curr, se); }

void fair_update_min_vruntime(fair_run_queue *fair) { update_min_vruntime(fair); }

// Charges the running entity for the time since it was last charged.
void fair_update_curr(cpu_run_queue *rq) { update_curr(rq); }

void init_fair_run_queue(fair_run_queue *fair)
{
	fair->tasks = RB_ROOT;
	fair->leftmost = nullptr;
	fair->min_vruntime = FAIR_MIN_VRUNTIME_START;
	fair->min_vruntime_copy = fair->min_vruntime;
}

const sched_class_ops fair_sched_class = {
	.next_lower_class = &idle_sched_class,
	.add_runnable = fair_enqueue_task,
	.remove_runnable = fair_dequeue_task,
	.yield_current = fair_yield_task,
	.yield_to_target = fair_yield_to_task,
	.check_preempt = fair_check_preempt_wakeup,
	.pick_next = fair_pick_next_task,
	.put_previous = fair_put_prev_task,
	.set_current = fair_set_curr_task,
	.tick = fair_task_tick,
	.on_fork = fair_task_fork,
	.on_dead = nullptr,
	.switched_from = fair_switched_from,
	.switched_to = fair_switched_to,
	.priority_changed = fair_prio_changed,
	.round_robin_interval = fair_rr_interval,
	.update_current_runtime = fair_update_curr,
};

}  // namespace quarn

// A task's scheduling parameters: its policy, nice value, real-time
// priority and deadline reservation, with the permission rules of a user
// request, deadline admission, and the effective priority that priority
// inheritance gives a task. Every change runs with interrupts disabled
// (the run-queue lock) and moves the task between classes while it is off
// the queue.
#include "run_queue.h"

#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "irqflags.h"
#include "pid.h"
#include "rcupdate.h"
#include "rtmutex.h"

namespace quarn {

namespace {

int task_nice(const task_struct *task) { return PRIO_TO_NICE(task->nice_prio); }

bool valid_policy(int policy)
{
	return fair_policy(policy) || rt_policy(policy) || idle_policy(policy) || dl_policy(policy);
}

const sched_class_ops *class_for_prio(int prio)
{
	if (dl_prio(prio))
		return &dl_sched_class;
	if (rt_prio(prio))
		return &rt_sched_class;
	return &fair_sched_class;
}

// A reservation must fit: at least 1024 ns of runtime within a deadline
// within the period, neither with the top bit set.
bool dl_params_valid(const sched_attributes *attr)
{
	if (attr->deadline == 0 || attr->runtime < (1ULL << DL_SCALE))
		return false;
	if ((attr->deadline | attr->period) & (1ULL << 63))
		return false;
	if (attr->period != 0 && attr->period < attr->deadline)
		return false;
	return attr->deadline >= attr->runtime;
}

// The reservation differs from the stored one (a period of 0 is compared
// as given, not as the deadline it stands for).
bool dl_params_changed(const task_struct *task, const sched_attributes *attr)
{
	const sched_deadline_node *dl = &task->dl;
	return dl->runtime != attr->runtime || dl->relative_deadline != attr->deadline ||
	       dl->period != attr->period || dl->flags != static_cast<u32>(attr->flags);
}

// The priority a policy gives, before inheritance.
int policy_prio_of(const task_struct *task, int policy, const sched_attributes *attr)
{
	if (dl_policy(policy))
		return -1;
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1 - static_cast<int>(attr->priority);
	if (fair_policy(policy))
		return NICE_TO_PRIO(attr->nice);
	return task->nice_prio;
}

// Deadline admission: a reservation enters, changes or leaves the admitted
// total, or is refused.
bool dl_admission_ok(cpu_run_queue *rq, task_struct *task, int policy, const sched_attributes *attr)
{
	u64 period = attr->period ? attr->period : attr->deadline;
	u64 new_bw = dl_policy(policy) ? sched_bw_ratio(period, attr->runtime) : 0;
	return dl_admit(&rq->dl.admitted_bw, dl_policy(static_cast<int>(task->sched_policy)), dl_policy(policy),
			task->dl.bandwidth, new_bw);
}

// The class-change step after a task's class or priority was changed.
void check_class_changed(cpu_run_queue *rq, task_struct *task, const sched_class_ops *prev_class, int old_prio)
{
	if (prev_class != task->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, task);
		task->sched_class->switched_to(rq, task);
	} else if (old_prio != task->effective_prio || dl_prio(task->effective_prio)) {
		task->sched_class->priority_changed(rq, task, old_prio);
	}
}

// The permission rules of a user request.
int setscheduler_permitted(task_struct *task, int policy, const sched_attributes *attr, bool reset_on_fork)
{
	if (!capable(CAP_SYS_NICE)) {
		if (fair_policy(policy) && attr->nice < task_nice(task) && !sched_can_nice(task, attr->nice))
			return -EPERM;
		if (rt_policy(policy)) {
			u32 rtprio = task->signal->rlim[RLIMIT_RTPRIO].rlim_cur;
			// Without a limit a task may not become real-time at all.
			if (policy != static_cast<int>(task->sched_policy) && !rtprio)
				return -EPERM;
			if (attr->priority > task->rt_level && attr->priority > rtprio)
				return -EPERM;
		}
		if (dl_policy(policy))
			return -EPERM;
		if (idle_policy(static_cast<int>(task->sched_policy)) && !idle_policy(policy) &&
		    !sched_can_nice(task, task_nice(task)))
			return -EPERM;
		if (!sched_same_owner(task))
			return -EPERM;
		if ((task->sched_bits & TASK_BIT_RESET_ON_FORK) && !reset_on_fork)
			return -EPERM;
	}
	return cap_task_setscheduler(task);
}

int sched_setscheduler_legacy(task_struct *task, int policy, const sched_param *param, bool check)
{
	sched_attributes attr = {};

	attr.policy = static_cast<u32>(policy);
	attr.priority = static_cast<u32>(param->sched_priority);
	attr.nice = task_nice(task);
	if (policy != SCHED_POLICY_KEEP && (policy & SCHED_RESET_ON_FORK)) {
		attr.flags |= SCHED_FLAG_RESET_ON_FORK;
		attr.policy = static_cast<u32>(policy & ~SCHED_RESET_ON_FORK);
	}
	return sched_setscheduler_common(&attr, task, check);
}

}  // namespace

void sched_set_params(const sched_attributes *attr, task_struct *task)
{
	int policy = static_cast<int>(attr->policy);

	if (policy == SCHED_POLICY_KEEP)
		policy = static_cast<int>(task->sched_policy);
	task->sched_policy = static_cast<u32>(policy);
	if (dl_policy(policy)) {
		sched_deadline_node *dl = &task->dl;
		dl->runtime = attr->runtime;
		dl->relative_deadline = attr->deadline;
		dl->period = attr->period ? attr->period : attr->deadline;
		dl->flags = static_cast<u32>(attr->flags);
		dl->bandwidth = sched_bw_ratio(dl->period, dl->runtime);
	} else if (fair_policy(policy)) {
		task->nice_prio = NICE_TO_PRIO(attr->nice);
	}
	task->rt_level = attr->priority;
	task->policy_prio = policy_prio_of(task, policy, attr);
	sched_set_load_weight(task);
}

int sched_setscheduler_common(const sched_attributes *attr_in, task_struct *task, bool user)
{
	cpu_run_queue *rq = task_rq(task);
	sched_attributes attr = *attr_in;
	int requested = static_cast<int>(attr_in->policy);
	unsigned long flags;

	for (;;) {
		int policy = requested, oldpolicy = -1;
		bool reset_on_fork;

		if (policy < 0) {
			reset_on_fork = task->sched_bits & TASK_BIT_RESET_ON_FORK;
			policy = oldpolicy = static_cast<int>(task->sched_policy);
		} else {
			reset_on_fork = attr.flags & SCHED_FLAG_RESET_ON_FORK;
			if (!valid_policy(policy))
				return -EINVAL;
		}
		if (attr.flags & ~SCHED_FLAG_RESET_ON_FORK)
			return -EINVAL;
		if (attr.priority > MAX_RT_PRIO - 1)
			return -EINVAL;
		if (dl_policy(policy) && !dl_params_valid(&attr))
			return -EINVAL;
		if (rt_policy(policy) != (attr.priority != 0))
			return -EINVAL;
		if (user) {
			int err = setscheduler_permitted(task, policy, &attr, reset_on_fork);
			if (err)
				return err;
		}

		local_irq_save(flags);
		sched_wait_while_migrating(task);
		if (task == rq->stop_task) {
			local_irq_restore(flags);
			return -EINVAL;
		}
		if (policy == static_cast<int>(task->sched_policy)) {
			bool same = idle_policy(policy) ||
				    (fair_policy(policy) && attr.nice == task_nice(task)) ||
				    (rt_policy(policy) && attr.priority == task->rt_level) ||
				    (dl_policy(policy) && !dl_params_changed(task, &attr));
			if (same) {
				if (reset_on_fork)
					task->sched_bits |= TASK_BIT_RESET_ON_FORK;
				else
					task->sched_bits &= ~TASK_BIT_RESET_ON_FORK;
				local_irq_restore(flags);
				return 0;
			}
		}
		// Changed under us: check again with what is there now.
		if (oldpolicy != -1 && oldpolicy != static_cast<int>(task->sched_policy)) {
			local_irq_restore(flags);
			requested = SCHED_POLICY_KEEP;
			continue;
		}
		if ((dl_policy(policy) || dl_prio(task->effective_prio)) && !dl_admission_ok(rq, task, policy, &attr)) {
			local_irq_restore(flags);
			return -EBUSY;
		}
		if (reset_on_fork)
			task->sched_bits |= TASK_BIT_RESET_ON_FORK;
		else
			task->sched_bits &= ~TASK_BIT_RESET_ON_FORK;
		attr.policy = static_cast<u32>(policy);

		// A task boosted by inheritance keeps its effective priority: only
		// the parameters are stored, the deboost applies them. (Not when
		// the weights of a queued fair task change with the policy: the
		// queue's sum must be kept in step.)
		int old_prio = task->effective_prio;
		int new_prio = rt_mutex_get_effective_prio(task, policy_prio_of(task, policy, &attr));
		bool weights_change = task->sched_class == &fair_sched_class &&
				      idle_policy(policy) != idle_policy(static_cast<int>(task->sched_policy));
		if (new_prio == old_prio && !weights_change) {
			sched_set_params(&attr, task);
			local_irq_restore(flags);
			return 0;
		}

		bool queued = task_on_rq_queued(task), running = task_current(rq, task);
		const sched_class_ops *prev_class = task->sched_class;
		if (queued)
			sched_dequeue_task(rq, task, 0);
		if (running)
			prev_class->put_previous(rq, task);
		sched_set_params(&attr, task);
		task->effective_prio = rt_mutex_get_effective_prio(task, task->policy_prio);
		task->sched_class = class_for_prio(task->effective_prio);
		if (running)
			task->sched_class->set_current(rq);
		if (queued)
			sched_enqueue_task(rq, task, task->effective_prio < old_prio ? 0 : ENQUEUE_HEAD);
		check_class_changed(rq, task, prev_class, old_prio);
		local_irq_restore(flags);

		rt_mutex_adjust_pi(task);
		return 0;
	}
}

int sched_setscheduler(task_struct *task, int policy, const sched_param *param)
{
	return sched_setscheduler_legacy(task, policy, param, true);
}

int sched_setscheduler_param(task_struct *task, int policy, const sched_param *param, bool check)
{
	return sched_setscheduler_legacy(task, policy, param, check);
}

int sched_set_policy_unchecked(task_struct *task, int policy, const sched_param *param)
{
	return sched_setscheduler_legacy(task, policy, param, false);
}

int sched_setattr(task_struct *task, const sched_attributes *attr)
{
	return sched_setscheduler_common(attr, task, true);
}

void set_user_nice(task_struct *task, long nice)
{
	cpu_run_queue *rq = task_rq(task);
	unsigned long flags;

	if (nice == task_nice(task) || nice < -20 || nice > 19)
		return;
	local_irq_save(flags);
	sched_wait_while_migrating(task);
	// A real-time or deadline task keeps the value for when it returns to
	// a fair policy.
	int policy = static_cast<int>(task->sched_policy);
	if (dl_policy(policy) || rt_policy(policy)) {
		task->nice_prio = NICE_TO_PRIO(static_cast<int>(nice));
		local_irq_restore(flags);
		return;
	}
	bool queued = task_on_rq_queued(task);
	if (queued)
		sched_dequeue_task(rq, task, 0);
	int old_prio = task->effective_prio;
	task->nice_prio = NICE_TO_PRIO(static_cast<int>(nice));
	sched_set_load_weight(task);
	task->policy_prio = task->nice_prio;
	// Boosted into the real-time range: the boost stays.
	if (!rt_prio(task->effective_prio))
		task->effective_prio = task->policy_prio;
	if (queued) {
		sched_enqueue_task(rq, task, 0);
		int delta = task->effective_prio - old_prio;
		if (delta < 0 || (delta > 0 && task_current(rq, task)))
			sched_mark_resched(rq);
	}
	local_irq_restore(flags);
}

bool sched_can_nice(task_struct *task, int nice)
{
	u32 nice_rlim = static_cast<u32>(20 - nice);
	return nice_rlim <= task->signal->rlim[RLIMIT_NICE].rlim_cur || capable(CAP_SYS_NICE);
}

void sched_pi_set_priority(task_struct *task, int prio)
{
	cpu_run_queue *rq = task_rq(task);
	unsigned long flags;
	int enqueue_flags = 0;

	local_irq_save(flags);
	sched_wait_while_migrating(task);
	if (task == rq->idle_task) {
		local_irq_restore(flags);
		return;
	}
	int old_prio = task->effective_prio;
	const sched_class_ops *prev_class = task->sched_class;
	bool queued = task_on_rq_queued(task), running = task_current(rq, task);
	if (queued)
		sched_dequeue_task(rq, task, 0);
	if (running)
		prev_class->put_previous(rq, task);

	if (dl_prio(prio)) {
		task_struct *donor = rt_mutex_get_top_task(task);
		// A deadline task runs on its own reservation unless the donor's
		// deadline is earlier.
		if (!dl_prio(task->policy_prio) || (donor && dl_time_before(donor->dl.deadline, task->dl.deadline))) {
			task->dl.boosted = 1;
			task->dl.throttled = 0;
			enqueue_flags = ENQUEUE_REPLENISH;
		} else {
			task->dl.boosted = 0;
		}
	} else if (rt_prio(prio)) {
		if (dl_prio(old_prio))
			task->dl.boosted = 0;
		if (old_prio < prio)
			enqueue_flags = ENQUEUE_HEAD;
	} else {
		if (dl_prio(old_prio))
			task->dl.boosted = 0;
		if (rt_prio(old_prio))
			task->rt.watchdog_timeout = 0;
	}
	task->effective_prio = prio;
	task->sched_class = class_for_prio(prio);
	if (running)
		task->sched_class->set_current(rq);
	if (queued)
		sched_enqueue_task(rq, task, enqueue_flags);
	check_class_changed(rq, task, prev_class, old_prio);
	local_irq_restore(flags);
}

int sched_task_display_priority(task_struct *task) { return task->effective_prio - MAX_RT_PRIO; }

task_struct *sched_find_task_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : get_current(); }

bool sched_same_owner(task_struct *task)
{
	const cred_jar *cred = current_cred();

	rcu_read_lock();
	const cred_jar *pcred = __atomic_load_n(&task->real_cred, __ATOMIC_CONSUME);
	bool match = cred->euid == pcred->euid || cred->euid == pcred->uid;
	rcu_read_unlock();
	return match;
}

}  // namespace quarn

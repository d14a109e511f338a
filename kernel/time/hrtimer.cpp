// hrtimers in low-resolution mode: four clock bases of time-ordered
// queues, expired by the periodic tick; the sleeps with a nanosecond
// timeout and nanosleep with its restart.
//
// Every queue change runs with interrupts off; expiry runs in the tick's
// hard-interrupt context, so callbacks run with interrupts off too.
#include "bitops.h"
#include "errno.h"
#include "hrtimer.h"
#include "irqflags.h"
#include "sched.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "timerfd.h"

namespace quarn {

hrtimer_cpu_state hrtimer_bases = {
	.cpu = 0,
	.active_bases = 0,
	.clock_was_set_seq = 0,
	.clock_base = {
		{&hrtimer_bases, 0, CLOCK_MONOTONIC, {}, HRTIMER_RESOLUTION, ktime_get, 0, 0},
		{&hrtimer_bases, 1, CLOCK_REALTIME, {}, HRTIMER_RESOLUTION, ktime_get_real, 0, 0},
		{&hrtimer_bases, 2, CLOCK_BOOTTIME, {}, HRTIMER_RESOLUTION, ktime_get_boottime, 0, 0},
		{&hrtimer_bases, 3, CLOCK_TAI, {}, HRTIMER_RESOLUTION, ktime_get_clocktai, 0, 0},
	},
};

namespace {

int hrtimer_clockid_to_base(int clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return 1;
	case CLOCK_BOOTTIME:
		return 2;
	case CLOCK_TAI:
		return 3;
	default:
		return 0;
	}
}

void hrtimer_enqueue(hrtimer *timer, hrtimer_clock *base)
{
	timerqueue_add(&base->active, &timer->node);
	base->cpu_base->active_bases |= 1u << base->index;
	timer->state |= HRTIMER_STATE_ENQUEUED;
}

void hrtimer_dequeue(hrtimer *timer, hrtimer_clock *base, unsigned long new_state)
{
	if (timer->state & HRTIMER_STATE_ENQUEUED) {
		timerqueue_del(&base->active, &timer->node);
		if (!timerqueue_getnext(&base->active))
			base->cpu_base->active_bases &= ~(1u << base->index);
	}
	timer->state = new_state;
}

// Interrupts off. A callback may re-arm its own timer with start and also
// return restart: the timer is then already queued, and queueing it a
// second time would link one node into the tree twice.
void hrtimer_run_one(hrtimer *timer)
{
	hrtimer_clock *base = timer->base;
	hrtimer_dequeue(timer, base, HRTIMER_STATE_CALLBACK);
	int restart = timer->function(timer);
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		hrtimer_enqueue(timer, base);
	timer->state &= ~HRTIMER_STATE_CALLBACK;
}

int hrtimer_sleep_wakeup(hrtimer *timer)
{
	hrtimer_sleep_record *sl = container_of(timer, &hrtimer_sleep_record::timer);
	task_struct *task = sl->task;
	sl->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

inline task_struct *current_task() { return current_thread_info()->task; }

bool current_signal_pending() { return current_thread_info()->flags & (1u << TIF_SIGPENDING); }

}  // namespace

void hrtimer_init(hrtimer *timer, int clock_id, int mode)
{
	memset(timer, 0, sizeof(*timer));
	// A relative wall-clock timer does not move when the clock is set.
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	timer->base = &hrtimer_bases.clock_base[hrtimer_clockid_to_base(clock_id)];
	timerqueue_init(&timer->node);
}

int __hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 range_ns, int mode, int)
{
	hrtimer_clock *base = timer->base;
	unsigned long flags;
	local_irq_save(flags);
	int ret = 0;
	if (timer->state & HRTIMER_STATE_ENQUEUED) {
		hrtimer_dequeue(timer, base, timer->state & HRTIMER_STATE_CALLBACK);
		ret = 1;
	}
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, range_ns);
	// Nothing to program: the next tick looks at the queue.
	hrtimer_enqueue(timer, base);
	local_irq_restore(flags);
	return ret;
}

int hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 range_ns, int mode)
{
	return __hrtimer_start_range_ns(timer, tim, range_ns, mode, 1);
}

int hrtimer_try_to_cancel(hrtimer *timer)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = -1;
	if (!(timer->state & HRTIMER_STATE_CALLBACK)) {
		ret = 0;
		if (timer->state & HRTIMER_STATE_ENQUEUED) {
			hrtimer_dequeue(timer, timer->base, HRTIMER_STATE_INACTIVE);
			ret = 1;
		}
	}
	local_irq_restore(flags);
	return ret;
}

int hrtimer_cancel(hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
	}
}

u64 hrtimer_forward(hrtimer *timer, ktime now, ktime interval)
{
	ktime delta = now - hrtimer_get_expires(timer);
	if (delta < 0)
		return 0;
	if (interval < timer->base->resolution)
		interval = timer->base->resolution;
	u64 overruns = 1;
	if (delta >= interval) {
		s64 n = __ktime_divns(delta, interval);
		timer->node.expires += n * interval;
		timer->_softexpires += n * interval;
		if (hrtimer_get_expires(timer) > now)
			return static_cast<u64>(n);
		overruns = static_cast<u64>(n) + 1;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return overruns;
}

ktime hrtimer_get_remaining(const hrtimer *timer)
{
	unsigned long flags;
	local_irq_save(flags);
	ktime rem = hrtimer_get_expires(timer) - timer->base->get_time();
	local_irq_restore(flags);
	return rem;
}

int hrtimer_get_res(int clock_id, timespec *tp)
{
	*tp = ns_to_timespec(hrtimer_bases.clock_base[hrtimer_clockid_to_base(clock_id)].resolution);
	return 0;
}

// Per tick, hard-interrupt context: the coarse time of the last
// timekeeping update is sampled once, and a timer runs on the first tick
// whose time lies strictly after its hard expiry.
void hrtimer_tick_expire()
{
	hrtimer_cpu_state *cpu_base = &hrtimer_bases;
	// A base's bit is set exactly while its queue holds a timer: the bases
	// with timers are found from the bits, in index order, and the times
	// are sampled at the first.
	unsigned int pending = cpu_base->active_bases;
	if (!pending)
		return;
	ktime real, boot, tai;
	ktime mono = ktime_get_tick_and_offsets(&real, &boot, &tai);
	cpu_base->clock_base[0].softirq_time = mono;
	cpu_base->clock_base[1].softirq_time = mono + real;
	cpu_base->clock_base[2].softirq_time = mono + boot;
	cpu_base->clock_base[3].softirq_time = mono + tai;
	for (;;) {
		unsigned int index = __ffs(pending);
		hrtimer_clock *base = &cpu_base->clock_base[index];
		timerqueue_entry *node;
		while ((node = timerqueue_getnext(&base->active))) {
			hrtimer *timer = container_of(node, &hrtimer::node);
			if (base->softirq_time <= hrtimer_get_expires(timer))
				break;
			hrtimer_run_one(timer);
		}
		// A callback may have queued a timer on a later base: the bits
		// are read again.
		pending = cpu_base->active_bases & ~((2u << index) - 1);
		if (!pending)
			return;
	}
}

void clock_set_notify() { timerfd_realtime_changed(); }

void hrtimers_resume_hook() {}

void hrtimer_bases_init()
{
	hrtimer_cpu_state *cpu_base = &hrtimer_bases;
	cpu_base->cpu = 0;
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		cpu_base->clock_base[i].cpu_base = cpu_base;
		timerqueue_init_head(&cpu_base->clock_base[i].active);
	}
}

// ---- Sleeps ----

void hrtimer_init_sleeper(hrtimer_sleep_record *sl, task_struct *task)
{
	sl->timer.function = hrtimer_sleep_wakeup;
	sl->task = task;
}

int schedule_hrtimeout_on_clock(ktime *expires, u64 delta, int mode, int clock_id)
{
	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}
	hrtimer_sleep_record t;
	hrtimer_init(&t.timer, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_init_sleeper(&t, current_task());
	hrtimer_start_expires(&t.timer, mode);
	if (!hrtimer_active(&t.timer))
		t.task = nullptr;
	if (t.task)
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return t.task ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime *expires, u64 delta, int mode)
{
	return schedule_hrtimeout_on_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

namespace {

// 1 when the timer expired, 0 when a signal (or another wake-up) ended
// the sleep first.
int nanosleep_sleep(hrtimer_sleep_record *t, int mode)
{
	hrtimer_init_sleeper(t, current_task());
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		ktime soft = hrtimer_get_softexpires(&t->timer);
		u32 range = static_cast<u32>(hrtimer_get_expires(&t->timer) - soft);
		hrtimer_start_range_ns(&t->timer, soft, range, mode);
		if (!hrtimer_active(&t->timer))
			t->task = nullptr;
		if (t->task)
			schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !current_signal_pending());
	__set_current_state(TASK_RUNNING);
	return t->task == nullptr;
}

// 1 when the remaining time was stored, 0 when none was left, or -EFAULT.
int nanosleep_store_remaining(hrtimer *timer, user_ptr<timespec> rmtp)
{
	ktime rem = hrtimer_get_expires(timer) - timer->base->get_time();
	if (rem <= 0)
		return 0;
	timespec rmt = ns_to_timespec(rem);
	if (copy_to_user(rmtp, &rmt, sizeof(rmt)))
		return -EFAULT;
	return 1;
}

}  // namespace

long nanosleep_restart(restart_block *restart)
{
	hrtimer_sleep_record t;
	hrtimer_init(&t.timer, restart->clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, static_cast<ktime>(restart->expires));
	if (nanosleep_sleep(&t, HRTIMER_MODE_ABS))
		return 0;
	user_ptr<timespec> rmtp(restart->rmtp);
	if (!rmtp.is_null()) {
		int ret = nanosleep_store_remaining(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	return -ERESTART_RESTARTBLOCK;
}

long nanosleep_on_clock(const timespec64 *rqtp, user_ptr<timespec> rmtp, int mode, int clock_id)
{
	task_struct *task = current_task();
	// Real-time tasks sleep exactly.
	u64 slack = task->effective_prio < MAX_RT_PRIO ? 0 : task->timer_slack_ns;
	hrtimer_sleep_record t;
	hrtimer_init(&t.timer, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp->tv_sec * NSEC_PER_SEC + rqtp->tv_nsec, slack);
	if (nanosleep_sleep(&t, mode))
		return 0;
	// An absolute sleep restarts by itself only when no handler ran.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	if (!rmtp.is_null()) {
		int ret = nanosleep_store_remaining(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	restart_block *restart = &task->restart_block;
	restart->fn = nanosleep_restart;
	restart->clockid = t.timer.base->clockid;
	restart->rmtp = rmtp.addr;
	restart->expires = static_cast<u64>(hrtimer_get_expires(&t.timer));
	return -ERESTART_RESTARTBLOCK;
}

long syscall_nanosleep(user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp)
{
	timespec tu;
	if (copy_from_user(&tu, rqtp, sizeof(tu)))
		return -EFAULT;
	if (tu.tv_sec < 0 || static_cast<u32>(tu.tv_nsec) >= static_cast<u32>(NSEC_PER_SEC))
		return -EINVAL;
	timespec64 request = timespec_to_timespec64(tu);
	return nanosleep_on_clock(&request, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

// ---- Tasklets driven by an hrtimer ----

namespace {

int tasklet_hrtimer_expired(hrtimer *timer)
{
	tasklet_hrtimer *ttimer = container_of(timer, &tasklet_hrtimer::timer);
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &ttimer->tasklet.state))
		__tasklet_hi_schedule(&ttimer->tasklet);
	return HRTIMER_NORESTART;
}

void tasklet_hrtimer_run(unsigned long data)
{
	tasklet_hrtimer *ttimer = reinterpret_cast<tasklet_hrtimer *>(data);
	hrtimer *timer = &ttimer->timer;
	if (ttimer->function(timer) != HRTIMER_NORESTART) {
		ktime soft = hrtimer_get_softexpires(timer);
		hrtimer_start_range_ns(timer, soft, static_cast<u64>(hrtimer_get_expires(timer) - soft),
				       HRTIMER_MODE_ABS);
	}
}

}  // namespace

void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, int (*function)(hrtimer *), int clock_id, int mode)
{
	hrtimer_init(&ttimer->timer, clock_id, mode);
	ttimer->timer.function = tasklet_hrtimer_expired;
	tasklet_init(&ttimer->tasklet, tasklet_hrtimer_run, reinterpret_cast<unsigned long>(ttimer));
	ttimer->function = function;
}

void tasklet_hrtimer_cancel(tasklet_hrtimer *ttimer)
{
	hrtimer_cancel(&ttimer->timer);
	tasklet_kill(&ttimer->tasklet);
}

}  // namespace quarn

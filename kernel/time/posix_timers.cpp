// POSIX clocks and timers and the classic interval timers: the table of
// 16 clock slots the clock system calls dispatch through, per-process
// timers on hrtimers with a preallocated queued signal and overrun
// accounting, and getitimer/setitimer/alarm.
//
// Timer records are guarded by disabling interrupts (one processor); a
// deleted timer is freed after an RCU grace period, and lookups ignore
// timers whose owner is another process or none.
#include "posix_timers.h"

#include "capability.h"
#include "errno.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "panic.h"
#include "pid.h"
#include "printk.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "timekeeping.h"
#include "timex.h"

namespace quarn {

namespace {

// Indexed by clock id. A slot counts as unused while its getres is null.
posix_clock_ops posix_clocks[MAX_CLOCKS];
kmem_cache *posix_timers_cache;

constexpr unsigned int TIMER_HASH_BITS = 9;
// 512 buckets shared by all processes. Timer ids are unique only within one process, so the hash
// and the lookup both use the owner together with the id.
hash_list_head posix_timers_hashtable[1u << TIMER_HASH_BITS];

constexpr int SIGALRM_NR = 14;
constexpr int NSIG_MAX = 128;

unsigned int timer_hash(signal_cache *sig, int id)
{
	u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(sig)) ^ static_cast<u32>(id);
	// Multiplying spreads the key into the high bits, and the shift by 23 keeps the top 9 of them,
	// an index from 0 to 511.
	return (key * 0x9e370001u) >> (32 - TIMER_HASH_BITS);
}

// Interrupts must be off while the chain is walked and for as long as the result is used. A timer
// whose owner was cleared by deletion matches no process.
k_itimer *timer_find_in_bucket(hash_list_head *head, signal_cache *sig, int id)
{
	k_itimer *timer;
	hlist_for_each_entry(timer, head, hash) {
		if (timer->owner == sig && timer->id == id)
			return timer;
	}
	return nullptr;
}

// Ids in increasing order per process, skipping ids in use.
int posix_timer_add(k_itimer *timer)
{
	signal_cache *sig = get_current()->signal;
	// Remembers where the search began, so a full circle can be recognized.
	int first = sig->posix_timer_id;
	for (;;) {
		int id = sig->posix_timer_id;
		hash_list_head *head = &posix_timers_hashtable[timer_hash(sig, id)];
		bool taken = false;
		unsigned long flags;
		local_irq_save(flags);
		// The test and the insertion happen in one stretch with interrupts off, so no other thread
		// can claim the same id in between.
		if (!timer_find_in_bucket(head, sig, id)) {
			timer->owner = sig;
			timer->id = id;
			hlist_add_head(&timer->hash, head);
			taken = true;
		}
		local_irq_restore(flags);
		// Wraps to 0 after the largest int. Negative ids must not occur, since callers read a
		// negative result as an error and lock_timer rejects such ids.
		sig->posix_timer_id = id == 0x7fffffff ? 0 : id + 1;
		if (taken)
			return id;
		// Back at the first id, so every one of them is in use.
		if (sig->posix_timer_id == first)
			return -EAGAIN;
	}
}

// Gets from an embedded member back to its timer. The offset passed in must be that of the very
// member pointed to.
template <typename M>
k_itimer *timer_of(M *member, size_t offset)
{
	return reinterpret_cast<k_itimer *>(reinterpret_cast<char *>(member) - offset);
}

void k_itimer_rcu_free(rcu_head *head)
{
	k_itimer *timer = timer_of(head, __builtin_offsetof(k_itimer, it.rcu));
	kmem_cache_free(posix_timers_cache, timer);
}

// Whether a timer being released is already in the timer hash.
enum class timer_hashing { hashed, not_hashed };

// Unhashes the timer first, so no new lookup can reach it while its pid reference and signal are
// given up. not_hashed is for a timer that got no id and so never entered the hash.
void release_posix_timer(k_itimer *timer, timer_hashing hashing)
{
	if (hashing == timer_hashing::hashed) {
		unsigned long flags;
		local_irq_save(flags);
		hlist_del_init(&timer->hash);
		local_irq_restore(flags);
	}
	put_pid(timer->target);
	timer->target = nullptr;
	if (timer->sigq)
		sigqueue_release_preallocated(timer->sigq);
	call_rcu(&timer->it.rcu, k_itimer_rcu_free);
}

const posix_clock_ops *clockid_to_ops(int clock)
{
	if (clock < 0)
		return (clock & 7) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	if (clock >= MAX_CLOCKS || !posix_clocks[clock].getres)
		return nullptr;
	return &posix_clocks[clock];
}

// The caller's timer with that id, or null.
k_itimer *lock_timer(int id, unsigned long *flags)
{
	// Handed-out ids are never negative, so there is nothing to look up.
	if (id < 0)
		return nullptr;
	signal_cache *sig = get_current()->signal;
	local_irq_save(*flags);
	k_itimer *timer = timer_find_in_bucket(&posix_timers_hashtable[timer_hash(sig, id)], sig, id);
	// A timer being created is in the hash (its id is taken) but not yet
	// on its process's list.
	if (timer && list_empty(&timer->list))
		timer = nullptr;
	// Interrupts stay off only when a timer is returned. The caller must then call unlock_timer,
	// and must not do so after a null result.
	if (!timer)
		local_irq_restore(*flags);
	return timer;
}

void unlock_timer(unsigned long *flags) { local_irq_restore(*flags); }

// The cast turns a negative tv_nsec into a huge number, -1 into 4294967295, so one comparison
// rejects both ends of the range.
bool timespec_invalid(const timespec &ts) { return ts.tv_sec < 0 || static_cast<u32>(ts.tv_nsec) >= NSEC_PER_SEC; }

ktime timespec_to_kt(const timespec &ts) { return static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec; }

// ---- The common clocks ------------------------------------------------------------------

int posix_clock_realtime_get(int, timespec64 *tp)
{
	getnstimeofday64(tp);
	return 0;
}
int posix_clock_realtime_set(int, const timespec64 *tp) { return settimeofday_apply(tp, nullptr); }
int posix_clock_realtime_adj(int, timex *tx) { return timekeeping_adjtimex(tx); }
int posix_ktime_get_ts(int, timespec64 *tp)
{
	ktime_get_ts64(tp);
	return 0;
}
int posix_get_monotonic_raw(int, timespec64 *tp)
{
	getrawmonotonic64(tp);
	return 0;
}
int posix_get_realtime_coarse(int, timespec64 *tp)
{
	*tp = current_kernel_time64();
	return 0;
}
int posix_get_monotonic_coarse(int, timespec64 *tp)
{
	*tp = monotonic_coarse_get64();
	return 0;
}
int posix_get_coarse_res(int, timespec64 *tp)
{
	*tp = {0, TICK_NSEC};
	return 0;
}
int posix_get_boottime(int, timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_boottime());
	return 0;
}
int posix_get_tai(int, timespec64 *tp)
{
	*tp = ns_to_timespec64(ktime_get_clocktai());
	return 0;
}
int posix_hrtimer_res(int clock, timespec64 *tp)
{
	timespec ts;
	hrtimer_get_res(clock, &ts);
	*tp = timespec_to_timespec64(ts);
	return 0;
}

int common_nsleep(int clock, int flags, const timespec64 *tp, user_ptr<timespec> rmtp)
{
	return static_cast<int>(
		nanosleep_on_clock(tp, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, clock));
}

// ---- Timers on hrtimers ------------------------------------------------------------------

int posix_timer_fn(hrtimer *hr)
{
	k_itimer *timer = timer_of(hr, __builtin_offsetof(k_itimer, it.real.timer));
	int ret = HRTIMER_NORESTART;
	int si_private = 0;
	// Makes requeue_pending odd and sends that value along with the signal. The timer is not
	// restarted here but by posix_timer_rearm_on_dequeue, so a short interval cannot flood the
	// process with signals.
	if (timer->it.real.interval != 0)
		si_private = ++timer->requeue_pending;
	if (posix_timer_event(timer, si_private) && timer->it.real.interval != 0) {
		// Ignored: keep the timer running so that a later change of the
		// disposition finds it armed.
		timer->overrun += static_cast<int>(hrtimer_forward(hr, hrtimer_cb_get_time(hr), timer->it.real.interval));
		ret = HRTIMER_RESTART;
		// Even again, because the ignored signal will not come back through a dequeue.
		++timer->requeue_pending;
	}
	return ret;
}

int common_timer_create(k_itimer *timer)
{
	// Lets gettime and delete work on a timer that was never set. common_timer_set initializes it
	// again with the mode it needs.
	hrtimer_init(&timer->it.real.timer, timer->clock, HRTIMER_MODE_ABS);
	return 0;
}

void common_timer_get(k_itimer *timer, itimerspec *cur)
{
	hrtimer *hr = &timer->it.real.timer;
	memset(cur, 0, sizeof(*cur));
	ktime iv = timer->it.real.interval;
	int kind = timer->notify & ~SIGEV_THREAD_ID;
	if (iv) {
		cur->it_interval = ns_to_timespec(iv);
	} else if (!hrtimer_active(hr) && kind != SIGEV_NONE) {
		return;
	}
	ktime now = hr->base->get_time();
	// The timer is not running, either because its signal is still waiting to be dequeued or
	// because it is a SIGEV_NONE timer. Its expiry may be in the past, so it is moved to the next
	// period and the skipped ones are counted as overruns.
	if (iv && ((timer->requeue_pending & 1) || kind == SIGEV_NONE))
		timer->overrun += static_cast<int>(hrtimer_forward(hr, now, iv));
	ktime remaining = hrtimer_get_expires(hr) - now;
	// An armed timer that is due shows 1 ns, because zero means disarmed. A SIGEV_NONE timer does
	// not fire, so once past it shows zero.
	if (remaining <= 0) {
		if (kind != SIGEV_NONE)
			cur->it_value.tv_nsec = 1;
	} else {
		cur->it_value = ns_to_timespec(remaining);
	}
}

// Returns 1 when the callback is running, and the caller has to try again with interrupts enabled
// in between.
int common_timer_set(k_itimer *timer, int flags, itimerspec *new_setting, itimerspec *old_setting)
{
	hrtimer *hr = &timer->it.real.timer;
	if (old_setting)
		common_timer_get(timer, old_setting);
	// Cleared before the cancel, so neither the callback nor a dequeued signal restarts the timer.
	// A retry could no longer read the old interval, which is why the old setting is fetched above
	// on the first try.
	timer->it.real.interval = 0;
	if (hrtimer_try_to_cancel(hr) < 0)
		return 1;
	// Moves to a new even value, 3 to 4 for instance, so a signal queued under the old setting no
	// longer matches and is not used for rearming.
	timer->requeue_pending = (timer->requeue_pending + 2) & ~1;
	timer->overrun_last = 0;
	// A zero value disarms the timer, and the interval stays cleared whatever the new setting
	// says.
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;
	int mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(hr, timer->clock, mode);
	hr->function = posix_timer_fn;
	hrtimer_set_expires(hr, timespec_to_kt(new_setting->it_value));
	timer->it.real.interval = timespec_to_kt(new_setting->it_interval);
	if ((timer->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		// This timer is never started. Its relative time is made absolute by hand, so
		// common_timer_get can subtract the current time from it.
		if (mode == HRTIMER_MODE_REL)
			hrtimer_set_expires(hr, hrtimer_get_expires(hr) + hr->base->get_time());
		return 0;
	}
	hrtimer_start_expires(hr, mode);
	return 0;
}

// Clearing the interval first stops further rearming. 1 means that the callback is running and the
// caller must retry.
int common_timer_del(k_itimer *timer)
{
	timer->it.real.interval = 0;
	if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
		return 1;
	return 0;
}

long common_nsleep_restart(restart_block *restart) { return nanosleep_restart(restart); }

// With timers false the clock can only be read. Creating a timer or sleeping on it then gives
// -EOPNOTSUPP, because those operations stay null.
void register_common_clock(int id, int (*getres)(int, timespec64 *), int (*get)(int, timespec64 *),
			   bool timers)
{
	posix_clock_ops ops = {};
	ops.getres = getres;
	ops.get = get;
	if (timers) {
		ops.timer_create = common_timer_create;
		ops.nsleep = common_nsleep;
		ops.nsleep_restart = common_nsleep_restart;
		ops.timer_set = common_timer_set;
		ops.timer_del = common_timer_del;
		ops.timer_get = common_timer_get;
	}
	posix_timers_register_clock(id, &ops);
}

int init_posix_timers()
{
	register_common_clock(CLOCK_REALTIME, posix_hrtimer_res, posix_clock_realtime_get, true);
	// Added to the slot after registration, which overwrites the whole slot. The other clocks
	// registered here have no set or adj.
	posix_clocks[CLOCK_REALTIME].set = posix_clock_realtime_set;
	posix_clocks[CLOCK_REALTIME].adj = posix_clock_realtime_adj;
	register_common_clock(CLOCK_MONOTONIC, posix_hrtimer_res, posix_ktime_get_ts, true);
	register_common_clock(CLOCK_MONOTONIC_RAW, posix_hrtimer_res, posix_get_monotonic_raw, false);
	register_common_clock(CLOCK_REALTIME_COARSE, posix_get_coarse_res, posix_get_realtime_coarse, false);
	register_common_clock(CLOCK_MONOTONIC_COARSE, posix_get_coarse_res, posix_get_monotonic_coarse, false);
	register_common_clock(CLOCK_BOOTTIME, posix_hrtimer_res, posix_get_boottime, true);
	register_common_clock(CLOCK_TAI, posix_hrtimer_res, posix_get_tai, true);
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_PANIC, nullptr);
	if (!posix_timers_cache)
		panic("posix_timers_cache");
	return 0;
}
core_initcall(init_posix_timers);

// ---- Deletion ---------------------------------------------------------------------------

int timer_delete_hook(k_itimer *timer)
{
	const posix_clock_ops *ops = clockid_to_ops(timer->clock);
	// A clock without a delete operation has nothing to stop, so 0 lets the deletion go ahead.
	if (!ops || !ops->timer_del)
		return 0;
	return ops->timer_del(timer);
}

// The timer is locked; unlocks it.
void delete_locked_timer(k_itimer *timer, unsigned long *flags)
{
	list_del_init(&timer->list);
	// Cleared before interrupts come back on. The timer is still in the hash at that point, and
	// lookups skip it because its owner no longer matches.
	timer->owner = nullptr;
	unlock_timer(flags);
	release_posix_timer(timer, timer_hashing::hashed);
}

}  // namespace

// Copies the table into the slot, so the caller's may be a local. A refused registration is only
// logged, and the slot stays as it was.
void posix_timers_register_clock(int clock, const posix_clock_ops *ops)
{
	if (clock < 0 || clock >= MAX_CLOCKS) {
		printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock);
		return;
	}
	// clock_gettime calls get without testing it, and clockid_to_ops takes a null getres for an
	// empty slot, so both are mandatory.
	if (!ops->get) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock);
		return;
	}
	if (!ops->getres) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock);
		return;
	}
	posix_clocks[clock] = *ops;
}

// Posts the timer's preallocated signal. True means that it was not queued because it is ignored,
// which tells callers to keep a periodic timer going themselves. A target that has exited gives
// false, so such a timer is not restarted.
bool posix_timer_event(k_itimer *timer, int si_private)
{
	timer->sigq->info.fields.timer.sys_private = si_private;
	task_struct *task = pid_task(timer->target, PIDTYPE_PID);
	if (!task)
		return false;
	// Without SIGEV_THREAD_ID the signal goes to the whole process, and with it to the one thread.
	int group = !(timer->notify & SIGEV_THREAD_ID);
	return sigqueue_post_timer_signal(timer->sigq, task, group) > 0;
}

void posix_timer_rearm_on_dequeue(siginfo *info)
{
	unsigned long flags;
	k_itimer *timer = lock_timer(info->fields.timer.tid, &flags);
	if (!timer)
		return;
	// Equal values mean that the timer has not been touched since it sent this signal. If it fired
	// with 3 and was then set again, requeue_pending is 4, and the old signal must not rearm it.
	if (timer->requeue_pending == info->fields.timer.sys_private) {
		// CPU timers keep their state in it.cpu, so the hrtimer fields must not be read for them.
		if (timer->clock < 0 && (timer->clock & 7) != CLOCKFD) {
			cpu_timer_reschedule(timer);
		} else if (timer->it.real.interval != 0) {
			hrtimer *hr = &timer->it.real.timer;
			// Skips the periods that ended while the signal was queued and counts them. The next
			// signal then comes at the first period still ahead.
			timer->overrun += static_cast<int>(hrtimer_forward(hr, hr->base->get_time(), timer->it.real.interval));
			hrtimer_restart(hr);
			// Keeps the finished count for timer_getoverrun and starts the new one at -1, because
			// the next forward also counts the expiry that is delivered.
			timer->overrun_last = timer->overrun;
			timer->overrun = -1;
			++timer->requeue_pending;
		}
		info->fields.timer.overrun += timer->overrun_last;
	}
	unlock_timer(&flags);
}

void posix_timers_delete_all_of_process(signal_cache *sig)
{
	while (!list_empty(&sig->posix_timers)) {
		k_itimer *timer = list_first_entry(&sig->posix_timers, k_itimer, list);
		for (;;) {
			unsigned long flags;
			local_irq_save(flags);
			if (timer_delete_hook(timer) != 1) {
				delete_locked_timer(timer, &flags);
				break;
			}
			// Interrupts come back on between tries, so the expiry that holds the timer can
			// finish.
			local_irq_restore(flags);
			barrier();
		}
	}
}

// ---- Timer system calls ---------------------------------------------------------------------

long syscall_timer_create(int clock, user_ptr<sigevent> event_p, user_ptr<int> created_id)
{
	const posix_clock_ops *ops = clockid_to_ops(clock);
	if (!ops)
		return -EINVAL;
	if (!ops->timer_create)
		return -EOPNOTSUPP;

	auto *timer = static_cast<k_itimer *>(kmem_cache_alloc(posix_timers_cache, GFP_KERNEL));
	if (!timer)
		return -EAGAIN;
	memset(timer, 0, sizeof(*timer));
	// An empty list link marks a timer under construction. lock_timer refuses it until the last
	// step below links it to the process.
	INIT_LIST_HEAD(&timer->list);
	// Allocated now, so that expiry later needs no memory and cannot fail for lack of it.
	timer->sigq = sigqueue_alloc_preallocated();
	if (!timer->sigq) {
		kmem_cache_free(posix_timers_cache, timer);
		return -EAGAIN;
	}
	memset(&timer->sigq->info, 0, sizeof(timer->sigq->info));

	timer->clock = clock;
	timer->overrun = -1;
	// The id is needed early, as it is the default signal value and is copied to the caller. From
	// here on, failures have to go through release_posix_timer.
	int id = posix_timer_add(timer);
	if (id < 0) {
		release_posix_timer(timer, timer_hashing::not_hashed);
		return id;
	}

	task_struct *self = get_current();
	sigevent event = {};
	int error = 0;
	if (!event_p.is_null()) {
		if (copy_from_user(&event, event_p, sizeof(event))) {
			error = -EFAULT;
			goto out;
		}
		timer->notify = event.sigev_notify;
		int kind = event.sigev_notify & ~SIGEV_THREAD_ID;
		task_struct *target = self->group_leader;
		// A single thread can be the target only if it belongs to the caller's group and the kind
		// is plain signal delivery.
		if (event.sigev_notify & SIGEV_THREAD_ID) {
			target = find_task_by_vpid(event.sigev_notify_thread_id);
			if (!target || !same_thread_group(target, self) || kind != SIGEV_SIGNAL)
				target = nullptr;
		}
		// Signal numbers from 1 to 128 are accepted. For SIGEV_NONE the number is not looked at.
		if (target && kind != SIGEV_NONE &&
		    (event.sigev_signo <= 0 || event.sigev_signo > NSIG_MAX))
			target = nullptr;
		if (!target) {
			error = -EINVAL;
			goto out;
		}
		// Holds a pid and not the task, so the target may exit while the timer lives on.
		// release_posix_timer drops the reference.
		timer->target = get_task_pid(target, PIDTYPE_PID);
	} else {
		// Without an event the process gets SIGALRM with the timer id as its value.
		event.sigev_notify = SIGEV_SIGNAL;
		event.sigev_signo = SIGALRM_NR;
		event.sigev_value = static_cast<uintptr_t>(id);
		timer->notify = SIGEV_SIGNAL;
		timer->target = get_task_pid(self->group_leader, PIDTYPE_PID);
	}
	timer->sigq->info.si_signo = event.sigev_signo;
	timer->sigq->info.si_code = SI_TIMER;
	timer->sigq->info.fields.timer.tid = id;
	timer->sigq->info.fields.timer.value = event.sigev_value;

	if (put_user(id, created_id)) {
		error = -EFAULT;
		goto out;
	}
	// Must stay the last step that can fail. The CPU clocks take a task reference here, which
	// release_posix_timer does not drop.
	error = ops->timer_create(timer);
	if (error)
		goto out;

	{
		unsigned long flags;
		local_irq_save(flags);
		// Publishes the timer: from now on lock_timer finds it, and
		// posix_timers_delete_all_of_process will delete it.
		list_add(&timer->list, &self->signal->posix_timers);
		local_irq_restore(flags);
	}
	return 0;
out:
	release_posix_timer(timer, timer_hashing::hashed);
	return error;
}

long syscall_timer_gettime(int id, user_ptr<itimerspec> setting)
{
	unsigned long flags;
	k_itimer *timer = lock_timer(id, &flags);
	if (!timer)
		return -EINVAL;
	itimerspec cur = {};
	const posix_clock_ops *ops = clockid_to_ops(timer->clock);
	if (ops && ops->timer_get)
		ops->timer_get(timer, &cur);
	// Unlocked before the copy, because writing to user memory may fault and must not happen with
	// interrupts off.
	unlock_timer(&flags);
	return copy_to_user(setting, &cur, sizeof(cur)) ? -EFAULT : 0;
}

long syscall_timer_getoverrun(int id)
{
	unsigned long flags;
	k_itimer *timer = lock_timer(id, &flags);
	if (!timer)
		return -EINVAL;
	// The count fixed when the last signal was dequeued, not the one still running.
	int overrun = timer->overrun_last;
	unlock_timer(&flags);
	return overrun;
}

long syscall_timer_settime(int id, int flags, user_ptr<const itimerspec> new_p, user_ptr<itimerspec> old_p)
{
	if (new_p.is_null())
		return -EINVAL;
	itimerspec new_spec;
	if (copy_from_user(&new_spec, new_p, sizeof(new_spec)))
		return -EFAULT;
	if (timespec_invalid(new_spec.it_interval) || timespec_invalid(new_spec.it_value))
		return -EINVAL;
	itimerspec old_spec = {};
	itimerspec *want_old = old_p.is_null() ? nullptr : &old_spec;
	int error;
	for (;;) {
		unsigned long irq;
		// Looked up again on every try, because the timer may be deleted while interrupts are on.
		k_itimer *timer = lock_timer(id, &irq);
		if (!timer)
			return -EINVAL;
		const posix_clock_ops *ops = clockid_to_ops(timer->clock);
		error = ops && ops->timer_set ? ops->timer_set(timer, flags, &new_spec, want_old) : -EINVAL;
		unlock_timer(&irq);
		if (error != 1)
			break;
		// A callback was running: ask again, without the old setting.
		want_old = nullptr;
		barrier();
	}
	if (!error && !old_p.is_null() && copy_to_user(old_p, &old_spec, sizeof(old_spec)))
		return -EFAULT;
	return error;
}

long syscall_timer_delete(int id)
{
	for (;;) {
		unsigned long flags;
		k_itimer *timer = lock_timer(id, &flags);
		if (!timer)
			return -EINVAL;
		// As in timer_settime, 1 means that the timer is just expiring. It is released and looked
		// up again, so a competing delete leads to -EINVAL here.
		if (timer_delete_hook(timer) == 1) {
			unlock_timer(&flags);
			barrier();
			continue;
		}
		delete_locked_timer(timer, &flags);
		return 0;
	}
}

// ---- Clock system calls ---------------------------------------------------------------------

long syscall_clock_settime(int clock, user_ptr<const timespec> tp)
{
	const posix_clock_ops *ops = clockid_to_ops(clock);
	if (!ops || !ops->set)
		return -EINVAL;
	timespec ts;
	if (copy_from_user(&ts, tp, sizeof(ts)))
		return -EFAULT;
	timespec64 ts64 = timespec_to_timespec64(ts);
	return ops->set(clock, &ts64);
}

long syscall_clock_gettime(int clock, user_ptr<timespec> tp)
{
	const posix_clock_ops *ops = clockid_to_ops(clock);
	if (!ops)
		return -EINVAL;
	timespec64 ts64;
	int error = ops->get(clock, &ts64);
	if (error)
		return error;
	timespec ts = timespec64_to_timespec(ts64);
	return copy_to_user(tp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

long syscall_clock_getres(int clock, user_ptr<timespec> tp)
{
	const posix_clock_ops *ops = clockid_to_ops(clock);
	if (!ops)
		return -EINVAL;
	timespec64 ts64;
	int error = ops->getres(clock, &ts64);
	if (error)
		return error;
	timespec ts = timespec64_to_timespec(ts64);
	// A null pointer is allowed and turns the call into a test whether the clock exists.
	if (!tp.is_null() && copy_to_user(tp, &ts, sizeof(ts)))
		return -EFAULT;
	return 0;
}

long syscall_clock_adjtime(int clock, user_ptr<timex> utx)
{
	const posix_clock_ops *ops = clockid_to_ops(clock);
	if (!ops)
		return -EINVAL;
	if (!ops->adj)
		return -EOPNOTSUPP;
	timex tx;
	if (copy_from_user(&tx, utx, sizeof(tx)))
		return -EFAULT;
	int error = ops->adj(clock, &tx);
	// Only negative results are errors. A result of 0 or more is passed on to the caller after the
	// updated structure has been copied back.
	if (error < 0)
		return error;
	if (copy_to_user(utx, &tx, sizeof(tx)))
		return -EFAULT;
	return error;
}

long syscall_clock_nanosleep(int clock, int flags, user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp)
{
	const posix_clock_ops *ops = clockid_to_ops(clock);
	if (!ops)
		return -EINVAL;
	if (!ops->nsleep)
		return -EOPNOTSUPP;
	timespec t;
	if (copy_from_user(&t, rqtp, sizeof(t)))
		return -EFAULT;
	// Checked here for every clock, so the nsleep operations can rely on a non-negative time with
	// fewer than 10^9 nanoseconds.
	if (timespec_invalid(t))
		return -EINVAL;
	timespec64 t64 = timespec_to_timespec64(t);
	return ops->nsleep(clock, flags, &t64, rmtp);
}

// ---- Interval timers ---------------------------------------------------------------------------

namespace {

constexpr int ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2;

timeval kt_to_timeval(ktime kt) { return ns_to_timeval(kt); }

ktime timeval_to_kt(const timeval &tv) { return static_cast<s64>(tv.tv_sec) * NSEC_PER_SEC + static_cast<s64>(tv.tv_usec) * NSEC_PER_USEC; }

// Fractions of a microsecond are cut off.
void jiffies64_to_timeval(u64 j, timeval *tv)
{
	u64 ns = j * TICK_NSEC;
	tv->tv_sec = static_cast<s32>(ns / NSEC_PER_SEC);
	tv->tv_usec = static_cast<s32>((ns % NSEC_PER_SEC) / NSEC_PER_USEC);
}

// Kind 0 profiling (itimer index for ITIMER_PROF), 1 virtual.
int cpu_itimer_index(int which) { return which == ITIMER_PROF ? 0 : 1; }

void get_cpu_itimer(task_struct *task, int kind, itimerval *value);

void get_real_itimer(signal_cache *sig, itimerval *value)
{
	hrtimer *timer = &sig->real_timer;
	value->it_value = {0, 0};
	if (hrtimer_active(timer)) {
		ktime rem = hrtimer_get_remaining(timer);
		// A timer that is due but has not run yet shows 1 microsecond, since zero would mean
		// disarmed.
		if (rem <= 0)
			rem = NSEC_PER_USEC;
		value->it_value = kt_to_timeval(rem);
	}
	value->it_interval = kt_to_timeval(sig->it_real_incr);
}

int do_getitimer(int which, itimerval *value)
{
	task_struct *task = get_current();
	switch (which) {
	case ITIMER_REAL: {
		unsigned long flags;
		// Keeps the remaining time and the interval from changing between the two reads.
		local_irq_save(flags);
		get_real_itimer(task->signal, value);
		local_irq_restore(flags);
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		get_cpu_itimer(task, cpu_itimer_index(which), value);
		return 0;
	}
	return -EINVAL;
}

}  // namespace

u64 cpu_timer_process_sample(task_struct *task, int kind);

namespace {

void get_cpu_itimer(task_struct *task, int kind, itimerval *value)
{
	unsigned long flags;
	local_irq_save(flags);
	cpu_itimer *it = &task->signal->it[kind];
	u64 expires = it->expires, incr = it->incr;
	if (expires) {
		u64 now = cpu_timer_process_sample(task, kind);
		// An expiry that has been reached shows as 1 tick, because 0 stands for a timer that is
		// off.
		expires = expires <= now ? 1 : expires - now;
	}
	local_irq_restore(flags);
	jiffies64_to_timeval(expires, &value->it_value);
	jiffies64_to_timeval(incr, &value->it_interval);
}

// ns rounded up to ticks; *error = ticks in ns - ns.
u64 ns_to_ticks_error(u64 ns, u32 *error)
{
	// TICK_NSEC + 1 ns become 2 ticks with an error of TICK_NSEC - 1, while 0 gives 0 ticks and no
	// error. check_cpu_itimer uses the error to make up for the rounding.
	u64 ticks = (ns + TICK_NSEC - 1) / TICK_NSEC;
	*error = static_cast<u32>(ticks * TICK_NSEC - ns);
	return ticks;
}

void set_cpu_itimer(task_struct *task, int kind, const itimerval *value, itimerval *ovalue)
{
	u32 nerror, ierror;
	u64 nval = ns_to_ticks_error(static_cast<u64>(timeval_to_kt(value->it_value)), &nerror);
	u64 ninterval = ns_to_ticks_error(static_cast<u64>(timeval_to_kt(value->it_interval)), &ierror);
	unsigned long flags;
	local_irq_save(flags);
	cpu_itimer *it = &task->signal->it[kind];
	u64 oval = it->expires, ointerval = it->incr;
	// With the timer off before and after there is nothing to convert, and skipping the call also
	// avoids starting the group accumulator.
	if (oval || nval) {
		if (nval > 0)
			nval += 1;
		// Afterwards nval is the absolute expiry stored below and oval the time that was left,
		// both in ticks.
		cpu_timer_set_process(task, kind, &nval, &oval);
	}
	it->expires = nval;
	it->incr = ninterval;
	it->error = nerror;
	it->incr_error = ierror;
	local_irq_restore(flags);
	if (ovalue) {
		jiffies64_to_timeval(oval, &ovalue->it_value);
		jiffies64_to_timeval(ointerval, &ovalue->it_interval);
	}
}

// As in timespec_invalid, the cast makes negative microseconds fail the upper bound.
bool timeval_invalid(const timeval &tv) { return tv.tv_sec < 0 || static_cast<u32>(tv.tv_usec) >= USEC_PER_SEC; }

int do_setitimer(int which, itimerval *value, itimerval *ovalue)
{
	task_struct *task = get_current();
	if (timeval_invalid(value->it_value) || timeval_invalid(value->it_interval))
		return -EINVAL;
	switch (which) {
	case ITIMER_REAL: {
		signal_cache *sig = task->signal;
		hrtimer *timer = &sig->real_timer;
		unsigned long flags;
		for (;;) {
			local_irq_save(flags);
			if (ovalue)
				get_real_itimer(sig, ovalue);
			// A negative result means that the expiry function is running. Interrupts are enabled
			// for a moment to let it finish, and the next pass reads the old value afresh.
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			local_irq_restore(flags);
			barrier();
		}
		ktime expires = timeval_to_kt(value->it_value);
		if (expires != 0) {
			sig->it_real_incr = timeval_to_kt(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			// A zero value stops the timer, and its interval is dropped even if one was given.
			sig->it_real_incr = 0;
		}
		local_irq_restore(flags);
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		set_cpu_itimer(task, cpu_itimer_index(which), value, ovalue);
		return 0;
	}
	return -EINVAL;
}

// Shared by all processes, so the warning below is printed once and not once per caller.
bool setitimer_null_warned;

}  // namespace

// Sends SIGALRM to the process that owns the timer, found from the position of real_timer inside
// its signal structure.
int itimer_real_expire(hrtimer *timer)
{
	signal_cache *sig = container_of(timer, &signal_cache::real_timer);
	kill_pid(sig->leader_pid, SIGALRM_NR, 1);
	return HRTIMER_NORESTART;
}

long syscall_getitimer(int which, user_ptr<itimerval> value)
{
	if (value.is_null())
		return -EFAULT;
	itimerval v;
	int error = do_getitimer(which, &v);
	if (!error && copy_to_user(value, &v, sizeof(v)))
		return -EFAULT;
	return error;
}

long syscall_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> ovalue)
{
	itimerval set = {}, old = {};
	// A null new value is accepted and leaves the setting all zero, which disarms the timer.
	if (value.is_null()) {
		if (!setitimer_null_warned) {
			setitimer_null_warned = true;
			printk(KERN_WARNING
			       "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
			       get_current()->comm);
		}
	} else if (copy_from_user(&set, value, sizeof(set))) {
		return -EFAULT;
	}
	int error = do_setitimer(which, &set, ovalue.is_null() ? nullptr : &old);
	if (error || ovalue.is_null())
		return error;
	return copy_to_user(ovalue, &old, sizeof(old)) ? -EFAULT : 0;
}

// Starts the real interval timer without an interval and returns the seconds that were left on the
// previous one; 0 cancels it.
unsigned int itimer_alarm_set(unsigned int seconds)
{
	// tv_sec is a signed 32-bit field. A larger value would turn negative and be rejected by
	// do_setitimer.
	if (seconds > 0x7fffffff)
		seconds = 0x7fffffff;
	itimerval it_new = {}, it_old = {};
	it_new.it_value.tv_sec = static_cast<s32>(seconds);
	do_setitimer(ITIMER_REAL, &it_new, &it_old);
	unsigned int old = static_cast<unsigned int>(it_old.it_value.tv_sec);
	// Rounds to the nearest second, but does not report a pending alarm as 0: 0.2 s gives 1, 2.4 s
	// gives 2 and 2.5 s gives 3.
	if ((!old && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
		old++;
	return old;
}

long syscall_alarm(unsigned int seconds) { return itimer_alarm_set(seconds); }

}  // namespace quarn

// The timer wheel: five levels of slot lists, the nearest 256 jiffies one
// jiffy per slot, the outer levels coarser and cascaded inwards as the
// wheel turns. Arming and deleting are O(1); expiry runs in the TIMER
// softirq. Sleeps with a jiffies timeout are built on it.
//
// All wheel manipulation runs with interrupts off (the base lock).
#include "bitops.h"
#include "diagnostics.h"
#include "hrtimer.h"
#include "interrupt.h"
#include "jiffies.h"
#include "printk.h"
#include "sched.h"
#include "task.h"
#include "timer_internal.h"

namespace quarn {

timer_wheel_base boot_tvec_bases;

namespace {

timer_wheel_base *tbase_get_base(const wheel_timer *timer)
{
	return reinterpret_cast<timer_wheel_base *>(reinterpret_cast<uintptr_t>(timer->base) & ~TIMER_FLAG_MASK);
}

unsigned long tbase_get_flags(const wheel_timer *timer)
{
	return reinterpret_cast<uintptr_t>(timer->base) & TIMER_FLAG_MASK;
}

void timer_set_base(wheel_timer *timer, timer_wheel_base *base)
{
	timer->base = reinterpret_cast<timer_wheel_base *>(reinterpret_cast<uintptr_t>(base) | tbase_get_flags(timer));
}

// A base word without a pointer part means the timer is being moved.
timer_wheel_base *wheel_timer_lock_base(wheel_timer *timer, unsigned long *flags)
{
	for (;;) {
		timer_wheel_base *prelock = timer->base;
		timer_wheel_base *base = tbase_get_base(timer);
		if (base) {
			local_irq_save(*flags);
			if (timer->base == prelock)
				return base;
			local_irq_restore(*flags);
		}
	}
}

void wheel_slot_insert(timer_wheel_base *base, wheel_timer *timer)
{
	unsigned long expires = timer->expires;
	unsigned long idx = expires - base->timer_jiffies;
	list_link *vec;
	if (idx < TVR_SIZE) {
		vec = base->tv1 + (expires & TVR_MASK);
	} else if (idx < 1UL << (TVR_BITS + TVN_BITS)) {
		vec = base->tv2 + ((expires >> TVR_BITS) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 2 * TVN_BITS)) {
		vec = base->tv3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
	} else if (idx < 1UL << (TVR_BITS + 3 * TVN_BITS)) {
		vec = base->tv4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
	} else if (static_cast<long>(idx) < 0) {
		// Already due: runs at the next processed jiffy.
		vec = base->tv1 + (base->timer_jiffies & TVR_MASK);
	} else {
		vec = base->tv5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
	}
	list_add_tail(&timer->entry, vec);
}

// An empty wheel never lags jiffies.
void wheel_enqueue(timer_wheel_base *base, wheel_timer *timer)
{
	if (!base->all_timers)
		base->timer_jiffies = jiffies;
	wheel_slot_insert(base, timer);
	base->all_timers++;
}

void wheel_detach(timer_wheel_base *base, wheel_timer *timer, bool clear_pending)
{
	__list_del(timer->entry.prev, timer->entry.next);
	if (clear_pending)
		timer->entry.next = nullptr;
	timer->entry.prev = LIST_POISON2;
	if (!--base->all_timers)
		base->timer_jiffies = jiffies;
}

int wheel_detach_if_pending(wheel_timer *timer, timer_wheel_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	wheel_detach(base, timer, clear_pending);
	return 1;
}

// Whether a re-arm also starts a timer that is not pending.
enum class rearm_when { always, if_pending };

// The common re-arm path of mod_timer and friends.
int wheel_rearm(wheel_timer *timer, unsigned long expires, rearm_when when)
{
	unsigned long flags;
	timer_wheel_base *base = wheel_timer_lock_base(timer, &flags);
	int ret = wheel_detach_if_pending(timer, base, false);
	if (!ret && when == rearm_when::if_pending) {
		local_irq_restore(flags);
		return 0;
	}
	// One CPU: the timer's base is always the current CPU's.
	if (base != &boot_tvec_bases && base->running_timer != timer) {
		base = &boot_tvec_bases;
		timer_set_base(timer, base);
	}
	timer->expires = expires;
	wheel_enqueue(base, timer);
	local_irq_restore(flags);
	return ret;
}

// Moves the expiry later by at most the slack, to a value with as many
// low zero bits as possible, so that timers due at about the same time
// expire on one jiffy.
unsigned long wheel_apply_slack(const wheel_timer *timer, unsigned long expires)
{
	unsigned long limit;
	if (timer->slack >= 0) {
		limit = expires + static_cast<unsigned long>(timer->slack);
	} else {
		long delta = static_cast<long>(expires - jiffies);
		if (delta < 256)
			return expires;
		limit = expires + static_cast<unsigned long>(delta / 256);
	}
	unsigned long mask = expires ^ limit;
	if (!mask)
		return expires;
	unsigned int bit = __fls(mask);
	return limit & ~((1UL << bit) - 1);
}

// Moves every timer of one outer slot back through the slot choice.
unsigned int wheel_cascade(timer_wheel_base *base, list_link *tv, unsigned int index)
{
	list_link work;
	list_replace_init(tv + index, &work);
	list_link *pos, *next;
	list_for_each_safe(pos, next, &work) {
		wheel_timer *timer = list_entry(pos, wheel_timer, entry);
		wheel_slot_insert(base, timer);
	}
	return index;
}

unsigned int wheel_index(const timer_wheel_base *base, unsigned int level)
{
	return static_cast<unsigned int>((base->timer_jiffies >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK);
}

// A callback that leaves the preemption count changed has it restored.
void wheel_call_function(void (*fn)(unsigned long), unsigned long data)
{
	s32 count = preempt_count();
	fn(data);
	if (preempt_count() != count)
		preempt_count_set(count);
}

void timer_softirq_run(softirq_action *)
{
	timer_wheel_base *base = &boot_tvec_bases;
	if (time_before(jiffies, base->timer_jiffies))
		return;
	local_irq_disable();
	if (!base->all_timers) {
		base->timer_jiffies = jiffies;
		local_irq_enable();
		return;
	}
	while (time_after_eq(jiffies, base->timer_jiffies)) {
		unsigned int index = static_cast<unsigned int>(base->timer_jiffies & TVR_MASK);
		// Cascade a level only when the one inside it wrapped to slot 0.
		if (!index && !wheel_cascade(base, base->tv2, wheel_index(base, 0)) &&
		    !wheel_cascade(base, base->tv3, wheel_index(base, 1)) &&
		    !wheel_cascade(base, base->tv4, wheel_index(base, 2)))
			wheel_cascade(base, base->tv5, wheel_index(base, 3));
		base->timer_jiffies++;

		// A slot without timers has nothing to take out.
		if (list_empty(base->tv1 + index))
			continue;
		list_link work;
		list_replace_init(base->tv1 + index, &work);
		while (!list_empty(&work)) {
			wheel_timer *timer = list_first_entry(&work, wheel_timer, entry);
			void (*fn)(unsigned long) = timer->function;
			unsigned long data = timer->data;
			bool irqsafe = tbase_get_flags(timer) & TIMER_IRQSAFE;
			base->running_timer = timer;
			wheel_detach(base, timer, true);
			if (irqsafe) {
				wheel_call_function(fn, data);
			} else {
				local_irq_enable();
				wheel_call_function(fn, data);
				local_irq_disable();
			}
		}
	}
	base->running_timer = nullptr;
	local_irq_enable();
}

unsigned long jiffies_round_to_second(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	// Each CPU rounds to its own point in the second.
	j += static_cast<unsigned long>(cpu) * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j -= rem;
	else
		j = j - rem + HZ;
	j -= static_cast<unsigned long>(cpu) * 3;
	return time_after(j, jiffies) ? j : original;
}

void timeout_wake_task(unsigned long data) { wake_up_process(reinterpret_cast<task_struct *>(data)); }

bool current_signal_pending() { return current_thread_info()->flags & (1u << TIF_SIGPENDING); }

}  // namespace

void init_timer_key(wheel_timer *timer, unsigned int flags, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->base = reinterpret_cast<timer_wheel_base *>(reinterpret_cast<uintptr_t>(&boot_tvec_bases) |
							   (flags & TIMER_FLAG_MASK));
	timer->slack = -1;
}

int mod_timer(wheel_timer *timer, unsigned long expires)
{
	expires = wheel_apply_slack(timer, expires);
	// Unchanged expiry of a pending timer: the lists are left alone.
	if (timer_pending(timer) && timer->expires == expires)
		return 1;
	return wheel_rearm(timer, expires, rearm_when::always);
}

int mod_timer_pending(wheel_timer *timer, unsigned long expires)
{
	return wheel_rearm(timer, expires, rearm_when::if_pending);
}

int mod_timer_pinned(wheel_timer *timer, unsigned long expires)
{
	if (timer_pending(timer) && timer->expires == expires)
		return 1;
	return wheel_rearm(timer, expires, rearm_when::always);
}

void add_timer(wheel_timer *timer) { mod_timer(timer, timer->expires); }

void add_timer_on(wheel_timer *timer, int)
{
	timer_wheel_base *base = &boot_tvec_bases;
	unsigned long flags;
	wheel_timer_lock_base(timer, &flags);
	timer_set_base(timer, base);
	wheel_enqueue(base, timer);
	local_irq_restore(flags);
}

int del_timer(wheel_timer *timer)
{
	if (!timer_pending(timer))
		return 0;
	unsigned long flags;
	timer_wheel_base *base = wheel_timer_lock_base(timer, &flags);
	int ret = wheel_detach_if_pending(timer, base, true);
	local_irq_restore(flags);
	return ret;
}

int try_to_del_timer_sync(wheel_timer *timer)
{
	unsigned long flags;
	timer_wheel_base *base = wheel_timer_lock_base(timer, &flags);
	int ret = -1;
	if (base->running_timer != timer)
		ret = wheel_detach_if_pending(timer, base, true);
	local_irq_restore(flags);
	return ret;
}

void set_timer_slack(wheel_timer *timer, int slack_hz) { timer->slack = slack_hz; }

unsigned long __round_jiffies(unsigned long j, int cpu) { return jiffies_round_to_second(j, cpu, false); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return jiffies_round_to_second(j, cpu, true); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long now = jiffies;
	return jiffies_round_to_second(j + now, cpu, false) - now;
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long now = jiffies;
	return jiffies_round_to_second(j + now, cpu, true) - now;
}

unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, 0); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, 0); }
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, 0); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, 0); }

int wheel_timer_level(const wheel_timer *timer, unsigned int *slot)
{
	if (!timer_pending(timer))
		return 0;
	const timer_wheel_base *base = tbase_get_base(timer);
	struct level {
		const list_link *vec;
		unsigned int size;
	};
	const level levels[] = {{base->tv1, TVR_SIZE}, {base->tv2, TVN_SIZE}, {base->tv3, TVN_SIZE},
				{base->tv4, TVN_SIZE}, {base->tv5, TVN_SIZE}};
	for (int l = 0; l < 5; l++) {
		for (unsigned int i = 0; i < levels[l].size; i++) {
			const list_link *head = &levels[l].vec[i];
			for (const list_link *pos = head->next; pos && pos != head; pos = pos->next) {
				if (pos == &timer->entry) {
					if (slot)
						*slot = i;
					return l + 1;
				}
			}
		}
	}
	return 0;
}

// ---- Sleeping with a jiffies timeout ----

namespace {

// A sleep with a deadline: a timer on the stack wakes the task. Out of line,
// so that a sleep without one (most socket and pipe waits) keeps no frame
// for it.
[[gnu::noinline]] long schedule_timeout_timed(long timeout)
{
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = static_cast<unsigned long>(timeout) + jiffies;
	wheel_timer timer;
	init_timer(&timer);
	timer.function = timeout_wake_task;
	timer.data = reinterpret_cast<unsigned long>(current_thread_info()->task);
	wheel_rearm(&timer, expire, rearm_when::always);
	schedule();
	del_timer(&timer);
	long left = static_cast<long>(expire - jiffies);
	return left < 0 ? 0 : left;
}

}  // namespace

long schedule_timeout(long timeout)
{
	if (timeout != MAX_SCHEDULE_TIMEOUT)
		return schedule_timeout_timed(timeout);
	schedule();
	return timeout;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

// Always at least one tick longer than asked: the current tick is
// already partly gone.
void msleep(unsigned int msecs)
{
	long timeout = static_cast<long>(msecs_to_jiffies(msecs) + 1);
	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long timeout = static_cast<long>(msecs_to_jiffies(msecs) + 1);
	while (timeout && !current_signal_pending())
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(static_cast<unsigned long>(timeout));
}

void usleep_range(unsigned long min_us, unsigned long max_us)
{
	ktime expires = static_cast<u32>(min_us * NSEC_PER_USEC);
	u64 delta = static_cast<u32>((max_us - min_us) * NSEC_PER_USEC);
	__set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout_range(&expires, delta, HRTIMER_MODE_REL);
}

void timer_wheel_init()
{
	timer_wheel_base *base = &boot_tvec_bases;
	for (list_link &head : base->tv1)
		INIT_LIST_HEAD(&head);
	list_link *outer[] = {base->tv2, base->tv3, base->tv4, base->tv5};
	for (list_link *tv : outer)
		for (unsigned int i = 0; i < TVN_SIZE; i++)
			INIT_LIST_HEAD(&tv[i]);
	base->cpu = 0;
	base->timer_jiffies = jiffies;
	base->all_timers = 0;
	base->running_timer = nullptr;
	softirq_set_handler(TIMER_SOFTIRQ, timer_softirq_run);
}

}  // namespace quarn

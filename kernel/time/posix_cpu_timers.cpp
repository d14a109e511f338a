// CPU-time clocks and timers: the clocks of a thread's or a process's
// processor time (profiling = user + system and virtual = user in ticks,
// run time in ns), timers on them kept in sorted lists with a cache of the
// earliest expiry, the tick's checks (timers, interval timers, RLIMIT_CPU
// and the real-time watchdog) and the sleeps on CPU clocks.
//
// Lists and caches change only under the target's signal lock; the tick
// moves expired timers to a private list and fires them after releasing
// it.
#include "cpu_timers.h"

#include "errno.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "pid.h"
#include "posix_timers.h"
#include "printk.h"
#include "random.h"
#include "sched.h"
#include "signal.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"

namespace quarn {

namespace {

constexpr int SIGKILL_NR = 9;
// Bounds how long one tick spends on a single list with the signal lock held. A longer backlog is
// worked off over the following ticks, as check_timers_list explains at its return.
constexpr int MAX_FIRE_PER_LIST = 19;

// The limit signal SIGXCPU and the interval signals SIGVTALRM and SIGPROF
// (MIPS numbers).
constexpr int SIG_CPU_LIMIT = 30, SIG_VTALRM = 28, SIG_PROF = 29;

// One reading of all three clocks, with prof and virt in ticks and sched in nanoseconds. get
// answers sched for any kind other than the first two, so callers reject kinds of 3 and above
// beforehand.
struct cpu_sample {
	u64 prof, virt, sched;
	u64 get(int which) const { return which == CPUCLOCK_PROF ? prof : which == CPUCLOCK_VIRT ? virt : sched; }
};

// Inverse of taking &timer->it.cpu. It is valid just for entries embedded in a k_itimer, which is
// what the timer lists hold.
k_itimer *timer_of_entry(cpu_timer_entry *entry)
{
	return reinterpret_cast<k_itimer *>(reinterpret_cast<char *>(entry) - __builtin_offsetof(k_itimer, it.cpu));
}

// ---- Clock ids and samples ------------------------------------------------------------------

int check_clock(int clock)
{
	if (cpuclock_which(clock) >= 3)
		return -EINVAL;
	int pid = cpuclock_pid(clock);
	// Pid 0 names the caller itself, which needs no lookup.
	if (pid == 0)
		return 0;
	task_struct *task = find_task_by_vpid(pid);
	if (!task)
		return -EINVAL;
	// A thread clock may be named only from within its own thread group. A process clock must be
	// named by the pid of a group leader, but that leader may belong to another process.
	if (cpuclock_perthread(clock) ? !same_thread_group(task, get_current()) : !thread_group_leader(task))
		return -EINVAL;
	return 0;
}

// How a thread's scheduler time is sampled: with the running slice so far
// counted in, or as last recorded.
enum class sched_time { precise, recorded };

// The precise mode serves clock reads and arming. The tick uses the recorded mode, so the slow
// path compares against the same total_runtime field that the fast path looked at. The cast makes
// the user plus system addition 64 bits wide.
void sample_thread(task_struct *task, cpu_sample *s, sched_time how)
{
	s->prof = static_cast<u64>(task->utime) + task->stime;
	s->virt = task->utime;
	s->sched = how == sched_time::precise ? sched_task_runtime(task) : task->fair.total_runtime;
}

// Adds the threads up afresh and leaves the group accumulator alone. Reading a process clock
// therefore does not switch on the group part of the tick's fast check, which sample_group_timer
// would do.
void sample_process_sum(task_struct *task, cpu_sample *s)
{
	task_cputime times;
	process_cputime_sum(task, &times);
	s->prof = static_cast<u64>(times.utime) + times.stime;
	s->virt = times.utime;
	s->sched = times.sum_exec_runtime;
}

// The running group accumulator, started on first use.
void sample_group_timer(task_struct *task, cpu_sample *s)
{
	thread_group_cputimer *acc = &task->signal->cputimer;
	if (!acc->running) {
		task_cputime sum;
		process_cputime_sum(task, &sum);
		// Each field is raised but not lowered, so a restart of the accumulator cannot make the
		// group clock step back. If utime stands at 120 and the fresh sum says 118, it stays 120;
		// a sum of 125 replaces it.
		if (sum.utime > acc->utime)
			acc->utime = sum.utime;
		if (sum.stime > acc->stime)
			acc->stime = sum.stime;
		if (sum.sum_exec_runtime > acc->sum_exec_runtime)
			acc->sum_exec_runtime = sum.sum_exec_runtime;
		// Until this is set, fastpath_timer_check ignores the process caches, so whatever arms a
		// process timer has to sample through this method first. check_process_timers clears it
		// once no expiry is left.
		acc->running = 1;
	}
	s->prof = static_cast<u64>(acc->utime) + acc->stime;
	s->virt = acc->utime;
	s->sched = acc->sum_exec_runtime;
}

// Scheduler samples already are nanoseconds. The other two kinds are tick counts, so 3 ticks
// become 3 * TICK_NSEC.
timespec64 sample_to_timespec(int clock, u64 v)
{
	if (cpuclock_which(clock) == CPUCLOCK_SCHED)
		return ns_to_timespec64(static_cast<s64>(v));
	return ns_to_timespec64(static_cast<s64>(v * TICK_NSEC));
}

// Tick clocks round up so that a timer does not expire before the requested time: 1 ns becomes 1
// tick, and TICK_NSEC + 1 ns becomes 2. Zero stays 0, which the setters rely on as the request to
// disarm.
u64 timespec_to_sample(int clock, const timespec &ts)
{
	u64 ns = static_cast<u64>(ts.tv_sec) * NSEC_PER_SEC + static_cast<u32>(ts.tv_nsec);
	if (cpuclock_which(clock) == CPUCLOCK_SCHED)
		return ns;
	return (ns + TICK_NSEC - 1) / TICK_NSEC;
}

timespec sample_to_user_timespec(int clock, u64 v)
{
	return timespec64_to_timespec(sample_to_timespec(clock, v));
}

int posix_cpu_clock_getres(int clock, timespec64 *tp)
{
	// The pid has no influence on the resolution, but an id that names no usable thread or process
	// is still refused.
	int error = check_clock(clock);
	if (error)
		return error;
	*tp = {0, cpuclock_which(clock) == CPUCLOCK_SCHED ? 1 : TICK_NSEC};
	return 0;
}

// CPU clocks cannot be set. The id is checked first, so a bad one gives -EINVAL and a valid one
// -EPERM.
int posix_cpu_clock_set(int clock, const timespec64 *)
{
	int error = check_clock(clock);
	return error ? error : -EPERM;
}

int posix_cpu_clock_get(int clock, timespec64 *tp)
{
	int which = cpuclock_which(clock);
	// Needed before any use of cpu_sample::get, which would otherwise answer an unknown kind with
	// the scheduler time.
	if (which >= 3)
		return -EINVAL;
	int pid = cpuclock_pid(clock);
	task_struct *self = get_current();
	task_struct *task;
	if (cpuclock_perthread(clock)) {
		// Pid 0 is the calling thread. Any other thread has to be in the caller's own group, the
		// same rule as in check_clock.
		task = pid ? find_task_by_vpid(pid) : self;
		if (!task || !same_thread_group(task, self))
			return -EINVAL;
		cpu_sample s;
		sample_thread(task, &s, sched_time::precise);
		*tp = sample_to_timespec(clock, s.get(which));
		return 0;
	}
	// For a process clock pid 0 stands for the caller's group leader. A pid that names a thread
	// other than a leader is refused.
	task = pid ? find_task_by_vpid(pid) : self->group_leader;
	if (!task || (task != self->group_leader && !thread_group_leader(task)))
		return -EINVAL;
	cpu_sample s;
	sample_process_sum(task, &s);
	*tp = sample_to_timespec(clock, s.get(which));
	return 0;
}

// ---- Arming and advancing -------------------------------------------------------------------

list_link *timer_list_of(task_struct *task, int clock)
{
	// The clock kind is the list index, so it must have been checked to be below 3. Thread timers
	// hang off the task, while process timers hang off the signal structure that the group shares.
	int which = cpuclock_which(clock);
	return cpuclock_perthread(clock) ? &task->cpu_timers[which] : &task->signal->cpu_timers[which];
}

// Under the signal lock.
void arm_timer(k_itimer *timer)
{
	cpu_timer_entry *nt = &timer->it.cpu;
	task_struct *task = nt->task;
	list_link *head = timer_list_of(task, timer->clock);
	list_link *pos = head;
	cpu_timer_entry *e;
	// Finds the last entry that does not expire later than the new one, so equal expiries keep
	// their arming order. With 10, 20, 20, 30 queued, a new 20 goes between the second 20 and the
	// 30.
	list_for_each_entry(e, head, entry) {
		if (nt->expires < e->expires)
			break;
		pos = &e->entry;
	}
	list_add(&nt->entry, pos);
	// With an earlier entry in front of it the new timer cannot lower the cached expiry, so the
	// caches stay as they are.
	if (pos != head)
		return;
	u64 exp = nt->expires;
	int which = cpuclock_which(timer->clock);
	if (cpuclock_perthread(timer->clock)) {
		if (which == CPUCLOCK_PROF) {
			// A cache of 0 means no timer and has to be tested separately, because as a number it
			// would look earlier than any expiry.
			if (!task->cputime_expires_prof || task->cputime_expires_prof > exp)
				task->cputime_expires_prof = static_cast<u32>(exp);
		} else if (which == CPUCLOCK_VIRT) {
			if (!task->cputime_expires_virt || task->cputime_expires_virt > exp)
				task->cputime_expires_virt = static_cast<u32>(exp);
		} else if (!task->cputime_expires_sched || task->cputime_expires_sched > exp) {
			task->cputime_expires_sched = exp;
		}
	} else {
		signal_cache *sig = task->signal;
		// The process caches also carry interval timer and RLIMIT_CPU expiries, which are not on
		// these lists. The value is therefore only lowered here, not overwritten;
		// check_process_timers recomputes it in full.
		u64 *cache = which == CPUCLOCK_PROF ? &sig->cputime_expires_prof
			     : which == CPUCLOCK_VIRT ? &sig->cputime_expires_virt
						       : &sig->cputime_expires_sched;
		if (!*cache || *cache > exp)
			*cache = exp;
	}
}

// The smallest expiry after now on the grid, without multiplying.
void bump_cpu_timer(k_itimer *timer, u64 now)
{
	cpu_timer_entry *t = &timer->it.cpu;
	// One-shot timers and timers that are not due yet stay untouched, so callers may call this
	// without checking first.
	if (t->incr == 0 || now < t->expires)
		return;
	u64 incr = t->incr;
	// The first loop doubles the step while it still fits, and the second walks back down,
	// subtracting what fits. With expires 100, incr 10 and now 135, delta is 45 and the step grows
	// to 40 with i = 2. One subtraction moves expires to 140 and adds 4 to overrun, for the
	// periods that ended at 100, 110, 120 and 130.
	u64 delta = now + incr - t->expires;
	int i;
	for (i = 0; incr < delta - incr; i++)
		incr = incr << 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		t->expires += incr;
		timer->overrun += 1 << i;
		delta -= incr;
	}
}

// For process clocks this starts the group accumulator as a side effect, which an armed timer
// needs for the tick to notice it. The signal lock must be held because the accumulator may be
// written.
void cpu_timer_sample(k_itimer *timer, task_struct *task, cpu_sample *s)
{
	if (cpuclock_perthread(timer->clock))
		sample_thread(task, s, sched_time::precise);
	else
		sample_group_timer(task, s);
}

// ---- Firing ---------------------------------------------------------------------------------

void cpu_timer_fire(k_itimer *timer)
{
	cpu_timer_entry *t = &timer->it.cpu;
	// Nobody wants to be told, so the expiry is just marked as over. An expires of 0 means
	// disarmed throughout this code.
	if ((timer->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		t->expires = 0;
	} else if (!timer->sigq) {
		// A sleep on the clock.
		wake_up_process(t->task);
		t->expires = 0;
	} else if (t->incr == 0) {
		// The private value 0 does not match requeue_pending, which posix_cpu_timer_set has raised
		// to at least 2, so dequeuing this signal does not rearm the timer.
		posix_timer_event(timer, 0);
		t->expires = 0;
	} else if (posix_timer_event(timer, ++timer->requeue_pending)) {
		// A periodic timer normally waits for its signal to be dequeued, when
		// posix_timer_rearm_on_dequeue reschedules it; that keeps it to one queued signal. A true
		// result means the signal was ignored and no dequeue will follow, so it is rearmed at
		// once. This takes the signal lock, so cpu_timer_fire must be called without it.
		cpu_timer_reschedule(timer);
	}
}

// Moves up to 19 expired timers of a list to firing; the next expiry.
u64 check_timers_list(list_link *head, list_link *firing, u64 now)
{
	// The list is sorted by expiry, so the first entry that is not due ends the search.
	for (int n = 0; n < MAX_FIRE_PER_LIST; n++) {
		if (list_empty(head))
			return 0;
		cpu_timer_entry *t = list_first_entry(head, cpu_timer_entry, entry);
		if (now < t->expires)
			return t->expires;
		// Tells posix_cpu_timer_set and posix_cpu_timer_del that the entry sits on the tick's
		// private list and must not be unlinked by them.
		t->firing = 1;
		list_move_tail(&t->entry, firing);
	}
	// Reached after a full batch. The returned expiry may already lie in the past; stored in the
	// cache, it sends the next tick down the slow path again for the rest. 0 means that the list
	// is empty.
	return list_empty(head) ? 0 : list_first_entry(head, cpu_timer_entry, entry)->expires;
}

u32 div_round_up_u32(u32 a, u32 b) { return (a + b - 1) / b; }

// Signals decided under the lock, sent after it.
struct tick_signals {
	int thread_signal;
	// Four slots are enough for one tick: one from the real-time watchdog, one from each of the
	// two interval timers and one from the CPU limit.
	int process_signals[4];
	int count;
	void add(int sig)
	{
		if (count < 4)
			process_signals[count++] = sig;
	}
};

// Rebuilds the thread's three caches from the list heads, in the order profiling, virtual,
// scheduler. The watchdog check comes last because it can return early.
void check_thread_timers(task_struct *task, list_link *firing, tick_signals *out)
{
	cpu_sample s;
	sample_thread(task, &s, sched_time::recorded);
	task->cputime_expires_prof = static_cast<u32>(check_timers_list(&task->cpu_timers[0], firing, s.prof));
	task->cputime_expires_virt = static_cast<u32>(check_timers_list(&task->cpu_timers[1], firing, s.virt));
	task->cputime_expires_sched = check_timers_list(&task->cpu_timers[2], firing, s.sched);

	rlimit_pair *rt = &task->signal->rlim[RLIMIT_RTTIME];
	if (rt->rlim_cur == RLIM_INFINITY)
		return;
	u32 timeout = task->rt.watchdog_timeout;
	// The hard limit is tested first, so a task past both limits is killed and gets no warning
	// signal. The division rounds up: a limit of 10001 gives 3, so the limit counts as exceeded
	// from a watchdog_timeout of 4.
	if (rt->rlim_max != RLIM_INFINITY && timeout > div_round_up_u32(rt->rlim_max, 4000)) {
		out->add(SIGKILL_NR);
		return;
	}
	if (timeout > div_round_up_u32(rt->rlim_cur, 4000)) {
		// Raising the soft limit spaces the warnings out instead of repeating one on each check. A
		// soft limit of 1000000 trips above 250, and after the raise above 500.
		if (rt->rlim_cur < rt->rlim_max)
			rt->rlim_cur += 1000000;
		printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", task->comm, task_pid_vnr(task));
		out->add(SIG_CPU_LIMIT);
	}
}

// Handles one interval timer: reloads it or switches it off when due, then lowers *expires to its
// next expiry. It has to run after the list check that produced *expires, since it takes the
// minimum of the two.
void check_cpu_itimer(cpu_itimer *it, u64 cur_time, u64 *expires, int signal, tick_signals *out)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		if (it->incr) {
			it->expires += it->incr;
			// The interval was rounded up to whole ticks, and incr_error is the excess in
			// nanoseconds. Once the excess adds up to a full tick, the next expiry is moved one
			// tick earlier. With an excess of half a tick, every second period is one tick
			// shorter, so the average matches the request.
			it->error += it->incr_error;
			if (it->error >= static_cast<u32>(TICK_NSEC)) {
				it->expires -= 1;
				it->error -= static_cast<u32>(TICK_NSEC);
			}
		} else {
			it->expires = 0;
		}
		out->add(signal);
	}
	// A timer that was switched off above has expires 0 and must not enter the cache.
	if (it->expires && (!*expires || it->expires < *expires))
		*expires = it->expires;
}

// Collects the process-wide expiries from the three lists, the two interval timers and the CPU
// limit, and stores the earliest of each kind for the fast check. The signal lock must be held.
void check_process_timers(task_struct *task, list_link *firing, tick_signals *out)
{
	signal_cache *sig = task->signal;
	thread_group_cputimer *acc = &sig->cputimer;
	if (!acc->running)
		return;
	// One snapshot serves all the checks below, so lists, interval timers and limit are judged at
	// the same moment.
	u64 utime = acc->utime, ptime = static_cast<u64>(acc->utime) + acc->stime, sched = acc->sum_exec_runtime;
	u64 prof_expires = check_timers_list(&sig->cpu_timers[0], firing, ptime);
	u64 virt_expires = check_timers_list(&sig->cpu_timers[1], firing, utime);
	u64 sched_expires = check_timers_list(&sig->cpu_timers[2], firing, sched);

	check_cpu_itimer(&sig->it[0], ptime, &prof_expires, SIG_PROF, out);
	check_cpu_itimer(&sig->it[1], utime, &virt_expires, SIG_VTALRM, out);

	rlimit_pair *cpu = &sig->rlim[RLIMIT_CPU];
	if (cpu->rlim_cur != RLIM_INFINITY) {
		u64 seconds = ptime / HZ;
		// This return leaves the cached expiries as they were, since the process is about to be
		// killed.
		if (cpu->rlim_max != RLIM_INFINITY && seconds >= cpu->rlim_max) {
			out->add(SIGKILL_NR);
			return;
		}
		if (seconds >= cpu->rlim_cur) {
			out->add(SIG_CPU_LIMIT);
			// The soft limit moves on by a second, so the warning repeats once per further second
			// of CPU time. With a soft limit of 10 and a hard limit of 12, SIGXCPU is sent at 10
			// and 11 seconds and SIGKILL at 12.
			if (cpu->rlim_cur < cpu->rlim_max)
				cpu->rlim_cur++;
		}
		// The limit has no list entry of its own. It shares the profiling cache, which is how the
		// fast check notices it.
		u64 limit = static_cast<u64>(cpu->rlim_cur) * HZ;
		if (!prof_expires || limit < prof_expires)
			prof_expires = limit;
	}
	sig->cputime_expires_prof = prof_expires;
	sig->cputime_expires_virt = virt_expires;
	sig->cputime_expires_sched = sched_expires;
	// Nothing is left to watch, so the fast check can stop at its running test. The next
	// sample_group_timer starts the accumulator again and catches up.
	if (!prof_expires && !virt_expires && !sched_expires)
		acc->running = 0;
}

// The test for a nonzero cache must accompany each comparison, because every sample is >= 0 and an
// unused cache would look expired.
bool cache_expired(u64 virt_cache, u64 prof_cache, u64 sched_cache, u64 utime, u64 ptime, u64 sched)
{
	return (virt_cache && utime >= virt_cache) || (prof_cache && ptime >= prof_cache) ||
	       (sched_cache && sched >= sched_cache);
}

// At most six cached values compared; a cache of 0 is no timer.
inline bool fastpath_timer_check(task_struct *task)
{
	// Runs without the lock and only decides whether to look closer; the slow path samples and
	// compares again under it. Combining the three caches lets a thread without timers pass with
	// one test.
	if (task->cputime_expires_prof | task->cputime_expires_virt | task->cputime_expires_sched) {
		u32 utime = task->utime;
		if (cache_expired(task->cputime_expires_virt, task->cputime_expires_prof, task->cputime_expires_sched,
				  utime, static_cast<u64>(utime) + task->stime, task->fair.total_runtime))
			return true;
	}
	signal_cache *sig = task->signal;
	if (!sig || !sig->cputimer.running)
		return false;
	thread_group_cputimer *acc = &sig->cputimer;
	u32 gu = acc->utime;
	// The common case: only a profiling expiry (the CPU-time limit).
	if (!(sig->cputime_expires_virt | sig->cputime_expires_sched))
		return static_cast<u64>(gu) + acc->stime >= sig->cputime_expires_prof && sig->cputime_expires_prof;
	return cache_expired(sig->cputime_expires_virt, sig->cputime_expires_prof, sig->cputime_expires_sched, gu,
			     static_cast<u64>(gu) + acc->stime, acc->sum_exec_runtime);
}

}  // namespace

namespace {

void cpu_timers_tick_slow(task_struct *task)
{
	LIST_HEAD(firing);
	tick_signals sigs = {};
	unsigned long flags;
	// When the lock cannot be had there is no signal state to check, and nothing has been moved to
	// the private list yet.
	if (!task_sighand_lock_irqsave(task, &flags))
		return;
	check_thread_timers(task, &firing, &sigs);
	check_process_timers(task, &firing, &sigs);
	task_sighand_unlock_irqrestore(task, &flags);

	for (int i = 0; i < sigs.count; i++)
		kill_pid(task->signal->leader_pid, sigs.process_signals[i], 1);

	while (!list_empty(&firing)) {
		cpu_timer_entry *t = list_first_entry(&firing, cpu_timer_entry, entry);
		// Unlinked before it fires, because firing may arm the timer again and link this same
		// entry into a timer list.
		list_del_init(&t->entry);
		// A value of -1 means that posix_cpu_timer_set took over the timer while it waited here,
		// so this expiry is dropped. The flag is cleared either way, which lets the waiting set or
		// delete call succeed on its next try.
		int firing_flag = t->firing;
		t->firing = 0;
		if (firing_flag >= 0)
			cpu_timer_fire(timer_of_entry(t));
	}
}

}  // namespace

void cpu_timers_tick(task_struct *task)
{
	if (fastpath_timer_check(task))
		cpu_timers_tick_slow(task);
}

// Puts the limit into the profiling cache as an absolute tick count. The earlier of the limit and
// the cached expiry wins, so pending timers are not delayed.
void cpu_time_limit_arm_timer(task_struct *task, unsigned long seconds)
{
	u64 limit = static_cast<u64>(seconds) * HZ;
	unsigned long flags;
	local_irq_save(flags);
	cpu_sample s;
	// The sample itself is not used. The call is there to start the accumulator, without which the
	// tick would ignore the cached limit.
	sample_group_timer(task, &s);
	signal_cache *sig = task->signal;
	if (!sig->cputime_expires_prof || sig->cputime_expires_prof > limit)
		sig->cputime_expires_prof = limit;
	local_irq_restore(flags);
}

// Also starts the accumulator if it was stopped, so callers must keep the tick out; get_cpu_itimer
// does so by disabling interrupts.
u64 cpu_timer_process_sample(task_struct *task, int kind)
{
	cpu_sample s;
	sample_group_timer(task, &s);
	return s.get(kind);
}

// Converts in place: *oldval from an absolute expiry to the time left, and *newval from a relative
// time to an absolute expiry. With now at 500, an old 520 becomes 20 and a new 30 becomes 530.
// Without oldval, *newval is taken as absolute already. Interrupts must be off.
void cpu_timer_set_process(task_struct *task, int kind, u64 *newval, u64 *oldval)
{
	cpu_sample s;
	sample_group_timer(task, &s);
	u64 now = s.get(kind);
	if (oldval) {
		if (*oldval) {
			// An expiry that is already due is reported as 1 tick, since 0 would read as disarmed.
			if (*oldval <= now)
				*oldval = 1;
			else
				*oldval -= now;
		}
		// Disarming leaves the cache alone. A cache that is too early costs one pass through the
		// slow path, which recomputes it.
		if (!*newval)
			return;
		*newval += now;
	}
	signal_cache *sig = task->signal;
	u64 *cache = kind == CPUCLOCK_PROF ? &sig->cputime_expires_prof : &sig->cputime_expires_virt;
	if (!*cache || *newval < *cache)
		*cache = *newval;
}

// Moves a periodic timer to its next expiry and arms it again, either when its signal is dequeued
// or right after an ignored signal. It takes the signal lock itself.
void cpu_timer_reschedule(k_itimer *timer)
{
	cpu_timer_entry *t = &timer->it.cpu;
	task_struct *task = t->task;
	// posix_cpu_timer_del clears the task, so a deleted timer is left alone.
	if (!task)
		return;
	unsigned long flags;
	if (!task_sighand_lock_irqsave(task, &flags)) {
		t->expires = 0;
		return;
	}
	cpu_sample s;
	cpu_timer_sample(timer, task, &s);
	// The expiry must be advanced before arming, because the list is sorted by it.
	bump_cpu_timer(timer, s.get(cpuclock_which(timer->clock)));
	// An exiting thread's own clock gets no new entries.
	if (!(cpuclock_perthread(timer->clock) && (task->flags & PF_EXITING)))
		arm_timer(timer);
	task_sighand_unlock_irqrestore(task, &flags);
	// The bump counts the delivered expiry as well, which is why overrun starts from -1: if 4
	// periods have ended, -1 + 4 leaves 3 missed ones to report.
	timer->overrun_last = timer->overrun;
	timer->overrun = -1;
	// Back to an even value, meaning that no signal is outstanding. It also keeps the signal just
	// handled from matching a second time.
	++timer->requeue_pending;
}

void posix_cpu_timers_detach_thread(task_struct *task)
{
	u64 runtime = task->fair.total_runtime;
	// The thread's final run time is fed to the random pool as a hard-to-predict value.
	add_device_randomness(&runtime, sizeof(runtime));
	for (list_link &head : task->cpu_timers) {
		// Entries are unlinked but not freed, because they belong to their timers. list_del_init
		// leaves each one pointing at itself, so a later posix_cpu_timer_del can unlink it again
		// without harm.
		while (!list_empty(&head))
			list_del_init(head.next);
	}
}

void posix_cpu_timers_detach_process(task_struct *task)
{
	// Timers on a process clock may belong to other processes, so as for threads they are only
	// unlinked and their owners still have to delete them.
	for (list_link &head : task->signal->cpu_timers) {
		while (!list_empty(&head))
			list_del_init(head.next);
	}
}

namespace {

// ---- Timers --------------------------------------------------------------------------------

int posix_cpu_timer_create(k_itimer *timer)
{
	int clock = timer->clock;
	if (cpuclock_which(clock) >= 3)
		return -EINVAL;
	task_struct *self = get_current();
	int pid = cpuclock_pid(clock);
	task_struct *task;
	if (cpuclock_perthread(clock)) {
		// The access rules of check_clock are applied here as well, but this time the task itself
		// is needed and not just a verdict.
		task = pid ? find_task_by_vpid(pid) : self;
		if (task && !same_thread_group(task, self))
			task = nullptr;
	} else {
		task = pid ? find_task_by_vpid(pid) : self->group_leader;
		if (task && !thread_group_leader(task))
			task = nullptr;
	}
	if (!task)
		return -EINVAL;
	// Makes the entry self-linked, since posix_cpu_timer_set unlinks it even on the first arming.
	INIT_LIST_HEAD(&timer->it.cpu.entry);
	// The reference keeps the task structure valid after the thread has exited.
	// posix_cpu_timer_del drops it.
	get_task_struct(task);
	timer->it.cpu.task = task;
	return 0;
}

void posix_cpu_timer_get(k_itimer *timer, itimerspec *itp)
{
	cpu_timer_entry *t = &timer->it.cpu;
	itp->it_interval = sample_to_user_timespec(timer->clock, t->incr);
	if (!t->expires) {
		itp->it_value = {0, 0};
		return;
	}
	cpu_sample s;
	unsigned long flags;
	// Sampling a thread does not touch the group accumulator, so no lock is needed. The process
	// case may start the accumulator and therefore needs it.
	if (cpuclock_perthread(timer->clock)) {
		sample_thread(t->task, &s, sched_time::precise);
	} else {
		if (!task_sighand_lock_irqsave(t->task, &flags)) {
			// The process has no signal state any more, so the timer cannot expire and is reported
			// as disarmed.
			t->expires = 0;
			itp->it_value = {0, 0};
			return;
		}
		sample_group_timer(t->task, &s);
		task_sighand_unlock_irqrestore(t->task, &flags);
	}
	u64 now = s.get(cpuclock_which(timer->clock));
	// A timer that is due but has not fired yet shows 1 ns, because a value of zero would mean
	// disarmed.
	if (now < t->expires)
		itp->it_value = sample_to_user_timespec(timer->clock, t->expires - now);
	else
		itp->it_value = {0, 1};
}

// Returns 1 if the tick is just firing the timer; nothing new has been set then and the caller
// must try again. syscall_timer_settime and do_cpu_nanosleep both call it with interrupts off.
int posix_cpu_timer_set(k_itimer *timer, int timer_flags, itimerspec *new_setting, itimerspec *old_setting)
{
	cpu_timer_entry *t = &timer->it.cpu;
	task_struct *task = t->task;
	u64 new_expires = timespec_to_sample(timer->clock, new_setting->it_value);
	unsigned long flags;
	if (!task_sighand_lock_irqsave(task, &flags))
		return -ESRCH;
	u64 old_incr = t->incr, old_expires = t->expires;
	int ret = 0;
	if (t->firing) {
		// The entry is on the tick's private list and cannot be unlinked here. The value -1 makes
		// the tick drop this expiry.
		t->firing = -1;
		ret = 1;
	} else {
		list_del_init(&t->entry);
	}
	cpu_sample s;
	cpu_timer_sample(timer, task, &s);
	u64 now = s.get(cpuclock_which(timer->clock));
	if (old_setting) {
		if (old_expires == 0) {
			old_setting->it_value = {0, 0};
		} else {
			// Moves a periodic timer past the periods that have ended, so the old value is the
			// time to the next expiry. The overruns counted on the way are discarded below.
			bump_cpu_timer(timer, now);
			old_expires = t->expires;
			if (old_expires > now)
				old_setting->it_value = sample_to_user_timespec(timer->clock, old_expires - now);
			else
				old_setting->it_value = {0, 1};
		}
	}
	// The old setting is filled in even on this path, because syscall_timer_settime does not ask
	// for it again when it retries.
	if (ret) {
		task_sighand_unlock_irqrestore(task, &flags);
		if (old_setting)
			old_setting->it_interval = sample_to_user_timespec(timer->clock, old_incr);
		return ret;
	}
	// Relative times become absolute on the timer's clock. 0 is kept as the request to disarm.
	if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
		new_expires += now;
	t->expires = new_expires;
	// Only a future expiry goes on the list. One that has already passed is fired further down,
	// after the unlock, since cpu_timer_fire may take the signal lock.
	if (new_expires != 0 && now < new_expires)
		arm_timer(timer);
	task_sighand_unlock_irqrestore(task, &flags);

	t->incr = timespec_to_sample(timer->clock, new_setting->it_interval);
	// Rounds up to a new even number: 5 becomes 6 and 4 becomes 6. A signal still queued with
	// private value 5 then no longer matches and cannot rearm the timer with its old schedule.
	timer->requeue_pending = (timer->requeue_pending + 2) & ~1;
	timer->overrun_last = 0;
	timer->overrun = -1;
	if (new_expires != 0 && !(now < new_expires))
		cpu_timer_fire(timer);
	if (old_setting)
		old_setting->it_interval = sample_to_user_timespec(timer->clock, old_incr);
	return 0;
}

// Returns 1 while the timer is being fired, and the caller has to try again. Otherwise it unlinks
// the timer and drops the task reference; a second call finds no task and does nothing.
int posix_cpu_timer_del(k_itimer *timer)
{
	cpu_timer_entry *t = &timer->it.cpu;
	task_struct *task = t->task;
	if (!task)
		return 0;
	unsigned long flags;
	// If the lock cannot be had, the unlinking is skipped and just the reference is dropped.
	if (task_sighand_lock_irqsave(task, &flags)) {
		if (t->firing) {
			task_sighand_unlock_irqrestore(task, &flags);
			return 1;
		}
		list_del_init(&t->entry);
		task_sighand_unlock_irqrestore(task, &flags);
	}
	put_task_struct(task);
	t->task = nullptr;
	return 0;
}

// ---- Sleeping on a CPU clock ------------------------------------------------------------------

long posix_cpu_nsleep_restart(restart_block *restart);

// 0 after the sleep, or -ERESTART_RESTARTBLOCK with the remaining time.
int do_cpu_nanosleep(int clock, int flags, const timespec64 *rqtp, timespec *remaining)
{
	// The timer lives on this stack, so every exit after its creation goes through
	// posix_cpu_timer_del. Its null sigq is how cpu_timer_fire tells a sleep from a timer that
	// sends signals.
	k_itimer timer = {};
	timer.clock = clock;
	timer.overrun = -1;
	int error = posix_cpu_timer_create(&timer);
	if (error)
		return error;
	itimerspec it = {};
	it.it_value = timespec64_to_timespec(*rqtp);
	unsigned long irq;
	// Interrupts stay off from arming until the task state is set, so the timer cannot expire
	// unnoticed between the test of expires and schedule.
	local_irq_save(irq);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		local_irq_restore(irq);
		posix_cpu_timer_del(&timer);
		return error;
	}
	task_struct *self = get_current();
	while (!signal_pending(self)) {
		// Firing resets expires to 0, which marks the end of the sleep.
		if (timer.it.cpu.expires == 0) {
			local_irq_restore(irq);
			while (posix_cpu_timer_del(&timer) == 1)
				barrier();
			return 0;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		local_irq_restore(irq);
		schedule();
		local_irq_save(irq);
	}
	// Saved first, because disarming with a zero setting overwrites it, and a restart needs the
	// absolute time.
	u64 expires = timer.it.cpu.expires;
	itimerspec zero = {}, old = {};
	while (posix_cpu_timer_set(&timer, 0, &zero, &old) == 1)
		barrier();
	local_irq_restore(irq);
	while (posix_cpu_timer_del(&timer) == 1)
		barrier();
	// Nothing was left, so the timer fired just as the signal came in and the sleep counts as
	// complete.
	if (old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0)
		return 0;
	*remaining = old.it_value;
	// The absolute end for a restart.
	self->restart_block.expires = expires;
	return -ERESTART_RESTARTBLOCK;
}

int posix_cpu_nsleep(int clock, int flags, const timespec64 *rqtp, user_ptr<timespec> rmtp)
{
	task_struct *self = get_current();
	// A thread uses no CPU time while it sleeps, so waiting on its own clock would not end.
	if (cpuclock_perthread(clock) &&
	    (cpuclock_pid(clock) == 0 || cpuclock_pid(clock) == task_pid_vnr(self)))
		return -EINVAL;
	timespec remaining = {};
	int error = do_cpu_nanosleep(clock, flags, rqtp, &remaining);
	if (error != -ERESTART_RESTARTBLOCK)
		return error;
	// An absolute sleep can be repeated with the same arguments, so it needs neither the remaining
	// time nor a restart block.
	if (flags & TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	if (!rmtp.is_null() && copy_to_user(rmtp, &remaining, sizeof(remaining)))
		return -EFAULT;
	// The expiry is already in the block, stored there by do_cpu_nanosleep.
	restart_block *restart = &self->restart_block;
	restart->fn = posix_cpu_nsleep_restart;
	restart->clockid = clock;
	restart->rmtp = rmtp.addr;
	return error;
}

long posix_cpu_nsleep_restart(restart_block *restart)
{
	int clock = restart->clockid;
	u64 expires = restart->expires;
	// The conversion is exact in both directions: n ticks become n * TICK_NSEC ns, which round up
	// to n ticks again. Repeated restarts therefore do not move the end of the sleep.
	timespec64 t = sample_to_timespec(clock, expires);
	timespec remaining = {};
	int error = do_cpu_nanosleep(clock, TIMER_ABSTIME, &t, &remaining);
	if (error != -ERESTART_RESTARTBLOCK)
		return error;
	user_ptr<timespec> rmtp(restart->rmtp);
	if (!rmtp.is_null() && copy_to_user(rmtp, &remaining, sizeof(remaining)))
		return -EFAULT;
	restart->expires = expires;
	return error;
}

// ---- Clocks 2 and 3 ------------------------------------------------------------------------

constexpr int PROCESS_CLOCK = -6;  // make_process_cpuclock(0, CPUCLOCK_SCHED)
constexpr int THREAD_CLOCK = -2;   // make_thread_cpuclock(0, CPUCLOCK_SCHED)

int process_cpu_clock_getres(int, timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(int, timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(k_itimer *timer)
{
	// Replaces the slot number by the negative CPU clock id. Later set, get and delete calls on
	// this timer are then routed by clockid_to_ops to clock_posix_cpu, which is why the slot
	// itself needs no such operations.
	timer->clock = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(int, int flags, const timespec64 *rqtp, user_ptr<timespec> rmtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
// Not reached from process_cpu_nsleep, since posix_cpu_nsleep installs its own restart function.
long process_cpu_nsleep_restart(restart_block *) { return -EINVAL; }
int thread_cpu_clock_getres(int, timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(int, timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(k_itimer *timer)
{
	timer->clock = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

int init_posix_cpu_timers()
{
	// A local table is enough, because registration copies it into the slot.
	posix_clock_ops process = {};
	process.getres = process_cpu_clock_getres;
	process.get = process_cpu_clock_get;
	process.timer_create = process_cpu_timer_create;
	process.nsleep = process_cpu_nsleep;
	process.nsleep_restart = process_cpu_nsleep_restart;
	posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	// No nsleep here, so clock_nanosleep on this clock gives -EOPNOTSUPP. It would be a sleep on
	// the caller's own thread clock, which posix_cpu_nsleep refuses too.
	posix_clock_ops thread = {};
	thread.getres = thread_cpu_clock_getres;
	thread.get = thread_cpu_clock_get;
	thread.timer_create = thread_cpu_timer_create;
	posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
	return 0;
}
core_initcall(init_posix_cpu_timers);

}  // namespace

// Serves the negative clock ids that are not file based. It has no adj operation, so clock_adjtime
// on them gives -EOPNOTSUPP.
const posix_clock_ops clock_posix_cpu = {
	.getres = posix_cpu_clock_getres,
	.set = posix_cpu_clock_set,
	.get = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.nsleep_restart = posix_cpu_nsleep_restart,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
};

}  // namespace quarn

// POSIX clocks and timers: the table of clock operations the clock system
// calls dispatch through, the per-process timer record, the interval
// timers, and what the CPU-time clocks share with them.
#pragma once

#include "alarmtimer.h"
#include "hrtimer_types.h"
#include "ktime.h"
#include "list.h"
#include "rcupdate.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct pid;
struct restart_block;
struct signal_cache;
struct sigqueue;
struct siginfo;
struct task_struct;
struct timex;

// User records (o32).
struct itimerspec {
	timespec it_interval;
	timespec it_value;
};
struct itimerval {
	timeval it_interval;
	timeval it_value;
};
struct sigevent {
	uintptr_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	int sigev_notify_thread_id;
	u32 pad[12];
};
static_assert(sizeof(sigevent) == 64);

constexpr int SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SIGEV_THREAD_ID = 4;
constexpr int TIMER_ABSTIME = 1;
constexpr int MAX_CLOCKS = 16;

// One CPU-time timer (the timer union of a CPU clock's timer).
struct cpu_timer_entry {
	list_link entry;
	u64 expires;	// sample value; 0 disarmed
	u64 incr;
	task_struct *task;  // counted
	int firing;	// 1 on a firing list, -1 a reset collided with firing
};

// A POSIX timer ("posix_timers_cache").
struct k_itimer {
	list_link list;
	hash_list_node hash;
	int clock;
	int id;
	int overrun;
	int overrun_last;
	int requeue_pending;
	int notify;
	signal_cache *owner;
	pid *target;
	sigqueue *sigq;
	union {
		struct {
			hrtimer timer;
			ktime interval;
		} real;
		cpu_timer_entry cpu;
		struct {
			alarm alarmtimer;
			ktime interval;
		} alarm;
		rcu_head rcu;
	} it;
};

struct posix_clock_ops {
	int (*getres)(int clock, timespec64 *tp);
	int (*set)(int clock, const timespec64 *tp);
	int (*get)(int clock, timespec64 *tp);
	int (*adj)(int clock, timex *tx);
	int (*timer_create)(k_itimer *timer);
	int (*nsleep)(int clock, int flags, const timespec64 *tp, user_ptr<timespec> rmtp);
	long (*nsleep_restart)(restart_block *restart);
	int (*timer_set)(k_itimer *timer, int flags, itimerspec *new_setting, itimerspec *old_setting);
	int (*timer_del)(k_itimer *timer);
	void (*timer_get)(k_itimer *timer, itimerspec *setting);
};

void posix_timers_register_clock(int clock, const posix_clock_ops *ops);
// True when the signal was ignored (not queued).
bool posix_timer_event(k_itimer *timer, int si_private);
void posix_timer_rearm_on_dequeue(siginfo *info);
void posix_timers_delete_all_of_process(signal_cache *sig);
unsigned int itimer_alarm_set(unsigned int seconds);
int itimer_real_expire(hrtimer *timer);

// The CPU-time clocks (negative ids, and 2 and 3).
extern const posix_clock_ops clock_posix_cpu;
constexpr int CPUCLOCK_PROF = 0, CPUCLOCK_VIRT = 1, CPUCLOCK_SCHED = 2, CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CLOCKFD = 3;
inline int cpuclock_pid(int clock) { return ~(clock >> 3); }
inline int cpuclock_which(int clock) { return clock & 3; }
inline bool cpuclock_perthread(int clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
inline int make_process_cpuclock(int pid, int which) { return (~pid << 3) | which; }
inline int make_thread_cpuclock(int pid, int which) { return make_process_cpuclock(pid, which) | CPUCLOCK_PERTHREAD_MASK; }
void cpu_timer_reschedule(k_itimer *timer);
// The process CPU-timer setter of the interval timers (kind 0 or 1).
void cpu_timer_set_process(task_struct *task, int kind, u64 *newval, u64 *oldval);
// Dynamic clocks (ids with (id & 7) == 3): none exist.
extern const posix_clock_ops clock_posix_dynamic;

// System calls.
long syscall_timer_create(int clock, user_ptr<sigevent> event, user_ptr<int> created_id);
long syscall_timer_settime(int id, int flags, user_ptr<const itimerspec> new_setting, user_ptr<itimerspec> old_setting);
long syscall_timer_gettime(int id, user_ptr<itimerspec> setting);
long syscall_timer_getoverrun(int id);
long syscall_timer_delete(int id);
long syscall_clock_settime(int clock, user_ptr<const timespec> tp);
long syscall_clock_gettime(int clock, user_ptr<timespec> tp);
long syscall_clock_getres(int clock, user_ptr<timespec> tp);
long syscall_clock_adjtime(int clock, user_ptr<timex> tx);
long syscall_clock_nanosleep(int clock, int flags, user_ptr<const timespec> rqtp, user_ptr<timespec> rmtp);
long syscall_getitimer(int which, user_ptr<itimerval> value);
long syscall_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> ovalue);
long syscall_alarm(unsigned int seconds);

}  // namespace quarn

// Timekeeping: wall-clock, monotonic, raw, boot and TAI time from the
// selected clock source, advanced by the tick and read without locks. The
// board has no persistent clock, so the wall clock starts at 1970-01-01.
#pragma once

#include "compiler.h"
#include "jiffies.h"
#include "ktime.h"
#include "seqcount.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct clocksource;
struct notifier_entry;
struct timex;

// Offsets of ktime_get_with_offset and ktime_mono_to_any.
constexpr int TK_OFFS_REAL = 0;
constexpr int TK_OFFS_BOOT = 1;
constexpr int TK_OFFS_TAI = 2;

// Readers.
ktime ktime_get();
ktime ktime_get_with_offset(int offset);
inline ktime ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
inline ktime ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline ktime ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
ktime ktime_mono_to_any(ktime tmono, int offset);
ktime ktime_get_raw();
void ktime_get_ts64(timespec64 *ts);
// -EAGAIN while timekeeping is suspended (the time is filled in anyway).
int __getnstimeofday64(timespec64 *ts);
void getnstimeofday64(timespec64 *ts);
void do_gettimeofday(timeval *tv);
void getrawmonotonic64(timespec64 *ts);
// The time of the last tick, without reading the clock source.
timespec current_kernel_time();
timespec64 current_kernel_time64();
timespec64 monotonic_coarse_get64();
s64 ktime_get_real_seconds();
unsigned long get_seconds();
s64 ktime_get_seconds();
void getboottime64(timespec64 *ts);
ktime ktime_get_tick_and_offsets(ktime *offs_real, ktime *offs_boot, ktime *offs_tai);
// Lock-free, from any context, including an interrupt during the tick.
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
bool timekeeping_clocksource_hres_capable();

// Setters and control.
int do_settimeofday64(const timespec64 *ts);
int timekeeping_inject_offset(timespec delta);
int timekeeping_adjtimex(timex *request);
int timekeeping_change_clocksource(clocksource *cs);
// The chain told of every publish of the time (action 1 when the clock
// was set); registering calls it once at once.
int pvclock_gtod_register_notifier(notifier_entry *nb);
int pvclock_gtod_unregister_notifier(notifier_entry *nb);

// The tick on the timekeeping CPU: under jiffies_seq, jiffies_advance;
// then wall_time_advance.
extern seqcount jiffies_seq;
void jiffies_advance(unsigned long ticks);
void wall_time_advance();

// Boot, before interrupts are enabled; the suspend hooks (device level).
void timekeeping_boot_setup();
// The time core's other boot steps, for the start routine.
void tick_subsystem_init();
void hrtimer_bases_init();
void sched_clock_start_wrap_timer();
int timekeeping_pm_hooks_register();
int timekeeping_suspend_hook();
void timekeeping_resume_hook();

// The board has no persistent clock: these read 0.
void persistent_clock_read64(timespec64 *ts);
void boot_clock_read64(timespec64 *ts);

// The time zone set by settimeofday.
struct timezone {
	s32 tz_minuteswest;
	s32 tz_dsttime;
};
extern timezone sys_tz;
// Set when the first time-zone setting shifted the clock from local time.
extern int rtc_keeps_local_time;

// The last coarse time handed to the file code and the timekeeping update
// it came from: files take the time on every read and write, and it moves
// only when timekeeping_seq does. The odd start value matches no update.
// A reader takes the number, the time, and the number again, so an
// interrupt that refills the memo in between is noticed.
struct fs_time_memo {
	unsigned int seq;
	timespec now;
};
extern fs_time_memo fs_time_last;
extern seqcount timekeeping_seq;
timespec current_fs_time_refill(u32 granularity);
timespec current_fs_time_cut(timespec now, u32 granularity);

// Wall time truncated to a file system's granularity (ns).
#ifdef QUARN_HOST_TEST
timespec current_fs_time_granular(u32 granularity);
#else
// The memo's time; nonzero when it is not current and must be refilled.
// Callers that only compare with the time test this without a call, and
// can fold the result into their own tests without a branch.
inline unsigned int current_fs_time_memo_miss(timespec *now)
{
	unsigned int seq = __atomic_load_n(&timekeeping_seq.sequence, __ATOMIC_RELAXED);
	unsigned int memo_seq = __atomic_load_n(&fs_time_last.seq, __ATOMIC_RELAXED);
	seqcount_barrier();
	*now = fs_time_last.now;
	seqcount_barrier();
	return (memo_seq ^ seq) | (__atomic_load_n(&fs_time_last.seq, __ATOMIC_RELAXED) ^ memo_seq);
}

inline timespec current_fs_time_granular(u32 granularity)
{
	timespec now;
	if (unlikely(current_fs_time_memo_miss(&now)))
		return current_fs_time_refill(granularity);
	if (granularity <= static_cast<u32>(TICK_NSEC))
		return now;
	return current_fs_time_cut(now, granularity);
}
#endif

int settimeofday_apply(const timespec64 *tv, const timezone *tz);

// System calls.
long syscall_time(user_ptr<s32> tloc);
long syscall_stime(user_ptr<const s32> tptr);
long syscall_gettimeofday(user_ptr<timeval> tv, user_ptr<timezone> tz);
long syscall_settimeofday(user_ptr<const timeval> tv, user_ptr<const timezone> tz);
long syscall_adjtimex(user_ptr<timex> txc);

}  // namespace quarn

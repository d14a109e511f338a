// Time conversions with their fixed rounding rules, and the classic time
// system calls: time, stime, gettimeofday, settimeofday and adjtimex.
#include "capability.h"
#include "errno.h"
#include "hrtimer.h"
#include "jiffies.h"
#include "timekeeping.h"
#include "timex.h"

namespace quarn {

// Converts between jiffies, user clock ticks, timespec, timeval and plain nanoseconds, and serves
// the classic time system calls. Milliseconds, microseconds, timespec and timeval round up to
// whole jiffies, so that a wait is not cut short, while plain nanoseconds round down. The calls
// that set the time copy user data in before they check the caller's right, and the timekeeping
// core does the setting. sys_tz holds the last zone set, and a flag lets only the first zone
// setting shift the clock.
timezone sys_tz;
int rtc_keeps_local_time;

// ---- Conversions ----

unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * (USEC_PER_SEC / HZ)); }

unsigned long msecs_to_jiffies(unsigned int m)
{
	// A value with the top bit set, such as -1 passed as an int, gives the largest offset.
	// Otherwise a started tick counts in full: with a 4 ms tick, 5 ms gives (5 + 3) / 4 = 2
	// jiffies, and 0 stays 0.
	if (static_cast<int>(m) < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long usecs_to_jiffies(unsigned int u)
{
	// What jiffies_to_usecs(MAX_JIFFY_OFFSET) gives in 32 bits.
	constexpr unsigned int limit = static_cast<unsigned int>(MAX_JIFFY_OFFSET * (USEC_PER_SEC / HZ));
	if (u > limit)
		return MAX_JIFFY_OFFSET;
	return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
unsigned long nsecs_to_jiffies(u64 n) { return static_cast<unsigned long>(nsecs_to_jiffies64(n)); }

namespace {

// 10^9 * 2^24 / TICK_NSEC and 2^53 / TICK_NSEC, both rounded up: seconds
// and nanoseconds to jiffies without a division.
constexpr u64 SEC_CONVERSION = 4194304000ULL;
constexpr u64 NSEC_CONVERSION = 2251799814ULL;
constexpr unsigned int SEC_JIFFIE_SC = 24;
constexpr unsigned int NSEC_JIFFIE_SC = SEC_JIFFIE_SC + 29;
// The largest second count that converts to jiffies.
constexpr u64 MAX_SEC_IN_JIFFIES = 4294967;

unsigned long seconds_nsec_to_jiffies(u64 sec, long nsec)
{
	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	} else {
		// One tick less a nanosecond makes the final shift round up. For 1 s and 1 ns, n is
		// 4,000,000: the products give 4194304000 + 16777216, and shifting by 24 leaves 251
		// jiffies. Exactly 1 s stays at 250.
		nsec += TICK_NSEC - 1;
	}
	u64 n = static_cast<u64>(static_cast<u32>(nsec));
	return static_cast<unsigned long>(
		((sec * SEC_CONVERSION) + ((n * NSEC_CONVERSION) >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
		SEC_JIFFIE_SC);
}

}  // namespace

unsigned long timespec_to_jiffies(const timespec *ts)
{
	// The cast turns negative seconds into a huge count, which the helper clamps: -1 becomes
	// 4294967295 and then 4294967 s.
	return seconds_nsec_to_jiffies(static_cast<u32>(ts->tv_sec), ts->tv_nsec);
}

unsigned long timeval_to_jiffies(const timeval *tv)
{
	return seconds_nsec_to_jiffies(static_cast<u32>(tv->tv_sec), tv->tv_usec * NSEC_PER_USEC);
}

void jiffies_to_timespec(unsigned long j, timespec *ts)
{
	u64 ns = static_cast<u64>(j) * TICK_NSEC;
	ts->tv_sec = static_cast<s32>(ns / NSEC_PER_SEC);
	ts->tv_nsec = static_cast<s32>(ns % NSEC_PER_SEC);
}

void jiffies_to_timeval(unsigned long j, timeval *tv)
{
	u64 ns = static_cast<u64>(j) * TICK_NSEC;
	tv->tv_sec = static_cast<s32>(ns / NSEC_PER_SEC);
	tv->tv_usec = static_cast<s32>(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}

long jiffies_to_clock_t(unsigned long j)
{
	return static_cast<long>(static_cast<u64>(j) * TICK_NSEC / (NSEC_PER_SEC / USER_HZ));
}

u64 jiffies_64_to_clock_t(u64 j) { return j * TICK_NSEC / (NSEC_PER_SEC / USER_HZ); }

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	return static_cast<unsigned long>(static_cast<u64>(x) * HZ / USER_HZ);
}

u64 ns_to_clock_ticks(u64 n) { return n / (NSEC_PER_SEC / USER_HZ); }

timespec64 ns_to_timespec64(s64 nsec)
{
	if (!nsec)
		return {0, 0};
	timespec64 ts;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	// The division truncates towards zero, so a negative remainder borrows a second to keep
	// tv_nsec in 0..999999999: -1 ns becomes -1 s and 999999999 ns.
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = static_cast<long>(rem);
	return ts;
}

timespec ns_to_timespec(s64 nsec) { return timespec64_to_timespec(ns_to_timespec64(nsec)); }

timeval ns_to_timeval(s64 nsec)
{
	timespec ts = ns_to_timespec(nsec);
	return {ts.tv_sec, static_cast<s32>(ts.tv_nsec / NSEC_PER_USEC)};
}

void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = static_cast<long>(nsec);
}

void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec)
{
	timespec64 t;
	set_normalized_timespec64(&t, sec, nsec);
	*ts = timespec64_to_timespec(t);
}

timespec timespec_add_saturating(timespec a, timespec b)
{
	timespec sum;
	// Adding as unsigned lets an overflow wrap. The wrapped sum is below an operand and is then
	// capped; a negative operand can trigger the cap too, so both should be zero or more.
	set_normalized_timespec(&sum, static_cast<s32>(static_cast<u32>(a.tv_sec) + static_cast<u32>(b.tv_sec)),
				static_cast<s64>(a.tv_nsec) + b.tv_nsec);
	if (sum.tv_sec < a.tv_sec || sum.tv_sec < b.tv_sec)
		sum.tv_sec = 0x7FFFFFFF;
	return sum;
}

timespec timespec_trunc(timespec t, u32 granularity)
{
	// A granularity up to one tick changes nothing. A coarser one drops the remainder: 123,456,789
	// ns at 10,000,000 gives 120,000,000.
	if (granularity <= static_cast<u32>(TICK_NSEC))
		return t;
	if (granularity == static_cast<u32>(NSEC_PER_SEC))
		t.tv_nsec = 0;
	else
		t.tv_nsec -= static_cast<s32>(static_cast<u32>(t.tv_nsec) % granularity);
	return t;
}

s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
	     unsigned int min, unsigned int sec)
{
	// Count from 1 March, so that the leap day ends the year.
	if (static_cast<int>(mon -= 2) <= 0) {
		// January and February become months 11 and 12 of the year before. For 1 January 1970 that
		// is month 11 of 1969: 492 - 19 + 4 + 336 + 1 is 814, adding 1969 * 365 gives 719499, and
		// the offset makes it day 0.
		mon += 12;
		year -= 1;
	}
	s64 days = static_cast<s64>(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
		   static_cast<s64>(year) * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

ktime ktime_add_safe(ktime a, ktime b)
{
	ktime sum = static_cast<ktime>(static_cast<u64>(a) + static_cast<u64>(b));
	// For operands of zero or more, an overflowed sum turns up negative and becomes KTIME_MAX, so
	// a far timeout does not turn into a past one.
	if (sum < 0 || sum < a || sum < b)
		return KTIME_MAX;
	return sum;
}

s64 __ktime_divns(ktime kt, s64 div)
{
	bool negative = kt < 0;
	// Negating as unsigned gives even the most negative value a magnitude. The quotient rounds
	// towards zero, so -7 / 2 gives -3; div must be positive.
	u64 dividend = negative ? -static_cast<u64>(kt) : static_cast<u64>(kt);
	u64 divisor = static_cast<u64>(div);
	// Halve both until the divisor fits in 32 bits: a 64-by-32 division.
	while (divisor >> 32) {
		divisor >>= 1;
		dividend >>= 1;
	}
	u64 quotient = dividend / static_cast<u32>(divisor);
	return negative ? -static_cast<s64>(quotient) : static_cast<s64>(quotient);
}

// ---- System calls ----

static int settime_permission_check() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

long syscall_time(user_ptr<s32> tloc)
{
	s32 t = static_cast<s32>(get_seconds());
	if (!tloc.is_null() && copy_to_user(tloc, &t, sizeof(t)))
		return -EFAULT;
	return t;
}

// The result of setting the clock is the caller's answer: an invalid time
// must not report success.
long syscall_stime(user_ptr<const s32> tptr)
{
	s32 seconds;
	if (copy_from_user(&seconds, tptr, sizeof(seconds)))
		return -EFAULT;
	int err = settime_permission_check();
	if (err)
		return err;
	timespec64 ts = {seconds, 0};
	return do_settimeofday64(&ts);
}

long syscall_gettimeofday(user_ptr<timeval> tv, user_ptr<timezone> tz)
{
	if (!tv.is_null()) {
		timeval now;
		do_gettimeofday(&now);
		if (copy_to_user(tv, &now, sizeof(now)))
			return -EFAULT;
	}
	if (!tz.is_null() && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

namespace {

// Cleared by the first zone that passes the checks, with or without a time, so a later zone cannot
// shift the clock again.
bool first_time_zone_setting = true;

}  // namespace

int settimeofday_apply(const timespec64 *tv, const timezone *tz)
{
	if (tv && !(tv->tv_sec >= 0 && static_cast<unsigned long>(tv->tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC)))
		return -EINVAL;
	int err = settime_permission_check();
	if (err)
		return err;
	if (tz) {
		sys_tz = *tz;
		if (first_time_zone_setting) {
			first_time_zone_setting = false;
			// The first zone without a time shifts a clock that ran on
			// local time to UTC.
			if (!tv && tz->tz_minuteswest) {
				rtc_keeps_local_time = 1;
				// 300 minutes west gives +18,000 s; a zone east of UTC gives a negative offset.
				timespec delta = {tz->tz_minuteswest * 60, 0};
				return timekeeping_inject_offset(delta);
			}
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

long syscall_settimeofday(user_ptr<const timeval> tv, user_ptr<const timezone> tz)
{
	timespec64 new_time;
	timezone new_zone;
	if (!tv.is_null()) {
		timeval user_tv;
		if (copy_from_user(&user_tv, tv, sizeof(user_tv)))
			return -EFAULT;
		if (user_tv.tv_sec < 0 || static_cast<u32>(user_tv.tv_usec) >= static_cast<u32>(USEC_PER_SEC))
			return -EINVAL;
		new_time = {user_tv.tv_sec, user_tv.tv_usec * NSEC_PER_USEC};
	}
	// Both arguments are in hand before either is applied, so a bad zone pointer leaves the clock
	// alone.
	if (!tz.is_null() && copy_from_user(&new_zone, tz, sizeof(new_zone)))
		return -EFAULT;
	return settimeofday_apply(tv.is_null() ? nullptr : &new_time, tz.is_null() ? nullptr : &new_zone);
}

long syscall_adjtimex(user_ptr<timex> txc_p)
{
	timex txc;
	if (copy_from_user(&txc, txc_p, sizeof(txc)))
		return -EFAULT;
	int ret = timekeeping_adjtimex(&txc);
	// Copied back even when ret is an error; a failed copy replaces ret but does not undo the
	// change.
	if (copy_to_user(txc_p, &txc, sizeof(txc)))
		return -EFAULT;
	return ret;
}

}  // namespace quarn

// The NTP clock discipline: the state adjtimex reads and steers, the
// length of each tick the timekeeping core aims at, phase and adjtime
// slews, the leap-second state machine at each second boundary, and the
// 11-minute write of a synchronised clock to the real-time clock.
//
// Every change runs with the timekeeping lock held and interrupts off; the
// RTC work only reads.
#include "ntp_internal.h"

#include "capability.h"
#include "errno.h"
#include "init.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "printk.h"
#include "timekeeping.h"
#include "workqueue.h"

namespace quarn {

namespace {

constexpr s64 NTP_INTERVAL_FREQ = 250;
constexpr s64 MAXPHASE = 500000000;
constexpr s64 MAXFREQ_SCALED = static_cast<s64>(500000) << NTP_SCALE_SHIFT;
constexpr s32 NTP_PHASE_LIMIT = 16000000;
constexpr s64 MINSEC = 256, MAXSEC = 2048;
constexpr int MAXTC = 10;
constexpr int SHIFT_PLL = 2;
constexpr s64 PPM_SCALE = 65536000;
constexpr s64 PPM_SCALE_INV = 34359739;
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s32 MAXFREQ_PPM_REPORT = 32768000;
constexpr s64 MAX_TICKADJ = 500;  // µs per second
constexpr s64 MAX_TICKADJ_SCALED = (MAX_TICKADJ * 1000 / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
constexpr s32 USER_TICK_DEFAULT = 10000;

constexpr u32 ADJ_ADJTIME = 0x8000, ADJ_OFFSET_READONLY = 0x2000, ADJ_TICK = 0x4000,
	      ADJ_SETOFFSET = 0x0100, ADJ_OFFSET_SINGLESHOT = 0x0001;

constexpr s64 initial_tick_length_base()
{
	return ((static_cast<s64>(USER_TICK_DEFAULT) * 1000 * 100) << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

constexpr ntp_state ntp_initial()
{
	ntp_state s = {};
	s.tick_usec = USER_TICK_DEFAULT;
	s.tick_nsec = USER_TICK_DEFAULT * 1000 * 100 / NTP_INTERVAL_FREQ;
	s.tick_length_base = initial_tick_length_base();
	s.tick_length = s.tick_length_base;
	s.time_state = NTP_TIME_OK;
	s.time_status = NTP_STA_UNSYNC;
	s.time_constant = 2;
	s.time_maxerror = NTP_PHASE_LIMIT;
	s.time_esterror = NTP_PHASE_LIMIT;
	return s;
}

// Magnitude shifted, sign kept.
s64 shift_right_signed(s64 v, int shift) { return v < 0 ? -((-v) >> shift) : v >> shift; }

s64 clamp_s64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

constinit ntp_state ntp = ntp_initial();

void ntp_update_frequency()
{
	s64 second_length = (static_cast<s64>(ntp.tick_usec) * 1000 * 100) << NTP_SCALE_SHIFT;
	second_length += ntp.ntp_tick_adj;
	second_length += ntp.time_freq;
	ntp.tick_nsec = static_cast<s32>((second_length / NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT);
	s64 new_base = second_length / NTP_INTERVAL_FREQ;
	ntp.tick_length += new_base - ntp.tick_length_base;
	ntp.tick_length_base = new_base;
}

void ntp_reset()
{
	ntp.time_adjust = 0;
	ntp.time_status |= NTP_STA_UNSYNC;
	ntp.time_maxerror = NTP_PHASE_LIMIT;
	ntp.time_esterror = NTP_PHASE_LIMIT;
	ntp_update_frequency();
	ntp.tick_length = ntp.tick_length_base;
	ntp.time_offset = 0;
}

s64 ntp_tick_length_get() { return ntp.tick_length; }

int ntp_second_boundary(unsigned long secs)
{
	int leap = 0;
	switch (ntp.time_state) {
	case NTP_TIME_OK:
		if (ntp.time_status & NTP_STA_INS)
			ntp.time_state = NTP_TIME_INS;
		else if (ntp.time_status & NTP_STA_DEL)
			ntp.time_state = NTP_TIME_DEL;
		break;
	case NTP_TIME_INS:
		if (!(ntp.time_status & NTP_STA_INS)) {
			ntp.time_state = NTP_TIME_OK;
		} else if (secs % 86400 == 0) {
			leap = -1;
			ntp.time_state = NTP_TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case NTP_TIME_DEL:
		if (!(ntp.time_status & NTP_STA_DEL)) {
			ntp.time_state = NTP_TIME_OK;
		} else if ((secs + 1) % 86400 == 0) {
			leap = 1;
			ntp.time_state = NTP_TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case NTP_TIME_OOP:
		ntp.time_state = NTP_TIME_WAIT;
		break;
	case NTP_TIME_WAIT:
		if (!(ntp.time_status & (NTP_STA_INS | NTP_STA_DEL)))
			ntp.time_state = NTP_TIME_OK;
		break;
	}

	ntp.time_maxerror += MAX_TICKADJ;
	if (ntp.time_maxerror > NTP_PHASE_LIMIT) {
		ntp.time_maxerror = NTP_PHASE_LIMIT;
		ntp.time_status |= NTP_STA_UNSYNC;
	}

	ntp.tick_length = ntp.tick_length_base;
	s64 chunk = shift_right_signed(ntp.time_offset, SHIFT_PLL + ntp.time_constant);
	ntp.time_offset -= chunk;
	ntp.tick_length += chunk;

	if (ntp.time_adjust > MAX_TICKADJ) {
		ntp.time_adjust -= static_cast<s32>(MAX_TICKADJ);
		ntp.tick_length += MAX_TICKADJ_SCALED;
	} else if (ntp.time_adjust < -MAX_TICKADJ) {
		ntp.time_adjust += static_cast<s32>(MAX_TICKADJ);
		ntp.tick_length -= MAX_TICKADJ_SCALED;
	} else {
		ntp.tick_length += (static_cast<s64>(ntp.time_adjust) * 1000 / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
		ntp.time_adjust = 0;
	}
	return leap;
}

int ntp_check_timex(timex *request)
{
	if (request->modes & ADJ_ADJTIME) {
		if (!(request->modes & ADJ_OFFSET_SINGLESHOT))
			return -EINVAL;
		if (!(request->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (request->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((request->modes & ADJ_TICK) &&
		    (request->tick < 900000 / 100 || request->tick > 1100000 / 100))
			return -EINVAL;
	}
	if ((request->modes & ADJ_SETOFFSET) && !capable(CAP_SYS_TIME))
		return -EPERM;
	return 0;
}

namespace {

void ntp_update_offset(s64 offset, s64 now_secs)
{
	if (!(ntp.time_status & NTP_STA_NANO))
		offset *= NSEC_PER_USEC;
	offset = clamp_s64(offset, -MAXPHASE, MAXPHASE);

	s64 secs = now_secs - ntp.time_reftime;
	if (ntp.time_status & NTP_STA_FREQHOLD)
		secs = 0;
	ntp.time_reftime = now_secs;

	s64 freq_adj = 0;
	ntp.time_status &= ~NTP_STA_MODE;
	if (secs >= MINSEC && ((ntp.time_status & NTP_STA_FLL) || secs > MAXSEC)) {
		ntp.time_status |= NTP_STA_MODE;
		freq_adj = (offset << 30) / secs;
	}
	s64 limit = static_cast<s64>(1) << (ntp.time_constant + 3);
	if (secs > limit)
		secs = limit;
	freq_adj += (offset * secs) << (24 - 2 * ntp.time_constant);
	ntp.time_freq = clamp_s64(freq_adj + ntp.time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	ntp.time_offset = (offset << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

void ntp_process_modes(const timex *request, const timespec64 *now, s32 *tai)
{
	u32 modes = request->modes;
	if (modes & NTP_MOD_STATUS) {
		if ((ntp.time_status & NTP_STA_PLL) && !(request->status & NTP_STA_PLL)) {
			ntp.time_state = NTP_TIME_OK;
			ntp.time_status = NTP_STA_UNSYNC;
		}
		if (!(ntp.time_status & NTP_STA_PLL) && (request->status & NTP_STA_PLL))
			ntp.time_reftime = static_cast<s64>(get_seconds());
		ntp.time_status = (ntp.time_status & NTP_STA_RONLY) | (request->status & ~NTP_STA_RONLY);
	}
	if (modes & NTP_MOD_NANO)
		ntp.time_status |= NTP_STA_NANO;
	if (modes & NTP_MOD_MICRO)
		ntp.time_status &= ~NTP_STA_NANO;
	if (modes & NTP_MOD_FREQUENCY)
		ntp.time_freq = clamp_s64(static_cast<s64>(request->freq) * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	if (modes & NTP_MOD_MAXERROR)
		ntp.time_maxerror = request->maxerror;
	if (modes & NTP_MOD_ESTERROR)
		ntp.time_esterror = request->esterror;
	if (modes & NTP_MOD_TIMECONST) {
		s32 c = request->constant;
		if (!(ntp.time_status & NTP_STA_NANO))
			c += 4;
		ntp.time_constant = c < 0 ? 0 : c > MAXTC ? MAXTC : c;
	}
	if ((modes & NTP_MOD_TAI) && request->constant > 0)
		*tai = request->constant;
	if ((modes & NTP_MOD_OFFSET) && (ntp.time_status & NTP_STA_PLL))
		ntp_update_offset(request->offset, now->tv_sec);
	if (modes & ADJ_TICK)
		ntp.tick_usec = request->tick;
	if (modes & (ADJ_TICK | NTP_MOD_FREQUENCY | NTP_MOD_OFFSET))
		ntp_update_frequency();
}

}  // namespace

int ntp_apply_timex(timex *request, const timespec64 *now, s32 *tai)
{
	if (request->modes & ADJ_ADJTIME) {
		s32 save_adjust = ntp.time_adjust;
		if (!(request->modes & ADJ_OFFSET_READONLY)) {
			ntp.time_adjust = request->offset;
			ntp_update_frequency();
		}
		request->offset = save_adjust;
	} else {
		if (request->modes)
			ntp_process_modes(request, now, tai);
		s64 off = shift_right_signed(ntp.time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(ntp.time_status & NTP_STA_NANO))
			off /= NSEC_PER_USEC;
		request->offset = static_cast<s32>(off);
	}

	int result = ntp.time_state;
	if (ntp.time_status & (NTP_STA_UNSYNC | NTP_STA_CLOCKERR))
		result = NTP_TIME_ERROR;

	request->freq = static_cast<s32>(
		shift_right_signed(shift_right_signed(ntp.time_freq, PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT));
	request->maxerror = ntp.time_maxerror;
	request->esterror = ntp.time_esterror;
	request->status = ntp.time_status;
	request->constant = ntp.time_constant;
	request->precision = 1;
	request->tolerance = MAXFREQ_PPM_REPORT;
	request->tick = ntp.tick_usec;
	request->tai = *tai;
	request->ppsfreq = request->jitter = request->shift = request->stabil = 0;
	request->jitcnt = request->calcnt = request->errcnt = request->stbcnt = 0;
	request->time.tv_sec = static_cast<s32>(now->tv_sec);
	request->time.tv_usec = static_cast<s32>(now->tv_nsec);
	if (!(ntp.time_status & NTP_STA_NANO))
		request->time.tv_usec /= static_cast<s32>(NSEC_PER_USEC);
	return result;
}

// ---- The real-time clock ----------------------------------------------------------------

// The board has no writable real-time clock.
int ntp_rtc_update(s64) { return 0; }

namespace {

void sync_rtc_handler(work_struct *work);
delayed_work sync_rtc_work = {};
bool sync_rtc_ready;

void sync_rtc_handler(work_struct *)
{
	if (ntp.time_status & NTP_STA_UNSYNC)
		return;
	timespec64 now;
	getnstimeofday64(&now);
	int fail = 1;
	s64 half = NSEC_PER_SEC / 2;
	s64 distance = now.tv_nsec - half;
	if (distance < 0)
		distance = -distance;
	if (distance <= 5 * static_cast<s64>(ntp.tick_nsec)) {
		s64 secs = now.tv_sec;
		if (rtc_keeps_local_time)
			secs -= static_cast<s64>(sys_tz.tz_minuteswest) * 60;
		fail = ntp_rtc_update(secs);
	}
	timespec next;
	s64 ns = 498000000 - now.tv_nsec;
	if (ns <= 0)
		ns += NSEC_PER_SEC;
	s32 secs = (!fail || fail == -ENODEV) ? 659 : 0;
	set_normalized_timespec(&next, secs, ns);
	queue_delayed_work(system_power_efficient_wq, &sync_rtc_work, timespec_to_jiffies(&next));
}

int ntp_tick_adj_setup(char *str)
{
	int value;
	if (kstrtoint(str, 0, &value) == 0)
		ntp.ntp_tick_adj = static_cast<s64>(value) << NTP_SCALE_SHIFT;
	return 1;
}
boot_setup("ntp_tick_adj=", ntp_tick_adj_setup);

}  // namespace

void ntp_kick_rtc_sync()
{
	if (!sync_rtc_ready) {
		INIT_DELAYED_WORK(&sync_rtc_work, sync_rtc_handler);
		sync_rtc_ready = true;
	}
	if (system_power_efficient_wq)
		queue_delayed_work(system_power_efficient_wq, &sync_rtc_work, 0);
}

}  // namespace quarn

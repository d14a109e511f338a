// The arithmetic of the real-time and deadline bandwidth limits: ratios
// scaled by 2^20, the real-time period's refill, the constant-bandwidth
// server's overflow test and replenishment, and deadline admission.
// Pure functions of their arguments, shared by the classes and the
// parameter code.
#pragma once

#include "div64.h"
#include "types.h"

namespace quarn {

// A runtime or limit of all ones: no limit.
constexpr u64 RUNTIME_INF = ~0ULL;
// Bandwidths are fractions scaled by 2^20.
constexpr unsigned int BW_SHIFT = 20;
constexpr u64 BW_UNIT = 1ULL << BW_SHIFT;
// The overflow test works in units of 2^10 ns (about a microsecond) so
// that its products stay within 64 bits.
constexpr unsigned int DL_SCALE = 10;

// runtime / period scaled by 2^20; all of it for an unlimited runtime,
// nothing for a period of 0.
inline u64 sched_bw_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return BW_UNIT;
	if (period == 0)
		return 0;
	return div64_u64(runtime << BW_SHIFT, period);
}

// Deadlines (and other clock values) compare by their signed difference.
constexpr bool dl_time_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }

// The real-time run time left after the period timer saw `periods`
// periods go by, each refilling `runtime` (which may be unlimited; the
// product must not wrap).
constexpr u64 rt_period_refill(u64 rt_time, u64 periods, u64 runtime)
{
	if (runtime != 0 && periods > rt_time / runtime)
		return 0;
	return rt_time - periods * runtime;
}

// Whether a waking instance's remaining budget, spread over the time left
// to its deadline, would use more than the reserved bandwidth:
// remaining / (deadline - now) > runtime / period.
constexpr bool dl_entity_overflow(u64 deadline, u64 now, s64 remaining, u64 pi_runtime, u64 pi_period)
{
	u64 left = (pi_period >> DL_SCALE) * static_cast<u64>(remaining >> DL_SCALE);
	u64 right = ((deadline - now) >> DL_SCALE) * (pi_runtime >> DL_SCALE);
	return dl_time_before(right, left);
}

// One instance of a reservation: its absolute deadline and budget.
struct dl_instance {
	u64 deadline;
	s64 remaining;
};

// Renewing a throttled or exhausted instance: whole periods are added
// until the budget is positive again. True when the deadline still lies
// behind now afterwards (the instance lagged too far and is restarted
// from now).
constexpr bool dl_replenish_instance(dl_instance *inst, u64 now, u64 pi_runtime, u64 pi_deadline, u64 pi_period)
{
	while (inst->remaining <= 0) {
		inst->deadline += pi_period;
		inst->remaining += static_cast<s64>(pi_runtime);
	}
	if (!dl_time_before(inst->deadline, now))
		return false;
	inst->deadline = now + pi_deadline;
	inst->remaining = static_cast<s64>(pi_runtime);
	return true;
}

// The admitted bandwidth of the deadline tasks and its limit.
struct dl_admission {
	u64 limit;	// RUNTIME_INF: no limit
	u64 total;
};

// A task whose reservation goes from old_bw to new_bw, entering, staying
// in or leaving the deadline policy: true (and the total updated) when
// admitted. An unchanged bandwidth is always admitted.
constexpr bool dl_admit(dl_admission *adm, bool was_deadline, bool is_deadline, u64 old_bw, u64 new_bw)
{
	if (new_bw == old_bw)
		return true;
	if (is_deadline && !was_deadline) {
		if (adm->limit != RUNTIME_INF && adm->total + new_bw > adm->limit)
			return false;
		adm->total += new_bw;
		return true;
	}
	if (is_deadline && was_deadline) {
		if (adm->limit != RUNTIME_INF && adm->total - old_bw + new_bw > adm->limit)
			return false;
		adm->total = adm->total - old_bw + new_bw;
		return true;
	}
	if (was_deadline) {
		adm->total -= old_bw;
		return true;
	}
	return false;
}

}  // namespace quarn

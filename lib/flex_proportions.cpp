// Flexible proportions. A local counter is aged lazily: it catches up
// with the periods it missed the next time it is read or counted.
#include "flex_proportions.h"

#include "irqflags.h"

namespace quarn {

namespace {

void order() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

unsigned int read_seq_begin(const fprop_global_state *state)
{
	unsigned int seq = __atomic_load_n(&state->sequence, __ATOMIC_RELAXED);
	order();
	return seq & ~1u;
}

bool read_seq_retry(const fprop_global_state *state, unsigned int seq)
{
	order();
	return __atomic_load_n(&state->sequence, __ATOMIC_RELAXED) != seq;
}

}  // namespace

int fprop_global_setup(fprop_global_state *state)
{
	state->events = 1;
	state->period = 0;
	state->sequence = 0;
	return 0;
}

bool fprop_start_new_period(fprop_global_state *state, int periods)
{
	unsigned long flags;
	local_irq_save(flags);
	s64 events = state->events;
	if (events <= 1) {
		local_irq_restore(flags);
		return false;
	}
	state->sequence++;
	order();
	// Subtracting the aged-off part keeps events counted meanwhile.
	if (periods < 64)
		events -= events >> periods;
	state->events -= events;
	state->period += static_cast<unsigned int>(periods);
	order();
	state->sequence++;
	local_irq_restore(flags);
	return true;
}

void fprop_local_catch_up(fprop_global_state *global, fprop_local_state *local)
{
	unsigned int period = global->period;
	if (local->period == period)
		return;

	unsigned long flags;
	local_irq_save(flags);
	if (local->period < period) {
		unsigned int missed = period - local->period;
		if (missed < 32) {
			s64 val = local->events;
			local->events += -val + (val >> missed);
		} else {
			local->events = 0;
		}
		local->period = period;
	}
	local_irq_restore(flags);
}

void fprop_local_fraction(fprop_global_state *global, fprop_local_state *local, unsigned long *numerator,
			  unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seq_begin(global);
		fprop_local_catch_up(global, local);
		num = local->events;
		den = global->events;
	} while (read_seq_retry(global, seq));

	// The fraction never exceeds 1 and its denominator is never 0.
	if (den <= num)
		den = num ? num : 1;
	*numerator = static_cast<unsigned long>(num);
	*denominator = static_cast<unsigned long>(den);
}

void fprop_local_inc_capped(fprop_global_state *global, fprop_local_state *local, int max_share)
{
	if (max_share < static_cast<int>(FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		fprop_local_fraction(global, local, &numerator, &denominator);
		if (numerator > ((static_cast<u64>(denominator) * static_cast<u64>(max_share)) >> FPROP_FRAC_SHIFT))
			return;
	} else {
		fprop_local_catch_up(global, local);
	}
	unsigned long flags;
	local_irq_save(flags);
	local->events++;
	global->events++;
	local_irq_restore(flags);
}

}  // namespace quarn

// Rate limiting of events, chiefly kernel messages.
#include "ratelimit.h"

#include "irqflags.h"
#include "printk.h"

namespace quarn {

// Lets at most burst events through per window, returning 1 to go ahead and 0 to drop, and logs
// the number dropped at the first call after the window expires.
int ___ratelimit(ratelimit_window *state, const char *func)
{
	if (!state->interval)
		return 1;

	unsigned long flags;
	int ret;
	local_irq_save(flags);
	if (!state->begin)
		state->begin = jiffies;
	if (time_before(state->begin + static_cast<unsigned long>(state->interval), jiffies)) {
		if (state->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, state->missed);
		// Zero marks the window as not started; the next call stamps it.
		state->begin = 0;
		state->printed = 0;
		state->missed = 0;
	}
	if (state->burst && state->burst > state->printed) {
		state->printed++;
		ret = 1;
	} else {
		state->missed++;
		ret = 0;
	}
	local_irq_restore(flags);
	return ret;
}

}  // namespace quarn

// Auto-probing: which line does a device raise? Every free line that may
// be probed is started; lines that fire at once are spurious; the driver
// then makes its device interrupt and asks which armed line saw an event.
// probe_lock is held from probe_irq_on to probe_irq_mask or probe_irq_off.
#include "async.h"
#include "internals.h"
#include "mutex.h"
#include "timer.h"

namespace quarn {

namespace {

DEFINE_MUTEX(probe_lock);

bool probe_candidate(irq_descriptor *desc) { return !desc->action && !(desc->settings & IRQ_NOPROBE); }

}  // namespace

unsigned long probe_irq_on()
{
	async_synchronize_full();
	mutex_lock(&probe_lock);

	// Let a line that needs a probe trigger type settle first.
	for (int line = NR_IRQS - 1; line >= 0; line--) {
		irq_descriptor *desc = &irq_desc_table[line];
		unsigned long flags;
		local_irq_save(flags);
		if (probe_candidate(desc)) {
			irq_chip *chip = desc_chip(desc);
			if (chip->set_type)
				chip->set_type(&desc->irq_data, TRIGGER_PROBE);
			irq_line_startup(desc, false);
		}
		local_irq_restore(flags);
	}
	msleep(20);

	// Arm them: any event clears IRQS_WAITING.
	for (int line = NR_IRQS - 1; line >= 0; line--) {
		irq_descriptor *desc = &irq_desc_table[line];
		unsigned long flags;
		local_irq_save(flags);
		if (probe_candidate(desc)) {
			desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
			if (irq_line_startup(desc, false))
				desc->istate |= IRQS_PENDING;
		}
		local_irq_restore(flags);
	}
	msleep(100);

	// Lines that fired already are spurious.
	unsigned long mask = 0;
	for (unsigned int line = 0; line < NR_IRQS; line++) {
		irq_descriptor *desc = &irq_desc_table[line];
		unsigned long flags;
		local_irq_save(flags);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				desc->istate &= ~IRQS_AUTODETECT;
				irq_line_shutdown(desc);
			} else if (line < 32) {
				mask |= 1UL << line;
			}
		}
		local_irq_restore(flags);
	}
	return mask;
}

namespace {

// Shuts every armed line down again, handing each one that saw an event
// to fired (lowest first), and ends the probe.
template <typename Fired>
void probe_finish(Fired fired)
{
	for (unsigned int line = 0; line < NR_IRQS; line++) {
		irq_descriptor *desc = &irq_desc_table[line];
		unsigned long flags;
		local_irq_save(flags);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING))
				fired(line);
			desc->istate &= ~IRQS_AUTODETECT;
			irq_line_shutdown(desc);
		}
		local_irq_restore(flags);
	}
	mutex_unlock(&probe_lock);
}

}  // namespace

unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;
	probe_finish([&](unsigned int line) {
		if (line < 16)
			mask |= 1u << line;
	});
	return mask & static_cast<unsigned int>(val);
}

int probe_irq_off(unsigned long)
{
	int found = 0, fired = 0;
	probe_finish([&](unsigned int line) {
		if (!fired++)
			found = static_cast<int>(line);
	});
	return fired > 1 ? -found : found;
}

}  // namespace quarn

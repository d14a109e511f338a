// Running a line's actions: the primary handlers in hard-interrupt
// context, and the wake-up of the threads that finish their work.
#include "bitops.h"
#include "internals.h"
#include "printk.h"
#include "random.h"
#include "sched.h"
#include "task.h"

namespace quarn {

int no_action(unsigned int, void *) { return IRQ_IGNORED; }

void irq_action_thread_wake(irq_descriptor *desc, irq_action *action)
{
	// A thread on its way out will not run again; the event counts as
	// handled all the same.
	if (action->thread->flags & PF_EXITING)
		return;
	if (test_and_set_bit(IRQT_RUN, &action->thread_flags))
		return;
	desc->threads_oneshot |= action->thread_mask;
	desc->threads_active++;
	wake_up_process(action->thread);
}

int handle_line_actions(irq_descriptor *desc, irq_action *first)
{
	unsigned int line = desc->irq_data.line;
	int combined = IRQ_IGNORED;
	u32 flags = 0;

	for (irq_action *action = first; action; action = action->next) {
		int result = action->handler(line, action->cookie);
		// A handler that enabled interrupts gets them taken away again.
		if (!irqs_disabled())
			local_irq_disable();

		switch (result) {
		case IRQ_WAKE_THREAD:
			if (!action->thread_fn) {
				if (!test_and_set_bit(IRQT_WARNED, &action->thread_flags))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
						static_cast<int>(line), action->name);
				break;
			}
			irq_action_thread_wake(desc, action);
			flags |= action->flags;
			break;
		case IRQ_CLAIMED:
			flags |= action->flags;
			break;
		default:
			break;
		}
		combined |= result;
	}

	random_mix_interrupt_event(line, flags);
	if (!noirqdebug)
		spurious_note_event(line, desc, combined);
	return combined;
}

int handle_line_event(irq_descriptor *desc)
{
	desc->istate &= ~IRQS_PENDING;
	line_state_set(desc, LINE_IN_PROGRESS);
	int result = handle_line_actions(desc, desc->action);
	line_state_clear(desc, LINE_IN_PROGRESS);
	return result;
}

}  // namespace quarn

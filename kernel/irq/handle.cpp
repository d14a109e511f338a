// Running a line's actions: the primary handlers in hard-interrupt
// context, and the wake-up of the threads that finish their work.
#include "bitops.h"
#include "compiler.h"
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

namespace {

// An action whose result has the thread's bit: the flags it adds to the
// event, none unless the result asks for the thread alone (the other
// results with the bit are only combined) and the action has a thread
// function. Apart from the action loop, which then keeps fewer registers
// for the usual claimed event and no constant to compare results with.
[[gnu::noinline]] u32 action_thread_requested(irq_descriptor *desc, irq_action *action, int result)
{
	if (result != IRQ_WAKE_THREAD)
		return 0;
	if (!action->thread_fn) {
		if (!test_and_set_bit(IRQT_WARNED, &action->thread_flags))
			pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
				static_cast<int>(desc->irq_data.line), action->name);
		return 0;
	}
	irq_action_thread_wake(desc, action);
	return action->flags;
}

}  // namespace

// In place in its callers, the flow handlers through handle_line_event.
[[gnu::always_inline]] int handle_line_actions(irq_descriptor *desc, irq_action *first)
{
	int combined = IRQ_IGNORED;
	u32 flags = 0;

	// Mostly one action: the hint lets the loop's exit fall through to
	// what follows it.
	for (irq_action *action = first; unlikely(action != nullptr); action = action->next) {
		int result = action->handler(desc->irq_data.line, action->cookie);
		// Combined here (opaque, else it sinks below the thread
		// wake-up's call, which then keeps the result in a saved
		// register for it).
		combined |= result;
		__asm__("" : "+r"(combined));
		// A handler that enabled interrupts gets them taken away again.
		if (unlikely(!irqs_disabled()))
			local_irq_disable();

		if (unlikely(result & IRQ_WAKE_THREAD))
			flags |= action_thread_requested(desc, action, result);
		else if (likely(result == IRQ_CLAIMED))
			flags |= action->flags;
	}

	unsigned int line = desc->irq_data.line;
	random_mix_interrupt_event(line, flags);
	spurious_note_event(line, desc, combined);
	return combined;
}

// In place in the flow handlers (linked as a whole, the kernel has it
// there): one frame per interrupt instead of two.
[[gnu::always_inline]] int handle_line_event(irq_descriptor *desc)
{
	desc->istate &= ~IRQS_PENDING;
	line_state_set(desc, LINE_IN_PROGRESS);
	int result = handle_line_actions(desc, desc->action);
	line_state_clear(desc, LINE_IN_PROGRESS);
	return result;
}

}  // namespace quarn

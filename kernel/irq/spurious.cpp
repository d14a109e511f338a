// Stuck and misrouted interrupts: a line whose handlers leave almost every
// event unclaimed is disabled and polled; with "irqfixup" or "irqpoll"
// unclaimed events make the core poll the other shared lines.
#include "compiler.h"
#include "diagnostics.h"
#include "init.h"
#include "internals.h"
#include "jiffies.h"
#include "moduleparam.h"
#include "printk.h"
#include "timer.h"

namespace quarn {

bool noirqdebug;
int irqfixup;

#define MODULE_PARAM_PREFIX "spurious."
module_param(irqfixup, int, 0644);
module_param(noirqdebug, bool, 0644);

namespace {

constexpr u32 SPURIOUS_VERDICT_EVENTS = 100000;
constexpr u32 SPURIOUS_STUCK_UNHANDLED = 99900;
constexpr u32 SPURIOUS_QUIET_TICKS = HZ / 10;  // 25 ticks, 100 ms
constexpr s32 DEFERRED_CHECK = static_cast<s32>(0x80000000u);

int line_poll_active;
int bad_irq_report_budget = 100;
wheel_timer spurious_poll_timer;

bool line_poll_enter()
{
	unsigned long flags;
	local_irq_save(flags);
	bool first = ++line_poll_active == 1;
	local_irq_restore(flags);
	return first;
}

void line_poll_leave()
{
	unsigned long flags;
	local_irq_save(flags);
	line_poll_active--;
	local_irq_restore(flags);
}

void bad_irq_report(unsigned int line, irq_descriptor *desc, int result)
{
	if (result & ~(IRQ_CLAIMED | IRQ_WAKE_THREAD))
		pr_err("irq event %d: bogus return value %x\n", static_cast<int>(line), result);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n",
		       static_cast<int>(line));
	dump_stack();
	pr_err("handlers:\n");
	unsigned long flags;
	local_irq_save(flags);
	for (irq_action *action = desc->action; action; action = action->next) {
		void *handler = reinterpret_cast<void *>(action->handler);
		pr_err("[<%p>] %pf", handler, handler);
		if (action->thread_fn) {
			void *thread_fn = reinterpret_cast<void *>(action->thread_fn);
			pr_cont(" threaded [<%p>] %pf", thread_fn, thread_fn);
		}
		pr_cont("\n");
	}
	local_irq_restore(flags);
}

// True if some handler of the line claimed an event.
bool poll_one_line(irq_descriptor *desc, bool force)
{
	if (desc->settings & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
		return false;
	if (line_state_has(desc, LINE_DISABLED) && !force)
		return false;
	irq_action *action = desc->action;
	if (!action || !(action->flags & IRQA_SHARED) || (action->flags & IRQA_TIMER))
		return false;
	if (line_state_has(desc, LINE_IN_PROGRESS)) {
		desc->istate |= IRQS_PENDING;
		return false;
	}
	bool claimed = false;
	desc->istate |= IRQS_POLLING;
	do {
		if (handle_line_event(desc) == IRQ_CLAIMED)
			claimed = true;
	} while ((desc->istate & IRQS_PENDING) && desc->action);
	desc->istate &= ~IRQS_POLLING;
	return claimed;
}

bool poll_other_lines(unsigned int line)
{
	bool found = false;
	if (line_poll_enter()) {
		for (unsigned int i = 1; i < NR_IRQS; i++) {
			if (i == line)
				continue;
			if (poll_one_line(&irq_desc_table[i], false))
				found = true;
		}
	}
	line_poll_leave();
	return found;
}

void poll_spurious_lines(unsigned long)
{
	if (line_poll_enter()) {
		for (unsigned int i = 1; i < NR_IRQS; i++) {
			irq_descriptor *desc = &irq_desc_table[i];
			if (!(desc->istate & IRQS_SPURIOUS_OFF))
				continue;
			unsigned long flags;
			local_irq_save(flags);
			poll_one_line(desc, true);
			local_irq_restore(flags);
		}
	}
	line_poll_leave();
	mod_timer(&spurious_poll_timer, jiffies + SPURIOUS_QUIET_TICKS);
}

__boot_text int noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
boot_setup("noirqdebug", noirqdebug_setup);

__boot_text int irqfixup_setup(char *)
{
	irqfixup = 1;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}
boot_setup("irqfixup", irqfixup_setup);

__boot_text int irqpoll_setup(char *)
{
	irqfixup = 2;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}
boot_setup("irqpoll", irqpoll_setup);

}  // namespace

void spurious_poll_timer_arm()
{
	if (!spurious_poll_timer.function)
		setup_timer(&spurious_poll_timer, poll_spurious_lines, 0);
	mod_timer(&spurious_poll_timer, jiffies + SPURIOUS_QUIET_TICKS);
}

namespace {

[[gnu::noinline]] void spurious_note_other_event(unsigned int line, irq_descriptor *desc, int result)
{
	if ((desc->istate & IRQS_POLLING) || (desc->settings & IRQ_POLLED))
		return;

	if (result & ~(IRQ_CLAIMED | IRQ_WAKE_THREAD)) {
		if (bad_irq_report_budget > 0) {
			bad_irq_report_budget--;
			bad_irq_report(line, desc, result);
		}
		return;
	}

	if (result & IRQ_WAKE_THREAD) {
		if (result == IRQ_WAKE_THREAD) {
			// Only the thread can tell whether the event was ours: judge
			// it one event late, by whether the threads handled anything
			// since the last look.
			if (!(desc->threads_handled_last & DEFERRED_CHECK)) {
				desc->threads_handled_last |= DEFERRED_CHECK;
				return;
			}
			s32 handled = desc->threads_handled | DEFERRED_CHECK;
			if (handled != desc->threads_handled_last) {
				result = IRQ_CLAIMED;
				desc->threads_handled_last = handled;
			} else {
				result = IRQ_IGNORED;
			}
		} else {
			desc->threads_handled_last &= ~DEFERRED_CHECK;
		}
	}

	if (result == IRQ_IGNORED) {
		if (time_after(jiffies, desc->last_unhandled + SPURIOUS_QUIET_TICKS))
			desc->unhandled = 1;
		else
			desc->unhandled++;
		desc->last_unhandled = static_cast<u32>(jiffies);
	}

	if (irqfixup && (result == IRQ_IGNORED ||
			 (irqfixup >= 2 && (line == 0 || (desc->action && (desc->action->flags & IRQA_IRQPOLL)))))) {
		if (poll_other_lines(line) && result == IRQ_IGNORED)
			desc->unhandled--;
	}

	if (++desc->count < SPURIOUS_VERDICT_EVENTS)
		return;
	desc->count = 0;
	if (desc->unhandled > SPURIOUS_STUCK_UNHANDLED) {
		bad_irq_report(line, desc, result);
		pr_emerg("Disabling IRQ #%d\n", static_cast<int>(line));
		desc->istate |= IRQS_SPURIOUS_OFF;
		desc->depth++;
		irq_line_disable(desc);
		spurious_poll_timer_arm();
	}
	desc->unhandled = 0;
}

}  // namespace

// Interrupts off (flow handler). With "noirqdebug" nothing is noted. An
// event that a primary handler claimed, on a line not being polled, with
// no fixup asked for and no verdict due, only counts: that much is decided
// here, with one test for the first five (the rest, the polled lines'
// return among it, apart).
void spurious_note_event(unsigned int line, irq_descriptor *desc, int result)
{
	u32 unusual = (desc->istate & IRQS_POLLING) | (desc->settings & IRQ_POLLED) |
		      static_cast<u32>(result ^ IRQ_CLAIMED) | static_cast<u32>(irqfixup) | noirqdebug;
	if (likely(!unusual && desc->count < SPURIOUS_VERDICT_EVENTS - 1)) {
		desc->count++;
		return;
	}
	if (!noirqdebug)
		spurious_note_other_event(line, desc, result);
}

}  // namespace quarn

// The chips of the core, the line primitives through which the core drives
// a chip, the flow handlers, and line configuration.
#include "errno.h"
#include "internals.h"
#include "printk.h"

namespace quarn {

namespace {

unsigned int chip_startup_nothing(irq_data *) { return 0; }
void chip_nothing(irq_data *) {}

void none_chip_ack(irq_data *data)
{
	irq_print_desc_dump(data->line, irq_to_desc(data->line));
	mips_report_unexpected_irq(data->line);
}

}  // namespace

irq_chip none_irq_chip = {
	.name = "none",
	.startup = chip_startup_nothing,
	.shutdown = chip_nothing,
	.enable = chip_nothing,
	.disable = chip_nothing,
	.ack = none_chip_ack,
};

irq_chip dummy_irq_chip = {
	.name = "dummy",
	.startup = chip_startup_nothing,
	.shutdown = chip_nothing,
	.enable = chip_nothing,
	.disable = chip_nothing,
	.ack = chip_nothing,
	.mask = chip_nothing,
	.unmask = chip_nothing,
	.flags = CHIP_SKIP_SET_WAKE,
};

// ---- Line primitives (descriptor lock held) ----

void irq_line_mask(irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	if (chip->mask) {
		chip->mask(&desc->irq_data);
		line_state_set(desc, LINE_MASKED);
	}
}

void irq_line_unmask(irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	if (chip->unmask) {
		chip->unmask(&desc->irq_data);
		line_state_clear(desc, LINE_MASKED);
	}
}

void irq_line_unmask_threaded(irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	if ((chip->flags & CHIP_EOI_THREADED) && chip->eoi)
		chip->eoi(&desc->irq_data);
	irq_line_unmask(desc);
}

// The chip's part of irq_line_mask_ack: LINE_MASKED is the caller's.
static inline void chip_mask_ack(irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	if (chip->mask_ack) {
		chip->mask_ack(&desc->irq_data);
	} else {
		if (chip->mask)
			chip->mask(&desc->irq_data);
		if (chip->ack)
			chip->ack(&desc->irq_data);
	}
}

void irq_line_mask_ack(irq_descriptor *desc)
{
	chip_mask_ack(desc);
	line_state_set(desc, LINE_MASKED);
}

void irq_line_enable(irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	line_state_clear(desc, LINE_DISABLED);
	if (chip->enable)
		chip->enable(&desc->irq_data);
	else if (chip->unmask)
		chip->unmask(&desc->irq_data);
	line_state_clear(desc, LINE_MASKED);
}

// Without a disable operation the line stays unmasked until its next
// event, which the flow handler then masks (lazy disabling).
void irq_line_disable(irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	line_state_set(desc, LINE_DISABLED);
	if (chip->disable) {
		chip->disable(&desc->irq_data);
		line_state_set(desc, LINE_MASKED);
	}
}

unsigned int irq_line_startup(irq_descriptor *desc, bool resend)
{
	irq_chip *chip = desc_chip(desc);
	unsigned int ret = 0;
	line_state_clear(desc, LINE_DISABLED);
	desc->depth = 0;
	if (chip->startup) {
		ret = chip->startup(&desc->irq_data);
		line_state_clear(desc, LINE_MASKED);
	} else {
		irq_line_enable(desc);
	}
	if (resend)
		irq_line_resend_check(desc);
	return ret;
}

void irq_line_shutdown(irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	line_state_set(desc, LINE_DISABLED);
	desc->depth = 1;
	if (chip->shutdown)
		chip->shutdown(&desc->irq_data);
	else if (chip->disable)
		chip->disable(&desc->irq_data);
	else if (chip->mask)
		chip->mask(&desc->irq_data);
	line_state_set(desc, LINE_MASKED);
}

// A level repeats by itself; a lost edge is replayed only by a chip that
// can re-raise it: there is no software re-send.
void irq_line_resend_check(irq_descriptor *desc)
{
	if (desc->settings & IRQ_LEVEL) {
		desc->istate &= ~IRQS_PENDING;
		return;
	}
	if (desc->istate & IRQS_REPLAY)
		return;
	if (desc->istate & IRQS_PENDING) {
		desc->istate &= ~IRQS_PENDING;
		desc->istate |= IRQS_REPLAY;
		irq_chip *chip = desc_chip(desc);
		if (chip->retrigger)
			chip->retrigger(&desc->irq_data);
	}
}

// One CPU: nothing else can be running the line's actions concurrently.
bool irq_line_may_run(irq_descriptor *desc)
{
	return !line_state_has(desc, LINE_IN_PROGRESS | LINE_WAKEUP_ARMED);
}

// ---- Flow handlers (interrupts off) ----

// The event is seen (auto-probing learns it fired) and counted; false
// when it cannot be handled now and is left pending instead.
// The count comes after the descriptor's own words are read: its counter
// is reached through a pointer, after which they would be read again.
static bool irq_line_accept_event(irq_descriptor *desc)
{
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || line_state_has(desc, LINE_DISABLED)) {
		desc->istate |= IRQS_PENDING;
		irq_count_event(desc);
		return false;
	}
	irq_count_event(desc);
	return true;
}

// A level event that finds its line busy (left as it is) or with no
// handler to run: counted and left pending, still masked. Apart from the
// flow handler, whose usual event then has one test for all of it.
[[gnu::noinline]] static void level_irq_not_run(irq_descriptor *desc, u32 state)
{
	line_state(desc) = state;
	if (irq_line_may_run(desc))
		irq_line_accept_event(desc);
}

// irq_line_unmask for the level flow, which holds the state word it has
// just written, with the masked bit set: the chip leaves that word to the
// core, so the bit is cleared in the value at hand (flipped, as it is set)
// instead of in the word read again.
static inline void level_irq_unmask(irq_descriptor *desc, u32 state)
{
	irq_chip *chip = desc_chip(desc);
	if (chip->unmask) {
		chip->unmask(&desc->irq_data);
		line_state(desc) = state ^ LINE_MASKED;
	}
}

// The line's two flag words are each read once before the actions and
// written once: the mask's LINE_MASKED with the actions' LINE_IN_PROGRESS,
// the clearing of IRQS_REPLAY and IRQS_WAITING with that of IRQS_PENDING
// (interrupts are off: nothing sees the words in between). The count comes
// last, as its counters are reached through a pointer. In place in
// generic_handle_irq as well, for the lines that have this flow.
[[gnu::always_inline]] void handle_level_irq(unsigned int, irq_descriptor *desc)
{
	chip_mask_ack(desc);
	u32 state = line_state(desc) | LINE_MASKED;
	irq_action *action = desc->action;
	if (unlikely((state & (LINE_IN_PROGRESS | LINE_WAKEUP_ARMED | LINE_DISABLED)) || !action)) {
		level_irq_not_run(desc, state);
		return;
	}
	line_state(desc) = state | LINE_IN_PROGRESS;
	// Written only when one of them is set: mostly none is.
	constexpr u32 cleared = IRQS_REPLAY | IRQS_WAITING | IRQS_PENDING;
	if (unlikely(desc->istate & cleared))
		desc->istate &= ~cleared;
	irq_count_event(desc);
	handle_line_actions(desc, action);
	// A one-shot line whose thread was woken stays masked until the
	// thread has finished.
	state = line_state(desc) & ~LINE_IN_PROGRESS;
	line_state(desc) = state;
	if ((state & (LINE_DISABLED | LINE_MASKED)) == LINE_MASKED && !desc->threads_oneshot)
		level_irq_unmask(desc, state);
}

void handle_edge_irq(unsigned int, irq_descriptor *desc)
{
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_line_may_run(desc) || line_state_has(desc, LINE_DISABLED) || !desc->action) {
		desc->istate |= IRQS_PENDING;
		irq_line_mask_ack(desc);
		return;
	}
	irq_count_event(desc);
	desc_chip(desc)->ack(&desc->irq_data);
	do {
		if (!desc->action) {
			irq_line_mask(desc);
			return;
		}
		// An edge that came while the handlers ran was masked and marked
		// pending; unmask before replaying it.
		if ((desc->istate & IRQS_PENDING) && !line_state_has(desc, LINE_DISABLED) &&
		    line_state_has(desc, LINE_MASKED))
			irq_line_unmask(desc);
		handle_line_event(desc);
	} while ((desc->istate & IRQS_PENDING) && !line_state_has(desc, LINE_DISABLED));
}

void handle_fasteoi_irq(unsigned int, irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	if (irq_line_may_run(desc)) {
		if (irq_line_accept_event(desc)) {
			if (desc->istate & IRQS_THREAD_ONESHOT)
				irq_line_mask(desc);
			handle_line_event(desc);
			if (!(desc->istate & IRQS_THREAD_ONESHOT)) {
				chip->eoi(&desc->irq_data);
			} else if (!line_state_has(desc, LINE_DISABLED) &&
				   line_state_has(desc, LINE_MASKED) && !desc->threads_oneshot) {
				chip->eoi(&desc->irq_data);
				irq_line_unmask(desc);
			} else if (!(chip->flags & CHIP_EOI_THREADED)) {
				chip->eoi(&desc->irq_data);
			}
			return;
		}
		irq_line_mask(desc);
	}
	if (!(chip->flags & CHIP_EOI_IF_HANDLED))
		chip->eoi(&desc->irq_data);
}

void handle_simple_irq(unsigned int, irq_descriptor *desc)
{
	if (irq_line_may_run(desc) && irq_line_accept_event(desc))
		handle_line_event(desc);
}

void handle_cpu_local_irq(unsigned int, irq_descriptor *desc)
{
	irq_chip *chip = desc_chip(desc);
	irq_count_event(desc);
	if (chip->ack)
		chip->ack(&desc->irq_data);
	if (desc->action)
		handle_line_actions(desc, desc->action);
	if (chip->eoi)
		chip->eoi(&desc->irq_data);
}

// Called from another line's handler thread, in process context.
void handle_nested_irq(unsigned int line)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc)
		return;
	local_irq_disable();
	if (irq_line_accept_event(desc)) {
		irq_action *action = desc->action;
		line_state_set(desc, LINE_IN_PROGRESS);
		local_irq_enable();
		int result = action->thread_fn(line, action->cookie);
		spurious_note_event(line, desc, result);
		local_irq_disable();
		line_state_clear(desc, LINE_IN_PROGRESS);
	}
	local_irq_enable();
}

void irq_print_desc_dump(unsigned int line, irq_descriptor *desc)
{
	printk(KERN_DEFAULT "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n",
	       static_cast<int>(line), static_cast<void *>(desc), static_cast<int>(desc->depth),
	       static_cast<int>(desc->count), static_cast<int>(desc->unhandled));
	printk(KERN_DEFAULT "->handle_irq():  %p, ", reinterpret_cast<void *>(desc->handle_irq));
	printk(KERN_DEFAULT "->irq_data.chip(): %p, ", static_cast<void *>(desc->irq_data.chip));
	printk(KERN_DEFAULT "->action(): %p\n", static_cast<void *>(desc->action));
	if (desc->action)
		printk(KERN_DEFAULT "->action->handler(): %p, ",
		       reinterpret_cast<void *>(desc->action->handler));

	struct named_bit {
		const u32 *word;
		u32 bit;
		const char *name;
	};
	const named_bit bits[] = {
		{&desc->settings, IRQ_LEVEL, "IRQ_LEVEL"},
		{&desc->settings, IRQ_PER_CPU, "IRQ_PER_CPU"},
		{&desc->settings, IRQ_NOPROBE, "IRQ_NOPROBE"},
		{&desc->settings, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
		{&desc->settings, IRQ_NOTHREAD, "IRQ_NOTHREAD"},
		{&desc->settings, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
		{&desc->istate, IRQS_AUTODETECT, "IRQS_AUTODETECT"},
		{&desc->istate, IRQS_REPLAY, "IRQS_REPLAY"},
		{&desc->istate, IRQS_WAITING, "IRQS_WAITING"},
		{&desc->istate, IRQS_PENDING, "IRQS_PENDING"},
	};
	for (const named_bit &b : bits)
		if (*b.word & b.bit)
			printk(KERN_DEFAULT "%14s set\n", b.name);
}

void handle_unassigned_irq(unsigned int line, irq_descriptor *desc)
{
	irq_print_desc_dump(line, desc);
	irq_count_event(desc);
	mips_report_unexpected_irq(line);
}

// ---- Line configuration ----

int irq_set_chip(unsigned int line, irq_chip *chip)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	local_irq_save(flags);
	desc->irq_data.chip = chip ? chip : &none_irq_chip;
	local_irq_restore(flags);
	irq_mark_line_allocated(line);
	return 0;
}

void __irq_set_handler(unsigned int line, irq_flow_handler_t handler, bool chained, const char *name)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, true, 0);
	if (!desc)
		return;
	if (!handler) {
		handler = handle_unassigned_irq;
	} else if (desc_chip(desc) == &none_irq_chip) {
		// A real flow needs a real chip: refuse, change nothing.
		irq_line_unlock(desc, flags, true);
		return;
	}
	if (handler == handle_unassigned_irq) {
		if (desc_chip(desc) != &none_irq_chip)
			irq_line_mask_ack(desc);
		line_state_set(desc, LINE_DISABLED);
		desc->depth = 1;
	}
	desc->handle_irq = handler;
	desc->name = name;
	if (chained && handler != handle_unassigned_irq) {
		desc->settings |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		irq_line_startup(desc, true);
	}
	irq_line_unlock(desc, flags, true);
}

void irq_set_chip_and_handler_name(unsigned int line, irq_chip *chip, irq_flow_handler_t handler,
				   const char *name)
{
	irq_set_chip(line, chip);
	__irq_set_handler(line, handler, false, name);
}

int irq_set_handler_data(unsigned int line, void *data)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.handler_data = data;
	irq_line_unlock(desc, flags, false);
	return 0;
}

int irq_set_chip_data(unsigned int line, void *data)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_data = data;
	irq_line_unlock(desc, flags, false);
	return 0;
}

void irq_modify_status(unsigned int line, u32 clear, u32 set)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, false, 0);
	if (!desc)
		return;
	desc->settings = (desc->settings & ~(clear & IRQ_MODIFY_MASK)) | (set & IRQ_MODIFY_MASK);

	u32 state = line_state(desc);
	state &= ~(LINE_NO_BALANCING | LINE_PER_CPU | LINE_TRIGGER_MASK | LINE_LEVEL | LINE_MOVE_IN_PROCESS);
	if (desc->settings & IRQ_NOBALANCE)
		state |= LINE_NO_BALANCING;
	if (desc->settings & IRQ_PER_CPU)
		state |= LINE_PER_CPU;
	if (desc->settings & IRQ_MOVE_IN_PROCESS)
		state |= LINE_MOVE_IN_PROCESS;
	if (desc->settings & IRQ_LEVEL)
		state |= LINE_LEVEL;
	state |= desc->settings & TRIGGER_MASK;
	line_state(desc) = state;
	irq_line_unlock(desc, flags, false);
}

}  // namespace quarn

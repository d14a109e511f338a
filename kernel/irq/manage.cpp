// Installing and removing handlers, the handler threads, nested disabling
// of lines, waiting for running handlers, trigger types and wake-up.
#include "bitops.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "internals.h"
#include "interrupt.h"
#include "kthread.h"
#include "module.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "wait.h"

namespace quarn {

// Attaches actions to interrupt lines, takes them off again and runs the threads that finish their
// work. irq_action_install creates the thread, checks the action against those sharing the line,
// links it and, for the first one, sets up the line; removal unlinks the action, waits for running
// handlers and stops the thread. An event marks IRQT_RUN and raises threads_active; the thread
// loop takes the mark, calls its function and lowers the count, which synchronize_irq waits on.
// Descriptor fields shared with the hard handlers are changed with interrupts off, and disabling
// nests through desc->depth.
bool irq_force_threads;

namespace {

int threadirqs_setup(char *)
{
	irq_force_threads = true;
	return 0;
}
early_param("threadirqs", threadirqs_setup);

// The primary handler of a request that only has a thread function.
int irq_primary_wake_thread(unsigned int, void *) { return IRQ_WAKE_THREAD; }

// Nested lines' events arrive through handle_nested_irq, never here.
int irq_primary_nested_stub(unsigned int, void *) { return IRQ_IGNORED; }

// Takes back the count that irq_action_thread_wake added for this run. Hard interrupts raise the
// same field, so they are off for the decrement; only the thread that brings it to 0 wakes the
// waiters.
void irq_threads_active_drop(irq_descriptor *desc)
{
	unsigned long flags;
	local_irq_save(flags);
	bool last = --desc->threads_active == 0;
	local_irq_restore(flags);
	if (last)
		wake_up_all(&desc->wait_for_threads);
}

}  // namespace

// ---- Handler threads ----

// Called by the thread once its function returned: the line of a one-shot
// action is unmasked when the last woken thread has finished.
static void irq_oneshot_finish(irq_descriptor *desc, irq_action *action)
{
	if (!(desc->istate & IRQS_THREAD_ONESHOT))
		return;
	irq_chip *chip = desc_chip(desc);
	for (;;) {
		if (chip->bus_lock)
			chip->bus_lock(&desc->irq_data);
		unsigned long flags;
		local_irq_save(flags);
		// One CPU: the hard handler cannot be running while this thread
		// runs with interrupts off, but keep the retry the rule asks for.
		if (line_state_has(desc, LINE_IN_PROGRESS)) {
			local_irq_restore(flags);
			if (chip->bus_sync_unlock)
				chip->bus_sync_unlock(&desc->irq_data);
			continue;
		}
		// A new event re-woke the thread: the line stays masked for the
		// next run.
		if (!test_bit(IRQT_RUN, &action->thread_flags)) {
			// Each one-shot action on the line has its own bit. With bits 0x3 set, the first
			// thread to finish leaves 0x2 and the line stays masked; the second leaves 0 and the
			// line is unmasked, unless it was disabled meanwhile.
			desc->threads_oneshot &= ~action->thread_mask;
			if (!desc->threads_oneshot && !line_state_has(desc, LINE_DISABLED) &&
			    line_state_has(desc, LINE_MASKED))
				irq_line_unmask_threaded(desc);
		}
		local_irq_restore(flags);
		if (chip->bus_sync_unlock)
			chip->bus_sync_unlock(&desc->irq_data);
		return;
	}
}

static int irq_thread_call(irq_descriptor *desc, irq_action *action)
{
	int result = action->thread_fn(action->line, action->cookie);
	irq_oneshot_finish(desc, action);
	return result;
}

// Forced threading runs the handler with bottom halves off, so the
// softirqs it raises run when it ends, as after a hard interrupt.
static int irq_thread_call_forced(irq_descriptor *desc, irq_action *action)
{
	local_bh_disable();
	int result = irq_thread_call(desc, action);
	local_bh_enable();
	return result;
}

static int irq_thread_main(void *data)
{
	irq_action *action = static_cast<irq_action *>(data);
	irq_descriptor *desc = irq_to_desc(action->line);
	bool forced = irq_force_threads && test_bit(IRQT_FORCED, &action->thread_flags);

	for (;;) {
		// The state is set before the checks: a wake-up that arrives between a check and
		// schedule() makes the task runnable again, so it is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		if (!test_and_clear_bit(IRQT_RUN, &action->thread_flags)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		int result = forced ? irq_thread_call_forced(desc, action) : irq_thread_call(desc, action);
		if (result == IRQ_CLAIMED) {
			unsigned long flags;
			local_irq_save(flags);
			desc->threads_handled++;
			local_irq_restore(flags);
		}
		// Comes after the thread function and the one-shot unmasking, so a waiter that sees
		// threads_active at 0 knows both are done.
		irq_threads_active_drop(desc);
	}
}

static int irq_thread_create(unsigned int line, irq_action *action)
{
	task_struct *task = kthread_create_on_node(irq_thread_main, action, -1, "irq/%d-%s",
						   static_cast<int>(line), action->name);
	if (IS_ERR(task))
		return static_cast<int>(PTR_ERR(task));
	// Real-time FIFO at priority 50.
	constexpr int policy_fifo = 1;
	sched_param param = {.sched_priority = 50};
	sched_set_policy_unchecked(task, policy_fifo, &param);
	// The extra reference keeps the task structure valid for kthread_stop in irq_thread_release,
	// even if the thread has already exited.
	get_task_struct(task);
	action->thread = task;
	set_bit(IRQT_AFFINITY, &action->thread_flags);
	return 0;
}

static void irq_thread_release(irq_action *action)
{
	if (!action->thread)
		return;
	task_struct *task = action->thread;
	kthread_stop(task);
	put_task_struct(task);
	action->thread = nullptr;
}

// ---- Installation ----

static void irq_force_thread(irq_action *action)
{
	if (action->flags & (IRQA_NO_THREAD | IRQA_PERCPU | IRQA_ONESHOT))
		return;
	action->flags |= IRQA_ONESHOT;
	// An action with a thread function of its own keeps its hard handler and merely becomes
	// one-shot. Otherwise the whole handler moves into the thread, and the new primary handler
	// does nothing but ask for the wake-up.
	if (!action->thread_fn) {
		set_bit(IRQT_FORCED, &action->thread_flags);
		action->thread_fn = action->handler;
		action->handler = irq_primary_wake_thread;
	}
}

int irq_line_set_trigger(irq_descriptor *desc, unsigned int line, unsigned long type)
{
	irq_chip *chip = desc_chip(desc);
	if (!chip->set_type)
		return 0;
	type &= TRIGGER_MASK;

	bool unmask = false;
	// These chips want the line masked while the type changes. It is unmasked afterwards even when
	// set_type fails, but a disabled line stays masked.
	if (chip->flags & CHIP_SET_TYPE_MASKED) {
		if (!line_state_has(desc, LINE_MASKED))
			irq_line_mask(desc);
		if (!line_state_has(desc, LINE_DISABLED))
			unmask = true;
	}

	int ret = chip->set_type(&desc->irq_data, static_cast<unsigned int>(type));
	switch (ret) {
	case 0:  // set
	case 2:  // set, and the chip copied the state itself
		line_state(desc) = (line_state(desc) & ~LINE_TRIGGER_MASK) | static_cast<u32>(type);
		[[fallthrough]];
	case 1: {  // keep the chip's own state bits
		// The trigger is kept in both the state and the settings. Deriving the settings and both
		// level bits from the state keeps them in step: going from level to edge clears IRQ_LEVEL
		// and LINE_LEVEL together.
		u32 trigger = line_state(desc) & LINE_TRIGGER_MASK;
		desc->settings = (desc->settings & ~TRIGGER_MASK) | trigger;
		line_state_clear(desc, LINE_LEVEL);
		desc->settings &= ~IRQ_LEVEL;
		if (trigger & TRIGGER_LEVEL_MASK) {
			desc->settings |= IRQ_LEVEL;
			line_state_set(desc, LINE_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", type, line,
		       reinterpret_cast<void *>(chip->set_type));
		break;
	}
	if (unmask)
		irq_line_unmask(desc);
	return ret;
}

// Nothing of the new action stays on the line when this fails.
static int irq_action_install(unsigned int line, irq_descriptor *desc, irq_action *action)
{
	irq_chip *chip = desc_chip(desc);
	if (chip == &none_irq_chip)
		return -ENOSYS;
	// Each installed action holds one reference on the owner module, dropped by irq_action_remove
	// or by the failure path below.
	if (!module_get_if_module(desc->owner))
		return -ENODEV;

	int ret = 0;
	bool nested = desc->settings & IRQ_NESTED;
	if (nested) {
		if (!action->thread_fn) {
			ret = -EINVAL;
			goto out_module;
		}
		action->handler = irq_primary_nested_stub;
	} else if (!(desc->settings & IRQ_NOTHREAD) && irq_force_threads) {
		irq_force_thread(action);
	}

	// Creating a thread can sleep, so it is done before interrupts go off. Nested lines get none,
	// since their events arrive through handle_nested_irq.
	if (action->thread_fn && !nested) {
		ret = irq_thread_create(line, action);
		if (ret)
			goto out_module;
	}

	// Cleared before the sharing check, so on such a chip the flag cannot cause a mismatch, and
	// the action takes no thread_mask bit.
	if (chip->flags & CHIP_ONESHOT_SAFE)
		action->flags &= ~IRQA_ONESHOT;

	{
		unsigned long flags;
		local_irq_save(flags);

		irq_action *old = desc->action;
		irq_action **tail = &desc->action;
		u32 masks = 0;
		bool shared = false;
		if (old) {
			// Both sides must allow sharing and agree on the trigger, one-shot and per-CPU flags.
			// Comparing with the first action is enough, as the others passed the same test to
			// join the line.
			if (!(old->flags & action->flags & IRQA_SHARED) ||
			    ((old->flags ^ action->flags) & IRQA_TRIGGER_MASK) ||
			    ((old->flags ^ action->flags) & IRQA_ONESHOT) ||
			    ((old->flags ^ action->flags) & IRQA_PERCPU)) {
				if (!(action->flags & IRQA_PROBE_SHARED))
					pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n",
					       static_cast<int>(line), action->flags, action->name,
					       old->flags, old->name);
				ret = -EBUSY;
				goto out_unlock;
			}
			for (irq_action *a = old; a; a = a->next) {
				masks |= a->thread_mask;
				tail = &a->next;
			}
			shared = true;
		}

		if (action->flags & IRQA_ONESHOT) {
			if (masks == ~0u) {
				ret = -EBUSY;
				goto out_unlock;
			}
			// Takes the lowest bit that no sharer holds: masks 0x3 gives bit 2, so 0x4, and masks
			// 0x2, left after a removal, gives 0x1 again. With all 32 bits taken ffz has no
			// answer, hence the refusal above.
			action->thread_mask = 1u << ffz(masks);
		} else if (action->handler == irq_primary_wake_thread && !(chip->flags & CHIP_ONESHOT_SAFE)) {
			// The default primary handler does not quiet the device. A level line unmasked before
			// the thread has run would interrupt again at once, so the request must be one-shot.
			pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n",
			       static_cast<int>(line));
			ret = -EINVAL;
			goto out_unlock;
		}

		if (!shared) {
			if (chip->request_resources) {
				ret = chip->request_resources(&desc->irq_data);
				if (ret) {
					pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
					       action->name, static_cast<int>(line), chip->name);
					goto out_unlock;
				}
			}
			init_waitqueue_head(&desc->wait_for_threads);
			if (action->flags & IRQA_TRIGGER_MASK) {
				ret = irq_line_set_trigger(desc, line, action->flags & IRQA_TRIGGER_MASK);
				if (ret)
					goto out_unlock;
			}
			desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_THREAD_ONESHOT |
					  IRQS_WAITING);
			line_state_clear(desc, LINE_IN_PROGRESS);
			if (action->flags & IRQA_PERCPU) {
				line_state_set(desc, LINE_PER_CPU);
				desc->settings |= IRQ_PER_CPU;
			}
			if (action->flags & IRQA_ONESHOT)
				desc->istate |= IRQS_THREAD_ONESHOT;
			// With IRQ_NOAUTOEN the line is not started and waits at depth 1, so the first
			// enable_irq takes it to 0 and turns it on.
			if (desc->settings & IRQ_NOAUTOEN)
				desc->depth = 1;
			else
				irq_line_startup(desc, true);
			if (action->flags & IRQA_NOBALANCING) {
				desc->settings |= IRQ_NOBALANCE;
				line_state_set(desc, LINE_NO_BALANCING);
			}
		} else {
			u32 requested = action->flags & IRQA_TRIGGER_MASK;
			u32 current_trigger = desc->settings & TRIGGER_MASK;
			// The sharers' flags agree, yet irq_set_irq_type may have changed the line's trigger
			// since. That is reported, not refused.
			if (requested && requested != current_trigger)
				pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n",
					static_cast<int>(line), current_trigger, requested);
		}

		// Filled in before the store through tail makes the action reachable. tail is desc->action
		// for a first action and the last sharer's next otherwise.
		action->line = line;
		action->next = nullptr;
		*tail = action;
		desc->count = 0;
		desc->unhandled = 0;
		// A stuck line gets another chance with a new sharer.
		if (shared && (desc->istate & IRQS_SPURIOUS_OFF)) {
			desc->istate &= ~IRQS_SPURIOUS_OFF;
			irq_depth_enable(desc);
		}
		local_irq_restore(flags);

		// A new kthread sleeps until its first wake-up. It gets this one once its action is
		// linked, enters its loop and waits there for IRQT_RUN.
		if (action->thread)
			wake_up_process(action->thread);
		action->proc_dir = nullptr;
		irq_register_action_proc(line, action);
		return 0;

	out_unlock:
		local_irq_restore(flags);
	}
	// Runs with interrupts restored because kthread_stop sleeps; it does nothing for an action
	// without a thread.
	irq_thread_release(action);
out_module:
	module_put_if_module(desc->owner);
	return ret;
}

int request_threaded_irq(unsigned int line, irq_handler_t handler, irq_handler_t thread_fn,
			 u32 flags, const char *name, void *cookie)
{
	// A shared action needs a cookie because removal finds it by that value alone.
	// IRQA_COND_SUSPEND is accepted only with IRQA_SHARED and without IRQA_NO_SUSPEND.
	if (((flags & IRQA_SHARED) && !cookie) ||
	    ((flags & IRQA_COND_SUSPEND) && !(flags & IRQA_SHARED)) ||
	    ((flags & IRQA_NO_SUSPEND) && (flags & IRQA_COND_SUSPEND)))
		return -EINVAL;
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc || (desc->settings & (IRQ_NOREQUEST | IRQ_PERCPU_DEVICE)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_primary_wake_thread;
	}

	irq_action *action = static_cast<irq_action *>(kzalloc(sizeof(*action), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = flags;
	action->name = name;
	action->cookie = cookie;

	irq_chip *chip = desc_chip(desc);
	if (chip->bus_lock)
		chip->bus_lock(&desc->irq_data);
	int ret = irq_action_install(line, desc, action);
	if (chip->bus_sync_unlock)
		chip->bus_sync_unlock(&desc->irq_data);
	if (ret)
		kfree(action);
	return ret;
}

// On a nested line the handler is installed as the thread function. Errors are passed on
// unchanged; otherwise the result tells the caller in which context the handler was installed.
int request_any_context_irq(unsigned int line, irq_handler_t handler, u32 flags, const char *name,
			    void *cookie)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc)
		return -EINVAL;
	if (desc->settings & IRQ_NESTED) {
		int ret = request_threaded_irq(line, nullptr, handler, flags, name, cookie);
		return ret ? ret : IRQ_CONTEXT_NESTED;
	}
	int ret = request_irq(line, handler, flags, name, cookie);
	return ret ? ret : IRQ_CONTEXT_HARD;
}

// The action stays the caller's: it is not freed on failure, and it has to be taken off with
// remove_irq, since free_irq would pass it to kfree.
int setup_irq(unsigned int line, irq_action *action)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc || (desc->settings & IRQ_PERCPU_DEVICE))
		return -EINVAL;
	irq_chip *chip = desc_chip(desc);
	if (chip->bus_lock)
		chip->bus_lock(&desc->irq_data);
	int ret = irq_action_install(line, desc, action);
	if (chip->bus_sync_unlock)
		chip->bus_sync_unlock(&desc->irq_data);
	return ret;
}

static irq_action *irq_action_remove(unsigned int line, irq_descriptor *desc, void *cookie)
{
	unsigned long flags;
	local_irq_save(flags);
	// Walking the links rather than the actions lets the first entry and a later one be unlinked
	// the same way. The first action with this cookie is taken.
	irq_action **link = &desc->action;
	while (*link && (*link)->cookie != cookie)
		link = &(*link)->next;
	irq_action *action = *link;
	if (!action) {
		local_irq_restore(flags);
		return nullptr;
	}
	*link = action->next;
	if (!desc->action) {
		irq_line_shutdown(desc);
		irq_chip *chip = desc_chip(desc);
		if (chip->release_resources)
			chip->release_resources(&desc->irq_data);
	}
	local_irq_restore(flags);

	irq_unregister_action_proc(line, action);
	// The action is unlinked, so new events no longer reach it. The wait must come before the
	// thread is stopped: the thread loop checks for a stop before IRQT_RUN and would leave a
	// marked run undone, with its count still in threads_active.
	synchronize_irq(line);
	irq_thread_release(action);
	module_put_if_module(desc->owner);
	return action;
}

void free_irq(unsigned int line, void *cookie)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc || (desc->settings & IRQ_PERCPU_DEVICE))
		return;
	irq_chip *chip = desc_chip(desc);
	if (chip->bus_lock)
		chip->bus_lock(&desc->irq_data);
	irq_action *action = irq_action_remove(line, desc, cookie);
	if (chip->bus_sync_unlock)
		chip->bus_sync_unlock(&desc->irq_data);
	// The action is null when the cookie was not found, which kfree accepts.
	kfree(action);
}

void remove_irq(unsigned int line, irq_action *action)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc || (desc->settings & IRQ_PERCPU_DEVICE))
		return;
	irq_action_remove(line, desc, action->cookie);
}

// Starts the thread of the first action with this cookie without an interrupt having occurred.
// Interrupts are off because the action loop changes the same thread fields.
void irq_wake_thread(unsigned int line, void *cookie)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc || (desc->settings & IRQ_PERCPU_DEVICE))
		return;
	unsigned long flags;
	local_irq_save(flags);
	for (irq_action *action = desc->action; action; action = action->next) {
		if (action->cookie == cookie) {
			if (action->thread)
				irq_action_thread_wake(desc, action);
			break;
		}
	}
	local_irq_restore(flags);
}

// ---- Disabling, enabling, waiting ----

void irq_depth_disable(irq_descriptor *desc)
{
	// Only the step from 0 to 1 turns the line off. After two disables depth is 2; the first
	// enable just lowers it to 1, and the second turns the line on and sets 0.
	if (!desc->depth++)
		irq_line_disable(desc);
}

void irq_depth_enable(irq_descriptor *desc)
{
	switch (desc->depth) {
	case 0:
		// Unbalanced enable: ignored.
		break;
	case 1:
		// While the line is marked asleep this enable has no effect and depth stays at 1.
		if (desc->istate & IRQS_ASLEEP)
			break;
		desc->settings |= IRQ_NOPROBE;
		irq_line_enable(desc);
		irq_line_resend_check(desc);
		desc->depth = 0;
		break;
	default:
		desc->depth--;
		break;
	}
}

void disable_irq_nosync(unsigned int line)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	irq_depth_disable(desc);
	irq_line_unlock(desc, flags, true);
}

// Must not be called from the line's own hard handler or thread: it waits for LINE_IN_PROGRESS to
// clear and threads_active to reach 0, which cannot happen before the caller returns.
void disable_irq(unsigned int line)
{
	if (!irq_to_desc(line))
		return;
	disable_irq_nosync(line);
	synchronize_irq(line);
}

// Waits for the hard handler but not for threads; true means that no handler thread was active
// either.
bool disable_hardirq(unsigned int line)
{
	if (!irq_to_desc(line))
		return false;
	disable_irq_nosync(line);
	return synchronize_hardirq(line);
}

void enable_irq(unsigned int line)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (desc_chip(desc))
		irq_depth_enable(desc);
	irq_line_unlock(desc, flags, true);
}

bool synchronize_hardirq(unsigned int line)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc)
		return true;
	for (;;) {
		// Spins with interrupts as the caller left them; the result counts only once the check
		// with interrupts off agrees.
		while (line_state_has(desc, LINE_IN_PROGRESS))
			;
		unsigned long flags;
		local_irq_save(flags);
		bool busy = line_state_has(desc, LINE_IN_PROGRESS);
		local_irq_restore(flags);
		if (!busy)
			break;
	}
	return desc->threads_active == 0;
}

void synchronize_irq(unsigned int line)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc)
		return;
	if (synchronize_hardirq(line))
		return;
	// The last woken thread to finish wakes the queue.
	wait_event(desc->wait_for_threads, __atomic_load_n(&desc->threads_active, __ATOMIC_RELAXED) == 0);
}

// Per-CPU-device lines have no allocator of their enable mask here, so
// they are refused.
void enable_percpu_irq(unsigned int, unsigned int) {}
void disable_percpu_irq(unsigned int) {}

int irq_set_irq_type(unsigned int line, unsigned int type)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	int ret = irq_line_set_trigger(desc, line, type);
	irq_line_unlock(desc, flags, true);
	return ret;
}

static int irq_chip_set_wake_call(irq_descriptor *desc, unsigned int on)
{
	irq_chip *chip = desc_chip(desc);
	// A chip with this flag needs no call and counts as success, while one with neither the flag
	// nor set_wake gives -ENXIO.
	if (chip->flags & CHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->set_wake)
		return chip->set_wake(&desc->irq_data, on);
	return -ENXIO;
}

int irq_set_irq_wake(unsigned int line, unsigned int on)
{
	unsigned long flags;
	irq_descriptor *desc = irq_line_lock(line, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	// Wake requests nest: on, on, off leaves wake_depth at 1 after a single chip call. If the chip
	// refuses, the depth returns to its earlier value, so the next call tries again. Switching off
	// at depth 0 does nothing and returns 0.
	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = irq_chip_set_wake_call(desc, 1);
			if (ret)
				desc->wake_depth = 0;
			else
				line_state_set(desc, LINE_WAKEUP);
		}
	} else if (desc->wake_depth) {
		if (--desc->wake_depth == 0) {
			ret = irq_chip_set_wake_call(desc, 0);
			if (ret)
				desc->wake_depth = 1;
			else
				line_state_clear(desc, LINE_WAKEUP);
		}
	}
	irq_line_unlock(desc, flags, true);
	return ret;
}

}  // namespace quarn

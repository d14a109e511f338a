// Interrupt work: a callback queued from any context, even one that must
// not wake tasks (printk with scheduler locks held), and run with
// interrupts off from the next timer tick.
#pragma once

#include "llist.h"
#include "types.h"

namespace quarn {

constexpr u32 IRQW_PENDING = 0x1;  // queued, not yet started
constexpr u32 IRQW_BUSY = 0x2;     // queued or running
constexpr u32 IRQW_LAZY = 0x4;     // may wait for the next tick

struct irq_work {
	u32 flags;
	llist_entry llnode;
	void (*func)(irq_work *work);
};

#define IRQ_WORK_INIT(fn) { 0, { nullptr }, (fn) }
#define IRQ_WORK_INIT_LAZY(fn) { ::quarn::IRQW_LAZY, { nullptr }, (fn) }

inline void init_irq_work(irq_work *work, void (*func)(irq_work *))
{
	work->flags = 0;
	work->llnode.next = nullptr;
	work->func = func;
}

// True when queued, false when it was already pending.
bool irq_work_queue(irq_work *work);
// Runs both lists now; interrupts must be off.
void irq_work_run();
// Waits while the work is queued or running (interrupts on).
void irq_work_sync(irq_work *work);
// The periodic tick's share, in hard-interrupt context.
void irq_work_tick_run();

}  // namespace quarn

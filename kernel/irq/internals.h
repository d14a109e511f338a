// What the files of the interrupt core share and nobody else may use: the
// descriptor lock helpers, the line primitives the flow handlers and the
// installation code drive the chips through, and the action runner.
#pragma once

#include "irq.h"
#include "irqflags.h"

namespace quarn {

extern irq_descriptor irq_desc_table[NR_IRQS];

// Everything below expects the descriptor lock (interrupts off).

inline u32 &line_state(irq_descriptor *desc) { return desc->irq_data.state; }
inline bool line_state_has(irq_descriptor *desc, u32 bits) { return desc->irq_data.state & bits; }
inline void line_state_set(irq_descriptor *desc, u32 bits) { desc->irq_data.state |= bits; }
inline void line_state_clear(irq_descriptor *desc, u32 bits) { desc->irq_data.state &= ~bits; }
inline irq_chip *desc_chip(irq_descriptor *desc) { return desc->irq_data.chip; }

void irq_line_mask(irq_descriptor *desc);
void irq_line_unmask(irq_descriptor *desc);
void irq_line_unmask_threaded(irq_descriptor *desc);
void irq_line_mask_ack(irq_descriptor *desc);
void irq_line_enable(irq_descriptor *desc);
void irq_line_disable(irq_descriptor *desc);
unsigned int irq_line_startup(irq_descriptor *desc, bool resend);
void irq_line_shutdown(irq_descriptor *desc);
void irq_line_resend_check(irq_descriptor *desc);
bool irq_line_may_run(irq_descriptor *desc);
int irq_line_set_trigger(irq_descriptor *desc, unsigned int line, unsigned long type);

// One event accepted by a flow handler.
void irq_count_event(irq_descriptor *desc);

int handle_line_event(irq_descriptor *desc);
int handle_line_actions(irq_descriptor *desc, irq_action *first);
void irq_action_thread_wake(irq_descriptor *desc, irq_action *action);

// Nested disabling (descriptor lock held).
void irq_depth_disable(irq_descriptor *desc);
void irq_depth_enable(irq_descriptor *desc);

// Descriptor defaults of a line (for boot and for freeing).
void irq_desc_reset(irq_descriptor *desc, unsigned int line, module *owner);

// Locks the line's descriptor: null when the line does not exist or, with
// check, when its per-CPU-device setting differs from what the caller
// expects. With bus, the chip's bus_lock brackets the section.
constexpr int IRQ_GET_DESC_CHECK_GLOBAL = 1;
constexpr int IRQ_GET_DESC_CHECK_PERCPU = 2;
irq_descriptor *irq_line_lock(unsigned int line, unsigned long *flags, bool bus, int check);
void irq_line_unlock(irq_descriptor *desc, unsigned long flags, bool bus);

// The allocation bitmap of lines in use.
void irq_mark_line_allocated(unsigned int line);

// Printed by handle_unassigned_irq and the none chip's ack.
void irq_print_desc_dump(unsigned int line, irq_descriptor *desc);

// The /proc directories (none are made on this system).
void irq_register_action_proc(unsigned int line, irq_action *action);
void irq_unregister_action_proc(unsigned int line, irq_action *action);

// Spurious detection: set by auto-probing, polled by the timer.
void spurious_poll_timer_arm();

}  // namespace quarn

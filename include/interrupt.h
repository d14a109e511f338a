// The hard-interrupt entry and exit steps that the board's dispatcher wraps
// around generic_handle_irq. The softirq code provides the bodies.
#pragma once

namespace quarn {

// Hard-interrupt entry and exit; the exit runs pending softirqs.
void irq_enter_hardirq_context();
void irq_exit_hardirq_context();

}  // namespace quarn

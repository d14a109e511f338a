// Interrupt enable state of the one processor. Spin locks reduce to these.
#pragma once

namespace quarn {

unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
// Takes only the IE bit (bit 0) from flags.
void __arch_local_irq_restore(unsigned long flags);
void arch_local_irq_disable();
void arch_local_irq_enable();
bool arch_irqs_disabled();

#define local_irq_save(flags) ((flags) = ::quarn::arch_local_irq_save())
#define local_irq_restore(flags) ::quarn::arch_local_irq_restore(flags)
#define local_irq_disable() ::quarn::arch_local_irq_disable()
#define local_irq_enable() ::quarn::arch_local_irq_enable()
#define irqs_disabled() ::quarn::arch_irqs_disabled()

}  // namespace quarn

// Interrupt descriptors, softirqs and the board's controllers as the
// start-up code sees them: the boot steps that bring them up.
#pragma once

namespace quarn {

// The 256 interrupt descriptors ("NR_IRQS:%d").
void irq_descs_early_init();
// The board's interrupt controllers and dispatch.
void mips_init_irq();
// The softirq tasklet vectors.
void softirq_setup_tasklet_vectors();
// The /proc/irq tree (empty on this build).
void irq_proc_root_init();

}  // namespace quarn

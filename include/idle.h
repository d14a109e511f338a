// The idle wait chosen at boot, as the exception set-up and the idle loop
// see it. The idle code provides the bodies.
#pragma once

namespace quarn {

// The wait routine for this processor, or null (idling then only enables
// interrupts).
extern void (*cpu_wait)();
// Chooses cpu_wait from the processor type.
void mips_check_wait();
// Enables interrupts and waits in mips_wait_with_rollback.
void mips_r4k_wait();

}  // namespace quarn

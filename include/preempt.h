// Execution context queries and the page-fault disabling used around
// atomic mappings.
#pragma once

namespace quarn {

// True in hard or soft interrupt context (or with bottom halves off).
bool in_interrupt();
// Hard-interrupt context; serving a soft interrupt (not merely with bottom
// halves off); non-maskable interrupt context.
bool in_irq();
bool in_serving_softirq();
bool in_nmi();
// While disabled, a fault in a user access fails at once instead of
// sleeping to bring the page in.
void pagefault_disable();
void pagefault_enable();

}  // namespace quarn
